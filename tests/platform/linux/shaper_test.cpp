// The shaper against the running kernel, in a private network namespace with two veth pairs as
// shaping interfaces: which devices, classes, leaves and filters a pipe and a queue become, how
// queue flows share their pipe, what is refused and with which words, that a second process
// reads back what the first made, and that a flush leaves the host as it was.
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "platform/linux/offload.h"
#include "platform/linux/rtnl.h"
#include "platform/linux/shaper.h"
#include "platform/linux/tc.h"
#include "tests/platform/linux/netns.h"
#include "tests/support/rule_record.h"

using namespace trelk;

using linuxtest::ip;
using linuxtest::sh;
using linuxtest::sh_out;

namespace {

using rule_record::pipe_record;

// Which flow_mask fields queue_rec fills. src and dst lead to flows by address, none to a single
// class and ports to hashed buckets.
enum class Mask { none, src, dst, ports };
// Builds the record of a queue on pipe parent. The size is in bytes, and fields not named here
// stay zero. A weight of 0 shares like a weight of 1, as the equal split in
// AddressFlowsShareTheirPipeAndComeAndGo shows.
dn_flow_set queue_rec(uint16_t nr, uint16_t parent, Mask m, int32_t qsize = 16384, int weight = 0) {
    dn_flow_set fs{};
    fs.fs_nr = nr;
    fs.parent_nr = parent;
    fs.weight = weight;
    fs.qsize = qsize;
    fs.flags_fs = DN_QSIZE_IS_BYTES;
    if (m == Mask::src) fs.flow_mask.src_ip = 0xffffffff;
    if (m == Mask::dst) fs.flow_mask.dst_ip = 0xffffffff;
    if (m == Mask::ports) fs.flow_mask.src_port = fs.flow_mask.dst_port = 0xffff;
    if (m != Mask::none) fs.flags_fs |= DN_HAVE_FLOW_MASK;
    return fs;
}

// Two veth pairs, of which sa0 and sb0 shape while their peers do not. Tests change things through
// s and read the kernel back through t, so the shaper's own idea of its state is not what gets
// compared.
class ShaperTest : public linuxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        if (HasFatalFailure()) return;
        std::string why;
        // GTEST_SKIP returns from SetUp and the test body is then not run, so a host without the
        // needed BPF support reports a skip, not a failure.
        if (!bpf::available(&why)) GTEST_SKIP() << why;
        ASSERT_EQ(sh("ip link add sa0 type veth peer name sa1 && ip link add sb0 type veth peer name sb1"),
                  0);
        // The peers are raised as well; OpenRefusesUnknownInterfacesAndOurOwnDevices counts on
        // finding all four up.
        ASSERT_EQ(sh("for d in sa0 sa1 sb0 sb1; do ip link set $d up; done"), 0);
        ASSERT_EQ(s.open({"sa0", "sb0"}), 0) << s.last_message();
        ASSERT_EQ(t.open(), 0);
    }
    // The result of link_index is ignored: idx starts at 0 and is what a caller gets if the lookup
    // does not set it.
    int ifb(int d) {
        int idx = 0;
        t.link_index(shaper::Shaper::device_name(d), idx);
        return idx;
    }
    // A fresh snapshot keyed by class id, to be taken again after each change. Indexing the map
    // with an id that is absent inserts an empty ClassInfo, which is why tests check count()
    // before they read a class.
    std::map<uint32_t, tc::ClassInfo> classes(int d) {
        std::vector<tc::ClassInfo> v;
        EXPECT_EQ(t.classes(ifb(d), v), 0);
        std::map<uint32_t, tc::ClassInfo> m;
        for (auto& c : v) m[c.classid] = c;
        return m;
    }
    // The explicit leaf of a class: "pfifo 20", "bfifo 16384", or "" for HTB's own.
    std::string leaf(int d, uint32_t classid) {
        std::vector<tc::QdiscInfo> v;
        EXPECT_EQ(t.qdiscs(ifb(d), v), 0);
        // The fifo that HTB gives a class by itself shows handle 0 and is passed over, so a class
        // without an explicit queue falls through to the empty string.
        for (const auto& q : v)
            if (q.parent == classid && q.handle != 0) return q.kind + " " + std::to_string(q.limit);
        // A class that does not exist gives the same answer, so an empty result alone does not
        // prove that the class is there.
        return "";
    }
    // One line per device and filter still present, and an empty string when there are none. It
    // asks the free function and not s, so it also sees what another Shaper object made.
    std::string leftover_text() {
        shaper::Leftovers l;
        EXPECT_EQ(shaper::leftovers(l), 0);
        std::string out;
        for (const auto& d : l.devices) out += "device " + d + "\n";
        for (const auto& f : l.filters) out += "filter " + f + "\n";
        return out;
    }
    shaper::Shaper s;
    tc::Session t;
};

