#include "platform/platform.h"

#include "platform/kernel.h"
#include "platform/neighbour.h"
#include "platform/sim/host.h"
#include "platform/sim/wire.h"

#include <mutex>
#include <string_view>

namespace {

struct Platform {
    std::shared_ptr<SimHost> host;      // a host of this process, served or not
    std::unique_ptr<SimServer> server;  // serving host at a path
    std::shared_ptr<SimClient> client;  // a host served by another process
    std::shared_ptr<KernelChannel> kernel;
    NeighbourTable* neighbours = nullptr;
    SimControl* sim = nullptr;
};

std::mutex g_mu;
Platform g_p;
bool g_ready = false;

void use_local(std::shared_ptr<SimHost> host, std::unique_ptr<SimServer> server) {
    Platform p;
    p.host = std::move(host);
    p.server = std::move(server);
    p.kernel = sim_kernel_channel(p.host);
    p.neighbours = &p.host->neighbours();
    p.sim = p.host.get();
    g_p = std::move(p);
    g_ready = true;
}

void use_remote(std::shared_ptr<SimClient> c) {
    Platform p;
    p.client = c;
    p.kernel = c;
    p.neighbours = c.get();
    p.sim = c.get();
    g_p = std::move(p);
    g_ready = true;
}

Platform& current() {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_ready) use_local(std::make_shared<SimHost>(), nullptr);
    return g_p;
}

}  // namespace

int platform_open(const char* spec, std::string* err) {
    std::string_view s = spec ? spec : "";
    std::lock_guard<std::mutex> g(g_mu);
    if (s == "sim") {
        use_local(std::make_shared<SimHost>(), nullptr);
        return 0;
    }
    if (s.substr(0, 4) == "sim:") {
        std::string path(s.substr(4));
        if (path.empty()) {
            if (err) *err = "platform sim: needs a socket path";
            return -1;
        }
        if (auto c = SimClient::connect(path, nullptr)) {
            use_remote(std::move(c));
            return 0;
        }
        // Nobody serves the path: this process serves its own host there.
        auto host = std::make_shared<SimHost>();
        auto server = SimServer::start(host, path, err);
        if (!server) {
            // Another process may have begun serving it a moment ago: use that host.
            if (auto c = SimClient::connect(path, nullptr)) {
                use_remote(std::move(c));
                return 0;
            }
            return -1;
        }
        use_local(std::move(host), std::move(server));
        return 0;
    }
    if (err)
        *err = s == "linux" ? "platform linux is not available yet"
                            : "unknown platform " + std::string(s) + " (sim, sim:PATH)";
    return -1;
}

KernelChannel& platform_kernel() { return *current().kernel; }

std::shared_ptr<KernelChannel> platform_kernel_ptr() { return current().kernel; }

void platform_set_kernel(std::shared_ptr<KernelChannel> k) {
    Platform& p = current();
    std::lock_guard<std::mutex> g(g_mu);
    if (k) p.kernel = std::move(k);
}

NeighbourTable& platform_neighbours() { return *current().neighbours; }

SimControl* platform_sim() { return current().sim; }

std::unique_ptr<SimControl> sim_connect(const std::string& path, std::string* err) {
    auto c = SimClient::connect(path, err);
    if (!c) return nullptr;
    // The caller owns this connection alone; hand it over as a unique owner.
    struct Owner : SimControl {
        std::shared_ptr<SimClient> c;
        int state(std::string* j, std::string* e) override { return c->state(j, e); }
        int inject(const SimPacket& p, std::string* v, std::string* e) override { return c->inject(p, v, e); }
        int fault_refuse(const std::string& o, int n, std::string* e) override {
            return c->fault_refuse(o, n, e);
        }
        int fault_clear(std::string* e) override { return c->fault_clear(e); }
        int altq_add(const std::string& n, uint32_t q, std::string* e) override {
            return c->altq_add(n, q, e);
        }
        int arp_add(const SimNeighbour& n, std::string* e) override { return c->arp_add(n, e); }
        int arp_del(const std::string& ip, std::string* e) override { return c->arp_del(ip, e); }
        int arp_list(std::vector<SimNeighbour>* o, std::string* e) override { return c->arp_list(o, e); }
        int route_add(const std::string& p, int l, int i, std::string* e) override {
            return c->route_add(p, l, i, e);
        }
    };
    auto o = std::make_unique<Owner>();
    o->c = std::move(c);
    return o;
}
