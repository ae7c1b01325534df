// Shaper::repair on a gateway of private namespaces (gateway.h) with real packets: the shaper on
// ga and gb, nftables setting `meta priority` in the forward chain as the data plane does, and the
// plumbing taken away by hand the way an operator or a PPP daemon does it. After each fault the
// repair says exactly what it put back, the packets land in their classes again, a second repair
// finds nothing, another process reads the same records, and a flush still leaves nothing.
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/linux/offload.h"
#include "platform/linux/shaper.h"
#include "platform/linux/tc.h"
#include "tests/platform/linux/gateway.h"
#include "tests/support/rule_record.h"

using namespace trelk;

using linuxtest::ip;
using linuxtest::sh;
using linuxtest::sh_out;
using rule_record::pipe_record;
using Lines = std::vector<std::string>;

namespace {

std::string hexprio(uint32_t p) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", p);
    return b;
}

int index_of(const char* dev) { return static_cast<int>(if_nametoindex(dev)); }

// Where the test's packets go: each is a ping from one of A's addresses to the server, and the
// class that must count it (a pipe, or a queue's flow for the address).
enum class Path { up10, down10, flow11, up12 };
constexpr Path kPaths[] = {Path::up10, Path::down10, Path::flow11, Path::up12};
const char* path_name(Path p) {
    switch (p) {
    case Path::up10:
        return "10.77.1.10 upload, pipe 1 on trelk-ifb0 through gb";
    case Path::down10:
        return "10.77.1.10 download, pipe 2 on trelk-ifb0 through ga";
    case Path::flow11:
        return "10.77.1.11 download, its flow of queue 3000 on trelk-ifb0 through ga";
    case Path::up12:
        return "10.77.1.12 upload, pipe 20000 on trelk-ifb1 through gb";
    }
    return "";
}

class RepairTest : public linuxtest::Gateway {
public:
    void SetUp() override {
        Gateway::SetUp();
        if (HasFatalFailure()) return;
        std::string why;
        if (!bpf::available(&why)) GTEST_SKIP() << why;
        if (sh("command -v nft") != 0) GTEST_SKIP() << "nft missing";
        ASSERT_EQ(s.open({"ga", "gb"}), 0) << s.last_message();
        // Two devices: pipes 1, 2 and 3000 (with a queue of address flows) on trelk-ifb0, pipe
        // 20000 on trelk-ifb1.
        ASSERT_EQ(s.configure_pipe(pipe_record(1, 10000000)), 0) << s.last_message();
        ASSERT_EQ(s.configure_pipe(pipe_record(2, 10000000, 20)), 0) << s.last_message();
        ASSERT_EQ(s.configure_pipe(pipe_record(3000, 10000000, 16384, true)), 0) << s.last_message();
        ASSERT_EQ(s.configure_pipe(pipe_record(20000, 10000000)), 0) << s.last_message();
        dn_flow_set q{};
        q.fs_nr = 3000;
        q.parent_nr = 3000;
        q.qsize = 16384;
        q.flags_fs = DN_QSIZE_IS_BYTES | DN_HAVE_FLOW_MASK;
        q.flow_mask.dst_ip = 0xffffffff;
        ASSERT_EQ(s.configure_queue(q), 0) << s.last_message();
        ASSERT_EQ(s.priority_for_queue_flow(3000, ip("10.77.1.11"), flow11_), 0) << s.last_message();
        const std::string rules =
            "ip saddr 10.77.1.10 meta priority set " + hexprio(shaper::Shaper::priority_for_pipe(1)) +
            "; ip daddr 10.77.1.10 meta priority set " + hexprio(shaper::Shaper::priority_for_pipe(2)) +
            "; ip daddr 10.77.1.11 meta priority set " + hexprio(flow11_) +
            "; ip saddr 10.77.1.12 meta priority set " + hexprio(shaper::Shaper::priority_for_pipe(20000)) +
            ";";
        const std::string f =
            "table inet trelkrepair { chain fw { type filter hook forward priority 0; " + rules + " }; }";
        ASSERT_EQ(sh("printf '%s\\n' '" + f + "' | nft -f -"), 0) << f;
        for (Path p : kPaths) ASSERT_TRUE(classified(p)) << "before any fault: " << path_name(p);
        shape_ = shape();
    }
    void TearDown() override {
        if (s.generation() != 0) {
            EXPECT_EQ(s.flush(), 0) << s.last_message();
            shaper::Leftovers l;
            EXPECT_EQ(shaper::leftovers(l), 0);
            EXPECT_TRUE(l.empty()) << "a flush after the repair leaves nothing";
            EXPECT_EQ(sh_out("tc qdisc show dev ga; tc qdisc show dev gb").find("clsact"), std::string::npos)
                << "and no clsact we made";
        }
        Gateway::TearDown();
    }

