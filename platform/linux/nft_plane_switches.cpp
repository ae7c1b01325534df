// The Linux data plane: the switches the table keeps (the enabled sets, the firewall's, one_pass).
#include "platform/linux/nft_plane.h"
#include "platform/linux/nft_plane_int.h"

#include "core/log.h"

namespace trelk {

using namespace nft;
using namespace nft_plane_int;

int NftDataPlane::sets_disable(uint32_t mask) {
    if (int c = check_fresh()) return c;
    Plan p(s_);
    if (!have_table_) skeleton(p);
    std::vector<Element> on, off;
    for (uint32_t n = 0; n < RESVD_SET; ++n) {
        bool was = disabled_ & (1u << n), now = mask & (1u << n);
        if (was == now) continue;
        Element e;
        e.key = be32(n);
        (now ? off : on).push_back(e);
    }
    if (!off.empty()) p.del_elements(kSetsOn, off);
    if (!on.empty()) p.elements(kSetsOn, MapData::none, on);
    uint32_t old = disabled_;
    disabled_ = mask;
    int e = commit(p);
    if (e) disabled_ = old;
    return e;
}

// ---------------------------------------------------------------------------------------------
// Sysctls.

int NftDataPlane::sysctl_changed(const std::string& name, int value) {
    const bool onepass = name == "net.inet.ip.fw.one_pass", enable = name == "net.inet.ip.fw.enable";
    if (!onepass && !enable) return 0;
    // The model tells every value once as it starts, from its own defaults: what the kernel
    // holds is what counts then, and only later writes change it.
    if (announced_.insert(name).second) return 0;
    if (int c = check_fresh()) return c;
    const bool on = value != 0;
    return enable ? set_enabled(on) : set_one_pass(on);
}

int NftDataPlane::set_enabled(bool on) {
    if (on == enabled_ && have_table_) return 0;
    Plan p(s_);
    enabled_ = on;
    if (!have_table_) {
        skeleton(p);
    } else {
        Element e;
        e.key = be32(1);
        if (on)
            p.elements(kEnabled, MapData::none, {e});
        else
            p.del_elements(kEnabled, {e});
    }
    int err = commit(p);
    if (err) enabled_ = !on;
    return err;
}

int NftDataPlane::set_one_pass(bool on) {
    if (on == one_pass_) return 0;
    if (!on) {
        // A state's packets take their rule's action and end the pass; without one_pass a pipe
        // or queue would have to go on after the rule, which a state cannot.
        for (const auto& r : order_) {
            if (!r.tag) continue;
            RuleView v = rule_view_decode(r.rec);
            auto a = v.action();
            if (a && (a->opcode == O_PIPE || a->opcode == O_QUEUE)) {
                syslog_fmt(
                    LOG_TYPE_ERR,
                    "one_pass off with the keep-state rule %u sending to a %s is not supported on the linux "
                    "platform",
                    r.num, a->opcode == O_PIPE ? "pipe" : "queue");
                return EINVAL;
            }
        }
    }
    Plan p(s_);
    one_pass_ = on;
    if (!have_table_) {
        skeleton(p);
    } else {
        Element k;
        k.key = be32(kConfigOnePass);
        p.del_elements(kConfig, {k});
        k.value = on ? 1 : 0;
        p.elements(kConfig, MapData::value32, {k});
        std::set<uint16_t> all;
        for (const auto& [n, s] : segs_) all.insert(n);
        if (int e = rebuild_segments(p, all)) {
            one_pass_ = !on;
            stale_ = true;
            return e;
        }
    }
    int err = commit(p);
    if (err) one_pass_ = !on;
    return err;
}

}  // namespace trelk
