// rtnetlink for the Linux data plane: the kernel's IPv4 neighbour table, the route covering an
// address, and the interface list, over one RAII NETLINK_ROUTE socket (libmnl). This is what the
// neighbour store under the routing-message codec (platform/linux/neighbours.h) stands on: the
// ARP dump is neighbours(), an RTM_GET route_to() and get_neighbour() / proxies(), a static entry
// add_permanent(), a published one add_proxy(), an RTM_DELETE del_neighbour() / del_proxy();
// LinkWatch tells the store when what it read of the interfaces is out of date.
//
// It owns the socket only; the entries live in the kernel (of the network namespace the socket
// was opened in). Every call answers 0 or a positive errno value. Not thread-safe: its owner
// serialises (the neighbour store under its own mutex).
#pragma once

#include "platform/linux/netlink.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct mnl_socket;
struct nlmsghdr;

namespace trelk {

namespace rtnl {

struct Interface {
    int index = 0;
    std::string name;
    uint16_t type = 0;  // ARPHRD_* (ARPHRD_ETHER 1, ARPHRD_LOOPBACK 772 …)
    bool up = false;    // IFF_UP
    bool loopback = false;
    uint32_t mtu = 0;
    std::vector<uint8_t> lladdr;
    std::string kind;  // IFLA_INFO_KIND ("veth", "bridge", "vlan" …), empty for a plain device
    uint32_t txqlen = 0;
};

// One RTM_NEWLINK message into x; ENOENT when m is another message, EBADMSG when it does not
// parse. For every session that lists links.
int parse_link(const nlmsghdr* m, Interface& x);

struct Neighbour {
    uint32_t addr = 0;            // network order
    std::vector<uint8_t> lladdr;  // empty when the kernel has none (INCOMPLETE, FAILED, proxy)
    int ifindex = 0;
    uint16_t state = 0;  // NUD_* bits
    uint8_t flags = 0;   // NTF_* bits
    bool proxy = false;  // a published (proxy ARP) entry, from the proxy table
    uint8_t protocol = 0;  // NDA_PROTOCOL: who made the entry (0 when it says nothing)
    bool permanent() const;
    bool incomplete() const;
};

struct Route {
    uint32_t dst = 0;  // network order; 0 with dst_len 0 for the default route
    uint8_t dst_len = 0;
    int ifindex = 0;
    uint32_t gateway = 0;  // network order, 0 when on link
    uint8_t type = 0;      // RTN_UNICAST, RTN_LOCAL, RTN_UNREACHABLE …
    uint8_t scope = 0;
    uint32_t table = 0;
    bool connected() const;  // unicast, on link, through one interface
};

// What the kernel knows of one address: the route that covers it, and the address's neighbour
// entry on that route's interface when the route is a connected one and the entry exists.
struct Lookup {
    Route route;
    std::optional<Neighbour> neighbour;
};

enum class AddMode : uint8_t { create, replace };

class Session {
public:
    Session();
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    int open();
    bool is_open() const { return nl_ != nullptr; }

    int interfaces(std::vector<Interface>& out);
    // One interface by index; ENODEV when there is none.
    int interface(int index, Interface& out);
    // Every IPv4 neighbour entry, then every IPv4 proxy entry.
    int neighbours(std::vector<Neighbour>& out);
    // Every IPv4 proxy entry alone (the proxy table is small; the neighbour table may not be).
    int proxies(std::vector<Neighbour>& out);
    // The routing table's entry for addr (the matching prefix, not a cached host route).
    // ESRCH when no route covers it.
    int route_to(uint32_t addr, Route& out);
    // ESRCH when no route covers it.
    int lookup(uint32_t addr, Lookup& out);
    // The proxy entry for addr on ifindex, or on any interface when ifindex is 0; ENOENT.
    int get_proxy(uint32_t addr, int ifindex, Neighbour& out);
    // The neighbour entry for addr on ifindex, whatever its state; ENOENT, ENODEV.
    int get_neighbour(uint32_t addr, int ifindex, Neighbour& out);

    // create: EEXIST when the address has an entry on that interface already.
    int add_permanent(uint32_t addr, std::span<const uint8_t> lladdr, int ifindex,
                      AddMode mode = AddMode::create);
    // The same with the entry's NUD_* state given (NUD_STALE plants what the kernel would have
    // learnt and will verify at its next use) and, unless 0, its maker (NDA_PROTOCOL).
    int add_neighbour(uint32_t addr, std::span<const uint8_t> lladdr, int ifindex, uint16_t state,
                      AddMode mode = AddMode::create, uint8_t protocol = 0);
    int add_proxy(uint32_t addr, int ifindex);
    int del_neighbour(uint32_t addr, int ifindex);  // ENOENT when there is none
    int del_proxy(uint32_t addr, int ifindex);

    const std::string& last_message() const { return last_message_; }

private:
    using MsgFn = std::function<int(const nlmsghdr*)>;
    // Sends one request and reads its answers until the acknowledgement, the error, the end
    // of the dump or (for a get) the one answer.
    int talk(nlmsghdr* req, const MsgFn& each);
    int neigh_dump(bool proxy, std::vector<Neighbour>& out);
    int neigh_get(uint32_t addr, int ifindex, bool proxy, Neighbour& out);
    int neigh_change(uint16_t type, uint16_t flags, uint32_t addr, int ifindex, bool proxy, uint16_t state,
                     std::span<const uint8_t> lladdr, uint8_t protocol = 0);

    netlink::Socket nl_;
    uint32_t seq_ = 0;
    std::vector<char> rbuf_;
    std::string last_message_;
};

// Tells whether the kernel's interfaces changed (added, removed, renamed, readdressed, up or
// down) since the last call, from the link notifications of the namespace it was opened in, so
// that what was read of them may be kept until then. Reading it costs one non-blocking receive.
class LinkWatch {
public:
    LinkWatch();
    ~LinkWatch();
    LinkWatch(const LinkWatch&) = delete;
    LinkWatch& operator=(const LinkWatch&) = delete;

    int open();
    bool is_open() const { return nl_ != nullptr; }
    // True when a change was announced since the last call, when notifications were lost
    // (the socket's queue overflowed), or when the watch is not open.
    bool changed();

private:
    netlink::Socket nl_;
    std::vector<char> rbuf_;
};

// The interfaces the shaper works on when the setting trelk_interfaces is absent: every
// interface that is up and not a loopback, as the kernel lists them now (in index order), less
// the shaper's own IFB devices (trelk-ifb…). Empty when the kernel cannot be asked.
std::vector<std::string> default_shaping_interfaces();

}  // namespace rtnl

}  // namespace trelk
