// The simulated host as its users outside platform/sim see it: the packets it is given, its
// neighbour entries, and SimControl, the calls by which a person (trelk-sim) or a test looks
// into it and drives it. The host itself lives in platform/sim/host.h; a host served by another
// process is reached through sim_connect.
//
// The calls here are as thread-safe as the host: every host serialises its calls internally.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace trelk {

// One or more simulated packets, described by their fields. Addresses are text (IPv4 dotted
// or IPv6); the matcher decides the family from them.
struct SimPacket {
    std::string src;
    std::string dst;
    int proto = 17;  // IP protocol number (udp)
    uint16_t sport = 0;
    uint16_t dport = 0;
    uint32_t bytes = 100;  // IP length; added to bcnt of each matching rule
    uint32_t count = 1;    // packets
    bool out = false;      // outbound (ipfw's "out"), else inbound
    std::string recv;      // interface the packet came in on ("" none)
    std::string xmit;      // interface it leaves by ("" none)
    uint8_t tcpflags = 0;  // TH_FIN 0x01, SYN 0x02, RST 0x04, PSH 0x08, ACK 0x10, URG 0x20
    int ttl = 64;
    int icmptype = 8;  // for ICMP packets
};

// A neighbour entry as the simulated host's state shows it and trelk-sim plants it.
struct SimNeighbour {
    std::string ip;
    std::string mac;  // "" while incomplete
    int ifindex = 1;
    int iftype = 6;  // IFT_ETHER
    bool is_static = false;
    bool published = false;
};

// The simulated host as a person (trelk-sim) or a test looks at it. Implemented by the host
// itself (in-process) and by a client of a served host. Results: 0 done, -1 failed with the
// reason in *err when err is given.
class SimControl {
public:
    virtual ~SimControl() = default;
    // The state as one JSON object (rules, pipes, queues, tables, disabled_sets, sysctls,
    // neighbours).
    virtual int state(std::string* json, std::string* err = nullptr) = 0;
    // Passes p.count packets through the rules, one pass each; *verdict is that of the last
    // packet: "accept", "deny", "reject", "pipe N", "queue N", or "unsupported OPCODE at
    // rule N" (OPCODE as "O_KEEP_STATE"), in which case that packet moved no counter and the
    // packets after it were not sent. With net.inet.ip.fw.one_pass 0 a packet coming back
    // from a pipe or queue goes on with the next rule, and the verdict is where it ends.
    // A disabled firewall accepts without counting. Bad
    // fields (an address that is neither IPv4 nor IPv6, mixed families, protocol or TTL
    // above 255, count 0) fail with the reason.
    virtual int inject(const SimPacket& p, std::string* verdict, std::string* err = nullptr) = 0;
    // The next count calls of the option named (e.g. "IP_FW_ADD"), or of the sysctl named
    // (e.g. "net.inet.ip.dummynet.red_lookup_depth"), fail with EINVAL; count 0 ends that. The
    // private options that stand for others are refused with them (platform/sim/host.h).
    virtual int fault_refuse(const std::string& optname, int count, std::string* err = nullptr) = 0;
    virtual int fault_clear(std::string* err = nullptr) = 0;
    virtual int altq_add(const std::string& name, uint32_t qid, std::string* err = nullptr) = 0;
    // Neighbour table: plant, remove and list entries; add an interface route.
    virtual int arp_add(const SimNeighbour& n, std::string* err = nullptr) = 0;
    virtual int arp_del(const std::string& ip, std::string* err = nullptr) = 0;
    virtual int arp_list(std::vector<SimNeighbour>* out, std::string* err = nullptr) = 0;
    virtual int route_add(const std::string& prefix, int len, int ifindex, std::string* err = nullptr) = 0;
};

// The simulated host behind the platform, or null when the platform is not simulated.
SimControl* platform_sim();

// Connects to a host served at path without starting one. Null (with *err) when nothing
// serves it.
std::unique_ptr<SimControl> sim_connect(const std::string& path, std::string* err);

}  // namespace trelk
