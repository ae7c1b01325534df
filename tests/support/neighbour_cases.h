// The cases the neighbour tables are held to, written once against the NeighbourTable interface
// and run on both: the simulated table (tests/arp) and the Linux store on the running kernel
// (tests/platform/linux). Each suite keeps its own tests and plants its own entries (the
// simulated table's API, or ip neigh in a namespace); what is the same on both lives here:
//
//   - building a routing message, sending it and taking the answer apart (send, Answer);
//   - the checks of a query's answer and of a dump, from a table of what each row should say;
//   - the cases whose steps and expectations are the same on both tables, with a hook where a
//     step looks at the table (the simulated table's entries, or ip neigh);
//   - for the ARP manager on either table: the messages it sent as the table received them,
//     its error output, and the loops of its search, static and delete cases.
//
// Where the Linux kernel differs (several interfaces per address, published entries answered
// with the interface's MAC, NOARP entries, routes), the cases stay in the Linux suite.
#pragma once

#include <arpa/inet.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "arp/arp.h"
#include "core/log.h"
#include "platform/neighbour.h"

namespace trelk::test {

inline uint32_t ipv4(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

// ---------------------------------------------------------------------------------------------
// Routing messages

// The table's answer to one message, taken apart.
struct Answer {
    int rc = 0;
    int err = 0;
    rt_msghdr_fb h{};
    sockaddr_inarp dst{};
    sockaddr_dl gw{};
    uint32_t mask = 0;
    size_t len = 0;
};

// Builds one message (destination; gateway and netmask when given) and sends it, with
// rtm_seq 7 and rtm_pid 42.
inline Answer send(NeighbourTable& t, int type, const char* addr, uint16_t other = 0, int flags = 0,
                   const sockaddr_dl* gw = nullptr, const uint32_t* netmask = nullptr) {
    uint8_t msg[RT_MSG_SPACE] = {};
    rt_msghdr_fb h{};
    h.rtm_version = RTM_VERSION;
    h.rtm_type = static_cast<uint8_t>(type);
    h.rtm_flags = flags;
    h.rtm_addrs = RTADDR_DST | (gw ? RTADDR_GATEWAY : 0) | (netmask ? RTADDR_NETMASK : 0);
    h.rtm_seq = 7;
    h.rtm_pid = 42;
    sockaddr_inarp d{};
    d.sin_len = 16;
    d.sin_family = FAMILY_INET;
    d.sin_addr = ipv4(addr);
    d.sin_other = other;
    size_t len = sizeof h;
    std::memcpy(msg + len, &d, sizeof d);
    len += 16;
    if (gw) {
        std::memcpy(msg + len, gw, sizeof *gw);
        len += 56;
    }
    if (netmask) {
        msg[len] = 8;
        msg[len + 1] = FAMILY_INET;
        std::memcpy(msg + len + 4, netmask, 4);
        len += 8;
    }
    h.rtm_msglen = static_cast<uint16_t>(len);
    std::memcpy(msg, &h, sizeof h);

    Answer a;
    uint8_t out[RT_MSG_SPACE] = {};
    size_t outlen = sizeof out;
    errno = 0;
    a.rc = t.route(msg, len, out, &outlen);
    a.err = errno;
    a.len = outlen;
    std::memcpy(&a.h, out, sizeof a.h);
    std::memcpy(&a.dst, out + sizeof a.h, sizeof a.dst);
    std::memcpy(&a.gw, out + sizeof a.h + 16, sizeof a.gw);
    if (a.h.rtm_addrs & RTADDR_NETMASK) std::memcpy(&a.mask, out + sizeof a.h + 16 + 56 + 4, 4);
    return a;
}

inline std::array<uint8_t, 6> mac_bytes(const std::string& text) {
    std::array<uint8_t, 6> m{};
    unsigned v[6] = {};
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) == 6)
        for (int i = 0; i < 6; ++i) m[static_cast<size_t>(i)] = static_cast<uint8_t>(v[i]);
    return m;
}

// A gateway record: interface index and type, and the MAC unless mac is "".
inline sockaddr_dl link(uint16_t index, uint8_t type, const std::string& mac) {
    sockaddr_dl l{};
    l.sdl_len = 54;
    l.sdl_family = FAMILY_LINK;
    l.sdl_index = index;
    l.sdl_type = type;
    if (!mac.empty()) {
        l.sdl_alen = 6;
        auto m = mac_bytes(mac);
        std::memcpy(l.sdl_data, m.data(), 6);
    }
    return l;
}

// The MAC of a gateway record as text, "" when it carries none.
inline std::string mac_text(const sockaddr_dl& l) {
    if (l.sdl_alen != 6) return "";
    char buf[18];
    const auto* p = reinterpret_cast<const uint8_t*>(l.sdl_data);
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
    return buf;
}

