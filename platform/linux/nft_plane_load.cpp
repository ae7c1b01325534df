// The Linux data plane: whether the kernel moved under the plane (the ruleset's generation and
// announcements), and reading the table back from the kernel into the plane's cache and the model's
// image.
#include "platform/linux/nft_plane.h"
#include "platform/linux/nft_plane_int.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <unordered_map>

namespace trelk {

using namespace nft;
using namespace nft_plane_int;
using nftplane::FoldKind;

// ---------------------------------------------------------------------------------------------
// Whether the kernel moved.

uint64_t NftDataPlane::generation() {
    // The table's part in the low 40 bits, the shaper's above; a table moved under us gives a
    // token that never repeats.
    const uint64_t t = table_generation();
    if (t >> 63) return t;
    return (t & ((uint64_t(1) << 40) - 1)) | ((shaper_->generation() & 0x7fffff) << 40);
}

uint64_t NftDataPlane::table_generation() {
    auto dirty = [this] { return (uint64_t(1) << 63) | ++dirty_seq_; };
    if (stale_) return dirty();
    if (just_committed_) {
        // Our own commit's generation was read with it; the next call asks the kernel again.
        just_committed_ = false;
        return vgen_;
    }
    // What the ruleset announced since: only a commit past ours moved it. When announcements
    // were lost, the kernel is asked.
    uint32_t newest = 0;
    bool touched = false, lost = true;
    if (s_.watch_poll(cache_gen_, newest, touched, lost) != 0) lost = true;
    if (lost) {
        uint32_t k = 0;
        if (s_.generation(k) != 0 || k != cache_gen_) return moved(dirty());
        return vgen_;
    }
    if (touched) return moved(dirty());
    // Commits of other tables only: what this plane holds is still what the kernel holds, at
    // the generation they made.
    if (newest != 0 && static_cast<int32_t>(newest - cache_gen_) > 0) cache_gen_ = newest;
    return vgen_;
}

uint64_t NftDataPlane::moved(uint64_t token) {
    // Until load() the cache is not to be used: the kernel moved under it.
    stale_ = true;
    return token;
}

// ---------------------------------------------------------------------------------------------
// Reading the table back.

NftDataPlane::Layout NftDataPlane::layout() const {
    Layout l;
    for (const auto& r : order_) (r.run ? l.folded : l.linear)++;
    l.runs = runs_.size();
    l.segments = segs_.size();
    return l;
}

int NftDataPlane::load(KernelImage* out) {
    int e = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        e = load_locked(out);
        if (e != EINTR && e != EAGAIN) break;
    }
    return e;
}

// One reading of the table: what the kernel holds, into the plane's cache (which it clears first)
// and the model's image.
class NftDataPlane::Reader {
public:
    explicit Reader(NftDataPlane& plane) : pl(plane) {}

    void forget(bool exists);
    int read_table(KernelImage* out);
    int read_shaping(KernelImage* out);

private:
    // A run's entry rule, as its segment holds it.
    struct EntryInfo {
        uint16_t seg;
        uint64_t handle;
        FoldKind kind;
        uint8_t set;
        RuleId first;
    };

    int list_rules();
    int read_switches();
    void read_chain_names();
    void sort_rules();
    void read_table_entry(const Rule& r, const Bytes* chunk, const Bytes* meta);
    void read_owner(const Rule& r, const Bytes& own);
    void read_records();
    void index_records();
    void read_runs();

    NftDataPlane& pl;
    std::vector<Chain> chains;
    std::vector<Rule> rules;
    std::unordered_map<RuleId, std::vector<std::pair<uint16_t, uint64_t>>> linear;  // id -> (seg, handle)
    std::map<uint32_t, EntryInfo> entries;
    std::map<long, std::vector<const Rule*>> rec_rules;  // by chain number: kernel order
};

int NftDataPlane::load_locked(KernelImage* out) {
    *out = KernelImage{};
    uint32_t g1 = 0, g2 = 0;
    {
        // What was announced up to now is read with the table below.
        uint32_t newest = 0;
        bool touched = false, lost = false;
        (void)s_.watch_poll(0, newest, touched, lost);
    }
    if (int e = s_.generation(g1)) return e;
    bool exists = false;
    if (int e = s_.table_exists(exists)) return e;
    Reader reader(*this);
    reader.forget(exists);
    if (exists)
        if (int e = reader.read_table(out)) return e;
    if (int e = reader.read_shaping(out)) return e;
    out->disabled_sets = disabled_;
    if (int e = s_.generation(g2)) return e;
    if (g1 != g2) return EAGAIN;  // moved while being read: read again
    cache_gen_ = g1;
    stale_ = false;
    just_committed_ = false;
    ++vgen_;
    return 0;
}

