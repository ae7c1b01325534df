#include "platform/linux/open.h"

#include "platform/linux/caps.h"
#include "platform/linux/neighbours.h"
#include "platform/linux/nft_plane.h"
#include "platform/linux/watch.h"
#include "platform/model/kernel_model.h"

namespace trelk {

namespace {

// What the platform's handles point into; the model is destroyed before the plane it uses.
struct LinuxPlatform {
    std::unique_ptr<NftDataPlane> plane;
    std::unique_ptr<KernelModel> model;
    std::unique_ptr<NeighbourTable> neighbours;
};

}  // namespace

int linux_open(std::string_view, const PlatformOptions& opts, PlatformHandles* out, std::string* err) {
    CapsReport caps = caps_check();
    if (!caps.ok()) {
        if (err) *err = caps.message();
        return -1;
    }
    auto p = std::make_shared<LinuxPlatform>();
    std::string why;
    p->plane = NftDataPlane::open(&why, nft::kTable, opts.interfaces);
    if (!p->plane) {
        if (err) *err = why;
        return -1;
    }
    p->neighbours = linux_neighbour_table(&why);
    if (!p->neighbours) {
        if (err) *err = why;
        return -1;
    }
    // The passes repair all the same when the notifications cannot be heard.
    std::shared_ptr<DriftWatch> watch = linux_drift_watch(nft::kTable, opts.interfaces, &why);
    p->model = std::make_unique<KernelModel>(*p->plane);
    out->kernel = std::shared_ptr<KernelChannel>(p, p->model.get());
    out->neighbours = p->neighbours.get();
    out->sim = nullptr;
    out->owner = p;
    out->watch = std::move(watch);
    out->outlives_process = true;
    out->kept_from_before = true;
    return 0;
}

}  // namespace trelk