TEST_F(ShaperTest, PipeIsAClassInTheTreeItsNumberNames) {
    struct Row {
        int32_t nr;
        int device;
        uint16_t tree_major, minor;
    } rows[] = {{1, 0, 0xfe00, 0x0101},     {2, 0, 0xfe00, 0x0201},     {255, 0, 0xfe00, 0xff01},
                {256, 0, 0xfe01, 0x0001},   {257, 0, 0xfe01, 0x0101},   {5000, 0, 0xfe13, 0x8801},
                {16383, 0, 0xfe3f, 0xff01}, {16384, 1, 0xfe40, 0x0001}, {65535, 3, 0xfeff, 0xff01}};
    // The priority is 0xfe000000 + nr * 256 + 1, split into major and minor. Pipe 5000 is 0x1388,
    // so it gives fe13:8801. Each tree holds 256 numbers and each device 64 trees, so device 0
    // ends at pipe 16383 and pipe 16384 opens device 1 at fe40:0001.
    for (const auto& r : rows) {
        ASSERT_EQ(s.configure_pipe(pipe_record(r.nr, 1000000)), 0) << r.nr << ": " << s.last_message();
        const uint32_t prio = shaper::Shaper::priority_for_pipe(r.nr);
        EXPECT_EQ(prio, tc::handle(r.tree_major, r.minor)) << r.nr;
        auto cls = classes(r.device);
        ASSERT_TRUE(cls.count(prio)) << r.nr;
        EXPECT_EQ(cls[prio].rate, 125000u) << "1 Mbit/s in bytes per second";
        EXPECT_EQ(cls[prio].ceil, 125000u);
        EXPECT_EQ(cls[prio].parent, tc::kParentRoot) << "at the top of its tree";
        // The tree hangs from its device's root in an unlimited class, and has a default that drops.
        const uint16_t dmaj = static_cast<uint16_t>(0xfd00 + r.device);
        // The slot is the tree's place among the 64 of its device, plus one because minor 0 names
        // the qdisc itself. Tree fe13 gets fd00:0014 (19 + 1), and tree fe40 starts again at
        // fd01:0001.
        const uint32_t slot = tc::handle(dmaj, static_cast<uint16_t>((r.tree_major - 0xfe00) % 64 + 1));
        ASSERT_TRUE(cls.count(slot)) << r.nr;
        EXPECT_EQ(cls[slot].leaf, tc::handle(r.tree_major, 0));
        EXPECT_EQ(leaf(r.device, tc::handle(r.tree_major, shaper::kDropMinor)), "bfifo 0");
    }
    // 0 stands for no pipe. Carrying the formula on to 65536 would give major 0xff00, outside the
    // range of the trees.
    EXPECT_EQ(shaper::Shaper::priority_for_pipe(0), 0u);
    EXPECT_EQ(shaper::Shaper::priority_for_pipe(65536), 0u);
    // Only the devices those numbers name exist, each with a default class that drops.
    std::vector<tc::Link> links;
    ASSERT_EQ(t.links(links), 0);
    std::vector<std::string> ifbs;
    for (const auto& l : links)
        if (l.kind == "ifb") ifbs.push_back(l.name);
    std::sort(ifbs.begin(), ifbs.end());
    // trelk-ifb2 is absent because no row lies between 32768 and 49151, the numbers that belong to
    // device 2.
    EXPECT_EQ(ifbs, (std::vector<std::string>{"trelk-ifb0", "trelk-ifb1", "trelk-ifb3"}));
    for (int d : {0, 1, 3})
        EXPECT_EQ(leaf(d, tc::handle(static_cast<uint16_t>(0xfd00 + d), shaper::kDeviceDropMinor)), "bfifo 0")
            << d;
    // Every shaping interface redirects into each device, and guards the rest of the range.
    for (const char* dev : {"sa0", "sb0"}) {
        std::vector<tc::FilterInfo> fl;
        ASSERT_EQ(t.filters(static_cast<int>(if_nametoindex(dev)), tc::kClsactEgress, fl), 0);
        std::vector<std::string> names;
        // A filter dump also has entries with handle 0 that stand for a preference as a whole;
        // counting them would add names that belong to no filter.
        for (const auto& f : fl)
            if (f.handle) names.push_back(std::to_string(f.pref) + " " + f.name);
        std::sort(names.begin(), names.end());
        // Lower preferences run first, so the redirects at 257 get a packet before the guard at
        // 258 does.
        EXPECT_EQ(names, (std::vector<std::string>{"257 trelk-redirect-0", "257 trelk-redirect-1",
                                                   "257 trelk-redirect-3", "258 trelk-guard"}))
            << dev;
    }
    EXPECT_EQ(sh_out("tc filter show dev sa1 egress"), "") << "not on an interface that does not shape";
}

