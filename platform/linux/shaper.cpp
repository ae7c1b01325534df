/*
 * Carries out pipes and queues as HTB classes on IFB devices, into which filters on each shaping
 * interface's egress hook redirect the packets. The in-memory model (pipes_, queues_, devs_,
 * trees_, ifaces_) is a cache: what counts is the kernel's tc objects plus a BPF hash map of
 * records, so several processes can share one installation. A change runs sync(), makes what it
 * needs through ensure_tree(), edits the model, lets build_pipe() queue the difference into a
 * batch, commits it, then writes the record and calls bump(). A failed commit puts the model back
 * and forces a fresh read. flush() undoes everything; repair() compares the kernel with the model
 * and rebuilds what is gone.
 */
#include "platform/linux/shaper.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_map>

namespace trelk {

namespace shaper {
namespace {

// ---------------------------------------------------------------------------------------------
// Records kept in the kernel: one hash map, 8-byte keys, 108-byte values.

enum RecKind : uint8_t { kMeta = 1, kPipe = 2, kQueue = 3, kFlow = 4, kIface = 5 };

// A record's address in the map. Pipes and queues use nr alone; a flow uses its queue's number in
// nr and the flow's address in addr; an interface keeps nr 0 and puts its ifindex in addr; the
// header is kMeta with zeros. The map compares keys as raw bytes, so pad has to stay 0 or a lookup
// would miss.
struct Key {
    uint8_t kind = 0;
    uint8_t pad = 0;
    uint16_t nr = 0;
    uint32_t addr = 0;
};
// The size is given to bpf::map_create() and used to step through the dump in read_records(), so a
// change here makes maps already in the kernel unreadable.
static_assert(sizeof(Key) == 8);

// A pipe or a queue as configured (the fields the interpreter can set that we carry out), a
// flow's minor, an interface as found, or the map's own header, in one layout.
struct Rec {
    // Fields that a kind of record does not use stay 0. The pipe or queue number is taken from the
    // key when a record is read back, and a queue's flows are records of their own.
    int32_t bandwidth = 0, delay = 0;
    char if_name[16] = {};
    uint16_t fs_nr = 0, flags_fs = 0;
    uint16_t parent_nr = 0, a = 0;  // queue: first bucket minor; flow: minor
    int32_t weight = 0, qsize = 0, plr = 0, rq_size = 0;
    ipfw_flow_id flow_mask{};
    uint16_t b = 0, c = 0;  // queue: bucket count
};
// Rec, Meta and IfaceRec share one map and so one value size; each is copied to and from the map
// whole. A field added to one of them has to fit in the same 108 bytes.
static_assert(sizeof(Rec) == 108);

// The header: which layout, a random epoch (so a map made again never repeats a generation a
// reader saw) and the change counter. `dead` is set by a flush before it removes the map's
// holders, for processes that keep the map open. `plumbing` moves when a repair made devices,
// trees or hooks again (new ifindexes, new leaf handles) while the pipes and queues stayed as
// they were: another process reads the kernel again, and the generation, which tells what
// load() reports, stays.
struct Meta {
    // discover() takes a map for ours only when this matches kMagic, so a change of the record
    // layout should come with another magic. The epoch is never 0 in a map ensure_map() made,
    // which leaves generation 0 free to mean that there are no records.
    uint32_t magic = 0;
    uint32_t epoch = 0;
    uint32_t counter = 0;
    uint32_t dead = 0;
    uint32_t plumbing = 0;
    uint8_t pad[108 - 20] = {};
};
// Five 32-bit fields take 20 of the 108 bytes and pad fills the other 88; a new field has to be
// taken out of pad.
static_assert(sizeof(Meta) == 108);
constexpr uint32_t kMagic = 0x74726b31;  // "trk1"

// What flush() needs to put an interface back as it was: whether the clsact qdisc was added by us,
// whether the offloads were turned off, and which of them were on before. The name takes 16 bytes
// and the five flags 5, hence 21 in the padding.
struct IfaceRec {
    char name[16] = {};
    uint8_t created_clsact = 0, offloads_changed = 0;
    uint8_t gso = 0, tso = 0, gro = 0;
    uint8_t pad[108 - 21] = {};
};
static_assert(sizeof(IfaceRec) == 108);

// 1,048,576 entries, shared by the header, the interfaces, the pipes, the queues and every single
// flow of a queue.
constexpr uint32_t kMaxEntries = 1u << 20;
constexpr const char* kMapName = "trelk_shaper";
// discover() finds the records by this filter name, and ours() and leftovers() recognise filters
// on interfaces by the "trelk-" prefix, so renaming one of these hides what an earlier process
// installed.
constexpr const char* kStateFilter = "trelk-state";
constexpr const char* kGuardFilter = "trelk-guard";
constexpr const char* kRedirectFilter = "trelk-redirect-";
constexpr const char* kClassifyFilter = "trelk-trees";
constexpr uint16_t kOwnPref = 1;  // the u32 filter on a pipe's class that feeds its own child
// Both filters sit on a device's HTB root, so they need different preferences. repair_device()
// looks for the exact pair of preference and name.
constexpr uint16_t kClassifyPref = 1;
constexpr uint16_t kAnchorPref = 2;
constexpr uint64_t kUnlimited = 125000000000ull;  // bytes per second for bw 0: 1 Tbit/s
// The quantum, in bytes, of the child with the smallest weight; build_pipe() scales the others
// from it.
constexpr uint32_t kFrame = 1600;

// Bits per second to the bytes per second HTB takes: 1,000,000 gives 125,000. Zero or less means
// unlimited, and 1 to 7 bit/s, which would divide to 0, give 1.
uint64_t rate_of(int32_t bandwidth) {
    if (bandwidth <= 0) return kUnlimited;
    return std::max<uint64_t>(1, static_cast<uint64_t>(bandwidth) / 8);
}

bool qsize_bytes(uint16_t flags) { return flags & DN_QSIZE_IS_BYTES; }

// Output longer than 255 characters is cut. The arguments go to snprintf as they are, so strings
// are passed with c_str(), and nothing here checks them against the format.
std::string fmt(const char* f, auto... a) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a...);
    return buf;
}

// Decides how a queue's packets are split into flows. Without DN_HAVE_FLOW_MASK, or with a mask
// that has no bits that count, there is one flow. A full source mask alone (0xffffffff) gives
// src_addr, a full destination mask alone dst_addr. Anything else, such as source 0xffffff00 or
// both addresses at once, is hashed into buckets.
FlowKind kind_of(const dn_flow_set& fs) {
    const ipfw_flow_id& m = fs.flow_mask;
    if (!(fs.flags_fs & DN_HAVE_FLOW_MASK)) return FlowKind::single;
    static const ipfw_flow_id zero{};
    // A copy with the addresses and addr_type cleared, so that comparing its raw bytes with a zero
    // mask tells whether any other field is masked.
    ipfw_flow_id rest = m;
    rest.src_ip = rest.dst_ip = 0;
    rest.addr_type = 0;
    const bool others = std::memcmp(&rest, &zero, sizeof rest) != 0;
    if (!others && m.src_ip == 0xffffffffu && m.dst_ip == 0) return FlowKind::src_addr;
    if (!others && m.dst_ip == 0xffffffffu && m.src_ip == 0) return FlowKind::dst_addr;
    if (!others && m.src_ip == 0 && m.dst_ip == 0) return FlowKind::single;
    return FlowKind::hashed;
}

// Stricter than kind_of(): here addr_type counts too. configure_pipe() uses it to let through a
// pipe whose mask flag is set but whose mask is all zero.
bool mask_empty(const ipfw_flow_id& m) {
    static const ipfw_flow_id zero{};
    return std::memcmp(&m, &zero, sizeof m) == 0;
}

// The pipe number is not part of the record; put_record() has it in the key and pipe_of() takes it
// from there. The name copy is bounded by the smaller of the two arrays.
Rec rec_of(const dn_pipe& p) {
    Rec r;
    r.bandwidth = p.bandwidth;
    r.delay = p.delay;
    std::memcpy(r.if_name, p.if_name, std::min(sizeof r.if_name, sizeof p.if_name));
    r.fs_nr = p.fs.fs_nr;
    r.flags_fs = p.fs.flags_fs;
    r.parent_nr = p.fs.parent_nr;
    r.weight = p.fs.weight;
    r.qsize = p.fs.qsize;
    r.plr = p.fs.plr;
    r.rq_size = p.fs.rq_size;
    r.flow_mask = p.fs.flow_mask;
    return r;
}

// The bucket range is not in dn_flow_set, so a and b come out as 0. Whoever writes a queue's
// record has to fill them in afterwards, or the queue's buckets are forgotten at the next read.
Rec rec_of(const dn_flow_set& fs) {
    Rec r;
    r.fs_nr = fs.fs_nr;
    r.flags_fs = fs.flags_fs;
    r.parent_nr = fs.parent_nr;
    r.weight = fs.weight;
    r.qsize = fs.qsize;
    r.plr = fs.plr;
    r.rq_size = fs.rq_size;
    r.flow_mask = fs.flow_mask;
    return r;
}

// The inverse of rec_of(). The four link fields that configure_pipe() and configure_queue() clear
// have no place in a record, so a set read back matches the one that was stored.
dn_flow_set fs_of(const Rec& r) {
    dn_flow_set fs{};
    fs.fs_nr = r.fs_nr;
    fs.flags_fs = r.flags_fs;
    fs.parent_nr = r.parent_nr;
    fs.weight = r.weight;
    fs.qsize = r.qsize;
    fs.plr = r.plr;
    fs.rq_size = r.rq_size;
    fs.flow_mask = r.flow_mask;
    return fs;
}

dn_pipe pipe_of(int32_t nr, const Rec& r) {
    dn_pipe p{};
    p.pipe_nr = nr;
    p.bandwidth = r.bandwidth;
    p.delay = r.delay;
    std::memcpy(p.if_name, r.if_name, std::min(sizeof r.if_name, sizeof p.if_name));
    // A stored name may fill all its bytes, so the end is set here whatever was copied.
    p.if_name[sizeof p.if_name - 1] = '\0';
    p.fs = fs_of(r);
    return p;
}

// Which fifo a queue size asks for: none (HTB's own, kIfbQueueLen packets), or pfifo/bfifo. A
// byte queue of 0 is a fifo that drops everything (each tree's default class has one).
struct LeafSpec {
    bool own = false;
    tc::Fifo kind = tc::Fifo::packets;
    uint32_t limit = 0;
    bool operator==(const LeafSpec&) const = default;
};
// A packet size of 50 gives a pfifo of 50, and 0 gives none of our own. With DN_QSIZE_IS_BYTES
// there is always a fifo of our own: 3000 gives a bfifo of 3000 bytes, and 0 or a negative size
// gives a bfifo of 0, which is how drop_class() discards packets.
LeafSpec leaf_spec(int32_t qsize, uint16_t flags) {
    if (qsize_bytes(flags)) return {true, tc::Fifo::bytes, static_cast<uint32_t>(std::max(qsize, 0))};
    if (qsize <= 0) return {};
    return {true, tc::Fifo::packets, static_cast<uint32_t>(qsize)};
}

// The device number in an interface name, or -1 when the name is not one device_name() could have
// made: one or two digits after the prefix, below kDevices. Suffix "0" gives 0; an empty suffix,
// "x" or three digits give -1.
int parse_device(const std::string& name) {
    const std::string pre = kIfbPrefix;
    if (name.compare(0, pre.size(), pre) != 0 || name.size() == pre.size() || name.size() > pre.size() + 2)
        return -1;
    int d = 0;
    for (size_t i = pre.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        d = d * 10 + (name[i] - '0');
    }
    // "07" is refused so that each device number has exactly one name.
    if (name.size() == pre.size() + 2 && name[pre.size()] == '0') return -1;
    return d < kDevices ? d : -1;
}

// Tells the filters flush() may delete and repair_iface() counts as still there. Preference, kind
// and name all have to match, since other programs may hang filters on the same hook. Entries with
// handle 0 are left out because they do not name a single filter.
bool ours(const tc::FilterInfo& f) {
    return f.kind == "bpf" && f.handle != 0 && (f.pref == kPrefRedirect || f.pref == kPrefGuard) &&
           f.name.compare(0, 6, "trelk-") == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Shaper::Shaper() = default;
Shaper::~Shaper() = default;

std::string Shaper::device_name(int d) { return std::string(kIfbPrefix) + std::to_string(d); }

// The class id of the pipe's own class, which doubles as the skb priority its packets carry: the
// tree's major in the upper half, the pipe's minor in the lower. Returns 0 for a number outside 1
// to 65535, the range the 16-bit number in a record's key can hold.
uint32_t Shaper::priority_for_pipe(int32_t pipe_nr) {
    if (pipe_nr < 1 || pipe_nr > 65535) return 0;
    return tc::handle(tree_major(tree_of_pipe(pipe_nr)), minor_of_pipe(pipe_nr));
}

// Keeps the text for the caller and hands the error code back, so that a failing step can be
// written as one return statement.
int Shaper::fail(int e, std::string msg) {
    message_ = std::move(msg);
    return e;
}

// Makes the bookkeeping of a tree on first use; that says nothing about the kernel, which is what
// present is for. The index is not checked here. A reference from it dangles after read_records()
// or flush(), which reset every entry.
Shaper::Tree& Shaper::tree(int t) {
    if (!trees_[t]) trees_[t] = std::make_unique<Tree>();
    return *trees_[t];
}

// Checks the names and reads what is installed already, but adds nothing to the kernel; the first
// change does that through ensure_tree(). Calling discover() before read_records() matters,
// because the second reads from the map the first one finds.
int Shaper::open(const std::vector<std::string>& interfaces) {
    message_.clear();
    if (int e = tc_.open()) return fail(e, "cannot open a routing netlink socket");
    for (const auto& n : interfaces) {
        if (n.compare(0, std::strlen(kIfbPrefix), kIfbPrefix) == 0)
            return fail(EINVAL, fmt("%s is one of the shaper's own devices", n.c_str()));
        int idx = 0;
        if (tc_.link_index(n, idx)) return fail(ENODEV, fmt("no interface %s to shape on", n.c_str()));
    }
    // Only a wish: when records of an earlier installation name interfaces, ensure_ifaces() keeps
    // to those.
    want_ifaces_ = interfaces;
    if (int e = discover()) return e;
    return read_records();
}

// ---------------------------------------------------------------------------------------------
// Finding and reading the records.

int Shaper::discover() {
    // Finds the records' map without any pinned path. On each of our devices it looks for the
    // state filter, goes from its program to the maps that program uses, and opens the first.
    // Leaves map_ empty when there is none.
    map_.reset();
    broken_ = false;
    std::vector<tc::Link> links;
    if (int e = tc_.links(links)) return fail(e, "cannot list the interfaces");
    std::vector<std::pair<int, int>> devs;  // d, ifindex
    for (const auto& l : links)
        if (int d = parse_device(l.name); d >= 0) devs.push_back({d, l.index});
    // A device that cannot be read, or holds no usable map, is passed over. Every device carries
    // an anchor for the same map, so the first good one is enough.
    for (auto [d, idx] : devs) {
        std::vector<tc::FilterInfo> fl;
        if (tc_.filters(idx, tc::handle(device_major(d), 0), fl)) continue;
        for (const auto& f : fl) {
            if (f.kind != "bpf" || f.name != kStateFilter || !f.bpf_id) continue;
            bpf::Fd prog;
            std::vector<uint32_t> ids;
            if (bpf::prog_by_id(f.bpf_id, prog) || bpf::prog_map_ids(prog, ids) || ids.empty()) continue;
            bpf::Fd m;
            if (bpf::map_by_id(ids[0], m)) continue;
            Meta meta;
            Key k{kMeta, 0, 0, 0};
            // A map marked dead was flushed and is alive only because some process still has it
            // open; taking it up again would bring back shaping that is gone.
            if (bpf::map_lookup(m, &k, &meta) || meta.magic != kMagic || meta.dead) continue;
            map_ = std::move(m);
            return 0;
        }
    }
    // Devices of ours without records: a process died before it wrote them, or something removed
    // the records' holders. The next change starts from a flush.
    broken_ = !devs.empty();
    // Not finding a map is no error: callers look at map_ and broken_ to tell the cases apart.
    return 0;
}

// The fifo leaves of a device and which trees it holds, as the kernel has them.
int Shaper::read_leaves(int d) {
    // The fifo majors and limits are not in the records, so they are learnt from the kernel here.
    // Without them put_leaf() could hand out a major that is in use or fail to see that a limit
    // already fits.
    Device& dev = devs_[d];
    std::vector<tc::QdiscInfo> qd;
    if (int e = tc_.qdiscs(dev.ifindex, qd)) return fail(e, "cannot list the shaper's qdiscs");
    for (const auto& q : qd) {
        const uint16_t maj = tc::major_of(q.handle);
        // Only HTB qdiscs whose major lies in this device's own range of trees count. The device's
        // root is HTB as well, but its major belongs to the device and is no tree's.
        if (q.kind == "htb" && maj >= tree_major(d * kTreesPerDevice) &&
            maj < tree_major((d + 1) * kTreesPerDevice) && tc::minor_of(q.handle) == 0) {
            tree(maj - kTreeMajorBase).present = true;
            continue;
        }
        // A fifo without a handle, or with a major above kLastLeafMajor, was not made by
        // put_leaf() and is not ours to track.
        if ((q.kind != "pfifo" && q.kind != "bfifo") || q.handle == 0 || maj == 0 || maj > kLastLeafMajor)
            continue;
        // Keyed by the class the fifo hangs under, since that is what put_leaf() and forget_leaf()
        // are asked about.
        dev.leaves[q.parent] = Leaf{maj, q.kind == "bfifo" ? tc::Fifo::bytes : tc::Fifo::packets, q.limit};
        dev.leaf_used.set(maj);
    }
    return 0;
}

// Throws the whole cached model away and builds it again from the kernel. Iterators and references
// into pipes_, queues_ or trees_ do not survive, which is why the other methods call sync() first
// and look things up after it.
int Shaper::read_records() {
    pipes_.clear();
    queues_.clear();
    ifaces_.clear();
    ifaces_found_ = false;
    for (auto& d : devs_) d = Device{};
    for (auto& t : trees_) t.reset();
    // Left at 0 until the last step. If reading stops halfway while records exist, their
    // generation is not 0, so the next sync() sees a difference and reads again.
    seen_gen_ = 0;
    seen_plumbing_ = 0;
    std::vector<tc::Link> links;
    if (int e = tc_.links(links)) return fail(e, "cannot list the interfaces");
    for (const auto& l : links)
        if (int d = parse_device(l.name); d >= 0) {
            devs_[d].present = true;
            devs_[d].ifindex = l.index;
            if (int e = read_leaves(d)) return e;
        }
    if (!map_) return 0;
    Meta meta;
    Key mk{kMeta, 0, 0, 0};
    // The header is read before the entries. A change by another process during the dump then
    // leaves an older number in seen_gen_, and the next sync() reads once more.
    if (int e = bpf::map_lookup(map_, &mk, &meta)) return fail(e, "cannot read the shaper's records");
    std::vector<std::pair<Key, Rec>> flows;
    std::vector<std::pair<uint16_t, size_t>> pipes;  // number, entry: taken in number order below
    std::vector<uint8_t> keys, vals;
    if (int e = bpf::map_entries(map_, sizeof(Key), sizeof(Rec), keys, vals))
        return fail(e, "cannot read the shaper's records");
    // Keys and values arrive as two flat arrays in the same order: entry i has its key at byte 8 *
    // i and its value at 108 * i. Each is copied out, as these offsets promise no alignment.
    for (size_t i = 0; i < keys.size() / sizeof(Key); ++i) {
        Key k;
        std::memcpy(&k, keys.data() + i * sizeof(Key), sizeof k);
        if (k.kind == kMeta) continue;
        alignas(8) unsigned char val[sizeof(Rec)];
        std::memcpy(val, vals.data() + i * sizeof(Rec), sizeof val);
        if (k.kind == kIface) {
            IfaceRec ir;
            std::memcpy(&ir, val, sizeof ir);
            Iface f;
            f.name.assign(ir.name, strnlen(ir.name, sizeof ir.name));
            f.ifindex = static_cast<int>(k.addr);
            f.created_clsact = ir.created_clsact;
            f.offloads_changed = ir.offloads_changed;
            f.before = {ir.gso != 0, ir.tso != 0, ir.gro != 0};
            ifaces_.push_back(std::move(f));
            // From here on the recorded interfaces are the ones in use, and the list given to
            // open() is no longer consulted.
            ifaces_found_ = true;
            continue;
        }
        Rec r;
        std::memcpy(&r, val, sizeof r);
        if (k.kind == kPipe) {
            pipes.emplace_back(k.nr, i);
        } else if (k.kind == kQueue) {
            Queue q;
            q.rec = fs_of(r);
            q.kind = kind_of(q.rec);
            q.bucket_first = r.a;
            q.bucket_count = r.b;
            queues_[k.nr] = std::move(q);
        } else if (k.kind == kFlow) {
            flows.push_back({k, r});
        }
    }
    // A hash map is dumped in no useful order. With the numbers sorted, each insertion below goes
    // at the end of pipes_ and the hint makes it cheap, which counts with tens of thousands of
    // pipes.
    std::sort(pipes.begin(), pipes.end());
    for (const auto& [nr, i] : pipes) {
        Rec r;
        std::memcpy(&r, vals.data() + i * sizeof(Rec), sizeof r);
        pipes_.emplace_hint(pipes_.end(), nr, pipe_of(nr, r));
    }
    for (auto& [fk, r] : flows) {
        auto it = queues_.find(fk.nr);
        // Flows are attached only after all queues are known, because a flow's record may come
        // before its queue's in the dump. A flow whose queue has no record is ignored.
        if (it == queues_.end()) continue;
        it->second.flows[fk.addr] = r.a;
    }
    // Marks every minor the records hand out as used, so that alloc_minors() does not give the
    // same class id to a second flow.
    for (const auto& [nr, q] : queues_) {
        Tree& t = tree(tree_of_queue(q));
        for (const auto& [addr, minor] : q.flows) t.used.set(minor);
        for (int i = 0; i < q.bucket_count; ++i) t.used.set(q.bucket_first + i);
    }
    // The epoch goes in the upper 32 bits, the counter in the lower: epoch 5 and counter 3 make
    // 0x500000003.
    seen_gen_ = (uint64_t(meta.epoch) << 32) | meta.counter;
    seen_plumbing_ = meta.plumbing;
    return 0;
}

// The current generation of the records, or 0 when there are none. As side effects it sets
// plumbing_ from the same header and may drop map_ or replace it through discover(), so it can
// change which map the later calls work on.
uint64_t Shaper::generation() {
    auto gen = [this](const Meta& m) {
        plumbing_ = m.plumbing;
        return (uint64_t(m.epoch) << 32) | m.counter;
    };
    plumbing_ = 0;
    Meta meta;
    Key k{kMeta, 0, 0, 0};
    if (map_) {
        // The usual case costs a single map lookup; the interfaces are listed only when no live
        // map is held.
        if (bpf::map_lookup(map_, &k, &meta) == 0 && !meta.dead) return gen(meta);
        map_.reset();  // flushed by another process
    }
    // Nothing of ours known: look again, since another process may have installed shaping.
    if (discover() || !map_ || bpf::map_lookup(map_, &k, &meta)) return 0;
    return gen(meta);
}

// Brings the model up to date when another process changed something, and does nearly nothing
// otherwise. The plumbing counter is compared too, since a repair elsewhere moves ifindexes and
// fifo handles without touching the generation.
int Shaper::sync() {
    const uint64_t g = generation();
    // A generation of 0 on both sides is not enough to skip the read: the model must be empty as
    // well, or it would keep pipes whose records are gone.
    if (g == seen_gen_ && plumbing_ == seen_plumbing_ &&
        (g != 0 || (pipes_.empty() && queues_.empty() && ifaces_.empty())))
        return 0;
    return read_records();
}

// The last step of a change. It runs after the records are written, so a process that sees the new
// counter also finds the records that go with it.
int Shaper::bump() {
    Meta meta;
    Key k{kMeta, 0, 0, 0};
    if (int e = bpf::map_lookup(map_, &k, &meta)) return e;
    ++meta.counter;
    if (int e = bpf::map_update(map_, &k, &meta)) return e;
    // Our own change is already in the model, so the new number is taken as seen and the next
    // sync() does not read everything again.
    seen_gen_ = (uint64_t(meta.epoch) << 32) | meta.counter;
    return 0;
}

// The counterpart of bump() for a repair: other processes have to read the devices and hooks
// again, but the generation stays, as the configured pipes and queues are the same.
int Shaper::bump_plumbing() {
    Meta meta;
    Key k{kMeta, 0, 0, 0};
    if (int e = bpf::map_lookup(map_, &k, &meta)) return fail(e, "cannot read the shaper's records");
    ++meta.plumbing;
    if (int e = bpf::map_update(map_, &k, &meta)) return fail(e, "cannot write the shaper's records");
    seen_plumbing_ = plumbing_ = meta.plumbing;
    return 0;
}

// rec must point to a full 108-byte value (Rec, Meta or IfaceRec), because the map copies its
// whole value size from there.
int Shaper::put_record(uint8_t kind, uint16_t nr, uint32_t addr, const void* rec) {
    Key k{kind, 0, nr, addr};
    if (int e = bpf::map_update(map_, &k, rec)) return fail(e, "cannot write the shaper's records");
    return 0;
}

// A record that was not there counts as deleted, so cleaning up twice is no error.
int Shaper::del_record(uint8_t kind, uint16_t nr, uint32_t addr) {
    Key k{kind, 0, nr, addr};
    int e = bpf::map_delete(map_, &k);
    return e == ENOENT ? 0 : e;
}

// ---------------------------------------------------------------------------------------------
// Installing: the records' map, the devices and trees, the interfaces' hooks.

int Shaper::ensure_map() {
    // Makes the records' map when there is none. Devices left without records are flushed first,
    // since their classes could not be matched to any pipe.
    if (map_) return 0;
    if (broken_) {
        if (int e = flush()) return e;
    }
    // At this point only our file descriptor keeps the map alive. It outlives the process once
    // anchor_filter() has attached a program that refers to it.
    if (int e = bpf::map_create(kMapName, sizeof(Key), sizeof(Rec), kMaxEntries, map_))
        return fail(e, fmt("cannot make the shaper's record map: %s", std::strerror(e)));
    Meta meta;
    meta.magic = kMagic;
    // Zero is drawn again because it would make the generation of an unchanged map 0, the value
    // for no records. When the random source fails or gives too few bytes, 1 is used and the loop
    // ends.
    while (meta.epoch == 0)
        if (getrandom(&meta.epoch, sizeof meta.epoch, 0) != sizeof meta.epoch) meta.epoch = 1;
    Key k{kMeta, 0, 0, 0};
    if (int e = bpf::map_update(map_, &k, &meta)) {
        map_.reset();
        return fail(e, "cannot write the shaper's records");
    }
    seen_gen_ = uint64_t(meta.epoch) << 32;
    seen_plumbing_ = 0;
    return 0;
}

// Sends a batch and turns its answers into one error. ENOENT is forgiven for the deletes listed in
// tolerant_, because the aim was that the object be gone. The list holds positions within one
// batch and is shared by the whole object, so two batches with tolerant deletes must not be filled
// at the same time.
int Shaper::commit(tc::Batch& b, const char* what) {
    // Taken out before the check for an empty batch, so that no position is left behind to excuse
    // an error in the next batch.
    std::vector<size_t> tolerant;
    tolerant.swap(tolerant_);
    if (b.size() == 0) return 0;
    tc::BatchResult r = b.commit();
    if (!r.error) return 0;
    for (size_t i = 0; i < r.errors.size(); ++i) {
        // The answer at position i belongs to the i-th message added, which is the number the del_
        // calls return and put_leaf() or del_class() keep.
        const int e = r.errors[i];
        if (e == 0) continue;
        if (e == ENOENT && std::find(tolerant.begin(), tolerant.end(), i) != tolerant.end()) continue;
        std::string msg = fmt("%s: %s", what, std::strerror(e));
        if (!r.message.empty()) msg += " (" + r.message + ")";
        // What the kernel holds now is not what we meant: read it again before the next change.
        seen_gen_ = ~0ull;
        return fail(e, msg);
    }
    return 0;
}

// Loaded once and kept in guard_prog_. The descriptor given out is borrowed and must not be closed
// by the caller. The range passed covers the majors of all trees on all devices.
int Shaper::guard_prog(int& fd) {
    if (!guard_prog_) {
        std::string log;
        if (int e = bpf::load_major_guard(kTreeMajorBase, tree_major(kTrees - 1), guard_prog_, &log))
            return fail(e, "cannot load the shaper's guard program: " + log);
    }
    fd = guard_prog_.get();
    return 0;
}

// Matches only the majors of the trees on device d, so each device needs its own program: for d =
// 1 these are trees kTreesPerDevice to 2 * kTreesPerDevice - 1. It lives in the Device entry, so
// resetting that entry means loading it again at the next use.
int Shaper::redirect_prog(int d, int& fd) {
    Device& dev = devs_[d];
    if (!dev.redirect_prog) {
        std::string log;
        if (int e = bpf::load_major_match(tree_major(d * kTreesPerDevice),
                                          tree_major((d + 1) * kTreesPerDevice - 1), dev.redirect_prog, &log))
            return fail(e, "cannot load the shaper's redirect program: " + log);
    }
    fd = dev.redirect_prog.get();
    return 0;
}

// Built for one device, as it is given both that device's range of tree majors and the major of
// the device's root. Cached in the same way as the redirect program.
int Shaper::classify_prog(int d, int& fd) {
    Device& dev = devs_[d];
    if (!dev.classify_prog) {
        std::string log;
        if (int e = bpf::load_major_classify(tree_major(d * kTreesPerDevice),
                                             tree_major((d + 1) * kTreesPerDevice - 1), device_major(d),
                                             dev.classify_prog, &log))
            return fail(e, "cannot load the shaper's tree classifier: " + log);
    }
    fd = dev.classify_prog.get();
    return 0;
}

// Stored under the ifindex, not the name. When an interface comes back with a new index, the
// record under the old one has to be deleted by hand, as repair_iface() does.
int Shaper::put_iface_record(const Iface& f) {
    IfaceRec ir;
    // Copies at most 15 bytes, so the zeroed array keeps its end.
    std::memcpy(ir.name, f.name.data(), std::min(f.name.size(), sizeof ir.name - 1));
    ir.created_clsact = f.created_clsact;
    ir.offloads_changed = f.offloads_changed;
    ir.gso = f.before.gso, ir.tso = f.before.tso, ir.gro = f.before.gro;
    return put_record(kIface, 0, static_cast<uint32_t>(f.ifindex), &ir);
}

// Turns segmentation and receive offloads off so that a queue limit in packets counts real
// packets. Does nothing when they cannot be read or are off already. It may run again on the same
// interface during a repair.
void Shaper::offloads_off(Iface& f) {
    offload::State now;
    if (offload::get(f.name, now) != 0 || !(now.gso || now.tso || now.gro)) return;
    // What flush puts back is what the interface had before we first turned them off.
    if (!f.offloads_changed) f.before = now;
    f.offloads_changed = true;
    // Not a reason to refuse shaping: the limits are merely less exact, so the failure becomes a
    // warning and the installation goes on.
    if (int e = offload::set(f.name, offload::State{})) {
        warnings_.push_back(
            fmt("%s: segmentation offloads stay on (%s); its packet queue limits count "
                "aggregates",
                f.name.c_str(), std::strerror(e)));
        message_ = warnings_.back();
    }
}

// Only adds to the batch; the caller commits. The handle 1, preference and name used here are what
// repair_iface() searches for, so they change together.
int Shaper::add_guard(tc::Batch& b, int ifindex) {
    int gfd = -1;
    if (int e = guard_prog(gfd)) return e;
    b.add_bpf(ifindex, tc::kClsactEgress, kPrefGuard, 1, gfd, kGuardFilter, tc::BpfAction::direct);
    return 0;
}

// The handle is d + 1, since 0 would not name a particular filter: device 0 has handle 1. The
// target is an ifindex, so when a device is made again under the same name the filter still points
// at the old one; repair_iface() finds that by comparing indexes.
int Shaper::add_redirect(tc::Batch& b, int ifindex, int d) {
    int pfd = -1;
    if (int e = redirect_prog(d, pfd)) return e;
    b.add_bpf(ifindex, tc::kClsactEgress, kPrefRedirect, static_cast<uint32_t>(d + 1), pfd,
              kRedirectFilter + std::to_string(d), tc::BpfAction::redirect, devs_[d].ifindex);
    return 0;
}

// Sets up one interface: the clsact qdisc, the record, the offloads, then the guard and a redirect
// for each device that exists. Used for a new interface and for one that returned under its old
// name.
int Shaper::install_iface(Iface& f) {
    if (int e = tc_.link_index(f.name, f.ifindex))
        return fail(e, fmt("no interface %s to shape on", f.name.c_str()));
    {
        // Sent in a batch of its own and not through commit(), because EEXIST is a normal answer
        // here and tells who owns the qdisc.
        tc::Batch b(tc_);
        b.add_clsact(f.ifindex);
        tc::BatchResult r = b.commit();
        if (r.error && r.error != EEXIST)
            return fail(r.error,
                        fmt("cannot add a clsact qdisc to %s: %s", f.name.c_str(), std::strerror(r.error)));
        // Remembered so that flush() takes away only a clsact qdisc that was added here.
        f.created_clsact = r.error == 0;
    }
    f.offloads_changed = false;
    f.before = offload::State{};
    offload::State now;
    if (offload::get(f.name, now) == 0) f.before = now;
    // Set from what is about to be done, not from what was done, because the record is written
    // before the offloads are touched.
    f.offloads_changed = f.before.gso || f.before.tso || f.before.gro;
    // Written before the filters go in, so that a flush after a crash puts the interface back.
    if (int e = put_iface_record(f)) return e;
    if (f.offloads_changed) offloads_off(f);
    tc::Batch b(tc_);
    if (int e = add_guard(b, f.ifindex)) return e;
    // Devices made later add their own redirect to every interface at the end of ensure_device().
    for (int d = 0; d < kDevices; ++d)
        if (devs_[d].present)
            if (int e = add_redirect(b, f.ifindex, d)) return e;
    return commit(b, fmt("cannot install shaping on %s", f.name.c_str()).c_str());
}

// Installs the wanted interfaces once. When the records already named some, those stay as they are
// and the names given to open() are not used.
int Shaper::ensure_ifaces() {
    if (ifaces_found_) return 0;
    for (const auto& n : want_ifaces_) {
        if (std::any_of(ifaces_.begin(), ifaces_.end(), [&](const Iface& f) { return f.name == n; }))
            continue;
        Iface f;
        f.name = n;
        if (int e = install_iface(f)) return e;
        ifaces_.push_back(std::move(f));
    }
    return 0;
}

// Brings up device d and what it depends on. The map comes first because the device's anchor
// filter refers to it, and the redirects come last so that no packet is sent into a device before
// its HTB root can sort it.
int Shaper::ensure_device(int d) {
    if (d < 0 || d >= kDevices) return fail(EINVAL, "no device for that number");
    if (int e = ensure_map()) return e;
    if (int e = ensure_ifaces()) return e;
    Device& dev = devs_[d];
    if (dev.present) return 0;
    if (int e = make_device(d)) return e;
    tc::Batch b(tc_);
    if (int e = root_batch(b, d)) return e;
    if (int e = commit(b, fmt("cannot set up %s", device_name(d).c_str()).c_str())) return e;
    // A second batch, started only when the device's root has been accepted, since these filters
    // send live traffic into it.
    tc::Batch r(tc_);
    for (const auto& f : ifaces_)
        if (int e = add_redirect(r, f.ifindex, d)) return e;
    return commit(r, fmt("cannot redirect into %s", device_name(d).c_str()).c_str());
}

// Makes the link alone, without qdiscs; ensure_device() and repair_device() add them. The index is
// asked for afterwards because the kernel picks it.
int Shaper::make_device(int d) {
    Device& dev = devs_[d];
    const std::string name = device_name(d);
    {
        tc::Batch b(tc_);
        b.add_ifb(name, kIfbQueueLen);
        if (int e = commit(b, fmt("cannot make %s", name.c_str()).c_str())) return e;
    }
    if (int e = tc_.link_index(name, dev.ifindex)) return fail(e, fmt("%s vanished", name.c_str()));
    dev.present = true;
    return 0;
}

// A device's default class (or a tree's): rate 1000 bytes/s and a byte fifo of 0 under it, so
// what reaches it is dropped. Made again in place when only its leaf went.
void Shaper::drop_class(tc::Batch& b, int d, uint32_t parent, uint32_t classid) {
    tc::HtbClass drop;
    drop.classid = classid;
    drop.parent = parent;
    drop.rate = drop.ceil = 1000;
    b.put_class(devs_[d].ifindex, drop);
    // The byte flag is what makes a size of 0 mean a fifo that holds nothing; as a packet size, 0
    // would leave HTB's own fifo in place and let packets through.
    put_leaf(b, d, drop.classid, 0, DN_QSIZE_IS_BYTES);
}

int Shaper::classify_filter(tc::Batch& b, int d) {
    // Attached to the device's root, where it picks the tree for a packet from the major in its
    // priority. The root's default class takes what it does not place.
    int cfd = -1;
    if (int e = classify_prog(d, cfd)) return e;
    b.add_bpf(devs_[d].ifindex, tc::handle(device_major(d), 0), kClassifyPref, 1, cfd, kClassifyFilter,
              tc::BpfAction::none);
    return 0;
}

int Shaper::anchor_filter(tc::Batch& b, int d) {
    // Attaches a program whose use is to refer to the map: as long as the filter exists, the
    // kernel keeps the program, and with it the records, after this process ends. discover()
    // follows the same chain backwards.
    if (!anchor_prog_) {
        std::string log;
        if (int e = bpf::load_anchor(map_, anchor_prog_, &log))
            return fail(e, "cannot load the shaper's record holder: " + log);
    }
    b.add_bpf(devs_[d].ifindex, tc::handle(device_major(d), 0), kAnchorPref, 1, anchor_prog_.get(),
              kStateFilter, tc::BpfAction::none);
    return 0;
}

int Shaper::root_batch(tc::Batch& b, int d) {
    const uint16_t maj = device_major(d);
    // The qdisc has to come first in the batch, because the class and both filters name it as
    // their parent. Its default minor is kDeviceDropMinor, so packets that match no tree end in
    // the class added next.
    b.add_htb(devs_[d].ifindex, tc::handle(maj, 0), kDeviceDropMinor);
    drop_class(b, d, tc::handle(maj, 0), tc::handle(maj, kDeviceDropMinor));
    if (int e = classify_filter(b, d)) return e;
    return anchor_filter(b, d);
}

// Three levels in order, each the parent of the next: a slot class under the device's root, the
// tree's HTB qdisc as that slot's leaf, and the tree's default class that drops.
void Shaper::tree_batch(tc::Batch& b, int t) {
    const int d = device_of_tree(t);
    const uint16_t dmaj = device_major(d), tmaj = tree_major(t);
    // The tree's slot in its device: never limits (the tree's own classes do), shares the device
    // fairly with the other trees when the device itself cannot keep up.
    tc::HtbClass slot;
    // Minors count from 1 within each device, since minor 0 names the qdisc itself: tree 0 gets
    // slot 1, and so does tree kTreesPerDevice on the next device.
    slot.classid = tc::handle(dmaj, static_cast<uint16_t>(t % kTreesPerDevice + 1));
    slot.parent = tc::handle(dmaj, 0);
    slot.rate = slot.ceil = kUnlimited;
    slot.quantum = 60000;
    b.put_class(devs_[d].ifindex, slot);
    b.add_htb(devs_[d].ifindex, tc::handle(tmaj, 0), kDropMinor, slot.classid);
    drop_class(b, d, tc::handle(tmaj, 0), tc::handle(tmaj, kDropMinor));
}

// The entry point for every change that needs classes: it leads to the map, the interfaces, the
// device and the tree, making only what is not there. Call it after sync() and before
// alloc_minors() or build_pipe().
int Shaper::ensure_tree(int t) {
    if (t < 0 || t >= kTrees) return fail(EINVAL, "no tree for that number");
    const int d = device_of_tree(t);
    if (int e = ensure_device(d)) return e;
    // Fetched only now: ensure_device() may lead to a flush, which resets every tree, and a
    // reference taken earlier would dangle.
    Tree& tr = tree(t);
    if (tr.present) return 0;
    tc::Batch b(tc_);
    tree_batch(b, t);
    if (int e = commit(b, fmt("cannot set up tree %x:", tree_major(t)).c_str())) return e;
    // Set after the commit, so a tree the kernel refused is tried again at the next call.
    tr.present = true;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Trees.

std::vector<Shaper::Child> Shaper::children_of(int32_t pipe_nr) const {
    // Lists the classes that belong under a pipe's class according to the model, walking all
    // queues. A queue has no class of its own, only its flows and buckets do, so a pipe whose
    // queues have neither gets an empty list and stays a leaf. Call it before and after an edit to
    // get the two sides build_pipe() compares.
    std::vector<Child> v;
    const uint16_t maj = tree_major(tree_of_pipe(pipe_nr));
    for (const auto& [nr, q] : queues_) {
        if (q.rec.parent_nr != pipe_nr) continue;
        // The weight is a divisor and a share in build_pipe(), so 0 or a negative weight counts as
        // 1.
        const int w = std::max(1, q.rec.weight);
        for (const auto& [addr, minor] : q.flows)
            v.push_back({tc::handle(maj, minor), w, q.rec.qsize, q.rec.flags_fs});
        for (int i = 0; i < q.bucket_count; ++i)
            v.push_back(
                {tc::handle(maj, static_cast<uint16_t>(q.bucket_first + i)), w, q.rec.qsize, q.rec.flags_fs});
    }
    if (!v.empty()) {
        auto it = pipes_.find(pipe_nr);
        int32_t qs = it != pipes_.end() ? it->second.fs.qsize : 0;
        uint16_t fl = it != pipes_.end() ? it->second.fs.flags_fs : 0;
        const uint16_t own = own_minor_of_pipe(pipe_nr);
        // An HTB class with children cannot queue packets itself, so traffic sent to the pipe
        // directly gets a child of its own, with weight 1 and the pipe's queue size. It has to be
        // first in the list: build_pipe() points the catch-all filter at element 0.
        v.insert(v.begin(), Child{tc::handle(maj, own), 1, qs, fl});
    }
    return v;
}

// Makes the fifo under a class fit the asked size with the fewest messages: none when it already
// fits, a changed limit when only that differs, and a new fifo under a new major when the kind
// differs or there was none. The bookkeeping changes at once, before the batch is sent; if the
// commit fails, the forced read corrects it.
void Shaper::put_leaf(tc::Batch& b, int d, uint32_t classid, int32_t qsize, uint16_t flags) {
    Device& dev = devs_[d];
    const LeafSpec want = leaf_spec(qsize, flags);
    auto it = dev.leaves.find(classid);
    if (!want.own) {
        if (it == dev.leaves.end()) return;
        // The delete may find nothing, for example when the class and its fifo were removed by
        // someone else, so ENOENT is allowed for it.
        tolerant_.push_back(b.del_qdisc(dev.ifindex, classid, tc::handle(it->second.major, 0)));
        forget_leaf(d, classid);
        return;
    }
    if (it != dev.leaves.end() && it->second.kind == want.kind) {
        if (it->second.limit != want.limit)
            b.put_fifo(dev.ifindex, classid, tc::handle(it->second.major, 0), want.kind, want.limit);
        it->second.limit = want.limit;
        return;
    }
    if (it != dev.leaves.end()) {
        tolerant_.push_back(b.del_qdisc(dev.ifindex, classid, tc::handle(it->second.major, 0)));
        forget_leaf(d, classid);
    }
    // A free major: handed out round the device, so one just freed is not used again at once.
    uint32_t m = dev.leaf_hint;
    // Steps to the next free major and wraps from kLastLeafMajor to 1, leaving out 0, which is no
    // handle. The count of tries ends the search when all are taken.
    for (uint32_t tries = 0; tries < kLastLeafMajor && dev.leaf_used.test(m); ++tries)
        m = m >= kLastLeafMajor ? 1 : m + 1;
    if (dev.leaf_used.test(m)) return;  // a full device keeps HTB's own fifo
    dev.leaf_used.set(m);
    dev.leaf_hint = m >= kLastLeafMajor ? 1 : m + 1;
    dev.leaves[classid] = Leaf{static_cast<uint16_t>(m), want.kind, want.limit};
    b.put_fifo(dev.ifindex, classid, tc::handle(static_cast<uint16_t>(m), 0), want.kind, want.limit);
}

// Bookkeeping only, nothing is sent. It is for fifos the kernel removes by itself, because their
// class is deleted or becomes an inner class; otherwise the major would stay taken.
void Shaper::forget_leaf(int d, uint32_t classid) {
    Device& dev = devs_[d];
    auto it = dev.leaves.find(classid);
    if (it == dev.leaves.end()) return;
    dev.leaf_used.reset(it->second.major);
    dev.leaves.erase(it);
}

// The kernel removes a class's fifo along with it, so the leaf is only forgotten here and needs no
// delete of its own.
void Shaper::del_class(tc::Batch& b, int d, uint32_t classid) {
    tolerant_.push_back(b.del_class(devs_[d].ifindex, classid));
    forget_leaf(d, classid);
}

// Queues the messages that take a pipe from its earlier children to what the model says now.
// pipes_ and queues_ must already hold the new state, and before must be children_of() from ahead
// of the edit. An empty before means nothing hangs under the class in the kernel, so everything is
// added; rebuild_pipe() and rebuild_tree() rely on that.
void Shaper::build_pipe(tc::Batch& b, int32_t pipe_nr, const dn_pipe* old, const std::vector<Child>& before) {
    const dn_pipe& p = pipes_.at(pipe_nr);
    const int t = tree_of_pipe(pipe_nr);
    const int d = device_of_tree(t);
    const int ifx = devs_[d].ifindex;
    const uint16_t maj = tree_major(t);
    const uint32_t pid = tc::handle(maj, minor_of_pipe(pipe_nr));
    const uint64_t rate = rate_of(p.bandwidth);
    const std::vector<Child> now = children_of(pipe_nr);

    tc::HtbClass pc;
    pc.classid = pid;
    pc.parent = tc::handle(maj, 0);
    // With rate and ceil equal the pipe cannot borrow from its neighbours, which makes the
    // bandwidth a hard limit.
    pc.rate = pc.ceil = rate;
    b.put_class(ifx, pc);

    int wsum = 0, wmin = 100;
    for (const auto& c : now) {
        wsum += c.weight;
        wmin = std::min(wmin, c.weight);
    }
    // Each child is guaranteed its share by weight and may borrow up to the pipe's full rate. At
    // 8,000,000 bit/s (1,000,000 bytes/s) with the own child of weight 1 and two flows of weight 3
    // and 6, the sum is 10: the rates are 100,000, 300,000 and 600,000, and the quanta, which
    // divide spare bandwidth, 1600, 4800 and 9600.
    auto child_class = [&](const Child& c) {
        tc::HtbClass h;
        h.classid = c.classid;
        h.parent = pid;
        h.rate = std::max<uint64_t>(1, rate * static_cast<uint64_t>(c.weight) / static_cast<uint64_t>(wsum));
        h.ceil = rate;
        h.quantum = kFrame * static_cast<uint32_t>(c.weight) / static_cast<uint32_t>(wmin);
        return h;
    };
    auto has = [](const std::vector<Child>& v, uint32_t id) {
        return std::any_of(v.begin(), v.end(), [&](const Child& c) { return c.classid == id; });
    };

    if (now.empty()) {
        if (!before.empty()) {
            // The filter goes before the classes because HTB refuses to delete a class that a
            // filter still points to.
            tolerant_.push_back(b.del_filter(ifx, pid, kOwnPref, 0, "u32"));
            // Backwards, so the pipe's own child, which is first in the list, goes last.
            for (size_t i = before.size(); i-- > 0;) del_class(b, d, before[i].classid);
        }
        // A class that just lost its last child has HTB's own fifo again.
        put_leaf(b, d, pid, p.fs.qsize, p.fs.flags_fs);
        return;
    }
    (void)old;
    // Children that are no longer wanted go before the rates of the others are set again.
    for (size_t i = before.size(); i-- > 0;)
        if (!has(now, before[i].classid)) del_class(b, d, before[i].classid);
    const bool first_child = before.empty();
    // The first child makes the pipe's class inner: the kernel drops its leaf.
    if (first_child) forget_leaf(d, pid);
    for (size_t i = 0; i < now.size(); ++i) {
        // Every child is sent again, not just the new one, because a change in the sum of the
        // weights changes all the rates. With weights 1 and 3 the flow has three quarters of the
        // pipe; a second flow of weight 4 brings it to three eighths.
        b.put_class(ifx, child_class(now[i]));
        put_leaf(b, d, now[i].classid, now[i].qsize, now[i].flags);
        // What names the pipe itself goes to its own child (the first of them).
        if (i == 0 && first_child) b.add_u32_all(ifx, pid, kOwnPref, now[0].classid);
    }
}

// Finds count free minors in a row, as the buckets of a queue have to be contiguous. The search
// starts at next_hint and then goes over the part before it, so ids just freed are not reused at
// once. The minors are marked as used on return, so a caller whose commit fails has to give them
// back with free_minors().
int Shaper::alloc_minors(int t, int count, uint16_t& first) {
    Tree& tr = tree(t);
    auto fits = [&](uint32_t start) {
        // The whole run has to end by kLastFlowMinor; a run of 4 can start at kLastFlowMinor - 3
        // at the latest.
        if (start + static_cast<uint32_t>(count) - 1 > kLastFlowMinor) return false;
        for (int i = 0; i < count; ++i)
            if (!flow_minor_ok(start + i) || tr.used.test(start + i)) return false;
        return true;
    };
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t start = pass == 0 ? tr.next_hint : kFirstFlowMinor;
        const uint32_t stop = pass == 0 ? kLastFlowMinor : tr.next_hint;
        for (; start <= stop && start <= kLastFlowMinor; ++start) {
            if (!fits(start)) continue;
            for (int i = 0; i < count; ++i) tr.used.set(start + i);
            first = static_cast<uint16_t>(start);
            tr.next_hint = start + count > kLastFlowMinor ? kFirstFlowMinor : start + count;
            return 0;
        }
    }
    return ENOSPC;
}

// Called only after the kernel has dropped the classes, or never got them; earlier, a new flow
// could be given a class id that still carries the old one's packets.
void Shaper::free_minors(int t, uint16_t first, int count) {
    for (int i = 0; i < count; ++i) tree(t).used.reset(first + i);
}

// ---------------------------------------------------------------------------------------------
// Pipes.

int Shaper::configure_pipe(const dn_pipe& in) {
    // Makes a pipe or changes it in place. Settings that HTB classes cannot express here are
    // refused before anything is read or made, so a refused request leaves the kernel as it was.
    message_.clear();
    const int32_t n = in.pipe_nr;
    if (n < 1 || n > 65535)
        return fail(EINVAL, fmt("pipe %d: the linux platform shapes pipes 1 to 65535 only", n));
    if (in.delay != 0) return fail(EINVAL, fmt("pipe %d: delay is not supported on the linux platform", n));
    if (in.fs.plr != 0) return fail(EINVAL, fmt("pipe %d: plr is not supported on the linux platform", n));
    if (in.fs.flags_fs & DN_IS_RED)
        return fail(EINVAL, fmt("pipe %d: %s is not supported on the linux platform", n,
                                in.fs.flags_fs & DN_IS_GENTLE_RED ? "gred" : "red"));
    if (in.if_name[0] != '\0')
        return fail(EINVAL,
                    fmt("pipe %d: bw %.15s (a pipe clocked by an interface) is not supported on the linux "
                        "platform",
                        n, in.if_name));
    // A mask flag with an all-zero mask splits nothing, so such a pipe is accepted.
    if ((in.fs.flags_fs & DN_HAVE_FLOW_MASK) && !mask_empty(in.fs.flow_mask))
        return fail(EINVAL, fmt("pipe %d: a pipe with a mask is not supported on the linux platform (a queue "
                                "with the mask on this pipe shares it by flows)",
                                n));
    if (in.bandwidth < 0) return fail(EINVAL, fmt("pipe %d: negative bandwidth", n));
    if (int e = sync()) return e;
    if (int e = ensure_tree(tree_of_pipe(n))) return e;

    dn_pipe p{};
    p.pipe_nr = n;
    p.bandwidth = in.bandwidth;
    std::memcpy(&p.fs, &in.fs, sizeof p.fs);
    // These fields have no place in a record. With them cleared, load() reports the same before
    // and after a fresh read of the records.
    p.fs.next = p.fs.pipe = p.fs.rq = p.fs.w_q_lookup = 0;
    auto it = pipes_.find(n);
    const std::optional<dn_pipe> old = it != pipes_.end() ? std::optional(it->second) : std::nullopt;
    // For a pipe that did not exist this is empty even when queues with flows already name it:
    // their classes could not be made without the pipe, so build_pipe() has to add all of them
    // now.
    const std::vector<Child> before = old ? children_of(n) : std::vector<Child>{};
    pipes_[n] = p;
    tc::Batch b(tc_);
    build_pipe(b, n, old ? &*old : nullptr, before);
    if (int e = commit(b, fmt("pipe %d", n).c_str())) {
        if (old)
            pipes_[n] = *old;
        else
            pipes_.erase(n);
        return e;
    }
    // The record is written only after the kernel took the classes, so other processes never learn
    // of a pipe that was refused.
    Rec r = rec_of(p);
    if (int e = put_record(kPipe, static_cast<uint16_t>(n), 0, &r)) return e;
    return bump();
}

// Removes the pipe's class with all that hangs under it, but leaves its queues, their flows and
// their minors in the model and the records. When the pipe is configured again, they come back
// under the same class ids.
int Shaper::delete_pipe(int32_t n) {
    message_.clear();
    if (int e = sync()) return e;
    auto it = pipes_.find(n);
    if (it == pipes_.end()) return fail(ENOENT, fmt("pipe %d does not exist", n));
    const int d = device_of_tree(tree_of_pipe(n));
    const uint32_t pid = priority_for_pipe(n);
    const std::vector<Child> before = children_of(n);
    tc::Batch b(tc_);
    // From the inside out: the filter that points to the own child, the children, then the pipe's
    // class, because HTB does not delete a class that is still referred to or has children.
    if (!before.empty()) {
        tolerant_.push_back(b.del_filter(devs_[d].ifindex, pid, kOwnPref, 0, "u32"));
        for (size_t i = before.size(); i-- > 0;) del_class(b, d, before[i].classid);
    }
    del_class(b, d, pid);
    if (int e = commit(b, fmt("pipe %d", n).c_str())) return e;
    pipes_.erase(it);
    if (int e = del_record(kPipe, static_cast<uint16_t>(n), 0))
        return fail(e, "cannot write the shaper's records");
    return bump();
}

// ---------------------------------------------------------------------------------------------
// Queues.

int Shaper::configure_queue(const dn_flow_set& in) {
    // Stores a queue's settings and applies them to the flows and buckets it already has. A new
    // queue has no classes until priority_for_queue_flow() or queue_buckets() asks for some. The
    // pipe need not exist yet; configure_pipe() picks the queue up later.
    message_.clear();
    const uint16_t q = in.fs_nr;
    if (q == 0) return fail(EINVAL, "queue 0 does not exist");
    if (in.plr != 0) return fail(EINVAL, fmt("queue %u: plr is not supported on the linux platform", q));
    if (in.flags_fs & DN_IS_RED)
        return fail(EINVAL, fmt("queue %u: %s is not supported on the linux platform", q,
                                in.flags_fs & DN_IS_GENTLE_RED ? "gred" : "red"));
    if (in.parent_nr == 0) return fail(EINVAL, fmt("queue %u: no pipe", q));
    if (int e = sync()) return e;
    dn_flow_set fs = in;
    fs.next = fs.pipe = fs.rq = fs.w_q_lookup = 0;
    auto it = queues_.find(q);
    std::optional<Queue> old;
    if (it != queues_.end()) {
        old = it->second;
        // A flow's minor belongs to the tree of its pipe and is part of the priority already given
        // out, so moving the queue would make those priorities wrong.
        if (old->rec.parent_nr != fs.parent_nr)
            return fail(EINVAL, fmt("queue %u: cannot move from pipe %u to pipe %u on the linux platform", q,
                                    old->rec.parent_nr, fs.parent_nr));
        // Flows are kept by address and buckets by position, according to the kind of mask. A
        // queue that has handed out neither may still change its kind.
        if (kind_of(fs) != old->kind && (!old->flows.empty() || old->bucket_count))
            return fail(EINVAL,
                        fmt("queue %u: its mask cannot change on the linux platform while it has flows; "
                            "delete the queue first",
                            q));
    }
    const int32_t pn = fs.parent_nr;
    if (int e = ensure_tree(tree_of_pipe(pn))) return e;
    const bool pipe_there = pipes_.count(pn) != 0;
    const std::vector<Child> before = pipe_there ? children_of(pn) : std::vector<Child>{};
    // Starts from the old entry to keep its flows and bucket range; only the settings and the kind
    // are replaced.
    Queue nq = old ? *old : Queue{};
    nq.rec = fs;
    nq.kind = kind_of(fs);
    queues_[q] = nq;
    if (pipe_there) {
        tc::Batch b(tc_);
        // A new weight changes the rates of all the pipe's children, not just this queue's.
        build_pipe(b, pn, &pipes_.at(pn), before);
        if (int e = commit(b, fmt("queue %u", q).c_str())) {
            if (old)
                queues_[q] = *old;
            else
                queues_.erase(q);
            return e;
        }
    }
    Rec r = rec_of(fs);
    // rec_of() leaves the bucket range at 0, and without these two lines a change of settings
    // would lose the buckets for every other process.
    r.a = nq.bucket_first;
    r.b = nq.bucket_count;
    if (int e = put_record(kQueue, q, 0, &r)) return e;
    return bump();
}

// Takes the queue's classes out of the pipe. If it had the last flows or buckets, build_pipe()
// turns the pipe back into a leaf with its own fifo.
int Shaper::delete_queue(uint16_t q) {
    message_.clear();
    if (int e = sync()) return e;
    auto it = queues_.find(q);
    if (it == queues_.end()) return fail(ENOENT, fmt("queue %u does not exist", q));
    // A copy, since the entry is erased before the commit: it serves to put the queue back on
    // failure and to free its minors on success.
    const Queue old = it->second;
    const int32_t pn = old.rec.parent_nr;
    const int t = tree_of_pipe(pn);
    const bool pipe_there = pipes_.count(pn) != 0;
    const std::vector<Child> before = pipe_there ? children_of(pn) : std::vector<Child>{};
    queues_.erase(it);
    if (pipe_there) {
        tc::Batch b(tc_);
        build_pipe(b, pn, &pipes_.at(pn), before);
        if (int e = commit(b, fmt("queue %u", q).c_str())) {
            queues_[q] = old;
            return e;
        }
    }
    // Only after the commit, so no minor is free while its class may still exist. The flow records
    // go before the queue's own.
    for (const auto& [addr, minor] : old.flows) {
        free_minors(t, minor, 1);
        del_record(kFlow, q, addr);
    }
    if (old.bucket_count) free_minors(t, old.bucket_first, old.bucket_count);
    del_record(kQueue, q, 0);
    return bump();
}

// Answers from the model as last read, without sync(); a queue another process has just added is
// not seen until some other call reads the records.
int Shaper::flow_kind(uint16_t q, FlowKind& out) const {
    auto it = queues_.find(q);
    if (it == queues_.end()) return ENOENT;
    out = it->second.kind;
    return 0;
}

// Also answered from the model without a fresh read, like flow_kind().
int Shaper::queue_config(uint16_t q, dn_flow_set& out) const {
    auto it = queues_.find(q);
    if (it == queues_.end()) return ENOENT;
    out = it->second.rec;
    return 0;
}

// Gives the priority, which is the class id, for one address of a queue split by source or
// destination. The first call for an address makes its class and record; later ones return the
// same id without touching the kernel's classes. The address is a plain key here, so
// release_queue_flow() must be given it in the same form.
int Shaper::priority_for_queue_flow(uint16_t q, uint32_t addr, uint32_t& prio) {
    message_.clear();
    if (int e = sync()) return e;
    auto it = queues_.find(q);
    if (it == queues_.end()) return fail(ENOENT, fmt("queue %u does not exist", q));
    if (it->second.kind != FlowKind::src_addr && it->second.kind != FlowKind::dst_addr)
        return fail(EINVAL, fmt("queue %u: its flows are not addresses", q));
    const int32_t pn = it->second.rec.parent_nr;
    const int t = tree_of_pipe(pn);
    const uint16_t maj = tree_major(t);
    if (auto f = it->second.flows.find(addr); f != it->second.flows.end()) {
        prio = tc::handle(maj, f->second);
        return 0;
    }
    if (int e = ensure_tree(t)) return e;
    uint16_t minor = 0;
    if (alloc_minors(t, 1, minor))
        return fail(ENOSPC, fmt("queue %u: no class ids left in tree %x:", q, maj));
    const bool pipe_there = pipes_.count(pn) != 0;
    const std::vector<Child> before = pipe_there ? children_of(pn) : std::vector<Child>{};
    // Added after before was taken, so build_pipe() sees exactly this flow as new. Without the
    // pipe no class is made yet, but the id is reserved and recorded and becomes real when the
    // pipe is configured.
    it->second.flows[addr] = minor;
    if (pipe_there) {
        tc::Batch b(tc_);
        build_pipe(b, pn, &pipes_.at(pn), before);
        if (int e = commit(b, fmt("queue %u", q).c_str())) {
            it->second.flows.erase(addr);
            free_minors(t, minor, 1);
            return e;
        }
    }
    // A flow's record needs nothing but its minor; the queue and the address are in the key.
    Rec r;
    r.a = minor;
    if (int e = put_record(kFlow, q, addr, &r)) return e;
    if (int e = bump()) return e;
    prio = tc::handle(maj, minor);
    return 0;
}

// The reverse of priority_for_queue_flow(): the class goes, then the minor is free for another
// flow. An address without a flow gives ENOENT and changes nothing.
int Shaper::release_queue_flow(uint16_t q, uint32_t addr) {
    message_.clear();
    if (int e = sync()) return e;
    auto it = queues_.find(q);
    if (it == queues_.end()) return fail(ENOENT, fmt("queue %u does not exist", q));
    auto f = it->second.flows.find(addr);
    if (f == it->second.flows.end()) return ENOENT;
    const int32_t pn = it->second.rec.parent_nr;
    const int t = tree_of_pipe(pn);
    const uint16_t minor = f->second;
    const bool pipe_there = pipes_.count(pn) != 0;
    const std::vector<Child> before = pipe_there ? children_of(pn) : std::vector<Child>{};
    it->second.flows.erase(f);
    if (pipe_there) {
        tc::Batch b(tc_);
        build_pipe(b, pn, &pipes_.at(pn), before);
        if (int e = commit(b, fmt("queue %u", q).c_str())) {
            it->second.flows[addr] = minor;
            return e;
        }
    }
    free_minors(t, minor, 1);
    del_record(kFlow, q, addr);
    return bump();
}

// Returns a queue's run of class ids, making it at the first call. Bucket i has the id first + i,
// so a rule can compute the class from a hash without a table.
int Shaper::queue_buckets(uint16_t q, uint32_t& first, uint32_t& count) {
    message_.clear();
    if (int e = sync()) return e;
    auto it = queues_.find(q);
    if (it == queues_.end()) return fail(ENOENT, fmt("queue %u does not exist", q));
    Queue& qu = it->second;
    const int32_t pn = qu.rec.parent_nr;
    const int t = tree_of_pipe(pn);
    const uint16_t maj = tree_major(t);
    // The number of buckets is settled once. A later change of rq_size leaves it as it is, because
    // the ids may already be in use by rules.
    if (qu.bucket_count == 0) {
        int n = 1;
        // rq_size is the wished number of buckets: 0 or less takes kDefaultBuckets and anything
        // above kMaxBuckets is cut to that. A queue with a single flow has one bucket whatever
        // rq_size says.
        if (qu.kind != FlowKind::single)
            n = qu.rec.rq_size > 0 ? std::min(qu.rec.rq_size, kMaxBuckets) : kDefaultBuckets;
        if (int e = ensure_tree(t)) return e;
        uint16_t start = 0;
        if (alloc_minors(t, n, start))
            return fail(ENOSPC, fmt("queue %u: no class ids left in tree %x:", q, maj));
        const bool pipe_there = pipes_.count(pn) != 0;
        const std::vector<Child> before = pipe_there ? children_of(pn) : std::vector<Child>{};
        qu.bucket_first = start;
        qu.bucket_count = static_cast<uint16_t>(n);
        if (pipe_there) {
            tc::Batch b(tc_);
            build_pipe(b, pn, &pipes_.at(pn), before);
            if (int e = commit(b, fmt("queue %u", q).c_str())) {
                // Back to no buckets, so the next call tries again instead of returning ids
                // without classes.
                qu.bucket_first = qu.bucket_count = 0;
                free_minors(t, start, n);
                return e;
            }
        }
        Rec r = rec_of(qu.rec);
        r.a = qu.bucket_first;
        r.b = qu.bucket_count;
        if (int e = put_record(kQueue, q, 0, &r)) return e;
        if (int e = bump()) return e;
    }
    first = tc::handle(maj, qu.bucket_first);
    count = qu.bucket_count;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Flush.

int Shaper::flush() {
    // Removes everything from the kernel and empties the model. It goes on after an error and
    // returns the first one, so that one stubborn interface does not keep the rest installed. The
    // filters go before the devices they redirect into.
    message_.clear();
    tolerant_.clear();
    // Whoever holds the records learns that they are gone.
    if (map_) {
        Meta meta;
        Key k{kMeta, 0, 0, 0};
        if (bpf::map_lookup(map_, &k, &meta) == 0) {
            // A process that has the map open still reaches it after the devices are gone; this
            // mark makes its generation() let go of it.
            meta.dead = 1;
            ++meta.counter;
            bpf::map_update(map_, &k, &meta);
        }
    }
    int first_error = 0;
    std::vector<tc::Link> links;
    if (int e = tc_.links(links)) return fail(e, "cannot list the interfaces");
    // Our filters wherever they are: on the interfaces we know of and on any other.
    tc::Batch b(tc_);
    // Goes over all interfaces of the kernel and not just ifaces_, which is empty when the records
    // were lost. Only filters that ours() accepts are deleted.
    for (const auto& l : links) {
        if (parse_device(l.name) >= 0) continue;
        std::vector<tc::FilterInfo> fl;
        if (tc_.filters(l.index, tc::kClsactEgress, fl)) continue;
        for (const auto& f : fl)
            if (ours(f)) b.del_filter(l.index, tc::kClsactEgress, f.pref, f.handle, "bpf");
    }
    if (int e = commit(b, "cannot remove the shaper's filters")) first_error = e;
    // A clsact we added goes when nothing else uses it; offloads come back.
    tc::Batch q(tc_);
    // Here the recorded interfaces are needed, since only their records tell what was changed. The
    // index is looked up by name again, and an interface that is gone is skipped.
    for (const auto& f : ifaces_) {
        int idx = 0;
        if (tc_.link_index(f.name, idx)) continue;
        if (f.created_clsact) {
            std::vector<tc::FilterInfo> eg, in;
            tc_.filters(idx, tc::kClsactEgress, eg);
            tc_.filters(idx, tc::kClsactIngress, in);
            // Listed after our own filters were removed, so anything found belongs to someone else
            // and the qdisc stays for them.
            if (eg.empty() && in.empty()) q.del_qdisc(idx, tc::kClsactParent, tc::kClsactHandle);
        }
        if (f.offloads_changed) {
            if (int e = offload::set(f.name, f.before)) {
                warnings_.push_back(fmt("%s: offloads not restored (%s)", f.name.c_str(), std::strerror(e)));
                if (!first_error) first_error = e;
            }
        }
    }
    if (int e = commit(q, "cannot remove a clsact qdisc")) first_error = first_error ? first_error : e;
    tc::Batch dl(tc_);
    // Goes by the prefix alone, so devices with a number parse_device() would refuse are removed
    // as well. Their qdiscs, classes and anchor filters go with them.
    for (const auto& l : links)
        if (l.name.compare(0, std::strlen(kIfbPrefix), kIfbPrefix) == 0) dl.del_link(l.name);
    if (int e = commit(dl, "cannot remove the shaper's devices")) first_error = first_error ? first_error : e;
    // With the anchors gone, dropping the map and the program lets the kernel free the records
    // once no other process holds them.
    map_.reset();
    anchor_prog_.reset();
    pipes_.clear();
    queues_.clear();
    ifaces_.clear();
    ifaces_found_ = false;
    for (auto& d : devs_) d = Device{};
    for (auto& t : trees_) t.reset();
    seen_gen_ = 0;
    seen_plumbing_ = 0;
    broken_ = false;
    absent_.clear();
    return first_error;
}

// ---------------------------------------------------------------------------------------------
// Repair: what someone else removed while we ran.
//
// Cheap when nothing is missing, since the daemon's accounting pass runs it each time: one link
// dump; per IFB device its root qdisc, its root's filters and the classes of its root (the
// default class and each tree's slot with the tree as its leaf); per shaping interface the
// filters of its egress hook. None of these grows with the pipes. A dump of a device's qdiscs
// or classes does, faster than the pipes (the kernel walks every qdisc of the device again for
// each part of its answer): at 30,000 pipes one took 90 ms to over a second here, against about
// 20 ms for this check (bench/linux, `bench_linux_shaping repair`). So the pipes' own classes and
// fifos are looked at one tree at a time (the classes of one HTB qdisc, which the kernel sends
// alone), some trees each pass, round all of them.

namespace {

// Pipe numbers start at 1, so the range of the first tree, which would begin at 0, is shown from
// 1.
std::string pipe_range(int first, int last) {
    return fmt("pipes %d-%d", std::max(first, 1), last);
}

std::string device_pipes(int d) {
    const int per = kTreesPerDevice * kPipesPerTree;
    return pipe_range(d * per, d * per + per - 1);
}

std::string pipes_count(size_t n) { return fmt("%zu pipe%s", n, n == 1 ? "" : "s"); }

std::string tree_pipes(int t) { return pipe_range(t * kPipesPerTree, t * kPipesPerTree + kPipesPerTree - 1); }

// Classes as the kernel lists them: class id -> the handle of its leaf qdisc (0 for an inner
// class, or for a leaf with HTB's own fifo).
using ClassLeaves = std::unordered_map<uint32_t, uint32_t>;

}  // namespace

// Queues everything device d should hold, on a link whose root is gone: the root with its filters,
// then each wanted tree with its pipes. The fifo bookkeeping is cleared first, or put_leaf() would
// take the lost fifos for present and send nothing.
int Shaper::rebuild_device(tc::Batch& b, int d, const std::bitset<kTrees>& want_tree) {
    Device& dev = devs_[d];
    // Whatever the device held went with its root: leaves, trees, filters.
    dev.leaves.clear();
    dev.leaf_used.reset();
    dev.leaf_hint = 1;
    if (int e = root_batch(b, d)) return e;
    for (int t = d * kTreesPerDevice; t < (d + 1) * kTreesPerDevice; ++t) {
        // A tree no one asks for is only marked as gone, so that ensure_tree() makes it when it is
        // needed.
        if (!want_tree.test(t)) {
            if (trees_[t]) trees_[t]->present = false;
            continue;
        }
        rebuild_tree(b, t);
    }
    return 0;
}

void Shaper::rebuild_tree(tc::Batch& b, int t) {
    const int d = device_of_tree(t);
    const uint16_t tmaj = tree_major(t);
    // The classes of the tree, and so their leaves, are gone with its qdisc.
    Device& dev = devs_[d];
    // Drops only the fifos under classes of this tree, by the major of the class id; the other
    // trees of the device keep theirs.
    for (auto it = dev.leaves.begin(); it != dev.leaves.end();) {
        if (tc::major_of(it->first) == tmaj) {
            dev.leaf_used.reset(it->second.major);
            it = dev.leaves.erase(it);
        } else {
            ++it;
        }
    }
    tree_batch(b, t);
    // Tree t holds the pipes from t * kPipesPerTree up to, but not including, the next multiple.
    // The empty list of earlier children makes build_pipe() add each from nothing.
    const int32_t lo = t * kPipesPerTree, hi = lo + kPipesPerTree;
    for (auto it = pipes_.lower_bound(lo); it != pipes_.end() && it->first < hi; ++it)
        build_pipe(b, it->first, nullptr, {});
    tree(t).present = true;
}

// Repairs a pipe of which some part is gone. It is not worked out which: every class is deleted,
// with ENOENT allowed for those already gone, and the pipe is built again from the model in the
// same batch. Packets waiting in its queues are lost.
void Shaper::rebuild_pipe(tc::Batch& b, int32_t n) {
    // What is left of it goes first (children before their parent), then it is made as new.
    const int d = device_of_tree(tree_of_pipe(n));
    const uint32_t pid = priority_for_pipe(n);
    const std::vector<Child> kids = children_of(n);
    if (!kids.empty()) {
        tolerant_.push_back(b.del_filter(devs_[d].ifindex, pid, kOwnPref, 0, "u32"));
        for (size_t i = kids.size(); i-- > 0;) del_class(b, d, kids[i].classid);
    }
    del_class(b, d, pid);
    build_pipe(b, n, nullptr, {});
}

// Checks a device from the outside in: the link, the root qdisc, the root's filters and default
// class, the trees, then the pipes of the trees in look_into. Where a level is gone, everything
// below it is rebuilt from the model and not checked further. The lines in repaired tell what was
// made again and are added only after the commit succeeded.
int Shaper::repair_device(int d, const std::map<std::string, int>& links, const std::bitset<kTrees>& want_tree,
                          const std::bitset<kTrees>& look_into, std::vector<std::string>* repaired) {
    Device& dev = devs_[d];
    const std::string name = device_name(d);
    const int32_t first = d * kTreesPerDevice * kPipesPerTree;
    const int32_t last = first + kTreesPerDevice * kPipesPerTree;
    auto pipes_in = [&](int32_t lo, int32_t hi) {
        size_t n = 0;
        for (auto it = pipes_.lower_bound(lo); it != pipes_.end() && it->first < hi; ++it) ++n;
        return n;
    };
    auto link = links.find(name);
    if (link == links.end()) {
        dev.present = false;
        if (int e = make_device(d)) return e;
        tc::Batch b(tc_);
        if (int e = rebuild_device(b, d, want_tree)) return e;
        if (int e = commit(b, fmt("cannot set up %s again", name.c_str()).c_str())) return e;
        repaired->push_back(fmt("IFB device %s (%s) was gone; it is made again with %s", name.c_str(),
                                device_pipes(d).c_str(), pipes_count(pipes_in(first, last)).c_str()));
        return 0;
    }
    // A different index under the same name means another device, so the fifos remembered from the
    // old one say nothing about it.
    if (!dev.present || link->second != dev.ifindex) {
        // Made again by someone else since we last read it: what it holds is read, not assumed.
        dev.present = true;
        dev.ifindex = link->second;
        dev.leaves.clear();
        dev.leaf_used.reset();
        if (int e = read_leaves(d)) return e;
    }
    const uint16_t dmaj = device_major(d);
    tc::QdiscInfo root;
    const int re = tc_.root_qdisc(dev.ifindex, root);
    if (re && re != ENOENT) return fail(re, fmt("cannot read the root qdisc of %s", name.c_str()));
    // Another kind of qdisc, or an HTB with a foreign handle, is treated like none at all, because
    // our classes cannot live under it.
    if (re == ENOENT || root.kind != "htb" || root.handle != tc::handle(dmaj, 0)) {
        tc::Batch b(tc_);
        if (int e = rebuild_device(b, d, want_tree)) return e;
        if (int e = commit(b, fmt("cannot set up %s again", name.c_str()).c_str())) return e;
        repaired->push_back(fmt("the HTB root of IFB device %s (%s) was gone; it is made again with %s",
                                name.c_str(), device_pipes(d).c_str(), pipes_count(pipes_in(first, last)).c_str()));
        return 0;
    }
    // A class is whole when it is there with the fifo we gave it, when we gave it one.
    auto whole = [&](const ClassLeaves& cl, uint32_t classid) {
        // For a class with a fifo of ours the leaf handle has to match as well: a class whose fifo
        // was deleted is still listed, but its limit is gone. For a class without a remembered
        // fifo, being there is enough.
        auto c = cl.find(classid);
        if (c == cl.end()) return false;
        auto l = dev.leaves.find(classid);
        return l == dev.leaves.end() || c->second == tc::handle(l->second.major, 0);
    };
    // Asks for the classes of one HTB qdisc only, which keeps the cost in line with that qdisc and
    // not with the whole device.
    auto class_leaves = [&](uint32_t parent, ClassLeaves& out) {
        std::vector<tc::ClassInfo> v;
        if (int e = tc_.classes(dev.ifindex, v, parent))
            return fail(e, fmt("cannot list the classes of %s", name.c_str()));
        out.clear();
        out.reserve(v.size());
        for (const auto& c : v) out[c.classid] = c.leaf;
        return 0;
    };
    std::vector<std::string> lines;
    tc::Batch b(tc_);
    // The root's own: its filters, its default class, and each tree as the leaf of its slot.
    std::vector<tc::FilterInfo> fl;
    if (int e = tc_.filters(dev.ifindex, tc::handle(dmaj, 0), fl))
        return fail(e, fmt("cannot list the filters of %s", name.c_str()));
    auto has_filter = [&](uint16_t pref, const char* fname) {
        return std::any_of(fl.begin(), fl.end(), [&](const tc::FilterInfo& f) {
            return f.handle != 0 && f.kind == "bpf" && f.pref == pref && f.name == fname;
        });
    };
    if (!has_filter(kClassifyPref, kClassifyFilter)) {
        if (int e = classify_filter(b, d)) return e;
        lines.push_back(fmt("the tree classifier of IFB device %s was gone; it is put back", name.c_str()));
    }
    if (!has_filter(kAnchorPref, kStateFilter)) {
        if (int e = anchor_filter(b, d)) return e;
        lines.push_back(fmt("the holder of the shaper's records on IFB device %s was gone; it is put back",
                            name.c_str()));
    }
    ClassLeaves top;
    if (int e = class_leaves(tc::handle(dmaj, 0), top)) return e;
    const uint32_t ddrop = tc::handle(dmaj, kDeviceDropMinor);
    if (!whole(top, ddrop)) {
        // Forgotten first, so that drop_class() sends the fifo again instead of taking it as
        // present.
        forget_leaf(d, ddrop);
        drop_class(b, d, tc::handle(dmaj, 0), ddrop);
        lines.push_back(fmt("the default class of IFB device %s (it drops what names no tree) was gone; it is "
                            "put back",
                            name.c_str()));
    }
    // The classes the queues hang under each pipe looked into, in one walk of the queues.
    std::unordered_map<int32_t, std::vector<uint32_t>> kids;
    // children_of() walks all queues for each pipe, which would multiply here. This one walk
    // gathers the ids for all pipes at once and leaves out queues whose pipe does not exist, as
    // they have no classes in the kernel.
    for (const auto& [nr, q] : queues_) {
        const int t = tree_of_queue(q);
        if (!look_into.test(t) || device_of_tree(t) != d || !pipes_.count(q.rec.parent_nr)) continue;
        auto& k = kids[q.rec.parent_nr];
        for (const auto& [addr, minor] : q.flows) k.push_back(tc::handle(tree_major(t), minor));
        for (int i = 0; i < q.bucket_count; ++i)
            k.push_back(tc::handle(tree_major(t), static_cast<uint16_t>(q.bucket_first + i)));
    }
    for (int t = d * kTreesPerDevice; t < (d + 1) * kTreesPerDevice; ++t) {
        if (!want_tree.test(t)) continue;
        const uint16_t tmaj = tree_major(t);
        const int32_t lo = t * kPipesPerTree, hi = lo + kPipesPerTree;
        // The slot alone is not enough: its leaf has to be this tree's qdisc. When someone deletes
        // that qdisc, the slot stays and its leaf handle differs.
        auto slot = top.find(tc::handle(dmaj, static_cast<uint16_t>(t % kTreesPerDevice + 1)));
        if (slot == top.end() || slot->second != tc::handle(tmaj, 0)) {
            rebuild_tree(b, t);
            lines.push_back(fmt("tree %x: of IFB device %s (%s) was gone; it is made again with %s", tmaj,
                                name.c_str(), tree_pipes(t).c_str(), pipes_count(pipes_in(lo, hi)).c_str()));
            continue;
        }
        tree(t).present = true;
        if (!look_into.test(t)) continue;
        // Inside the tree: its default class, and each pipe with its own child and its queues'
        // flows and buckets (a pipe with children is whole when they are, since the kernel removes
        // no class that has children).
        ClassLeaves cl;
        if (int e = class_leaves(tc::handle(tmaj, 0), cl)) return e;
        const uint32_t tdrop = tc::handle(tmaj, kDropMinor);
        if (!whole(cl, tdrop)) {
            forget_leaf(d, tdrop);
            drop_class(b, d, tc::handle(tmaj, 0), tdrop);
            lines.push_back(fmt("the default class of tree %x: of IFB device %s (it drops what names no pipe) "
                                "was gone; it is put back",
                                tmaj, name.c_str()));
        }
        for (auto it = pipes_.lower_bound(lo); it != pipes_.end() && it->first < hi; ++it) {
            const int32_t n = it->first;
            auto k = kids.find(n);
            // A pipe without flows or buckets is a leaf and is checked by its own class and fifo.
            // One with children is checked by its own child and each of the others, and one that
            // is gone has the whole pipe rebuilt.
            const bool ok = k == kids.end() || k->second.empty()
                                ? whole(cl, priority_for_pipe(n))
                                : whole(cl, tc::handle(tmaj, own_minor_of_pipe(n))) &&
                                      std::all_of(k->second.begin(), k->second.end(),
                                                  [&](uint32_t c) { return whole(cl, c); });
            if (ok) continue;
            rebuild_pipe(b, n);
            lines.push_back(fmt("pipe %d in IFB device %s had lost classes or queues; it is made again", n,
                                name.c_str()));
        }
    }
    // All repairs of the device go out together, and the messages are handed on only if this
    // succeeds, since repair() takes any new line to mean that something was made again.
    if (int e = commit(b, fmt("cannot repair %s", name.c_str()).c_str())) return e;
    repaired->insert(repaired->end(), lines.begin(), lines.end());
    return 0;
}

// Checks one interface's hook and puts back what is gone from it. It has to run after
// repair_device(), because the redirects are compared with the current indexes of the devices.
// changed is set when something was made again, not when the interface is merely absent.
int Shaper::repair_iface(Iface& f, const std::map<std::string, int>& links, std::vector<std::string>* repaired,
                         bool& changed) {
    auto link = links.find(f.name);
    if (link == links.end()) {
        // A PPP or VLAN interface comes and goes; it is said once, and its shaping is put back when
        // it is there again.
        if (absent_.insert(f.name).second)
            repaired->push_back(
                fmt("shaping interface %s is gone; its shaping is put back when it returns", f.name.c_str()));
        return 0;
    }
    absent_.erase(f.name);
    if (link->second != f.ifindex) {
        // A new interface under the old name: installed as at first, its record under its new index.
        const int old = f.ifindex;
        // Records are kept by index. Left in place, the old one would make read_records() list the
        // interface twice.
        del_record(kIface, 0, static_cast<uint32_t>(old));
        changed = true;
        if (int e = install_iface(f)) return e;
        repaired->push_back(fmt("shaping interface %s was made again (index %d, was %d); its clsact, its guard "
                                "and its redirects are put back",
                                f.name.c_str(), f.ifindex, old));
        return 0;
    }
    std::vector<tc::FilterInfo> fl;
    if (int e = tc_.filters(f.ifindex, tc::kClsactEgress, fl))
        return fail(e, fmt("cannot list the filters of %s", f.name.c_str()));
    auto find = [&](uint16_t pref, uint32_t handle, const std::string& fname) -> const tc::FilterInfo* {
        for (const auto& x : fl)
            if (x.handle == handle && x.pref == pref && x.kind == "bpf" && x.name == fname) return &x;
        return nullptr;
    };
    std::vector<std::string> lines;
    tc::Batch b(tc_);
    const bool guard = find(kPrefGuard, 1, kGuardFilter) != nullptr;
    // Missing means there is no filter for the device; stale means there is one, but it redirects
    // nowhere or to an index the device no longer has. A stale one has to be deleted first, as its
    // handle is taken.
    std::vector<int> missing, stale;
    for (int d = 0; d < kDevices; ++d) {
        if (!devs_[d].present) continue;
        const tc::FilterInfo* r = find(kPrefRedirect, static_cast<uint32_t>(d + 1), kRedirectFilter + std::to_string(d));
        if (!r)
            missing.push_back(d);
        else if (!r->redirects || r->redirect_ifindex != devs_[d].ifindex)
            stale.push_back(d);
    }
    if (guard && missing.empty() && stale.empty()) return 0;
    bool clsact_back = false;
    // When none of our filters is left, the hook itself may have been deleted. Adding it answers
    // the question: success means it was gone, EEXIST that only the filters were.
    if (!guard && stale.empty() && !std::any_of(fl.begin(), fl.end(), ours)) {
        // None of ours left: the clsact itself may be gone.
        tc::Batch c(tc_);
        c.add_clsact(f.ifindex);
        tc::BatchResult r = c.commit();
        if (r.error && r.error != EEXIST)
            return fail(r.error,
                        fmt("cannot add a clsact qdisc to %s: %s", f.name.c_str(), std::strerror(r.error)));
        clsact_back = r.error == 0;
    }
    if (!guard)
        if (int e = add_guard(b, f.ifindex)) return e;
    for (int d : stale) {
        // Delete and add go in the same batch, in that order, with ENOENT allowed in case the
        // filter vanished since it was listed.
        tolerant_.push_back(
            b.del_filter(f.ifindex, tc::kClsactEgress, kPrefRedirect, static_cast<uint32_t>(d + 1), "bpf"));
        if (int e = add_redirect(b, f.ifindex, d)) return e;
    }
    for (int d : missing)
        if (int e = add_redirect(b, f.ifindex, d)) return e;
    if (clsact_back) {
        std::string to;
        // Joins the names as a sentence does: one alone, two with "and", three as "a, b and c".
        for (size_t i = 0; i < missing.size(); ++i)
            to += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + device_name(missing[i]);
        lines.push_back(fmt("the clsact qdisc of %s was gone; it is put back with its guard and its redirects to %s",
                            f.name.c_str(), to.c_str()));
    } else {
        if (!guard) lines.push_back(fmt("the guard of %s was gone; it is put back", f.name.c_str()));
        for (int d : stale)
            lines.push_back(fmt("the redirect of %s to %s led to a device that is gone; it is put back",
                                f.name.c_str(), device_name(d).c_str()));
        for (int d : missing)
            lines.push_back(
                fmt("the redirect of %s to %s was gone; it is put back", f.name.c_str(), device_name(d).c_str()));
    }
    if (int e = commit(b, fmt("cannot put back the shaping of %s", f.name.c_str()).c_str())) return e;
    repaired->insert(repaired->end(), lines.begin(), lines.end());
    changed = true;
    // What went with the hook may have been put back by someone else without our offloads; and a
    // clsact we made is ours to remove at flush.
    const bool was_changed = f.offloads_changed, was_created = f.created_clsact;
    offloads_off(f);
    if (clsact_back) f.created_clsact = true;
    // The record is written again only when a flag changed, so that a flush by another process
    // undoes what was done here.
    if (f.offloads_changed != was_changed || f.created_clsact != was_created)
        if (int e = put_iface_record(f)) return e;
    return 0;
}

// Compares the kernel with the records and makes again what others removed. An error on one device
// or interface does not stop the rest; the first one is returned. Devices come first, then
// interfaces, then a single bump_plumbing() if anything was made.
int Shaper::repair(std::vector<std::string>* repaired) {
    repaired->clear();
    message_.clear();
    tolerant_.clear();
    if (int e = sync()) return e;
    // Nothing installed; or devices of ours without records, which the next change flushes.
    if (!map_) return 0;
    std::vector<tc::Link> ls;
    if (int e = tc_.links(ls)) return fail(e, "cannot list the interfaces");
    std::map<std::string, int> links;
    for (const auto& l : ls) links[l.name] = l.index;
    // What the records ask for: the trees of every pipe and queue, and the devices of those trees;
    // and what we made and still know of (an empty tree stays where its pipes were).
    std::bitset<kTrees> want_tree;
    for (const auto& [nr, p] : pipes_) want_tree.set(tree_of_pipe(nr));
    for (const auto& [nr, q] : queues_) want_tree.set(tree_of_queue(q));
    // Trees that exist but have no pipes are kept in the check, so an emptied tree is not left
    // half removed.
    for (int t = 0; t < kTrees; ++t)
        if (trees_[t] && trees_[t]->present) want_tree.set(t);
    std::bitset<kDevices> want_dev;
    for (int t = 0; t < kTrees; ++t)
        if (want_tree.test(t)) want_dev.set(device_of_tree(t));
    for (int d = 0; d < kDevices; ++d)
        if (devs_[d].present) want_dev.set(d);
    // The records need a device to hold them for other processes.
    if (want_dev.none()) want_dev.set(0);
    // The trees whose classes are looked into this pass: from where the last pass stopped, until
    // about kClassesLookedInto classes of the records (at least one tree); a small installation has all of them
    // looked into every pass, a large one each of them within a few passes.
    std::bitset<kTrees> look_into;
    {
        std::array<uint32_t, kTrees> classes{};
        for (const auto& [nr, p] : pipes_) ++classes[tree_of_pipe(nr)];
        // Each flow and each bucket is a class; the extra 1 per queue stands for the work of the
        // queue itself.
        for (const auto& [nr, q] : queues_) classes[tree_of_queue(q)] += q.flows.size() + q.bucket_count + 1;
        uint32_t taken = 0;
        for (int i = 0; i < kTrees && taken < classes_looked_into_; ++i) {
            const int t = (look_next_ + i) % kTrees;
            if (!want_tree.test(t)) continue;
            look_into.set(t);
            // The extra 1 makes an empty tree cost something too. If the limit were 1000 and three
            // wanted trees had 400, 700 and 500 classes, the first pass would take 401 and then
            // 701, stop at 1102, and the next would start with the third tree.
            taken += classes[t] + 1;
            look_next_ = (t + 1) % kTrees;
        }
    }
    int first_error = 0;
    // All devices are seen to before any interface: a device made again has a new index, and the
    // interfaces' redirects are then found stale and led to it in the same pass.
    for (int d = 0; d < kDevices; ++d)
        if (want_dev.test(d))
            if (int e = repair_device(d, links, want_tree, look_into, repaired); e && !first_error)
                first_error = e;
    // Every line so far is something made again; of the interfaces', those that say one is gone
    // are not.
    bool changed = !repaired->empty();
    // By name, so that the lines come in the same order whichever process wrote the records.
    std::vector<Iface*> by_name;
    for (auto& f : ifaces_) by_name.push_back(&f);
    std::sort(by_name.begin(), by_name.end(), [](const Iface* a, const Iface* b) { return a->name < b->name; });
    for (Iface* fp : by_name)
        if (int e = repair_iface(*fp, links, repaired, changed); e && !first_error) first_error = e;
    // Another process that keeps a Shaper reads the devices and hooks again.
    if (changed)
        if (int e = bump_plumbing(); e && !first_error) first_error = e;
    return first_error;
}

// ---------------------------------------------------------------------------------------------
// Counters and records.

int Shaper::stats(int32_t n, Counters& out) {
    // Bytes and packets come from the pipe's class, which counts for all that passes through it.
    // Drops and backlog are kept where the packets wait, so for a pipe with children they are
    // summed over these. ENOENT means there is no such pipe.
    out = Counters{};
    if (int e = sync()) return e;
    if (!pipes_.count(n)) return ENOENT;
    const int d = device_of_tree(tree_of_pipe(n));
    const uint32_t pid = priority_for_pipe(n);
    tc::ClassInfo c;
    if (int e = tc_.get_class(devs_[d].ifindex, pid, c)) return fail(e, fmt("pipe %d: no class", n));
    out.bytes = c.stats.bytes;
    out.packets = c.stats.packets;
    const std::vector<Child> kids = children_of(n);
    if (kids.empty()) {
        out.drops = c.stats.drops;
        out.backlog_bytes = c.stats.backlog;
        out.backlog_packets = c.stats.qlen;
        return 0;
    }
    for (const auto& k : kids) {
        tc::ClassInfo kc;
        // A child that cannot be read, for instance because it was just removed, leaves the sum
        // smaller and does not fail the call.
        if (tc_.get_class(devs_[d].ifindex, k.classid, kc)) continue;
        out.drops += kc.stats.drops;
        out.backlog_bytes += kc.stats.backlog;
        out.backlog_packets += kc.stats.qlen;
    }
    return 0;
}

int Shaper::queue_stats(uint16_t q, std::vector<FlowCounters>& out) {
    // One entry per flow, then one per bucket: flows carry their address, buckets their position
    // in the run. The caller tells them apart by the queue's kind.
    out.clear();
    if (int e = sync()) return e;
    auto it = queues_.find(q);
    if (it == queues_.end()) return ENOENT;
    const Queue& qu = it->second;
    const int t = tree_of_queue(qu);
    const int d = device_of_tree(t);
    const uint16_t maj = tree_major(t);
    // A queue whose pipe does not exist has ids but no classes. Its entries are still listed, with
    // counters of 0, and the kernel is not asked.
    const bool live = devs_[d].present && pipes_.count(qu.rec.parent_nr);
    auto counters = [&](uint32_t id) {
        Counters c;
        tc::ClassInfo k;
        if (!live || tc_.get_class(devs_[d].ifindex, id, k)) return c;
        c.bytes = k.stats.bytes;
        c.packets = k.stats.packets;
        c.drops = k.stats.drops;
        c.backlog_bytes = k.stats.backlog;
        c.backlog_packets = k.stats.qlen;
        return c;
    };
    for (const auto& [addr, minor] : qu.flows) {
        FlowCounters f;
        f.addr = addr;
        f.priority = tc::handle(maj, minor);
        f.counters = counters(f.priority);
        out.push_back(f);
    }
    for (int i = 0; i < qu.bucket_count; ++i) {
        FlowCounters f;
        f.bucket = static_cast<uint16_t>(i);
        f.priority = tc::handle(maj, static_cast<uint16_t>(qu.bucket_first + i));
        f.counters = counters(f.priority);
        out.push_back(f);
    }
    return 0;
}

// True when devices or hooks are in place but nothing is configured, so a flush would lose no pipe
// or queue. A failed read gives false, because then it is not known whether there are any.
bool Shaper::installed_and_empty() {
    if (sync() != 0) return false;
    const bool installed = !ifaces_.empty() ||
                           std::any_of(devs_.begin(), devs_.end(), [](const Device& d) { return d.present; });
    return installed && pipes_.empty() && queues_.empty();
}

// Reports the configuration the records hold, after a fresh read if another process changed it.
// Flows and buckets are not part of it.
int Shaper::load(std::vector<dn_pipe>& pipes, std::vector<dn_flow_set>& queues) {
    pipes.clear();
    queues.clear();
    if (int e = sync()) return e;
    for (const auto& [nr, p] : pipes_) pipes.push_back(p);
    for (const auto& [nr, q] : queues_) queues.push_back(q.rec);
    return 0;
}

// ---------------------------------------------------------------------------------------------

int leftovers(Leftovers& out) {
    // Looks at the kernel directly, without a Shaper or its records, so it also finds what a lost
    // or damaged installation left behind.
    out = Leftovers{};
    tc::Session s;
    if (int e = s.open()) return e;
    std::vector<tc::Link> links;
    if (int e = s.links(links)) return e;
    for (const auto& l : links) {
        if (l.name.compare(0, std::strlen(kIfbPrefix), kIfbPrefix) == 0) {
            out.devices.push_back(l.name);
            continue;
        }
        std::vector<tc::FilterInfo> fl;
        if (s.filters(l.index, tc::kClsactEgress, fl)) continue;
        // Wider than ours(): either the name or one of our two preferences is enough. The result
        // is a list to report, so a foreign filter on the same preference is shown here, though
        // flush() would not delete it.
        for (const auto& f : fl)
            if (f.handle != 0 &&
                (f.name.compare(0, 6, "trelk-") == 0 || f.pref == kPrefRedirect || f.pref == kPrefGuard))
                out.filters.push_back(
                    fmt("%s pref %u handle %u name %s", l.name.c_str(), f.pref, f.handle, f.name.c_str()));
    }
    return 0;
}

}  // namespace shaper

}  // namespace trelk