inline constexpr int kLearnt = RTFLAG_UP | RTFLAG_HOST | RTFLAG_LLINFO | RTFLAG_WASCLONED;
inline constexpr int kStatic = RTFLAG_UP | RTFLAG_HOST | RTFLAG_LLINFO | RTFLAG_STATIC;
inline constexpr int kNetwork = RTFLAG_UP | RTFLAG_CLONING;

// One query (RTM_GET of addr, published when other is SIN_PROXY) and what it is answered:
// refused (rc -1) with ESRCH, or the entry or route named by the rest of the row.
struct QueryCase {
    const char* addr;
    uint16_t other;
    int rc;
    const char* dst;
    uint16_t dst_other;
    int flags;
    uint16_t ifindex;
    std::string mac;
    uint32_t mask;
};

inline void expect_query(NeighbourTable& t, const QueryCase& c) {
    SCOPED_TRACE(std::string(c.addr) + (c.other ? " published" : ""));
    Answer a = send(t, RTM_GET, c.addr, c.other);
    ASSERT_EQ(a.rc, c.rc);
    if (c.rc != 0) {
        EXPECT_EQ(a.err, ESRCH);
        EXPECT_EQ(a.h.rtm_errno, ESRCH);
        return;
    }
    EXPECT_EQ(a.h.rtm_seq, 7);
    EXPECT_EQ(a.h.rtm_pid, 42);
    EXPECT_EQ(a.h.rtm_type, RTM_GET);
    EXPECT_EQ(a.dst.sin_addr, ipv4(c.dst));
    EXPECT_EQ(a.dst.sin_other, c.dst_other);
    EXPECT_EQ(a.h.rtm_flags, c.flags);
    EXPECT_EQ(a.gw.sdl_family, FAMILY_LINK);
    EXPECT_EQ(a.gw.sdl_index, c.ifindex);
    EXPECT_EQ(a.gw.sdl_type, IFT_ETHER);
    EXPECT_EQ(mac_text(a.gw), c.mac);
    EXPECT_EQ(a.mask, c.mask);
    EXPECT_EQ(a.h.rtm_msglen, a.len);
}

// One entry of the dump as it should read.
struct DumpWant {
    const char* addr;
    uint16_t other;
    int flags;
    uint16_t ifindex;
    uint8_t type;
    std::string mac;
};

// In which order the entries come: exactly as listed, or (the kernel's neighbour table, whose
// hash chains set the order) the neighbours in any order and then the published entries.
enum class DumpOrder { AsListed, PublishedLast };

// The dump of the whole table: one 164-byte message per entry of want, refused with ENOMEM
// into a buffer one byte short.
inline void expect_dump(NeighbourTable& t, const std::vector<DumpWant>& want, DumpOrder order) {
    size_t len = 0;
    ASSERT_EQ(t.dump(nullptr, &len), 0);
    ASSERT_EQ(len, want.size() * 164u);
    std::vector<uint8_t> buf(len);
    size_t small = len - 1;
    EXPECT_EQ(t.dump(buf.data(), &small), -1);
    EXPECT_EQ(errno, ENOMEM);
    ASSERT_EQ(t.dump(buf.data(), &len), 0);
    size_t published = 0;
    for (const auto& w : want) published += w.other == SIN_PROXY;
    for (size_t i = 0; i < want.size(); ++i) {
        const uint8_t* m = buf.data() + 164 * i;
        rt_msghdr_fb h;
        sockaddr_inarp d;
        sockaddr_dl l;
        std::memcpy(&h, m, sizeof h);
        std::memcpy(&d, m + 92, sizeof d);
        std::memcpy(&l, m + 108, sizeof l);
        const DumpWant* w = nullptr;
        if (order == DumpOrder::AsListed) {
            w = &want[i];
            EXPECT_EQ(d.sin_addr, ipv4(w->addr)) << i;
        } else {
            for (const auto& x : want)
                if (ipv4(x.addr) == d.sin_addr) w = &x;
            ASSERT_NE(w, nullptr) << i;
            EXPECT_EQ(i >= want.size() - published, w->other == SIN_PROXY) << "the proxy entries come last";
        }
        SCOPED_TRACE(w->addr);
        EXPECT_EQ(h.rtm_msglen, 164);
        EXPECT_EQ(h.rtm_type, RTM_GET);
        EXPECT_EQ(h.rtm_addrs, RTADDR_DST | RTADDR_GATEWAY);
        EXPECT_EQ(h.rtm_flags, w->flags);
        EXPECT_EQ(h.rtm_index, w->ifindex);
        EXPECT_EQ(d.sin_other, w->other);
        EXPECT_EQ(l.sdl_len, 54);
        EXPECT_EQ(l.sdl_index, w->ifindex);
        EXPECT_EQ(l.sdl_type, w->type);
        EXPECT_EQ(mac_text(l), w->mac);
    }
}

