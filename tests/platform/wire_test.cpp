// A simulated host served over its Unix socket: the client answers exactly as the host does,
// and the platform serves its own host when nobody serves the path.
#include "platform/kernel.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/sim/wire.h"
#include "tests/platform/records_util.h"
#include "tests/support/trelk_test.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace trelk;

using namespace rec;

namespace {

// Takes the interface that client and host share, so the same call reads either side and the two
// texts can be compared.
std::string state_of(SimControl& c) {
    std::string s, err;
    EXPECT_EQ(c.state(&s, &err), 0) << err;
    return s;
}

}  // namespace

TEST(SimWire, ClientAnswersEveryCallAsTheHostDoes) {
    trelk::test::TempDir dir;
    // The server runs inside the test process on a host the test also holds, so each answer from
    // the socket can be checked against the object itself.
    auto host = std::make_shared<SimHost>();
    std::string err;
    auto server = SimServer::start(host, dir.file("h.sock"), &err);
    ASSERT_TRUE(server) << err;
    auto c = SimClient::connect(dir.file("h.sock"), &err);
    ASSERT_TRUE(c) << err;

    // Add through the socket: the rule comes back written, numbered by the kernel.
    auto r = count_all(0);
    // The length goes in as the buffer size and may be changed by the call, and the record is
    // rewritten in place. Rule number 0 asks the kernel to choose, and the first free choice here
    // is 100.
    socklen_t len = static_cast<socklen_t>(r.size());
    ASSERT_EQ(c->get(IP_FW_ADD, r.data(), &len), 0);
    EXPECT_EQ(rec_get<uint16_t>(r.data(), 12), 100);
    // Refusals keep their errno.
    uint32_t del = 555;
    // Cleared first, so that the EINVAL has to come from this call and not from an earlier one. No
    // rule 555 exists.
    errno = 0;
    EXPECT_EQ(c->set(IP_FW_DEL, &del, sizeof del), -1);
    EXPECT_EQ(errno, EINVAL);
    // A short dump buffer is filled and reported full, as in-process.
    std::vector<uint8_t> remote(50), local(50);
    // Fifty bytes cannot hold the whole table. The call still succeeds, and a returned length
    // equal to the buffer size is the caller's only hint to retry with a larger one. Both buffers
    // start zeroed, so they can be compared whole.
    socklen_t rl = 50, ll = 50;
    ASSERT_EQ(c->get(IP_FW_GET, remote.data(), &rl), 0);
    ASSERT_EQ(host->get(IP_FW_GET, local.data(), &ll), 0);
    EXPECT_EQ(rl, 50u);
    EXPECT_EQ(remote, local);
    // Sysctls, read and written.
    int v = 0;
    size_t vl = sizeof v;
    ASSERT_EQ(c->sysctl("net.inet.ip.dummynet.red_lookup_depth", &v, &vl, nullptr, 0), 0);
    EXPECT_EQ(v, 256);
    int off = 0;
    ASSERT_EQ(c->sysctl("net.inet.ip.fw.verbose", nullptr, nullptr, &off, sizeof off), 0);
    // Two bytes are too few for an int, and the ENOMEM must come through the socket unchanged.
    vl = 2;
    EXPECT_EQ(c->sysctl("net.inet.ip.fw.enable", &v, &vl, nullptr, 0), -1);
    EXPECT_EQ(errno, ENOMEM);
    clockinfo ci{};
    size_t cl = sizeof ci;
    ASSERT_EQ(c->sysctl("kern.clockrate", &ci, &cl, nullptr, 0), 0);
    EXPECT_EQ(ci.hz, 1000);
    // ALTQ.
    ASSERT_EQ(c->altq_add("q1", 3, &err), 0);
    std::vector<AltqQueue> q;
    ASSERT_EQ(c->altq_list(q), 0);
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].name, "q1");
    EXPECT_EQ(c->altq_enable(true), 0);
    // Enabling twice is an error, as the first call already turned it on.
    EXPECT_EQ(c->altq_enable(true), -1);
    EXPECT_EQ(errno, EEXIST);
    // Faults, packets and the state.
    ASSERT_EQ(c->fault_refuse("IP_FW_ZERO", 1, &err), 0);
    EXPECT_EQ(c->set(IP_FW_ZERO, nullptr, 0), -1);
    EXPECT_EQ(c->set(IP_FW_ZERO, nullptr, 0), 0);
    SimPacket p;
    p.src = "10.0.0.5";
    p.dst = "1.1.1.1";
    p.bytes = 60;
    std::string verdict;
    ASSERT_EQ(c->inject(p, &verdict, &err), 0) << err;
    // A count rule does not end the search, so the packet is counted by rule 100 and then accepted
    // by the default rule.
    EXPECT_EQ(verdict, "accept");
    // The same packet with an unusable source must be refused without moving a counter: rule 100
    // still shows 60 bytes below.
    p.src = "bogus";
    EXPECT_EQ(c->inject(p, &verdict, &err), -1);
    EXPECT_NE(err.find("bogus"), std::string::npos);
    EXPECT_EQ(state_of(*c), state_of(*host));
    EXPECT_EQ(nlohmann::json::parse(state_of(*c))["rules"][0]["bcnt"], 60);
}

