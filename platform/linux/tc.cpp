/*
 * Builds rtnetlink requests that create, change and delete links, qdiscs, classes and filters, and
 * reads the kernel's state back into plain structs. A Batch collects messages in one buffer, and
 * each adding call returns the message's index. Its commit numbers the messages, writes them in
 * chunks through the Session and turns the kernel's refusals back into errors by index. The
 * Session's dumps and gets go through talk, which sends one request and hands each answer to a
 * parser. Both share the session's socket, sequence counter, receive buffer and last message, so
 * open must succeed before either is used; without a socket they report EBADF. Errors are positive
 * errno values and 0 means success.
 */
#include "platform/linux/tc.h"
#include "platform/linux/netlink.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/gen_stats.h>
#include <linux/if_ether.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <linux/rtnetlink.h>
#include <linux/tc_act/tc_mirred.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace trelk {

namespace tc {
namespace {

using netlink::Attrs;

// Size of the session's rbuf_, which drain and talk both reuse. One recv takes one datagram, so
// this is the largest datagram drain can read whole.
constexpr size_t kRecvBuf = 1 << 16;
// Refusals wait in the receive buffer while a chunk is written; a chunk is kept small enough
// that all of them fit (an answer costs well under 1 KiB of buffer).
constexpr int kRcvBufBytes = 4 << 20;
// A chunk goes out in a single sendto, so the send buffer has to hold a whole chunk; 4 MiB leaves
// room above the 1 MiB limit below.
constexpr int kSndBufBytes = 4 << 20;
constexpr size_t kChunkBytes = 1 << 20;
// At under 1 KiB per answer, 2048 refusals need less than 2 MiB, which fits the 4 MiB receive
// buffer even if every message of a chunk is refused.
constexpr size_t kChunkMessages = 2048;
// The libmnl put calls used here do not check for space, so anything of variable length, such as a
// name, has to be bounded before it is put.
constexpr size_t kMsgMax = 4096;  // the largest message a Batch builds

// The frame the burst allowance adds to its few milliseconds of traffic, and the default quantum.
constexpr uint32_t kFrame = 1600;
constexpr uint64_t kNsPerSec = 1000000000ull;
constexpr unsigned kPschedShift = 6;  // the kernel's tick is 64 ns

// The tcmsg after nlh's header: the device, and the object's handle, parent and info.
void put_tcmsg(nlmsghdr* nlh, int ifindex, uint32_t handle, uint32_t parent, uint32_t info) {
    // The extra header is zeroed and added to nlmsg_len, so it must be put before the first
    // attribute; attributes are appended at the current length.
    auto* t = static_cast<tcmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(tcmsg)));
    t->tcm_family = AF_UNSPEC;
    t->tcm_ifindex = ifindex;
    t->tcm_handle = handle;
    t->tcm_parent = parent;
    t->tcm_info = info;
}

// One of the session's reads, in buf: a dump (NLM_F_DUMP) or a get.
nlmsghdr* tc_request(char* buf, uint16_t type, uint16_t flags, int ifindex, uint32_t handle = 0,
                     uint32_t parent = 0) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    // The sequence number is not set here; talk passes one along when it sends the request.
    put_tcmsg(nlh, ifindex, handle, parent, 0);
    return nlh;
}

// The time, in the kernel's ticks, that `bytes` take at `rate` bytes per second.
uint32_t ticks(uint64_t bytes, uint64_t rate) {
    // Guards the division below.
    if (rate == 0) return 0;
    // 128 bits are needed because bytes times 10^9 outgrows 64 bits from about 18.4 GB on.
    // Example: 51600 bytes at 12,500,000 bytes per second take 4,128,000 ns, which is 64,500
    // ticks.
    const unsigned __int128 ns = static_cast<unsigned __int128>(bytes) * kNsPerSec / rate;
    const unsigned __int128 t = ns >> kPschedShift;
    // Saturates instead of wrapping: 1600 bytes at 1 byte per second would be 25,000,000,000
    // ticks, and a wrapped value would give an arbitrary, much smaller burst.
    return t > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(t);
}

// Four milliseconds of traffic: a timer that fires late (a busy machine) loses no tokens, so the
// rate holds on the wire to a tenth of a percent at 100 Mbit/s, where one millisecond lost half a
// percent in a trial here; and one full frame, so a slow class can always send one.
uint32_t default_burst(uint64_t rate) {
    // Multiplying before dividing keeps low rates from rounding to nothing too early. At 100
    // Mbit/s, 12,500,000 bytes per second, this gives 50,000 + 1600 = 51,600 bytes.
    const uint64_t b = rate * 4 / 1000 + kFrame;
    return b > 0x7fffffffu ? 0x7fffffffu : static_cast<uint32_t>(b);
}

