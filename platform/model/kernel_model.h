// The kernel model: what a FreeBSD 7 kernel does with each ipfw2 and dummynet socket option,
// written once for every platform. It checks a rule record, numbers it, keeps the rules in
// number order (insertion order among equal numbers), runs the set commands, zeroes with and
// without resetting the log budgets, answers the full dump and the ranged one (IP_FW_GET_RANGE),
// reads and zeroes (or reads and deletes) a range in one operation (IP_FW_GET_ZERO_RANGE), keeps the lookup tables, the pipes and flow sets (dumped with their flow queues, or as configured
// only: IP_DUMMYNET_GET_CONFIG), the integer sysctls the interpreter reads and
// writes, and the ALTQ queue list. Its answers are those of the kernel: 0, or -1 with errno.
//
// It knows nothing of packets. Each change it decides is handed to a DataPlane
// (platform/dataplane.h) before the model takes it itself; counters live in the data plane and
// are read from it for every dump.
//
// Another writer may change the kernel under the model (on Linux another process edits the same
// nftables table). The model therefore keeps the data plane's generation() as it was after its
// own last change, compares it before every call, and when it moved rebuilds rules, disabled
// sets, pipes, flow sets and tables from DataPlane::load() (sysctls and ALTQ stay the model's). A
// change the data plane refuses with EAGAIN (the kernel moved between the check and the change)
// makes the model reload and run the call again, a few times at most. The simulated data plane
// only changes through its model, so there it never reloads.
//
// Every public call takes the model's own mutex; the data plane is called under it. Called by the
// platform's kernel channel (the interpreter's do_cmd behind it) and by the simulator's readouts.
#pragma once

