// The daemon on trelk_platform "linux" touches only what it made. On a gateway of private
// namespaces that already holds objects of the host's (an administrator's PERMANENT neighbour on
// the upstream side, a proxy entry, an nftables table of its own, a qdisc on an interface the
// daemon does not shape), a start, a run (clients with pipes of their own and in a shared queue,
// pinned, most of them deleted again) and a stop leave the neighbour table, the links, tc and the
// ruleset as they were, but for what docs/linux.md says stays (the table with the site script's
// rules in it). A start after that stop finds exactly what a first start finds. With
// trelk_statedir the stop keeps the rules, the shaping and the pins, and trelk --remove leaves the
// gateway as it was.
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/linux/gateway.h"
#include "tests/support/trelk_test.h"

using linuxtest::sh;
using linuxtest::sh_out;
using namespace std::chrono_literals;

namespace {

// What an operator's tools show of the gateway, in a form two runs can be compared in: the
// counters' figures and the names the rules' counters take from the ruleset's generation left out.
struct Shown {
    std::string neigh;  // static and proxy entries (learnt ones are the kernel's cache)
    std::string link;   // ip -o link show
    std::string tc;     // qdiscs, filters and classes of every interface
    std::string nft;    // nft list ruleset
};

bool operator==(const Shown& a, const Shown& b) {
    return a.neigh == b.neigh && a.link == b.link && a.tc == b.tc && a.nft == b.nft;
}

std::ostream& operator<<(std::ostream& o, const Shown& s) {
    return o << "--- ip neigh\n" << s.neigh << "--- ip link\n" << s.link << "--- tc\n" << s.tc << "--- nft\n"
             << s.nft.substr(0, 4000);
}

Shown shown() {
    Shown s;
    std::istringstream in(sh_out("ip -4 neigh show; ip -4 neigh show proxy"));
    for (std::string l; std::getline(in, l);)
        if (l.find("PERMANENT") != std::string::npos || l.find(" proxy") != std::string::npos ||
            l.find(" proto ") != std::string::npos)
            s.neigh += l + "\n";
    s.link = sh_out("ip -o link show");
    for (const char* dev : {"lo", "ga", "gb", "gc"}) {
        const std::string d = dev;
        s.tc += sh_out("tc qdisc show dev " + d + "; tc class show dev " + d + "; tc filter show dev " + d +
                       " ingress; tc filter show dev " + d + " egress");
    }
    s.tc += sh_out("tc qdisc show");
    static const std::regex figures(R"(packets \d+ bytes \d+)"), ids(R"(\b([cr])[0-9a-f]{16})");
    s.nft = std::regex_replace(std::regex_replace(sh_out("nft list ruleset 2>/dev/null"), figures, "packets N bytes N"),
                               ids, "$1ID");
    return s;
}

class OwnObjects : public linuxtest::Gateway {
protected:
    void SetUp() override {
        Gateway::SetUp();
        if (HasFatalFailure()) return;
        // The host's own: none of it is the daemon's to change.
        ASSERT_EQ(sh("ip neigh add 10.77.2.50 lladdr 02:00:5e:00:02:50 dev gb nud permanent"), 0);
        ASSERT_EQ(sh("ip neigh add 10.77.1.51 lladdr 02:00:5e:00:01:51 dev ga nud permanent"), 0);
        ASSERT_EQ(sh("ip neigh add proxy 10.77.1.60 dev ga"), 0);
        // One client's address pinned by the administrator: the daemon's add and del leave it.
        std::string mac;
        std::istringstream link(sh_out(in_a() + "ip -o link show dev a0"));
        for (std::string w; link >> w;)
            if (w == "link/ether" && link >> mac) break;
        ASSERT_EQ(mac.size(), 17u) << mac;
        ASSERT_EQ(sh("ip neigh replace 10.77.1.12 lladdr " + mac + " dev ga nud permanent"), 0);
        ASSERT_EQ(sh("printf '%s\\n' 'table inet host { chain input { type filter hook input priority 10; "
                     "ip saddr 192.0.2.1 drop; }; }' | nft -f -"),
                  0);
        ASSERT_EQ(sh("tc qdisc add dev gc root tbf rate 100mbit burst 32k latency 50ms"), 0);
        before_ = shown();
        ASSERT_NE(before_.nft.find("table inet host"), std::string::npos) << before_;
        ASSERT_NE(before_.tc.find("qdisc tbf"), std::string::npos) << before_;
    }
    void TearDown() override {
        d_.stop();
        Gateway::TearDown();
    }

    // The site script: nothing, or one rule of its own (set 1) far above the clients' rules.
    void configure(bool site_rule) {
        const std::string script = d_.dir().file("site.sh");
        const std::string ipfw = trelk::test::bin_path("trelk-ipfw") + " --platform linux ";
        std::string text = "#!/bin/sh\n";
        if (site_rule)
            text += ipfw + "'ipfw -q delete set 1' >/dev/null 2>&1\n" + ipfw +
                    "'ipfw -q add 65000 set 1 count ip from 10.77.3.0/24 to any' >/dev/null\n";
        ASSERT_TRUE(trelk::test::write_file(script, text));
        ASSERT_EQ(sh("chmod +x " + script), 0);
        d_.set("trelk_platform", "linux");
        d_.set("trelk_fwscript", script);
        d_.set("trelk_interfaces", "ga gb");
        d_.set("trelk_account_period", "1");
        d_.set("trelk_staticarp", "yes");
    }

    std::string command(const std::string& line) {
        trelk::test::Client c;
        if (!c.connect(d_.port())) return "no connection";
        return c.command(line);
    }

