// The Linux data plane: what the kernel model decides, carried out in one nftables table of the
// daemon's own (`inet trelk`), which holds everything that matters so that any process opening it
// sees and changes the same firewall.
//
// Layout of the table:
//   input, forward, output  base chains (filter, priority 0): while the firewall is enabled, jump
//                      to seg0. A forwarded packet passes the forward hook only and the
//                      gateway's own traffic input or output, so each packet passes the rules once.
//   seg<N>             the rules numbered from N up to the next segment, in kernel order; the
//                      last rule of each but the last goes to the next segment. Segments begin
//                      at 0 and at every skipto target, so a skipto is a goto.
//   fold<R>            a run of one-address rules folded into maps (below), entered by one rule
//                      of its segment.
//   state<T>           the action of a keep-state rule, for the packets of the connections it
//                      marked (ct mark T); the verdict map `states` leads there from check-state.
//   rec                the truth: every rule record in kernel order, in rule user data (a record
//                      longer than one rule's user data continues in the rules after it).
//   tbl                lookup-table entries, the same way.
//   ct                 never entered: it holds a conntrack expression, which turns connection
//                      tracking (and with it reassembly of fragments) on in the namespace.
// Every rule has a named counter c<id>; a rule's counter counts wherever the rule acts (its
// nftables rules, its folded map entries, its state chain). The set-enable state, one_pass and the
// firewall switch are sets of the table (sets_on, config, enabled).
//
// Folding: consecutive rules of one set that each match one exact IPv4 address and pipe, queue,
// count, allow or deny fold into a run: maps keyed by source and by destination address give the
// rule's counter, class and rank (its number). A packet can match one source entry and one
// destination entry of a run; which acts first is decided by comparing the two ranks in the
// kernel (byte by byte, through two fixed sets of byte pairs), so the first match in number order
// wins exactly as in the linear chain. Adding a rule to a run is a constant number of messages.
//
// Rule ids are (generation of the commit that made the rule) << 16 | index, unique for the life
// of the namespace. generation() stays put while the table is as this plane last saw it (commits
// that touch only other tables included, told apart by the ruleset's announcements); once
// another writer changed the table it changes on every call until load(). A record whose rules
// are missing from its segment (removed by hand) is laid out again before the next change.
//
// Pipes and queues are the shaper's (platform/linux/shaper.h), which keeps their records in the
// kernel too: a pipe or queue rule sets the packet's priority to the class the shaper gives it. A
// pipe's class follows from its number; a queue whose mask is one address field gives each address
// its rules name a flow of its own, handed out when the first such rule is added and given back
// when the last one goes; an IPv6 rule for such a queue takes the flow of the one-address IPv4
// rule under its own number and set that sends to the same queue (a flow per subscriber, whose
// prefixes' rules share its numbers), and is refused where there is none. A queue rule needs its queue configured first, and a queue stays while
// rules send to it (EBUSY), so a rule never writes a class that another queue's flow may take.
//
// Called by one KernelModel under its mutex; not thread-safe on its own.
#pragma once

#include "platform/dataplane.h"
#include "platform/linux/nft.h"
#include "platform/linux/nft_rules.h"
#include "platform/linux/shaper.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

namespace trelk {

class NftDataPlane : public DataPlane {
public:
    // Opens its netlink session on the table (nft::kTable unless another name is given).
    // Nothing in the kernel is touched until the first change.
    // The shaper installs itself on `interfaces` with the first pipe or queue (empty: every
    // interface that is up and not a loopback now).
    static std::unique_ptr<NftDataPlane> open(std::string* err, const std::string& table = nft::kTable,
                                              const std::vector<std::string>& interfaces = {});
    ~NftDataPlane() override;

    uint64_t generation() override;
    int load(KernelImage* out) override;
    int rule_add(const uint8_t* rec, size_t size, RuleId after, RuleId before, RuleId* id) override;
    int rules_delete(std::span<const RuleId> ids) override;
    int rules_move(std::span<const std::pair<RuleId, uint8_t>> moves) override;
    int sets_disable(uint32_t mask) override;
    int counters_zero(std::span<const RuleId> ids, bool log_only) override;
    int counters_read(std::span<const RuleId> ids, RuleCounters* out) override;
    // Reads and zeroes in one kernel operation per counter, so nothing counted between the read
    // and the zeroing is lost; with remove the rules go too, after they stopped counting.
    int counters_take(std::span<const RuleId> ids, RuleCounters* out, bool remove) override;
    int pipe_configure(const dn_pipe& p) override;
    int pipe_delete(int32_t pipe_nr) override;
    int queue_configure(const dn_flow_set& fs) override;
    int queue_delete(uint16_t fs_nr) override;
    int shaper_flush() override;
    int flow_stats(std::vector<FlowStats>* out) override;
    int table_add(const TableEntry& e) override;
    int table_delete(const TableEntry& e) override;
    int table_flush(uint16_t tbl) override;
    int sysctl_changed(const std::string& name, int value) override;
    // The shaper's plumbing put back where someone removed it (Shaper::repair); each line put
    // back, and a failure, also go to the log as the shaper's other messages do.
    int repair(std::vector<std::string>* repaired) override;
    // The table goes when it holds the default rule and nothing else: no other rule, no lookup
    // table entry, every switch as a new table has it, and the shaper holds no pipe or queue.
    // Otherwise it stays as it is.
    int retire() override;

