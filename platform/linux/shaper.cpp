#include "platform/linux/shaper.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace trelk {

namespace shaper {
namespace {

// ---------------------------------------------------------------------------------------------
// Records kept in the kernel: one hash map, 8-byte keys, 108-byte values.

enum RecKind : uint8_t { kMeta = 1, kPipe = 2, kQueue = 3, kFlow = 4, kIface = 5 };

struct Key {
    uint8_t kind = 0;
    uint8_t pad = 0;
    uint16_t nr = 0;
    uint32_t addr = 0;
};
static_assert(sizeof(Key) == 8);

// A pipe or a queue as configured (the fields the interpreter can set that we carry out), a
// flow's minor, an interface as found, or the map's own header, in one layout.
struct Rec {
    int32_t bandwidth = 0, delay = 0;
    char if_name[16] = {};
    uint16_t fs_nr = 0, flags_fs = 0;
    uint16_t parent_nr = 0, a = 0;  // queue: first bucket minor; flow: minor
    int32_t weight = 0, qsize = 0, plr = 0, rq_size = 0;
    ipfw_flow_id flow_mask{};
    uint16_t b = 0, c = 0;  // queue: bucket count
};
static_assert(sizeof(Rec) == 108);

// The header: which layout, a random epoch (so a map made again never repeats a generation a
// reader saw) and the change counter. `dead` is set by a flush before it removes the map's
// holders, for processes that keep the map open.
struct Meta {
    uint32_t magic = 0;
    uint32_t epoch = 0;
    uint32_t counter = 0;
    uint32_t dead = 0;
    uint8_t pad[108 - 16] = {};
};
static_assert(sizeof(Meta) == 108);
constexpr uint32_t kMagic = 0x74726b31;  // "trk1"

struct IfaceRec {
    char name[16] = {};
    uint8_t created_clsact = 0, offloads_changed = 0;
    uint8_t gso = 0, tso = 0, gro = 0;
    uint8_t pad[108 - 21] = {};
};
static_assert(sizeof(IfaceRec) == 108);

constexpr uint32_t kMaxEntries = 1u << 20;
constexpr const char* kMapName = "trelk_shaper";
constexpr const char* kStateFilter = "trelk-state";
constexpr const char* kGuardFilter = "trelk-guard";
constexpr const char* kRedirectFilter = "trelk-redirect-";
constexpr const char* kClassifyFilter = "trelk-trees";
constexpr uint16_t kOwnPref = 1;  // the u32 filter on a pipe's class that feeds its own child
constexpr uint16_t kClassifyPref = 1;
constexpr uint16_t kAnchorPref = 2;
constexpr uint64_t kUnlimited = 125000000000ull;  // bytes per second for bw 0: 1 Tbit/s
constexpr uint32_t kFrame = 1600;

uint64_t rate_of(int32_t bandwidth) {
    if (bandwidth <= 0) return kUnlimited;
    return std::max<uint64_t>(1, static_cast<uint64_t>(bandwidth) / 8);
}

bool qsize_bytes(uint16_t flags) { return flags & DN_QSIZE_IS_BYTES; }

std::string fmt(const char* f, auto... a) {
    char buf[256];
    std::snprintf(buf, sizeof buf, f, a...);
    return buf;
}

FlowKind kind_of(const dn_flow_set& fs) {
    const ipfw_flow_id& m = fs.flow_mask;
    if (!(fs.flags_fs & DN_HAVE_FLOW_MASK)) return FlowKind::single;
    static const ipfw_flow_id zero{};
    ipfw_flow_id rest = m;
    rest.src_ip = rest.dst_ip = 0;
    rest.addr_type = 0;
    const bool others = std::memcmp(&rest, &zero, sizeof rest) != 0;
    if (!others && m.src_ip == 0xffffffffu && m.dst_ip == 0) return FlowKind::src_addr;
    if (!others && m.dst_ip == 0xffffffffu && m.src_ip == 0) return FlowKind::dst_addr;
    if (!others && m.src_ip == 0 && m.dst_ip == 0) return FlowKind::single;
    return FlowKind::hashed;
}

bool mask_empty(const ipfw_flow_id& m) {
    static const ipfw_flow_id zero{};
    return std::memcmp(&m, &zero, sizeof m) == 0;
}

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
LeafSpec leaf_spec(int32_t qsize, uint16_t flags) {
    if (qsize_bytes(flags)) return {true, tc::Fifo::bytes, static_cast<uint32_t>(std::max(qsize, 0))};
    if (qsize <= 0) return {};
    return {true, tc::Fifo::packets, static_cast<uint32_t>(qsize)};
}

int parse_device(const std::string& name) {
    const std::string pre = kIfbPrefix;
    if (name.compare(0, pre.size(), pre) != 0 || name.size() == pre.size() || name.size() > pre.size() + 2)
        return -1;
    int d = 0;
    for (size_t i = pre.size(); i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        d = d * 10 + (name[i] - '0');
    }
    if (name.size() == pre.size() + 2 && name[pre.size()] == '0') return -1;
    return d < kDevices ? d : -1;
}

bool ours(const tc::FilterInfo& f) {
    return f.kind == "bpf" && f.handle != 0 && (f.pref == kPrefRedirect || f.pref == kPrefGuard) &&
           f.name.compare(0, 6, "trelk-") == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Shaper::Shaper() = default;
Shaper::~Shaper() = default;

std::string Shaper::device_name(int d) { return std::string(kIfbPrefix) + std::to_string(d); }

uint32_t Shaper::priority_for_pipe(int32_t pipe_nr) {
    if (pipe_nr < 1 || pipe_nr > 65535) return 0;
    return tc::handle(tree_major(tree_of_pipe(pipe_nr)), minor_of_pipe(pipe_nr));
}

int Shaper::fail(int e, std::string msg) {
    message_ = std::move(msg);
    return e;
}

Shaper::Tree& Shaper::tree(int t) {
    if (!trees_[t]) trees_[t] = std::make_unique<Tree>();
    return *trees_[t];
}

int Shaper::open(const std::vector<std::string>& interfaces) {
    message_.clear();
    if (int e = tc_.open()) return fail(e, "cannot open a routing netlink socket");
    for (const auto& n : interfaces) {
        if (n.compare(0, std::strlen(kIfbPrefix), kIfbPrefix) == 0)
            return fail(EINVAL, fmt("%s is one of the shaper's own devices", n.c_str()));
        int idx = 0;
        if (tc_.link_index(n, idx)) return fail(ENODEV, fmt("no interface %s to shape on", n.c_str()));
    }
    want_ifaces_ = interfaces;
    if (int e = discover()) return e;
    return read_records();
}

// ---------------------------------------------------------------------------------------------
// Finding and reading the records.

int Shaper::discover() {
    map_.reset();
    broken_ = false;
    std::vector<tc::Link> links;
    if (int e = tc_.links(links)) return fail(e, "cannot list the interfaces");
    std::vector<std::pair<int, int>> devs;  // d, ifindex
    for (const auto& l : links)
        if (int d = parse_device(l.name); d >= 0) devs.push_back({d, l.index});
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
            if (bpf::map_lookup(m, &k, &meta) || meta.magic != kMagic || meta.dead) continue;
            map_ = std::move(m);
            return 0;
        }
    }
    // Devices of ours without records: a process died before it wrote them, or something removed
    // the records' holders. The next change starts from a flush.
    broken_ = !devs.empty();
    return 0;
}

// The fifo leaves of a device and which trees it holds, as the kernel has them.
int Shaper::read_leaves(int d) {
    Device& dev = devs_[d];
    std::vector<tc::QdiscInfo> qd;
    if (int e = tc_.qdiscs(dev.ifindex, qd)) return fail(e, "cannot list the shaper's qdiscs");
    for (const auto& q : qd) {
        const uint16_t maj = tc::major_of(q.handle);
        if (q.kind == "htb" && maj >= tree_major(d * kTreesPerDevice) &&
            maj < tree_major((d + 1) * kTreesPerDevice) && tc::minor_of(q.handle) == 0) {
            tree(maj - kTreeMajorBase).present = true;
            continue;
        }
        if ((q.kind != "pfifo" && q.kind != "bfifo") || q.handle == 0 || maj == 0 || maj > kLastLeafMajor)
            continue;
        dev.leaves[q.parent] = Leaf{maj, q.kind == "bfifo" ? tc::Fifo::bytes : tc::Fifo::packets, q.limit};
        dev.leaf_used.set(maj);
    }
    return 0;
}

int Shaper::read_records() {
    pipes_.clear();
    queues_.clear();
    ifaces_.clear();
    ifaces_found_ = false;
    for (auto& d : devs_) d = Device{};
    for (auto& t : trees_) t.reset();
    seen_gen_ = 0;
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
    if (int e = bpf::map_lookup(map_, &mk, &meta)) return fail(e, "cannot read the shaper's records");
    std::vector<std::pair<Key, Rec>> flows;
    std::vector<std::pair<uint16_t, size_t>> pipes;  // number, entry: taken in number order below
    std::vector<uint8_t> keys, vals;
    if (int e = bpf::map_entries(map_, sizeof(Key), sizeof(Rec), keys, vals))
        return fail(e, "cannot read the shaper's records");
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
    std::sort(pipes.begin(), pipes.end());
    for (const auto& [nr, i] : pipes) {
        Rec r;
        std::memcpy(&r, vals.data() + i * sizeof(Rec), sizeof r);
        pipes_.emplace_hint(pipes_.end(), nr, pipe_of(nr, r));
    }
    for (auto& [fk, r] : flows) {
        auto it = queues_.find(fk.nr);
        if (it == queues_.end()) continue;
        it->second.flows[fk.addr] = r.a;
    }
    for (const auto& [nr, q] : queues_) {
        Tree& t = tree(tree_of_queue(q));
        for (const auto& [addr, minor] : q.flows) t.used.set(minor);
        for (int i = 0; i < q.bucket_count; ++i) t.used.set(q.bucket_first + i);
    }
    seen_gen_ = (uint64_t(meta.epoch) << 32) | meta.counter;
    return 0;
}

uint64_t Shaper::generation() {
    auto gen = [](const Meta& m) { return (uint64_t(m.epoch) << 32) | m.counter; };
    Meta meta;
    Key k{kMeta, 0, 0, 0};
    if (map_) {
        if (bpf::map_lookup(map_, &k, &meta) == 0 && !meta.dead) return gen(meta);
        map_.reset();  // flushed by another process
    }
    // Nothing of ours known: look again, since another process may have installed shaping.
    if (discover() || !map_ || bpf::map_lookup(map_, &k, &meta)) return 0;
    return gen(meta);
}

int Shaper::sync() {
    const uint64_t g = generation();
    if (g == seen_gen_ && (g != 0 || (pipes_.empty() && queues_.empty() && ifaces_.empty()))) return 0;
    return read_records();
}

int Shaper::bump() {
    Meta meta;
    Key k{kMeta, 0, 0, 0};
    if (int e = bpf::map_lookup(map_, &k, &meta)) return e;
    ++meta.counter;
    if (int e = bpf::map_update(map_, &k, &meta)) return e;
    seen_gen_ = (uint64_t(meta.epoch) << 32) | meta.counter;
    return 0;
}

int Shaper::put_record(uint8_t kind, uint16_t nr, uint32_t addr, const void* rec) {
    Key k{kind, 0, nr, addr};
    if (int e = bpf::map_update(map_, &k, rec)) return fail(e, "cannot write the shaper's records");
    return 0;
}

int Shaper::del_record(uint8_t kind, uint16_t nr, uint32_t addr) {
    Key k{kind, 0, nr, addr};
    int e = bpf::map_delete(map_, &k);
    return e == ENOENT ? 0 : e;
}

// ---------------------------------------------------------------------------------------------
// Installing: the records' map, the devices and trees, the interfaces' hooks.

int Shaper::ensure_map() {
    if (map_) return 0;
    if (broken_) {
        if (int e = flush()) return e;
    }
    if (int e = bpf::map_create(kMapName, sizeof(Key), sizeof(Rec), kMaxEntries, map_))
        return fail(e, fmt("cannot make the shaper's record map: %s", std::strerror(e)));
    Meta meta;
    meta.magic = kMagic;
    while (meta.epoch == 0)
        if (getrandom(&meta.epoch, sizeof meta.epoch, 0) != sizeof meta.epoch) meta.epoch = 1;
    Key k{kMeta, 0, 0, 0};
    if (int e = bpf::map_update(map_, &k, &meta)) {
        map_.reset();
        return fail(e, "cannot write the shaper's records");
    }
    seen_gen_ = uint64_t(meta.epoch) << 32;
    return 0;
}

int Shaper::commit(tc::Batch& b, const char* what) {
    std::vector<size_t> tolerant;
    tolerant.swap(tolerant_);
    if (b.size() == 0) return 0;
    tc::BatchResult r = b.commit();
    if (!r.error) return 0;
    for (size_t i = 0; i < r.errors.size(); ++i) {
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

int Shaper::guard_prog(int& fd) {
    if (!guard_prog_) {
        std::string log;
        if (int e = bpf::load_major_guard(kTreeMajorBase, tree_major(kTrees - 1), guard_prog_, &log))
            return fail(e, "cannot load the shaper's guard program: " + log);
    }
    fd = guard_prog_.get();
    return 0;
}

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

int Shaper::install_iface(Iface& f) {
    if (int e = tc_.link_index(f.name, f.ifindex))
        return fail(e, fmt("no interface %s to shape on", f.name.c_str()));
    {
        tc::Batch b(tc_);
        b.add_clsact(f.ifindex);
        tc::BatchResult r = b.commit();
        if (r.error && r.error != EEXIST)
            return fail(r.error,
                        fmt("cannot add a clsact qdisc to %s: %s", f.name.c_str(), std::strerror(r.error)));
        f.created_clsact = r.error == 0;
    }
    offload::State now;
    const bool know = offload::get(f.name, now) == 0;
    f.before = now;
    f.offloads_changed = know && (now.gso || now.tso || now.gro);
    IfaceRec ir;
    std::memcpy(ir.name, f.name.data(), std::min(f.name.size(), sizeof ir.name - 1));
    ir.created_clsact = f.created_clsact;
    ir.offloads_changed = f.offloads_changed;
    ir.gso = now.gso, ir.tso = now.tso, ir.gro = now.gro;
    // Written before the filters go in, so that a flush after a crash puts the interface back.
    if (int e = put_record(kIface, 0, static_cast<uint32_t>(f.ifindex), &ir)) return e;
    if (f.offloads_changed) {
        if (int e = offload::set(f.name, offload::State{})) {
            warnings_.push_back(
                fmt("%s: segmentation offloads stay on (%s); its packet queue limits count "
                    "aggregates",
                    f.name.c_str(), std::strerror(e)));
            message_ = warnings_.back();
        }
    }
    tc::Batch b(tc_);
    int gfd = -1;
    if (int e = guard_prog(gfd)) return e;
    b.add_bpf(f.ifindex, tc::kClsactEgress, kPrefGuard, 1, gfd, kGuardFilter, tc::BpfAction::direct);
    for (int d = 0; d < kDevices; ++d) {
        if (!devs_[d].present) continue;
        int pfd = -1;
        if (int e = redirect_prog(d, pfd)) return e;
        b.add_bpf(f.ifindex, tc::kClsactEgress, kPrefRedirect, static_cast<uint32_t>(d + 1), pfd,
                  kRedirectFilter + std::to_string(d), tc::BpfAction::redirect, devs_[d].ifindex);
    }
    return commit(b, fmt("cannot install shaping on %s", f.name.c_str()).c_str());
}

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

int Shaper::ensure_device(int d) {
    if (d < 0 || d >= kDevices) return fail(EINVAL, "no device for that number");
    if (int e = ensure_map()) return e;
    if (int e = ensure_ifaces()) return e;
    Device& dev = devs_[d];
    if (dev.present) return 0;
    const std::string name = device_name(d);
    {
        tc::Batch b(tc_);
        b.add_ifb(name, kIfbQueueLen);
        if (int e = commit(b, fmt("cannot make %s", name.c_str()).c_str())) return e;
    }
    if (int e = tc_.link_index(name, dev.ifindex)) return fail(e, fmt("%s vanished", name.c_str()));
    if (!anchor_prog_) {
        std::string log;
        if (int e = bpf::load_anchor(map_, anchor_prog_, &log))
            return fail(e, "cannot load the shaper's record holder: " + log);
    }
    int cfd = -1;
    if (int e = classify_prog(d, cfd)) return e;
    const uint16_t maj = device_major(d);
    dev.present = true;
    tc::Batch b(tc_);
    b.add_htb(dev.ifindex, tc::handle(maj, 0), kDeviceDropMinor);
    tc::HtbClass drop;
    drop.classid = tc::handle(maj, kDeviceDropMinor);
    drop.parent = tc::handle(maj, 0);
    drop.rate = drop.ceil = 1000;
    b.add_class(dev.ifindex, drop);
    put_leaf(b, d, drop.classid, 0, DN_QSIZE_IS_BYTES);
    b.add_bpf(dev.ifindex, tc::handle(maj, 0), kClassifyPref, 1, cfd, kClassifyFilter, tc::BpfAction::none);
    b.add_bpf(dev.ifindex, tc::handle(maj, 0), kAnchorPref, 1, anchor_prog_.get(), kStateFilter,
              tc::BpfAction::none);
    if (int e = commit(b, fmt("cannot set up %s", name.c_str()).c_str())) return e;
    int pfd = -1;
    if (int e = redirect_prog(d, pfd)) return e;
    tc::Batch r(tc_);
    for (const auto& f : ifaces_)
        r.add_bpf(f.ifindex, tc::kClsactEgress, kPrefRedirect, static_cast<uint32_t>(d + 1), pfd,
                  kRedirectFilter + std::to_string(d), tc::BpfAction::redirect, dev.ifindex);
    return commit(r, fmt("cannot redirect into %s", name.c_str()).c_str());
}

int Shaper::ensure_tree(int t) {
    if (t < 0 || t >= kTrees) return fail(EINVAL, "no tree for that number");
    const int d = device_of_tree(t);
    if (int e = ensure_device(d)) return e;
    Tree& tr = tree(t);
    if (tr.present) return 0;
    Device& dev = devs_[d];
    const uint16_t dmaj = device_major(d), tmaj = tree_major(t);
    tc::Batch b(tc_);
    // The tree's slot in its device: never limits (the tree's own classes do), shares the device
    // fairly with the other trees when the device itself cannot keep up.
    tc::HtbClass slot;
    slot.classid = tc::handle(dmaj, static_cast<uint16_t>(t % kTreesPerDevice + 1));
    slot.parent = tc::handle(dmaj, 0);
    slot.rate = slot.ceil = kUnlimited;
    slot.quantum = 60000;
    b.put_class(dev.ifindex, slot);
    b.add_htb(dev.ifindex, tc::handle(tmaj, 0), kDropMinor, slot.classid);
    tc::HtbClass drop;
    drop.classid = tc::handle(tmaj, kDropMinor);
    drop.parent = tc::handle(tmaj, 0);
    drop.rate = drop.ceil = 1000;
    b.add_class(dev.ifindex, drop);
    put_leaf(b, d, drop.classid, 0, DN_QSIZE_IS_BYTES);
    if (int e = commit(b, fmt("cannot set up tree %x:", tmaj).c_str())) return e;
    tr.present = true;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Trees.

std::vector<Shaper::Child> Shaper::children_of(int32_t pipe_nr) const {
    std::vector<Child> v;
    const uint16_t maj = tree_major(tree_of_pipe(pipe_nr));
    for (const auto& [nr, q] : queues_) {
        if (q.rec.parent_nr != pipe_nr) continue;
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
        v.insert(v.begin(), Child{tc::handle(maj, own), 1, qs, fl});
    }
    return v;
}

void Shaper::put_leaf(tc::Batch& b, int d, uint32_t classid, int32_t qsize, uint16_t flags) {
    Device& dev = devs_[d];
    const LeafSpec want = leaf_spec(qsize, flags);
    auto it = dev.leaves.find(classid);
    if (!want.own) {
        if (it == dev.leaves.end()) return;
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
    for (uint32_t tries = 0; tries < kLastLeafMajor && dev.leaf_used.test(m); ++tries)
        m = m >= kLastLeafMajor ? 1 : m + 1;
    if (dev.leaf_used.test(m)) return;  // a full device keeps HTB's own fifo
    dev.leaf_used.set(m);
    dev.leaf_hint = m >= kLastLeafMajor ? 1 : m + 1;
    dev.leaves[classid] = Leaf{static_cast<uint16_t>(m), want.kind, want.limit};
    b.put_fifo(dev.ifindex, classid, tc::handle(static_cast<uint16_t>(m), 0), want.kind, want.limit);
}

void Shaper::forget_leaf(int d, uint32_t classid) {
    Device& dev = devs_[d];
    auto it = dev.leaves.find(classid);
    if (it == dev.leaves.end()) return;
    dev.leaf_used.reset(it->second.major);
    dev.leaves.erase(it);
}

void Shaper::del_class(tc::Batch& b, int d, uint32_t classid) {
    tolerant_.push_back(b.del_class(devs_[d].ifindex, classid));
    forget_leaf(d, classid);
}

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
    pc.rate = pc.ceil = rate;
    b.put_class(ifx, pc);

    int wsum = 0, wmin = 100;
    for (const auto& c : now) {
        wsum += c.weight;
        wmin = std::min(wmin, c.weight);
    }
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
            tolerant_.push_back(b.del_filter(ifx, pid, kOwnPref, 0, "u32"));
            for (size_t i = before.size(); i-- > 0;) del_class(b, d, before[i].classid);
        }
        // A class that just lost its last child has HTB's own fifo again.
        put_leaf(b, d, pid, p.fs.qsize, p.fs.flags_fs);
        return;
    }
    (void)old;
    for (size_t i = before.size(); i-- > 0;)
        if (!has(now, before[i].classid)) del_class(b, d, before[i].classid);
    const bool first_child = before.empty();
    // The first child makes the pipe's class inner: the kernel drops its leaf.
    if (first_child) forget_leaf(d, pid);
    for (size_t i = 0; i < now.size(); ++i) {
        b.put_class(ifx, child_class(now[i]));
        put_leaf(b, d, now[i].classid, now[i].qsize, now[i].flags);
        // What names the pipe itself goes to its own child (the first of them).
        if (i == 0 && first_child) b.add_u32_all(ifx, pid, kOwnPref, now[0].classid);
    }
}

int Shaper::alloc_minors(int t, int count, uint16_t& first) {
    Tree& tr = tree(t);
    auto fits = [&](uint32_t start) {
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

void Shaper::free_minors(int t, uint16_t first, int count) {
    for (int i = 0; i < count; ++i) tree(t).used.reset(first + i);
}

// ---------------------------------------------------------------------------------------------
// Pipes.

int Shaper::configure_pipe(const dn_pipe& in) {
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
    p.fs.next = p.fs.pipe = p.fs.rq = p.fs.w_q_lookup = 0;
    auto it = pipes_.find(n);
    const std::optional<dn_pipe> old = it != pipes_.end() ? std::optional(it->second) : std::nullopt;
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
    Rec r = rec_of(p);
    if (int e = put_record(kPipe, static_cast<uint16_t>(n), 0, &r)) return e;
    return bump();
}

int Shaper::delete_pipe(int32_t n) {
    message_.clear();
    if (int e = sync()) return e;
    auto it = pipes_.find(n);
    if (it == pipes_.end()) return fail(ENOENT, fmt("pipe %d does not exist", n));
    const int d = device_of_tree(tree_of_pipe(n));
    const uint32_t pid = priority_for_pipe(n);
    const std::vector<Child> before = children_of(n);
    tc::Batch b(tc_);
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
        if (old->rec.parent_nr != fs.parent_nr)
            return fail(EINVAL, fmt("queue %u: cannot move from pipe %u to pipe %u on the linux platform", q,
                                    old->rec.parent_nr, fs.parent_nr));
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
    Queue nq = old ? *old : Queue{};
    nq.rec = fs;
    nq.kind = kind_of(fs);
    queues_[q] = nq;
    if (pipe_there) {
        tc::Batch b(tc_);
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
    r.a = nq.bucket_first;
    r.b = nq.bucket_count;
    if (int e = put_record(kQueue, q, 0, &r)) return e;
    return bump();
}

int Shaper::delete_queue(uint16_t q) {
    message_.clear();
    if (int e = sync()) return e;
    auto it = queues_.find(q);
    if (it == queues_.end()) return fail(ENOENT, fmt("queue %u does not exist", q));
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
    for (const auto& [addr, minor] : old.flows) {
        free_minors(t, minor, 1);
        del_record(kFlow, q, addr);
    }
    if (old.bucket_count) free_minors(t, old.bucket_first, old.bucket_count);
    del_record(kQueue, q, 0);
    return bump();
}

int Shaper::flow_kind(uint16_t q, FlowKind& out) const {
    auto it = queues_.find(q);
    if (it == queues_.end()) return ENOENT;
    out = it->second.kind;
    return 0;
}

int Shaper::queue_config(uint16_t q, dn_flow_set& out) const {
    auto it = queues_.find(q);
    if (it == queues_.end()) return ENOENT;
    out = it->second.rec;
    return 0;
}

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
    Rec r;
    r.a = minor;
    if (int e = put_record(kFlow, q, addr, &r)) return e;
    if (int e = bump()) return e;
    prio = tc::handle(maj, minor);
    return 0;
}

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

int Shaper::queue_buckets(uint16_t q, uint32_t& first, uint32_t& count) {
    message_.clear();
    if (int e = sync()) return e;
    auto it = queues_.find(q);
    if (it == queues_.end()) return fail(ENOENT, fmt("queue %u does not exist", q));
    Queue& qu = it->second;
    const int32_t pn = qu.rec.parent_nr;
    const int t = tree_of_pipe(pn);
    const uint16_t maj = tree_major(t);
    if (qu.bucket_count == 0) {
        int n = 1;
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
    message_.clear();
    tolerant_.clear();
    // Whoever holds the records learns that they are gone.
    if (map_) {
        Meta meta;
        Key k{kMeta, 0, 0, 0};
        if (bpf::map_lookup(map_, &k, &meta) == 0) {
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
    for (const auto& f : ifaces_) {
        int idx = 0;
        if (tc_.link_index(f.name, idx)) continue;
        if (f.created_clsact) {
            std::vector<tc::FilterInfo> eg, in;
            tc_.filters(idx, tc::kClsactEgress, eg);
            tc_.filters(idx, tc::kClsactIngress, in);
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
    for (const auto& l : links)
        if (l.name.compare(0, std::strlen(kIfbPrefix), kIfbPrefix) == 0) dl.del_link(l.name);
    if (int e = commit(dl, "cannot remove the shaper's devices")) first_error = first_error ? first_error : e;
    map_.reset();
    anchor_prog_.reset();
    pipes_.clear();
    queues_.clear();
    ifaces_.clear();
    ifaces_found_ = false;
    for (auto& d : devs_) d = Device{};
    for (auto& t : trees_) t.reset();
    seen_gen_ = 0;
    broken_ = false;
    return first_error;
}

// ---------------------------------------------------------------------------------------------
// Counters and records.

int Shaper::stats(int32_t n, Counters& out) {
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
        if (tc_.get_class(devs_[d].ifindex, k.classid, kc)) continue;
        out.drops += kc.stats.drops;
        out.backlog_bytes += kc.stats.backlog;
        out.backlog_packets += kc.stats.qlen;
    }
    return 0;
}

int Shaper::queue_stats(uint16_t q, std::vector<FlowCounters>& out) {
    out.clear();
    if (int e = sync()) return e;
    auto it = queues_.find(q);
    if (it == queues_.end()) return ENOENT;
    const Queue& qu = it->second;
    const int t = tree_of_queue(qu);
    const int d = device_of_tree(t);
    const uint16_t maj = tree_major(t);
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

bool Shaper::installed_and_empty() {
    if (sync() != 0) return false;
    const bool installed = !ifaces_.empty() ||
                           std::any_of(devs_.begin(), devs_.end(), [](const Device& d) { return d.present; });
    return installed && pipes_.empty() && queues_.empty();
}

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
