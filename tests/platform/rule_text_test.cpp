// The text of records the compiler never makes (shown, but never passed off as exact), the
// listing line, pipes and queues from hand-made dumps, and the listings read from a simulated
// kernel. The text of compiled rules is checked against the compiler in
// tests/ipfw/roundtrip_test.cpp.
#include "platform/rule_text.h"
#include "platform/sim/host.h"
#include "tests/platform/records_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace trelk;

using namespace rec;

namespace {

// text is the rendering expected of record. Every row must also come back marked as not exact.
struct Odd {
    const char* what;
    std::vector<uint8_t> record;
    const char* text;
};

TEST(RuleText, RecordsNoLineMakesAreShownButNotCalledExact) {
    // Shortens the bytes while the header keeps its old cmd_len. In the last row, 8 bytes after
    // the header hold both words of O_IP_SRC, and the count action is lost.
    auto cut = [](std::vector<uint8_t> r, size_t n) {
        r.resize(n);
        return r;
    };
    // Words the text has no form for are shown in brackets. Other rows, such as the negated action
    // and the lone /32 pair, read like ordinary rules, so exact is the only sign that something
    // was lost. In the address set, arg1 2 makes a /31 with members 0 and 1; the bitmap 0x4 sets
    // bit 2, which lies outside, so the braces are empty. The set's base is in host order, unlike
    // the words made by ip().
    const Odd rows[] = {
        {"a probe without a state option", rule(100, 0, 1, {insn(O_PROBE_STATE, 1), insn(O_COUNT, 1)}),
         "set 0 count ip from any to any [O_PROBE_STATE len 1 arg1 0]"},
        {"pipe 0", rule(100, 0, 0, {insn(O_PIPE, 1, 0)}), "set 0 pipe 0 ip from any to any"},
        {"no action", rule(100, 0, 1, {insn(O_IN, 1)}), "set 0 [no action] ip from any to any in"},
        {"an action in the middle", rule(100, 0, 0, {insn(O_DENY, 1), insn(O_IN, 1)}),
         "set 0 deny ip from any to any in"},
        {"an opcode no command writes", rule(100, 0, 1, {insn(O_FIB, 1, 3), insn(O_ACCEPT, 1)}),
         "set 0 allow ip from any to any [O_FIB len 1 arg1 3]"},
        {"a number that is no opcode", rule(100, 0, 1, {insn(99, 1, 0), insn(O_ACCEPT, 1)}),
         "set 0 allow ip from any to any [opcode 99 len 1 arg1 0]"},
        {"the negated action", rule(100, 0, 0, {insn(O_COUNT, 1 | F_NOT)}), "set 0 count ip from any to any"},
        {"an address set with a member outside it",
         rule(100, 0, 3, {insn(O_IP_SRC_SET, 3, 2), 0x01020300, 0x4, insn(O_COUNT, 1)}),
         "set 0 count ip from 1.2.3.0/31{} to any"},
        {"a lone /32 pair",
         rule(100, 0, 3, {insn(O_IP_SRC_MASK, 3), ip("10.0.0.1"), 0xffffffff, insn(O_COUNT, 1)}),
         "set 0 count ip from 10.0.0.1 to any"},
        {"cut short",
         cut(rule(100, 0, 2, {insn(O_IP_SRC, 2), ip("10.0.0.1"), insn(O_COUNT, 1)}), IPFW_RULE_HEADER + 8),
         "set 0 [no action] ip from 10.0.0.1 to any [shorter than its instruction words]"},
    };
    for (const Odd& o : rows) {
        SCOPED_TRACE(o.what);
        // Starts as true, so a call that never wrote to it would fail the row.
        bool exact = true;
        EXPECT_EQ(rule_text(rule_view_decode(o.record), {}, &exact), o.text);
        EXPECT_FALSE(exact);
    }
}

TEST(RuleText, ListingLineHasNumberCountersThenTheText) {
    // act_ofs counts words: the source address takes words 0 and 1, so the pipe action sits at
    // word 2.
    auto r = RuleRecord{.rulenum = 100, .set = 2, .act_ofs = 2, .pcnt = 12, .bcnt = 3456}
                 .add(O_IP_SRC, 0, {ip("10.0.0.5")})
                 .add(O_PIPE, 1)
                 .bytes();
    EXPECT_EQ(rule_text_line(rule_view_decode(r)), "00100 12 3456 set 2 pipe 1 ip from 10.0.0.5 to any");
}

TEST(RuleText, AltqQueueIsNamedWhenItsIdIsKnown) {
    // The data word after O_ALTQ is the queue id, 7. In the table that id belongs to the second
    // row, so taking the first name would show as slow.
    auto r = rule(100, 0, 0, {insn(O_ALTQ, 2), 7, insn(O_ACCEPT, 1)});
    std::vector<AltqQueue> queues{{"slow", 3}, {"fast", 7}};
    RuleTextOptions o;
    // The options hold only a pointer, so the table must outlive each call that uses them.
    o.altq = &queues;
    bool exact = false;
    EXPECT_EQ(rule_text(rule_view_decode(r), o, &exact), "set 0 allow altq fast ip from any to any");
    EXPECT_TRUE(exact);
    // With no table the id can't be named, and the instruction falls back to brackets. exact is
    // still true from the call before, so the false checked below has to be written by this one.
    EXPECT_EQ(rule_text(rule_view_decode(r), {}, &exact),
              "set 0 allow [O_ALTQ len 2 arg1 0] ip from any to any");
    EXPECT_FALSE(exact);
}

// next marks the record as a pipe. All else is zero, which prints as bw 0bit/s delay 0 queue 0.
dn_pipe a_pipe(int nr) {
    dn_pipe p{};
    p.next = DN_IS_PIPE;
    p.pipe_nr = nr;
    return p;
}

TEST(RuleText, PipesAndQueuesAsTheirConfigurationLines) {
    // The same record is changed step by step, so each expected line still carries the settings
    // made before it.
    dn_pipe p = a_pipe(1);
    p.bandwidth = 1000000;
    EXPECT_EQ(pipe_text(p), "pipe 1 config bw 1Mbit/s delay 0 queue 0");
    // Rates are scaled by 1000 and byte sizes by 1024: 512000 gives 512Kbit/s and 16384 gives
    // 16Kbytes.
    p.bandwidth = 512000;
    p.delay = 20;
    p.fs.qsize = 16384;
    p.fs.flags_fs = DN_QSIZE_IS_BYTES | DN_NOERROR;
    EXPECT_EQ(pipe_text(p), "pipe 1 config bw 512Kbit/s delay 20 queue 16Kbytes noerror");
    // 1234 and 1000 are not whole multiples of those units, so both are printed unscaled and
    // nothing is rounded away.
    p.bandwidth = 1234;
    p.fs.qsize = 1000;
    EXPECT_EQ(pipe_text(p), "pipe 1 config bw 1234bit/s delay 20 queue 1000bytes noerror");
    // An interface name takes the place of the rate, although bandwidth is still 1234. With the
    // flags cleared, qsize 50 is no longer in bytes and is printed without a unit.
    std::strcpy(p.if_name, "em0");
    p.fs.flags_fs = 0;
    p.fs.qsize = 50;
    EXPECT_EQ(pipe_text(p), "pipe 1 config bw em0 delay 20 queue 50");

    dn_flow_set q{};
    q.next = DN_IS_QUEUE;
    q.fs_nr = 1001;
    q.parent_nr = 1;
    q.qsize = 16384;
    q.flags_fs = DN_QSIZE_IS_BYTES | DN_HAVE_FLOW_MASK;
    q.flow_mask.src_ip = 0xffffffff;
    EXPECT_EQ(queue_text(q), "queue 1001 config pipe 1 weight 0 queue 16Kbytes mask src-ip 0xffffffff");
    q.weight = 10;
    // Only mask fields that are not zero are printed. The port is padded to four hex digits, and
    // the first 8 bytes of ones in the IPv6 address make 64 bits, hence /64.
    q.flow_mask.dst_port = 0xff;
    std::memset(q.flow_mask.dst_ip6.octets, 0xff, 8);
    EXPECT_EQ(queue_text(q),
              "queue 1001 config pipe 1 weight 10 queue 16Kbytes mask src-ip 0xffffffff dst-port 0x00ff "
              "dst-ip6 /64");
}

TEST(RuleText, PipeDumpListsFlowQueuesUnderTheirPipeAndStopsAtACutRecord) {
    std::vector<uint8_t> dump;
    // Appends the raw bytes of a record with no gap, since a dump is one run of records of
    // different sizes.
    auto put = [&](const void* p, size_t n) {
        auto b = static_cast<const uint8_t*>(p);
        dump.insert(dump.end(), b, b + n);
    };
    dn_pipe p = a_pipe(1);
    // This count tells the reader how many flow queue records to take before the next pipe or
    // queue, so it must match the two put below.
    p.fs.rq_elements = 2;  // two flow queues follow it
    put(&p, sizeof p);
    dn_flow_queue f1{}, f2{};
    f1.id.src_ip = 0x0a4d010b;  // 10.77.1.11, host order as in masks
    f1.tot_pkts = 3;
    f1.tot_bytes = 252;
    f1.drops = 1;
    // hash_slot is printed in the BKT column. len and len_bytes, set below, fill Pkt/Byte, while
    // the totals stay 0 for this flow.
    f2.hash_slot = 7;
    f2.id.dst_ip = 0x0a4d0202;
    f2.id.dst_port = 80;
    f2.len = 2;
    f2.len_bytes = 3000;
    put(&f1, sizeof f1);
    put(&f2, sizeof f2);
    dn_flow_set q{};
    q.next = DN_IS_QUEUE;
    q.fs_nr = 5;
    q.parent_nr = 1;
    put(&q, sizeof q);
    dn_pipe last = a_pipe(2);
    put(&last, sizeof last);

    std::vector<std::string> lines = pipe_text_dump(dump);
    // Five records make six lines, because the flow queues of a pipe get a heading of their own.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "pipe 1 config bw 0bit/s delay 0 queue 0");
    EXPECT_EQ(lines[1],
              "    BKT Prot ___Source IP/port____ ____Dest. IP/port____ Tot_pkt/bytes Pkt/Byte Drp");
    EXPECT_EQ(lines[2], "      0 ip        10.77.1.11/0             0.0.0.0/0        3      252  0    0   1");
    EXPECT_EQ(lines[3], "      7 ip           0.0.0.0/0           10.77.2.2/80       0        0  2 3000   0");
    EXPECT_EQ(lines[4], "queue 5 config pipe 1 weight 0 queue 0");
    EXPECT_EQ(lines[5], "pipe 2 config bw 0bit/s delay 0 queue 0");
    // One missing byte makes the last pipe incomplete, so its line is dropped and the five before
    // it remain.
    dump.resize(dump.size() - 1);
    EXPECT_EQ(pipe_text_dump(dump).size(), 5u);
}

TEST(RuleText, ListingsReadTheWholeKernelAndRanges) {
    auto host = std::make_shared<SimHost>();
    // The channel shares the host, so rules added directly to the host are seen by the listings
    // read through it.
    auto k = sim_kernel_channel(host);
    // Enough rules that the dump needs the buffer to grow several times.
    for (uint16_t n = 1; n <= 300; ++n)
        ASSERT_EQ(add(*host, rule(n, 1, 2, {insn(O_IP_DST, 2), ip("10.0.0.9"), insn(O_COUNT, 1)})), 0);
    std::string all;
    ASSERT_EQ(listing_rules(*k, &all), 0);
    // The 300 added rules and the default rule 65535, which the host holds by itself.
    EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 301);
    EXPECT_EQ(all.substr(0, all.find('\n') + 1), "00001 0 0 set 1 count ip from any to 10.0.0.9\n");
    // The text ends in a newline, so the search starts one character before it and finds the end
    // of the line above.
    EXPECT_EQ(all.substr(all.rfind('\n', all.size() - 2) + 1), "65535 0 0 set 31 allow ip from any to any\n");

    std::string some;
    // Both ends of the range are included, and the default rule is left out as it lies beyond it.
    ASSERT_EQ(listing_rules(*k, &some, true, 150, 151), 0);
    EXPECT_EQ(some,
              "00150 0 0 set 1 count ip from any to 10.0.0.9\n"
              "00151 0 0 set 1 count ip from any to 10.0.0.9\n");

    std::string none;
    // A kernel with no pipes is a success with empty text, which keeps it apart from the refused
    // read below, where -1 and errno are returned.
    EXPECT_EQ(listing_pipes(*k, &none), 0);
    EXPECT_EQ(none, "");
    ASSERT_EQ(host->fault_refuse("IP_DUMMYNET_GET", 1), 0);
    EXPECT_EQ(listing_pipes(*k, &none), -1);
    EXPECT_EQ(errno, EINVAL);
}

}  // namespace