TEST_F(ShaperTest, QueueSizeChoosesTheLeaf) {
    struct Row {
        int32_t qsize;
        bool bytes;
        const char* leaf;
    } rows[] = {
        {0, false, ""},                // dummynet's default: the IFB's 50-packet fifo
        {20, false, "pfifo 20"},       // queue 20
        {16384, true, "bfifo 16384"},  // queue 16Kbytes
        {1, false, "pfifo 1"},
        {0, false, ""},  // and back
    };
    const uint32_t id = shaper::Shaper::priority_for_pipe(7);
    // The same pipe is configured again in each round, so a row also tests the change from the one
    // before it. The last row shows that an explicit fifo is taken away again, not just left in
    // place.
    for (const auto& r : rows) {
        ASSERT_EQ(s.configure_pipe(pipe_record(7, 2048000, r.qsize, r.bytes)), 0) << s.last_message();
        EXPECT_EQ(leaf(0, id), r.leaf) << r.qsize;
        EXPECT_EQ(classes(0)[id].rate, 256000u);
    }
    // A bandwidth of 0 must not become a rate of 0, which would stop the pipe; it turns into a
    // rate of at least 10^9 bytes per second.
    ASSERT_EQ(s.configure_pipe(pipe_record(7, 0)), 0);
    EXPECT_GE(classes(0)[id].rate, 1000000000ull) << "bw 0: no limit";
}

TEST_F(ShaperTest, AddressFlowsShareTheirPipeAndComeAndGo) {
    ASSERT_EQ(s.configure_pipe(pipe_record(1001, 10000000, 16384, true)), 0);
    ASSERT_EQ(s.configure_queue(queue_rec(1001, 1001, Mask::src)), 0) << s.last_message();
    shaper::FlowKind k;
    ASSERT_EQ(s.flow_kind(1001, k), 0);
    EXPECT_EQ(k, shaper::FlowKind::src_addr);
    const uint32_t pipe = shaper::Shaper::priority_for_pipe(1001);
    const uint16_t maj = tc::major_of(pipe);
    // Configuring a queue does not yet change the pipe: until the first flow is asked for, it
    // remains a leaf with its own fifo.
    EXPECT_EQ(leaf(0, pipe), "bfifo 16384");

    std::vector<uint32_t> prios;
    // Asking for the priority of an unknown address creates its flow and class; asking again finds
    // the same one.
    for (const char* a : {"10.77.1.10", "10.77.1.11", "10.77.1.12"}) {
        uint32_t p = 0;
        ASSERT_EQ(s.priority_for_queue_flow(1001, ip(a), p), 0) << s.last_message();
        EXPECT_EQ(tc::major_of(p), maj) << "the pipe's own tree";
        EXPECT_GE(tc::minor_of(p), shaper::kFirstFlowMinor);
        prios.push_back(p);
    }
    uint32_t again = 0;
    ASSERT_EQ(s.priority_for_queue_flow(1001, ip("10.77.1.11"), again), 0);
    EXPECT_EQ(again, prios[1]) << "one flow per address";

    // The pipe is an inner class now; three flows and its own child split its rate.
    auto cls = classes(0);
    ASSERT_TRUE(cls.count(pipe));
    EXPECT_EQ(cls[pipe].leaf, 0u);
    // The pipe's own child is the next minor after the pipe. Pipe 1001 is 3 * 256 + 233, so its
    // class is fe03:e901 and the child fe03:e902.
    const uint32_t own = tc::handle(maj, static_cast<uint16_t>(tc::minor_of(pipe) + 1));
    for (uint32_t c : {prios[0], prios[1], prios[2], own}) {
        ASSERT_TRUE(cls.count(c)) << std::hex << c;
        EXPECT_EQ(cls[c].parent, pipe);
        // 10 Mbit/s is 1250000 bytes per second. Three flows and the own child weigh 1 each, so
        // each is guaranteed 312500.
        EXPECT_EQ(cls[c].rate, 1250000u / 4) << "an equal share of the guarantee";
        EXPECT_EQ(cls[c].ceil, 1250000u) << "a flow alone takes the whole pipe";
    }
    for (uint32_t c : prios) EXPECT_EQ(leaf(0, c), "bfifo 16384") << "the queue's size, per flow";
    EXPECT_EQ(leaf(0, own), "bfifo 16384") << "the pipe's size for what is sent to the pipe itself";
    std::vector<tc::FilterInfo> fl;
    ASSERT_EQ(t.filters(ifb(0), pipe, fl), 0);
    // Packets sent to the pipe itself carry the priority of what is now an inner class, and HTB
    // queues at leaves only. This filter on the pipe's class leads them on to the own child.
    EXPECT_TRUE(std::any_of(fl.begin(), fl.end(), [&](const tc::FilterInfo& f) { return f.classid == own; }));

    ASSERT_EQ(s.release_queue_flow(1001, ip("10.77.1.10")), 0);
    cls = classes(0);
    EXPECT_FALSE(cls.count(prios[0]));
    // Two flows and the own child remain, and the division drops the fraction: 1250000 / 3 is
    // 416666.
    EXPECT_EQ(cls[prios[1]].rate, 1250000u / 3);
    EXPECT_EQ(s.release_queue_flow(1001, ip("10.77.1.10")), ENOENT);
    ASSERT_EQ(s.release_queue_flow(1001, ip("10.77.1.11")), 0);
    ASSERT_EQ(s.release_queue_flow(1001, ip("10.77.1.12")), 0);
    // The last flow gone, the pipe is a leaf again with its own queue size.
    cls = classes(0);
    EXPECT_EQ(
        std::count_if(cls.begin(), cls.end(), [&](const auto& c) { return tc::major_of(c.first) == maj; }), 2)
        << "the pipe and its tree's default class";
    EXPECT_EQ(leaf(0, pipe), "bfifo 16384");
    // The filter has to go together with the own child, or it would point at a class that no
    // longer exists.
    ASSERT_EQ(t.filters(ifb(0), pipe, fl), 0);
    EXPECT_TRUE(fl.empty());
}