tc_ratespec ratespec(uint64_t rate) {
    tc_ratespec r{};
    // Link-layer aware: the kernel computes its own rate tables, so none is sent.
    r.linklayer = TC_LINKLAYER_ETHERNET;
    // The field has 32 bits and counts bytes per second, so it tops out near 34 Gbit/s. A larger
    // rate is saturated here and put_htb_class sends the true value in a 64-bit attribute beside
    // it.
    r.rate = rate > 0xffffffffu ? 0xffffffffu : static_cast<uint32_t>(rate);
    return r;
}

// Fills out from a nested TCA_STATS2 attribute. Whatever is absent or too short leaves its fields
// as they were, so callers pass freshly reset stats. Payloads are copied with memcpy because
// attributes are aligned to 4 bytes only, less than a 64-bit counter may need.
void parse_stats(const nlattr* st2, Stats& out) {
    if (!st2) return;
    Attrs<TCA_STATS_MAX> tb;
    if (mnl_attr_parse_nested(st2, Attrs<TCA_STATS_MAX>::cb, &tb) < 0) return;
    // Requires just the 12 bytes that are read, 8 of byte count and 4 of packet count; sizeof the
    // kernel's struct could also count tail padding.
    if (const nlattr* a = tb[TCA_STATS_BASIC]; a && mnl_attr_get_payload_len(a) >= 12) {
        const auto* p = static_cast<const char*>(mnl_attr_get_payload(a));
        uint32_t pk = 0;
        std::memcpy(&out.bytes, p, 8);
        std::memcpy(&pk, p + 8, 4);
        out.packets = pk;
    }
    // Must come after the basic block: where the kernel sends the 64-bit packet count, it replaces
    // the 32-bit one, which wraps at 2^32.
    if (const nlattr* a = tb[TCA_STATS_PKT64]; a && mnl_attr_get_payload_len(a) == 8)
        out.packets = mnl_attr_get_u64(a);
    if (const nlattr* a = tb[TCA_STATS_QUEUE]; a && mnl_attr_get_payload_len(a) >= sizeof(gnet_stats_queue)) {
        gnet_stats_queue q;
        std::memcpy(&q, mnl_attr_get_payload(a), sizeof q);
        out.qlen = q.qlen;
        out.backlog = q.backlog;
        out.drops = q.drops;
        out.overlimits = q.overlimits;
    }
}

// Reads the parameters that put_htb_class writes. A missing or short block leaves the matching
// fields of out at the values the caller set.
void parse_htb_class(const nlattr* opts, ClassInfo& out) {
    Attrs<TCA_HTB_MAX> tb;
    if (mnl_attr_parse_nested(opts, Attrs<TCA_HTB_MAX>::cb, &tb) < 0) return;
    if (const nlattr* a = tb[TCA_HTB_PARMS]; a && mnl_attr_get_payload_len(a) >= sizeof(tc_htb_opt)) {
        tc_htb_opt o;
        std::memcpy(&o, mnl_attr_get_payload(a), sizeof o);
        out.rate = o.rate.rate;
        out.ceil = o.ceil.rate;
        out.quantum = o.quantum;
        out.level = o.level;
        out.prio = o.prio;
    }
    // Has to follow the parameter block, whose 32-bit rate is saturated for fast classes. For
    // 5,000,000,000 bytes per second the block holds 4,294,967,295 and this attribute the real
    // figure.
    if (const nlattr* a = tb[TCA_HTB_RATE64]; a && mnl_attr_get_payload_len(a) == 8)
        out.rate = mnl_attr_get_u64(a);
    if (const nlattr* a = tb[TCA_HTB_CEIL64]; a && mnl_attr_get_payload_len(a) == 8)
        out.ceil = mnl_attr_get_u64(a);
}

// Appends s as a NUL-terminated attribute. The copy is needed because a string_view need not end
// in NUL. At 256 characters or more it puts nothing and returns false, which keeps the message
// within kMsgMax.
bool put_strz(nlmsghdr* nlh, uint16_t type, std::string_view s) {
    if (s.size() >= IFNAMSIZ * 16) return false;
    std::string z(s);
    mnl_attr_put_strz(nlh, type, z.c_str());
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Batch.

Batch::Batch(Session& s) : s_(s) {}

// Opens a new message at the end of buf_ with kMsgMax bytes of room. The resize may move the
// buffer, so the returned pointer holds only until the next start; each message must be completed
// with finish before another is begun.
nlmsghdr* Batch::start(uint16_t type, uint16_t flags) {
    const size_t off = buf_.size();
    buf_.resize(off + kMsgMax);
    offsets_.push_back(off);
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data() + off);
    nlh->nlmsg_type = type;
    // No acknowledgement is asked: the kernel answers only what it refuses.
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    return nlh;
}

// Gives back the room the message did not use, so that messages lie end to end as netlink expects.
// A bare qdisc deletion is a 16-byte header plus a 20-byte tcmsg, so 36 of the 4096 bytes stay. It
// works on the last offset, hence only on the message started last. The index returned is the
// message's place in BatchResult::errors.
size_t Batch::finish(nlmsghdr* nlh) {
    const size_t off = offsets_.back();
    buf_.resize(off + NLMSG_ALIGN(nlh->nlmsg_len));
    return offsets_.size() - 1;
}

