// Traffic control over rtnetlink for the Linux shaper: IFB devices, HTB trees with fifo leaves,
// the clsact hook and the few classifiers the shaper needs (u32 match-all, bpf with a mirred
// redirect or its own verdict), class statistics, and dumps of links, qdiscs, classes and
// filters. Raw rtnetlink messages over one RAII NETLINK_ROUTE socket (libmnl); no tc processes.
//
// It owns the socket only; the qdiscs, classes and filters live in the kernel (of the network
// namespace the socket was opened in), so another process opening a session sees the same tree.
//
// Changes go through a Batch: many messages written with one sendmsg each chunk, before any
// answer is read. Unlike nftables there is no transaction: the kernel applies each message on
// its own, in order, and answers only the ones it refuses; BatchResult keeps every message's
// errno by its index. Every call answers 0 or a positive errno value. A session is not
// thread-safe: the shaper that owns it is entered only by the data plane, under the kernel
// model's mutex.
#pragma once

#include "platform/linux/netlink.h"
#include "platform/linux/rtnl.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace trelk {

namespace tc {

// A qdisc or class handle: 16-bit major, 16-bit minor. A class's id is its qdisc's major with
// the class's own minor; a qdisc's handle has minor 0.
constexpr uint32_t handle(uint16_t major, uint16_t minor) { return uint32_t(major) << 16 | minor; }
constexpr uint16_t major_of(uint32_t h) { return static_cast<uint16_t>(h >> 16); }
constexpr uint16_t minor_of(uint32_t h) { return static_cast<uint16_t>(h & 0xffff); }

inline constexpr uint32_t kParentRoot = 0xffffffffu;     // TC_H_ROOT
inline constexpr uint32_t kClsactHandle = 0xffff0000u;   // the clsact qdisc itself
inline constexpr uint32_t kClsactParent = 0xfffffff1u;   // where it hangs (TC_H_CLSACT)
inline constexpr uint32_t kClsactEgress = 0xfffffff3u;   // its egress hook, as a filter parent
inline constexpr uint32_t kClsactIngress = 0xfffffff2u;  // its ingress hook

// One HTB class. Rates in bytes per second (the kernel's unit), 64 bits wide.
struct HtbClass {
    uint32_t classid = 0;
    uint32_t parent = 0;  // the HTB qdisc's handle for a class at the top of the tree
    uint64_t rate = 0;    // guaranteed; at least 1
    uint64_t ceil = 0;    // at most, borrowing from the parent; 0: the rate
    // Bytes that may leave at once at rate (burst) and at ceil (cburst); 0: four milliseconds of
    // traffic at that rate plus one full frame, which keeps the rate exact on the wire without
    // a timer per packet at high rates, even when timers fire late.
    uint32_t burst = 0, cburst = 0;
    uint32_t quantum = 0;  // bytes a class may send per round when it borrows; 0: one full frame
    uint32_t prio = 0;     // 0..7
};

enum class Fifo : uint8_t { packets, bytes };  // pfifo (limit in packets), bfifo (limit in bytes)

struct Stats {
    uint64_t bytes = 0, packets = 0;
    uint32_t drops = 0, overlimits = 0;
    uint32_t qlen = 0, backlog = 0;  // packets and bytes waiting now
};

struct ClassInfo {
    // parent: kParentRoot for a class at the top of its tree; leaf: the handle of its leaf qdisc
    // (0 when inner, or when it has HTB's own fifo).
    uint32_t classid = 0, parent = 0, leaf = 0;
    std::string kind;
    uint64_t rate = 0, ceil = 0;  // bytes per second (HTB)
    uint32_t quantum = 0, level = 0, prio = 0;
    Stats stats;
};

struct QdiscInfo {
    int ifindex = 0;
    uint32_t handle = 0, parent = 0;
    std::string kind;
    uint32_t limit = 0;   // pfifo, bfifo
    uint32_t defcls = 0;  // htb
    Stats stats;
};

struct FilterInfo {
    uint32_t parent = 0;
    uint16_t pref = 0, protocol = 0;  // protocol in host order (ETH_P_ALL 3)
    uint32_t handle = 0;              // 0 for the head of a preference, which carries no filter
    std::string kind;
    std::string name;     // bpf: the name given at creation
    uint32_t bpf_id = 0;  // bpf: the kernel's program id
    uint32_t classid = 0;
    // bpf with a mirred redirect: the device it sends to; 0 once that device is gone (the
    // kernel keeps the action, which then drops what it takes).
    int redirect_ifindex = 0;
    bool redirects = false;
};

// A link as the kernel lists it (index, name, kind, up, loopback, txqlen …).
using Link = rtnl::Interface;

// What a bpf filter does with a packet its program matches.
enum class BpfAction : uint8_t {
    none,      // classifier result only (program returns 0: no match, -1: match)
    redirect,  // mirred egress redirect to target_ifindex (the packet is stolen)
    direct,    // the program's return value is the verdict (TC_ACT_*), no action
};

struct BatchResult {
    int error = 0;            // 0, or the errno of the first message refused
    std::vector<int> errors;  // one per message, 0 or errno
    std::string message;      // the kernel's extended-ack text for the first refusal, if any
};

class Session;

// Messages in order; each add answers the message's index into BatchResult::errors. A message
// that cannot be built (an over-long name) makes commit answer EINVAL without sending anything.
class Batch {
public:
    explicit Batch(Session& s);
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // An IFB device, created up, with txqlen as its queue length (which is also the limit of
    // the packet fifo HTB gives a class that has no leaf of its own). EEXIST when it exists.
    size_t add_ifb(std::string_view name, uint32_t txqlen);
    size_t del_link(std::string_view name);