TEST_F(ShaperTest, WeightsSplitThePipeBetweenQueues) {
    ASSERT_EQ(s.configure_pipe(pipe_record(3, 8000000)), 0);  // 1000000 bytes per second
    ASSERT_EQ(s.configure_queue(queue_rec(30, 3, Mask::dst, 16384, 2)), 0);
    // One weight unit is worth 1000000 / 8 = 125000 bytes per second, so the flow of queue 30 gets
    // 2 units and that of queue 31 gets 5.
    ASSERT_EQ(s.configure_queue(queue_rec(31, 3, Mask::dst, 16384, 5)), 0);
    uint32_t a = 0, b = 0;
    ASSERT_EQ(s.priority_for_queue_flow(30, ip("10.0.0.1"), a), 0);
    ASSERT_EQ(s.priority_for_queue_flow(31, ip("10.0.0.1"), b), 0);
    EXPECT_NE(a, b) << "the same address in two queues is two flows";
    auto cls = classes(0);
    // Weights 2 and 5, and 1 for the pipe's own child: 8 in all.
    EXPECT_EQ(cls[a].rate, 250000u);
    EXPECT_EQ(cls[b].rate, 625000u);
    // Cross-multiplied to compare the ratio 2 : 5 without the rounding of an integer division.
    EXPECT_EQ(cls[a].quantum * 5, cls[b].quantum * 2) << "borrowing in the same proportion";
    // A new weight moves the shares.
    ASSERT_EQ(s.configure_queue(queue_rec(31, 3, Mask::dst, 16384, 1)), 0);
    cls = classes(0);
    // The weights now add up to 2 + 1 + 1 = 4, so a unit is 250000. The flow in queue 30 gains
    // although its own weight did not change: a change in one queue means new rates for its
    // siblings.
    EXPECT_EQ(cls[a].rate, 500000u);
    EXPECT_EQ(cls[b].rate, 250000u);
    // A new pipe rate moves every child's guarantee and ceiling.
    ASSERT_EQ(s.configure_pipe(pipe_record(3, 16000000)), 0);
    cls = classes(0);
    // The pipe now has 2000000 bytes per second: 2 of 4 units is half of it as the guarantee, and
    // the ceiling is the whole.
    EXPECT_EQ(cls[a].rate, 1000000u);
    EXPECT_EQ(cls[a].ceil, 2000000u);
    // Deleting a queue leaves the other's flow with the whole guarantee it shares with the pipe's.
    ASSERT_EQ(s.delete_queue(30), 0);
    cls = classes(0);
    EXPECT_FALSE(cls.count(a));
    EXPECT_EQ(cls[b].rate, 1000000u);
    EXPECT_EQ(s.delete_queue(30), ENOENT);
}

TEST_F(ShaperTest, QueuesWithoutAddressFlowsGetBuckets) {
    ASSERT_EQ(s.configure_pipe(pipe_record(9, 1000000)), 0);
    struct Row {
        uint16_t q;
        Mask mask;
        int32_t buckets;
        shaper::FlowKind kind;
        uint32_t count;
    } rows[] = {
        {90, Mask::none, 0, shaper::FlowKind::single, 1},
        {91, Mask::ports, 0, shaper::FlowKind::hashed, 64},
        {92, Mask::ports, 16, shaper::FlowKind::hashed, 16},
        {93, Mask::ports, 100000, shaper::FlowKind::hashed, shaper::kMaxBuckets},
    };
    // Taken while the pipe is still a leaf, so that the own child, which appears with the first
    // buckets, shows up in the final count.
    auto cls_before = classes(0).size();
    uint32_t total = 0;
    for (const auto& r : rows) {
        dn_flow_set fs = queue_rec(r.q, 9, r.mask);
        fs.rq_size = r.buckets;
        ASSERT_EQ(s.configure_queue(fs), 0) << r.q;
        shaper::FlowKind k;
        ASSERT_EQ(s.flow_kind(r.q, k), 0);
        EXPECT_EQ(k, r.kind) << r.q;
        uint32_t first = 0, count = 0;
        ASSERT_EQ(s.queue_buckets(r.q, first, count), 0) << r.q << ": " << s.last_message();
        EXPECT_EQ(count, r.count) << r.q;
        auto cls = classes(0);
        // The buckets have consecutive class ids, so first and count are enough for a caller to
        // reach each of them.
        for (uint32_t i = 0; i < count; ++i) EXPECT_TRUE(cls.count(first + i)) << r.q << " bucket " << i;
        uint32_t f2 = 0, c2 = 0;
        ASSERT_EQ(s.queue_buckets(r.q, f2, c2), 0);
        EXPECT_EQ(std::pair(f2, c2), std::pair(first, count)) << "made once";
        uint32_t p = 0;
        EXPECT_EQ(s.priority_for_queue_flow(r.q, ip("10.0.0.1"), p), EINVAL) << "no address flows";
        total += count;
    }
    // The own child is counted once: the four queues share one pipe, and so one child.
    EXPECT_EQ(classes(0).size(), cls_before + total + 1) << "the buckets and the pipe's own child";
}

