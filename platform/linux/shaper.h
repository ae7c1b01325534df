// The Linux data plane's shaper: dummynet pipes and queues carried out by tc, as the firewall's
// `meta priority` hands packets to them.
//
// Shape. Every shaped packet goes through one HTB tree, whichever interface it leaves by: on each
// shaping interface a clsact egress filter redirects the packets whose priority names one of our
// trees into the IFB device that holds it (an IFB redirect at egress sees the priority the
// forward chain set). A pipe is one HTB class (rate = ceiling = bw) with a fifo leaf (queue N
// slots: pfifo; queue N bytes: bfifo; no queue size: the IFB's 50-packet default), so a pipe is
// one queue for both directions and any number of interfaces, as the dummynet pipe it stands
// for. A queue's flows are children of their pipe's class, one per flow, with rate = pipe x
// weight / (sum of the weights of all its children) and ceiling = pipe: each flow has its own
// fifo, active flows share the pipe in proportion to their weights, and a flow alone takes it
// all. A pipe that has children sends the packets given its own class id to one more child
// (weight 1) through a match-all u32 filter on its class.
//
// Trees and ids. HTB adds each new class at a cost that grows with the classes already in its
// qdisc (the kernel walks all of them), so pipes are kept in trees of 256: pipe n belongs to tree
// t = n >> 8, an HTB qdisc with handle fe00+t:, as class minor (n & 0xff) << 8 | 1. A pipe's
// class id, which is the priority that sends packets to it, is therefore a function of its number
// alone (fe00+hi:lo01 for the number's two bytes), computed by the firewall with one shift, one
// mask and one xor (so "pipe tablearg" works from a lookup table's value); it does not change when
// the pipe is deleted and made again, nor after a flush. A pipe's own child is its minor + 1
// (lo02); flows and hash buckets take the other minors of their pipe's tree (every minor whose low
// byte is neither 01 nor 02, up to fefe), handed out as they are asked for; minor feff is each
// tree's default class, whose empty fifo drops every packet that names no class (a pipe or flow
// that does not exist), so a packet meant for shaping is never let through unshaped.
//
// The trees hang under the root HTB qdisc (fd00+d:) of IFB device trelk-ifb<d>, 64 trees to a
// device (d = t / 64), each as the leaf of an unlimited class fd00+d:(t % 64 + 1) into which a
// bpf classifier on the root puts every packet of that tree by its priority's major. So each
// shaping interface needs one redirect filter per device (one for the first 16384 pipe numbers),
// whatever the number of pipes, and a packet is classified in a constant number of steps. The
// kernel logs once per tree that HTB finds an HTB leaf "non-work-conserving"; that is the inner
// tree holding packets back for its rates, as meant. Fifo leaves the shaper adds take majors
// 1 … fcff of their device, which the kernel's own dumps give back.
//
// The kernel holds the truth. Our records (every pipe and queue as configured, each flow's
// minor, each shaping interface as we found it) live in an eBPF hash map the kernel keeps alive
// through a filter on each IFB device; another process opening a Shaper reads them back, and
// flush() removes exactly what was installed: the IFB devices (with their trees), our filters on
// the shaping interfaces (recognised by preference and name), a clsact qdisc we added, and the
// interfaces' offloads as they were. Nothing else of the host's tc configuration is touched.
//
// Offloads. A queue limit must mean on the wire what it says, so the shaping interfaces get
// GSO, TSO and GRO turned off when shaping is installed (a packet fifo would otherwise hold
// 64 KiB aggregates, and a 16 KiB byte fifo would drop every aggregate whole), and back on at
// flush when they were on before.
//
// Not carried out, refused with EINVAL and a message (last_message()): delay, plr, red/gred (this
// kernel has no netem, red or gred), a pipe clocked by an interface, a pipe with a mask (dummynet's
// per-flow pipes), pipe numbers above 65535, changing the mask kind of a queue that has flows.
//
// Callers: the Linux data plane, under the kernel model's mutex, one call at a time. Every call
// answers 0 or a positive errno value.
#pragma once

#include "platform/linux/bpf.h"
#include "platform/linux/offload.h"
#include "platform/linux/tc.h"
#include "platform/records.h"

#include <array>
#include <bitset>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace trelk {