    // An HTB qdisc at the root, or as the leaf of the class `parent`; packets whose priority
    // names no class of it go to defcls (minor).
    size_t add_htb(int ifindex, uint32_t handle, uint16_t defcls, uint32_t parent = kParentRoot);
    size_t add_clsact(int ifindex);  // EEXIST when the device has one
    size_t del_qdisc(int ifindex, uint32_t parent, uint32_t handle);
    // A fifo leaf under the class `parent`, in place of the one HTB made or a fifo of the same
    // kind and handle (whose limit then changes). A leaf of the other kind must be deleted first.
    size_t put_fifo(int ifindex, uint32_t parent, uint32_t handle, Fifo kind, uint32_t limit);

    size_t add_class(int ifindex, const HtbClass& c);     // EEXIST when it exists
    size_t change_class(int ifindex, const HtbClass& c);  // ENOENT when it does not
    size_t put_class(int ifindex, const HtbClass& c);     // made, or changed when it exists
    size_t del_class(int ifindex, uint32_t classid);      // EBUSY while it has children

    // A u32 filter matching every packet into flowid, on the qdisc or class `parent`.
    size_t add_u32_all(int ifindex, uint32_t parent, uint16_t pref, uint32_t flowid);
    // A bpf filter with the program prog_fd (which the kernel keeps; the caller may close it).
    size_t add_bpf(int ifindex, uint32_t parent, uint16_t pref, uint32_t handle, int prog_fd,
                   std::string_view name, BpfAction action, int target_ifindex = 0);
    // handle 0 with pref given: every filter of that preference.
    size_t del_filter(int ifindex, uint32_t parent, uint16_t pref, uint32_t handle, std::string_view kind);

    size_t size() const { return offsets_.size(); }
    BatchResult commit();

private:
    nlmsghdr* start(uint16_t type, uint16_t flags);
    size_t finish(nlmsghdr* nlh);
    nlmsghdr* tcmsg_start(uint16_t type, uint16_t flags, int ifindex, uint32_t handle, uint32_t parent,
                          uint32_t info);

    Session& s_;
    std::vector<char> buf_;
    std::vector<size_t> offsets_;
    int build_error_ = 0;
    bool committed_ = false;
};

class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int open();
    bool is_open() const { return nl_ != nullptr; }

    int links(std::vector<Link>& out);
    int link_index(std::string_view name, int& out);  // ENODEV
    // The device's qdiscs, those the kernel made itself for classes without a leaf of their own
    // included.
    int qdiscs(int ifindex, std::vector<QdiscInfo>& out);
    // parent: only the classes of the qdisc with that major (0: every class of the device). The
    // kernel still walks the device's qdiscs for each part of the answer, but fills and sends
    // only those, which keeps a look at one HTB tree cheap beside a dump of the whole device.
    int classes(int ifindex, std::vector<ClassInfo>& out, uint32_t parent = 0);
    // The qdisc at the device's root (ENOENT: none; a device's default root qdisc has handle 0).
    int root_qdisc(int ifindex, QdiscInfo& out);
    int get_class(int ifindex, uint32_t classid, ClassInfo& out);  // ENOENT
    int filters(int ifindex, uint32_t parent, std::vector<FilterInfo>& out);

    const std::string& last_message() const { return last_message_; }

private:
    friend class Batch;
    using MsgFn = std::function<int(const nlmsghdr*)>;
    // Sends one request and reads its answers until the end of the dump, the error or the one
    // answer of a get.
    int talk(nlmsghdr* req, const MsgFn& each);
    int send_chunk(const char* p, size_t len);
    // Reads every answer already waiting, without blocking.
    int drain(const MsgFn& each);

    netlink::Socket nl_;
    uint32_t seq_ = 0;
    std::vector<char> rbuf_;
    std::string last_message_;
};

}  // namespace tc

}  // namespace trelk
