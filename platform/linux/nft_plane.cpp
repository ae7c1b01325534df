// The Linux data plane over one nftables table (layout and folding: nft_plane.h; which file
// holds which part: nft_plane_int.h): opening it, and the names of the rules' counters.
#include "platform/linux/nft_plane.h"

#include "platform/linux/rtnl.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace trelk {

std::unique_ptr<NftDataPlane> NftDataPlane::open(std::string* err, const std::string& table,
                                                 const std::vector<std::string>& interfaces) {
    std::unique_ptr<NftDataPlane> p(new NftDataPlane());
    if (int e = p->s_.open(table)) {
        if (err) *err = std::string("nftables: ") + strerror(e);
        return nullptr;
    }
    p->shaper_ = std::make_unique<shaper::Shaper>();
    const std::vector<std::string> ifs = interfaces.empty() ? rtnl::default_shaping_interfaces() : interfaces;
    if (int e = p->shaper_->open(ifs)) {
        if (err)
            *err = "traffic control: " + (p->shaper_->last_message().empty() ? std::string(strerror(e))
                                                                             : p->shaper_->last_message());
        return nullptr;
    }
    // Without the announcements every call asks the kernel for its generation instead.
    (void)p->s_.watch_open();
    return p;
}

NftDataPlane::~NftDataPlane() = default;

std::string NftDataPlane::counter_name(RuleId id) {
    char buf[24];
    snprintf(buf, sizeof buf, "c%016" PRIx64, id);
    return buf;
}

}  // namespace trelk
