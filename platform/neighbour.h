// The seam between the ARP table manager (arp/) and the gateway's neighbour table.
//
// On the gateway the daemon was written for, ARP entries are host routes carrying link-level
// information, read through the routing sysctl and changed through a routing socket. A
// NeighbourTable answers exactly those two channels, with the records of that platform kept
// byte for byte (our own definitions, little-endian i386 layout):
//
//   dump()         the ARP part of the routing table, as the sysctl
//                  {CTL_NET, PF_ROUTE, 0, AF_INET, NET_RT_FLAGS, RTF_LLINFO} returns it
//   open_socket()  socket(PF_ROUTE, SOCK_RAW, 0)
//   route()        one message written to the routing socket and the kernel's answer read
//                  back: RTM_GET (query), RTM_ADD (static host entry), RTM_DELETE
//   close_socket() shutdown + close
//
// Results are 0, or -1 with errno, the way the routing socket answers; see route().
// Only arp/ calls it, and it never enters a NeighbourTable from two threads at once (the
// daemon holds LockUTable around every ARP operation). Implementations that can be reached by
// several processes (the simulated host) serialise internally.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace trelk {

// Routing message types and version.
inline constexpr int RTM_ADD = 0x1;
inline constexpr int RTM_DELETE = 0x2;
inline constexpr int RTM_GET = 0x4;
inline constexpr int RTM_VERSION = 5;

// Route flags (rtm_flags), with the values of that platform. Prefixed so that they never meet
// the host's own <net/route.h> macros, whose values differ.
inline constexpr int RTFLAG_UP = 0x1;
inline constexpr int RTFLAG_GATEWAY = 0x2;
inline constexpr int RTFLAG_HOST = 0x4;
inline constexpr int RTFLAG_DONE = 0x40;
inline constexpr int RTFLAG_CLONING = 0x100;
inline constexpr int RTFLAG_LLINFO = 0x400;
inline constexpr int RTFLAG_STATIC = 0x800;
inline constexpr int RTFLAG_ANNOUNCE = 0x4000;    // published (proxy) entry
inline constexpr int RTFLAG_WASCLONED = 0x20000;  // learnt by the kernel from a cloning route

// Which socket addresses a message carries (rtm_addrs).
inline constexpr int RTADDR_DST = 0x1;
inline constexpr int RTADDR_GATEWAY = 0x2;
inline constexpr int RTADDR_NETMASK = 0x4;

// Metric initialised by an add (rtm_inits).
inline constexpr int RTVAL_EXPIRE = 0x4;

// Address families of that platform (AF_INET agrees with the host's).
inline constexpr uint8_t FAMILY_INET = 2;
inline constexpr uint8_t FAMILY_LINK = 18;

// sin_other of a destination: a published (proxy-only) entry is sought.
inline constexpr uint16_t SIN_PROXY = 1;

// Interface types (sdl_type) that matter to ARP.
inline constexpr uint8_t IFT_ETHER = 6;
inline constexpr uint8_t IFT_ISO88023 = 7;
inline constexpr uint8_t IFT_ISO88024 = 8;
inline constexpr uint8_t IFT_ISO88025 = 9;
inline constexpr uint8_t IFT_FDDI = 15;
inline constexpr uint8_t IFT_L2VLAN = 135;
inline constexpr uint8_t IFT_BRIDGE = 209;

// Destination of an ARP message: an IPv4 address with ARP's extra fields.
struct sockaddr_inarp {
    uint8_t sin_len;     // 16
    uint8_t sin_family;  // FAMILY_INET
    uint16_t sin_port;
    uint32_t sin_addr;  // network byte order
    uint32_t sin_srcaddr;
    uint16_t sin_tos;
    uint16_t sin_other;  // 0 or SIN_PROXY
};
static_assert(sizeof(sockaddr_inarp) == 16);

// Link-level address: interface index and type, and the hardware address at the start of
// sdl_data when there is no interface name (sdl_nlen 0).
struct sockaddr_dl {
    uint8_t sdl_len;     // 54 for the full record
    uint8_t sdl_family;  // FAMILY_LINK
    uint16_t sdl_index;
    uint8_t sdl_type;
    uint8_t sdl_nlen;
    uint8_t sdl_alen;  // 6 when a MAC is known, 0 for an entry still being resolved
    uint8_t sdl_slen;
    char sdl_data[46];
};
static_assert(sizeof(sockaddr_dl) == 54);
static_assert(offsetof(sockaddr_dl, sdl_data) == 8);