nlmsghdr* Batch::tcmsg_start(uint16_t type, uint16_t flags, int ifindex, uint32_t handle, uint32_t parent,
                             uint32_t info) {
    nlmsghdr* nlh = start(type, flags);
    put_tcmsg(nlh, ifindex, handle, parent, info);
    return nlh;
}

size_t Batch::add_ifb(std::string_view name, uint32_t txqlen) {
    nlmsghdr* nlh = start(RTM_NEWLINK, NLM_F_CREATE | NLM_F_EXCL);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_flags = IFF_UP;
    // The change mask names the flags to be applied, so the link comes up as it is created and its
    // other flags are left alone.
    ifi->ifi_change = IFF_UP;
    // A bad name is remembered rather than returned: commit then refuses the whole batch with
    // EINVAL before anything is written. The name is still cut to 15 characters, so that the
    // message can be built and later indexes stay in step.
    if (name.empty() || name.size() >= IFNAMSIZ) build_error_ = EINVAL;
    put_strz(nlh, IFLA_IFNAME, name.substr(0, IFNAMSIZ - 1));
    mnl_attr_put_u32(nlh, IFLA_TXQLEN, txqlen);
    nlattr* li = mnl_attr_nest_start(nlh, IFLA_LINKINFO);
    mnl_attr_put_strz(nlh, IFLA_INFO_KIND, "ifb");
    mnl_attr_nest_end(nlh, li);
    return finish(nlh);
}

size_t Batch::del_link(std::string_view name) {
    nlmsghdr* nlh = start(RTM_DELLINK, 0);
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    // The interface index stays 0 from the zeroed header, so the kernel finds the link by the name
    // attribute.
    ifi->ifi_family = AF_UNSPEC;
    if (name.empty() || name.size() >= IFNAMSIZ) build_error_ = EINVAL;
    put_strz(nlh, IFLA_IFNAME, name.substr(0, IFNAMSIZ - 1));
    return finish(nlh);
}

size_t Batch::add_htb(int ifindex, uint32_t h, uint16_t defcls, uint32_t parent) {
    nlmsghdr* nlh = tcmsg_start(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, ifindex, h, parent, 0);
    mnl_attr_put_strz(nlh, TCA_KIND, "htb");
    nlattr* o = mnl_attr_nest_start(nlh, TCA_OPTIONS);
    tc_htb_glob g{};
    g.version = TC_HTB_PROTOVER;
    // The divisor by which HTB derives a class's quantum from its rate when none is given. Classes
    // built here always carry a quantum, which takes precedence.
    g.rate2quantum = 10;
    // The minor number of the class that takes packets no filter has classified.
    g.defcls = defcls;
    mnl_attr_put(nlh, TCA_HTB_INIT, sizeof g, &g);
    mnl_attr_nest_end(nlh, o);
    return finish(nlh);
}

// Adds the qdisc that only carries ingress and egress filters and does no queueing, so it needs no
// options. NLM_F_EXCL makes the kernel refuse it if the device already has one.
size_t Batch::add_clsact(int ifindex) {
    nlmsghdr* nlh =
        tcmsg_start(RTM_NEWQDISC, NLM_F_CREATE | NLM_F_EXCL, ifindex, kClsactHandle, TC_H_CLSACT, 0);
    mnl_attr_put_strz(nlh, TCA_KIND, "clsact");
    return finish(nlh);
}

// The kernel looks up the qdisc under parent, and a nonzero h must match the handle found there; h
// of 0 takes whichever qdisc is attached.
size_t Batch::del_qdisc(int ifindex, uint32_t parent, uint32_t h) {
    return finish(tcmsg_start(RTM_DELQDISC, 0, ifindex, h, parent, 0));
}

size_t Batch::put_fifo(int ifindex, uint32_t parent, uint32_t h, Fifo kind, uint32_t limit) {
    // With its handle given, the kernel changes a leaf that has it, and otherwise grafts a new
    // one in place of the leaf HTB made (which has handle 0 and is never matched).
    nlmsghdr* nlh = tcmsg_start(RTM_NEWQDISC, NLM_F_CREATE, ifindex, h, parent, 0);
    // The kind decides the unit of limit: bytes for bfifo, packets for pfifo.
    mnl_attr_put_strz(nlh, TCA_KIND, kind == Fifo::bytes ? "bfifo" : "pfifo");
    tc_fifo_qopt q{limit};
    // Fifo options are the bare struct, not nested attributes as with HTB; parse_qdisc reads them
    // the same way.
    mnl_attr_put(nlh, TCA_OPTIONS, sizeof q, &q);
    return finish(nlh);
}

