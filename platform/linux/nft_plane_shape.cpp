// The Linux data plane: pipes and queues, which are the shaper's (platform/linux/shaper.h), and
// the classes the rules that send to them write.
#include "platform/linux/nft_plane.h"
#include "platform/linux/nft_plane_int.h"

#include "core/log.h"

#include <algorithm>
#include <cerrno>

namespace trelk {

using namespace nft;
using namespace nft_plane_int;

// ---------------------------------------------------------------------------------------------
// Pipes and flow sets: the shaper's, which keeps their records in the kernel itself.

int NftDataPlane::shape_of(Rec& r, std::string* why) {
    // Works out where the rule's action sends its packets and leaves the answer in r, for
    // hold_shape() to count later. All shape fields are cleared first, so a rule worked out again
    // keeps nothing of its earlier target.
    r.prio = 0;
    r.buckets = 0;
    r.mask = ipfw_flow_id{};
    r.queue = 0;
    r.flow = false;
    r.flow_addr = 0;
    const std::optional<RuleInsn> act = rule_view_decode(r.rec).action();
    // A tablearg target is computed from the table's value inside the nftables rule, so no one
    // class can be recorded here. The fields stay 0 and hold_shape() counts nothing for such a
    // rule.
    if (!act || (act->opcode != O_PIPE && act->opcode != O_QUEUE) || act->arg1 == IP_FW_TABLEARG) return 0;
    const uint16_t nr = act->arg1;
    if (act->opcode == O_PIPE) {
        r.prio = shaper::Shaper::priority_for_pipe(nr);
        return 0;
    }
    shaper::FlowKind kind;
    if (shaper_->flow_kind(nr, kind) != 0) {
        *why =
            "queue " + std::to_string(nr) +
            " is not configured: on the linux platform a queue must exist before a rule sends packets to it";
        return EINVAL;
    }
    uint32_t prio = 0;
    if (kind == shaper::FlowKind::src_addr || kind == shaper::FlowKind::dst_addr) {
        const bool src = kind == shaper::FlowKind::src_addr;
        // A queue with one flow per address needs that address now. A folded rule brings its own
        // if it matches the side the queue is keyed by; otherwise an IPv6 rule may borrow the
        // address of its IPv4 sibling with the same set and number.
        uint32_t addr = 0;
        if (r.fold && r.fold->src == src) {
            addr = r.fold->addr;
        } else if (!sibling_flow(r, nr, src, &addr)) {
            *why = "queue " + std::to_string(nr) + " has one flow per " + (src ? "source" : "destination") +
                   " address: on the linux platform a rule sends packets to it only for one " +
                   (src ? "source" : "destination") + " address";
            return EINVAL;
        }
        if (int e = shaper_->priority_for_queue_flow(nr, addr, prio)) {
            *why = shaper_->last_message();
            return e == ENOENT ? EINVAL : e;
        }
        // Marks that the rule names one flow, so that hold_shape() counts it and release_shape()
        // can give the flow back with its last rule.
        r.flow = true;
        r.flow_addr = addr;
    } else if (kind == shaper::FlowKind::single) {
        // Only the class matters for a queue with a single flow. The bucket count is dropped and
        // r.buckets stays 0, which means no hashing.
        uint32_t count = 0;
        if (int e = shaper_->queue_buckets(nr, prio, count)) {
            *why = shaper_->last_message();
            return e == ENOENT ? EINVAL : e;
        }
    } else if (int e = shape_of_hashed(r, nr, &prio, why)) {
        return e;
    }
    // Set only once every step has succeeded: after an error above, r.queue is still 0.
    r.prio = prio;
    r.queue = nr;
    return 0;
}

int NftDataPlane::shape_of_hashed(Rec& r, uint16_t nr, uint32_t* prio, std::string* why) {
    // The rule picks one of the queue's buckets by the masked fields; such a rule is never folded
    // into an address map.
    dn_flow_set q;
    if (shaper_->queue_config(nr, q) != 0) return EINVAL;
    const ipfw_flow_id& m = q.flow_mask;
    // A single bit set in the IPv6 part of the mask is enough to refuse. The hash built in
    // hashed_variants() takes IPv4 addresses, ports and protocol only, so an IPv6 field would
    // silently be left out of it.
    const bool v6 =
        m.flow_id6 != 0 ||
        std::any_of(std::begin(m.src_ip6.octets), std::end(m.src_ip6.octets), [](uint8_t b) { return b; }) ||
        std::any_of(std::begin(m.dst_ip6.octets), std::end(m.dst_ip6.octets), [](uint8_t b) { return b; });
    if (v6) {
        *why =
            "queue " + std::to_string(nr) + ": a mask of IPv6 fields is not supported on the linux platform";
        return EINVAL;
    }
    uint32_t count = 0;
    if (int e = shaper_->queue_buckets(nr, *prio, count)) {
        *why = shaper_->last_message();
        return e == ENOENT ? EINVAL : e;
    }
    r.mask = m;
    // One bucket leaves nothing to choose, so 0 asks for a plain priority. With 16 buckets the
    // rule hashes onto 16 consecutive classes, the first being *prio.
    r.buckets = count > 1 ? count : 0;
    r.fold.reset();
    return 0;
}

bool NftDataPlane::sibling_flow(const Rec& r, uint16_t queue, bool src, uint32_t* addr) const {
    // Only a rule that matches IPv6 addresses on the queue's side and nothing of IPv4: it can never
    // take a packet its sibling would, so the two are one subscriber's two families.
    bool v6_side = false;
    const RuleView v = rule_view_decode(r.rec);
    for (const RuleInsn& in : v) {
        // The matching part ends at act_ofs. Reading on would take the action's opcode into the
        // default case and turn down every rule.
        if (in.word >= v.header.act_ofs) break;
        switch (in.opcode) {
        case O_NOP:
        case O_IP6:
        case O_ICMP6TYPE:
            break;
        case O_IP6_SRC:
        case O_IP6_SRC_MASK:
            if (!src) return false;
            v6_side = true;
            break;
        case O_IP6_DST:
        case O_IP6_DST_MASK:
            if (src) return false;
            v6_side = true;
            break;
        default:
            return false;
        }
    }
    if (!v6_side) return false;
    // hold_shape() writes this entry when the IPv4 rule is held, so that rule has to be taken in
    // before its IPv6 sibling. Until then shape_of() refuses the sibling.
    auto it = number_flow_.find({r.set, r.num, queue});
    if (it == number_flow_.end()) return false;
    // release_shape() leaves number_flow_ alone, so an entry can outlive its flow. Only a flow
    // that flow_rules_ still counts may be shared.
    auto held = flow_rules_.find({queue, it->second});
    if (held == flow_rules_.end() || held->second <= 0) return false;
    *addr = it->second;
    return true;
}

// Counts a rule that shape_of() accepted. queue_rules_ is what keeps a queue from being deleted
// under its rules, and flow_rules_ tells when a flow loses its last rule; release_shape() lowers
// both, but not shaping_rules_.
void NftDataPlane::hold_shape(const Rec& r) {
    if (r.prio) ++shaping_rules_;
    if (!r.queue) return;
    ++queue_rules_[r.queue];
    if (r.flow) ++flow_rules_[{r.queue, r.flow_addr}];
    // Only a rule that brought its own address is written down here; a sibling that borrowed one
    // has no fold.
    if (r.flow && r.fold) number_flow_[{r.set, r.num, r.queue}] = r.flow_addr;
}

// Undoes hold_shape(), or, with held false, gives back a flow that was obtained for a rule never
// counted. With two rules on one flow, the first release lowers the count from 2 to 1 and returns;
// the second reaches 0, erases the entry and frees the flow in the shaper.
void NftDataPlane::release_shape(uint16_t queue, bool flow, uint32_t addr, bool held) {
    if (held) {
        auto q = queue_rules_.find(queue);
        if (q != queue_rules_.end() && --q->second <= 0) queue_rules_.erase(q);
    }
    if (!flow) return;
    auto f = flow_rules_.find({queue, addr});
    if (held && f != flow_rules_.end() && --f->second > 0) return;
    if (!held && f != flow_rules_.end()) return;  // other rules still name it
    if (f != flow_rules_.end()) flow_rules_.erase(f);
    // A flow the shaper does not know needs no release, so ENOENT stays quiet.
    if (int e = shaper_->release_queue_flow(queue, addr); e != 0 && e != ENOENT)
        syslog_fmt(LOG_TYPE_WRN, "%s", shaper_->last_message().c_str());
}

// Logs the shaper's own text for a failure and hands e back unchanged, so that callers can return
// through it.
int NftDataPlane::shaped(int e) {
    if (e != 0 && !shaper_->last_message().empty())
        syslog_fmt(e == ENOENT ? LOG_TYPE_WRN : LOG_TYPE_ERR, "%s", shaper_->last_message().c_str());
    return e;
}

void NftDataPlane::maybe_unshape() {
    // The shaping goes only when no counted rule has a class and the shaper itself holds nothing.
    // A failed flush is logged and not returned, because the deletion that led here has already
    // succeeded.
    if (shaping_rules_ != 0 || !shaper_->installed_and_empty()) return;
    if (shaper_->flush() != 0)
        syslog_fmt(LOG_TYPE_WRN, "the shaping could not be removed: %s", shaper_->last_message().c_str());
}

int NftDataPlane::pipe_configure(const dn_pipe& pipe) {
    if (int c = check_fresh()) return c;
    return shaped(shaper_->configure_pipe(pipe));
}

int NftDataPlane::pipe_delete(int32_t nr) {
    if (int c = check_fresh()) return c;
    int e = shaper_->delete_pipe(nr);
    if (e == 0) maybe_unshape();
    // Deleting a pipe that does not exist counts as done, so the call can be repeated.
    return e == ENOENT ? 0 : shaped(e);
}

int NftDataPlane::queue_configure(const dn_flow_set& fs) {
    if (int c = check_fresh()) return c;
    return shaped(shaper_->configure_queue(fs));
}

int NftDataPlane::queue_delete(uint16_t nr) {
    if (int c = check_fresh()) return c;
    // Checked before the shaper is touched: the rules carry class ids of this queue, which would
    // lead nowhere once it is gone.
    if (queue_rules_.count(nr)) {
        syslog_fmt(LOG_TYPE_ERR,
                   "queue %u: rules still send packets to it; on the linux platform delete them first", nr);
        return EBUSY;
    }
    int e = shaper_->delete_queue(nr);
    if (e == 0) maybe_unshape();
    return e == ENOENT ? 0 : shaped(e);
}

int NftDataPlane::shaper_flush() {
    if (int c = check_fresh()) return c;
    // One queue still in use stops the whole flush, and the message names just one such queue.
    if (!queue_rules_.empty()) {
        syslog_fmt(
            LOG_TYPE_ERR,
            "queue %u: rules still send packets to it; on the linux platform delete them before the flush",
            queue_rules_.begin()->first);
        return EBUSY;
    }
    return shaped(shaper_->flush());
}

int NftDataPlane::repair(std::vector<std::string>* repaired) {
    // Not behind check_fresh(): the plumbing does not depend on the rules this plane caches, and a
    // plane that cannot read its table must still get its packets delivered.
    // The lines are the caller's to log (the daemon names and counts each repair).
    const int e = shaper_->repair(repaired);
    // Offloads that could not be turned off again come as a message without a failure.
    if (e == 0 && !shaper_->last_message().empty())
        syslog_fmt(LOG_TYPE_WRN, "%s", shaper_->last_message().c_str());
    return shaped(e);
}

int NftDataPlane::flow_stats(std::vector<FlowStats>* out) {
    // Reports one entry for each pipe, then one for each flow or bucket of the queues. If the load
    // fails, the caller gets an empty list with the error.
    out->clear();
    std::vector<dn_pipe> pipes;
    std::vector<dn_flow_set> queues;
    if (int e = shaper_->load(pipes, queues)) return e;
    for (const dn_pipe& p : pipes) {
        shaper::Counters c;
        // A pipe whose counters cannot be read is left out instead of failing the whole report;
        // queues are treated the same way below.
        if (shaper_->stats(p.pipe_nr, c) != 0) continue;
        FlowStats f;
        f.nr = p.pipe_nr;
        f.packets = c.packets;
        f.bytes = c.bytes;
        f.drops = static_cast<uint32_t>(c.drops);
        f.backlog_packets = c.backlog_packets;
        f.backlog_bytes = c.backlog_bytes;
        out->push_back(f);
    }
    for (const dn_flow_set& q : queues) {
        // Stays single if the kind cannot be read. Only a queue keyed by destination fills dst
        // below; otherwise the address goes into src.
        shaper::FlowKind kind = shaper::FlowKind::single;
        (void)shaper_->flow_kind(q.fs_nr, kind);
        std::vector<shaper::FlowCounters> flows;
        if (shaper_->queue_stats(q.fs_nr, flows) != 0) continue;
        for (const auto& fc : flows) {
            FlowStats f;
            f.queue = true;
            f.nr = q.fs_nr;
            (kind == shaper::FlowKind::dst_addr ? f.dst : f.src) = fc.addr;
            f.bucket = fc.bucket;
            f.packets = fc.counters.packets;
            f.bytes = fc.counters.bytes;
            f.drops = static_cast<uint32_t>(fc.counters.drops);
            f.backlog_packets = fc.counters.backlog_packets;
            f.backlog_bytes = fc.counters.backlog_bytes;
            out->push_back(f);
        }
    }
    return 0;
}

}  // namespace trelk