TEST(SimWire, NeighbourTableThroughTheSocket) {
    trelk::test::TempDir dir;
    auto host = std::make_shared<SimHost>();
    std::string err;
    auto server = SimServer::start(host, dir.file("h.sock"), &err);
    ASSERT_TRUE(server) << err;
    auto c = SimClient::connect(dir.file("h.sock"), &err);
    ASSERT_TRUE(c) << err;

    SimNeighbour n;
    n.ip = "10.0.0.7";
    n.mac = "00:11:22:33:44:55";
    n.is_static = true;
    ASSERT_EQ(c->arp_add(n, &err), 0) << err;
    // The same object is reused for the second entry, so each flag has to be set again by hand.
    n.ip = "10.0.0.8";
    n.mac = "incomplete";
    n.is_static = false;
    n.published = true;
    ASSERT_EQ(c->arp_add(n, &err), 0) << err;
    std::vector<SimNeighbour> l;
    ASSERT_EQ(c->arp_list(&l, &err), 0);
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].mac, "00:11:22:33:44:55");
    EXPECT_TRUE(l[0].is_static);
    // "incomplete" is only the input spelling. It reads back as an empty string here and as null
    // in the state.
    EXPECT_EQ(l[1].mac, "");
    EXPECT_TRUE(l[1].published);
    auto st = nlohmann::json::parse(state_of(*c));
    EXPECT_EQ(st["neighbours"][1]["mac"], nullptr);
    EXPECT_EQ(st["neighbours"][0]["ip"], "10.0.0.7");

    // The routing-sysctl dump and a routing-socket query answer as the host's own table.
    size_t rlen = 0, llen = 0;
    // A null buffer asks for the size alone, and the second call fills a buffer of that size. The
    // lengths are compared first because the buffers are allocated from them.
    ASSERT_EQ(c->dump(nullptr, &rlen), 0);
    ASSERT_EQ(host->neighbours().dump(nullptr, &llen), 0);
    ASSERT_EQ(rlen, llen);
    ASSERT_GT(rlen, 0u);
    std::vector<uint8_t> rb(rlen), lb(llen);
    ASSERT_EQ(c->dump(rb.data(), &rlen), 0);
    ASSERT_EQ(host->neighbours().dump(lb.data(), &llen), 0);
    EXPECT_EQ(rb, lb);
    size_t small = 10;
    EXPECT_EQ(c->dump(rb.data(), &small), -1);
    EXPECT_EQ(errno, ENOMEM);

    // A routing request is a header followed by the addresses its bit mask announces, here a
    // single 16-byte destination. rtm_msglen has to cover both parts.
    std::vector<uint8_t> msg(sizeof(rt_msghdr_fb) + 16, 0);
    auto* h = reinterpret_cast<rt_msghdr_fb*>(msg.data());
    h->rtm_msglen = static_cast<uint16_t>(msg.size());
    h->rtm_version = RTM_VERSION;
    h->rtm_type = RTM_GET;
    h->rtm_addrs = RTADDR_DST;
    h->rtm_seq = 9;
    auto* dst = reinterpret_cast<sockaddr_inarp*>(msg.data() + sizeof(rt_msghdr_fb));
    dst->sin_len = 16;
    dst->sin_family = FAMILY_INET;
    dst->sin_addr = inet_addr("10.0.0.7");
    // Each side needs its own open socket before route() is called.
    ASSERT_EQ(c->open_socket(), 0);
    std::vector<uint8_t> ra(RT_MSG_SPACE), la(RT_MSG_SPACE);
    size_t ral = ra.size(), lal = la.size();
    int rrc = c->route(msg.data(), msg.size(), ra.data(), &ral);
    // Saved at once, because the calls on the host below may overwrite errno. It is compared only
    // when the query failed, since errno means nothing after a success.
    int rerr = errno;
    ASSERT_EQ(host->neighbours().open_socket(), 0);
    int lrc = host->neighbours().route(msg.data(), msg.size(), la.data(), &lal);
    EXPECT_EQ(rrc, lrc);
    if (rrc != 0) {
        EXPECT_EQ(rerr, errno);
    }
    ASSERT_EQ(ral, lal);
    // Only the ral bytes reported as the reply are compared, not the rest of the buffer.
    EXPECT_TRUE(std::equal(ra.begin(), ra.begin() + ral, la.begin()));
    c->close_socket();
    host->neighbours().close_socket();

    ASSERT_EQ(c->route_add("192.168.7.0", 24, 2, &err), 0) << err;
    EXPECT_EQ(c->route_add("192.168.7.0", 33, 2, &err), -1);
    ASSERT_EQ(c->arp_del("10.0.0.7", &err), 0);
    EXPECT_EQ(c->arp_del("10.0.0.7", &err), -1);
    st = nlohmann::json::parse(state_of(*c));
    EXPECT_EQ(st["neighbours"].size(), 1u);
    EXPECT_EQ(st["routes"].size(), 2u);
}