namespace {
// The kind and options shared by add_class, change_class and put_class. Zero in ceil, burst,
// cburst or quantum asks for a default.
void put_htb_class(nlmsghdr* nlh, const HtbClass& c) {
    mnl_attr_put_strz(nlh, TCA_KIND, "htb");
    nlattr* o = mnl_attr_nest_start(nlh, TCA_OPTIONS);
    // HTB refuses a rate of 0, so the lowest rate sent is 1 byte per second.
    const uint64_t rate = std::max<uint64_t>(c.rate, 1);
    // A ceil of 0 means the class may not borrow beyond its own rate.
    const uint64_t ceil = std::max<uint64_t>(c.ceil ? c.ceil : rate, 1);
    tc_htb_opt h{};
    h.rate = ratespec(rate);
    h.ceil = ratespec(ceil);
    // HTB takes bursts as time at the given rate, not as bytes, so the burst is converted with
    // rate and the ceil burst with ceil. With rate 12,500,000 and no burst set, 51,600 bytes
    // become 64,500 ticks.
    h.buffer = ticks(c.burst ? c.burst : default_burst(rate), rate);
    h.cbuffer = ticks(c.cburst ? c.cburst : default_burst(ceil), ceil);
    h.quantum = c.quantum ? c.quantum : kFrame;
    h.prio = c.prio;
    mnl_attr_put(nlh, TCA_HTB_PARMS, sizeof h, &h);
    // Sent only when the 32-bit field was saturated; for smaller rates that field is already
    // exact.
    if (rate > 0xffffffffu) mnl_attr_put_u64(nlh, TCA_HTB_RATE64, rate);
    if (ceil > 0xffffffffu) mnl_attr_put_u64(nlh, TCA_HTB_CEIL64, ceil);
    mnl_attr_nest_end(nlh, o);
}
}  // namespace

// Refused with EEXIST if the class is already there.
size_t Batch::add_class(int ifindex, const HtbClass& c) {
    nlmsghdr* nlh = tcmsg_start(RTM_NEWTCLASS, NLM_F_CREATE | NLM_F_EXCL, ifindex, c.classid, c.parent, 0);
    put_htb_class(nlh, c);
    return finish(nlh);
}

// Without NLM_F_CREATE the kernel refuses a class that does not exist instead of making it.
size_t Batch::change_class(int ifindex, const HtbClass& c) {
    nlmsghdr* nlh = tcmsg_start(RTM_NEWTCLASS, 0, ifindex, c.classid, c.parent, 0);
    put_htb_class(nlh, c);
    return finish(nlh);
}

// Creates the class or, if it exists, changes it, so the same call can be repeated.
size_t Batch::put_class(int ifindex, const HtbClass& c) {
    nlmsghdr* nlh = tcmsg_start(RTM_NEWTCLASS, NLM_F_CREATE, ifindex, c.classid, c.parent, 0);
    put_htb_class(nlh, c);
    return finish(nlh);
}

// No parent is needed: the major part of classid names the qdisc and the whole id the class.
size_t Batch::del_class(int ifindex, uint32_t classid) {
    return finish(tcmsg_start(RTM_DELTCLASS, 0, ifindex, classid, 0, 0));
}

size_t Batch::add_u32_all(int ifindex, uint32_t parent, uint16_t pref, uint32_t flowid) {
    // Handle 0 lets the kernel pick one. The info word holds the preference in its upper 16 bits
    // and the protocol, in network byte order, in the lower 16: pref 10 with ETH_P_ALL (3) is
    // 0x000A0300 on a little-endian machine.
    nlmsghdr* nlh = tcmsg_start(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, ifindex, 0, parent,
                                TC_H_MAKE(uint32_t(pref) << 16, htons(ETH_P_ALL)));
    mnl_attr_put_strz(nlh, TCA_KIND, "u32");
    nlattr* o = mnl_attr_nest_start(nlh, TCA_OPTIONS);
    mnl_attr_put_u32(nlh, TCA_U32_CLASSID, flowid);
    // One key that every packet matches: no bits of the first word compared.
    alignas(tc_u32_sel) char sel[sizeof(tc_u32_sel) + sizeof(tc_u32_key)] = {};
    auto* s = reinterpret_cast<tc_u32_sel*>(sel);
    // Terminal makes a match final, so the packet goes to flowid with no further keys tried.
    s->flags = TC_U32_TERMINAL;
    s->nkeys = 1;
    // The selector ends in a variable-length array of keys, so the struct and its one zeroed key
    // are sent as a single block. A zero mask and a zero value compare equal for any packet.
    mnl_attr_put(nlh, TCA_U32_SEL, sizeof sel, sel);
    mnl_attr_nest_end(nlh, o);
    return finish(nlh);
}

