// Opening the simulated platform, in this process or at a served socket, and connecting to a
// served host for a person or a test.
#include "platform/sim/open.h"

#include "platform/sim/host.h"
#include "platform/sim/wire.h"

namespace trelk {

namespace {

// A host of this process, served at a path or not; kept alive by the platform.
struct Local {
    std::shared_ptr<SimHost> host;
    std::unique_ptr<SimServer> server;
};

void use_local(std::shared_ptr<SimHost> host, std::unique_ptr<SimServer> server, PlatformHandles* out) {
    auto l = std::make_shared<Local>();
    l->host = std::move(host);
    l->server = std::move(server);
    out->kernel = sim_kernel_channel(l->host);
    out->neighbours = &l->host->neighbours();
    out->sim = l->host.get();
    out->owner = std::move(l);
}

void use_remote(std::shared_ptr<SimClient> c, PlatformHandles* out) {
    out->kernel = c;
    out->neighbours = c.get();
    out->sim = c.get();
    out->owner = std::move(c);
    out->kept_from_before = true;  // another process serves the host, and keeps it
}

}  // namespace

int sim_open_local(std::string_view, const PlatformOptions&, PlatformHandles* out, std::string*) {
    use_local(std::make_shared<SimHost>(), nullptr, out);
    return 0;
}

int sim_open_served(std::string_view spec, const PlatformOptions& opts, PlatformHandles* out, std::string* err) {
    std::string path(spec.substr(spec.find(':') + 1));
    if (path.empty()) {
        if (err) *err = "platform sim: needs a socket path";
        return -1;
    }
    if (auto c = SimClient::connect(path, nullptr)) {
        use_remote(std::move(c), out);
        return 0;
    }
    // Nobody serves the path: this process serves its own host there.
    auto host = std::make_shared<SimHost>();
    auto server = SimServer::start(host, path, err, opts.sim_group);
    if (!server) {
        // Another process may have begun serving it a moment ago: use that host.
        if (auto c = SimClient::connect(path, nullptr)) {
            use_remote(std::move(c), out);
            return 0;
        }
        return -1;
    }
    use_local(std::move(host), std::move(server), out);
    return 0;
}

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

}  // namespace trelk