    // Packets of the class the path names that left it so far (~0 when the class cannot be read).
    uint64_t count(Path p) {
        if (p == Path::flow11) {
            std::vector<shaper::FlowCounters> fl;
            if (s.queue_stats(3000, fl) != 0) return ~0ull;
            for (const auto& f : fl)
                if (f.addr == ip("10.77.1.11")) return f.counters.packets;
            return ~0ull;
        }
        const int32_t pipe = p == Path::up10 ? 1 : p == Path::down10 ? 2 : 20000;
        shaper::Counters c;
        return s.stats(pipe, c) == 0 ? c.packets : ~0ull;
    }
    // Three pings along the path; whether its class counted all three.
    bool classified(Path p) {
        const uint64_t before = count(p);
        const char* from = p == Path::flow11 ? "10.77.1.11" : p == Path::up12 ? "10.77.1.12" : "10.77.1.10";
        ping(in_a(), "10.77.2.2", 3, 56, from);
        const uint64_t after = count(p);
        return before != ~0ull && after != ~0ull && after >= before + 3;
    }
    // The classes of both devices with their parents and rates, and the kind and size of each
    // class's own fifo: what a rebuild must make again (the fifos' handles may differ).
    std::string shape() {
        std::string out;
        tc::Session t;
        EXPECT_EQ(t.open(), 0);
        for (const char* d : {"trelk-ifb0", "trelk-ifb1"}) {
            std::vector<tc::ClassInfo> cls;
            std::vector<tc::QdiscInfo> qd;
            EXPECT_EQ(t.classes(index_of(d), cls), 0) << d;
            EXPECT_EQ(t.qdiscs(index_of(d), qd), 0) << d;
            std::vector<std::string> lines;
            char b[160];
            for (const auto& c : cls) {
                std::snprintf(b, sizeof b, "%s class %x parent %x rate %llu ceil %llu quantum %u", d,
                              c.classid, c.parent, static_cast<unsigned long long>(c.rate),
                              static_cast<unsigned long long>(c.ceil), c.quantum);
                lines.push_back(b);
            }
            for (const auto& q : qd) {
                if (q.parent == tc::kParentRoot) continue;
                std::snprintf(b, sizeof b, "%s leaf of %x: %s %u%s", d, q.parent, q.kind.c_str(), q.limit,
                              q.handle == 0 ? " (the kernel's)" : "");
                lines.push_back(b);
            }
            std::sort(lines.begin(), lines.end());
            for (const auto& l : lines) out += l + "\n";
        }
        return out;
    }
    Lines repair() {
        Lines out;
        EXPECT_EQ(s.repair(&out), 0) << s.last_message();
        return out;
    }
    // The same records through the kernel alone, as trelk-ipfw beside the daemon finds them.
    void another_process_reads_the_same() {
        shaper::Shaper other;
        ASSERT_EQ(other.open({"ga", "gb"}), 0) << other.last_message();
        std::vector<dn_pipe> p1, p2;
        std::vector<dn_flow_set> q1, q2;
        ASSERT_EQ(s.load(p1, q1), 0);
        ASSERT_EQ(other.load(p2, q2), 0);
        ASSERT_EQ(p2.size(), p1.size());
        ASSERT_EQ(q2.size(), q1.size());
        for (size_t i = 0; i < p1.size(); ++i) EXPECT_EQ(std::memcmp(&p1[i], &p2[i], sizeof p1[i]), 0);
        for (size_t i = 0; i < q1.size(); ++i) EXPECT_EQ(std::memcmp(&q1[i], &q2[i], sizeof q1[i]), 0);
        EXPECT_EQ(other.generation(), s.generation());
        uint32_t f = 0;
        ASSERT_EQ(other.priority_for_queue_flow(3000, ip("10.77.1.11"), f), 0);
        EXPECT_EQ(f, flow11_) << "the flow kept its class";
    }
    bool another_process_finds_pipes() {
        shaper::Shaper other;
        std::vector<dn_pipe> p;
        std::vector<dn_flow_set> q;
        return other.open({"ga", "gb"}) == 0 && other.load(p, q) == 0 && !p.empty();
    }
    // gb and its peer end in B made again, addresses and routes as the gateway had them.
    void make_gb_again() {
        ASSERT_EQ(sh("ip link add gb type veth peer name b0 netns " + std::to_string(pid_b())), 0);
        ASSERT_EQ(sh("ip addr add 10.77.2.1/24 dev gb && ip link set gb up"), 0);
        ASSERT_EQ(sh(in_b() + "ip addr add 10.77.2.2/24 dev b0"), 0);
        ASSERT_EQ(sh(in_b() + "ip link set b0 up"), 0);
        ASSERT_EQ(sh(in_b() + "ip route add 10.77.1.0/24 via 10.77.2.1"), 0);
    }

