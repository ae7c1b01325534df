// The ARP table manager over the platform's NeighbourTable.
//
// The shape follows the routing-socket conversation of the gateway the daemon was written for:
// one shared message buffer that holds the kernel's last answer (an RTM_DELETE sends back the
// answer to the RTM_GET before it), a socket opened per message and closed after its answer,
// a sequence counter, and one destination record that getaddr fills.

#include "arp/arp.h"

#include <arpa/inet.h>
#include <err.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/mutex.h"
#include "platform/platform.h"

namespace trelk {

namespace {

// A stop: on the original platform these ended the process through err/errx. Here they end
// the operation; the public entry points catch them, report and return the failure value.
struct arp_stop {
    std::string text;
};

[[noreturn]] void stop_err(const char* what) {
    int e = errno;
    throw arp_stop{std::string(what) + ": " + std::strerror(e)};
}

[[noreturn]] void stop_errx(const char* what) { throw arp_stop{what}; }

void report(const arp_stop& s) {
    warnx("%s", s.text.c_str());
    syslog_msg(LOG_TYPE_ERR, s.text.c_str());
}

NeighbourTable* g_table = nullptr;

NeighbourTable& table() { return g_table ? *g_table : platform_neighbours(); }

// The kernel's last answer (or the message about to be sent).
union {
    rt_msghdr_fb rtm;
    uint8_t bytes[RT_MSG_SPACE];
} m_rtmsg;

bool s_open = false;
pid_t s_pid = 0;
int s_seq = 0;
sockaddr_inarp sin_m;

// The addresses of a message in the shared buffer: its destination right after the header,
// its gateway at the padded distance after that. Copied out, as the buffer is only byte-aligned
// for them.
struct answer_view {
    int flags;
    sockaddr_inarp sin;
    sockaddr_dl sdl;
};

answer_view view_of(const uint8_t* msg, size_t avail) {
    answer_view v{};
    rt_msghdr_fb h;
    std::memcpy(&h, msg, sizeof h);
    v.flags = h.rtm_flags;
    size_t off = sizeof(rt_msghdr_fb);
    if (off + sizeof(sockaddr_inarp) <= avail) std::memcpy(&v.sin, msg + off, sizeof v.sin);
    off += rt_sa_size(v.sin.sin_len);
    if (off + sizeof(sockaddr_dl) <= avail) std::memcpy(&v.sdl, msg + off, sizeof v.sdl);
    return v;
}

// An entry that ARP can carry: a link-level gateway on a host route with link-level
// information, not reached through a router, on an interface type that has ARP.
bool arp_can_carry(const answer_view& v) {
    return v.sdl.sdl_family == FAMILY_LINK && (v.flags & RTFLAG_LLINFO) && !(v.flags & RTFLAG_GATEWAY) &&
           valid_type(v.sdl.sdl_type);
}

void mac_text(const sockaddr_dl& sdl, char* mac) {
    // The hardware address follows the interface name, if any.
    size_t at = sdl.sdl_nlen;
    if (at > sizeof sdl.sdl_data - 6) at = sizeof sdl.sdl_data - 6;
    const auto* p = reinterpret_cast<const uint8_t*>(sdl.sdl_data + at);
    std::snprintf(mac, 18, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
}

void no_mac(char* mac) { std::snprintf(mac, 18, "%s", ARP_NO_MAC); }

// Six groups of one or two hexadecimal digits separated by colons, nothing else.
bool parse_mac(const char* text, uint8_t out[6]) {
    const char* p = text;
    for (int n = 0; n < 6; ++n) {
        if (n > 0 && *p++ != ':') return false;
        unsigned v = 0;
        int digits = 0;
        while (std::isxdigit(static_cast<unsigned char>(*p))) {
            if (++digits > 2) return false;
            int c = std::tolower(static_cast<unsigned char>(*p++));
            v = v * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : c - 'a' + 10);
        }
        if (digits == 0) return false;
        out[n] = static_cast<uint8_t>(v);
    }
    return *p == '\0';
}

// The ARP part of the routing table (with only non-zero, the entries of that address alone);
// empty when there are none.
std::vector<uint8_t> read_table(uint32_t only = 0) {
    auto dump = [only](void* buf, size_t* len) {
        return only != 0 ? table().dump_host(only, buf, len) : table().dump(buf, len);
    };
    size_t needed = 0;
    if (dump(nullptr, &needed) < 0) stop_err("route-sysctl-estimate");
    std::vector<uint8_t> buf;
    if (needed == 0) return buf;
    for (;;) {
        try {
            buf.resize(needed);
        } catch (const std::exception&) {  // no memory, or a size no buffer can have
            buf.clear();
            buf.shrink_to_fit();
            stop_errx("could not reallocate memory");
        }
        size_t len = needed;
        if (dump(buf.data(), &len) == 0) {
            buf.resize(len);
            return buf;
        }
        if (errno != ENOMEM) stop_err("actual retrieval of routing table");
        // The table grew since it was measured.
        needed += needed / 8;
    }
}

// Calls f(view) for each entry of a dump, in order. A message that claims more than is there
// ends the walk rather than reading past the dump.
template <typename F>
void walk(const std::vector<uint8_t>& buf, F f) {
    size_t off = 0;
    while (off + sizeof(rt_msghdr_fb) <= buf.size()) {
        rt_msghdr_fb h;
        std::memcpy(&h, buf.data() + off, sizeof h);
        if (h.rtm_msglen < sizeof(rt_msghdr_fb) || off + h.rtm_msglen > buf.size()) break;
        f(view_of(buf.data() + off, h.rtm_msglen));
        off += h.rtm_msglen;
    }
}

rt_msghdr_fb* rtmsg_impl(int cmd, sockaddr_inarp* dst, sockaddr_dl* sdl) {
    NeighbourTable& t = table();
    if (!s_open) {
        if (t.open_socket() < 0) stop_err("socket");
        s_open = true;
        s_pid = getpid();
    }
    rt_msghdr_fb& rtm = m_rtmsg.rtm;
    if (cmd != RTM_DELETE) {
        std::memset(&m_rtmsg, 0, sizeof m_rtmsg);
        rtm.rtm_flags = 0;
        rtm.rtm_version = RTM_VERSION;
        switch (cmd) {
        case RTM_ADD:
            rtm.rtm_addrs |= RTADDR_GATEWAY;
            rtm.rtm_rmx.rmx_expire = 0;
            rtm.rtm_inits = RTVAL_EXPIRE;
            rtm.rtm_flags |= RTFLAG_HOST | RTFLAG_STATIC;
            dst->sin_other = 0;
            [[fallthrough]];
        case RTM_GET:
            rtm.rtm_addrs |= RTADDR_DST;
            break;
        default:
            stop_errx("internal wrong cmd");
        }
        size_t off = sizeof(rt_msghdr_fb);
        std::memcpy(m_rtmsg.bytes + off, dst, sizeof *dst);
        off += rt_sa_size(dst->sin_len);
        if (rtm.rtm_addrs & RTADDR_GATEWAY) {
            std::memcpy(m_rtmsg.bytes + off, sdl, sizeof *sdl);
            off += rt_sa_size(sdl->sdl_len);
        }
        rtm.rtm_msglen = static_cast<uint16_t>(off);
    }
    rtm.rtm_seq = ++s_seq;
    rtm.rtm_pid = s_pid;
    rtm.rtm_type = static_cast<uint8_t>(cmd);

    // The request is sent from a copy, so the answer can land in the shared buffer.
    uint8_t request[RT_MSG_SPACE];
    size_t len = std::min<size_t>(rtm.rtm_msglen, sizeof request);
    std::memcpy(request, m_rtmsg.bytes, len);
    size_t anslen = sizeof m_rtmsg.bytes;
    int r = t.route(request, len, m_rtmsg.bytes, &anslen);
    if (r == -1 && !(cmd == RTM_DELETE && errno == ESRCH)) {
        warn("writing to routing socket");
        std::memcpy(m_rtmsg.bytes, request, len);
        return nullptr;
    }
    if (r == -2) {
        warn("read from routing socket");
        std::memcpy(m_rtmsg.bytes, request, len);
    }
    t.close_socket();
    s_open = false;
    return &m_rtmsg.rtm;
}

int delete_impl(const char* host) {
    sockaddr_inarp* addr = getaddr(host);
    if (!addr) return 1;
    addr->sin_other = 0;
    for (;;) {
        if (!rtmsg_impl(RTM_GET, addr, nullptr)) return 1;
        answer_view v = view_of(m_rtmsg.bytes, sizeof m_rtmsg.bytes);
        if (v.sin.sin_addr == addr->sin_addr && arp_can_carry(v)) break;
        // No plain entry: the address may have a published one.
        if (addr->sin_other & SIN_PROXY) return 1;
        addr->sin_other = SIN_PROXY;
    }
    return rtmsg_impl(RTM_DELETE, addr, nullptr) ? 0 : 1;
}

int search_impl(const char* host, char* mac, bool* pinned) {
    sockaddr_inarp* addr = getaddr(host);
    if (!addr) {
        no_mac(mac);
        return 0;
    }
    const uint32_t wanted = addr->sin_addr;
    // Entries of other addresses are passed over below, so only this one's are asked for.
    std::vector<uint8_t> buf = read_table(wanted);
    int found = 0;
    walk(buf, [&](const answer_view& v) {
        if (wanted != 0) {
            if (v.sin.sin_addr != wanted) return;
            found = 1;
        }
        // No early stop: a later entry for the address has the last word.
        if (pinned != nullptr) *pinned = (v.flags & RTFLAG_STATIC) != 0;
        if (v.sdl.sdl_alen != 0) {
            mac_text(v.sdl, mac);
        } else {
            no_mac(mac);
            found = 0;
        }
    });
    return found;
}

int static_impl(const char* ip_addr, const char* mac_addr) {
    sockaddr_dl sdl_m{};
    sdl_m.sdl_len = sizeof sdl_m;
    sdl_m.sdl_family = FAMILY_LINK;
    sockaddr_inarp* addr = getaddr(ip_addr);
    if (!addr) return 1;
    uint8_t ea[6];
    if (!mac_addr || !parse_mac(mac_addr, ea)) return 1;
    std::memcpy(sdl_m.sdl_data, ea, 6);
    sdl_m.sdl_alen = 6;
    if (!rtmsg_impl(RTM_GET, addr, &sdl_m)) return 1;
    answer_view v = view_of(m_rtmsg.bytes, sizeof m_rtmsg.bytes);
    // A published entry is never made: without an entry there is nothing to pin.
    if (!arp_can_carry(v)) return 1;
    sdl_m.sdl_type = v.sdl.sdl_type;
    sdl_m.sdl_index = v.sdl.sdl_index;
    return rtmsg_impl(RTM_ADD, addr, &sdl_m) ? 0 : 1;
}

int flush_own_impl() {
    const int own = table().flush_own();
    if (own == -1) warn("flushing the entries of trelk");
    return own == 0 ? 0 : own == -1 ? 1 : 2;
}

int flush_impl() {
    // A table that knows its own entries deletes those alone: the rest is the host's.
    if (int own = flush_own_impl(); own != 2) return own;
    std::vector<uint8_t> buf = read_table();
    // A freshly booted host may have no entries at all: nothing to flush.
    walk(buf, [](const answer_view& v) {
        char ip[20];
        in_addr a{};
        a.s_addr = v.sin.sin_addr;
        if (!inet_ntop(AF_INET, &a, ip, sizeof ip)) return;
        delete_impl(ip);
    });
    return 0;
}

}  // namespace

sockaddr_inarp* getaddr(const char* host) {
    std::memset(&sin_m, 0, sizeof sin_m);
    sin_m.sin_len = sizeof sin_m;
    sin_m.sin_family = FAMILY_INET;
    in_addr_t a = inet_addr(host);
    if (a != INADDR_NONE) {
        sin_m.sin_addr = a;
        return &sin_m;
    }
    hostent* hp = gethostbyname(host);
    if (!hp || hp->h_addrtype != AF_INET || hp->h_length != 4 || !hp->h_addr_list[0]) {
        warnx("%s: %s", host, hstrerror(hp ? NO_ADDRESS : h_errno));
        return nullptr;
    }
    std::memcpy(&sin_m.sin_addr, hp->h_addr_list[0], 4);
    return &sin_m;
}

int valid_type(int type) {
    switch (type) {
    case IFT_ETHER:
    case IFT_ISO88023:
    case IFT_ISO88024:
    case IFT_ISO88025:
    case IFT_FDDI:
    case IFT_L2VLAN:
    case IFT_BRIDGE:
        return 1;
    default:
        return 0;
    }
}

rt_msghdr_fb* rtmsg(int cmd, sockaddr_inarp* dst, sockaddr_dl* sdl) {
    try {
        return rtmsg_impl(cmd, dst, sdl);
    } catch (const arp_stop& s) {
        report(s);
        return nullptr;
    }
}

// The calls below are serialised here, so that the pass can read the whole table while commands
// hold the client table's lock.
namespace {
Mutex arp_mu;
}  // namespace

int arp_search(const char* host, char* mac, bool* pinned) {
    MutexLock lock(&arp_mu);
    if (pinned != nullptr) *pinned = false;
    try {
        return search_impl(host, mac, pinned);
    } catch (const arp_stop& s) {
        report(s);
        return 0;
    }
}

bool arp_snapshot(std::unordered_map<uint32_t, ArpAnswer>* out) {
    MutexLock lock(&arp_mu);
    out->clear();
    try {
        std::vector<uint8_t> buf = read_table();
        // As in a search: a later entry for an address has the last word.
        walk(buf, [&](const answer_view& v) {
            ArpAnswer& a = (*out)[v.sin.sin_addr];
            a.pinned = (v.flags & RTFLAG_STATIC) != 0;
            a.found = v.sdl.sdl_alen != 0;
            if (a.found)
                mac_text(v.sdl, a.mac);
            else
                no_mac(a.mac);
        });
        return true;
    } catch (const arp_stop& s) {
        report(s);
        out->clear();
        return false;
    }
}

int arp_static(const char* ip_addr, const char* mac_addr) {
    MutexLock lock(&arp_mu);
    try {
        return static_impl(ip_addr, mac_addr);
    } catch (const arp_stop& s) {
        report(s);
        return 1;
    }
}

int arp_delete(const char* host) {
    MutexLock lock(&arp_mu);
    try {
        return delete_impl(host);
    } catch (const arp_stop& s) {
        report(s);
        return 1;
    }
}

int arp_flush() {
    MutexLock lock(&arp_mu);
    try {
        return flush_impl();
    } catch (const arp_stop& s) {
        report(s);
        return 1;
    }
}

int arp_flush_own() {
    try {
        return flush_own_impl();
    } catch (const arp_stop& s) {
        report(s);
        return 1;
    }
}

void arp_set_table(NeighbourTable* t) {
    MutexLock lock(&arp_mu);
    // A socket left open by a refused write belongs to the table being replaced.
    if (s_open) {
        table().close_socket();
        s_open = false;
    }
    g_table = t;
}

}  // namespace trelk