    // Most of the counters of a table of fewer rules than this are read by one dump of every
    // counter; otherwise, and for a few, by one request per name, many in flight (measured: the
    // dump wins below about 50,000 counters, its cost grows with the square of the table).
    static constexpr size_t kDumpLimit = 50000;

    // How the rules are laid out, for tests and the benchmarks.
    struct Layout {
        size_t linear = 0;  // rules carried by rules of a segment
        size_t folded = 0;  // rules in runs
        size_t runs = 0;
        size_t segments = 0;
    };
    Layout layout() const;

    // The counter object of a rule.
    static std::string counter_name(RuleId id);

private:
    NftDataPlane() = default;

    struct Rec {
        RuleId id = NO_RULE;
        std::vector<uint8_t> rec;
        uint16_t num = 0;
        uint8_t set = 0;
        std::vector<uint64_t> rec_handles;  // chain rec
        std::vector<uint64_t> exec;         // linear: its rules in its segment chain
        uint32_t run = 0;                   // folded: its run
        uint32_t tag = 0;                   // keep-state: its connection mark
        uint8_t nsets = 0;                  // its own named sets
        std::optional<nftplane::FoldForm> fold;
        // A pipe or queue rule: the priority it writes; a queue rule's queue, and the address
        // whose flow it holds.
        uint32_t prio = 0;
        uint32_t buckets = 0;  // a hashed queue: prio is its first bucket
        ipfw_flow_id mask{};
        uint16_t queue = 0;
        bool flow = false;
        uint32_t flow_addr = 0;
    };
    using Order = std::list<Rec>;
    using It = Order::iterator;

    struct Run {
        uint32_t id = 0;
        nftplane::FoldKind kind = nftplane::FoldKind::count;
        uint8_t set = 0;
        uint16_t seg = 0;
        uint64_t entry = 0;
        RuleId first = NO_RULE;
        std::map<uint16_t, RuleId> members;                      // rank (number) -> rule
        std::map<uint32_t, std::map<uint16_t, RuleId>> keys[2];  // [1]: source; addr -> rank -> rule
    };

    struct Segment {
        uint64_t link = 0;  // its last rule, the goto to the next segment; 0 for the last segment
    };

    struct Blob {  // a record kept in rules of dn or tbl
        std::vector<uint8_t> bytes;
        std::vector<uint64_t> handles;
    };

    class Plan;
    class Reader;  // one reading of the table back (nft_plane_load.cpp)

    // What a pipe or queue rule writes (r.prio, r.queue, r.flow); EINVAL with *why when it
    // cannot be shaped.
    int shape_of(Rec& r, std::string* why);
    int shape_of_hashed(Rec& r, uint16_t nr, uint32_t* prio, std::string* why);  // a queue hashed by its mask
    nftplane::PriorityFn prio_of(const Rec& r) const {
        return [t = nftplane::ShapeTarget{r.prio, r.buckets, r.mask}](bool, uint16_t) { return t; };
    }
    // The rules naming a queue, and its flows, counted; a flow no rule names any more goes.
    void hold_shape(const Rec& r);
    // With no pipe, no queue and no rule that shapes left, the shaping goes from the interfaces.
    void maybe_unshape();
    // held: the rule was counted (else only a flow handed out for it and never used goes).
    void release_shape(uint16_t queue, bool flow, uint32_t addr, bool held);
    // Logs the shaper's complaint about a failed call.
    int shaped(int e);

