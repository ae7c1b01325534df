/*
 * Reads and writes three offload switches through one ioctl helper, driven by a table that pairs
 * the get and set commands of a switch with its State field. Both passes walk the table in order
 * and stop at the first error, so after a failure the switches before it have already been read or
 * changed.
 */
#include "platform/linux/offload.h"

#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace trelk {

namespace offload {
namespace {

struct Sock {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ~Sock() {
        if (fd >= 0) close(fd);
    }
};

// On a get, data comes back as the kernel's answer; on a set it carries the wanted value in. A
// failure leaves it as it was. The name must leave room for its NUL: with IFNAMSIZ at 16, 15
// characters pass and 16 answer ENODEV.
int ethtool_rw(int fd, const std::string& ifname, uint32_t cmd, uint32_t& data) {
    if (ifname.empty() || ifname.size() >= IFNAMSIZ) return ENODEV;
    struct ethtool_value v {};
    v.cmd = cmd;
    v.data = data;
    ifreq ifr{};
    std::memcpy(ifr.ifr_name, ifname.data(), ifname.size());
    ifr.ifr_data = reinterpret_cast<char*>(&v);
    if (ioctl(fd, SIOCETHTOOL, &ifr) < 0) return errno;
    data = v.data;
    return 0;
}

struct Switch {
    uint32_t get, set;
    bool State::*field;
};
constexpr Switch kSwitches[] = {
    {ETHTOOL_GGSO, ETHTOOL_SGSO, &State::gso},
    {ETHTOOL_GTSO, ETHTOOL_STSO, &State::tso},
    {ETHTOOL_GGRO, ETHTOOL_SGRO, &State::gro},
};

}  // namespace

int get(const std::string& ifname, State& out) {
    Sock s;
    if (s.fd < 0) return errno;
    for (const auto& sw : kSwitches) {
        uint32_t d = 0;
        if (int e = ethtool_rw(s.fd, ifname, sw.get, d)) return e;
        out.*sw.field = d != 0;
    }
    return 0;
}

int set(const std::string& ifname, const State& want) {
    Sock s;
    if (s.fd < 0) return errno;
    for (const auto& sw : kSwitches) {
        uint32_t cur = 0;
        if (int e = ethtool_rw(s.fd, ifname, sw.get, cur)) return e;
        if ((cur != 0) == want.*sw.field) continue;
        uint32_t d = want.*sw.field ? 1 : 0;
        if (int e = ethtool_rw(s.fd, ifname, sw.set, d)) return e;
    }
    return 0;
}

}  // namespace offload

}  // namespace trelk