TEST_F(ShaperTest, WhatThisPlatformCannotDoIsRefusedInWords) {
    struct Row {
        const char* what;
        dn_pipe p;
        // Says which call gets the record. Queue rows keep their dn_flow_set in p.fs, so a single
        // type serves both kinds.
        bool queue;
        const char* message;
    };
    std::vector<Row> rows;
    // Each edit starts from a record that is valid as it stands, so the refusal has the edit as
    // its one cause. The parameter is auto because each lambda has its own type.
    auto add_pipe = [&](const char* what, auto edit, const char* msg) {
        dn_pipe p = pipe_record(5, 1000000);
        edit(p);
        rows.push_back({what, p, false, msg});
    };
    auto add_queue = [&](const char* what, auto edit, const char* msg) {
        dn_pipe p{};
        // Pipe 5 does not exist at this point, since its rows are all refused. The expected
        // messages name the unsupported feature, so that has to be reported and not the lack of a
        // parent.
        p.fs = queue_rec(6, 5, Mask::src);
        edit(p.fs);
        rows.push_back({what, p, true, msg});
    };
    add_pipe(
        "delay", [](dn_pipe& p) { p.delay = 20; }, "pipe 5: delay is not supported on the linux platform");
    add_pipe(
        "plr", [](dn_pipe& p) { p.fs.plr = 1000; }, "pipe 5: plr is not supported on the linux platform");
    add_pipe(
        "red", [](dn_pipe& p) { p.fs.flags_fs |= DN_IS_RED; },
        "pipe 5: red is not supported on the linux platform");
    // A gred record carries the red flag too. The message must still say gred, so the gentle flag
    // has to be looked at before red is reported.
    add_pipe(
        "gred", [](dn_pipe& p) { p.fs.flags_fs |= DN_IS_RED | DN_IS_GENTLE_RED; },
        "pipe 5: gred is not supported on the linux platform");
    add_pipe(
        "bw em0",
        [](dn_pipe& p) {
            p.bandwidth = 0;
            std::strcpy(p.if_name, "em0");
        },
        "pipe 5: bw em0 (a pipe clocked by an interface) is not supported on the linux platform");
    add_pipe(
        "mask",
        [](dn_pipe& p) {
            p.fs.flags_fs |= DN_HAVE_FLOW_MASK;
            p.fs.flow_mask.dst_ip = 0xff;
        },
        "pipe 5: a pipe with a mask is not supported on the linux platform (a queue with the mask on "
        "this pipe shares it by flows)");
    add_pipe(
        "pipe 65536", [](dn_pipe& p) { p.pipe_nr = 65536; },
        "pipe 65536: the linux platform shapes pipes 1 to 65535 only");
    add_queue(
        "queue plr", [](dn_flow_set& fs) { fs.plr = 5; },
        "queue 6: plr is not supported on the linux platform");
    add_queue(
        "queue red", [](dn_flow_set& fs) { fs.flags_fs |= DN_IS_RED; },
        "queue 6: red is not supported on the linux platform");
    for (const auto& r : rows) {
        int e = r.queue ? s.configure_queue(r.p.fs) : s.configure_pipe(r.p);
        EXPECT_EQ(e, EINVAL) << r.what;
        EXPECT_EQ(s.last_message(), r.message) << r.what;
    }
    // The check has to come before the first device or filter is made, otherwise a refused first
    // pipe would leave them behind.
    EXPECT_EQ(leftover_text(), "") << "a refusal installs nothing";
    std::vector<dn_pipe> pipes;
    std::vector<dn_flow_set> queues;
    ASSERT_EQ(s.load(pipes, queues), 0);
    EXPECT_TRUE(pipes.empty());
    EXPECT_TRUE(queues.empty());

    // A queue's mask kind cannot change under its flows, nor can it move to another pipe.
    ASSERT_EQ(s.configure_pipe(pipe_record(5, 1000000)), 0);
    ASSERT_EQ(s.configure_pipe(pipe_record(8, 1000000)), 0);
    ASSERT_EQ(s.configure_queue(queue_rec(6, 5, Mask::src)), 0);
    // Until a queue has flows its mask may be replaced freely. The next call makes a flow by
    // destination address, and that fixes the kind.
    ASSERT_EQ(s.configure_queue(queue_rec(6, 5, Mask::dst)), 0) << "no flows yet";
    uint32_t p = 0;
    ASSERT_EQ(s.priority_for_queue_flow(6, ip("10.0.0.9"), p), 0);
    EXPECT_EQ(s.configure_queue(queue_rec(6, 5, Mask::src)), EINVAL);
    EXPECT_EQ(
        s.last_message(),
        "queue 6: its mask cannot change on the linux platform while it has flows; delete the queue first");
    // The mask is the one the queue already has, so the parent is the only difference that can be
    // refused.
    EXPECT_EQ(s.configure_queue(queue_rec(6, 8, Mask::dst)), EINVAL);
    EXPECT_EQ(s.last_message(), "queue 6: cannot move from pipe 5 to pipe 8 on the linux platform");
}

