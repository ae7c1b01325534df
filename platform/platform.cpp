// The opener table and the process-wide platform chosen from it.
#include "platform/platform.h"

#include "platform/kernel.h"
#include "platform/neighbour.h"
#include "platform/sim/sim.h"

#if TRELK_WITH_SIM
#include "platform/sim/open.h"
#endif
#if TRELK_WITH_LINUX
#include "platform/linux/open.h"
#endif
// A platform built in adds its header and its rows here, under its own TRELK_WITH_ definition
// (set by platform/CMakeLists.txt when its library is built).

#include <cerrno>
#include <mutex>
#include <string_view>

namespace trelk {

namespace {

#if !TRELK_WITH_LINUX
int linux_unavailable(std::string_view, const PlatformOptions&, PlatformHandles*, std::string* err) {
    if (err) *err = "platform linux is not built in (libnftnl and libmnl were not found)";
    return -1;
}
#endif

struct OpenerRow {
    const char* name;   // the setting, or its prefix
    bool prefix;        // name is a prefix ("sim:" of "sim:PATH")
    const char* shown;  // how a refusal of an unknown name lists it; null: not listed
    PlatformOpener open;
};

// The first row is the default platform, used when platform_open is never called.
constexpr OpenerRow openers[] = {
#if TRELK_WITH_SIM
    {"sim", false, "sim", sim_open_local},
    {"sim:", true, "sim:PATH", sim_open_served},
#endif
#if TRELK_WITH_LINUX
    {"linux", false, nullptr, linux_open},
#else
    {"linux", false, nullptr, linux_unavailable},
#endif
};

const OpenerRow* find_opener(std::string_view spec) {
    for (const auto& r : openers)
        if (r.prefix ? spec.substr(0, std::string_view(r.name).size()) == r.name : spec == r.name) return &r;
    return nullptr;
}

// The platform of a build without any that can be opened: every kernel call and every routing
// message refused with ENODEV, no neighbours.
class NoKernel : public KernelChannel {
public:
    int set(int, const void*, size_t) override { return refuse(); }
    int get(int, void*, socklen_t*) override { return refuse(); }
    int sysctl(const char*, void*, size_t*, const void*, size_t) override { return refuse(); }
    int altq_list(std::vector<AltqQueue>&) override { return refuse(); }

private:
    static int refuse() {
        errno = ENODEV;
        return -1;
    }
};

class NoNeighbours : public NeighbourTable {
public:
    int dump(void*, size_t* len) override {
        *len = 0;
        return 0;
    }
    int open_socket() override { return 0; }
    int route(const void*, size_t, void*, size_t*) override {
        errno = ENODEV;
        return -1;
    }
    void close_socket() override {}
};

int open_default(PlatformHandles* out) {
    std::string err;
    if (openers[0].open(openers[0].name, PlatformOptions{}, out, &err) == 0) return 0;
    auto none = std::make_shared<NoNeighbours>();
    out->kernel = std::make_shared<NoKernel>();
    out->neighbours = none.get();
    out->sim = nullptr;
    out->owner = none;
    return 0;
}

std::mutex g_mu;
PlatformHandles g_p;
bool g_ready = false;

PlatformHandles& current() {
    std::lock_guard<std::mutex> g(g_mu);
    if (!g_ready) {
        PlatformHandles p;
        open_default(&p);
        g_p = std::move(p);
        g_ready = true;
    }
    return g_p;
}

}  // namespace

int platform_open(const char* spec, std::string* err, const PlatformOptions& opts) {
    std::string_view s = spec ? spec : "";
    std::lock_guard<std::mutex> g(g_mu);
    const OpenerRow* row = find_opener(s);
    if (row == nullptr) {
        if (err) {
            std::string known;
            for (const auto& r : openers)
                if (r.shown) known += (known.empty() ? "" : ", ") + std::string(r.shown);
            *err = "unknown platform " + std::string(s) + (known.empty() ? "" : " (" + known + ")");
        }
        return -1;
    }
    PlatformHandles p;
    if (row->open(s, opts, &p, err) != 0) return -1;
    g_p = std::move(p);
    g_ready = true;
    return 0;
}

KernelChannel& platform_kernel() { return *current().kernel; }

std::shared_ptr<KernelChannel> platform_kernel_ptr() { return current().kernel; }

void platform_set_kernel(std::shared_ptr<KernelChannel> k) {
    PlatformHandles& p = current();
    std::lock_guard<std::mutex> g(g_mu);
    if (k) p.kernel = std::move(k);
}

NeighbourTable& platform_neighbours() { return *current().neighbours; }

bool platform_outlives_process() { return current().outlives_process; }

bool platform_kernel_kept() { return current().kept_from_before; }

SimControl* platform_sim() { return current().sim; }

DriftWatch* platform_watch() { return current().watch.get(); }

}  // namespace trelk