// Messages the routing socket refuses with EINVAL: no destination record (length 0), a length
// that disagrees, a short message, another version.
inline void malformed_messages_are_refused(NeighbourTable& t) {
    uint8_t msg[RT_MSG_SPACE] = {};
    uint8_t out[RT_MSG_SPACE];
    size_t outlen = sizeof out;
    rt_msghdr_fb h{};
    h.rtm_version = RTM_VERSION;
    h.rtm_type = RTM_GET;
    h.rtm_addrs = RTADDR_DST;
    h.rtm_msglen = 108;
    std::memcpy(msg, &h, sizeof h);
    EXPECT_EQ(t.route(msg, 108, out, &outlen), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(t.route(msg, 100, out, &outlen), -1);
    EXPECT_EQ(t.route(msg, 50, out, &outlen), -1);
    h.rtm_version = 4;
    msg[92] = 16;
    msg[93] = FAMILY_INET;
    std::memcpy(msg, &h, sizeof h);
    EXPECT_EQ(t.route(msg, 108, out, &outlen), -1);
    EXPECT_EQ(errno, EINVAL);
}

// An add of a static host entry over a learnt one of addr (which the caller has planted),
// through gw: it replaces the learnt one (pinned then looks at the table), and a second is
// refused with EEXIST. Then a new entry on a known interface (fresh, through fresh_gw) is made
// and none on an unknown one (unreachable, through nowhere), for the caller to look at.
struct AddCase {
    const char* addr;
    sockaddr_dl gw;
    const char* fresh;
    sockaddr_dl fresh_gw;
    const char* unreachable;
    sockaddr_dl nowhere;
};

inline void add_replaces_a_learnt_entry_and_refuses_a_second_static_one(NeighbourTable& t, const AddCase& c,
                                                                        const std::function<void()>& pinned) {
    const int flags = RTFLAG_HOST | RTFLAG_STATIC;
    EXPECT_EQ(send(t, RTM_ADD, c.addr, 0, flags, &c.gw).rc, 0);
    pinned();

    Answer again = send(t, RTM_ADD, c.addr, 0, flags, &c.gw);
    EXPECT_EQ(again.rc, -1);
    EXPECT_EQ(again.err, EEXIST);
    EXPECT_EQ(again.h.rtm_errno, EEXIST);

    EXPECT_EQ(send(t, RTM_ADD, c.fresh, 0, flags, &c.fresh_gw).rc, 0);
    Answer r = send(t, RTM_ADD, c.unreachable, 0, flags, &c.nowhere);
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, ENETUNREACH);
}

// A delete names one entry of addr, of which the caller has planted two: a learnt one and a
// published one. The learnt one goes first (one_left looks at the table then); a second delete
// of it is refused with ESRCH, the request still handed back; then the published one goes, for
// the caller to look at.
inline void delete_removes_the_named_entry_only(NeighbourTable& t, const char* addr,
                                                const std::function<void()>& one_left) {
    EXPECT_EQ(send(t, RTM_DELETE, addr, 0, RTFLAG_HOST).rc, 0);
    one_left();
    Answer again = send(t, RTM_DELETE, addr, 0, RTFLAG_HOST);
    EXPECT_EQ(again.rc, -1);
    EXPECT_EQ(again.err, ESRCH);
    // The kernel still hands the refused request back.
    EXPECT_EQ(again.h.rtm_type, RTM_DELETE);
    EXPECT_EQ(again.h.rtm_seq, 7);
    EXPECT_EQ(send(t, RTM_DELETE, addr, SIN_PROXY, RTFLAG_HOST).rc, 0);
}

// ---------------------------------------------------------------------------------------------
// The ARP manager on a table

// One message as the table received it.
struct Sent {
    int type = 0;
    size_t len = 0;
    uint8_t version = 0;
    int flags = 0;
    int addrs = 0;
    int seq = 0;
    uint32_t inits = 0;
    uint32_t expire = 0;
    sockaddr_inarp dst{};
    sockaddr_dl gw{};
};

inline Sent sent_of(const void* msg, size_t len) {
    Sent s;
    rt_msghdr_fb h;
    std::memcpy(&h, msg, sizeof h);
    s.type = h.rtm_type;
    s.len = len;
    s.version = h.rtm_version;
    s.flags = h.rtm_flags;
    s.addrs = h.rtm_addrs;
    s.seq = h.rtm_seq;
    s.inits = h.rtm_inits;
    s.expire = h.rtm_rmx.rmx_expire;
    const auto* p = static_cast<const uint8_t*>(msg);
    std::memcpy(&s.dst, p + sizeof h, sizeof s.dst);
    if (h.rtm_addrs & RTADDR_GATEWAY) std::memcpy(&s.gw, p + sizeof h + 16, sizeof s.gw);
    return s;
}