TEST(SimWire, ServingReplacesOnlyAStaleSocketFile) {
    trelk::test::TempDir dir;
    std::string err;
    // A socket file that nobody answers at any more.
    std::string stale = dir.file("stale.sock");
    {
        // Closing a bound Unix socket does not remove its file, which leaves a path where connect
        // fails, much as after a server that died.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, stale.c_str());
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::close(fd);
    }
    auto s1 = SimServer::start(std::make_shared<SimHost>(), stale, &err);
    ASSERT_TRUE(s1) << err;
    // A live host is never taken over.
    auto s2 = SimServer::start(std::make_shared<SimHost>(), stale, &err);
    EXPECT_FALSE(s2);
    EXPECT_NE(err.find(stale), std::string::npos);
    // Nor is a file that is not a socket.
    std::string plain = dir.file("plain");
    ASSERT_TRUE(trelk::test::write_file(plain, "keep me"));
    EXPECT_FALSE(SimServer::start(std::make_shared<SimHost>(), plain, &err));
    EXPECT_EQ(trelk::test::read_file(plain), "keep me");
    // Stopping the server removes its socket file.
    s1.reset();
    EXPECT_NE(::access(stale.c_str(), F_OK), 0);
    EXPECT_FALSE(SimClient::connect(stale, &err));
}