    // Clients with pipes of their own and in one shared queue, pinned by a pass after their
    // traffic (but the one the administrator pinned); all but the first deleted again.
    void run() {
        ASSERT_EQ(command("add 1 one 10.77.1.10 3 1 512 2048 0 1 0 0 0"), "+OK\n#END#\n");
        ASSERT_EQ(command("add 2 two 10.77.1.11 5 2 4000 8000 0 1 0 0 0"), "+OK\n#END#\n");
        ASSERT_EQ(command("add 3 three 10.77.1.12 5 2 4000 8000 0 1 0 0 0"), "+OK\n#END#\n");
        for (const char* from : {"10.77.1.10", "10.77.1.11", "10.77.1.12"}) ping(in_a(), "10.77.2.2", 2, 100, from);
        auto all_pinned = [] {
            for (const char* a : {"10.77.1.10", "10.77.1.11"})
                if (sh_out(std::string("ip -4 neigh show ") + a).find("PERMANENT proto 203") == std::string::npos)
                    return false;
            return true;
        };
        bool pinned = all_pinned();
        for (int i = 0; i < 100 && !pinned; ++i) {
            std::this_thread::sleep_for(100ms);
            pinned = all_pinned();
        }
        ASSERT_TRUE(pinned) << sh_out("ip -4 neigh show");
        EXPECT_EQ(sh_out("ip -4 neigh show 10.77.1.12").find("proto"), std::string::npos)
            << sh_out("ip -4 neigh show 10.77.1.12");
        const std::string during = sh_out("ip -o link show; tc qdisc show dev ga");
        ASSERT_NE(during.find("trelk-ifb"), std::string::npos) << during;
        ASSERT_NE(during.find("clsact"), std::string::npos) << during;
        ASSERT_EQ(command("del 2 5"), "+OK\n#END#\n");
        ASSERT_EQ(command("del 3 5"), "+OK\n#END#\n");
    }

    void stop() {
        d_.signal(SIGTERM);
        ASSERT_EQ(d_.wait_exit(), 0) << d_.log();
        EXPECT_EQ(sh_out("ip -4 neigh show").find("proto 203"), std::string::npos) << sh_out("ip -4 neigh show");
        EXPECT_EQ(d_.log().find("[ERR]"), std::string::npos) << d_.log();
    }

    // Start, run, stop, start again: the stop leaves what `after_stop` says, the second start
    // finds what the first found.
    void start_run_stop_start(bool site_rule) {
        ASSERT_NO_FATAL_FAILURE(configure(site_rule));
        ASSERT_TRUE(d_.start()) << d_.log();
        const Shown fresh = shown();
        ASSERT_NE(fresh.nft.find("table inet trelk"), std::string::npos);
        ASSERT_NO_FATAL_FAILURE(run());
        ASSERT_NO_FATAL_FAILURE(stop());
        const Shown after = shown();
        EXPECT_EQ(after.neigh, before_.neigh);
        EXPECT_EQ(after.link, before_.link);
        EXPECT_EQ(after.tc, before_.tc);
        if (site_rule) {
            // The site's rule keeps the table; it holds what it held at the first start, which
            // is the site's rule in the table's fixed part.
            EXPECT_EQ(after.nft, fresh.nft);
            EXPECT_NE(after.nft.find("table inet host"), std::string::npos);
        } else {
            EXPECT_EQ(after.nft, before_.nft) << "the table holds nothing of anyone's and goes";
        }
        ASSERT_TRUE(d_.start()) << d_.log();
        EXPECT_EQ(shown(), fresh) << "a start after a stop finds what a first start found";
        ASSERT_NO_FATAL_FAILURE(run());
        ASSERT_NO_FATAL_FAILURE(stop());
        EXPECT_EQ(shown(), after) << "a second run leaves what the first left";
    }

    trelk::test::Daemon d_;
    Shown before_;
};

TEST_F(OwnObjects, AStopLeavesTheGatewayAsItWas) { start_run_stop_start(false); }

TEST_F(OwnObjects, AStopLeavesTheSitesRulesAsAFreshStartHasThem) { start_run_stop_start(true); }

// With state a stop keeps the rules, the shaping and the pins for the next start; trelk --remove
// then takes all of it away, and the gateway is as it was before the first start.
TEST_F(OwnObjects, AStopWithStateKeepsItAllAndRemoveLeavesTheGatewayAsItWas) {
    ASSERT_NO_FATAL_FAILURE(configure(false));
    const std::string state = d_.dir().file("state");
    ASSERT_EQ(sh("mkdir -m 700 " + state), 0);
    d_.set("trelk_statedir", state);
    ASSERT_TRUE(d_.start()) << d_.log();
    ASSERT_NO_FATAL_FAILURE(run());
    d_.signal(SIGTERM);
    ASSERT_EQ(d_.wait_exit(), 0) << d_.log();
    EXPECT_NE(sh_out("ip -4 neigh show 10.77.1.10").find("PERMANENT proto 203"), std::string::npos)
        << sh_out("ip -4 neigh show");
    EXPECT_NE(sh_out("nft list tables").find("table inet trelk"), std::string::npos);
    EXPECT_NE(sh_out("ip -o link show").find("trelk-ifb"), std::string::npos);

    auto [rc, out] = trelk::test::run(trelk::test::bin_path("trelk") + " --remove -f " + d_.conf_path() + " 2>&1");
    EXPECT_EQ(rc, 0) << out;
    EXPECT_EQ(shown(), before_);
}

}  // namespace