    int check_fresh();
    uint64_t table_generation();
    uint64_t moved(uint64_t token);
    int commit(Plan& p);
    void skeleton(Plan& p);
    RuleId next_id();
    uint16_t segment_of(uint16_t num) const;
    nftplane::RuleContext context(const Rec& r) const;
    std::vector<nft::Expr> guard(uint8_t set) const;
    bool terminal(nftplane::FoldKind k) const;
    bool can_join(const Run& run, const Rec& r) const;
    void add_record(Plan& p, Rec& r, uint64_t after_handle, bool at_front);
    // Each part of a moved rule's record written again in its place.
    void rewrite_record(Plan& p, const Rec& r);
    static nft::UserData record_part(const Rec& r, size_t k, size_t parts);
    // Where the handle of part k of a record (of rule k of a linear rule's execution) goes.
    std::function<void(uint64_t)> record_sink(RuleId id, size_t k);
    std::function<void(uint64_t)> exec_sink(RuleId id, size_t k);
    void drop_record(Plan& p, Rec& r, bool keep_counter);
    int remove_rules(std::span<const RuleId> ids, bool keep_counters);
    // The record chains that the removal of ids (still in the order) leaves without a record.
    void drop_emptied_record_chains(Plan& p, std::span<const RuleId> ids);
    int take(std::span<const RuleId> ids, RuleCounters* out);
    // rule_add's steps. A rule that is not folded is translated before anything changes, so that
    // it is refused with the platform's complaint (*skip: the target of its skipto).
    int probe_linear(const Rec& r, std::optional<uint16_t>* skip);
    int position_of(RuleId after, RuleId before, It* pos);
    int place_new(Plan& p, It it, std::optional<uint16_t> skip);
    // A rule's execution: its rules in its segment (linear) or its place in a run.
    int place_linear(Plan& p, Rec& r, It it, bool make_sets);
    // The translation of a linear rule, with the maps of the tables it reads; EINVAL, logged.
    int translate_linear(Plan& p, const Rec& r, nftplane::RuleTranslation* t);
    // Its rules written again in their places; false when there would be another number of them.
    bool replace_linear(Plan& p, Rec& r);
    void join_run(Plan& p, Run& run, Rec& r);
    void leave_run(Plan& p, Run& run, Rec& r);
    void new_run(Plan& p, It it);
    Run& open_run(Plan& p, const Rec& r, uint16_t seg);  // with its chain and maps, and no member
    void delete_run(Plan& p, Run& run);
    void drop_run_objects(Plan& p, uint32_t run);
    void put_entry(Plan& p, Run& run, uint64_t anchor, bool replace);
    void write_entry(Plan& p, Run& run, nft::Position pos);
    void make_run_objects(Plan& p, const Run& run);
    nft::Element value_element(const Run& run, const Rec& r) const;
    std::vector<nft::Expr> never(uint8_t set) const;
    void effective_elements(Plan& p, Run& run, bool src, uint32_t addr, bool add);
    void unplace_linear(Plan& p, Rec& r);
    void own_objects(Plan& p, Rec& r, const nftplane::RuleTranslation& t);
    void make_own_objects(Plan& p, Rec& r);
    void fold_rules(Plan& p, const Run& run);
    int rebuild_segments(Plan& p, const std::set<uint16_t>& segs);
    int lay_out_segment(Plan& p, uint16_t seg);
    void make_segment(Plan& p, uint16_t seg);
    void link_segment(Plan& p, uint16_t seg);
    // Where a unit placed at it goes: after the handle answered, or at the chain's head (0).
    uint64_t anchor_before(It it, uint16_t seg) const;
    void ensure_table_map(Plan& p, uint16_t tbl);
    int refill_table(Plan& p, uint16_t tbl);
    int put_blob(Plan& p, const std::string& chain, uint8_t kind, uint32_t key, const void* data, size_t len,
                 Blob& into);
    void ensure_chain(Plan& p, const std::string& name);
    int load_locked(KernelImage* out);
    int set_enabled(bool on);
    int set_one_pass(bool on);
    std::string seg_chain(uint16_t n) const { return "seg" + std::to_string(n); }

    nft::Session s_;
    bool stale_ = true;  // the cache below does not say what the kernel holds: load() first
    bool have_table_ = false;
    uint32_t cache_gen_ = 0;
    uint64_t vgen_ = 1;
    uint64_t dirty_seq_ = 0;
    bool just_committed_ = false;
    uint32_t id_index_ = 0;

    Order order_;
    std::unordered_map<RuleId, It> by_id_;
    std::map<uint16_t, Segment> segs_;
    std::map<uint32_t, Run> runs_;
    uint32_t next_run_ = 1;
    uint32_t next_tag_ = 1;
    std::unique_ptr<shaper::Shaper> shaper_;
    size_t shaping_rules_ = 0;                                 // rules with a pipe or queue
    std::map<uint16_t, int> queue_rules_;                      // queue -> rules naming it
    std::map<std::pair<uint16_t, uint32_t>, int> flow_rules_;  // (queue, address) -> rules
    // The address whose flow the one-address rule of (set, number, queue) holds: an IPv6 rule
    // under the same number into the same queue takes that flow (a client's IPv6 prefixes share
    // its IPv4 address's flow, so a dual-stack client gets one share of the queue).
    std::map<std::tuple<uint8_t, uint16_t, uint16_t>, uint32_t> number_flow_;
    // The flow an IPv6 rule for a queue of one flow per address takes; false when none.
    bool sibling_flow(const Rec& r, uint16_t queue, bool src, uint32_t* addr) const;
    // table -> (masked address host order, masklen) -> value and the rule that keeps it
    struct TableValue {
        uint32_t value = 0;
        Blob blob;
    };
    std::map<uint16_t, std::map<std::pair<uint32_t, uint8_t>, TableValue>> tables_;
    std::set<uint16_t> table_maps_;  // lookup-table maps that exist
    std::set<std::string> chains_;   // record chains that exist
    std::set<uint16_t> broken_;      // segments whose rules are to be made again
    uint32_t disabled_ = 0;
    bool one_pass_ = true;
    bool enabled_ = true;
    std::set<std::string> announced_;  // sysctls the model has told its start value of
};

}  // namespace trelk