// Route metrics: only the expiry is ever set by ARP; the rest keep their places.
struct rt_metrics_fb {
    uint32_t rmx_locks;
    uint32_t rmx_mtu;
    uint32_t rmx_hopcount;
    uint32_t rmx_expire;  // 0: never expires
    uint32_t rmx_recvpipe;
    uint32_t rmx_sendpipe;
    uint32_t rmx_ssthresh;
    uint32_t rmx_rtt;
    uint32_t rmx_rttvar;
    uint32_t rmx_pksent;
    uint32_t rmx_filler[4];
};
static_assert(sizeof(rt_metrics_fb) == 56);

// Header of a routing message. The socket addresses named by rtm_addrs follow it, in the
// order destination, gateway, netmask, each padded with rt_sa_size().
struct rt_msghdr_fb {
    uint16_t rtm_msglen;
    uint8_t rtm_version;
    uint8_t rtm_type;
    uint16_t rtm_index;
    uint16_t rtm_pad;
    int32_t rtm_flags;
    int32_t rtm_addrs;
    int32_t rtm_pid;
    int32_t rtm_seq;
    int32_t rtm_errno;
    int32_t rtm_fmask;
    uint32_t rtm_inits;
    rt_metrics_fb rtm_rmx;
};
static_assert(sizeof(rt_msghdr_fb) == 92);
static_assert(offsetof(rt_msghdr_fb, rtm_flags) == 8);
static_assert(offsetof(rt_msghdr_fb, rtm_rmx) == 36);

// Padding of a socket address inside a routing message: its length rounded up to a multiple
// of the platform's long (4 bytes on i386), an empty one counting as one long.
constexpr size_t rt_sa_size(size_t len) { return len == 0 ? 4 : (len + 3) & ~size_t{3}; }

// The largest message: a header and room for the addresses (the ARP manager's buffer).
inline constexpr size_t RT_MSG_SPACE = sizeof(rt_msghdr_fb) + 512;

class NeighbourTable {
public:
    virtual ~NeighbourTable() = default;

    // The ARP entries, sysctl-style: with buf null, *len receives the size of the dump in bytes
    // (0 when the table is empty). Otherwise up to *len bytes are written to buf and *len is
    // set to the size written; when the dump does not fit, the answer is -1 with ENOMEM.
    // The dump is a sequence of routing messages (rtm_type RTM_GET), each an rt_msghdr_fb with
    // rtm_addrs RTADDR_DST|RTADDR_GATEWAY followed by a sockaddr_inarp (sin_other SIN_PROXY for
    // a published entry) and a padded sockaddr_dl; rtm_msglen gives the distance to the next.
    virtual int dump(void* buf, size_t* len) = 0;

    // The same dump kept to the entries of one IPv4 address (network byte order), in the same
    // order, so that a look-up of one address need not copy and walk the whole table for every
    // client of an accounting pass. A table that cannot filter answers the whole dump: a
    // look-up that skips the other addresses finds the same entry either way.
    virtual int dump_host(uint32_t addr, void* buf, size_t* len) { return dump(buf, len); }

    // Opens the routing socket: 0, or -1 with errno (EMFILE when out of descriptors, ...).
    virtual int open_socket() = 0;

    // Writes one routing message (msg, len bytes) and reads the kernel's answer back into
    // answer (at most *anslen bytes; *anslen receives the answer's length). The answer is the
    // message as the kernel completed it, with the request's rtm_seq and rtm_pid.
    //   0   written and answered.
    //   -1  the write was refused, errno says why: ESRCH no route (or, for RTM_DELETE, no such
    //       entry), EEXIST a static host entry is already there (RTM_ADD), ENETUNREACH no such
    //       interface, EINVAL a malformed message, EPERM no privilege. For the refusal of an
    //       RTM_DELETE with ESRCH the kernel still echoes the request, so *anslen/answer are
    //       filled as for 0.
    //   -2  written, but the answer could not be read (errno says why).
    // A query (RTM_GET) is answered with the host entry of the address when there is one (a
    // published one when sin_other is SIN_PROXY), else with the covering interface route
    // (destination the network, gateway the interface's link-level address without a MAC,
    // no RTFLAG_LLINFO), else refused with ESRCH. An add (RTM_ADD, RTFLAG_HOST|RTFLAG_STATIC)
    // replaces a learnt entry of the address or makes a new one on the gateway's interface,
    // and is refused with EEXIST when a static one is there. A delete (RTM_DELETE) removes the
    // entry its destination names.
    virtual int route(const void* msg, size_t len, void* answer, size_t* anslen) = 0;

    // Shuts the routing socket down and closes it.
    virtual void close_socket() = 0;

    // Deletes the entries this table made itself, where the kernel marks them so (the Linux
    // neighbour table: NDA_PROTOCOL): 0, or -1 with errno. -2 for a table that cannot tell its own
    // entries from others', whose flush is then the whole table's, entry by entry.
    virtual int flush_own() { return -2; }
};

}  // namespace trelk