    shaper::Shaper s;
    uint32_t flow11_ = 0;
    std::string shape_;  // as configured, before any fault
};

// One fault: what breaks it, the paths it leaves unshaped or undelivered (or, for the records'
// holders, what another process no longer finds), and the lines the repair must give.
struct Fault {
    const char* name;
    std::function<Lines(RepairTest&)> inflict;  // does the damage; answers the lines expected
    std::vector<Path> broken;
    bool records_hidden = false;  // another process opening now finds no records
};

const Fault kFaults[] = {
    {"IfbDeviceDeleted",
     [](RepairTest&) {
         EXPECT_EQ(sh("ip link del trelk-ifb0"), 0);
         return Lines{"IFB device trelk-ifb0 (pipes 1-16383) was gone; it is made again with 3 pipes",
                      "the redirect of ga to trelk-ifb0 led to a device that is gone; it is put back",
                      "the redirect of gb to trelk-ifb0 led to a device that is gone; it is put back"};
     },
     {Path::up10, Path::down10, Path::flow11}},
    {"EveryIfbDeviceDeleted",
     [](RepairTest&) {
         // Only this process holds the records now.
         EXPECT_EQ(sh("ip link del trelk-ifb0 && ip link del trelk-ifb1"), 0);
         return Lines{"IFB device trelk-ifb0 (pipes 1-16383) was gone; it is made again with 3 pipes",
                      "IFB device trelk-ifb1 (pipes 16384-32767) was gone; it is made again with 1 pipe",
                      "the redirect of ga to trelk-ifb0 led to a device that is gone; it is put back",
                      "the redirect of ga to trelk-ifb1 led to a device that is gone; it is put back",
                      "the redirect of gb to trelk-ifb0 led to a device that is gone; it is put back",
                      "the redirect of gb to trelk-ifb1 led to a device that is gone; it is put back"};
     },
     {Path::up10, Path::down10, Path::flow11, Path::up12},
     true},
    {"IfbRootQdiscDeleted",
     [](RepairTest&) {
         EXPECT_EQ(sh("tc qdisc del dev trelk-ifb0 root"), 0);
         return Lines{
             "the HTB root of IFB device trelk-ifb0 (pipes 1-16383) was gone; it is made again with 3 "
             "pipes"};
     },
     {Path::up10, Path::down10, Path::flow11}},
    {"ClsactDeletedOnAShapingInterface",
     [](RepairTest&) {
         EXPECT_EQ(sh("tc qdisc del dev gb clsact"), 0);
         return Lines{
             "the clsact qdisc of gb was gone; it is put back with its guard and its redirects to "
             "trelk-ifb0 and trelk-ifb1"};
     },
     {Path::up10, Path::up12}},
    {"ShapingInterfaceDeletedAndMadeAgain",
     [](RepairTest& t) {
         const int old = index_of("gb");
         EXPECT_EQ(sh("ip link del gb"), 0);
         // While it is gone: said once, no error, the rest untouched.
         Lines gone;
         EXPECT_EQ(t.s.repair(&gone), 0) << t.s.last_message();
         EXPECT_EQ(gone, Lines{"shaping interface gb is gone; its shaping is put back when it returns"});
         EXPECT_EQ(t.s.repair(&gone), 0);
         EXPECT_EQ(gone, Lines{}) << "said once until it returns";
         t.make_gb_again();
         const int now = index_of("gb");
         EXPECT_NE(now, old);
         return Lines{"shaping interface gb was made again (index " + std::to_string(now) + ", was " +
                      std::to_string(old) + "); its clsact, its guard and its redirects are put back"};
     },
     {Path::up10, Path::up12}},
    {"RedirectFilterDeleted",
     [](RepairTest&) {
         EXPECT_EQ(sh("tc filter del dev gb egress pref 257 handle 2 bpf"), 0);
         return Lines{"the redirect of gb to trelk-ifb1 was gone; it is put back"};
     },
     {Path::up12}},
    {"PipeClassDeleted",
     [](RepairTest&) {
         EXPECT_EQ(sh("tc class del dev trelk-ifb0 classid fe00:101"), 0);
         return Lines{"pipe 1 in IFB device trelk-ifb0 had lost classes or queues; it is made again"};
     },
     {Path::up10}},
    {"FlowQueueDeleted",
     [](RepairTest& t) {
         // The flow's fifo only: the kernel gives the class a default one in its place.
         char cmd[128];
         std::snprintf(cmd, sizeof cmd, "tc qdisc del dev trelk-ifb0 parent %x:%x", t.flow11_ >> 16,
                       t.flow11_ & 0xffff);
         EXPECT_EQ(sh(cmd), 0);
         return Lines{"pipe 3000 in IFB device trelk-ifb0 had lost classes or queues; it is made again"};
     },
     {}},  // packets still pass, through the kernel's 1000-packet fifo: the shape check tells
    {"TreeQdiscDeleted",
     [](RepairTest&) {
         // Pipe 3000's tree, fe0b:, in its slot fd00:c.
         EXPECT_EQ(sh("tc qdisc del dev trelk-ifb0 parent fd00:c handle fe0b:"), 0);
         return Lines{
             "tree fe0b: of IFB device trelk-ifb0 (pipes 2816-3071) was gone; it is made again with 1 "
             "pipe"};
     },
     {Path::flow11}},
    {"RecordHoldersDeleted",
     [](RepairTest&) {
         EXPECT_EQ(sh("tc filter del dev trelk-ifb0 parent fd00: pref 2"), 0);
         EXPECT_EQ(sh("tc filter del dev trelk-ifb1 parent fd01: pref 2"), 0);
         return Lines{"the holder of the shaper's records on IFB device trelk-ifb0 was gone; it is put back",
                      "the holder of the shaper's records on IFB device trelk-ifb1 was gone; it is put back"};
     },
     {},
     true},
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class RepairFault : public RepairTest, public ::testing::WithParamInterface<Fault> {};

TEST_P(RepairFault, IsPutBackSaidOnceAndShapesAgain) {
    const Fault& f = GetParam();
    const uint64_t gen = s.generation();
    const Lines want = f.inflict(*this);
    if (HasFailure()) return;
    for (Path p : f.broken) EXPECT_FALSE(classified(p)) << "the fault is real: " << path_name(p);
    if (f.records_hidden) {
        EXPECT_FALSE(another_process_finds_pipes()) << "the fault is real: records hidden";
    }

    EXPECT_EQ(repair(), want);
    EXPECT_EQ(shape(), shape_) << "the classes and fifos as configured";
    for (Path p : kPaths) EXPECT_TRUE(classified(p)) << "after the repair: " << path_name(p);
    EXPECT_EQ(repair(), Lines{}) << "a second repair finds nothing missing";
    EXPECT_EQ(s.generation(), gen) << "the pipes and queues are what they were";
    another_process_reads_the_same();
    offload::State off;
    for (const char* dev : {"ga", "gb"}) {
        ASSERT_EQ(offload::get(dev, off), 0);
        EXPECT_EQ(off, offload::State{}) << dev << ": offloads off where shaping is";
    }
}

INSTANTIATE_TEST_SUITE_P(Linux, RepairFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& i) { return std::string(i.param.name); });