void NftDataPlane::Reader::forget(bool exists) {
    pl.order_.clear();
    pl.by_id_.clear();
    pl.segs_.clear();
    pl.runs_.clear();
    pl.tables_.clear();
    pl.table_maps_.clear();
    pl.chains_.clear();
    pl.broken_.clear();
    pl.next_run_ = 1;
    pl.next_tag_ = 1;
    pl.disabled_ = 0;
    pl.one_pass_ = true;
    pl.enabled_ = true;
    pl.have_table_ = exists;
}

int NftDataPlane::Reader::read_table(KernelImage* out) {
    if (int e = list_rules()) return e;
    if (int e = read_switches()) return e;
    read_chain_names();
    // The records, in kernel order; a record's parts follow each other.
    sort_rules();
    read_records();
    index_records();
    read_runs();
    for (const auto& [tbl, m] : pl.tables_)
        for (const auto& [k, v] : m) out->table_entries.push_back({tbl, k.second, k.first, v.value});
    for (const auto& x : pl.order_) out->rules.push_back({x.id, x.rec});
    return 0;
}

int NftDataPlane::Reader::list_rules() {
    if (int e = pl.s_.list_chains(chains)) return e;
    // Chain by chain: the kernel resumes a dump by walking what it already sent, so one dump
    // of a large table costs the square of its size; each of our chains is small.
    for (const auto& c : chains) {
        if (chain_number(c.name, "rec") < 0 && chain_number(c.name, "tbl") < 0 &&
            chain_number(c.name, "seg") < 0)
            continue;
        std::vector<Rule> part;
        if (int e = pl.s_.list_rules(c.name, false, part)) return e;
        for (auto& r : part) rules.push_back(std::move(r));
    }
    return 0;
}

int NftDataPlane::Reader::read_switches() {
    std::vector<Element> on, en, cfg;
    if (int e = pl.s_.list_elements(kSetsOn, MapData::none, on)) return e;
    if (int e = pl.s_.list_elements(kEnabled, MapData::none, en)) return e;
    if (int e = pl.s_.list_elements(kConfig, MapData::value32, cfg)) return e;
    std::vector<std::string> sets;
    if (int e = pl.s_.list_sets(sets)) return e;

    uint32_t on_mask = 0;
    for (const auto& el : on) on_mask |= 1u << (ntohl(el.addr) & 31);
    pl.disabled_ = ~on_mask & ~(1u << RESVD_SET);
    pl.enabled_ = !en.empty();
    for (const auto& el : cfg)
        if (el.addr == htonl(kConfigOnePass)) pl.one_pass_ = el.value != 0;
    for (const auto& n : sets)
        if (n.size() > 1 && n[0] == 't' && std::all_of(n.begin() + 1, n.end(), ::isdigit))
            pl.table_maps_.insert(static_cast<uint16_t>(std::stoul(n.substr(1))));
    return 0;
}

void NftDataPlane::Reader::read_chain_names() {
    for (const auto& c : chains) {
        if (c.name.rfind("seg", 0) == 0 && c.name.size() > 3 &&
            std::all_of(c.name.begin() + 3, c.name.end(), ::isdigit))
            pl.segs_[static_cast<uint16_t>(std::stoul(c.name.substr(3)))] = Segment{};
        if (c.name.rfind("fold", 0) == 0 && c.name.size() > 4 &&
            std::all_of(c.name.begin() + 4, c.name.end(), ::isdigit))
            pl.next_run_ =
                std::max<uint32_t>(pl.next_run_, static_cast<uint32_t>(std::stoul(c.name.substr(4))) + 1);
    }
    for (const auto& c : chains) pl.chains_.insert(c.name);
}

// Each rule of ours by its chain: a record's part, a table entry, or a rule of a segment.
void NftDataPlane::Reader::sort_rules() {
    for (const auto& r : rules) {
        if (!r.udata) continue;
        const Bytes* chunk = udata_find(*r.udata, kItemChunk);
        const Bytes* meta = udata_find(*r.udata, kItemMeta);
        const Bytes* own = udata_find(*r.udata, kItemOwner);
        if (chain_number(r.chain, "rec") >= 0) {
            rec_rules[chain_number(r.chain, "rec")].push_back(&r);
        } else if (chain_number(r.chain, "tbl") >= 0) {
            read_table_entry(r, chunk, meta);
        } else if (chain_number(r.chain, "seg") >= 0 && own && !own->empty()) {
            read_owner(r, *own);
        }
    }
}