#include "platform/dataplane.h"
#include "platform/kernel.h"
#include "platform/records.h"
#include "core/mutex.h"

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace trelk {

// The model's state at one moment, for readouts (the simulator's state JSON).
struct KernelSnapshot {
    // Kernel order; each record as the kernel keeps it, counters and log budget filled in from
    // the data plane, pointer fields zero.
    std::vector<std::vector<uint8_t>> rules;
    uint32_t disabled_sets = 0;
    std::vector<dn_pipe> pipes;
    std::vector<dn_flow_set> queues;
    std::vector<TableEntry> table_entries;  // by table, address, mask length
    std::map<std::string, int> sysctls;     // static_count as it is now
    std::vector<AltqQueue> altq;
    bool altq_running = false;
};

class KernelModel : public KernelChannel {
public:
    // A model of the kernel behind dp, which must outlive it. It starts from what dp holds; a
    // data plane that holds no rule at all is given the default rule.
    explicit KernelModel(DataPlane& dp);
    ~KernelModel() override;
    KernelModel(const KernelModel&) = delete;
    KernelModel& operator=(const KernelModel&) = delete;

    // KernelChannel.
    int set(int optname, const void* buf, size_t len) override EXCLUDES(mu_);
    int get(int optname, void* buf, socklen_t* len) override EXCLUDES(mu_);
    int sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) override EXCLUDES(mu_);
    int altq_list(std::vector<AltqQueue>& out) override EXCLUDES(mu_);
    int altq_enable(bool on) override EXCLUDES(mu_);
    int repair(std::vector<std::string>* repaired) override EXCLUDES(mu_);
    int retire() override EXCLUDES(mu_);

    // Adds a queue to the ALTQ list (what pf would know from its configuration).
    void altq_define(const std::string& name, uint32_t qid) EXCLUDES(mu_);
    // True for a sysctl name the model answers (kern.clockrate among them).
    bool has_sysctl(const std::string& name) EXCLUDES(mu_);
    // The static rules, the default rule included.
    size_t rule_count() EXCLUDES(mu_);
    KernelSnapshot snapshot() EXCLUDES(mu_);

private:
    struct Rule {
        RuleId id = NO_RULE;
        std::vector<uint8_t> rec;  // pointers and counters zero; counters are the data plane's
    };
    using Chain = std::multimap<uint16_t, Rule>;

    template <class Op>
    int run(Op op) REQUIRES(mu_);
    int sync() REQUIRES(mu_);
    int rebuild() REQUIRES(mu_);
    void changed() REQUIRES(mu_);

    // One function per socket option (or family of them), each answering 0 or an errno.
    int fw_add(void* buf, socklen_t* len) REQUIRES(mu_);
    int fw_del(const void* buf, size_t len) REQUIRES(mu_);
    int fw_flush() REQUIRES(mu_);
    int fw_zero(const void* buf, size_t len, bool log_only) REQUIRES(mu_);
    int fw_get(void* buf, socklen_t* len, bool ranged) REQUIRES(mu_);
    int fw_take(void* buf, socklen_t* len) REQUIRES(mu_);
    // Writes the records recs_ with the counters counts_ into out as a dump carries them.
    void put_dump(uint8_t* out, size_t cap, socklen_t* len) REQUIRES(mu_);
    int table_op(int optname, const void* buf, size_t len) REQUIRES(mu_);
    int table_get(int optname, void* buf, socklen_t* len) REQUIRES(mu_);
    int dn_configure(const void* buf, size_t len) REQUIRES(mu_);
    int dn_delete(const void* buf, size_t len) REQUIRES(mu_);
    int dn_flush() REQUIRES(mu_);
    // The pipes and flow sets numbered lo..hi (all of them by default).
    int dn_get(void* buf, socklen_t* len, bool with_flows, int64_t lo = INT32_MIN, int64_t hi = INT32_MAX)
        REQUIRES(mu_);
    int sysctl_locked(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen) REQUIRES(mu_);
    int erase_rules(std::vector<Chain::iterator> its) REQUIRES(mu_);
    int add_default_rule() REQUIRES(mu_);
    int sysctl_int(const std::string& name, int dflt) const REQUIRES(mu_);
    int read_counters(Chain::const_iterator from, Chain::const_iterator to, std::vector<RuleCounters>* out) REQUIRES(mu_);

    DataPlane& dp_;
    Mutex mu_;
    Chain rules_ GUARDED_BY(mu_);
    uint32_t set_disable_ GUARDED_BY(mu_) = 0;
    // table -> (masked address in host order, masklen) -> value
    std::map<uint16_t, std::map<std::pair<uint32_t, uint8_t>, uint32_t>> tables_ GUARDED_BY(mu_);
    std::map<int32_t, dn_pipe> pipes_ GUARDED_BY(mu_);
    std::map<uint16_t, dn_flow_set> flowsets_ GUARDED_BY(mu_);
    std::map<std::string, int> sysctls_ GUARDED_BY(mu_);
    std::vector<AltqQueue> altq_ GUARDED_BY(mu_);
    bool altq_running_ GUARDED_BY(mu_) = false;
    uint64_t seen_ GUARDED_BY(mu_) = 0;     // dp_.generation() after our own last change
    bool stale_ GUARDED_BY(mu_) = true;     // rebuild before the next call whatever the generation says
    bool touched_ GUARDED_BY(mu_) = false;  // the running call changed the data plane
    // Kept between dumps so that a readout allocates nothing.
    std::vector<RuleId> ids_ GUARDED_BY(mu_);
    std::vector<RuleCounters> counts_ GUARDED_BY(mu_);
    std::vector<const std::vector<uint8_t>*> recs_ GUARDED_BY(mu_);
    std::vector<uint8_t> scratch_ GUARDED_BY(mu_);  // the record a dump cuts
};

// The kernel's check of a rule handed to IP_FW_ADD: the sizes of the record and of every
// instruction, one action and that the last. Returns 0 or the errno (EINVAL).
int ipfw_check_rule(const uint8_t* rec, size_t size);

}  // namespace trelk
