// examples/frontend.py, the front end the protocol reference goes with, against the real daemon
// on a served simulated host: add, show, info (the totals handed over once), del, and the same
// under TLS with a client certificate.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_certs.h"
#include "tests/support/trelk_test.h"

using namespace trelk::test;
using nlohmann::json;

namespace {

std::string quote(const std::string& s) { return "'" + s + "'"; }

// One JSON document per output line.
std::vector<json> json_lines(const std::string& out) {
    std::vector<json> docs;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) docs.push_back(json::parse(l));
    return docs;
}

class Frontend : public ::testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(d_.log().find("AddressSanitizer"), std::string::npos) << d_.log();
        EXPECT_EQ(d_.log().find("runtime error"), std::string::npos);
    }

    std::pair<int, std::string> frontend(const std::string& args) {
        return run(std::string(PYTHON3_PROGRAM) + " " +
                   quote(std::string(TRELK_SOURCE_DIR) + "/examples/frontend.py") + " --port " +
                   std::to_string(d_.port()) + " " + args);
    }
    void inject(const std::string& src, const std::string& dst, int bytes, int count) {
        auto [rc, out] =
            run(bin_path("trelk-sim") + " --socket " + quote(d_.host_socket()) + " inject --src " + src +
                " --dst " + dst + " --bytes " + std::to_string(bytes) + " --count " + std::to_string(count));
        ASSERT_EQ(rc, 0) << out;
    }
    // Waits until an accounting pass logged after from has read and zeroed the clients' rules and
    // let the table go: traffic injected after that is collected whole by the next pass.
    void wait_pass(size_t from) {
        const std::string readout = "[FW] read and zero the counters of rules 100-229\n";
        ASSERT_TRUE(d_.wait_log(readout, kWait, from)) << d_.log().substr(from);
        ASSERT_TRUE(d_.wait_log("Accounting pass over", kWait, d_.log().find(readout, from))) << d_.log().substr(from);
    }

    Daemon d_;
};

TEST_F(Frontend, AddShowInfoDel) {
    d_.set("trelk_account_period", "1");
    ASSERT_TRUE(d_.start()) << d_.log();

    EXPECT_EQ(frontend("add 7 user07 10.0.0.5 3 1 512 2048 --login --ap 12 --hotspot 1 --network 4").first,
              0);
    // The address is taken: refused, and the front end says so by its status.
    EXPECT_EQ(frontend("add 8 user08 10.0.0.5 3 1 512 2048"), std::make_pair(1, std::string()));
    EXPECT_EQ(frontend("add 8 user08 10.0.0.6 3 4 1024 4096 --nat").first, 0);

    auto [rc, out] = frontend("show");
    ASSERT_EQ(rc, 0) << out;
    std::vector<json> clients = json_lines(out);
    ASSERT_EQ(clients.size(), 2u) << out;
    const json& c7 = clients[0];
    EXPECT_EQ(c7["client_id"], 7);
    EXPECT_EQ(c7["login"], "user07");
    EXPECT_EQ(c7["ip_addr"], "10.0.0.5");
    EXPECT_EQ(c7["mac_addr"], "FF:FF:FF:FF:FF:FF");
    EXPECT_EQ(c7["product"], 3);
    EXPECT_EQ(c7["bandwidth_up"], 512);
    EXPECT_EQ(c7["bandwidth_down"], 2048);
    EXPECT_EQ(c7["nat"], 0);
    EXPECT_EQ(c7["dashboard"], 1);
    EXPECT_EQ(c7["counter_up"], 0);
    EXPECT_EQ(c7["counter_down"], 0);
    EXPECT_EQ(c7["ap"], 12);
    EXPECT_EQ(c7["hotspot"], 1);
    EXPECT_EQ(c7["network"], 4);
    EXPECT_GT(c7["activity"].get<long long>(), 0);
    EXPECT_EQ(clients[1]["client_id"], 8);
    EXPECT_EQ(clients[1]["nat"], 1);
    EXPECT_EQ(clients[1]["dashboard"], 0);

    // Traffic right after a pass, so the next pass collects all of it.
    size_t from = d_.log_size();
    wait_pass(from);
    from = d_.log_size();
    inject("10.0.0.5", "192.0.2.1", 1500, 4);
    inject("192.0.2.1", "10.0.0.5", 1000, 3);
    wait_pass(from);

    // show reports the totals and leaves them; info hands them over once.
    for (const char* cmd : {"show 7 3", "show 7 3", "info"}) {
        auto [src, sout] = frontend(cmd);
        ASSERT_EQ(src, 0) << cmd;
        std::vector<json> got = json_lines(sout);
        ASSERT_FALSE(got.empty()) << cmd;
        EXPECT_EQ(got[0]["client_id"], 7) << cmd;
        EXPECT_EQ(got[0]["counter_up"], 6000) << cmd;
        EXPECT_EQ(got[0]["counter_down"], 3000) << cmd;
    }
    auto [irc, again] = frontend("info");
    ASSERT_EQ(irc, 0);
    for (const json& c : json_lines(again)) {
        EXPECT_EQ(c["counter_up"], 0) << again;
        EXPECT_EQ(c["counter_down"], 0) << again;
    }

    // mod moves the record to a new tariff, which show then reports; a product it does not
    // have is refused.
    EXPECT_EQ(frontend("mod 7 9 5 1 256 1024"), std::make_pair(1, std::string()));
    EXPECT_EQ(frontend("mod 8 3 5 1 256 1024"), std::make_pair(0, std::string()));
    auto [mrc, mout] = frontend("show 8 5");
    ASSERT_EQ(mrc, 0) << mout;
    std::vector<json> moved = json_lines(mout);
    ASSERT_EQ(moved.size(), 1u) << mout;
    EXPECT_EQ(moved[0]["product"], 5);
    EXPECT_EQ(moved[0]["bandwidth_up"], 256);
    EXPECT_EQ(moved[0]["bandwidth_down"], 1024);
    EXPECT_EQ(moved[0]["nat"], 1);  // the record's own fields stay
    EXPECT_EQ(frontend("show 8 3"), std::make_pair(1, std::string()));

    EXPECT_EQ(frontend("show 7 4"), std::make_pair(1, std::string()));
    EXPECT_EQ(frontend("del 7 3"), std::make_pair(0, std::string()));
    EXPECT_EQ(frontend("del 7 3"), std::make_pair(1, std::string()));
    auto [lrc, left] = frontend("show");
    EXPECT_EQ(lrc, 0);
    ASSERT_EQ(json_lines(left).size(), 1u) << left;
    EXPECT_EQ(json_lines(left)[0]["client_id"], 8);
}