size_t Batch::add_bpf(int ifindex, uint32_t parent, uint16_t pref, uint32_t h, int prog_fd,
                      std::string_view name, BpfAction action, int target_ifindex) {
    nlmsghdr* nlh = tcmsg_start(RTM_NEWTFILTER, NLM_F_CREATE | NLM_F_EXCL, ifindex, h, parent,
                                TC_H_MAKE(uint32_t(pref) << 16, htons(ETH_P_ALL)));
    mnl_attr_put_strz(nlh, TCA_KIND, "bpf");
    nlattr* o = mnl_attr_nest_start(nlh, TCA_OPTIONS);
    // Only the descriptor's number is stored in the message; the kernel resolves it when the
    // message is processed, so prog_fd must stay open until commit returns.
    mnl_attr_put_u32(nlh, TCA_BPF_FD, static_cast<uint32_t>(prog_fd));
    if (name.size() > 255) build_error_ = EINVAL;
    put_strz(nlh, TCA_BPF_NAME, name.substr(0, 255));
    // In direct mode the program's return value is itself the verdict on the packet, so no
    // separate action is attached.
    if (action == BpfAction::direct) mnl_attr_put_u32(nlh, TCA_BPF_FLAGS, TCA_BPF_FLAG_ACT_DIRECT);
    if (action == BpfAction::redirect) {
        nlattr* acts = mnl_attr_nest_start(nlh, TCA_BPF_ACT);
        // Actions are nested under their order number, which starts at 1; parse_redirect walks the
        // same layout.
        nlattr* first = mnl_attr_nest_start(nlh, 1);
        mnl_attr_put_strz(nlh, TCA_ACT_KIND, "mirred");
        nlattr* ao = mnl_attr_nest_start(nlh, TCA_ACT_OPTIONS);
        tc_mirred m{};
        // Stolen ends the packet's processing here: mirred has sent it to the target device, and
        // this path must not deliver it as well.
        m.action = TC_ACT_STOLEN;
        m.eaction = TCA_EGRESS_REDIR;
        m.ifindex = static_cast<uint32_t>(target_ifindex);
        mnl_attr_put(nlh, TCA_MIRRED_PARMS, sizeof m, &m);
        mnl_attr_nest_end(nlh, ao);
        mnl_attr_nest_end(nlh, first);
        mnl_attr_nest_end(nlh, acts);
    }
    mnl_attr_nest_end(nlh, o);
    return finish(nlh);
}

// With h of 0 the kernel removes the whole classifier at that preference, otherwise just the
// filter with that handle. An empty kind leaves the attribute out, so the kind is not checked.
size_t Batch::del_filter(int ifindex, uint32_t parent, uint16_t pref, uint32_t h, std::string_view kind) {
    nlmsghdr* nlh =
        tcmsg_start(RTM_DELTFILTER, 0, ifindex, h, parent, TC_H_MAKE(uint32_t(pref) << 16, htons(ETH_P_ALL)));
    if (!kind.empty()) put_strz(nlh, TCA_KIND, kind);
    return finish(nlh);
}

// Sends the batch, once. It is not a transaction: the kernel applies or refuses each message on
// its own, and a refusal neither undoes earlier messages nor stops later ones. The result's errors
// has one entry per message, 0 where no refusal was read, and error holds the first refusal unless
// a send or receive failure replaces it.
BatchResult Batch::commit() {
    BatchResult r;
    r.errors.assign(offsets_.size(), 0);
    if (committed_) {
        r.error = EALREADY;
        return r;
    }
    // Set before the checks below, so a batch turned down for a closed socket or a build error is
    // spent too, and a second commit gives EALREADY.
    committed_ = true;
    if (!s_.nl_) {
        r.error = EBADF;
        return r;
    }
    if (build_error_) {
        r.error = build_error_;
        return r;
    }
    // Reserves a run of sequence numbers, one per message, by which refusals are traced back. With
    // first at 1000 and three messages, they get 1000 to 1002 and the next request starts at 1004.
    const uint32_t first = s_.seq_;
    s_.seq_ += static_cast<uint32_t>(offsets_.size()) + 1;
    for (size_t i = 0; i < offsets_.size(); ++i)
        reinterpret_cast<nlmsghdr*>(buf_.data() + offsets_[i])->nlmsg_seq = first + static_cast<uint32_t>(i);
    s_.last_message_.clear();
    auto answer = [&](const nlmsghdr* nlh) {
        if (nlh->nlmsg_type != NLMSG_ERROR) return 0;
        // Unsigned subtraction turns foreign numbers into large ones: with first at 1000, an
        // answer to 999 gives 4,294,967,295 and fails the range check. It also stays right when
        // the counter wraps within a batch.
        const uint32_t i = nlh->nlmsg_seq - first;
        if (i >= offsets_.size()) return 0;  // a late answer to something else
        std::string text;
        int e = netlink::error_of(nlh, &text);
        // A zero error is a plain acknowledgement, not a refusal.
        if (e == 0) return 0;
        r.errors[i] = e;
        // The kernel takes the messages in order, so the first refusal read is the first by index.
        if (!r.error) {
            r.error = e;
            r.message = text;
        }
        return 0;
    };
    // rtnetlink handles a write's messages one after another before sendmsg returns, so the
    // refusals of a chunk are all waiting once it is written.
    size_t i = 0;
    // Each round sends messages i up to but not including j as one write, then reads its refusals,
    // which empties the receive buffer before the next chunk can fill it.
    while (i < offsets_.size()) {
        size_t j = i, bytes = 0;
        while (j < offsets_.size() && j - i < kChunkMessages) {
            const size_t end = j + 1 < offsets_.size() ? offsets_[j + 1] : buf_.size();
            // The test on bytes lets the first message in whatever its size, so each round
            // advances. With messages of 1000 bytes the byte limit ends a chunk after 1048; with
            // messages of 100 bytes the count limit does, at 2048.
            if (bytes && bytes + (end - offsets_[j]) > kChunkBytes) break;
            bytes += end - offsets_[j];
            ++j;
        }
        if (int e = s_.send_chunk(buf_.data() + offsets_[i], bytes)) {
            r.error = e;  // what was written before is applied; the rest was not sent
            for (size_t k = i; k < offsets_.size(); ++k) r.errors[k] = e;
            return r;
        }
        if (int e = s_.drain(answer)) {
            r.error = e;  // ENOBUFS: refusals were lost; the caller must read the kernel again
            return r;
        }
        i = j;
    }
    if (!r.message.empty()) s_.last_message_ = r.message;
    return r;
}