// Everything of ours the kernel would list, without counters: handles, ifindexes, filters.
std::string plumbing() {
    std::string out = sh_out("ip -o link show");
    for (const char* d : {"trelk-ifb0", "trelk-ifb1"}) {
        out += sh_out(std::string("tc qdisc show dev ") + d + " invisible");
        out += sh_out(std::string("tc class show dev ") + d);
        out +=
            sh_out(std::string("tc filter show dev ") + d + " parent " + (d[9] == '0' ? "fd00:" : "fd01:"));
    }
    for (const char* d : {"ga", "gb", "gc"}) {
        out += sh_out(std::string("tc qdisc show dev ") + d);
        out += sh_out(std::string("tc -d filter show dev ") + d + " egress");
    }
    return out;
}

TEST_F(RepairTest, NothingBrokenIsNothingToSayAndChangesNothing) {
    const std::string before = plumbing();
    ASSERT_NE(before.find("trelk-ifb1"), std::string::npos);
    const uint64_t gen = s.generation();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(repair(), Lines{}) << i;
    EXPECT_EQ(plumbing(), before);
    EXPECT_EQ(s.generation(), gen);
    for (Path p : kPaths) EXPECT_TRUE(classified(p)) << path_name(p);
    // A second process's repair, on records it only read, finds nothing either.
    shaper::Shaper other;
    ASSERT_EQ(other.open({"ga", "gb"}), 0);
    Lines lines;
    EXPECT_EQ(other.repair(&lines), 0) << other.last_message();
    EXPECT_EQ(lines, Lines{});
    EXPECT_EQ(plumbing(), before);
}