namespace shaper {

inline constexpr int kPipesPerTree = 256;
inline constexpr int kTrees = 256;  // pipe numbers 1 … 65535
inline constexpr int kTreesPerDevice = 64;
inline constexpr int kDevices = kTrees / kTreesPerDevice;
inline constexpr uint16_t kTreeMajorBase = 0xfe00;    // tree t is fe00+t:
inline constexpr uint16_t kDeviceMajorBase = 0xfd00;  // device d's root is fd00+d:
inline constexpr uint16_t kDropMinor = 0xfeff;        // each tree's default class
inline constexpr uint16_t kDeviceDropMinor = 0xffff;  // each device root's default class
inline constexpr uint16_t kFirstFlowMinor = 3;
inline constexpr uint16_t kLastFlowMinor = kDropMinor - 1;
// The minors of pipe classes and of their own children (low byte 01 and 02) are never handed to
// flows or buckets.
inline constexpr bool flow_minor_ok(uint32_t m) {
    return m >= kFirstFlowMinor && m <= kLastFlowMinor && (m & 0xff) != 1 && (m & 0xff) != 2;
}
inline constexpr uint16_t kLastLeafMajor = kDeviceMajorBase - 1;
inline constexpr uint32_t kIfbQueueLen = 50;  // the default queue of a pipe, in packets
inline constexpr const char* kIfbPrefix = "trelk-ifb";
// Our filters on a shaping interface's clsact egress hook: the redirects, then the guard that
// drops what names a tree that does not exist.
inline constexpr uint16_t kPrefRedirect = 0x0101;
inline constexpr uint16_t kPrefGuard = 0x0102;
inline constexpr int kMaxBuckets = 253;  // the longest run of flow minors
inline constexpr int kDefaultBuckets = 64;
// About how many classes of the records one repair() pass looks at one by one (their trees' class
// lists); the rest of the plumbing is checked whole every pass.
inline constexpr uint32_t kClassesLookedInto = 4096;

// How a queue splits its traffic into flows, from its mask.
enum class FlowKind : uint8_t {
    single,    // no mask: the whole queue is one flow
    src_addr,  // mask src-ip 0xffffffff and nothing else: one flow per source address
    dst_addr,  // mask dst-ip 0xffffffff and nothing else: one flow per destination address
    hashed,    // any other mask: the masked fields hash into a fixed number of buckets
};

struct Counters {
    uint64_t bytes = 0, packets = 0;
    uint64_t drops = 0;
    uint32_t backlog_bytes = 0, backlog_packets = 0;
};

struct FlowCounters {
    uint32_t addr = 0;    // network order; 0 for a bucket or a single-flow queue
    uint16_t bucket = 0;  // the bucket's index for a hashed queue
    uint32_t priority = 0;
    Counters counters;
};

class Shaper {
public:
    Shaper();
    ~Shaper();
    Shaper(const Shaper&) = delete;
    Shaper& operator=(const Shaper&) = delete;

    // Opens the sessions and reads what the kernel holds; changes nothing. `interfaces` are
    // where shaping is installed when the first pipe or queue is configured (ENODEV for a name
    // the kernel does not know, EINVAL for one of our own IFB devices); while shaping is
    // installed (by this or another process) it stays on the interfaces it was installed on.
    int open(const std::vector<std::string>& interfaces);

    // Create or reconfigure. The record as the kernel model hands it over.
    int configure_pipe(const dn_pipe& p);
    // Its class and its children go; the queues on it stay, and their flows come back when the
    // pipe is configured again (until then their packets are dropped, as dummynet's are).
    int delete_pipe(int32_t pipe_nr);
    // A flow set with its parent pipe resolved.
    int configure_queue(const dn_flow_set& fs);
    int delete_queue(uint16_t fs_nr);
    // Everything this shaper installed goes, on every interface, found by name and preference as
    // well as from the records (so leftovers of a process that died mid-way go too).
    int flush();
    // Puts back what someone else removed of what the records say is installed: an IFB device
    // that is gone or lost its root is made again whole from the records (trees, every pipe and
    // flow class, leaves, classifier and record holder), and every shaping interface's redirects
    // point at it again; a tree, a pipe's classes, a default class or a device filter that went
    // alone is put back alone; a shaping interface that lost its clsact or our filters, or that
    // is a new interface under the old name, gets them back with its offloads off again. One line
    // per thing put back in *repaired; a shaping interface that does not exist now is said once
    // until it returns, and is no error. Nothing missing: no line and no change. Pipes, queues
    // and flows keep their class ids, so generation() does not move; another process that keeps
    // a Shaper reads the kernel again on its next call.
    int repair(std::vector<std::string>* repaired);
    // How many classes of the records one repair() looks at one by one (kClassesLookedInto), for
    // tests of a large installation's round of the trees.
    void set_classes_looked_into(uint32_t n) { classes_looked_into_ = n; }