// ---------------------------------------------------------------------------------------------
// Session.

Session::Session() : rbuf_(kRecvBuf) {}
Session::~Session() = default;

// Opens the route socket with the enlarged buffers; on failure the errno is returned and the
// sequence counter is left alone.
int Session::open() {
    netlink::SocketOptions o;
    o.rcvbuf = kRcvBufBytes;
    o.sndbuf = kSndBufBytes;
    if (int e = netlink::open_socket(NETLINK_ROUTE, o, nl_)) return e;
    seq_ = static_cast<uint32_t>(time(nullptr));
    return 0;
}

int Session::send_chunk(const char* p, size_t len) {
    // The port id stays 0, which addresses the kernel.
    sockaddr_nl dst{};
    dst.nl_family = AF_NETLINK;
    ssize_t n =
        sendto(mnl_socket_get_fd(nl_.get()), p, len, 0, reinterpret_cast<sockaddr*>(&dst), sizeof dst);
    if (n < 0) return errno;
    // A datagram goes out whole or not at all, so a differing count is reported as an error rather
    // than continued from where it stopped.
    return static_cast<size_t>(n) == len ? 0 : EIO;
}

// Passes to each whatever is already waiting on the socket, without blocking, and returns 0 once
// it is empty. It cannot wait for an answer still to come, so it suits only requests the kernel
// has finished with, as in commit. A nonzero result from each ends the reading and is returned.
int Session::drain(const MsgFn& each) {
    const int fd = mnl_socket_get_fd(nl_.get());
    for (;;) {
        ssize_t got = recv(fd, rbuf_.data(), rbuf_.size(), MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            if (errno == EINTR) continue;
            return errno;
        }
        int n = static_cast<int>(got);
        // One datagram may carry several messages; n counts the bytes left in it and
        // mnl_nlmsg_next reduces it.
        for (auto* nlh = reinterpret_cast<const nlmsghdr*>(rbuf_.data()); mnl_nlmsg_ok(nlh, n);
             nlh = mnl_nlmsg_next(nlh, &n))
            if (int e = each(nlh)) return e;
    }
}

// The path of the session's single requests. Each uses up one sequence number, even if it fails,
// and the last message is cleared first so that text from an earlier call cannot be taken for this
// one's. The callback must not start another request, since rbuf_ is shared.
int Session::talk(nlmsghdr* req, const MsgFn& each) {
    if (!nl_) return EBADF;
    last_message_.clear();
    return netlink::exchange(nl_.get(), rbuf_, req, seq_++, false, each, &last_message_);
}

int Session::links(std::vector<Link>& out) {
    out.clear();
    char buf[256];
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
    nlh->nlmsg_type = RTM_GETLINK;
    nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
    ifi->ifi_family = AF_UNSPEC;
    return talk(nlh, [&](const nlmsghdr* m) {
        Link l;
        // ENOENT marks a message to be skipped; any other error is handed back to the exchange.
        if (int e = rtnl::parse_link(m, l)) return e == ENOENT ? 0 : e;
        out.push_back(std::move(l));
        return 0;
    });
}

// Asks the C library rather than the session's socket, so it works before open. Every failure is
// reported as ENODEV and leaves out untouched.
int Session::link_index(std::string_view name, int& out) {
    if (name.empty() || name.size() >= IFNAMSIZ) return ENODEV;
    std::string n(name);
    const unsigned idx = if_nametoindex(n.c_str());
    if (idx == 0) return ENODEV;
    out = static_cast<int>(idx);
    return 0;
}

