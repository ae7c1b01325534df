// The ARP table manager on the Linux neighbour store, against the running kernel: the cases the
// manager is held to on the simulated table, with the entries made by this kernel (a ping the
// peer answers) or planted with ip neigh. A recorder between the manager and the table keeps
// the routing messages sent, so what the manager asked is checked along with what it did.
#include <linux/neighbour.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "arp/arp.h"
#include "core/log.h"
#include "tests/platform/linux/neigh_fixture.h"
#include "tests/support/neighbour_cases.h"

using namespace trelk;
using namespace trelk::test;

using linuxtest::ip;
using linuxtest::neigh_line;
using linuxtest::proxy_line;
using linuxtest::sh;
using linuxtest::sh_out;

namespace {

// Passes every call on; keeps the messages and which dumps were asked for.
class Recorder : public NeighbourTable {
public:
    explicit Recorder(NeighbourTable& t, bool filter) : t_(t), filter_(filter) {}
    int dump(void* buf, size_t* len) override { return t_.dump(buf, len); }
    int dump_host(uint32_t addr, void* buf, size_t* len) override {
        return filter_ ? t_.dump_host(addr, buf, len) : t_.dump(buf, len);
    }
    int open_socket() override { return t_.open_socket(); }
    int route(const void* msg, size_t len, void* answer, size_t* anslen) override {
        sent.push_back(test::sent_of(msg, len));
        return t_.route(msg, len, answer, anslen);
    }
    void close_socket() override { t_.close_socket(); }
    int flush_own() override { return t_.flush_own(); }

    std::vector<Sent> sent;

private:
    NeighbourTable& t_;
    bool filter_;
};

class LinuxArp : public test::ArpFixture<linuxtest::NeighTest> {
protected:
    NeighbourTable& arp_table() override { return rec; }
    std::vector<int> types() const {
        std::vector<int> t;
        for (const auto& s : rec.sent) t.push_back(s.type);
        return t;
    }

