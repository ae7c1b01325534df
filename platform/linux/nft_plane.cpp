// The Linux data plane over one nftables table (layout and folding: nft_plane.h; which file
// holds which part: nft_plane_int.h): opening it, and the names of the rules' counters.
#include "platform/linux/nft_plane.h"
#include "platform/linux/nft_plane_int.h"

#include "platform/linux/rtnl.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace trelk {

// Opens the netfilter session first and the shaper second; failure of either gives nullptr with
// the reason in *err when the caller passed one. Nothing of the table is read or made here: that
// waits for load() and for the first change that needs it.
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

int NftDataPlane::retire() {
    if (stale_) {
        KernelImage img;
        if (int e = load_locked(&img)) return e;
    }
    if (!have_table_) return 0;
    for (const Rec& r : order_)
        if (r.num != 65535) return 0;
    if (!tables_.empty() || disabled_ != 0 || !enabled_ || !one_pass_) return 0;
    std::vector<dn_pipe> pipes;
    std::vector<dn_flow_set> queues;
    if (int e = shaper_->load(pipes, queues)) return e;
    if (!pipes.empty() || !queues.empty()) return 0;
    Plan p(s_);
    p.b.del_table();
    if (int e = commit(p)) return e;
    // What the cache says is gone with the table.
    stale_ = true;
    return 0;
}

// The letter and sixteen hex digits, zero padded: 17 characters and the NUL, within the 24-byte
// buffer. The name comes from the id alone, so counters can be read without looking at the cached
// rules.
std::string NftDataPlane::counter_name(RuleId id) {
    char buf[24];
    snprintf(buf, sizeof buf, "c%016" PRIx64, id);
    return buf;
}

}  // namespace trelk
