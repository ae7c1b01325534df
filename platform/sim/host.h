// The simulated FreeBSD 7 host: the kernel model (platform/model/kernel_model.h) over the
// simulated data plane (platform/sim/dataplane.h), with chosen refusals (faults) in front of
// the model's socket options and sysctls, and the simulated neighbour table beside them.
//
// It answers every socket option as the FreeBSD 7 kernel does: 0, or -1 with errno. A refusal
// planted for an option also refuses the private options that stand for it: IP_FW_GET refuses
// IP_FW_GET_RANGE; IP_FW_GET, IP_FW_GET_RANGE and IP_FW_ZERO (and IP_FW_DEL, with the delete flag)
// refuse IP_FW_GET_ZERO_RANGE; IP_DUMMYNET_GET refuses IP_DUMMYNET_GET_CONFIG. The model,
// the data plane, the fault table and the neighbour table each take their own mutex (the model's
// before the data plane's, never the other way), so a host may be shared by threads and, through
// the socket server (wire.h), by processes. Calls never block on anything but those mutexes.
#pragma once

#include "platform/kernel.h"
#include "platform/model/kernel_model.h"
#include "platform/records.h"
#include "platform/sim/dataplane.h"
#include "platform/sim/neighbours.h"
#include "platform/sim/sim.h"

#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trelk {

class SimHost : public SimControl {
public:
    SimHost();
    ~SimHost() override;

    // Kernel channel operations (KernelChannel semantics), refusals planted by fault_refuse first.
    int set(int optname, const void* buf, size_t len);
    int get(int optname, void* buf, socklen_t* len);
    int sysctl(const char* name, void* oldp, size_t* oldlenp, const void* newp, size_t newlen);
    int altq_list(std::vector<AltqQueue>& out);
    int altq_enable(bool on);
    int repair(std::vector<std::string>* repaired);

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
    // The kernel model without the planted refusals, and the data plane under it.
    KernelModel& model() { return model_; }
    SimDataPlane& dataplane() { return dp_; }

    // The rule count (default rule included); cheap, for tests and benchmarks.
    size_t rule_count();

private:
    bool fault_hit(int optname);
    bool get_fault_hit(int optname, const void* buf, socklen_t len);
    bool sysctl_fault_hit(const std::string& name);

    SimDataPlane dp_;    // before the model, which is built on it
    KernelModel model_;  // the kernel as the socket options see it
    std::mutex fault_mu_;
    std::map<int, int> faults_;                 // optname -> calls still to refuse
    std::map<std::string, int> sysctl_faults_;  // sysctl name -> calls still to refuse
    SimNeighbours neigh_;
};

// A KernelChannel that calls a SimHost in this process.
std::shared_ptr<KernelChannel> sim_kernel_channel(std::shared_ptr<SimHost> host);

// Decodes one rule record's instructions (36-byte header first) into readable form: a JSON
// array of {opcode, code, len, flags, arg1, args}. Kept apart so tools can decode traces.
std::string sim_decode_rule_json(const uint8_t* rec, size_t size);

}  // namespace trelk