    // The value `meta priority set` writes for a packet sent to pipe n (1 … 65535), whether or not
    // the pipe exists; 0 for a number outside that range.
    static uint32_t priority_for_pipe(int32_t pipe_nr);
    // A priority whose packets are dropped (tree 0's default class, or the guard when that tree
    // does not exist), for a rule whose queue is gone.
    static uint32_t drop_priority() { return tc::handle(kTreeMajorBase, kDropMinor); }
    // For a queue whose flows are addresses (FlowKind src_addr / dst_addr): the priority of
    // addr's flow (network order), made when it does not exist. ENOENT: no such queue; EINVAL:
    // the queue's flows are not addresses; ENOSPC: the pipe's device has no minors left.
    int priority_for_queue_flow(uint16_t fs_nr, uint32_t addr, uint32_t& prio);
    // When no rule sends addr to the queue any longer: its flow goes. The firewall must have
    // stopped writing the priority first, since the minor may be handed to another flow.
    int release_queue_flow(uint16_t fs_nr, uint32_t addr);
    // For traffic of the queue whose flows the firewall cannot name (a single-flow queue, a hashed
    // mask, or a rule that is not for one address): `count` consecutive priorities from `first`;
    // the firewall hashes the masked fields into [0, count) and adds first. Made when asked for.
    int queue_buckets(uint16_t fs_nr, uint32_t& first, uint32_t& count);
    // How the queue's mask splits it (ENOENT: no such queue).
    int flow_kind(uint16_t fs_nr, FlowKind& out) const;
    // The queue as configured (ENOENT: no such queue).
    int queue_config(uint16_t fs_nr, dn_flow_set& out) const;

    // Counters of the pipe's class (bytes and packets that left it; drops of its queues).
    int stats(int32_t pipe_nr, Counters& out);
    // One line per flow of the queue.
    int queue_stats(uint16_t fs_nr, std::vector<FlowCounters>& out);

    // The pipes and queues as configured, in number order (what the data plane's load() reports).
    int load(std::vector<dn_pipe>& pipes, std::vector<dn_flow_set>& queues);
    // Installed, but no pipe or queue configured (after a sync with the records).
    bool installed_and_empty();
    // Moves whenever what load() reports changes, by whatever process; 0 while nothing is installed.
    uint64_t generation();

    // The text of the last refusal or warning, for the caller's log.
    const std::string& last_message() const { return message_; }
    // Offloads that could not be turned off on a shaping interface (the queue limits there count
    // aggregates), one line each, from the last install.
    const std::vector<std::string>& warnings() const { return warnings_; }

    // Where a pipe lives: its tree, the tree's major, the tree's device and the device's name.
    static int tree_of_pipe(int32_t pipe_nr) { return (pipe_nr >> 8) & 0xff; }
    static uint16_t minor_of_pipe(int32_t pipe_nr) {
        return static_cast<uint16_t>((pipe_nr & 0xff) << 8 | 1);
    }
    static uint16_t own_minor_of_pipe(int32_t pipe_nr) {
        return static_cast<uint16_t>(minor_of_pipe(pipe_nr) + 1);
    }
    static uint16_t tree_major(int t) { return static_cast<uint16_t>(kTreeMajorBase + t); }
    static int device_of_tree(int t) { return t / kTreesPerDevice; }
    static uint16_t device_major(int d) { return static_cast<uint16_t>(kDeviceMajorBase + d); }
    static std::string device_name(int d);

private:
    struct Queue {
        dn_flow_set rec{};
        FlowKind kind = FlowKind::single;
        std::map<uint32_t, uint16_t> flows;  // address (network order) -> minor
        uint16_t bucket_first = 0, bucket_count = 0;
    };
    struct Leaf {
        uint16_t major = 0;
        tc::Fifo kind = tc::Fifo::packets;
        uint32_t limit = 0;
    };
    struct Device {
        bool present = false;
        int ifindex = 0;
        bpf::Fd redirect_prog, classify_prog;
        std::bitset<65536> leaf_used;     // majors of the fifo leaves we added
        std::map<uint32_t, Leaf> leaves;  // by the class they hang from
        uint32_t leaf_hint = 1;
    };
    struct Tree {
        bool present = false;
        std::bitset<65536> used;  // minors of flows and buckets
        uint32_t next_hint = kFirstFlowMinor;
    };
    struct Iface {
        std::string name;
        int ifindex = 0;
        bool created_clsact = false;
        bool offloads_changed = false;
        offload::State before;
    };
    struct Child {
        uint32_t classid;
        int weight;
        int32_t qsize;
        uint16_t flags;
    };