TEST(SimPlatform, SimPathServesItsOwnHostWhenNobodyDoes) {
    trelk::test::TempDir dir;
    std::string path = dir.file("own.sock"), err;
    // Nobody serves the path yet, so the platform creates a host and serves it there itself. The
    // open platform is shared by the whole process, not owned by this test.
    ASSERT_EQ(platform_open(("sim:" + path).c_str(), &err), 0) << err;
    ASSERT_NE(platform_sim(), nullptr);
    auto r = pipe_from(100, 2, 1, "10.0.0.5");
    socklen_t len = static_cast<socklen_t>(r.size());
    ASSERT_EQ(platform_kernel().get(IP_FW_ADD, r.data(), &len), 0);

    // Another client of the served path sees the rule and moves its counters.
    auto other = sim_connect(path, &err);
    ASSERT_TRUE(other) << err;
    SimPacket p;
    p.src = "10.0.0.5";
    p.dst = "9.9.9.9";
    p.bytes = 1000;
    std::string v;
    ASSERT_EQ(other->inject(p, &v, &err), 0) << err;
    EXPECT_EQ(v, "pipe 1");
    uint64_t bytes = 0;
    std::vector<uint8_t> buf(4096);
    // The add may have changed len, so it is set back to the buffer size. The dump then replaces
    // it with the number of bytes written, which walk() needs to know where to stop.
    len = 4096;
    ASSERT_EQ(platform_kernel().get(IP_FW_GET, buf.data(), &len), 0);
    for (const auto& e : walk(buf.data(), len))
        if (e.rulenum == 100) bytes = e.bcnt;
    EXPECT_EQ(bytes, 1000u);

    // A wrapper replaces the channel; the neighbour table is the served host's.
    struct Refuse : KernelChannel {
        // Every call fails, so a success can only come from the original channel.
        int set(int, const void*, size_t) override {
            errno = EPERM;
            return -1;
        }
        int get(int, void*, socklen_t*) override {
            errno = EPERM;
            return -1;
        }
        int sysctl(const char*, void*, size_t*, const void*, size_t) override { return -1; }
        int altq_list(std::vector<AltqQueue>&) override { return -1; }
    };
    // Holding the pointer keeps the original channel alive while the wrapper is installed, so it
    // can be put back. The same flush then fails through the wrapper and succeeds after the
    // restore.
    auto kept = platform_kernel_ptr();
    platform_set_kernel(std::make_shared<Refuse>());
    EXPECT_EQ(platform_kernel().set(IP_FW_FLUSH, nullptr, 0), -1);
    platform_set_kernel(kept);
    EXPECT_EQ(platform_kernel().set(IP_FW_FLUSH, nullptr, 0), 0);
    size_t nl = 0;
    EXPECT_EQ(platform_neighbours().dump(nullptr, &nl), 0);

    EXPECT_EQ(platform_open("bogus", &err), -1);
    EXPECT_NE(err.find("bogus"), std::string::npos);
    // The "sim:" form needs a path after the colon.
    EXPECT_EQ(platform_open("sim:", &err), -1);
    // Reopens the plain simulated host, so the process-wide platform no longer uses a path in the
    // directory about to be removed.
    ASSERT_EQ(platform_open("sim", &err), 0);
}

TEST(SimPlatform, SimPathUsesAHostAlreadyServedThere) {
    trelk::test::TempDir dir;
    auto host = std::make_shared<SimHost>();
    std::string path = dir.file("served.sock"), err;
    auto server = SimServer::start(host, path, &err);
    ASSERT_TRUE(server) << err;
    ASSERT_EQ(platform_open(("sim:" + path).c_str(), &err), 0) << err;
    auto r = count_all(0);
    socklen_t len = static_cast<socklen_t>(r.size());
    ASSERT_EQ(platform_kernel().get(IP_FW_ADD, r.data(), &len), 0);
    // Read from the host object directly: the rule added through the platform landed in the served
    // host as number 100 in set 0, next to the default rule in set 31.
    EXPECT_EQ(numbers(*host), (std::vector<std::pair<int, int>>{{100, 0}, {65535, 31}}));
    SimNeighbour n;
    n.ip = "10.0.0.3";
    n.mac = "00:00:00:00:00:03";
    ASSERT_EQ(platform_sim()->arp_add(n, &err), 0) << err;
    EXPECT_EQ(host->neighbours().entries().size(), 1u);
    // Moves the platform off the socket before the server and its directory are destroyed at the
    // end of the scope.
    ASSERT_EQ(platform_open("sim", &err), 0);
}