    Recorder rec{table, true};
};

TEST_F(LinuxArp, SearchResults) {
    plant("10.88.0.5 lladdr 02:00:5e:10:00:05 dev tv0 nud reachable");
    plant("10.88.0.6 dev tv0 nud incomplete");
    plant("10.88.0.8 lladdr 0a:0b:0c:0d:0e:0f dev tv0 nud stale");
    plant("10.88.0.9 lladdr 02:00:5e:10:00:09 dev tv0 nud noarp");
    plant("10.88.0.10 lladdr 02:00:5e:10:00:0a dev tv2 nud permanent");
    plant("proxy 10.88.0.7 dev tv0");
    const std::vector<test::SearchCase> cases = {
        {"10.88.0.5", 1, "02:00:5e:10:00:05"},
        {"10.88.0.6", 0, "FF:FF:FF:FF:FF:FF"},
        {"10.88.0.8", 1, "0a:0b:0c:0d:0e:0f"},
        {"10.88.0.10", 1, "02:00:5e:10:00:0a"},
        // Published: the kernel answers with the interface's own MAC.
        {"10.88.0.7", 1, tv0_mac},
        {"10.88.0.9", 0, "untouched"},
        {"10.88.0.99", 0, "untouched"},
        {"192.168.7.7", 0, "untouched"},
        // Every entry is visited; the proxy table comes last, and nothing counts as found.
        {"0.0.0.0", 0, tv0_mac},
    };
    // Whole dumps and one-address dumps give the same answers.
    for (bool filter : {false, true}) {
        Recorder r(table, filter);
        arp_set_table(&r);
        test::expect_searches(cases, filter ? " (filtered)" : "");
        EXPECT_TRUE(r.sent.empty()) << "searching only reads the table";
    }
    EXPECT_EQ(err(), "");
}

TEST_F(LinuxArp, SearchOnAFreshTableLeavesTheMac) {
    char mac[18] = "untouched";
    EXPECT_EQ(arp_search("10.88.0.5", mac), 0);
    EXPECT_EQ(arp_search("0.0.0.0", mac), 0);
    EXPECT_STREQ(mac, "untouched");
    EXPECT_EQ(err(), "");
}

// The kernel learns the peer by itself; the pin keeps the MAC it learnt, on the same interface, and
// bears trelk's mark.
TEST_F(LinuxArp, StaticPinsWhatTheKernelLearnt) {
    learn_peer();
    ASSERT_NE(neigh_line("10.88.0.2").find("lladdr " + peer_mac), std::string::npos)
        << neigh_line("10.88.0.2");
    char mac[18] = "";
    ASSERT_EQ(arp_search("10.88.0.2", mac), 1);
    EXPECT_EQ(std::string(mac), peer_mac);
    std::string upper = peer_mac;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(arp_static("10.88.0.2", upper.c_str()), 0);
    EXPECT_EQ(neigh_line("10.88.0.2"), "10.88.0.2 dev tv0 lladdr " + peer_mac + " PERMANENT proto 203");

    ASSERT_EQ(types(), (std::vector<int>{RTM_GET, RTM_ADD}));
    EXPECT_EQ(rec.sent[0].len, 108u);
    const Sent& add = rec.sent[1];
    EXPECT_EQ(add.len, 164u);
    EXPECT_EQ(add.flags, RTFLAG_HOST | RTFLAG_STATIC);
    EXPECT_EQ(add.dst.sin_other, 0);
    EXPECT_EQ(add.gw.sdl_index, tv0);
    EXPECT_EQ(add.gw.sdl_type, IFT_ETHER);
    EXPECT_EQ(add.gw.sdl_alen, 6);
    EXPECT_EQ(add.seq, rec.sent[0].seq + 1);

    // On a bridge the pin carries the bridge's type.
    plant("10.87.0.5 lladdr 02:00:5e:10:00:55 dev br0 nud stale");
    rec.sent.clear();
    EXPECT_EQ(arp_static("10.87.0.5", "02:00:5e:10:00:55"), 0);
    EXPECT_EQ(neigh_line("10.87.0.5"), "10.87.0.5 dev br0 lladdr 02:00:5e:10:00:55 PERMANENT proto 203");
    ASSERT_EQ(rec.sent.size(), 2u);
    EXPECT_EQ(rec.sent[1].gw.sdl_type, IFT_BRIDGE);
    EXPECT_EQ(rec.sent[1].gw.sdl_index, br0);
    EXPECT_EQ(err(), "");
}

TEST_F(LinuxArp, StaticWithAMalformedMacSendsNothing) {
    plant("10.88.0.5 lladdr 02:00:5e:10:00:05 dev tv0 nud stale");
    test::malformed_macs_send_nothing("10.88.0.5", rec.sent);
    EXPECT_EQ(neigh_line("10.88.0.5"), "10.88.0.5 dev tv0 lladdr 02:00:5e:10:00:05 STALE");
    EXPECT_EQ(err(), "");
}

TEST_F(LinuxArp, StaticRefusals) {
    plant("10.88.0.5 lladdr 02:00:5e:10:00:05 dev tv0 nud permanent");  // already static
    plant("proxy 10.88.0.7 dev tv0");                                   // published only
    plant("10.88.0.9 lladdr 02:00:5e:10:00:09 dev tv0 nud noarp");      // no ARP there
    const std::vector<test::RefusalCase> cases = {
        {"10.88.0.5", 2, warning("writing to routing socket: File exists")},
        // No entry: the answer is the network route, without link-level information.
        {"10.88.0.99", 1, ""},
        {"10.88.0.7", 1, ""},
        {"10.88.0.9", 1, ""},
        // Behind a router.
        {"10.99.3.4", 1, ""},
        // No route at all.
        {"192.168.1.1", 1, warning("writing to routing socket: No such process")},
    };
    const std::string expected = test::static_refusals(cases, "02:00:5e:10:00:99", rec.sent);
    EXPECT_EQ(err(), expected);
    EXPECT_EQ(neigh_line("10.88.0.5"), "10.88.0.5 dev tv0 lladdr 02:00:5e:10:00:05 PERMANENT");
    EXPECT_EQ(neigh_line("10.88.0.99"), "");
    EXPECT_EQ(neigh_line("10.88.0.7"), "");
    EXPECT_EQ(neigh_line("10.99.3.4"), "");
}

TEST_F(LinuxArp, DeleteRemovesLearntStaticPublishedAndIncomplete) {
    learn_peer();
    plant("10.88.0.5 lladdr 02:00:5e:10:00:05 dev tv0 nud stale");
    plant("10.88.0.6 lladdr 02:00:5e:10:00:06 dev tv0 nud permanent protocol 203");
    plant("proxy 10.88.0.7 dev tv0");
    plant("10.88.0.8 dev tv0 nud incomplete");
    plant("10.88.0.10 lladdr 02:00:5e:10:00:0a dev tv2 nud permanent protocol 203");
    test::expect_deletes(
        {
            {"10.88.0.2", {RTM_GET, RTM_DELETE}, {0, 0}},
            {"10.88.0.5", {RTM_GET, RTM_DELETE}, {0, 0}},
            {"10.88.0.6", {RTM_GET, RTM_DELETE}, {0, 0}},
            {"10.88.0.7", {RTM_GET, RTM_GET, RTM_DELETE}, {0, SIN_PROXY, SIN_PROXY}},
            {"10.88.0.8", {RTM_GET, RTM_DELETE}, {0, 0}},
            {"10.88.0.10", {RTM_GET, RTM_DELETE}, {0, 0}},
        },
        rec.sent, [](const char* host) {
            EXPECT_EQ(neigh_line(host), "") << host;
            EXPECT_EQ(proxy_line(host), "") << host;
        });

    // The address's next packet lets the kernel learn it afresh, as a learnt entry.
    learn_peer();
    const std::string again = neigh_line("10.88.0.2");
    EXPECT_NE(again.find("lladdr " + peer_mac), std::string::npos) << again;
    EXPECT_EQ(again.find("PERMANENT"), std::string::npos) << again;

    // A static entry without trelk's mark is the administrator's: a delete (a client's del)
    // finds no entry of trelk's there, says nothing and leaves it.
    for (const char* args : {"10.88.0.11 lladdr 02:00:5e:10:00:0b dev tv0 nud permanent",
                             "10.88.0.12 lladdr 02:00:5e:10:00:0c dev tv2 nud permanent protocol static"}) {
        plant(args);
        const std::string host = std::string(args).substr(0, 10);
        const std::string before = neigh_line(host);
        rec.sent.clear();
        arp_delete(host.c_str());
        EXPECT_EQ(types(), (std::vector<int>{RTM_GET, RTM_DELETE})) << host;
        EXPECT_EQ(neigh_line(host), before) << host;
    }
    EXPECT_EQ(err(), "");
}

TEST_F(LinuxArp, DeleteRefusals) {
    plant("10.88.0.9 lladdr 02:00:5e:10:00:09 dev tv0 nud noarp");
    const std::vector<test::DeleteRefusalCase> cases = {
        // Asked twice, the second time for a published entry.
        {"10.88.0.99", {0, SIN_PROXY}, ""},
        {"10.88.0.9", {0, SIN_PROXY}, ""},
        {"10.99.3.4", {0, SIN_PROXY}, ""},
        {"192.168.1.1", {0}, warning("writing to routing socket: No such process")},
    };
    const std::string expected = test::delete_refusals(cases, rec.sent);
    EXPECT_EQ(err(), expected);
    EXPECT_NE(neigh_line("10.88.0.9"), "");
}

// The host's entries as ip neigh lists them, without the states the kernel moves on its own
// (a learnt entry goes from REACHABLE to STALE while a test runs).
std::string host_entries() {
    std::string out;
    std::istringstream in(sh_out("ip -4 neigh show; ip -4 neigh show proxy"));
    for (std::string l; std::getline(in, l);) {
        std::istringstream words(l);
        std::string kept;
        for (std::string w; words >> w;)
            if (w != "REACHABLE" && w != "STALE" && w != "DELAY" && w != "PROBE" && w != "INCOMPLETE" &&
                w != "FAILED")
                kept += (kept.empty() ? "" : " ") + w;
        out += kept + "\n";
    }
    return out;
}

// The pins trelk makes bear its mark, and the start-up flush deletes those and nothing else, on
// every interface: learnt, incomplete, PERMANENT and proxy entries of the host's stay as they were,
// and so does what the kernel keeps without ARP.
TEST_F(LinuxArp, FlushDeletesTrelksEntriesAndNothingElse) {
    learn_peer();
    plant("10.88.0.5 lladdr 02:00:5e:10:00:05 dev tv0 nud reachable");
    plant("10.88.0.6 lladdr 02:00:5e:10:00:06 dev tv0 nud permanent");
    plant("proxy 10.88.0.7 dev tv0");
    plant("proxy 10.87.0.7 dev br0");
    plant("10.88.0.8 dev tv0 nud incomplete");
    plant("10.89.0.5 lladdr 02:00:5e:10:00:15 dev tv2 nud stale");
    plant("10.87.0.5 lladdr 02:00:5e:10:00:25 dev br0 nud permanent");
    plant("10.88.0.10 lladdr 02:00:5e:10:00:0a dev tv2 nud permanent");  // away from its route
    plant("192.0.2.5 lladdr 02:00:5e:10:00:35 dev tv0 nud permanent");   // no route
    plant("10.88.0.9 lladdr 02:00:5e:10:00:09 dev tv0 nud noarp");
    // Another protocol's entry is not trelk's either.
    plant("10.88.0.11 lladdr 02:00:5e:10:00:0b dev tv0 nud permanent protocol static");
    const std::string host = host_entries();
    ASSERT_NE(host.find("10.88.0.6 dev tv0 lladdr 02:00:5e:10:00:06 PERMANENT"), std::string::npos) << host;

    // Pins made here, and those another run left on other interfaces.
    plant("10.88.0.20 lladdr 02:00:5e:10:00:20 dev tv0 nud stale");
    ASSERT_EQ(arp_static("10.88.0.20", "02:00:5e:10:00:20"), 0);
    EXPECT_EQ(neigh_line("10.88.0.20"), "10.88.0.20 dev tv0 lladdr 02:00:5e:10:00:20 PERMANENT proto 203");
    plant("10.89.0.21 lladdr 02:00:5e:10:00:21 dev tv2 nud permanent protocol 203");
    plant("10.87.0.22 lladdr 02:00:5e:10:00:22 dev br0 nud permanent protocol 203");
    ASSERT_NE(host_entries(), host);

    EXPECT_EQ(arp_flush(), 0);
    EXPECT_EQ(host_entries(), host);
    for (const char* own : {"10.88.0.20", "10.89.0.21", "10.87.0.22"}) EXPECT_EQ(neigh_line(own), "") << own;
    EXPECT_EQ(neigh_line("10.88.0.9"), "10.88.0.9 dev tv0 lladdr 02:00:5e:10:00:09 NOARP");
    EXPECT_EQ(err(), "");
    EXPECT_TRUE(g_log.empty());
    // Nothing of trelk's left: a second flush has nothing to do.
    EXPECT_EQ(arp_flush(), 0);
    EXPECT_EQ(host_entries(), host);
}

TEST_F(LinuxArp, FlushOfAFreshTableIsNothingToDo) {
    EXPECT_EQ(arp_flush(), 0);
    EXPECT_TRUE(rec.sent.empty());
    EXPECT_EQ(err(), "");
    EXPECT_TRUE(g_log.empty());
}

// The answer to a query without an entry: the connected network on its interface.
TEST_F(LinuxArp, AQueryWithoutAnEntryAnswersTheNetwork) {
    sockaddr_inarp* a = getaddr("10.89.0.44");
    rt_msghdr_fb* m = rtmsg(RTM_GET, a, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->rtm_flags & RTFLAG_LLINFO, 0);
    EXPECT_EQ(m->rtm_addrs, RTADDR_DST | RTADDR_GATEWAY | RTADDR_NETMASK);
    sockaddr_inarp dst;
    sockaddr_dl gw;
    std::memcpy(&dst, reinterpret_cast<uint8_t*>(m) + sizeof *m, sizeof dst);
    std::memcpy(&gw, reinterpret_cast<uint8_t*>(m) + sizeof *m + 16, sizeof gw);
    EXPECT_EQ(dst.sin_addr, ip("10.89.0.0"));
    EXPECT_EQ(gw.sdl_index, tv2);
    EXPECT_EQ(gw.sdl_alen, 0);
    EXPECT_EQ(err(), "");
}

}  // namespace
