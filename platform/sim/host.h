// The simulated FreeBSD 7 host: the ipfw2 rule chain with its counters and sets, the lookup
// tables, dummynet pipes and flow sets, the integer sysctls, the ALTQ queue list, chosen
// refusals (faults), and a matcher that passes described packets through the rules.
//
// The host's own addresses (what "me" matches) are 10.0.0.1 on em0 and 127.0.0.1 on lo0,
// and ::1 for IPv6. Pipes and flow sets keep their parameters exactly as configured.
//
// It answers every socket option as the FreeBSD 7 kernel does: 0, or -1 with errno. Every
// public call takes the host's own mutex, so a host may be shared by threads and, through
// the socket server (wire.h), by processes. Calls never block on anything but that mutex.
#pragma once

#include "platform/kernel.h"
#include "platform/platform.h"
#include "platform/records.h"
#include "platform/sim/neighbours.h"

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SimHost : public SimControl {
public:
    SimHost();
    ~SimHost() override;

    // Kernel channel operations (KernelChannel semantics).
    int set(int optname, const void* buf, size_t len);
    int get(int optname, void* buf, socklen_t* len);
    int sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen);
    int altq_list(std::vector<AltqQueue>& out);
    int altq_enable(bool on);

    // SimControl.
    int state(std::string* json, std::string* err = nullptr) override;
    int inject(const SimPacket& p, std::string* verdict, std::string* err = nullptr) override;
    int fault_refuse(const std::string& optname, int count, std::string* err = nullptr) override;
    int fault_clear(std::string* err = nullptr) override;
    int altq_add(const std::string& name, uint32_t qid, std::string* err = nullptr) override;
    int arp_add(const SimNeighbour& n, std::string* err = nullptr) override;
    int arp_del(const std::string& ip, std::string* err = nullptr) override;
    int arp_list(std::vector<SimNeighbour>* out, std::string* err = nullptr) override;
    int route_add(const std::string& prefix, int len, int ifindex, std::string* err = nullptr) override;

    // The neighbour table this host owns.
    SimNeighbours& neighbours() { return neigh_; }

    // The rule count (default rule included); cheap, for tests and benchmarks.
    size_t rule_count();

    struct Rule {
        std::vector<uint8_t> rec;  // the whole record: header and instructions
    };
    struct Iface {
        std::string name;
        uint32_t addr;  // network order
    };

private:
    int fw_add(void* buf, socklen_t* len);
    int fw_del(const void* buf, size_t len);
    int fw_zero(const void* buf, size_t len, bool log_only);
    int fw_get(void* buf, socklen_t* len, bool ranged);
    int table_op(int optname, const void* buf, size_t len);
    int table_get(int optname, void* buf, socklen_t* len);
    int dn_configure(const void* buf, size_t len);
    int dn_delete(const void* buf, size_t len);
    int dn_get(void* buf, socklen_t* len);
    int check_rule(const uint8_t* rec, size_t size);
    bool fault_hit(int optname);
    int sysctl_int(const std::string& name, int dflt);
    void flush_rules();
    void add_default_rule();

    // The chain laid out back to back for the matcher, rebuilt after the chain changes, so a
    // pass over many rules reads memory in order.
    struct FlatRule {
        size_t off;  // of the record in flat_
        uint16_t num;
        Rule* owner;  // where counters and log budgets live
    };
    void refresh_flat();

    friend struct SimMatcher;
    friend struct SimState;

    std::mutex mu_;
    std::multimap<uint16_t, Rule> rules_;  // kernel order: by number, then insertion
    size_t static_len_ = 0;                // bytes of all static records
    uint32_t set_disable_ = 0;
    // table -> (masked address in host order, masklen) -> value
    std::map<uint16_t, std::map<std::pair<uint32_t, uint8_t>, uint32_t>> tables_;
    std::map<int32_t, dn_pipe> pipes_;
    std::map<uint16_t, dn_flow_set> flowsets_;
    std::map<std::string, int> sysctls_;
    std::vector<AltqQueue> altq_;
    bool altq_running_ = false;
    std::map<int, int> faults_;                 // optname -> calls still to refuse
    std::map<std::string, int> sysctl_faults_;  // sysctl name -> calls still to refuse
    std::vector<Iface> ifaces_;
    uint64_t prng_ = 0x9e3779b97f4a7c15ull;  // for "prob": repeatable runs
    SimNeighbours neigh_;
    std::vector<uint8_t> flat_;
    std::vector<FlatRule> flat_rules_;
    bool flat_dirty_ = true;
};

// A KernelChannel that calls a SimHost in this process.
std::shared_ptr<KernelChannel> sim_kernel_channel(std::shared_ptr<SimHost> host);

// Decodes one rule record's instructions (36-byte header first) into readable form: a JSON
// array of {opcode, code, len, flags, arg1, args}. Kept apart so tools can decode traces.
std::string sim_decode_rule_json(const uint8_t* rec, size_t size);
