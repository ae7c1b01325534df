// add, mod and del when the kernel refuses one of their lines: each is all or nothing, so the
// client table, the queue-group table and the kernel are afterwards exactly as they were, the ERR
// entry names the refused line and an INF entry says why the command was refused.
#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/conf.h"
#include "registry/queues.h"
#include "registry/usertable.h"
#include "tests/registry/registry_fixture.h"

using namespace trelk;

namespace {

// Everything add, mod and del may change, taken as a whole.
struct World {
    // The three kernel parts are kept as JSON and the two tables as text, so two snapshots compare
    // by value and a mismatch can be printed.
    nlohmann::json rules, pipes, queues;
    std::string table;  // every record, field by field, in index order
    std::string groups;
    int current = 0;
    int lowest_free_id = 0;
    // Defaulted, so it compares each member; a field added to World takes part without further
    // code.
    bool operator==(const World&) const = default;
};

// Strings stand in brackets so that an empty one still shows and neighbouring values cannot run
// together. A utableuser field not printed here would escape the before and after comparison.
std::string record_text(const utableuser& u) {
    std::ostringstream o;
    o << u.client_id << " " << u.firewall_id << " [" << u.login << "] [" << u.ip_addr << "] [" << u.mac_addr
      << "] " << u.product << " " << u.bandwidth_up << " " << u.bandwidth_down << " " << u.aggregation << " "
      << u.nat << " " << u.dashboard << " " << u.activity << " " << u.ap << " " << u.hotspot << " " << u.network
      << " " << u.counter_up << " " << u.counter_down << " " << u.serial << " " << u.addr << " [" << u.ip_fw
      << "] " << u.queue << " " << u.handing_up << " " << u.handing_down << "\n";
    return o.str();
}

// Group totals come first, then each group with its queues and clients, in table order. The same
// clients in another order therefore count as a change.
std::string group_text(const qtable& t) {
    std::ostringstream o;
    o << t.groups << "/" << t.queues << ":";
    for (const auto& g : t.qtable) {
        o << "[" << g.group_id << " " << g.ap << " " << g.clients << " " << g.qnumber << " " << g.product
          << " " << g.aggregation << " " << g.upload << " " << g.download;
        for (const auto& q : g.queues) {
            // A slot with neither an id nor free places is left out, so unused slots add no text.
            // Zero client entries are skipped below for the same reason.
            if (q.queue_id == 0 && q.free_slots == 0) continue;
            o << " (" << q.queue_id << " " << q.free_slots;
            for (uint32_t c : q.clients)
                if (c != 0) o << " " << c;
            o << ")";
        }
        o << "]";
    }
    return o.str();
}

class AllOrNothing : public RegistryTest {
protected:
    World world() {
        World w;
        // One call to state() supplies rules, pipes and queues, so all three describe the same
        // moment.
        const nlohmann::json st = state();
        w.rules = st["rules"];
        w.pipes = st["pipes"];
        w.queues = st["queues"];
        for (const utableuser& u : table().records()) w.table += record_text(u);
        w.groups = group_text(table().queues().snapshot());
        w.current = table().current_users();
        w.lowest_free_id = table().ut_lowest_free_fwid();
        return w;
    }
    static bool pinned(const std::string& ip) {
        std::vector<SimNeighbour> ns;
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_EQ(platform_sim()->arp_list(&ns), 0);
        for (const auto& n : ns)
            if (n.ip == ip && n.is_static) return true;
        return false;
    }
    // Puts an entry in the simulated neighbour table without setting is_static, so that pinned()
    // stays false until an add pins it.
    static void learn(const std::string& ip, const std::string& mac) {
        SimNeighbour n;
        n.ip = ip;
        n.mac = mac;
        ASSERT_EQ(platform_sim()->arp_add(n), 0);
    }
    // The ERR entries name the refused line; one INF entry says the command was refused for it.
    static void expect_named(const std::vector<std::string>& lines, const std::string& line) {
        const std::regex failed("Firewall command failed \\(status [0-9]+\\): " +
                                std::regex_replace(line, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)"));
        bool named = false;
        // One full match is enough; further ERR entries are allowed beside it.
        for (const auto& e : err_lines(lines)) named |= std::regex_match(e, failed);
        EXPECT_TRUE(named) << testing::PrintToString(err_lines(lines));
        int refused = 0;
        for (const auto& i : inf_lines(lines))
            refused += i.find("a firewall line was refused") != std::string::npos;
        // Exactly one INF entry: none would leave the refusal unexplained, and two would mean the
        // command reported it twice.
        EXPECT_EQ(refused, 1) << testing::PrintToString(inf_lines(lines));
    }
};

// With pass 0 the first call of opt is refused, with pass 1 the second. The line is the command
// expected in the ERR entry for that call.
struct Case {
    const char* name;
    int opt;   // the option refused
    int pass;  // calls of it let through first
    const char* line;
};

TEST_F(AllOrNothing, AnAddWithARefusedLineLeavesEverythingAsItWas) {
    struct AddCase : Case {
        int aggregation;
        bool joins;  // another client already waits in the shared queue
    };
    // Pipes and queues are both set up through IP_DUMMYNET_CONFIGURE, so they share one count: for
    // a new queue, pass 2 lets pipes 1001 and 1002 through and stops at queue 1001. In the joined
    // case the waiting client already holds rules 100 and 101, so the newcomer gets 102 and 103
    // and the refused download rule is 103.
    const AddCase cases[] = {
        {{"own pipes, upload pipe", IP_DUMMYNET_CONFIGURE, 0, "ipfw -q pipe 1 config bw 512Kbit/s"},
         1,
         false},
        {{"own pipes, download pipe", IP_DUMMYNET_CONFIGURE, 1, "ipfw -q pipe 2 config bw 2048Kbit/s"},
         1,
         false},
        {{"own pipes, upload rule", IP_FW_ADD, 0, "ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any"},
         1,
         false},
        {{"own pipes, download rule", IP_FW_ADD, 1, "ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5"},
         1,
         false},
        {{"new queue, upload pipe", IP_DUMMYNET_CONFIGURE, 0,
          "ipfw -q pipe 1001 config bw 512Kbps queue 16Kbytes"},
         2,
         false},
        {{"new queue, download pipe", IP_DUMMYNET_CONFIGURE, 1,
          "ipfw -q pipe 1002 config bw 2048Kbps queue 16Kbytes"},
         2,
         false},
        {{"new queue, upload queue", IP_DUMMYNET_CONFIGURE, 2,
          "ipfw -q queue 1001 config pipe 1001 mask src-ip 0xffffffff queue 16Kbytes"},
         2,
         false},
        {{"new queue, download queue", IP_DUMMYNET_CONFIGURE, 3,
          "ipfw -q queue 1002 config pipe 1002 mask dst-ip 0xffffffff queue 16Kbytes"},
         2,
         false},
        {{"new queue, upload rule", IP_FW_ADD, 0, "ipfw -q add 100 set 2 queue 1001 ip from 10.0.0.5 to any"},
         2,
         false},
        {{"new queue, download rule", IP_FW_ADD, 1,
          "ipfw -q add 101 set 2 queue 1002 ip from any to 10.0.0.5"},
         2,
         false},
        {{"joined queue, download rule", IP_FW_ADD, 1,
          "ipfw -q add 103 set 2 queue 1002 ip from any to 10.0.0.5"},
         2,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ends with client 7 added, and the expected lines carry fixed numbers such as
        // pipe 1 and rule 100, so host and table must start afresh.
        reset_host();
        rebuild([](Settings& s) { s.cfgStaticArp = 1; });
        learn("10.0.0.5", "00:11:22:33:44:55");
        if (c.joins) {
            // Same product and aggregation as the add under test, which puts both clients in one
            // queue. It runs before the refusal is armed, so its calls are not counted.
            ASSERT_EQ(add(1, "aa", "10.0.0.9", 1, 2), 1);
        }
        const World before = world();
        std::vector<std::string> lines;
        {
            // The block limits the refusal to this one add; the retry further down needs the same
            // option to succeed.
            RefuseAfter refuse(c.opt, c.pass);
            lines = capture([&] { EXPECT_EQ(add(7, "user07", "10.0.0.5", 1, c.aggregation), 0); });
            // Without this, an add that returned 0 for some other reason could pass as a refused
            // one.
            EXPECT_TRUE(refuse.hit());
        }
        const World after = world();
        EXPECT_TRUE(after == before) << after.table << "\n" << before.table;
        // World does not cover the neighbour table, so the pin is checked on its own.
        EXPECT_FALSE(pinned("10.0.0.5")) << "the pin this add made is removed again";
        expect_named(lines, c.line);
        // Nothing is left behind that would stand in the way of the same add. (Taking the pin
        // away took the learnt entry with it; the gateway learns it again.)
        learn("10.0.0.5", "00:11:22:33:44:55");
        EXPECT_EQ(add(7, "user07", "10.0.0.5", 1, c.aggregation), 1);
        EXPECT_TRUE(pinned("10.0.0.5"));
    }
}

// The second IP_FW_ADD is refused, when two pipes and rule 100 already exist. Those three are
// undone last first, so rule 100 goes before pipe 1, which it sends to. The refused rule 101 gets
// no delete line.
TEST_F(AllOrNothing, AnAddUndoesItsLinesInReverse) {
    std::vector<std::string> lines;
    {
        RefuseAfter refuse(IP_FW_ADD, 1);
        lines = fw_lines([&] { EXPECT_EQ(add(7, "user07", "10.0.0.5"), 0); });
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "ipfw -q pipe 1 config bw 512Kbit/s",
                         "ipfw -q pipe 2 config bw 2048Kbit/s",
                         "ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any",
                         "ipfw -q add 101 set 2 pipe 2 ip from any to 10.0.0.5",
                         "ipfw delete 100",
                         "ipfw pipe delete 2",
                         "ipfw pipe delete 1",
                     }));
    EXPECT_TRUE(rules().empty());
    EXPECT_TRUE(pipes().empty());
}

TEST_F(AllOrNothing, AModWithARefusedLineLeavesEverythingAsItWas) {
    struct ModCase : Case {
        int aggregation;  // of the change
        bool two;         // the pair holds two records
    };
    // A mod builds the new pipes and rules beside the old ones and then deletes the old rules, so
    // the new numbers follow the old. With two records the old rules are 100 to 103 and the old
    // pipes 1 to 4. The first record's new rules are 104 and 105, and pass 2 stops at 106 with
    // pipe 7. IP_FW_GET_ZERO_RANGE counts once per old pair, so pass 1 refuses the second delete
    // after 100 and 101 have gone, and they must come back.
    const ModCase cases[] = {
        {{"own pipes, upload pipe", IP_DUMMYNET_CONFIGURE, 0, "ipfw -q pipe 3 config bw 100Kbit/s"},
         1,
         false},
        {{"own pipes, download rule", IP_FW_ADD, 1, "ipfw -q add 103 set 2 pipe 4 ip from any to 10.0.0.5"},
         1,
         false},
        {{"own pipes, old rules", IP_FW_GET_ZERO_RANGE, 0, "ipfw delete 100 101"}, 1, false},
        {{"new queue, download queue", IP_DUMMYNET_CONFIGURE, 3,
          "ipfw -q queue 1002 config pipe 1002 mask dst-ip 0xffffffff queue 16Kbytes"},
         2,
         false},
        {{"new queue, upload rule", IP_FW_ADD, 0, "ipfw -q add 102 set 2 queue 1001 ip from 10.0.0.5 to any"},
         2,
         false},
        {{"new queue, old rules", IP_FW_GET_ZERO_RANGE, 0, "ipfw delete 100 101"}, 2, false},
        {{"second record, upload rule", IP_FW_ADD, 2, "ipfw -q add 106 set 2 pipe 7 ip from 10.0.0.6 to any"},
         1,
         true},
        {{"second record, old rules", IP_FW_GET_ZERO_RANGE, 1, "ipfw delete 102 103"}, 1, true},
        {{"second record, old rules, queued", IP_FW_GET_ZERO_RANGE, 1, "ipfw delete 102 103"}, 3, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_host();
        rebuild();
        ASSERT_EQ(add(7, "user07", "10.0.0.5", 1, 1, 512, 2048, 0), 1);
        if (c.two) {
            // The same client and product at a second address gives one pair two records, and a
            // single ut_mod or ut_del handles both.
            ASSERT_EQ(add(7, "user07", "10.0.0.6", 1, 1, 512, 2048, 0), 1);
        }
        const World before = world();
        std::vector<std::string> lines;
        {
            RefuseAfter refuse(c.opt, c.pass);
            lines = capture([&] { EXPECT_EQ(table().ut_mod(7, 1, 5, c.aggregation, 100, 200), 0); });
            EXPECT_TRUE(refuse.hit());
        }
        const World after = world();
        // Compared part by part, so a failure shows which one differs.
        EXPECT_TRUE(after.rules == before.rules) << after.rules.dump() << "\n" << before.rules.dump();
        EXPECT_TRUE(after.pipes == before.pipes);
        EXPECT_TRUE(after.queues == before.queues);
        EXPECT_EQ(after.groups, before.groups);
        EXPECT_EQ(after.table, before.table);
        EXPECT_EQ(after.current, before.current);
        EXPECT_EQ(after.lowest_free_id, before.lowest_free_id);
        expect_named(lines, c.line);
        // Sends a packet through the rules as well as comparing their listing: the old rule 100
        // must still lead to pipe 1.
        EXPECT_EQ(inject("10.0.0.5", "192.0.2.1", 1), "pipe 1") << "shaped as before";
        // With the refusal lifted the same change goes through, so the failed attempt left nothing
        // in its way.
        EXPECT_EQ(table().ut_mod(7, 1, 5, c.aggregation, 100, 200), 1);
    }
}

TEST_F(AllOrNothing, ADelWithARefusedRuleKeepsTheClientAndItsRules) {
    struct DelCase : Case {
        bool two;
    };
    // IP_FW_DEL counts once per rule, although one line names two. Pass 1 stops at 101 when 100 is
    // already deleted, and pass 2 stops at 102 when the first record's whole pair is gone; what
    // was deleted must be restored.
    const DelCase cases[] = {
        {{"upload rule", IP_FW_DEL, 0, "ipfw delete 100 101"}, false},
        {{"download rule", IP_FW_DEL, 1, "ipfw delete 100 101"}, false},
        {{"second record", IP_FW_DEL, 2, "ipfw delete 102 103"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset_host();
        rebuild();
        ASSERT_EQ(add(7, "user07", "10.0.0.5", 1, 1, 512, 2048, 0), 1);
        if (c.two) {
            // The second record has a different aggregation from the first, so the pair under test
            // is mixed.
            ASSERT_EQ(add(7, "user07", "10.0.0.6", 1, 4, 512, 2048, 0), 1);
        }
        const World before = world();
        std::vector<std::string> lines;
        {
            RefuseAfter refuse(c.opt, c.pass);
            lines = capture([&] { EXPECT_EQ(table().ut_del(7, 1), 0); });
            EXPECT_TRUE(refuse.hit());
        }
        EXPECT_TRUE(world() == before) << state()["rules"].dump();
        expect_named(lines, c.line);
        // The repeated del must take the rules of both records with it, where there are two.
        EXPECT_EQ(table().ut_del(7, 1), 1);
        EXPECT_TRUE(rules().empty());
    }
}

// Once a client's rules are gone, what is left to remove (its pipes, its queue) no longer decides
// whether it goes: a refusal there is logged, and the client is gone.
TEST_F(AllOrNothing, AfterTheRulesWentAPipeThatCannotGoIsLoggedAndTheDelHolds) {
    ASSERT_EQ(add(7, "user07", "10.0.0.5"), 1);
    std::vector<std::string> lines;
    {
        // The rules go through IP_FW_DEL and are untouched by this refusal; the first pipe
        // removal, pipe 1, is what fails.
        RefuseAfter refuse(IP_DUMMYNET_DEL, 0);
        lines = capture([&] { EXPECT_EQ(table().ut_del(7, 1), 1); });
    }
    EXPECT_EQ(table().current_users(), 0);
    EXPECT_TRUE(table().records().empty());
    EXPECT_TRUE(rules().empty());
    bool named = false;
    // expect_named does not fit here: it also demands the INF entry of a refused command, and this
    // del succeeds.
    for (const auto& e : err_lines(lines)) named |= e.find("ipfw pipe delete 1") != std::string::npos;
    EXPECT_TRUE(named);
}

}  // namespace