TEST_F(ShaperTest, AnotherProcessReadsBackWhatWasMade) {
    dn_pipe p1 = pipe_record(1, 512000);
    dn_pipe p2 = pipe_record(2, 2048000, 16384, true);
    // The flag and rq_size are here for the read-back: the whole record has to return, not just
    // the values a class can show.
    p2.fs.flags_fs |= DN_NOERROR;
    p2.fs.rq_size = 32;
    dn_pipe p3 = pipe_record(1500, 10000000, 30);
    dn_flow_set q = queue_rec(1500, 1500, Mask::dst, 16384, 7);
    ASSERT_EQ(s.configure_pipe(p1), 0);
    ASSERT_EQ(s.configure_pipe(p2), 0);
    ASSERT_EQ(s.configure_pipe(p3), 0);
    ASSERT_EQ(s.configure_queue(q), 0);
    uint32_t f1 = 0, f2 = 0;
    ASSERT_EQ(s.priority_for_queue_flow(1500, ip("10.77.1.10"), f1), 0);
    ASSERT_EQ(s.priority_for_queue_flow(1500, ip("10.77.1.11"), f2), 0);
    const uint64_t g = s.generation();
    EXPECT_NE(g, 0u);

    // A second object in the same process stands in for another process. It shares no members with
    // s, so what it knows must come from what s left in the kernel.
    shaper::Shaper other;
    ASSERT_EQ(other.open({"sa0", "sb0"}), 0);
    EXPECT_EQ(other.generation(), g);
    std::vector<dn_pipe> pipes;
    std::vector<dn_flow_set> queues;
    ASSERT_EQ(other.load(pipes, queues), 0);
    ASSERT_EQ(pipes.size(), 3u);
    // The comparison relies on load() returning pipes in ascending order of number. memcmp covers
    // the entire record, so a field that is lost on the way fails here even if no other test reads
    // it.
    for (const auto& [got, want] :
         {std::pair{pipes[0], p1}, std::pair{pipes[1], p2}, std::pair{pipes[2], p3}})
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << want.pipe_nr;
    ASSERT_EQ(queues.size(), 1u);
    EXPECT_EQ(std::memcmp(&queues[0], &q, sizeof q), 0);
    uint32_t again = 0;
    ASSERT_EQ(other.priority_for_queue_flow(1500, ip("10.77.1.11"), again), 0);
    EXPECT_EQ(again, f2) << "the flow kept its class";
    EXPECT_EQ(other.generation(), g) << "finding a flow changes nothing";

    // The other process changes a pipe; the first one sees the generation move and the change.
    ASSERT_EQ(other.configure_pipe(pipe_record(1, 256000)), 0);
    // The generation is how one process learns that its view is out of date: it moves on a change,
    // stays put on a lookup and is 0 while nothing is installed.
    EXPECT_NE(s.generation(), g);
    ASSERT_EQ(s.load(pipes, queues), 0);
    EXPECT_EQ(pipes[0].bandwidth, 256000);
    uint32_t third = 0;
    // This goes through s after the other object has changed the pipes, so s must allocate on top
    // of the current state and not on the one it last wrote.
    ASSERT_EQ(s.priority_for_queue_flow(1500, ip("10.77.1.12"), third), 0);
    EXPECT_NE(third, f1);
    EXPECT_NE(third, f2) << "minors in use by the other process's flows are not handed out again";

    // A flush by the other process: the first sees nothing installed any more.
    ASSERT_EQ(other.flush(), 0);
    EXPECT_EQ(s.generation(), 0u);
    ASSERT_EQ(s.load(pipes, queues), 0);
    EXPECT_TRUE(pipes.empty());
    EXPECT_EQ(leftover_text(), "");
}