TEST_F(Frontend, NoDaemonIsAConnectionFailure) {
    auto r = frontend("show 2>/dev/null");  // nothing listens on the fixture's port yet
    EXPECT_EQ(r.first, 2);
    EXPECT_EQ(r.second, "");
}

TEST_F(Frontend, TlsWithClientCertificate) {
    testcerts::Identity ca = testcerts::make_ca("frontend test CA");
    testcerts::Identity server = testcerts::make_leaf(ca, "localhost");
    testcerts::Identity fe = testcerts::make_leaf(ca, "billing");
    testcerts::write_cert(d_.dir().file("ca.pem"), ca);
    testcerts::write_cert(d_.dir().file("trelk.crt"), server);
    testcerts::write_key(d_.dir().file("trelk.key"), server);
    testcerts::write_cert(d_.dir().file("fe.crt"), fe);
    testcerts::write_key(d_.dir().file("fe.key"), fe);
    d_.set("trelk_secure", "yes");
    d_.set("trelk_cert", d_.dir().file("trelk.crt"));
    d_.set("trelk_key", d_.dir().file("trelk.key"));
    d_.set("trelk_cafile", d_.dir().file("ca.pem"));
    ASSERT_TRUE(d_.start(false));

    // The daemon's certificate is checked against the CA and the name 127.0.0.1.
    const std::string tls = "--host 127.0.0.1 --tls --cafile " + quote(d_.dir().file("ca.pem")) + " --cert " +
                            quote(d_.dir().file("fe.crt")) + " --key " + quote(d_.dir().file("fe.key")) + " ";
    std::pair<int, std::string> added{-1, ""};
    for (int i = 0; i < 200 && added.first != 0; ++i) {
        added = frontend(tls + "add 7 user07 10.0.0.5 3 1 512 2048 2>/dev/null");
        if (added.first != 0) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(added.first, 0) << d_.log();
    auto [rc, out] = frontend(tls + "show 7 3");
    ASSERT_EQ(rc, 0) << out;
    ASSERT_EQ(json_lines(out).size(), 1u);
    EXPECT_EQ(json_lines(out)[0]["login"], "user07");
    EXPECT_EQ(frontend(tls + "del 7 3").first, 0);

    // Without its certificate the front end gets no session.
    auto refused = frontend("--tls --cafile " + quote(d_.dir().file("ca.pem")) + " show 2>/dev/null");
    EXPECT_EQ(refused.first, 2);
    EXPECT_EQ(refused.second, "");
    EXPECT_TRUE(d_.running());
}

}  // namespace