// The ERR entries the manager logged.
inline std::vector<std::string> g_log;
inline void log_errors(int type, const char* msg) {
    if (type == LOG_TYPE_ERR) g_log.push_back(msg);
}

// A fixture for the manager on the table arp_table() gives: the table set, the ERR log
// collected in g_log, standard error captured for err().
template <class Base>
class ArpFixture : public Base {
protected:
    virtual NeighbourTable& arp_table() = 0;

    void SetUp() override {
        Base::SetUp();
        if (this->HasFatalFailure()) return;
        arp_set_table(&arp_table());
        g_log.clear();
        log_set_sink(log_errors);
        ::testing::internal::CaptureStderr();
        capturing_ = true;
    }
    void TearDown() override {
        if (capturing_) ::testing::internal::GetCapturedStderr();
        capturing_ = false;
        log_set_sink(nullptr);
        arp_set_table(nullptr);
        Base::TearDown();
    }
    std::string err() {
        capturing_ = false;
        return ::testing::internal::GetCapturedStderr();
    }
    static std::string warning(const std::string& text) {
        return std::string(program_invocation_short_name) + ": " + text + "\n";
    }

private:
    bool capturing_ = false;
};

// arp_search of host, into a MAC buffer holding "untouched": what it returns and leaves there.
struct SearchCase {
    const char* host;
    int want;
    std::string mac;
};

inline void expect_searches(const std::vector<SearchCase>& cases, const std::string& label) {
    for (const auto& c : cases) {
        char mac[18] = "untouched";
        EXPECT_EQ(arp_search(c.host, mac), c.want) << c.host << label;
        EXPECT_EQ(std::string(mac), c.mac) << c.host << label;
    }
}

// MAC texts arp_static refuses before it sends anything.
inline void malformed_macs_send_nothing(const char* host, const std::vector<Sent>& sent) {
    for (const char* m :
         {"", "zz:1a:2b:3c:4d:5e", "00:1a:2b:3c:4d", "00:1a:2b:3c:4d:5e:6f", "001:1a:2b:3c:4d:5e",
          "00-1a-2b-3c-4d-5e", "00:1a:2b:3c:4d:5e ", "00::2b:3c:4d:5e", "FF:FF:FF:FF:FF:FFF"})
        EXPECT_EQ(arp_static(host, m), 1) << m;
    EXPECT_TRUE(sent.empty());
}

// An arp_static or arp_delete that fails: how many messages it sends (the queries it asks,
// for a delete) and the warning it writes ("" for none).
struct RefusalCase {
    const char* host;
    size_t messages;
    std::string warning;
};
struct DeleteRefusalCase {
    const char* host;
    std::vector<uint16_t> queries;  // sin_other of each query sent
    std::string warning;
};

// Each arp_static(host, mac) of cases fails with the messages its row says; the warnings
// expected of them all, in order, are returned.
inline std::string static_refusals(const std::vector<RefusalCase>& cases, const char* mac,
                                   const std::vector<Sent>& sent) {
    std::string expected;
    for (const auto& c : cases) {
        size_t before = sent.size();
        EXPECT_EQ(arp_static(c.host, mac), 1) << c.host;
        EXPECT_EQ(sent.size() - before, c.messages) << c.host;
        expected += c.warning;
    }
    return expected;
}

// Each arp_delete(host) of cases fails having sent only the queries its row says.
inline std::string delete_refusals(const std::vector<DeleteRefusalCase>& cases, std::vector<Sent>& sent) {
    std::string expected;
    for (const auto& c : cases) {
        sent.clear();
        EXPECT_EQ(arp_delete(c.host), 1) << c.host;
        std::vector<uint16_t> queries;
        for (const auto& s : sent) {
            EXPECT_EQ(s.type, RTM_GET) << c.host;
            queries.push_back(s.dst.sin_other);
        }
        EXPECT_EQ(queries, c.queries) << c.host;
        expected += c.warning;
    }
    return expected;
}

// An arp_delete(host) that succeeds: the messages it sends, in order, with the sin_other of
// each; gone(host) then looks at the table.
struct DeleteCase {
    const char* host;
    std::vector<int> types;
    std::vector<uint16_t> others;
};

inline void expect_deletes(const std::vector<DeleteCase>& cases, std::vector<Sent>& sent,
                           const std::function<void(const char* host)>& gone) {
    for (const auto& c : cases) {
        sent.clear();
        EXPECT_EQ(arp_delete(c.host), 0) << c.host;
        std::vector<int> types;
        std::vector<uint16_t> others;
        for (const auto& s : sent) {
            types.push_back(s.type);
            others.push_back(s.dst.sin_other);
        }
        EXPECT_EQ(types, c.types) << c.host;
        EXPECT_EQ(others, c.others) << c.host;
        gone(c.host);
    }
}

}  // namespace trelk::test