void NftDataPlane::Reader::read_table_entry(const Rule& r, const Bytes* chunk, const Bytes* meta) {
    if (!chunk || !meta || meta->size() < 9 || ((*meta)[7] | ((*meta)[8] << 8)) != 11 || chunk->size() > 11)
        return;
    // One entry per rule.
    Bytes raw = *chunk;
    raw.resize(11, 0);
    TableEntry te;
    std::memcpy(&te.tbl, raw.data(), 2);
    te.masklen = raw[2];
    std::memcpy(&te.addr, raw.data() + 3, 4);
    std::memcpy(&te.value, raw.data() + 7, 4);
    Blob b;
    b.bytes = raw;
    b.handles = {r.handle};
    pl.tables_[te.tbl][{te.addr, te.masklen}] = TableValue{te.value, b};
}

void NftDataPlane::Reader::read_owner(const Rule& r, const Bytes& own) {
    uint16_t seg = static_cast<uint16_t>(chain_number(r.chain, "seg"));
    uint8_t kind = own[0];
    uint64_t id = get_u64(own, 1);
    if (kind == kOwnLinear) {
        linear[id].emplace_back(seg, r.handle);
    } else if (kind == kOwnEntry && own.size() >= 19) {
        entries[static_cast<uint32_t>(id)] =
            EntryInfo{seg, r.handle, static_cast<FoldKind>(own[9]), own[10], get_u64(own, 11)};
    } else if (kind == kOwnLink) {
        pl.segs_[seg].link = r.handle;
    }
}

void NftDataPlane::Reader::read_records() {
    for (const auto& [k, list] : rec_rules)
        for (const Rule* r : list) {
            const Bytes* chunk = udata_find(*r->udata, kItemChunk);
            const Bytes* meta = udata_find(*r->udata, kItemMeta);
            if (!chunk || !meta || meta->size() < 16 || (*meta)[0] != kMetaRule) continue;
            RuleId id = get_u64(*meta, 1);
            uint8_t part = (*meta)[9];
            if (part == 0 || pl.order_.empty() || pl.order_.back().id != id) {
                Rec x;
                x.id = id;
                x.tag = get_u32(*meta, 11);
                x.nsets = (*meta)[15];
                pl.order_.push_back(std::move(x));
            }
            Rec& x = pl.order_.back();
            x.rec.insert(x.rec.end(), chunk->begin(), chunk->end());
            x.rec_handles.push_back(r->handle);
        }
}

// What each record says of itself, and its rules in its segment when it is linear.
void NftDataPlane::Reader::index_records() {
    for (auto it = pl.order_.begin(); it != pl.order_.end(); ++it) {
        it->num = rec_get<uint16_t>(it->rec.data(), offsetof(ip_fw, rulenum));
        it->set = it->rec[offsetof(ip_fw, set)];
        it->fold = nftplane::fold_form(it->rec);
        pl.by_id_[it->id] = it;
        pl.next_tag_ = std::max(pl.next_tag_, it->tag + 1);
        auto l = linear.find(it->id);
        if (l != linear.end())
            for (auto& [seg, h] : l->second) it->exec.push_back(h);
    }
}

// The runs from their entries; the records without rules of their own after a run's first member
// are its members.
void NftDataPlane::Reader::read_runs() {
    std::unordered_map<RuleId, uint32_t> first_of;
    for (const auto& [rid, info] : entries) {
        Run run;
        run.id = rid;
        run.kind = info.kind;
        run.set = info.set;
        run.seg = info.seg;
        run.entry = info.handle;
        run.first = info.first;
        pl.runs_[rid] = std::move(run);
        first_of[info.first] = rid;
    }
    Run* cur = nullptr;
    for (auto& x : pl.order_) {
        auto f = first_of.find(x.id);
        if (f != first_of.end()) cur = &pl.runs_.at(f->second);
        if (!x.exec.empty()) {
            cur = nullptr;
            continue;
        }
        if (!cur || !x.fold || x.fold->kind != cur->kind || x.set != cur->set) {
            // A record whose rules are missing (someone edited the chains by hand): its
            // segment is laid out again before the next change.
            pl.broken_.insert(pl.segment_of(x.num));
            continue;
        }
        x.run = cur->id;
        cur->members[x.num] = x.id;
        cur->keys[x.fold->src ? 1 : 0][x.fold->addr][x.num] = x.id;
    }
}

// The rules' classes, and what they hold of the queues, as the shaper has them now.
int NftDataPlane::Reader::read_shaping(KernelImage* out) {
    pl.queue_rules_.clear();
    pl.flow_rules_.clear();
    pl.number_flow_.clear();
    pl.shaping_rules_ = 0;
    if (int e = pl.shaper_->load(out->pipes, out->queues)) return e;
    for (auto& x : pl.order_) {
        std::string why;
        if (pl.shape_of(x, &why) != 0) {
            // Its queue went (another process, or a flush): what it writes names no class.
            x.prio = shaper::Shaper::drop_priority();
            continue;
        }
        pl.hold_shape(x);
    }
    return 0;
}

}  // namespace trelk