    int fail(int e, std::string msg);
    int sync();      // reread the records when another process changed them
    int discover();  // find the records' map through our IFB devices
    int read_records();
    int bump();  // the generation moves
    int put_record(uint8_t kind, uint16_t nr, uint32_t addr, const void* rec);
    int del_record(uint8_t kind, uint16_t nr, uint32_t addr);
    int bump_plumbing();  // devices or hooks were made again
    int ensure_map();
    int ensure_device(int d);
    int make_device(int d);  // the IFB device itself
    // The batches that make a device's root (its default class, classifier and record holder),
    // a tree in its slot, and their parts.
    int root_batch(tc::Batch& b, int d);
    void tree_batch(tc::Batch& b, int t);
    void drop_class(tc::Batch& b, int d, uint32_t parent, uint32_t classid);
    int classify_filter(tc::Batch& b, int d);
    int anchor_filter(tc::Batch& b, int d);
    int ensure_tree(int t);
    int ensure_ifaces();
    int install_iface(Iface& f);
    int put_iface_record(const Iface& f);
    // Offloads off where they are on (a warning when they stay on).
    void offloads_off(Iface& f);
    int add_guard(tc::Batch& b, int ifindex);
    int add_redirect(tc::Batch& b, int ifindex, int d);
    // repair()'s parts. want_tree: the trees the records ask for.
    // look_into: the trees whose classes it reads this pass.
    int repair_device(int d, const std::map<std::string, int>& links, const std::bitset<kTrees>& want_tree,
                      const std::bitset<kTrees>& look_into, std::vector<std::string>* repaired);
    // changed: something was put back, or its record written.
    int repair_iface(Iface& f, const std::map<std::string, int>& links, std::vector<std::string>* repaired,
                     bool& changed);
    int rebuild_device(tc::Batch& b, int d, const std::bitset<kTrees>& want_tree);  // on an empty root
    void rebuild_tree(tc::Batch& b, int t);   // its qdisc is gone
    void rebuild_pipe(tc::Batch& b, int32_t n);  // some of its classes are gone
    int redirect_prog(int d, int& fd);
    int classify_prog(int d, int& fd);
    int guard_prog(int& fd);
    // The classes of pipe n's children as they should be now, own child first when there is one.
    std::vector<Child> children_of(int32_t pipe_nr) const;
    // Batches what makes pipe n's subtree match the records.
    // old: the pipe as its class is now (nullptr: no class yet); before: its children now.
    void build_pipe(tc::Batch& b, int32_t pipe_nr, const dn_pipe* old, const std::vector<Child>& before);
    // The leaf the queue size asks for under classid, from the leaf it has now.
    void put_leaf(tc::Batch& b, int d, uint32_t classid, int32_t qsize, uint16_t flags);
    // The class went, or became inner: the kernel removed its leaf.
    void forget_leaf(int d, uint32_t classid);
    void del_class(tc::Batch& b, int d, uint32_t classid);
    int commit(tc::Batch& b, const char* what);
    int alloc_minors(int t, int count, uint16_t& first);
    void free_minors(int t, uint16_t first, int count);
    Tree& tree(int t);
    int read_leaves(int d);
    static int tree_of_queue(const Queue& q) { return tree_of_pipe(q.rec.parent_nr); }

    tc::Session tc_;
    bpf::Fd map_;
    bpf::Fd anchor_prog_;
    bpf::Fd guard_prog_;
    uint64_t seen_gen_ = 0;
    uint32_t seen_plumbing_ = 0;  // the records' plumbing counter as of our last read
    uint32_t plumbing_ = 0;       // and as generation() last found it
    bool broken_ = false;  // our devices exist but the records cannot be found
    std::vector<std::string> want_ifaces_;
    std::vector<Iface> ifaces_;  // where shaping is installed
    // The interfaces were found installed (by whichever process): they are where shaping stays,
    // whatever this process was opened with, until a flush.
    bool ifaces_found_ = false;
    std::map<int32_t, dn_pipe> pipes_;
    std::map<uint16_t, Queue> queues_;
    std::array<Device, kDevices> devs_;
    std::array<std::unique_ptr<Tree>, kTrees> trees_;
    std::vector<size_t> tolerant_;  // deletions in the batch being built whose ENOENT is no error
    std::string message_;
    std::vector<std::string> warnings_;
    std::set<std::string> absent_;  // shaping interfaces gone, already said by repair()
    int look_next_ = 0;             // the tree whose classes repair() looks into first next time
    uint32_t classes_looked_into_ = kClassesLookedInto;
};

// The IFB devices and filters a flush would remove, for tests and tools: our devices by name,
// and (interface, preference, handle) of our filters on every interface's egress hook.
struct Leftovers {
    std::vector<std::string> devices;
    std::vector<std::string> filters;  // "IFNAME pref P handle H name N"
    bool empty() const { return devices.empty() && filters.empty(); }
};
int leftovers(Leftovers& out);

}  // namespace shaper

}  // namespace trelk