// Shaping stays on the interfaces it was installed on, whatever another process (trelk-ipfw
// beside the daemon) was opened with.
TEST_F(ShaperTest, AnotherProcessKeepsShapingOnTheInterfacesItIsOn) {
    // first opens with sa0 alone and installs before s does anything. The later pipe from s,
    // opened with both, must then go to sa0 only.
    shaper::Shaper first;
    ASSERT_EQ(first.open({"sa0"}), 0);
    ASSERT_EQ(first.configure_pipe(pipe_record(1, 512000)), 0);
    ASSERT_EQ(s.configure_pipe(pipe_record(2, 512000)), 0) << s.last_message();  // opened with sa0 and sb0
    const std::string left = leftover_text();
    EXPECT_NE(left.find("filter sa0 "), std::string::npos) << left;
    EXPECT_EQ(left.find("filter sb0 "), std::string::npos) << left;
    ASSERT_EQ(s.flush(), 0);
    // The flush removed the record of where shaping was, so the list s was opened with takes
    // effect and sb0 gets its filters.
    ASSERT_EQ(s.configure_pipe(pipe_record(2, 512000)), 0);
    EXPECT_NE(leftover_text().find("filter sb0 "), std::string::npos) << "after a flush, its own";
}

TEST_F(ShaperTest, FlushRemovesExactlyWhatWasInstalled) {
    // The host's own: a clsact filter on one shaping interface, a root qdisc on the other, a
    // qdisc on an interface that does not shape.
    ASSERT_EQ(sh("tc qdisc add dev sa0 clsact && tc filter add dev sa0 egress pref 10 u32 match u32 0 0"), 0);
    ASSERT_EQ(sh("tc qdisc add dev sb0 root handle 1: tbf rate 1mbit burst 10k latency 50ms"), 0);
    ASSERT_EQ(sh("tc qdisc add dev sa1 root handle 2: tbf rate 2mbit burst 10k latency 50ms"), 0);
    // The two interfaces get different mixtures, so a flush that merely switched everything on
    // would be caught on sb0.
    ASSERT_EQ(sh("ethtool -K sa0 gso on tso on gro on && ethtool -K sb0 gso on tso off gro off"), 0);
    offload::State sa_before, sb_before;
    ASSERT_EQ(offload::get("sa0", sa_before), 0);
    ASSERT_EQ(offload::get("sb0", sb_before), 0);
    // The complete text is kept, so that a qdisc or filter too many, too few or in a changed form
    // shows up as a difference.
    const std::string qdiscs_before = sh_out("tc qdisc show") + sh_out("tc filter show dev sa0 egress");

    ASSERT_EQ(s.configure_pipe(pipe_record(1, 1000000)), 0);
    // Pipe 3000 is 11 * 256 + 184 and lands in tree fe0b, so the flush has a second tree to take
    // down besides that of pipe 1.
    ASSERT_EQ(s.configure_pipe(pipe_record(3000, 1000000)), 0);
    ASSERT_EQ(s.configure_queue(queue_rec(3000, 3000, Mask::src)), 0);
    uint32_t p = 0;
    ASSERT_EQ(s.priority_for_queue_flow(3000, ip("10.0.0.1"), p), 0);
    offload::State off;
    ASSERT_EQ(offload::get("sa0", off), 0);
    EXPECT_EQ(off, offload::State{}) << "offloads off where shaping is";
    ASSERT_EQ(offload::get("sb0", off), 0);
    EXPECT_EQ(off, offload::State{});
    EXPECT_NE(leftover_text(), "");

    ASSERT_EQ(s.flush(), 0) << s.last_message();
    EXPECT_EQ(leftover_text(), "");
    // On sa0 the clsact qdisc and its filter were there first and must stay while the shaper's
    // filters go. On sb0 nothing but the original root qdisc may be left.
    EXPECT_EQ(sh_out("tc qdisc show") + sh_out("tc filter show dev sa0 egress"), qdiscs_before);
    EXPECT_EQ(sh_out("ip link show type ifb"), "");
    offload::State sa_after, sb_after;
    ASSERT_EQ(offload::get("sa0", sa_after), 0);
    ASSERT_EQ(offload::get("sb0", sb_after), 0);
    EXPECT_EQ(sa_after, sa_before);
    EXPECT_EQ(sb_after, sb_before);
    EXPECT_EQ(s.generation(), 0u);
    EXPECT_EQ(s.flush(), 0) << "a second flush finds nothing to do";

    // And shaping comes back on the next pipe.
    ASSERT_EQ(s.configure_pipe(pipe_record(1, 1000000)), 0);
    EXPECT_NE(leftover_text(), "");
    ASSERT_EQ(s.flush(), 0);
}

