// The Linux data plane over one nftables table (layout and folding: nft_plane.h).
//
// Every change is one batch that the kernel applies whole or not at all, built against the
// generation this plane last saw (require_generation): when another writer changed the ruleset in
// between, the kernel refuses it (ERESTART) and the model hears EAGAIN, reloads and tries again.
// The plane keeps a cache of what the table holds (rule order, handles, runs) so that a change is
// a few messages; the cache is rebuilt from the kernel by load(), and any batch that fails leaves
// it marked stale until then.
#include "platform/linux/nft_plane.h"

#include "core/misc.h"
#include "platform/linux/rtnl.h"
#include "platform/rule_view.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace trelk {

using namespace nft;
using nftplane::FoldKind;

namespace {

// User-data items of our own (nft shows none of them and keeps them).
constexpr uint8_t kItemChunk = kUdataRecord;  // bytes of a record
// For a rule record the item is 16 bytes: kind at 0, rule id at 1, part at 9, parts at 10, state
// tag at 11, number of own sets at 15. For a table entry it is 9 bytes: kind at 0, table number at
// 1, part at 5, parts at 6, full length at 7. load_locked() reads by these offsets, so writer and
// reader change together.
constexpr uint8_t kItemMeta = 0xc2;           // what the record is: kind, key, part of parts ...
// One kind byte, then an 8-byte id: the rule's id for a linear rule, the run's id for an entry,
// the segment's number for a link. An entry goes on with the fold kind at 9, the set at 10 and the
// id of the run's first member at 11, which makes 19 bytes.
constexpr uint8_t kItemOwner = 0xc3;          // whose execution a rule of a segment is

// Record kinds (kItemMeta) and owner kinds (kItemOwner).
constexpr uint8_t kMetaRule = 1, kMetaTable = 4;  // 2 and 3 were pipe and flow-set records
constexpr uint8_t kOwnLinear = 1, kOwnEntry = 2, kOwnLink = 3;

// A record chunk leaves room in the 256 bytes for the meta item and both item headers.
constexpr size_t kChunk = 232;
// Plan::elements() and Plan::del_elements() cut longer lists into messages of this size. The
// pieces stay in one batch, so the kernel still applies them together.
constexpr size_t kElems = 512;  // elements per message

// Records are spread over chains of 256 rule numbers each (rec0 ... rec255), table entries one
// chain per table (tbl0...):
// the kernel rewrites the whole of a chain's rules at every commit that touches it, so no chain
// may grow with the number of clients.
std::string rec_chain(uint16_t num) { return "rec" + std::to_string(num >> 8); }
std::string tbl_chain(uint16_t tbl) { return "tbl" + std::to_string(tbl); }
// The number after a chain name's prefix, or -1.
long chain_number(const std::string& name, const char* prefix) {
    // Answers the number for a name such as "rec12" (12) and -1 for "rec" alone or "recx". At most
    // six digits are taken, which keeps std::stol within its range whatever chains someone else
    // put in the table.
    const size_t n = strlen(prefix);
    if (name.size() <= n || name.compare(0, n, prefix) != 0) return -1;
    if (!std::all_of(name.begin() + n, name.end(), ::isdigit) || name.size() - n > 6) return -1;
    return std::stol(name.substr(n));
}
constexpr const char* kCtChain = "ct";
// Holds one 4-byte big-endian key per enabled rule set. guard() looks the rule's set up here, so
// enabling or disabling a set changes one element and leaves the rules alone.
constexpr const char* kSetsOn = "sets_on";
// Holds the key 1 while the firewall is on and is empty while it is off; the base chains test it
// before they jump to segment 0.
constexpr const char* kEnabled = "enabled";
constexpr const char* kConfig = "config";
// Verdict map from a keep-state rule's tag to a goto into that rule's state chain.
constexpr const char* kStates = "states";
constexpr const char* kTcpUdp = "tcpudp";
// Keys are two 4-byte fields (a, c) with a < c, both below 256; `eq8` holds the pairs with equal
// halves. They stand in for comparing two registers, since a cmp expression compares a register
// with a constant.
constexpr const char* kLt8 = "lt8";
constexpr const char* kEq8 = "eq8";
constexpr uint32_t kConfigOnePass = 1;

// Lowest byte first whatever the host's order, so the user data reads the same through get_u64().
void put_u64(Bytes& b, uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put_u32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Bytes past the end of the item read as zero, so a short item gives a small number and no read
// beyond the buffer.
uint64_t get_u64(const Bytes& b, size_t off) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | (off + i < b.size() ? b[off + i] : 0);
    return v;
}
uint32_t get_u32(const Bytes& b, size_t off) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | (off + i < b.size() ? b[off + i] : 0);
    return v;
}

std::string run_chain(uint32_t r) { return "fold" + std::to_string(r); }
// Run 7 has the maps `fold7s` and `fold7d` for the values of source and destination addresses, and
// `fold7sc` and `fold7dc` for their counters.
std::string run_map(uint32_t r, bool src, bool counters) {
    return run_chain(r) + (src ? "s" : "d") + (counters ? "c" : "");
}
std::string state_chain(uint32_t tag) { return "state" + std::to_string(tag); }
// The name is `t` and digits alone. load_locked() recognises table maps by that shape, which keeps
// it from taking `tcpudp` for one.
std::string table_map_name(uint16_t t) { return "t" + std::to_string(t); }

Element key_elem(Bytes k) {
    Element e;
    e.key = std::move(k);
    return e;
}

// Lengths 0 and 32 are answered apart: for 0 the shift would be by the full 32 bits, which is
// undefined. A length of 24 gives 0xffffff00.
uint32_t prefix_mask(int len) { return len <= 0 ? 0 : len >= 32 ? 0xffffffffu : ~((1u << (32 - len)) - 1); }

bool has_opcode(const std::vector<uint8_t>& rec, uint8_t op) {
    RuleView v = rule_view_decode(rec);
    for (const RuleInsn& in : v)
        if (in.opcode == op) return true;
    return false;
}

}  // namespace

// One batch being built, and what to do with the handles the kernel gives its new rules.
class NftDataPlane::Plan {
public:
    explicit Plan(Session& s) : b(s) {}
    Batch b;
    // Pairs of a message's index in the batch and the function that takes the handle echoed for
    // it. commit() runs them in the order they were added, after the kernel has accepted the
    // batch.
    std::vector<std::pair<size_t, std::function<void(uint64_t)>>> sinks;
    std::set<uint32_t> entries;  // runs whose entry rule is written again before the commit

    // The echo is asked for only when there is a sink to receive the handle. Sinks run after the
    // batch is built, so they must capture ids or storage that is still in place at commit.
    void rule(std::string_view chain, const std::vector<Expr>& e, const UserData& ud, Position pos,
              std::function<void(uint64_t)> sink) {
        size_t i = b.add_rule(chain, e, ud, pos, static_cast<bool>(sink));
        if (sink) sinks.emplace_back(i, std::move(sink));
    }
    // An empty list adds no message at all. With 1000 elements two messages go out, of 512 and
    // 488.
    void elements(std::string_view set, MapData data, const std::vector<Element>& els) {
        for (size_t i = 0; i < els.size(); i += kElems) {
            std::vector<Element> part(els.begin() + i, els.begin() + std::min(els.size(), i + kElems));
            b.add_elements(set, data, part);
        }
    }
    void del_elements(std::string_view set, const std::vector<Element>& els) {
        for (size_t i = 0; i < els.size(); i += kElems) {
            std::vector<Element> part(els.begin() + i, els.begin() + std::min(els.size(), i + kElems));
            b.del_elements(set, std::span<const Element>(part));
        }
    }
};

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

// The letter and sixteen hex digits, zero padded: 17 characters and the NUL, within the 24-byte
// buffer. The name comes from the id alone, so counters can be read without looking at the cached
// rules.
std::string NftDataPlane::counter_name(RuleId id) {
    char buf[24];
    snprintf(buf, sizeof buf, "c%016" PRIx64, id);
    return buf;
}

// ---------------------------------------------------------------------------------------------
// Generation and commits.

uint64_t NftDataPlane::generation() {
    // The table's part in the low 40 bits, the shaper's above; a table moved under us gives a
    // token that never repeats.
    const uint64_t t = table_generation();
    // The top bit marks a token from dirty(). It is passed on whole, because masking it to 40 bits
    // could make it equal to an ordinary token.
    if (t >> 63) return t;
    // The shaper's part is cut to 23 bits and fills bits 40 to 62, so bit 63 stays clear in an
    // ordinary token. With the table at 5 and the shaper at 2 the answer is (2 << 40) | 5.
    return (t & ((uint64_t(1) << 40) - 1)) | ((shaper_->generation() & 0x7fffff) << 40);
}

