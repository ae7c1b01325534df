// The tc session against the running kernel, in a private network namespace: an IFB device, an
// HTB tree with fifo leaves as the dumps read it back, the batch's per-message answers, a batch
// of thousands of classes, filters of each kind, class deletion; and the shaper's kind of eBPF hash
// map read back whole.
#include <linux/pkt_sched.h>
#include <net/if.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/linux/bpf.h"
#include "platform/linux/tc.h"
#include "tests/platform/linux/netns.h"

using namespace trelk;

using linuxtest::sh;
using linuxtest::sh_out;

namespace {

// Builds kernel traffic-control state through a tc::Batch, then checks it through the dumps of the
// tc::Session that the batch was made on. SetUp opens the session and makes the IFB device tifb0,
// whose index in ifx is where the HTB trees are built and, in the filter test, where a veth's
// packets are redirected. Within a batch, order matters: a class has to be queued before the fifo,
// child or filter that refers to it, and deletions run the other way round. A batch commits once,
// so each further step makes a new one on the same session. The hash map test at the end uses
// neither the fixture nor the device.
class TcTest : public linuxtest::NetnsTest {
protected:
    void SetUp() override {
        NetnsTest::SetUp();
        // A failed ASSERT in the base leaves only the base's SetUp, so without this check the code
        // below would run on without its namespace.
        if (HasFatalFailure()) return;
        ASSERT_EQ(s.open(), 0);
        tc::Batch b(s);
        b.add_ifb("tifb0", 50);
        tc::BatchResult r = b.commit();
        ASSERT_EQ(r.error, 0) << r.message;
        ASSERT_EQ(s.link_index("tifb0", ifx), 0);
    }
    // The pointer points into the caller's vector, so it goes stale once that vector is filled
    // again. A null result means that no such class was listed.
    const tc::ClassInfo* find(const std::vector<tc::ClassInfo>& v, uint32_t id) {
        auto it = std::find_if(v.begin(), v.end(), [&](const tc::ClassInfo& c) { return c.classid == id; });
        return it == v.end() ? nullptr : &*it;
    }
    // Looks a qdisc up by the class it hangs from, not by its handle, because a fifo that HTB
    // makes by itself has no handle chosen by the test.
    const tc::QdiscInfo* leaf(const std::vector<tc::QdiscInfo>& v, uint32_t parent) {
        auto it =
            std::find_if(v.begin(), v.end(), [&](const tc::QdiscInfo& q) { return q.parent == parent; });
        return it == v.end() ? nullptr : &*it;
    }
    tc::Session s;
    int ifx = 0;
};

TEST_F(TcTest, IfbIsMadeUpWithItsQueueLengthAndRemoved) {
    std::vector<tc::Link> links;
    ASSERT_EQ(s.links(links), 0);
    auto it = std::find_if(links.begin(), links.end(), [](const tc::Link& l) { return l.name == "tifb0"; });
    ASSERT_NE(it, links.end());
    EXPECT_EQ(it->kind, "ifb");
    EXPECT_TRUE(it->up);
    EXPECT_EQ(it->txqlen, 50u);
    tc::Batch b(s);
    // The name is taken by the device from SetUp, so the kernel refuses a second one.
    b.add_ifb("tifb0", 50);
    EXPECT_EQ(b.commit().error, EEXIST);
    tc::Batch d(s);
    d.del_link("tifb0");
    ASSERT_EQ(d.commit().error, 0);
    // ip exits with status 1 when the device does not exist.
    EXPECT_EQ(sh("ip link show tifb0"), 1);
}

TEST_F(TcTest, HtbTreeWithLeavesReadsBackAsWritten) {
    const uint32_t root = tc::handle(0x10, 0);
    tc::Batch b(s);
    // No class with minor 0xfe is made in this test. The default is only a number kept by the
    // qdisc, and it is read back as such below.
    b.add_htb(ifx, root, 0xfe);
    struct Row {
        uint16_t minor;
        uint64_t rate;  // bytes per second
        bool leaf;
        tc::Fifo kind;
        uint32_t limit;
    } rows[] = {
        {1, 32000, true, tc::Fifo::bytes, 16384},          // 256 Kbit/s, 16 Kbytes
        {2, 125000, true, tc::Fifo::packets, 20},          // 1 Mbit/s, 20 slots
        {3, 12500000, false, tc::Fifo::packets, 0},        // 100 Mbit/s, HTB's own fifo
        {4, 6000000000ull, true, tc::Fifo::packets, 100},  // above 32 bits: the 64-bit rate
    };
    for (const auto& r : rows) {
        tc::HtbClass c;
        c.classid = tc::handle(0x10, r.minor);
        c.parent = root;
        // With rate and ceil equal, a class can borrow nothing beyond its own rate.
        c.rate = c.ceil = r.rate;
        b.add_class(ifx, c);
        // The class's minor becomes the major of its leaf, so class 10:1 gets the fifo 1:0 and
        // class 10:4 gets 4:0. The class is queued first because the fifo names it as parent.
        if (r.leaf) b.put_fifo(ifx, c.classid, tc::handle(r.minor, 0), r.kind, r.limit);
    }
    tc::BatchResult res = b.commit();
    ASSERT_EQ(res.error, 0) << res.message;

    std::vector<tc::ClassInfo> cls;
    ASSERT_EQ(s.classes(ifx, cls), 0);
    std::vector<tc::QdiscInfo> qd;
    ASSERT_EQ(s.qdiscs(ifx, qd), 0);
    for (const auto& r : rows) {
        const uint32_t id = tc::handle(0x10, r.minor);
        const tc::ClassInfo* c = find(cls, id);
        ASSERT_NE(c, nullptr) << r.minor;
        EXPECT_EQ(c->kind, "htb");
        // The class was added with the qdisc's handle 10:0 as its parent, yet the dump gives the
        // root marker for a class that has no parent class.
        EXPECT_EQ(c->parent, tc::kParentRoot) << "a class at the top of its tree";
        EXPECT_EQ(c->rate, r.rate) << r.minor;
        EXPECT_EQ(c->ceil, r.rate) << r.minor;
        const tc::QdiscInfo* q = leaf(qd, id);
        ASSERT_NE(q, nullptr) << r.minor;
        if (r.leaf) {
            EXPECT_EQ(q->kind, r.kind == tc::Fifo::bytes ? "bfifo" : "pfifo") << r.minor;
            EXPECT_EQ(q->handle, tc::handle(r.minor, 0));
            EXPECT_EQ(q->limit, r.limit) << r.minor;
        } else {
            EXPECT_EQ(q->kind, "pfifo") << "HTB's own leaf";
            // A pfifo made without a limit takes the device's transmit queue length, which SetUp
            // set to 50. The row's own limit of 0 is not sent for this class.
            EXPECT_EQ(q->limit, 50u) << "the device's queue length";
        }
    }
    auto root_q =
        std::find_if(qd.begin(), qd.end(), [&](const tc::QdiscInfo& q) { return q.handle == root; });
    ASSERT_NE(root_q, qd.end());
    EXPECT_EQ(root_q->kind, "htb");
    // tc prints rates in bits and handles in hex: 32000 bytes per second times 8 is 256Kbit, and
    // handle(0x10, 1) shows as 10:1.
    EXPECT_EQ(root_q->defcls, 0xfeu);
    // What `tc` itself reads from the kernel agrees.
    EXPECT_NE(sh_out("tc class show dev tifb0")
                  .find("class htb 10:1 root leaf 1: prio 0 rate 256Kbit ceil 256Kbit"),
              std::string::npos)
        << sh_out("tc class show dev tifb0");
    EXPECT_NE(sh_out("tc qdisc show dev tifb0").find("qdisc bfifo 1: parent 10:1 limit 16Kb"),
              std::string::npos)
        << sh_out("tc qdisc show dev tifb0");

    tc::ClassInfo one;
    // Class 10:2 has carried no traffic, so its byte counter is still zero. Minor 9 was not made,
    // and asking for it gives ENOENT rather than an empty answer.
    ASSERT_EQ(s.get_class(ifx, tc::handle(0x10, 2), one), 0);
    EXPECT_EQ(one.rate, 125000u);
    EXPECT_EQ(one.stats.bytes, 0u);
    EXPECT_EQ(s.get_class(ifx, tc::handle(0x10, 9), one), ENOENT);

    // A leaf's limit changes in place; a leaf of the other kind replaces it after a delete.
    tc::Batch c(s);
    // Parent, handle and kind are those of the existing leaf, so this only moves its limit from 20
    // to 40 packets.
    c.put_fifo(ifx, tc::handle(0x10, 2), tc::handle(2, 0), tc::Fifo::packets, 40);
    c.del_qdisc(ifx, tc::handle(0x10, 1), tc::handle(1, 0));
    // Handle 1:0 is free again only because the delete just before it in the same batch has
    // already been carried out.
    c.put_fifo(ifx, tc::handle(0x10, 1), tc::handle(1, 0), tc::Fifo::packets, 10);
    c.del_qdisc(ifx, tc::handle(0x10, 4), tc::handle(4, 0));
    ASSERT_EQ(c.commit().error, 0);
    ASSERT_EQ(s.qdiscs(ifx, qd), 0);
    EXPECT_EQ(leaf(qd, tc::handle(0x10, 2))->limit, 40u);
    EXPECT_EQ(leaf(qd, tc::handle(0x10, 1))->kind, "pfifo");
    EXPECT_EQ(leaf(qd, tc::handle(0x10, 1))->limit, 10u);
    // Nothing was put in place of the deleted fifo. The dump may leave out HTB's own leaf or list
    // it with handle 0, and both are accepted.
    const tc::QdiscInfo* l4 = leaf(qd, tc::handle(0x10, 4));
    EXPECT_TRUE(l4 == nullptr || l4->handle == 0) << "back to HTB's own leaf";
}

TEST_F(TcTest, BatchAnswersEachMessageByIndex) {
    const uint32_t root = tc::handle(0x20, 0);
    tc::Batch b(s);
    // This is message 0, so the numbers in the comments below are positions in the result's
    // errors.
    b.add_htb(ifx, root, 0);
    tc::HtbClass c;
    c.classid = tc::handle(0x20, 1);
    c.parent = root;
    c.rate = 1000;
    b.add_class(ifx, c);                                                        // 1: made
    const size_t dup = b.add_class(ifx, c);                                     // 2: exists
    const size_t bad = b.put_fifo(ifx, c.classid, root, tc::Fifo::packets, 5);  // 3: the root's handle
    c.rate = 2000;
    b.change_class(ifx, c);  // 4: changed, although earlier messages were refused
    tc::HtbClass missing = c;
    missing.classid = tc::handle(0x20, 5);
    const size_t gone = b.change_class(ifx, missing);  // 5: nothing to change
    tc::BatchResult r = b.commit();
    ASSERT_EQ(r.errors.size(), 6u);
    // Messages 2, 3 and 5 are refused, and the overall error is that of the lowest index, the
    // duplicate class.
    EXPECT_EQ(r.error, EEXIST) << "the first refusal";
    std::vector<int> want(6, 0);
    want[dup] = EEXIST;
    want[bad] = EINVAL;
    want[gone] = ENOENT;
    EXPECT_EQ(r.errors, want);
    EXPECT_TRUE(r.message.empty()) << "the first refusal's words, and the kernel gave none for it";
    tc::Batch words(s);
    // The same bad fifo is sent alone, so that its refusal is the first one and its text becomes
    // the batch's message.
    words.put_fifo(ifx, c.classid, root, tc::Fifo::packets, 5);
    tc::BatchResult w = words.commit();
    EXPECT_EQ(w.error, EINVAL);
    EXPECT_FALSE(w.message.empty()) << "the kernel's own words";
    EXPECT_EQ(s.last_message(), w.message);
    tc::ClassInfo got;
    ASSERT_EQ(s.get_class(ifx, c.classid, got), 0);
    // The rate is 2000 and not 1000, so message 4 took effect between refused ones: a batch is not
    // undone when some of its messages fail.
    EXPECT_EQ(got.rate, 2000u);
    tc::Batch again(s);
    again.add_class(ifx, c);
    // The answer of this first commit does not matter here; only the second call is under test.
    again.commit();
    EXPECT_EQ(again.commit().error, EALREADY) << "a batch commits once";
}

TEST_F(TcTest, ThousandsOfClassesInOneBatch) {
    // Leaf majors run from 1 to 3000, which is 0xbb8. A leaf with the root's own major would be
    // refused with EINVAL, as the test before shows.
    const uint32_t root = tc::handle(0x8000, 0);  // above every leaf's major
    tc::Batch b(s);
    b.add_htb(ifx, root, 0);
    constexpr int kClasses = 3000;
    for (int i = 1; i <= kClasses; ++i) {
        tc::HtbClass c;
        c.classid = tc::handle(0x8000, static_cast<uint16_t>(i));
        c.parent = root;
        // Each rate follows from the class's minor, so the dump can be checked in any order: minor
        // 3000 must read back 3000000.
        c.rate = c.ceil = 1000u * i;
        b.add_class(ifx, c);
        b.put_fifo(ifx, c.classid, tc::handle(static_cast<uint16_t>(i), 0), tc::Fifo::bytes, 16384);
    }
    // One qdisc plus a class and a fifo for each of 3000 makes 6001 messages.
    ASSERT_GT(b.size(), 6000u);
    tc::BatchResult r = b.commit();
    ASSERT_EQ(r.error, 0) << r.message;
    std::vector<tc::ClassInfo> cls;
    ASSERT_EQ(s.classes(ifx, cls), 0);
    ASSERT_EQ(cls.size(), static_cast<size_t>(kClasses));
    for (const auto& c : cls) EXPECT_EQ(c.rate, 1000u * tc::minor_of(c.classid));
    std::vector<tc::QdiscInfo> qd;
    ASSERT_EQ(s.qdiscs(ifx, qd), 0);
    EXPECT_EQ(std::count_if(qd.begin(), qd.end(), [](const tc::QdiscInfo& q) { return q.kind == "bfifo"; }),
              kClasses);
}

TEST_F(TcTest, ChildrenBorrowAndTheParentMustLoseThemFirst) {
    const uint32_t root = tc::handle(0x40, 0);
    tc::Batch b(s);
    b.add_htb(ifx, root, 0);
    tc::HtbClass p;
    p.classid = tc::handle(0x40, 1);
    p.parent = root;
    p.rate = p.ceil = 125000;
    b.add_class(ifx, p);
    for (uint16_t m : {2, 3}) {
        tc::HtbClass k;
        k.classid = tc::handle(0x40, m);
        k.parent = p.classid;
        // The two children's guaranteed rates add up to the parent's 125000, and the higher ceil
        // lets either one borrow up to all of it.
        k.rate = 62500;
        k.ceil = 125000;
        b.add_class(ifx, k);
    }
    // The filter hangs on the parent and points to child 40:2, which ties that child down until
    // the filter is gone.
    b.add_u32_all(ifx, p.classid, 1, tc::handle(0x40, 2));
    ASSERT_EQ(b.commit().error, 0);
    std::vector<tc::ClassInfo> cls;
    ASSERT_EQ(s.classes(ifx, cls), 0);
    // A class that gets children gives up its own leaf qdisc, so the dump shows 0 there.
    EXPECT_EQ(find(cls, p.classid)->leaf, 0u) << "inner";
    EXPECT_EQ(find(cls, tc::handle(0x40, 3))->ceil, 125000u);
    std::vector<tc::FilterInfo> fl;
    ASSERT_EQ(s.filters(ifx, p.classid, fl), 0);
    // u32 lists its hash table, then the key that carries the class.
    auto f = std::find_if(fl.begin(), fl.end(), [](const tc::FilterInfo& x) { return x.classid != 0; });
    ASSERT_NE(f, fl.end());
    EXPECT_EQ(f->kind, "u32");
    EXPECT_EQ(f->pref, 1);
    EXPECT_EQ(f->classid, tc::handle(0x40, 2));

    tc::Batch d(s);
    // These first two deletions are meant to fail. The rest of the batch still runs, in the only
    // order that works: the filter, then both children, then the parent.
    const size_t busy = d.del_class(ifx, p.classid);
    const size_t bound = d.del_class(ifx, tc::handle(0x40, 2));
    d.del_filter(ifx, p.classid, 1, 0, "u32");
    d.del_class(ifx, tc::handle(0x40, 2));
    d.del_class(ifx, tc::handle(0x40, 3));
    d.del_class(ifx, p.classid);
    tc::BatchResult r = d.commit();
    EXPECT_EQ(r.errors[busy], EBUSY) << "a parent with children";
    EXPECT_EQ(r.errors[bound], EBUSY) << "a class a filter points to";
    for (size_t i = 2; i < r.errors.size(); ++i) EXPECT_EQ(r.errors[i], 0) << i;
    ASSERT_EQ(s.classes(ifx, cls), 0);
    EXPECT_TRUE(cls.empty());
}

TEST_F(TcTest, BpfFiltersOnClsactReadBackByNameAndPreference) {
    std::string why;
    if (!bpf::available(&why)) GTEST_SKIP() << why;
    ASSERT_EQ(sh("ip link add tv0 type veth peer name tv1 && ip link set tv0 up"), 0);
    int v = static_cast<int>(if_nametoindex("tv0"));
    bpf::Fd match, guard;
    ASSERT_EQ(bpf::load_major_match(0xff00, 0xff00, match), 0);
    ASSERT_EQ(bpf::load_major_guard(0xff00, 0xff3f, guard), 0);
    tc::Batch b(s);
    b.add_clsact(v);
    // Lower preferences are tried first, so the redirect at 0x101 sees a packet before the guard
    // at 0x102. The last argument is the device redirected to, tifb0, which tc names further down.
    b.add_bpf(v, tc::kClsactEgress, 0x101, 1, match.get(), "trelk-redirect-0", tc::BpfAction::redirect, ifx);
    b.add_bpf(v, tc::kClsactEgress, 0x102, 1, guard.get(), "trelk-guard", tc::BpfAction::direct);
    tc::BatchResult r = b.commit();
    ASSERT_EQ(r.error, 0) << r.message;
    tc::Batch again(s);
    again.add_clsact(v);
    EXPECT_EQ(again.commit().error, EEXIST);
    std::vector<tc::FilterInfo> fl;
    ASSERT_EQ(s.filters(v, tc::kClsactEgress, fl), 0);
    std::vector<std::pair<uint16_t, std::string>> got;
    // The dump also lists an entry with handle 0 for each preference itself. Only entries with a
    // handle are real filters.
    for (const auto& f : fl)
        if (f.handle) {
            EXPECT_EQ(f.kind, "bpf");
            EXPECT_NE(f.bpf_id, 0u);
            got.push_back({f.pref, f.name});
        }
    std::vector<std::pair<uint16_t, std::string>> want = {{0x101, "trelk-redirect-0"},
                                                          {0x102, "trelk-guard"}};
    EXPECT_EQ(got, want);
    EXPECT_NE(sh_out("tc filter show dev tv0 egress").find("mirred (Egress Redirect to device tifb0)"),
              std::string::npos);
    tc::Batch d(s);
    d.del_filter(v, tc::kClsactEgress, 0x101, 1, "bpf");
    // The guard filter is still attached at this point and goes away together with the clsact
    // qdisc.
    d.del_qdisc(v, tc::kClsactParent, tc::kClsactHandle);
    ASSERT_EQ(d.commit().error, 0);
    EXPECT_EQ(sh_out("tc qdisc show dev tv0").find("clsact"), std::string::npos);
}

// A hash map read back whole: every entry once with its own value, over several of the reads the
// kernel answers in batches, and after deletions exactly what is left; an empty map reads empty.
TEST(BpfMap, EveryEntryReadsBackOnceWithItsValue) {
    std::string why;
    if (!bpf::available(&why)) GTEST_SKIP() << why;
    struct Key {
        uint32_t a, b;
    };
    struct Value {
        uint32_t key_a;
        uint8_t fill[104];
    };
    // With no padding in either struct, the map's sizes match the fields exactly and memcmp below
    // compares only bytes that were set.
    static_assert(sizeof(Key) == 8 && sizeof(Value) == 108);
    bpf::Fd map;
    ASSERT_EQ(bpf::map_create("trelk_test", sizeof(Key), sizeof(Value), 1u << 16, map), 0);
    std::vector<uint8_t> keys, vals;
    ASSERT_EQ(bpf::map_entries(map, sizeof(Key), sizeof(Value), keys, vals), 0);
    EXPECT_TRUE(keys.empty());
    EXPECT_TRUE(vals.empty());

    const uint32_t n = 10000;  // more than one batch
    // The value is derived from the key, so an entry paired with another key's value is noticed.
    // For a = 40 the first fill byte is 280 cut to 8 bits, which is 24.
    auto value_of = [](uint32_t a) {
        Value v{};
        v.key_a = a;
        for (size_t i = 0; i < sizeof v.fill; ++i) v.fill[i] = static_cast<uint8_t>(a * 7 + i);
        return v;
    };
    for (uint32_t a = 0; a < n; ++a) {
        // The second half is the complement of the first, so a key read at a wrong offset or mixed
        // from two entries fails the check in read_back.
        Key k{a, ~a};
        Value v = value_of(a);
        ASSERT_EQ(bpf::map_update(map, &k, &v), 0);
    }
    // ASSERT needs a function that returns void, so the keys found come back through the pointer.
    // Keys and values arrive as two flat byte arrays in the same order: 10000 entries give 80000
    // and 1080000 bytes.
    auto read_back = [&](std::vector<uint32_t>* seen) {
        ASSERT_EQ(bpf::map_entries(map, sizeof(Key), sizeof(Value), keys, vals), 0);
        ASSERT_EQ(keys.size() % sizeof(Key), 0u);
        ASSERT_EQ(vals.size(), keys.size() / sizeof(Key) * sizeof(Value));
        seen->clear();
        for (size_t i = 0; i < keys.size() / sizeof(Key); ++i) {
            Key k;
            Value v;
            std::memcpy(&k, keys.data() + i * sizeof k, sizeof k);
            std::memcpy(&v, vals.data() + i * sizeof v, sizeof v);
            EXPECT_EQ(k.b, ~k.a);
            Value want = value_of(k.a);
            EXPECT_EQ(std::memcmp(&v, &want, sizeof v), 0) << "the value of key " << k.a;
            seen->push_back(k.a);
        }
        // A hash map gives its entries in no fixed order. Sorting keeps duplicates, so a key read
        // twice still makes the comparison fail.
        std::sort(seen->begin(), seen->end());
    };
    std::vector<uint32_t> seen, want;
    read_back(&seen);
    for (uint32_t a = 0; a < n; ++a) want.push_back(a);
    EXPECT_EQ(seen, want);

    want.clear();
    for (uint32_t a = 0; a < n; ++a) {
        Key k{a, ~a};
        // Multiples of 3 from 0 to 9999 are deleted, 3334 in all, and 6666 keys stay. They are
        // collected in ascending order, as read_back returns them.
        if (a % 3 == 0)
            ASSERT_EQ(bpf::map_delete(map, &k), 0);
        else
            want.push_back(a);
    }
    read_back(&seen);
    EXPECT_EQ(seen, want);
}

}  // namespace