TEST_F(RepairTest, AfterAnotherProcessRepairedTheFirstUsesWhatItMade) {
    shaper::Shaper other;
    ASSERT_EQ(other.open({"ga", "gb"}), 0);
    ASSERT_EQ(sh("ip link del trelk-ifb0"), 0);
    Lines lines;
    ASSERT_EQ(other.repair(&lines), 0) << other.last_message();
    ASSERT_EQ(lines.size(), 3u);
    // The first process still knows the old device; it reads the new one before its next change.
    EXPECT_EQ(repair(), Lines{});
    ASSERT_EQ(s.configure_pipe(pipe_record(5, 1000000)), 0) << s.last_message();
    shaper::Counters c;
    EXPECT_EQ(s.stats(5, c), 0) << s.last_message();
    for (Path p : kPaths) EXPECT_TRUE(classified(p)) << path_name(p);
}

// A large installation has its trees' classes looked into a few trees a pass: here one tree a
// pass, of three. A pipe class lost is found within that many passes, by exactly one of them.
TEST_F(RepairTest, ALargeInstallationLooksIntoEachTreeWithinARound) {
    s.set_classes_looked_into(1);
    // Trees fe00: (pipes 1 and 2), fe0b: (3000) and fe4e: (20000), in that order round: the first
    // pass looks into fe00:.
    EXPECT_EQ(repair(), Lines{});
    ASSERT_EQ(sh("tc class del dev trelk-ifb0 classid fe00:201"), 0);
    EXPECT_FALSE(classified(Path::down10));
    Lines all;
    int found_in = -1;
    for (int i = 0; i < 3; ++i) {
        const Lines l = repair();
        if (!l.empty() && found_in < 0) found_in = i;
        all.insert(all.end(), l.begin(), l.end());
    }
    EXPECT_EQ(found_in, 2) << "fe0b: and fe4e: first, then fe00: again";
    EXPECT_EQ(all, Lines{"pipe 2 in IFB device trelk-ifb0 had lost classes or queues; it is made again"});
    EXPECT_EQ(shape(), shape_);
    for (Path p : kPaths) EXPECT_TRUE(classified(p)) << path_name(p);
    // What every pass checks whole is found at once, whichever tree is looked into.
    ASSERT_EQ(sh("tc qdisc del dev gb clsact"), 0);
    EXPECT_EQ(repair(),
              Lines{"the clsact qdisc of gb was gone; it is put back with its guard and its redirects to "
                    "trelk-ifb0 and trelk-ifb1"});
}

class RepairNothingInstalled : public linuxtest::NetnsTest {};

TEST_F(RepairNothingInstalled, NothingToCheck) {
    std::string why;
    if (!bpf::available(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(sh("ip link add sa0 type veth peer name sa1 && ip link set sa0 up && ip link set sa1 up"), 0);
    shaper::Shaper s;
    ASSERT_EQ(s.open({"sa0"}), 0);
    Lines lines{"left from before"};
    EXPECT_EQ(s.repair(&lines), 0);
    EXPECT_EQ(lines, Lines{});
    shaper::Leftovers l;
    ASSERT_EQ(shaper::leftovers(l), 0);
    EXPECT_TRUE(l.empty()) << "nothing made";
    EXPECT_EQ(sh_out("tc qdisc show dev sa0").find("clsact"), std::string::npos);
    // And after a flush, nothing again.
    ASSERT_EQ(s.configure_pipe(pipe_record(1, 1000000)), 0);
    ASSERT_EQ(s.flush(), 0);
    EXPECT_EQ(s.repair(&lines), 0);
    EXPECT_EQ(lines, Lines{});
    ASSERT_EQ(shaper::leftovers(l), 0);
    EXPECT_TRUE(l.empty());
}

}  // namespace