namespace {
// One qdisc message (ENOENT: a message of another kind).
int parse_qdisc(const nlmsghdr* m, QdiscInfo& q) {
    if (m->nlmsg_type != RTM_NEWQDISC) return ENOENT;
    auto* tm = static_cast<const tcmsg*>(mnl_nlmsg_get_payload(m));
    Attrs<TCA_MAX> tb;
    if (mnl_attr_parse(m, sizeof(tcmsg), Attrs<TCA_MAX>::cb, &tb) < 0) return EBADMSG;
    // Reset only after the attributes have parsed, so a message that is skipped or malformed
    // leaves the caller's struct as it was.
    q = QdiscInfo{};
    q.ifindex = tm->tcm_ifindex;
    q.handle = tm->tcm_handle;
    q.parent = tm->tcm_parent;
    if (tb[TCA_KIND]) q.kind = mnl_attr_get_str(tb[TCA_KIND]);
    if (const nlattr* o = tb[TCA_OPTIONS]) {
        // The layout of the options depends on the kind, which therefore has to be read first: a
        // bare struct for the fifos, nested attributes for HTB.
        if ((q.kind == "pfifo" || q.kind == "bfifo") && mnl_attr_get_payload_len(o) >= sizeof(tc_fifo_qopt)) {
            tc_fifo_qopt f;
            std::memcpy(&f, mnl_attr_get_payload(o), sizeof f);
            q.limit = f.limit;
        } else if (q.kind == "htb") {
            Attrs<TCA_HTB_MAX> hb;
            if (mnl_attr_parse_nested(o, Attrs<TCA_HTB_MAX>::cb, &hb) >= 0 && hb[TCA_HTB_INIT] &&
                mnl_attr_get_payload_len(hb[TCA_HTB_INIT]) >= sizeof(tc_htb_glob)) {
                tc_htb_glob g;
                std::memcpy(&g, mnl_attr_get_payload(hb[TCA_HTB_INIT]), sizeof g);
                q.defcls = g.defcls;
            }
        }
    }
    parse_stats(tb[TCA_STATS2], q.stats);
    return 0;
}
}  // namespace

int Session::qdiscs(int ifindex, std::vector<QdiscInfo>& out) {
    out.clear();
    char buf[256];
    nlmsghdr* nlh = tc_request(buf, RTM_GETQDISC, NLM_F_DUMP, ifindex);
    // An empty flag attribute that asks the kernel to include qdiscs it normally hides, such as
    // the leaves it makes by default.
    mnl_attr_put(nlh, TCA_DUMP_INVISIBLE, 0, nullptr);
    return talk(nlh, [&](const nlmsghdr* m) {
        QdiscInfo q;
        if (int e = parse_qdisc(m, q)) return e == ENOENT ? 0 : e;
        // Answers for other devices are dropped here; an ifindex of 0 keeps those of every device.
        if (ifindex && q.ifindex != ifindex) return 0;
        out.push_back(std::move(q));
        return 0;
    });
}

int Session::root_qdisc(int ifindex, QdiscInfo& out) {
    char buf[256];
    // Answered as a notice, like a single class (get_class).
    nlmsghdr* nlh = tc_request(buf, RTM_GETQDISC, NLM_F_ECHO, ifindex, 0, TC_H_ROOT);
    bool got = false;
    int e = talk(nlh, [&](const nlmsghdr* m) {
        if (parse_qdisc(m, out) == 0) got = true;
        return 0;
    });
    if (e) return e;
    // The exchange can succeed without a usable qdisc message, and out is filled only when one was
    // parsed.
    return got ? 0 : ENOENT;
}

namespace {
// Returns false, leaving c as it was, for a message of another type or one whose attributes do not
// parse.
bool parse_class(const nlmsghdr* m, ClassInfo& c) {
    if (m->nlmsg_type != RTM_NEWTCLASS) return false;
    auto* tm = static_cast<const tcmsg*>(mnl_nlmsg_get_payload(m));
    Attrs<TCA_MAX> tb;
    if (mnl_attr_parse(m, sizeof(tcmsg), Attrs<TCA_MAX>::cb, &tb) < 0) return false;
    c = ClassInfo{};
    c.classid = tm->tcm_handle;
    c.parent = tm->tcm_parent;
    // For a class, the info word is the handle of the qdisc attached to it; it is 0 for the leaf
    // HTB made itself.
    c.leaf = tm->tcm_info;
    if (tb[TCA_KIND]) c.kind = mnl_attr_get_str(tb[TCA_KIND]);
    if (tb[TCA_OPTIONS] && c.kind == "htb") parse_htb_class(tb[TCA_OPTIONS], c);
    parse_stats(tb[TCA_STATS2], c.stats);
    return true;
}
}  // namespace

// Lists the classes of a device. The kernel uses the major part of a nonzero parent to choose the
// qdisc, so this narrows the list to one qdisc, not to one class's children.
int Session::classes(int ifindex, std::vector<ClassInfo>& out, uint32_t parent) {
    out.clear();
    char buf[256];
    nlmsghdr* nlh = tc_request(buf, RTM_GETTCLASS, NLM_F_DUMP, ifindex, 0, parent);
    return talk(nlh, [&](const nlmsghdr* m) {
        ClassInfo c;
        // A message that does not parse is passed over here, whereas qdiscs and filters return
        // EBADMSG for it.
        if (parse_class(m, c)) out.push_back(std::move(c));
        return 0;
    });
}