TEST_F(ShaperTest, LeftoversOfAProcessThatDiedAreFlushed) {
    {
        // Destroyed at the end of the block without a flush. Its destructor must leave the
        // installed shaping in place, as the end of a process would.
        shaper::Shaper dead;
        ASSERT_EQ(dead.open({"sa0"}), 0);
        ASSERT_EQ(dead.configure_pipe(pipe_record(1, 1000000)), 0);
    }
    // Its records went with it only if nothing holds them; the devices hold them.
    shaper::Shaper next;
    ASSERT_EQ(next.open({"sa0", "sb0"}), 0);
    std::vector<dn_pipe> pipes;
    std::vector<dn_flow_set> queues;
    ASSERT_EQ(next.load(pipes, queues), 0);
    ASSERT_EQ(pipes.size(), 1u) << "found through the devices";
    // Now the records' holder is taken away by hand, as a crash between two steps would.
    ASSERT_EQ(sh("tc filter del dev trelk-ifb0 parent fd00: pref 2"), 0);
    shaper::Shaper third;
    ASSERT_EQ(third.open({"sa0"}), 0);
    ASSERT_EQ(third.load(pipes, queues), 0);
    EXPECT_TRUE(pipes.empty()) << "no records found";
    // With no records but old devices still present, the shaper cannot tell what the existing
    // classes mean, so it has to remove them before it builds its own.
    ASSERT_EQ(third.configure_pipe(pipe_record(2, 1000000)), 0) << third.last_message();
    // The first change started from a clean slate: only pipe 2's class is there.
    auto cls = classes(0);
    EXPECT_FALSE(cls.count(shaper::Shaper::priority_for_pipe(1)));
    EXPECT_TRUE(cls.count(shaper::Shaper::priority_for_pipe(2)));
    ASSERT_EQ(third.flush(), 0);
    EXPECT_EQ(leftover_text(), "");
}

TEST_F(ShaperTest, OpenRefusesUnknownInterfacesAndOurOwnDevices) {
    shaper::Shaper x;
    // One unknown name fails the whole call, even though sa0 exists, and the message says which
    // name it was.
    EXPECT_EQ(x.open({"sa0", "nosuch0"}), ENODEV);
    EXPECT_EQ(x.last_message(), "no interface nosuch0 to shape on");
    // The name alone decides: no pipe has been made yet, so this device does not exist, and a
    // plain lookup would end in ENODEV.
    EXPECT_EQ(x.open({"trelk-ifb3"}), EINVAL);
    // Creates trelk-ifb0, so that the list below has one of the shaper's devices to leave out.
    ASSERT_EQ(s.configure_pipe(pipe_record(1, 1000000)), 0);
    auto names = rtnl::default_shaping_interfaces();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"sa0", "sa1", "sb0", "sb1"}))
        << "up, not loopback, not the shaper's own";
    ASSERT_EQ(sh("ip link set sb1 down"), 0);
    names = rtnl::default_shaping_interfaces();
    // Nothing is claimed about sb0, which loses its carrier when its peer goes down.
    EXPECT_EQ(std::count(names.begin(), names.end(), "sb1"), 0);
}

TEST_F(ShaperTest, PipeStatsAndDeletion) {
    ASSERT_EQ(s.configure_pipe(pipe_record(4, 1000000)), 0);
    shaper::Counters c;
    ASSERT_EQ(s.stats(4, c), 0);
    EXPECT_EQ(c.bytes, 0u);
    EXPECT_EQ(s.stats(5, c), ENOENT);
    // A queue on a pipe that goes keeps its flows, which come back with the pipe.
    ASSERT_EQ(s.configure_queue(queue_rec(40, 4, Mask::src)), 0);
    uint32_t f = 0;
    ASSERT_EQ(s.priority_for_queue_flow(40, ip("10.1.1.1"), f), 0);
    // Takes the flow's class away with the pipe's, but not the queue's record of the flow.
    ASSERT_EQ(s.delete_pipe(4), 0);
    auto cls = classes(0);
    EXPECT_FALSE(cls.count(shaper::Shaper::priority_for_pipe(4)));
    EXPECT_FALSE(cls.count(f));
    EXPECT_EQ(s.delete_pipe(4), ENOENT);
    uint32_t same = 0;
    // Works while the pipe is gone and gives the same number, so a priority handed out earlier
    // stays valid for whoever still uses it.
    ASSERT_EQ(s.priority_for_queue_flow(40, ip("10.1.1.1"), same), 0);
    EXPECT_EQ(same, f);
    ASSERT_EQ(s.configure_pipe(pipe_record(4, 2000000)), 0);
    cls = classes(0);
    ASSERT_TRUE(cls.count(f));
    // The class returned without being asked for again, and with the new rate: 2000000 / 8 =
    // 250000 bytes per second.
    EXPECT_EQ(cls[f].ceil, 250000u);
    std::vector<shaper::FlowCounters> fc;
    ASSERT_EQ(s.queue_stats(40, fc), 0);
    ASSERT_EQ(fc.size(), 1u);
    EXPECT_EQ(fc[0].addr, ip("10.1.1.1"));
    EXPECT_EQ(fc[0].priority, f);
}

}  // namespace