// Answers vgen_, the plane's own version number, for as long as the cache is known to match the
// kernel, and a dirty token otherwise. It has side effects: it takes the announcements heard so
// far, may move cache_gen_ forward, and marks the cache stale when the table moved.
uint64_t NftDataPlane::table_generation() {
    // The sequence number goes up at each call, so two dirty tokens differ and a caller comparing
    // them sees a change every time until load() has succeeded.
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
        // With announcements lost it cannot be told whose table a commit changed, so a different
        // generation counts as a move of ours, as does a failure to read it.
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

// The gate before a change is built. A stale cache answers EAGAIN, so the caller reloads; segments
// that load_locked() found with rules missing are laid out again first, in a batch of their own,
// so the change that follows starts from known handles.
int NftDataPlane::check_fresh() {
    if (stale_) return EAGAIN;
    if (broken_.empty()) return 0;
    Plan p(s_);
    std::set<uint16_t> segs;
    // Only segments whose chain load_locked() saw are laid out again; the others are dropped from
    // the list.
    for (uint16_t seg : broken_)
        if (segs_.count(seg)) segs.insert(seg);
    broken_.clear();
    if (int e = rebuild_segments(p, segs)) return e;
    syslog_fmt(LOG_TYPE_WRN, "rules of table %s were missing from their chains and were made again",
               s_.table().c_str());
    return commit(p);
}

// Sends the plan and brings the cache in line with the answer. The cache was already altered while
// the plan was being built, so a refusal cannot be undone here: stale_ is set and load() has to
// rebuild it. ERESTART, another writer's commit in between, becomes EAGAIN and is not logged.
int NftDataPlane::commit(Plan& p) {
    // Ids made by next_id() are numbered from 0 within a batch; the next batch has another
    // generation in their upper bits.
    id_index_ = 0;
    // An entry names its run's first member: written once per batch, however often it changed.
    for (uint32_t rid : p.entries) {
        auto f = runs_.find(rid);
        // Passed over are runs deleted later in the same plan, and runs whose entry has no handle
        // yet because the plan itself creates it: there is nothing in the kernel to replace.
        if (f == runs_.end() || f->second.entry == 0) continue;
        write_entry(p, f->second, Position{Where::replace, f->second.entry});
    }
    p.entries.clear();
    // A change that came to nothing leaves the generation and vgen_ as they are.
    if (p.b.size() == 0) return 0;
    p.b.require_generation(cache_gen_);
    BatchResult r = p.b.commit();
    if (r.error) {
        stale_ = true;
        if (r.error != ERESTART)
            syslog_fmt(LOG_TYPE_ERR, "nftables refused a change of table %s: %s%s%s", s_.table().c_str(),
                       strerror(r.error), r.message.empty() ? "" : ": ", r.message.c_str());
        return r.error == ERESTART ? EAGAIN : r.error;
    }
    // A handle of 0 means the rule exists in the kernel but cannot be named by us. The batch
    // stands and the call still succeeds; the stale mark makes the next change wait for load(),
    // which reads the handles.
    for (auto& [i, sink] : p.sinks) {
        if (i >= r.handles.size() || r.handles[i] == 0) stale_ = true;  // an echo was lost
        if (i < r.handles.size()) sink(r.handles[i]);
    }
    // A commit raises the kernel's generation by one and passes over 0 when it wraps, so the
    // number after 0xffffffff is 1. next_id() predicts it the same way.
    uint32_t expected = cache_gen_ + 1;
    if (expected == 0) expected = 1;
    cache_gen_ = expected;
    ++vgen_;
    // Set only when the generation reported is the one expected. If it is another, someone may
    // have committed after us, and the next table_generation() checks the announcements instead of
    // answering at once.
    just_committed_ = r.generation == expected;
    return 0;
}

// Builds the id from the generation this batch will make and a 16-bit index. With cache_gen_ at 41
// the first id is (42 << 16) | 0 = 2752512. Only one batch can succeed from generation 41, because
// the kernel refuses others through require_generation(), so two writers do not end up with the
// same id.
RuleId NftDataPlane::next_id() {
    uint32_t g = cache_gen_ + 1;
    if (g == 0) g = 1;
    return (uint64_t(g) << 16) | (id_index_++ & 0xffff);
}

// ---------------------------------------------------------------------------------------------
// The table's fixed part.

void NftDataPlane::skeleton(Plan& p) {
    // The order of messages matters, as the kernel resolves names while it works through the
    // batch: the table comes first, then chains and sets, then elements, and last the rules that
    // look up the sets and jump to segment 0.
    Batch& b = p.b;
    b.add_table();
    for (Hook h : {Hook::forward, Hook::input, Hook::output})
        b.add_base_chain(h == Hook::forward ? "forward"
                         : h == Hook::input ? "input"
                                            : "output",
                         h, 0, Policy::accept);
    b.add_chain(kCtChain);
    b.add_chain(seg_chain(0));
    b.add_set({kSetsOn, MapData::none, 32});
    b.add_set({kEnabled, MapData::none, 1});
    b.add_set({kConfig, MapData::value32, 4});
    SetSpec states{kStates, MapData::verdict};
    b.add_set(states);
    SetSpec tu{kTcpUdp};
    tu.key_len = 1;
    b.add_set(tu);
    // The key is 8 bytes because a concatenation takes a whole 4-byte register for each field,
    // though the values compared here fit in one byte.
    SetSpec lt{kLt8};
    lt.key_len = 8;
    SetSpec eq{kEq8};
    eq.key_len = 8;
    b.add_set(lt);
    b.add_set(eq);
    std::vector<Element> on;
    // The element for RESVD_SET goes in too, although guard() gives rules of that set no lookup;
    // load_locked() clears its bit in any case.
    for (uint32_t n = 0; n <= RESVD_SET; ++n)
        if (!(disabled_ & (1u << n))) on.push_back(key_elem(be32(n)));
    p.elements(kSetsOn, MapData::none, on);
    if (enabled_) p.elements(kEnabled, MapData::none, {key_elem(be32(1))});
    Element op;
    op.key = be32(kConfigOnePass);
    op.value = one_pass_ ? 1 : 0;
    p.elements(kConfig, MapData::value32, {op});
    p.elements(kTcpUdp, MapData::none, {key_elem(u8(IPPROTO_TCP)), key_elem(u8(IPPROTO_UDP))});
    // Builds 256 equal pairs and 256 * 255 / 2 = 32640 ordered pairs, the latter sent in 64
    // messages. They are made once with the table and shared by the runs, whatever number of rules
    // there is.
    std::vector<Element> lts, eqs;
    for (uint32_t a = 0; a < 256; ++a) {
        Bytes k = be32(a);
        Bytes kk = k;
        kk.insert(kk.end(), k.begin(), k.end());
        eqs.push_back(key_elem(kk));
        for (uint32_t c = a + 1; c < 256; ++c) {
            Bytes x = k, y = be32(c);
            x.insert(x.end(), y.begin(), y.end());
            lts.push_back(key_elem(x));
        }
    }
    p.elements(kLt8, MapData::none, lts);
    p.elements(kEq8, MapData::none, eqs);
    // Connection tracking on in the namespace: an expression that needs it, never evaluated.
    b.add_rule(kCtChain, std::vector<Expr>{ct(CtKey::state, Reg::r1)});
    // The constant 1 is looked up in `enabled`. While that set is empty the lookup fails, the jump
    // is not taken and the base chain's accept policy decides, so switching the firewall off
    // leaves the rules in place.
    const std::vector<Expr> enter = {immediate(Reg::r1, be32(1)), lookup(Reg::r1, kEnabled),
                                     jump(seg_chain(0))};
    for (const char* c : {"forward", "input", "output"}) b.add_rule(c, enter);
    segs_[0] = Segment{};
    have_table_ = true;
}

// ---------------------------------------------------------------------------------------------
// Helpers of the layout.

uint16_t NftDataPlane::segment_of(uint16_t num) const {
    // The segment with the highest first number not above num. With segments starting at 0, 1000
    // and 5000, rule 1000 and rule 4999 are both in segment 1000, and rule 5000 is in its own.
    // With no segments yet the answer is 0.
    auto it = segs_.upper_bound(num);
    return it == segs_.begin() ? 0 : std::prev(it)->first;
}

// Expressions put in front of a rule so that it acts only while its set is enabled. They overwrite
// r1, so whatever the rule needs there must be loaded after them. The reserved set cannot be
// disabled and needs no test.
std::vector<Expr> NftDataPlane::guard(uint8_t set) const {
    if (set == RESVD_SET) return {};
    return {immediate(Reg::r1, be32(set)), lookup(Reg::r1, kSetsOn)};
}

nftplane::RuleContext NftDataPlane::context(const Rec& r) const {
    nftplane::RuleContext c;
    c.counter = counter_name(r.id);
    char pre[32];
    // drop_record() rebuilds the names of the rule's sets from this same prefix and a running
    // index, so the two formats have to stay alike.
    snprintf(pre, sizeof pre, "r%016" PRIx64 "_", r.id);
    c.set_prefix = pre;
    c.one_pass = one_pass_;
    c.state_tag = r.tag;
    c.states_map = kStates;
    c.segment_chain = [this](uint16_t n) { return seg_chain(n); };
    c.table_map = [](uint16_t t) { return table_map_name(t); };
    c.guard = guard(r.set);
    return c;
}

// Tells whether a match ends the packet's pass. For a shaping rule that depends on one_pass, which
// is why a change of that setting lays out every segment again.
bool NftDataPlane::terminal(FoldKind k) const {
    return k == FoldKind::allow || k == FoldKind::deny || (k == FoldKind::shape && one_pass_);
}

// A run is one entry rule in one segment with one guard, so its members share kind, set and
// segment. Rule numbers rank the members and must differ. Where a match does not end the pass, an
// address may occur once per direction: two count rules for one source would both have to count,
// and a map holds one counter per key. Where it does end the pass, the later one is merely
// shadowed.
bool NftDataPlane::can_join(const Run& run, const Rec& r) const {
    if (!r.fold || r.fold->kind != run.kind || r.set != run.set || segment_of(r.num) != run.seg) return false;
    if (run.members.count(r.num)) return false;
    if (terminal(run.kind)) return true;
    return run.keys[r.fold->src ? 1 : 0].count(r.fold->addr) == 0;
}

// Finds the handle after which a rule at `it` has to be inserted: walking back, the entry of the
// nearest run or the last kernel rule of the nearest linear rule. 0 means nothing of the segment
// comes before it, and callers then prepend.
uint64_t NftDataPlane::anchor_before(It it, uint16_t seg) const {
    while (it != order_.begin()) {
        --it;
        if (segment_of(it->num) != seg) return 0;
        // A whole run is a single rule in the segment's chain, so its entry stands for whichever
        // of its members comes just before.
        if (it->run) return runs_.at(it->run).entry;
        if (!it->exec.empty()) return it->exec.back();
    }
    return 0;
}

static UserData owner_data(uint8_t kind, uint64_t id, const Bytes& extra = {}) {
    Bytes v{kind};
    put_u64(v, id);
    v.insert(v.end(), extra.begin(), extra.end());
    return {UdataItem{kItemOwner, v}};
}

// ---------------------------------------------------------------------------------------------
// Records in the kernel.

void NftDataPlane::ensure_chain(Plan& p, const std::string& name) {
    // The name is entered while the plan is being built, so a second record in the same batch does
    // not create the chain twice. If the batch fails, load_locked() fills chains_ again from the
    // kernel.
    if (chains_.insert(name).second) p.b.add_chain(name);
}

// Stores the rule's record as user data of rules without expressions, cut in chunks. r.tag and
// r.nsets go into the meta item, so both must have their final values before this is called.
void NftDataPlane::add_record(Plan& p, Rec& r, uint64_t after_handle, bool at_front) {
    ensure_chain(p, rec_chain(r.num));
    // Rounded up, and one part even for an empty record. 500 bytes make three parts of 232, 232
    // and 36.
    const size_t parts = std::max<size_t>(1, (r.rec.size() + kChunk - 1) / kChunk);
    r.rec_handles.assign(parts, 0);
    const RuleId id = r.id;
    // Added in reverse, each right after the same anchor, so they end up in order.
    for (size_t k = parts; k-- > 0;) {
        Bytes meta{kMetaRule};
        put_u64(meta, r.id);
        meta.push_back(static_cast<uint8_t>(k));
        meta.push_back(static_cast<uint8_t>(parts));
        put_u32(meta, r.tag);
        meta.push_back(r.nsets);
        size_t from = k * kChunk, to = std::min(r.rec.size(), from + kChunk);
        UserData ud{UdataItem{kItemChunk, Bytes(r.rec.begin() + from, r.rec.begin() + to)},
                    UdataItem{kItemMeta, meta}};
        Position pos = at_front || after_handle == 0 ? Position{Where::prepend, 0}
                                                     : Position{Where::after, after_handle};
        // The sink finds the record by id instead of keeping a reference, and checks the part's
        // index, so it does nothing if the record is gone or has fewer parts by then.
        p.rule(rec_chain(r.num), {}, ud, pos, [this, id, k](uint64_t h) {
            auto f = by_id_.find(id);
            if (f != by_id_.end() && k < f->second->rec_handles.size()) f->second->rec_handles[k] = h;
        });
    }
}

// Removes what belongs to one rule alone. The rules in the segment that use these objects must
// have been deleted earlier in the batch, because the kernel does not delete a set, chain or
// counter that is still referenced. counters_take() keeps the counter to read it afterwards.
void NftDataPlane::drop_record(Plan& p, Rec& r, bool keep_counter) {
    for (uint64_t h : r.rec_handles) p.b.del_rule(rec_chain(r.num), h);
    for (unsigned k = 0; k < r.nsets; ++k) {
        char name[40];
        snprintf(name, sizeof name, "r%016" PRIx64 "_%u", r.id, k);
        p.b.del_set(name);
    }
    // The map element goes first, since its goto refers to the state chain; the chain's rules go
    // next, and then the empty chain can be deleted.
    if (r.tag) {
        Element e;
        e.key = host32(r.tag);
        p.b.del_elements(kStates, std::span<const Element>(&e, 1));
        p.b.flush_chain(state_chain(r.tag));
        p.b.del_chain(state_chain(r.tag));
    }
    if (!keep_counter) p.b.del_counter(counter_name(r.id));
}

// Stores `len` bytes under `key`, appended part after part. Zeros at the end are cut off and the
// full length is kept in the meta item: the last field of a table entry is a 4-byte value, so on a
// little-endian host a value of 5 ends in three zeros and 8 of the 11 bytes are stored.
int NftDataPlane::put_blob(Plan& p, const std::string& chain, uint8_t kind, uint32_t key, const void* data,
                           size_t len, Blob& into) {
    ensure_chain(p, chain);
    const auto* d = static_cast<const uint8_t*>(data);
    into.bytes.assign(d, d + len);
    // Records of the shaper are mostly zeros at their end: kept without them, with their length.
    size_t used = len;
    while (used > 0 && d[used - 1] == 0) --used;
    const size_t parts = std::max<size_t>(1, (used + kChunk - 1) / kChunk);
    into.handles.assign(parts, 0);
    for (size_t k = 0; k < parts; ++k) {
        Bytes meta{kind};
        put_u32(meta, key);
        meta.push_back(static_cast<uint8_t>(k));
        meta.push_back(static_cast<uint8_t>(parts));
        meta.push_back(static_cast<uint8_t>(len));
        meta.push_back(static_cast<uint8_t>(len >> 8));
        size_t from = k * kChunk, to = std::min(used, from + kChunk);
        UserData ud{UdataItem{kItemChunk, Bytes(d + from, d + to)}, UdataItem{kItemMeta, meta}};
        // The sink writes straight into this vector, so the blob must stay where it is, and its
        // handles must not be resized, until the commit is over.
        uint64_t* slot = &into.handles[k];
        p.rule(chain, {}, ud, Position{}, [slot](uint64_t h) { *slot = h; });
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Linear rules.

int NftDataPlane::place_linear(Plan& p, Rec& r, It it, bool make_sets) {
    nftplane::RuleTranslation t;
    std::string why;
    if (nftplane::translate_rule(r.rec, context(r), prio_of(r), &t, &why) != 0) {
        syslog_fmt(LOG_TYPE_ERR, "%s is not supported on the linux platform", why.c_str());
        return EINVAL;
    }
    // The maps the rule looks up must exist before the rule is added.
    for (uint16_t tbl : t.tables) ensure_table_map(p, tbl);
    if (make_sets) own_objects(p, r, t);
    if (t.rules.empty()) t.rules.push_back(never(r.set));
    const uint16_t seg = segment_of(r.num);
    const uint64_t anchor = anchor_before(it, seg);
    const RuleId id = r.id;
    r.run = 0;
    r.exec.assign(t.rules.size(), 0);
    // Inserted last to first, each right after the same anchor. With rules 0, 1, 2 and anchor A
    // the chain goes from A 2 to A 1 2 to A 0 1 2. Prepending works out the same way.
    for (size_t k = t.rules.size(); k-- > 0;) {
        Position pos = anchor ? Position{Where::after, anchor} : Position{Where::prepend, 0};
        p.rule(seg_chain(seg), t.rules[k], owner_data(kOwnLinear, id), pos, [this, id, k](uint64_t h) {
            auto f = by_id_.find(id);
            if (f != by_id_.end() && k < f->second->exec.size()) f->second->exec[k] = h;
        });
    }
    return 0;
}

void NftDataPlane::own_objects(Plan& p, Rec& r, const nftplane::RuleTranslation& t) {
    // What a linear rule has of its own besides its rules, made once when it is added (a rule
    // laid out again keeps them): its sets, and a keep-state rule's state chain.
    for (const auto& s : t.sets) {
        p.b.add_set(s.spec);
        if (!s.elements.empty()) p.elements(s.spec.name, s.spec.data, s.elements);
    }
    // Kept in the record's meta item: after a reload this count is how drop_record() knows which
    // sets to delete.
    r.nsets = static_cast<uint8_t>(t.sets.size());
    if (t.keep_state) {
        // The chain has to exist before the element in `states` whose verdict goes to it.
        p.b.add_chain(state_chain(r.tag));
        for (const auto& sr : t.state_rules) p.b.add_rule(state_chain(r.tag), sr);
        Element e;
        e.key = host32(r.tag);
        e.verdict = Verdict{VerdictKind::go_to, state_chain(r.tag)};
        p.elements(kStates, MapData::verdict, {e});
    }
}

// For a rule that rebuild_segments() will lay out: that function writes rules but makes no sets or
// state chains, taking them to exist already. It is therefore called before the rebuild, in the
// same plan.
void NftDataPlane::make_own_objects(Plan& p, Rec& r) {
    nftplane::RuleTranslation t;
    std::string why;
    if (nftplane::translate_rule(r.rec, context(r), prio_of(r), &t, &why) == 0) own_objects(p, r, t);
}

// Deletes by handle, so r.exec must hold what the kernel last gave. For a member of a run the list
// is empty and nothing is sent.
void NftDataPlane::unplace_linear(Plan& p, Rec& r) {
    const uint16_t seg = segment_of(r.num);
    for (uint64_t h : r.exec) p.b.del_rule(seg_chain(seg), h);
    r.exec.clear();
}

// ---------------------------------------------------------------------------------------------
// Runs.

void NftDataPlane::fold_rules(Plan& p, const Run& run) {
    // Register use within a run's chain: r1 holds the address looked up, reg32(4..6) the source
    // entry's three words, reg32(8..10) the destination entry's, and reg32(12..15) the pairs of
    // rank bytes being compared. A map lookup that finds nothing ends the rule it is in, and the
    // kernel goes on with the next one.
    const std::string ch = run_chain(run.id);
    const std::string s = run_map(run.id, true, false), d = run_map(run.id, false, false);
    const std::string sc = run_map(run.id, true, true), dc = run_map(run.id, false, true);
    const bool shape = run.kind == FoldKind::shape;
    auto saddr = [] { return ip_saddr(Reg::r1); };
    auto daddr = [] { return ip_daddr(Reg::r1); };
    // The values: [priority, rank's high byte, rank's low byte] for the source entry at reg32(4..6)
    // and for the destination entry at reg32(8..10).
    auto both = [&] {
        // Goes past these four expressions only when both the source and the destination address
        // have an entry in the run.
        return std::vector<Expr>{saddr(), map_lookup(Reg::r1, s, reg32(4)), daddr(),
                                 map_lookup(Reg::r1, d, reg32(8))};
    };
    auto verdict_of = [&]() -> std::vector<Expr> {
        switch (run.kind) {
        case FoldKind::allow:
            return {accept()};
        case FoldKind::deny:
            return {drop()};
        case FoldKind::shape:
            return one_pass_ ? std::vector<Expr>{accept()} : std::vector<Expr>{};
        case FoldKind::count:
            return {};
        }
        return {};
    };
    // Counts on the matching member and applies the run's action. The lookup in the counter map is
    // a match test as well: for an address without an element the rule stops there, before the
    // class or the verdict. For shaping, the class must already be in the register, put there by
    // both() or found_then_act().
    auto act = [&](bool src) {
        std::vector<Expr> e{src ? saddr() : daddr(), counter_map(Reg::r1, src ? sc : dc)};
        if (shape) e.push_back(meta_set(MetaKey::priority, src ? reg32(4) : reg32(8)));
        auto v = verdict_of();
        e.insert(e.end(), v.begin(), v.end());
        return e;
    };
    // "first before second" for the ranks at reg32(a+1, a+2) and reg32(b+1, b+2).
    auto before = [&](unsigned a, unsigned b, bool by_low) {
        // Rule numbers are compared a byte at a time, by two rules: one for a smaller high byte,
        // one (by_low) for equal high bytes and a smaller low byte. Number 300 is (1, 44) and 500
        // is (1, 244): the first rule fails on (1, 1), the second finds (1, 1) in eq8 and (44,
        // 244) in lt8.
        std::vector<Expr> e = both();
        // The lookup reads its 8-byte key from neighbouring registers, so the two bytes to compare
        // are first brought side by side.
        e.push_back(copy(reg32(a + 1), reg32(12), 4));
        e.push_back(copy(reg32(b + 1), reg32(13), 4));
        if (!by_low) {
            e.push_back(lookup(reg32(12), kLt8));
        } else {
            e.push_back(lookup(reg32(12), kEq8));
            e.push_back(copy(reg32(a + 2), reg32(14), 4));
            e.push_back(copy(reg32(b + 2), reg32(15), 4));
            e.push_back(lookup(reg32(14), kLt8));
        }
        return e;
    };
    // The source (or destination) entry's values read into reg32(4..6) (or 8..10), then its action.
    auto found_then_act = [&](bool src) {
        std::vector<Expr> e{src ? saddr() : daddr(), map_lookup(Reg::r1, src ? s : d, reg32(src ? 4 : 8))};
        auto a = act(src);
        e.insert(e.end(), a.begin(), a.end());
        return e;
    };
    auto add = [&](std::vector<Expr> e) { p.b.add_rule(ch, e); };
    if (terminal(run.kind)) {
        // Only the first match acts: the source entry when both match and it ranks first, else
        // the destination entry when it matches, else the source entry.
        for (bool by_low : {false, true}) {
            // If this rule matches, its verdict ends the pass and the rules below are not reached.
            // Equal ranks need no case, as can_join() admits a rule number once per run.
            std::vector<Expr> e = before(4, 8, by_low);
            auto a = act(true);
            e.insert(e.end(), a.begin(), a.end());
            add(e);
        }
        // A shaping member needs its class read from the value map before the action; for allow
        // and deny the counter map alone is enough.
        if (shape) {
            add(found_then_act(false));
            add(found_then_act(true));
        } else {
            add(act(false));
            add(act(true));
        }
        return;
    }
    // Both entries act, in rank order; order only matters for the class, which the later one
    // sets.
    if (shape) {
        // Both entries count here, and the destination's class overwrites the source's, which is
        // right when the source rule has the lower number. For destination rule 100 and source
        // rule 200, the two rules added last find 100 before 200 and set the source's class again
        // without counting twice.
        add(found_then_act(true));
        add(found_then_act(false));
        for (bool by_low : {false, true}) {
            // The destination entry ranked first: the source entry's class is the last one set.
            std::vector<Expr> f = before(8, 4, by_low);
            f.push_back(meta_set(MetaKey::priority, reg32(4)));
            add(f);
        }
    } else {
        add(act(true));
        add(act(false));
    }
}

// Twelve bytes, the data_len that make_run_objects() gives the map. Rule 1000 becomes its class in
// host order, which meta priority expects, followed by big-endian 3 and 232, since 1000 = 3 * 256
// + 232.
nft::Element NftDataPlane::value_element(const Run& run, const Rec& r) const {
    // [class, rank's high byte, rank's low byte]: what the run's rules read at reg32(4..6) or
    // reg32(8..10).
    Element v;
    v.addr = r.fold->addr;
    uint32_t prio = run.kind == FoldKind::shape ? r.prio : 0;
    v.data = host32(prio);
    Bytes hi = be32(r.num >> 8), lo = be32(r.num & 0xff);
    v.data.insert(v.data.end(), hi.begin(), hi.end());
    v.data.insert(v.data.end(), lo.begin(), lo.end());
    return v;
}

std::vector<Expr> NftDataPlane::never(uint8_t set) const {
    // A rule that matches nothing still holds its place, so the layout can be read back.
    std::vector<Expr> e = guard(set);
    // 0 is compared with 1. Without such a rule the record would have no handle in its segment,
    // and load_locked() would count its rules as missing.
    e.push_back(immediate(Reg::r1, be32(0)));
    e.push_back(cmp(Reg::r1, CmpOp::eq, be32(1)));
    return e;
}

// Adds or deletes the pair of elements, value and counter, that make an address match in the run.
// Only the member with the lowest number for that address has them. To add, run.keys must already
// be in its new state; to delete, the elements must be in the kernel, or the whole batch is
// refused.
void NftDataPlane::effective_elements(Plan& p, Run& run, bool src, uint32_t addr, bool add) {
    const std::string m = run_map(run.id, src, false), mc = run_map(run.id, src, true);
    Element k;
    k.addr = addr;
    if (!add) {
        p.b.del_elements(m, std::span<const Element>(&k, 1));
        p.b.del_elements(mc, std::span<const Element>(&k, 1));
        return;
    }
    const auto& km = run.keys[src ? 1 : 0].at(addr);
    const Rec& r = *by_id_.at(km.begin()->second);
    Element v = value_element(run, r);
    p.b.add_elements(m, MapData::bytes, std::span<const Element>(&v, 1));
    Element c = k;
    c.object = counter_name(r.id);
    p.b.add_elements(mc, MapData::counter, std::span<const Element>(&c, 1));
}

// The entry jumps to the run's chain for IPv4 packets of an enabled set; the chain reads addresses
// at IPv4 offsets and relies on that test. The user data carries the kind, the set and the first
// member, from which load_locked() restores the run without any list of members.
void NftDataPlane::write_entry(Plan& p, Run& run, Position pos) {
    std::vector<Expr> e = guard(run.set);
    auto v4 = is_ipv4();
    e.insert(e.end(), v4.begin(), v4.end());
    e.push_back(jump(run_chain(run.id)));
    Bytes extra{static_cast<uint8_t>(run.kind), run.set};
    put_u64(extra, run.first);
    const uint32_t id = run.id;
    p.rule(seg_chain(run.seg), e, owner_data(kOwnEntry, run.id, extra), pos, [this, id](uint64_t h) {
        auto f = runs_.find(id);
        if (f != runs_.end()) f->second.entry = h;
    });
}

// A rewrite is only noted here and done by commit(), from the run's state at that time, so several
// changes in one plan cost one message. A new entry is written at once, as its place in the chain
// depends on the anchor.
void NftDataPlane::put_entry(Plan& p, Run& run, uint64_t anchor, bool replace) {
    if (replace) {
        p.entries.insert(run.id);
        return;
    }
    write_entry(p, run, anchor ? Position{Where::after, anchor} : Position{Where::prepend, 0});
}

// Adds a member whose fit can_join() has confirmed. With rule 200 already holding a source
// address, rule 100 for the same source takes over its elements, while rule 300 changes only the
// cache.
void NftDataPlane::join_run(Plan& p, Run& run, Rec& r) {
    r.run = run.id;
    run.members[r.num] = r.id;
    const bool src = r.fold->src;
    auto& km = run.keys[src ? 1 : 0][r.fold->addr];
    const bool had = !km.empty();
    km[r.num] = r.id;
    if (km.begin()->second == r.id) {
        // The old member's elements are deleted before the new ones go in under the same key.
        if (had) effective_elements(p, run, src, r.fold->addr, false);  // it takes over the key
        effective_elements(p, run, src, r.fold->addr, true);
    }
    // The entry names the first member, and load_locked() starts the run at that record, so a new
    // lowest number means a new entry. In a run just made, first is already this rule and nothing
    // is written.
    if (run.members.begin()->second == r.id && run.first != r.id && run.entry) {
        run.first = r.id;
        put_entry(p, run, 0, true);
    }
}

// Takes a member out and hands its address to the next lowest number, if there is one: when rule
// 100 goes, rule 200 for the same source gets the elements. After the last member the run is
// erased, so the caller's reference to it must not be used again.
void NftDataPlane::leave_run(Plan& p, Run& run, Rec& r) {
    const bool src = r.fold->src;
    auto& keys = run.keys[src ? 1 : 0];
    auto& km = keys[r.fold->addr];
    const bool was = !km.empty() && km.begin()->second == r.id;
    if (was) effective_elements(p, run, src, r.fold->addr, false);
    km.erase(r.num);
    if (km.empty())
        keys.erase(r.fold->addr);
    else if (was)
        effective_elements(p, run, src, r.fold->addr, true);
    run.members.erase(r.num);
    r.run = 0;
    if (run.members.empty()) {
        delete_run(p, run);
        runs_.erase(run.id);
        return;
    }
    if (run.first == r.id) {
        run.first = run.members.begin()->second;
        put_entry(p, run, 0, true);
    }
}

// From the user to the used: the entry that jumps to the chain, the chain's rules that look up the
// maps, the chain itself, then its four maps. The kernel refuses to delete a chain or set while
// something still refers to it.
void NftDataPlane::delete_run(Plan& p, Run& run) {
    if (run.entry) p.b.del_rule(seg_chain(run.seg), run.entry);
    p.b.flush_chain(run_chain(run.id));
    p.b.del_chain(run_chain(run.id));
    for (bool src : {true, false})
        for (bool c : {false, true}) p.b.del_set(run_map(run.id, src, c));
}

// The maps are added before fold_rules(), whose rules name them. They start empty; elements come
// with the members.
void NftDataPlane::make_run_objects(Plan& p, const Run& run) {
    p.b.add_chain(run_chain(run.id));
    for (bool src : {true, false}) {
        SetSpec m{run_map(run.id, src, false), MapData::bytes};
        m.data_len = 12;
        p.b.add_set(m);
        p.b.add_set(SetSpec{run_map(run.id, src, true), MapData::counter});
    }
    fold_rules(p, run);
}

// Starts a run with the rule at `it` as its first member. The chain and maps must exist before the
// entry that jumps there, and the entry's place is taken from the rules before `it`, so it is
// found without the new run itself.
void NftDataPlane::new_run(Plan& p, It it) {
    Rec& r = *it;
    Run run;
    run.id = next_run_++;
    run.kind = r.fold->kind;
    run.set = r.set;
    run.seg = segment_of(r.num);
    run.first = r.id;
    make_run_objects(p, run);
    const uint64_t anchor = anchor_before(it, run.seg);
    auto& stored = runs_[run.id] = std::move(run);
    put_entry(p, stored, anchor, false);
    join_run(p, stored, r);
}

// ---------------------------------------------------------------------------------------------
// Segments.

void NftDataPlane::make_segment(Plan& p, uint16_t seg) {
    // The chain starts without rules and nothing leads to it yet. The caller must rebuild the
    // segment before it as well, so that its link goes here.
    p.b.add_chain(seg_chain(seg));
    segs_[seg] = Segment{};
}

// Ends a segment with a goto to the next one, or with nothing in the last, from where a packet
// returns to the base chain. The link is appended, so it must come after the segment's other
// rules. A goto leaves no return point, so passing through many segments does not deepen the call
// stack.
void NftDataPlane::link_segment(Plan& p, uint16_t seg) {
    auto it = segs_.find(seg);
    auto next = std::next(it);
    it->second.link = 0;
    if (next == segs_.end()) return;
    p.rule(seg_chain(seg), {go_to(seg_chain(next->first))}, owner_data(kOwnLink, seg), Position{},
           [this, seg](uint64_t h) { segs_[seg].link = h; });
}

// Lays out whole segments anew from order_, folding neighbours into runs afresh. It is used where
// a change cannot be made in place, as when a rule falls in the middle of a run. Sets, state
// chains and counters of the rules are kept and must exist. On an error the cache is half
// rewritten.
int NftDataPlane::rebuild_segments(Plan& p, const std::set<uint16_t>& segs) {
    for (uint16_t seg : segs) {
        // The flush removes the entries and links along with the rest, so nothing refers to the
        // run chains any more and they can be deleted just below.
        p.b.flush_chain(seg_chain(seg));
        // Its runs go whole (their entries went with the flush).
        for (auto it = runs_.begin(); it != runs_.end();) {
            if (it->second.seg != seg) {
                ++it;
                continue;
            }
            p.b.flush_chain(run_chain(it->first));
            p.b.del_chain(run_chain(it->first));
            for (bool src : {true, false})
                for (bool c : {false, true}) p.b.del_set(run_map(it->first, src, c));
            it = runs_.erase(it);
        }
    }
    for (auto& r : order_) {
        if (!segs.count(segment_of(r.num))) continue;
        r.exec.clear();
        r.run = 0;
    }
    // Laid out again in order, every unit appended.
    for (uint16_t seg : segs) {
        Run* cur = nullptr;
        std::vector<Element> elems[2][2];  // [src][counters]
        // Elements are gathered for a run and sent when it ends, in messages of up to kElems,
        // instead of two messages per member.
        auto flush_run = [&]() {
            if (!cur) return;
            for (int src = 0; src < 2; ++src) {
                if (!elems[src][0].empty())
                    p.elements(run_map(cur->id, src, false), MapData::bytes, elems[src][0]);
                if (!elems[src][1].empty())
                    p.elements(run_map(cur->id, src, true), MapData::counter, elems[src][1]);
                elems[src][0].clear();
                elems[src][1].clear();
            }
            cur = nullptr;
        };
        for (It it = order_.begin(); it != order_.end(); ++it) {
            Rec& r = *it;
            if (segment_of(r.num) != seg) continue;
            // The current run goes on only while the next record fits it. A rule that is not
            // folded, or that differs in kind or set, closes it, and the elements gathered so far
            // are written.
            if (!(r.fold && cur && can_join(*cur, r))) {
                flush_run();
                if (r.fold) {
                    Run run;
                    // A fresh number: the names of the new chain and maps cannot meet those of the
                    // runs deleted earlier in the same batch.
                    run.id = next_run_++;
                    run.kind = r.fold->kind;
                    run.set = r.set;
                    run.seg = seg;
                    run.first = r.id;
                    make_run_objects(p, run);
                    auto& stored = runs_[run.id] = std::move(run);
                    write_entry(p, stored, Position{});
                    cur = &stored;
                } else {
                    nftplane::RuleTranslation t;
                    std::string why;
                    if (nftplane::translate_rule(r.rec, context(r), prio_of(r), &t, &why) != 0) {
                        syslog_fmt(LOG_TYPE_ERR, "%s is not supported on the linux platform", why.c_str());
                        return EINVAL;
                    }
                    for (uint16_t tbl : t.tables) ensure_table_map(p, tbl);
                    if (t.rules.empty()) t.rules.push_back(never(r.set));
                    const RuleId id = r.id;
                    r.exec.assign(t.rules.size(), 0);
                    for (size_t k = 0; k < t.rules.size(); ++k)
                        p.rule(seg_chain(seg), t.rules[k], owner_data(kOwnLinear, id), Position{},
                               [this, id, k](uint64_t h) {
                                   auto f = by_id_.find(id);
                                   if (f != by_id_.end() && k < f->second->exec.size())
                                       f->second->exec[k] = h;
                               });
                    continue;
                }
            }
            // A member of cur; the lowest rank of each address holds its entries.
            r.run = cur->id;
            cur->members[r.num] = r.id;
            auto& km = cur->keys[r.fold->src ? 1 : 0][r.fold->addr];
            km[r.num] = r.id;
            // Records come in rule order, so the first one seen for an address has the lowest
            // number. Later ones are kept in the cache as shadowed members and get no elements.
            if (km.size() == 1) {
                elems[r.fold->src][0].push_back(value_element(*cur, r));
                Element c;
                c.addr = r.fold->addr;
                c.object = counter_name(r.id);
                elems[r.fold->src][1].push_back(c);
            }
        }
        flush_run();
        // Last of all, so that the goto comes after the segment's rules.
        link_segment(p, seg);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Lookup tables.

void NftDataPlane::ensure_table_map(Plan& p, uint16_t tbl) {
    // An interval map made on first use, either by a rule that looks the table up or by an entry.
    // It may therefore exist with no entries, and then no address matches.
    if (table_maps_.count(tbl)) return;
    SetSpec s{table_map_name(tbl), MapData::value32};
    s.interval = true;
    p.b.add_set(s);
    table_maps_.insert(tbl);
}

// Rewrites the kernel's map of one lookup table from the cached entries, turning overlapping
// prefixes into intervals that do not overlap. The map itself stays even when it becomes empty,
// because rules may refer to it.
int NftDataPlane::refill_table(Plan& p, uint16_t tbl) {
    ensure_table_map(p, tbl);
    p.b.flush_set(table_map_name(tbl));
    auto t = tables_.find(tbl);
    if (t == tables_.end() || t->second.empty()) return 0;
    // Longest prefix first, as the kernel's radix tree answers: the address space cut at every
    // entry's bounds, each piece given the value of the longest entry that covers it.
    const auto& entries = t->second;
    std::vector<uint64_t> points;
    for (const auto& [key, v] : entries) {
        // Computed in 64 bits, since the end of a prefix reaching the top of the address space is
        // 2^32. Take a /1 at address 0 with value 1 and a /2 at address 0 with value 2: the cuts
        // are 0, 0x40000000 and 0x80000000.
        uint64_t lo = key.first, hi = uint64_t(key.first) | (~prefix_mask(key.second) & 0xffffffffu);
        points.push_back(lo);
        points.push_back(hi + 1);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    std::vector<Element> els;
    for (size_t i = 0; i < points.size() && points[i] <= 0xffffffffu; ++i) {
        uint32_t a = static_cast<uint32_t>(points[i]);
        const TableValue* best = nullptr;
        // From the longest prefix down. Between two cuts the covering entries do not change, so
        // the first address of a piece answers for all of it. In the example above the piece at 0
        // finds the /2 and gets 2, the one at 0x40000000 finds the /1 and gets 1, and the one at
        // 0x80000000 finds nothing and is left out.
        for (int ml = 32; ml >= 0 && !best; --ml) {
            auto e = entries.find({a & prefix_mask(ml), static_cast<uint8_t>(ml)});
            if (e != entries.end()) best = &e->second;
        }
        if (!best) continue;
        Element s;
        s.key = be32(a);
        s.value = best->value;
        els.push_back(s);
        uint64_t end = i + 1 < points.size() ? points[i + 1] : uint64_t(1) << 32;
        // The end key is the first address after the piece. A piece that runs to the top has none
        // that fits in 32 bits, and a start without an end covers the rest of the key space.
        if (end <= 0xffffffffu) {
            Element e;
            e.key = be32(static_cast<uint32_t>(end));
            e.flags = kElemIntervalEnd;
            els.push_back(e);
        }
    }
    p.elements(table_map_name(tbl), MapData::value32, els);
    return 0;
}

// Adds an entry or changes the value of an existing one. The entry is stored in the table's own
// chain and the whole map is made again, since one new prefix can split or cover several
// intervals.
int NftDataPlane::table_add(const TableEntry& e) {
    if (int c = check_fresh()) return c;
    Plan p(s_);
    if (!have_table_) skeleton(p);
    auto& slot = tables_[e.tbl][{e.addr, e.masklen}];
    slot.value = e.value;
    // Table number at 0, mask length at 2, address at 3, value at 7. load_locked() takes the
    // fields from the same offsets and accepts a record only if its stored length is 11.
    uint8_t raw[11];
    std::memcpy(raw, &e.tbl, 2);
    raw[2] = e.masklen;
    std::memcpy(raw + 3, &e.addr, 4);
    std::memcpy(raw + 7, &e.value, 4);
    // put_blob() overwrites the list of handles, so the old parts are deleted first. For a new
    // entry the list is empty.
    for (uint64_t h : slot.blob.handles) p.b.del_rule(tbl_chain(e.tbl), h);
    put_blob(p, tbl_chain(e.tbl), kMetaTable, e.tbl, raw, sizeof raw, slot.blob);
    refill_table(p, e.tbl);
    return commit(p);
}

int NftDataPlane::table_delete(const TableEntry& e) {
    if (int c = check_fresh()) return c;
    auto t = tables_.find(e.tbl);
    // An entry that does not exist counts as deleted: the answer is 0 and nothing is sent.
    if (t == tables_.end() || !t->second.count({e.addr, e.masklen})) return 0;
    Plan p(s_);
    for (uint64_t h : t->second[{e.addr, e.masklen}].blob.handles) p.b.del_rule(tbl_chain(e.tbl), h);
    t->second.erase({e.addr, e.masklen});
    refill_table(p, e.tbl);
    if (t->second.empty()) tables_.erase(t);
    return commit(p);
}

int NftDataPlane::table_flush(uint16_t tbl) {
    if (int c = check_fresh()) return c;
    auto t = tables_.find(tbl);
    if (t == tables_.end()) return 0;
    Plan p(s_);
    for (auto& [k, v] : t->second)
        for (uint64_t h : v.blob.handles) p.b.del_rule(tbl_chain(tbl), h);
    // The entries go from the cache first; refill_table() then finds none and just flushes the
    // map.
    tables_.erase(t);
    refill_table(p, tbl);
    return commit(p);
}

// ---------------------------------------------------------------------------------------------
// Rules.

int NftDataPlane::rule_add(const uint8_t* recp, size_t size, RuleId after, RuleId before, RuleId* id) {
    // Everything that can be refused from the record alone is checked before the cache is touched:
    // the class, then the translation. From the insertion into order_ on, a failure leaves the
    // cache ahead of the kernel and marks it stale.
    if (int c = check_fresh()) return c;
    Rec r;
    r.rec.assign(recp, recp + size);
    r.num = rec_get<uint16_t>(recp, offsetof(ip_fw, rulenum));
    r.set = recp[offsetof(ip_fw, set)];
    // Absent when the rule cannot be folded into an address map. shape_of() may still clear it,
    // for a rule sending to a hashed queue.
    r.fold = nftplane::fold_form(r.rec);
    {
        std::string why;
        if (int e = shape_of(r, &why)) {
            syslog_fmt(LOG_TYPE_ERR, "%s", why.c_str());
            return e;
        }
    }
    // A flow handed out for this rule goes again when the rule is not made.
    struct Unheld {
        NftDataPlane* self;
        uint16_t queue;
        bool flow;
        uint32_t addr;
        bool armed = true;
        // Passes held = false, as hold_shape() has not counted this rule: the flow is given back
        // only if no other rule names it.
        ~Unheld() {
            if (armed && queue) self->release_shape(queue, flow, addr, false);
        }
    } unheld{this, r.queue, r.flow, r.flow_addr};
    const bool keep = has_opcode(r.rec, O_KEEP_STATE);
    std::optional<uint16_t> skip;
    if (!r.fold) {
        // Refused before anything changes, with the platform's complaint.
        Rec probe = r;
        probe.id = 1;
        probe.tag = 1;
        nftplane::RuleTranslation t;
        std::string why;
        if (nftplane::translate_rule(probe.rec, context(probe), prio_of(probe), &t, &why) != 0) {
            syslog_fmt(LOG_TYPE_ERR, "%s is not supported on the linux platform", why.c_str());
            return EINVAL;
        }
        skip = t.skip_to;
    }
    // With neither neighbour given the rule goes to the front. A neighbour that is not known means
    // the caller's view is old, and EAGAIN makes it load again.
    It pos = order_.begin();
    if (after != NO_RULE) {
        auto a = by_id_.find(after);
        if (a == by_id_.end()) return EAGAIN;
        pos = std::next(a->second);
    } else if (before != NO_RULE) {
        auto b = by_id_.find(before);
        if (b == by_id_.end()) return EAGAIN;
        pos = b->second;
    }
    Plan p(s_);
    if (!have_table_) skeleton(p);
    r.id = next_id();
    if (keep) r.tag = next_tag_++;
    It it = order_.insert(pos, std::move(r));
    by_id_[it->id] = it;
    Rec& x = *it;
    // Its record goes after the one before it, when that one is kept in the same chain.
    uint64_t rec_after = 0;
    if (it != order_.begin() && rec_chain(std::prev(it)->num) == rec_chain(x.num))
        rec_after = std::prev(it)->rec_handles.back();
    // Before the rules and map elements that refer to the counter by name.
    p.b.add_counter(counter_name(x.id));

    int e = 0;
    const uint16_t seg = segment_of(x.num);
    It prev = it == order_.begin() ? order_.end() : std::prev(it);
    It next = std::next(it);
    auto in_seg = [&](It q) { return q != order_.end() && segment_of(q->num) == seg; };
    // The neighbours belong to the same run, which is one rule in the segment's chain, so there is
    // no position between them. Unless the new rule joins that run, the segment has to be laid out
    // again with the run split in two.
    const bool between_one_run = in_seg(prev) && in_seg(next) && prev->run && prev->run == next->run;
    // A skip jumps to the chain of a segment, so its target must begin one. If the only segment is
    // 0 and rule 100 skips to 500, segment 500 is made and both 0 and 500 are laid out again. The
    // segment that held the target is looked up before the new one exists, or the new one would be
    // found.
    if (skip && *skip > x.num && !segs_.count(*skip)) {
        // A new segment begins at the target: the segment that held it is laid out again, and
        // the rule's own sets are made with it.
        const uint16_t old = segment_of(*skip);
        make_segment(p, *skip);
        make_own_objects(p, x);
        std::set<uint16_t> segs{old, *skip, seg};
        e = rebuild_segments(p, segs);
    } else if (x.fold) {
        // Joining the run before it or the one after costs a few elements; a run of its own costs
        // a chain, four maps and their rules.
        if (in_seg(prev) && prev->run && can_join(runs_.at(prev->run), x)) {
            join_run(p, runs_.at(prev->run), x);
        } else if (!between_one_run && in_seg(next) && next->run && can_join(runs_.at(next->run), x)) {
            join_run(p, runs_.at(next->run), x);
        } else if (between_one_run) {
            e = rebuild_segments(p, {seg});
        } else {
            new_run(p, it);
        }
    } else if (between_one_run) {
        // Its own sets first, then the segment laid out again around it.
        make_own_objects(p, x);
        e = rebuild_segments(p, {seg});
    } else {
        e = place_linear(p, x, it, true);
    }
    // After the layout, because own_objects() has by now set the number of sets that the record
    // stores.
    if (e == 0) add_record(p, x, rec_after, rec_after == 0);
    if (e == 0) e = commit(p);
    if (e != 0) {
        stale_ = true;
        return e;
    }
    // The rule is in the kernel, so its flow is now counted by hold_shape() and no longer given
    // back on return.
    unheld.armed = false;
    hold_shape(x);
    *id = x.id;
    return 0;
}

int NftDataPlane::rules_delete(std::span<const RuleId> ids) { return remove_rules(ids, false); }

// Deletes the rules in one batch. The ids are all checked before anything is altered, so an
// unknown one answers EAGAIN with the cache intact.
int NftDataPlane::remove_rules(std::span<const RuleId> ids, bool keep_counters) {
    if (int c = check_fresh()) return c;
    Plan p(s_);
    // Runs that go whole are deleted whole, not entry by entry.
    std::map<uint32_t, size_t> leaving;
    for (RuleId id : ids) {
        auto f = by_id_.find(id);
        if (f == by_id_.end()) return EAGAIN;
        if (f->second->run) ++leaving[f->second->run];
    }
    for (auto& [rid, n] : leaving) {
        Run& run = runs_.at(rid);
        // A run that loses only some members gives them up one at a time in the loop below,
        // through leave_run(). With 300 of 300 leaving, one deletion of the run replaces hundreds
        // of element messages.
        if (n != run.members.size()) continue;
        delete_run(p, run);
        // With run at 0 and no rules of its own in the segment, the member takes the
        // unplace_linear() path below, which then sends nothing.
        for (auto& [rank, mid] : run.members) by_id_.at(mid)->run = 0;
        runs_.erase(rid);
    }
    for (RuleId id : ids) {
        It it = by_id_.at(id);
        Rec& r = *it;
        if (r.run)
            leave_run(p, runs_.at(r.run), r);
        else
            unplace_linear(p, r);
        drop_record(p, r, keep_counters);
    }
    struct Held {
        uint16_t queue;
        bool flow;
        uint32_t addr;
    };
    // Copied out now, as the records are erased before the commit. The flows may be released only
    // once the kernel has dropped the rules that still write their classes.
    std::vector<Held> held;
    size_t shaping = 0;
    for (RuleId id : ids) {
        auto f = by_id_.find(id);
        if (f->second->prio) ++shaping;
        if (f->second->queue) held.push_back({f->second->queue, f->second->flow, f->second->flow_addr});
        order_.erase(f->second);
        by_id_.erase(f);
    }
    if (int e = commit(p)) return e;
    // No rule writes their classes any more: flows no rule names go.
    for (const Held& h : held) release_shape(h.queue, h.flow, h.addr, true);
    shaping_rules_ -= std::min(shaping_rules_, shaping);
    if (shaping) maybe_unshape();
    return 0;
}

// Takes the shaping down once no rule has a class and the shaper reports itself installed but
// empty. A failure is logged and not returned, since the deletion that led here has succeeded.
void NftDataPlane::maybe_unshape() {
    if (shaping_rules_ != 0 || !shaper_->installed_and_empty()) return;
    if (shaper_->flush() != 0)
        syslog_fmt(LOG_TYPE_WRN, "the shaping could not be removed: %s", shaper_->last_message().c_str());
}

// Moves rules to other sets without touching their numbers or counters. A rule's set is in three
// places, the guard, the cached record and the record in the kernel, and the three are changed in
// one batch.
int NftDataPlane::rules_move(std::span<const std::pair<RuleId, uint8_t>> moves) {
    if (int c = check_fresh()) return c;
    Plan p(s_);
    std::map<uint32_t, std::vector<std::pair<Rec*, uint8_t>>> by_run;
    std::vector<std::pair<Rec*, uint8_t>> linear;
    for (const auto& [id, set] : moves) {
        auto f = by_id_.find(id);
        if (f == by_id_.end()) return EAGAIN;
        Rec& r = *f->second;
        if (r.set == set) continue;
        (r.run ? by_run[r.run] : linear).emplace_back(&r, set);
    }
    std::set<uint16_t> rebuild;
    for (auto& [rid, ms] : by_run) {
        Run& run = runs_.at(rid);
        const uint8_t first = ms[0].second;
        // When the whole run goes to one set, rewriting the guard in its entry is enough. A run
        // split over two sets, or losing some members to another, no longer has a common guard and
        // its segment is laid out again.
        bool whole = ms.size() == run.members.size() &&
                     std::all_of(ms.begin(), ms.end(), [first](const auto& m) { return m.second == first; });
        if (whole) {
            run.set = ms[0].second;
            put_entry(p, run, 0, true);
        } else {
            rebuild.insert(run.seg);
        }
    }
    std::vector<Rec*> changed;
    for (auto& [rid, ms] : by_run)
        for (auto& [r, set] : ms) {
            r->set = set;
            r->rec[offsetof(ip_fw, set)] = set;
            changed.push_back(r);
        }
    for (auto& [r, set] : linear) {
        r->set = set;
        r->rec[offsetof(ip_fw, set)] = set;
        changed.push_back(r);
        const uint16_t seg = segment_of(r->num);
        if (rebuild.count(seg)) continue;
        // The same rules with the new set's guard, each in the place of the old one.
        nftplane::RuleTranslation t;
        std::string why;
        nftplane::translate_rule(r->rec, context(*r), prio_of(*r), &t, &why);
        if (t.rules.empty()) t.rules.push_back(never(r->set));
        if (t.rules.size() != r->exec.size()) {
            // Replacements already queued for this segment do no harm: the flush in
            // rebuild_segments() removes them, and its sinks run later, so the handles that remain
            // are those of the new rules.
            rebuild.insert(seg);
            continue;
        }
        const RuleId id = r->id;
        for (size_t k = 0; k < t.rules.size(); ++k)
            p.rule(seg_chain(seg), t.rules[k], owner_data(kOwnLinear, id),
                   Position{Where::replace, r->exec[k]}, [this, id, k](uint64_t h) {
                       auto f = by_id_.find(id);
                       if (f != by_id_.end() && k < f->second->exec.size()) f->second->exec[k] = h;
                   });
    }
    // The records carry the set: each part rewritten in its place.
    for (Rec* r : changed) {
        // Only a byte within the record changed, so it has as many parts as before and each is
        // replaced under its own handle.
        const size_t parts = r->rec_handles.size();
        const RuleId id = r->id;
        for (size_t k = 0; k < parts; ++k) {
            Bytes meta{kMetaRule};
            put_u64(meta, r->id);
            meta.push_back(static_cast<uint8_t>(k));
            meta.push_back(static_cast<uint8_t>(parts));
            put_u32(meta, r->tag);
            meta.push_back(r->nsets);
            size_t from = k * kChunk, to = std::min(r->rec.size(), from + kChunk);
            UserData ud{UdataItem{kItemChunk, Bytes(r->rec.begin() + from, r->rec.begin() + to)},
                        UdataItem{kItemMeta, meta}};
            p.rule(rec_chain(r->num), {}, ud, Position{Where::replace, r->rec_handles[k]},
                   [this, id, k](uint64_t h) {
                       auto f = by_id_.find(id);
                       if (f != by_id_.end() && k < f->second->rec_handles.size())
                           f->second->rec_handles[k] = h;
                   });
        }
    }
    if (!rebuild.empty())
        if (int e = rebuild_segments(p, rebuild)) {
            stale_ = true;
            return e;
        }
    return commit(p);
}

// mask has a bit per disabled set. Only differences are sent: from 0b0110 to 0b0010, set 2 gets
// its element back and set 1 is left alone. The reserved set is outside the loop.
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
    // Changed after skeleton(), which wrote the elements for the old mask; the differences sent
    // above then apply to those. A failed commit puts the old mask back.
    disabled_ = mask;
    int e = commit(p);
    if (e) disabled_ = old;
    return e;
}

// ---------------------------------------------------------------------------------------------
// Counters.

int NftDataPlane::counters_read(std::span<const RuleId> ids, RuleCounters* out) {
    if (ids.empty()) return 0;
    // One dump of the table's counters is used when more than half of the rules are asked for,
    // above 1000 names and below the size limit. For 3000 of 5000 rules (if that is under the
    // limit) it is a dump, for 2000 of 5000 a request per name.
    if (ids.size() > 1000 && order_.size() < kDumpLimit && ids.size() * 2 > order_.size()) {
        std::vector<NamedCounts> all;
        if (int e = s_.dump_counters(false, all)) return e;
        std::unordered_map<std::string, Counts> m;
        m.reserve(all.size());
        for (auto& c : all) m.emplace(std::move(c.name), c.counts);
        for (size_t i = 0; i < ids.size(); ++i) {
            auto f = m.find(counter_name(ids[i]));
            // A counter that is not there means the rule is gone from the kernel, so the caller's
            // ids are out of date. The reads by name answer ENOENT in the same way.
            if (f == m.end()) return EAGAIN;
            out[i] = RuleCounters{f->second.packets, f->second.bytes, 0, 0};
        }
        return 0;
    }
    std::vector<std::string> names;
    names.reserve(ids.size());
    for (RuleId id : ids) names.push_back(counter_name(id));
    std::vector<NamedCounts> got;
    if (int e = s_.get_counters(names, false, got)) return e;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (got[i].error) return got[i].error == ENOENT ? EAGAIN : got[i].error;
        out[i] = RuleCounters{got[i].counts.packets, got[i].counts.bytes, 0, 0};
    }
    return 0;
}

int NftDataPlane::counters_take(std::span<const RuleId> ids, RuleCounters* out, bool remove) {
    if (!remove) return take(ids, out);
    // The rules stop acting first (their counters stay), then the counters are read, then they
    // go: nothing is counted on them after the read.
    if (int e = remove_rules(ids, true)) return e;
    // A failed read does not stop the counters from being deleted, since their rules are already
    // gone. The read's error is reported ahead of the deletion's.
    int e = take(ids, out);
    Plan p(s_);
    for (RuleId id : ids) p.b.del_counter(counter_name(id));
    int d = commit(p);
    return e ? e : d;
}

// Each counter is read and zeroed in one kernel operation, so no packet is lost between the two. A
// name that fails does not stop the others: their values are delivered, having been zeroed
// already, and the first error is returned. out may be null when only the zeroing is wanted.
int NftDataPlane::take(std::span<const RuleId> ids, RuleCounters* out) {
    if (ids.empty()) return 0;
    std::vector<std::string> names;
    names.reserve(ids.size());
    for (RuleId id : ids) names.push_back(counter_name(id));
    std::vector<NamedCounts> got;
    if (int e = s_.get_counters(names, true, got)) return e;
    int err = 0;
    for (size_t i = 0; i < ids.size(); ++i) {
        if (got[i].error && !err) err = got[i].error == ENOENT ? EAGAIN : got[i].error;
        if (out) out[i] = RuleCounters{got[i].counts.packets, got[i].counts.bytes, 0, 0};
    }
    return err;
}

int NftDataPlane::counters_zero(std::span<const RuleId> ids, bool log_only) {
    // Log budgets are not kept on this platform (a limited log is refused), so resetting them
    // is nothing to do.
    if (log_only || ids.empty()) return 0;
    // As many ids as there are rules: one dump with reset replaces a request per name.
    if (ids.size() > 1000 && order_.size() < kDumpLimit && ids.size() == order_.size()) {
        std::vector<NamedCounts> all;
        bool intr = false;
        return s_.dump_counters(true, all, &intr);
    }
    return take(ids, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Pipes and flow sets: the shaper's, which keeps their records in the kernel itself.

int NftDataPlane::shape_of(Rec& r, std::string* why) {
    // Fills in the class the rule writes and what it depends on. The fields are cleared first
    // because load_locked() calls this again for records it has restored. For a per-address queue
    // it obtains a flow from the shaper, which the caller then has to hold or release.
    r.prio = 0;
    r.buckets = 0;
    r.mask = ipfw_flow_id{};
    r.queue = 0;
    r.flow = false;
    r.flow_addr = 0;
    const std::optional<RuleInsn> act = rule_view_decode(r.rec).action();
    // Other actions write no class. One whose number comes from a lookup table has no fixed class
    // either, so prio stays 0 here.
    if (!act || (act->opcode != O_PIPE && act->opcode != O_QUEUE) || act->arg1 == IP_FW_TABLEARG) return 0;
    const uint16_t nr = act->arg1;
    if (act->opcode == O_PIPE) {
        // The class follows from the pipe's number alone, so unlike a queue the pipe is not looked
        // up here.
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
        // A queue with a flow per source address needs a rule that names one source address, and
        // likewise for destinations. Otherwise there would be no single class for the rule to
        // write.
        if (!r.fold || r.fold->src != src) {
            *why = "queue " + std::to_string(nr) + " has one flow per " + (src ? "source" : "destination") +
                   " address: on the linux platform a rule sends packets to it only for one " +
                   (src ? "source" : "destination") + " address";
            return EINVAL;
        }
        if (int e = shaper_->priority_for_queue_flow(nr, r.fold->addr, prio)) {
            *why = shaper_->last_message();
            return e == ENOENT ? EINVAL : e;
        }
        r.flow = true;
        r.flow_addr = r.fold->addr;
    } else if (kind == shaper::FlowKind::single) {
        uint32_t count = 0;
        if (int e = shaper_->queue_buckets(nr, prio, count)) {
            *why = shaper_->last_message();
            return e == ENOENT ? EINVAL : e;
        }
    } else {
        // Hashed: the rule picks one of the queue's buckets by the masked fields; such a rule is
        // never folded into an address map.
        dn_flow_set q;
        if (shaper_->queue_config(nr, q) != 0) return EINVAL;
        const ipfw_flow_id& m = q.flow_mask;
        const bool v6 = m.flow_id6 != 0 ||
                        std::any_of(std::begin(m.src_ip6.octets), std::end(m.src_ip6.octets),
                                    [](uint8_t b) { return b; }) ||
                        std::any_of(std::begin(m.dst_ip6.octets), std::end(m.dst_ip6.octets),
                                    [](uint8_t b) { return b; });
        if (v6) {
            *why = "queue " + std::to_string(nr) +
                   ": a mask of IPv6 fields is not supported on the linux platform";
            return EINVAL;
        }
        uint32_t count = 0;
        if (int e = shaper_->queue_buckets(nr, prio, count)) {
            *why = shaper_->last_message();
            return e == ENOENT ? EINVAL : e;
        }
        r.mask = m;
        // 0 stands for no hashing: a queue with a single bucket is used like a single flow, with
        // prio as its class.
        r.buckets = count > 1 ? count : 0;
        // A map element holds one fixed class, while here the class is picked per packet, so the
        // rule is laid out as a linear one.
        r.fold.reset();
    }
    r.prio = prio;
    r.queue = nr;
    return 0;
}

// Counts a rule that is now in the kernel: rules with a class, rules per queue, rules per flow.
// remove_rules() undoes this, through release_shape() for the queue and the flow.
void NftDataPlane::hold_shape(const Rec& r) {
    if (r.prio) ++shaping_rules_;
    if (!r.queue) return;
    ++queue_rules_[r.queue];
    if (r.flow) ++flow_rules_[{r.queue, r.flow_addr}];
}

// Gives up one use of a queue and its flow. held tells whether hold_shape() had counted the rule;
// if not, there is no count to lower. With two rules naming a flow, the first release leaves a
// count of 1 and returns, and the second removes the class from the shaper.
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
    if (int e = shaper_->release_queue_flow(queue, addr); e != 0 && e != ENOENT)
        syslog_fmt(LOG_TYPE_WRN, "%s", shaper_->last_message().c_str());
}

// Passes the error through and logs the shaper's explanation for it, if it has one; ENOENT is only
// a warning.
int NftDataPlane::shaped(int e) {
    if (e != 0 && !shaper_->last_message().empty())
        syslog_fmt(e == ENOENT ? LOG_TYPE_WRN : LOG_TYPE_ERR, "%s", shaper_->last_message().c_str());
    return e;
}

int NftDataPlane::pipe_configure(const dn_pipe& pipe) {
    if (int c = check_fresh()) return c;
    return shaped(shaper_->configure_pipe(pipe));
}

// Deleting a pipe that does not exist succeeds. If that was the last thing configured and no rule
// has a class, the shaping is removed as well.
int NftDataPlane::pipe_delete(int32_t nr) {
    if (int c = check_fresh()) return c;
    int e = shaper_->delete_pipe(nr);
    if (e == 0) maybe_unshape();
    return e == ENOENT ? 0 : shaped(e);
}

int NftDataPlane::queue_configure(const dn_flow_set& fs) {
    if (int c = check_fresh()) return c;
    return shaped(shaper_->configure_queue(fs));
}

int NftDataPlane::queue_delete(uint16_t nr) {
    if (int c = check_fresh()) return c;
    // Rules hold classes of this queue's flows in their map elements and expressions, and those
    // would point at nothing once it is gone.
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
    if (!queue_rules_.empty()) {
        syslog_fmt(
            LOG_TYPE_ERR,
            "queue %u: rules still send packets to it; on the linux platform delete them before the flush",
            queue_rules_.begin()->first);
        return EBUSY;
    }
    return shaped(shaper_->flush());
}

int NftDataPlane::flow_stats(std::vector<FlowStats>* out) {
    out->clear();
    std::vector<dn_pipe> pipes;
    std::vector<dn_flow_set> queues;
    if (int e = shaper_->load(pipes, queues)) return e;
    for (const dn_pipe& p : pipes) {
        shaper::Counters c;
        // A pipe whose figures cannot be read is left out; the rest of the list is still returned.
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
        shaper::FlowKind kind = shaper::FlowKind::single;
        (void)shaper_->flow_kind(q.fs_nr, kind);
        std::vector<shaper::FlowCounters> flows;
        if (shaper_->queue_stats(q.fs_nr, flows) != 0) continue;
        for (const auto& fc : flows) {
            FlowStats f;
            // An address is reported under dst for a queue with a flow per destination, and under
            // src for the other kinds.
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
    if (enable) {
        // Without a table the call goes on even if the value is the same, so that skeleton()
        // writes the setting into the kernel.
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
    if (on == one_pass_) return 0;
    if (!on) {
        // A state's packets take their rule's action and end the pass; without one_pass a pipe
        // or queue would have to go on after the rule, which a state cannot.
        for (const auto& r : order_) {
            // A tag other than 0 marks a keep-state rule. The check comes before anything is
            // changed, so a refusal leaves the cache as it was.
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
    // Set before the rebuild, because terminal() and context() read it while the segments are laid
    // out.
    one_pass_ = on;
    if (!have_table_) {
        skeleton(p);
    } else {
        Element k;
        k.key = be32(kConfigOnePass);
        // Deleted and added again within the batch, which is how the value of an existing key is
        // replaced.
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

// ---------------------------------------------------------------------------------------------
// Reading the table back.

NftDataPlane::Layout NftDataPlane::layout() const {
    Layout l;
    // A member of a run has its run's number, which starts at 1, so 0 means the rule is laid out
    // by itself.
    for (const auto& r : order_) (r.run ? l.folded : l.linear)++;
    l.runs = runs_.size();
    l.segments = segs_.size();
    return l;
}

// Repeats the reading, up to five times in all, when a dump was interrupted (EINTR) or the
// generation moved during it (EAGAIN). Other errors are returned at once.
int NftDataPlane::load(KernelImage* out) {
    int e = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
        e = load_locked(out);
        if (e != EINTR && e != EAGAIN) break;
    }
    return e;
}

// Rebuilds the cache and the caller's image from the kernel. The generation is read before and
// after, and the result counts only if the two agree. stale_ is cleared at the very end, so a
// return half way through leaves a stale cache stale.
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
    order_.clear();
    by_id_.clear();
    segs_.clear();
    runs_.clear();
    tables_.clear();
    table_maps_.clear();
    chains_.clear();
    broken_.clear();
    next_run_ = 1;
    next_tag_ = 1;
    // These defaults hold when there is no table yet; skeleton() will write them.
    disabled_ = 0;
    one_pass_ = true;
    enabled_ = true;
    have_table_ = exists;
    if (exists) {
        std::vector<Chain> chains;
        if (int e = s_.list_chains(chains)) return e;
        // Chain by chain: the kernel resumes a dump by walking what it already sent, so one dump
        // of a large table costs the square of its size; each of our chains is small.
        std::vector<Rule> rules;
        for (const auto& c : chains) {
            // Chains of runs, state chains and base chains are not read: records and owner items
            // are enough to restore the cache.
            if (chain_number(c.name, "rec") < 0 && chain_number(c.name, "tbl") < 0 &&
                chain_number(c.name, "seg") < 0)
                continue;
            std::vector<Rule> part;
            if (int e = s_.list_rules(c.name, false, part)) return e;
            for (auto& r : part) rules.push_back(std::move(r));
        }
        std::vector<Element> on, en, cfg;
        if (int e = s_.list_elements(kSetsOn, MapData::none, on)) return e;
        if (int e = s_.list_elements(kEnabled, MapData::none, en)) return e;
        if (int e = s_.list_elements(kConfig, MapData::value32, cfg)) return e;
        std::vector<std::string> sets;
        if (int e = s_.list_sets(sets)) return e;

        uint32_t on_mask = 0;
        for (const auto& el : on) on_mask |= 1u << (ntohl(el.addr) & 31);
        // If the set holds an element for every number but 5, disabled_ becomes 1 << 5. The
        // reserved set's bit is cleared whatever the kernel holds.
        disabled_ = ~on_mask & ~(1u << RESVD_SET);
        enabled_ = !en.empty();
        for (const auto& el : cfg)
            if (el.addr == htonl(kConfigOnePass)) one_pass_ = el.value != 0;
        for (const auto& n : sets)
            if (n.size() > 1 && n[0] == 't' && std::all_of(n.begin() + 1, n.end(), ::isdigit))
                table_maps_.insert(static_cast<uint16_t>(std::stoul(n.substr(1))));
        for (const auto& c : chains) {
            if (c.name.rfind("seg", 0) == 0 && c.name.size() > 3 &&
                std::all_of(c.name.begin() + 3, c.name.end(), ::isdigit))
                segs_[static_cast<uint16_t>(std::stoul(c.name.substr(3)))] = Segment{};
            // Numbering goes on above the highest run chain found, even one without an entry, so a
            // new run does not meet an existing name.
            if (c.name.rfind("fold", 0) == 0 && c.name.size() > 4 &&
                std::all_of(c.name.begin() + 4, c.name.end(), ::isdigit))
                next_run_ =
                    std::max<uint32_t>(next_run_, static_cast<uint32_t>(std::stoul(c.name.substr(4))) + 1);
        }

        // The records, in kernel order; a record's parts follow each other.
        std::unordered_map<RuleId, std::vector<std::pair<uint16_t, uint64_t>>> linear;  // id -> (seg, handle)
        struct EntryInfo {
            uint16_t seg;
            uint64_t handle;
            FoldKind kind;
            uint8_t set;
            RuleId first;
        };
        std::map<uint32_t, EntryInfo> entries;
        for (const auto& c : chains) chains_.insert(c.name);
        // Keyed by number, not by name: as text "rec10" would come before "rec2", and the rules
        // would be restored out of order.
        std::map<long, std::vector<const Rule*>> rec_rules;  // by chain number: kernel order
        for (const auto& r : rules) {
            if (!r.udata) continue;
            const Bytes* chunk = udata_find(*r.udata, kItemChunk);
            const Bytes* meta = udata_find(*r.udata, kItemMeta);
            const Bytes* own = udata_find(*r.udata, kItemOwner);
            if (chain_number(r.chain, "rec") >= 0) {
                rec_rules[chain_number(r.chain, "rec")].push_back(&r);
            } else if (chain_number(r.chain, "tbl") >= 0 && chunk && meta && meta->size() >= 9 &&
                       ((*meta)[7] | ((*meta)[8] << 8)) == 11 && chunk->size() <= 11) {
                // One entry per rule.
                Bytes raw = *chunk;
                // Puts back the zeros that put_blob() cut from the end.
                raw.resize(11, 0);
                TableEntry te;
                std::memcpy(&te.tbl, raw.data(), 2);
                te.masklen = raw[2];
                std::memcpy(&te.addr, raw.data() + 3, 4);
                std::memcpy(&te.value, raw.data() + 7, 4);
                Blob b;
                b.bytes = raw;
                b.handles = {r.handle};
                tables_[te.tbl][{te.addr, te.masklen}] = TableValue{te.value, b};
            } else if (chain_number(r.chain, "seg") >= 0 && own && !own->empty()) {
                uint16_t seg = static_cast<uint16_t>(chain_number(r.chain, "seg"));
                uint8_t kind = (*own)[0];
                uint64_t id = get_u64(*own, 1);
                if (kind == kOwnLinear) {
                    // One rule may have several kernel rules under the same id. They are collected
                    // in chain order, which becomes the order of its exec handles.
                    linear[id].emplace_back(seg, r.handle);
                } else if (kind == kOwnEntry && own->size() >= 19) {
                    entries[static_cast<uint32_t>(id)] = EntryInfo{
                        seg, r.handle, static_cast<FoldKind>((*own)[9]), (*own)[10], get_u64(*own, 11)};
                } else if (kind == kOwnLink) {
                    segs_[seg].link = r.handle;
                }
            }
        }
        for (const auto& [k, list] : rec_rules)
            for (const Rule* r : list) {
                const Bytes* chunk = udata_find(*r->udata, kItemChunk);
                const Bytes* meta = udata_find(*r->udata, kItemMeta);
                if (!chunk || !meta || meta->size() < 16 || (*meta)[0] != kMetaRule) continue;
                RuleId id = get_u64(*meta, 1);
                uint8_t part = (*meta)[9];
                // Part 0 or a change of id opens a new record; further parts are joined to the
                // last one. This relies on add_record() keeping a record's parts next to each
                // other and in order.
                if (part == 0 || order_.empty() || order_.back().id != id) {
                    Rec x;
                    x.id = id;
                    x.tag = get_u32(*meta, 11);
                    x.nsets = (*meta)[15];
                    order_.push_back(std::move(x));
                }
                Rec& x = order_.back();
                x.rec.insert(x.rec.end(), chunk->begin(), chunk->end());
                x.rec_handles.push_back(r->handle);
            }
        for (auto it = order_.begin(); it != order_.end(); ++it) {
            // Number, set and fold form are not stored apart but read from the record itself, so
            // they cannot disagree with it.
            it->num = rec_get<uint16_t>(it->rec.data(), offsetof(ip_fw, rulenum));
            it->set = it->rec[offsetof(ip_fw, set)];
            it->fold = nftplane::fold_form(it->rec);
            by_id_[it->id] = it;
            // Above the highest tag in use, so that a new keep-state rule gets a state chain and
            // map key of its own.
            next_tag_ = std::max(next_tag_, it->tag + 1);
            auto l = linear.find(it->id);
            if (l != linear.end())
                for (auto& [seg, h] : l->second) it->exec.push_back(h);
        }
        std::unordered_map<RuleId, uint32_t> first_of;
        for (const auto& [rid, info] : entries) {
            Run run;
            run.id = rid;
            run.kind = info.kind;
            run.set = info.set;
            run.seg = info.seg;
            run.entry = info.handle;
            run.first = info.first;
            runs_[rid] = std::move(run);
            // Membership of a run is not stored anywhere; the entry names just the first member,
            // and the walk below works out the rest.
            first_of[info.first] = rid;
        }
        Run* cur = nullptr;
        for (auto& x : order_) {
            auto f = first_of.find(x.id);
            if (f != first_of.end()) cur = &runs_.at(f->second);
            // A record with rules of its own ends the current run. A run thus reaches from its
            // first member to the next linear rule or to the first member of the next run, which
            // is why join_run() and leave_run() keep the entry's first member up to date.
            if (!x.exec.empty()) {
                cur = nullptr;
                continue;
            }
            if (!cur || !x.fold || x.fold->kind != cur->kind || x.set != cur->set) {
                // A record whose rules are missing (someone edited the chains by hand): its
                // segment is laid out again before the next change.
                broken_.insert(segment_of(x.num));
                continue;
            }
            x.run = cur->id;
            cur->members[x.num] = x.id;
            cur->keys[x.fold->src ? 1 : 0][x.fold->addr][x.num] = x.id;
        }
        for (const auto& [tbl, m] : tables_)
            for (const auto& [k, v] : m) out->table_entries.push_back({tbl, k.second, k.first, v.value});
        for (const auto& x : order_) out->rules.push_back({x.id, x.rec});
    }
    // The rules' classes, and what they hold of the queues, as the shaper has them now.
    queue_rules_.clear();
    flow_rules_.clear();
    shaping_rules_ = 0;
    if (int e = shaper_->load(out->pipes, out->queues)) return e;
    for (auto& x : order_) {
        std::string why;
        if (shape_of(x, &why) != 0) {
            // Its queue went (another process, or a flush): what it writes names no class.
            x.prio = shaper::Shaper::drop_priority();
            continue;
        }
        hold_shape(x);
    }
    out->disabled_sets = disabled_;
    if (int e = s_.generation(g2)) return e;
    if (g1 != g2) return EAGAIN;  // moved while being read: read again
    // Read before the table and unchanged after it, so a batch built from this cache is accepted
    // only if nothing has been committed since.
    cache_gen_ = g1;
    stale_ = false;
    just_committed_ = false;
    // A new version number even if nothing differs from before, so a token taken before the reload
    // does not pass for a current one.
    ++vgen_;
    return 0;
}

}  // namespace trelk