int Session::get_class(int ifindex, uint32_t classid, ClassInfo& out) {
    char buf[256];
    // The kernel answers a single class as a notice, sent back to the asker only on echo.
    nlmsghdr* nlh = tc_request(buf, RTM_GETTCLASS, NLM_F_ECHO, ifindex, classid);
    bool got = false;
    int e = talk(nlh, [&](const nlmsghdr* m) {
        got = parse_class(m, out);
        return 0;
    });
    if (e) return e;
    return got ? 0 : ENOENT;
}

namespace {
// The target of a filter's mirred action, from its list of actions (each nested by its order).
void parse_redirect(const nlattr* acts, FilterInfo& f) {
    const char* end = static_cast<const char*>(mnl_attr_get_payload(acts)) + mnl_attr_get_payload_len(acts);
    // The bytes left are worked out afresh from end on each step, so the walk stops at the end of
    // the list or at an attribute that would run past it.
    for (auto* a = static_cast<const nlattr*>(mnl_attr_get_payload(acts));
         mnl_attr_ok(a, static_cast<int>(end - reinterpret_cast<const char*>(a))); a = mnl_attr_next(a)) {
        Attrs<TCA_ACT_MAX> at;
        if (mnl_attr_parse_nested(a, Attrs<TCA_ACT_MAX>::cb, &at) < 0 || !at[TCA_ACT_KIND] ||
            std::strcmp(mnl_attr_get_str(at[TCA_ACT_KIND]), "mirred") != 0 || !at[TCA_ACT_OPTIONS])
            continue;
        Attrs<TCA_MIRRED_MAX> mt;
        if (mnl_attr_parse_nested(at[TCA_ACT_OPTIONS], Attrs<TCA_MIRRED_MAX>::cb, &mt) < 0) continue;
        const nlattr* p = mt[TCA_MIRRED_PARMS];
        if (!p || mnl_attr_get_payload_len(p) < sizeof(tc_mirred)) continue;
        tc_mirred m;
        std::memcpy(&m, mnl_attr_get_payload(p), sizeof m);
        f.redirects = true;
        f.redirect_ifindex = static_cast<int>(m.ifindex);
        // The first mirred action with readable parameters decides; later ones are not looked at.
        return;
    }
}
}  // namespace

// Lists the filters attached at parent. Options that are missing or do not parse do not drop a
// filter; it is listed with those fields at their defaults.
int Session::filters(int ifindex, uint32_t parent, std::vector<FilterInfo>& out) {
    out.clear();
    char buf[256];
    nlmsghdr* nlh = tc_request(buf, RTM_GETTFILTER, NLM_F_DUMP, ifindex, 0, parent);
    return talk(nlh, [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWTFILTER) return 0;
        auto* tm = static_cast<const tcmsg*>(mnl_nlmsg_get_payload(m));
        Attrs<TCA_MAX> tb;
        if (mnl_attr_parse(m, sizeof(tcmsg), Attrs<TCA_MAX>::cb, &tb) < 0) return EBADMSG;
        FilterInfo f;
        f.parent = tm->tcm_parent;
        // Undoes the packing used when filters are added: 0x000A0300 on a little-endian machine
        // gives preference 10 and, after ntohs, protocol 3.
        f.pref = static_cast<uint16_t>(TC_H_MAJ(tm->tcm_info) >> 16);
        f.protocol = ntohs(static_cast<uint16_t>(TC_H_MIN(tm->tcm_info)));
        f.handle = tm->tcm_handle;
        if (tb[TCA_KIND]) f.kind = mnl_attr_get_str(tb[TCA_KIND]);
        if (const nlattr* o = tb[TCA_OPTIONS]) {
            if (f.kind == "bpf") {
                Attrs<TCA_BPF_MAX> bt;
                if (mnl_attr_parse_nested(o, Attrs<TCA_BPF_MAX>::cb, &bt) >= 0) {
                    if (bt[TCA_BPF_NAME]) f.name = mnl_attr_get_str(bt[TCA_BPF_NAME]);
                    if (bt[TCA_BPF_ID]) f.bpf_id = mnl_attr_get_u32(bt[TCA_BPF_ID]);
                    if (bt[TCA_BPF_CLASSID]) f.classid = mnl_attr_get_u32(bt[TCA_BPF_CLASSID]);
                    if (bt[TCA_BPF_ACT]) parse_redirect(bt[TCA_BPF_ACT], f);
                }
            } else if (f.kind == "u32") {
                Attrs<TCA_U32_MAX> ut;
                // The kernel also lists u32's hash tables as entries of their own; they have no
                // class id, so classid keeps its default there.
                if (mnl_attr_parse_nested(o, Attrs<TCA_U32_MAX>::cb, &ut) >= 0 && ut[TCA_U32_CLASSID])
                    f.classid = mnl_attr_get_u32(ut[TCA_U32_CLASSID]);
            }
        }
        out.push_back(std::move(f));
        return 0;
    });
}

}  // namespace tc

}  // namespace trelk
