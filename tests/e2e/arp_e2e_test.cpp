// Static ARP end to end: the real daemon on a simulated host served by trelk-sim, neighbour
// entries planted and read back with trelk-sim, the clients driven over the control port.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/trelk_test.h"

using namespace trelk::test;
using nlohmann::json;

namespace {

const std::string kOk = "+OK\n#END#\n";

std::string quote(const std::string& s) { return "'" + s + "'"; }

class StaticArp : public ::testing::Test {
protected:
    void SetUp() override {
        // The host outlives the daemon, as a kernel does: it is up before the daemon starts,
        // so that entries planted now meet the start-up flush.
        server_ = fork();
        ASSERT_GE(server_, 0);
        if (server_ == 0) {
            std::string bin = bin_path("trelk-sim");
            std::string sock = d_.host_socket();
            execl(bin.c_str(), bin.c_str(), "serve", "--socket", sock.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 300; ++i) {
            if (access(d_.host_socket().c_str(), F_OK) == 0 && sim("state").first == 0) return;
            std::this_thread::sleep_for(20ms);
        }
        FAIL() << "trelk-sim serve did not come up";
    }

    void TearDown() override {
        d_.stop();
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        EXPECT_EQ(d_.log().find("AddressSanitizer"), std::string::npos) << d_.log();
        EXPECT_EQ(d_.log().find("runtime error"), std::string::npos);
    }

    void start(bool static_arp) {
        d_.set("trelk_staticarp", static_arp ? "yes" : "no");
        d_.set("trelk_account_period", "1");
        ASSERT_TRUE(d_.start()) << d_.log();
        ASSERT_TRUE(c_.connect(d_.port()));
    }

    std::pair<int, std::string> sim(const std::string& args) {
        return run(bin_path("trelk-sim") + " --socket " + quote(d_.host_socket()) + " " + args);
    }

    void plant(const std::string& args) {
        auto [rc, out] = sim("arp add " + args);
        ASSERT_EQ(rc, 0) << args << ": " << out;
    }

    // The host's neighbour entries by address: "mac static published" (mac "-" when
    // incomplete).
    std::map<std::string, std::string> neighbours() {
        auto [rc, out] = sim("state");
        EXPECT_EQ(rc, 0) << out;
        std::map<std::string, std::string> m;
        json state = json::parse(out);
        for (const auto& n : state["neighbours"]) {
            std::string mac = n["mac"].is_null() ? "-" : n["mac"].get<std::string>();
            m[n["ip"].get<std::string>()] = mac + (n["static"].get<bool>() ? " static" : " learnt") +
                                            (n["published"].get<bool>() ? " published" : "");
        }
        return m;
    }

    // The MAC field of each client line of a show reply, by client id.
    std::map<std::string, std::string> macs(const std::string& reply) {
        std::map<std::string, std::string> m;
        std::istringstream in(reply);
        for (std::string l; std::getline(in, l);) {
            if (l == "+OK" || l == "#END#") continue;
            std::vector<std::string> f;
            std::istringstream fs(l);
            for (std::string w; std::getline(fs, w, '|');) f.push_back(w);
            if (f.size() >= 4) m[f[0]] = f[3];
        }
        return m;
    }

    // Waits until two accounting passes have ended after now, so one whole pass has run since.
    void whole_pass() {
        const std::string line = "[DEBUG] Accounting pass over ";
        for (int i = 0; i < 2; ++i) {
            size_t from = d_.log_size();
            ASSERT_TRUE(d_.wait_log(line, kWait, from)) << d_.log().substr(from);
        }
    }

    Daemon d_;
    Client c_;
    pid_t server_ = -1;
};

TEST_F(StaticArp, StartUpFlushesEveryEntryArpAccepts) {
    plant("10.0.0.5 00:1a:2b:3c:4d:5e");
    plant("10.0.0.6 00:1a:2b:3c:4d:5f --static");
    plant("10.0.0.7 00:1a:2b:3c:4d:60 --static --published");
    plant("10.0.0.8 incomplete");
    plant("10.0.0.9 00:1a:2b:3c:4d:61 --ifindex 2 --iftype 24");  // loopback: no ARP there
    start(false);
    EXPECT_EQ(neighbours(), (std::map<std::string, std::string>{{"10.0.0.9", "00:1a:2b:3c:4d:61 learnt"}}));
    EXPECT_EQ(d_.log().find("[ERR]"), std::string::npos) << d_.log();
}

TEST_F(StaticArp, AnEmptyTableAtStartUpIsNothingToFlush) {
    start(true);
    EXPECT_TRUE(neighbours().empty());
    EXPECT_EQ(c_.command("ping"), "+OK\npong\n#END#\n");
    EXPECT_EQ(d_.log().find("empty table"), std::string::npos) << d_.log();
    EXPECT_EQ(d_.log().find("[ERR]"), std::string::npos) << d_.log();
}

TEST_F(StaticArp, OnPinsAtAddAndAtTheFirstPassAndUnpinsOnDel) {
    start(true);
    plant("10.0.0.5 00:1a:2b:3c:4d:5e");
    EXPECT_EQ(c_.command("add 1 one 10.0.0.5 3 1 512 2048 0 1 0 0 0"), kOk);
    EXPECT_EQ(c_.command("add 2 two 10.0.0.6 3 1 512 2048 0 1 0 0 0"), kOk);
    EXPECT_EQ(neighbours(), (std::map<std::string, std::string>{{"10.0.0.5", "00:1a:2b:3c:4d:5e static"}}));
    EXPECT_EQ(macs(c_.command("show")),
              (std::map<std::string, std::string>{{"1", "00:1a:2b:3c:4d:5e"}, {"2", "FF:FF:FF:FF:FF:FF"}}));

    // Client 2's address is learnt later: the first pass that finds it pins it.
    plant("10.0.0.6 00:1a:2b:3c:4d:5f");
    whole_pass();
    EXPECT_EQ(neighbours()["10.0.0.6"], "00:1a:2b:3c:4d:5f static");
    EXPECT_EQ(macs(c_.command("show 2 3")), (std::map<std::string, std::string>{{"2", "00:1a:2b:3c:4d:5f"}}));

    // A pin that someone else took away comes back at the next pass. A link that goes down takes
    // its entries with it; under traffic the kernel learns them again before a pass runs (planting
    // replaces the static one with a learnt one), and the pass pins that entry again. Without
    // traffic a pass finds no entry, forgets the MAC, and pins the entry once it is learnt.
    plant("10.0.0.6 00:1a:2b:3c:4d:5f");
    EXPECT_EQ(neighbours()["10.0.0.6"], "00:1a:2b:3c:4d:5f learnt");
    size_t from = d_.log_size();
    whole_pass();
    EXPECT_EQ(neighbours()["10.0.0.6"], "00:1a:2b:3c:4d:5f static");
    EXPECT_NE(d_.log().find("The ARP pin of client 2 product 3 (10.0.0.6 at 00:1a:2b:3c:4d:5f) was gone; it is made "
                            "again.",
                            from),
              std::string::npos)
        << d_.log().substr(from);
    ASSERT_EQ(sim("arp del 10.0.0.5").first, 0);
    ASSERT_EQ(sim("arp del 10.0.0.6").first, 0);
    EXPECT_TRUE(neighbours().empty());
    from = d_.log_size();
    whole_pass();
    EXPECT_TRUE(neighbours().empty());
    EXPECT_NE(d_.log().find("The ARP pin of client 1 product 3 (10.0.0.5 at 00:1a:2b:3c:4d:5e) is gone from the "
                            "kernel; it is made again once the address is learnt.",
                            from),
              std::string::npos)
        << d_.log().substr(from);
    EXPECT_EQ(macs(c_.command("show")),
              (std::map<std::string, std::string>{{"1", "FF:FF:FF:FF:FF:FF"}, {"2", "FF:FF:FF:FF:FF:FF"}}));
    plant("10.0.0.5 00:1a:2b:3c:4d:5e");
    plant("10.0.0.6 00:1a:2b:3c:4d:5f");
    whole_pass();
    EXPECT_EQ(neighbours(), (std::map<std::string, std::string>{{"10.0.0.5", "00:1a:2b:3c:4d:5e static"},
                                                                {"10.0.0.6", "00:1a:2b:3c:4d:5f static"}}));
    // Put back once: a pin in place is no repair.
    from = d_.log_size();
    whole_pass();
    EXPECT_EQ(d_.log().find("was gone", from), std::string::npos) << d_.log().substr(from);

    EXPECT_EQ(c_.command("del 1 3"), kOk);
    EXPECT_EQ(c_.command("del 2 3"), kOk);
    EXPECT_TRUE(neighbours().empty());
    EXPECT_EQ(d_.log().find("[ERR]"), std::string::npos) << d_.log();
}

// The kernel's refusal is a warning on the daemon's standard error; the client is added.
TEST_F(StaticArp, APinTheKernelRefusesIsAWarning) {
    start(true);
    plant("10.0.0.5 00:1a:2b:3c:4d:5e --static");
    size_t from = d_.log_size();
    EXPECT_EQ(c_.command("add 1 one 10.0.0.5 3 1 512 2048 0 1 0 0 0"), kOk);
    EXPECT_TRUE(d_.wait_log("trelk: writing to routing socket: File exists\n", kWait, from))
        << d_.log().substr(from);
    EXPECT_EQ(macs(c_.command("show")), (std::map<std::string, std::string>{{"1", "00:1a:2b:3c:4d:5e"}}));
    EXPECT_EQ(c_.command("ping"), "+OK\npong\n#END#\n");
}

TEST_F(StaticArp, OffLooksUpButNeverPins) {
    start(false);
    plant("10.0.0.5 00:1a:2b:3c:4d:5e");
    EXPECT_EQ(c_.command("add 1 one 10.0.0.5 3 1 512 2048 0 1 0 0 0"), kOk);
    EXPECT_EQ(c_.command("add 2 two 10.0.0.6 3 1 512 2048 0 1 0 0 0"), kOk);
    plant("10.0.0.6 00:1a:2b:3c:4d:5f");
    whole_pass();
    EXPECT_EQ(macs(c_.command("show")),
              (std::map<std::string, std::string>{{"1", "00:1a:2b:3c:4d:5e"}, {"2", "00:1a:2b:3c:4d:5f"}}));
    EXPECT_EQ(c_.command("del 1 3"), kOk);
    EXPECT_EQ(neighbours(), (std::map<std::string, std::string>{{"10.0.0.5", "00:1a:2b:3c:4d:5e learnt"},
                                                                {"10.0.0.6", "00:1a:2b:3c:4d:5f learnt"}}));
    EXPECT_EQ(c_.command("show config").find("trelk_staticarp=0\n") != std::string::npos, true);
}

}  // namespace
