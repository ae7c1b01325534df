// Golden tables of the rule compiler: lines with the exact record they hand the kernel, and
// lines with the exact status and standard error they are refused with. Adding a case is
// adding a row.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/ipfw/compile_fixture.h"
#include "tests/ipfw/golden_rows.h"

using namespace trelk;

namespace compile_test {
namespace {

// The accepted lines are in golden_rows.h.

TEST_F(CompileTest, AcceptedLinesHandTheKernelTheseRecords) {
    // The rows share the host and the interpreter state that SetUp made: fresh() is not called in
    // between, so a line runs on whatever the rows before it have left. That is why many rows can
    // reuse rule number 100, as ipfw lets several rules have the same number.
    for (const auto& row : kAccepted) {
        // The trace lives for one pass of the loop and adds the command line to any failure
        // reported in it. Without it a failed comparison would show two long hex strings and not
        // say which row they belong to.
        SCOPED_TRACE(row.line);
        // The channel keeps recording across rows, so it is emptied before the run. Otherwise the
        // second row would already find two adds, and adds[0] would still be the record of the
        // first.
        channel->calls.clear();
        // run() captures standard error around the one call, so o.err holds the output of this row
        // and nothing from its neighbours.
        Outcome o = run(row.line);
        // Collects the expected standard error in full, so that it can be compared in one piece.
        std::string warnings;
        // One pass per message. For "from an to a" the first pass takes the text about 'an' and
        // the second the text about 'a'; then w stands on the closing zero byte and the loop ends.
        // An empty column makes no pass and leaves warnings empty.
        for (const char* w = row.warnings; *w != '\0';) {
            // The search always succeeds because a message in the table ends in a newline. A new
            // row has to keep to this, as the pointer is used below without a test for null.
            const char* nl = strchr(w, '\n');
            // The range stops before the newline, so complaint() gets the bare message and puts
            // the program's prefix in front of it. This keeps the program's name out of the table.
            warnings += complaint(std::string(w, nl));
            // Steps over the newline to the start of the next message, or to the zero byte after
            // the last one.
            w = nl + 1;
        }
        // A failure here does not stop the row: the checks below still run, and the text of
        // standard error is printed with the status, which usually tells why the line was refused.
        EXPECT_EQ(o.status, 0) << o.err;
        // The match is exact, so a row with an empty column also demands silence. A warning that
        // appears where none is listed fails the row even when the record is right.
        EXPECT_EQ(o.err, warnings);
        // Read after the run, when the channel has seen what this line handed over.
        auto adds = channel->adds();
        // An assertion, because adds[0] below would read past the end of an empty vector. It
        // leaves the whole test function, so the rows after a failing one are not run.
        ASSERT_EQ(adds.size(), 1u);
        // Header and instructions are compared together. A right instruction list with a wrong
        // act_ofs or pad still fails, which matters because the kernel finds the action through
        // act_ofs.
        EXPECT_EQ(adds[0], record(row.rulenum, row.set, row.pad, row.act_ofs, row.insns));
    }
}

// The daemon's first rule, byte for byte as the kernel receives it, header included.
TEST_F(CompileTest, DaemonRuleIsExactly48Bytes) {
    // The same line as the first row of kAccepted, but here the expected bytes are spelled out and
    // record() is not used. A mistake in how record() builds the header would therefore show as a
    // disagreement between the two tests.
    Outcome o = run("ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any");
    // With a refused line there would be no record worth comparing, so the test ends here and
    // prints the complaint.
    ASSERT_EQ(o.status, 0) << o.err;
    // No clearing is needed first: SetUp has given this test a new channel, and only one line has
    // been run on it.
    auto adds = channel->adds();
    // Exactly one record, so that the index below is valid and an add sent twice does not pass
    // unnoticed.
    ASSERT_EQ(adds.size(), 1u);
    // One literal per field, in header order: 4 + 4 + 2 + 2 + 2 + 1 + 1 + 8 + 8 + 4 = 36 bytes,
    // then three instruction words of 4 bytes, 48 in all. The 16-bit fields have their low byte
    // first: 0200 is act_ofs 2, 0300 is a length of 3 words and 6400 is rule number 100.
    EXPECT_EQ(adds[0],
              "00000000"
              "00000000"
              "0200"
              "0300"
              "6400"
              "02"
              "00"
              "0000000000000000"
              "0000000000000000"
              "00000000"
              "01020000"
              "0a000005"
              "32010100");
}

// A refused line has no record to expect, so a row needs only the status and the text. The columns
// are filled by position.
struct Refused {
    const char* line;
    // The numbers are those of sysexits: 64 for wrong usage, 65 for bad data, 69 for an
    // unavailable service. "pipe" with nothing after it gives 64, and "pipe 0", whose argument is
    // there but out of range, gives 65. The row with 69 is rule 65535, which compiles and is then
    // turned down by the kernel.
    int status;
    // Two newlines in a row stand for a message followed by an empty line. The "80x" row shows
    // both forms: the port list message with one newline, then the unrecognised option with two.
    // As in Accepted, the text must end in a newline.
    const char* err;  // standard error, each line without the "<program>: " prefix
};

// clang-format off
const Refused kRefused[] = {
    // Sections.
    {"ipfw add", 64, "missing action\n"},
    {"ipfw add 100", 64, "missing action\n"},
    {"ipfw add 100 set 32 pipe 1 ip from any to any", 65, "illegal set 32\n"},
    {"ipfw add 100 prob 0 count ip from any to any", 65, "illegal match prob. 0\n"},
    {"ipfw add 100 prob 1.5 count ip from any to any", 65, "illegal match prob. 1.5\n"},
    {"ipfw add 100 prob nan count ip from any to any", 65, "illegal match prob. nan\n"},
    {"ipfw add 100 bogus", 65, "invalid action bogus\n\n"},
    {"ipfw add 100 deny", 64, "missing protocol\n"},
    {"ipfw add 100 deny ip", 64, "missing ``from''\n"},
    {"ipfw add 100 deny ip to any", 64, "missing ``from''\n"},
    {"ipfw add 100 deny ip from", 64, "missing source address\n"},
    {"ipfw add 100 deny ip from any", 64, "missing ``to''\n"},
    {"ipfw add 100 deny ip from any to", 64, "missing dst address\n"},
    {"ipfw add 100 deny ip from any to any bogus", 64, "unrecognised option [-1] bogus\n\n"},
    {"ipfw add 100 deny ip from any to any !", 64, "unrecognised option [-1] \n\n"},
    {"ipfw add 100 deny tcp from any to any 80x", 64,
     "port list: invalid separator <x> in <80x>\nunrecognised option [-1] 80x\n\n"},

    // Rule numbers do not wrap onto other rules.
    {"ipfw add 65536 count ip from any to any", 65, "illegal rule number 65536\n"},
    {"ipfw add 99999999999999999999 count ip from any to any", 65, "illegal rule number 99999999999999999999\n"},
    {"ipfw add 65535 count ip from any to any", 69, "getsockopt(IP_FW_ADD): Invalid argument\n"},

    // Action arguments.
    {"ipfw add 100 pipe", 64, "missing argument for pipe\n"},
    {"ipfw add 100 pipe 0 ip from any to any", 65, "illegal argument for pipe\n"},
    {"ipfw add 100 pipe 65535 ip from any to any", 65, "illegal argument for pipe\n"},
    {"ipfw add 100 pipe 65536 ip from any to any", 65, "illegal argument for pipe\n"},
    {"ipfw add 100 queue x ip from any to any", 65, "illegal argument for queue\n"},
    {"ipfw add 100 skipto", 64, "missing argument for skipto\n"},
    {"ipfw add 100 divert nosuchport ip from any to any", 65, "illegal divert/tee port\n"},
    {"ipfw add 100 unreach", 64, "missing reject code\n"},
    {"ipfw add 100 unreach bogus ip from any to any", 65, "unknown ICMP unreachable code ``bogus''\n"},
    {"ipfw add 100 unreach 256 ip from any to any", 65, "unknown ICMP unreachable code ``256''\n"},
    {"ipfw add 100 unreach6", 64, "missing unreach code\n"},
    {"ipfw add 100 unreach6 host ip from any to any", 65, "unknown ICMPv6 unreachable code ``host''\n"},
    {"ipfw add 100 nat", 64, "missing nat number\n"},
    {"ipfw add 100 fwd", 64, "missing forward address[:port]\n"},
    {"ipfw add 100 fwd 10.0.0.1: ip from any to any", 65, "illegal forwarding port ``''\n"},

    // Action parameters.
    {"ipfw add 100 deny log log ip from any to any", 65, "log cannot be specified more than once\n"},
    {"ipfw add 100 deny log logamount", 64, "logamount requires argument\n"},
    {"ipfw add 100 deny log logamount -1 ip from any to any", 65, "logamount must be positive\n"},
    {"ipfw add 100 count altq", 64, "missing altq queue name\n"},
    {"ipfw add 100 count altq nosuch ip from any to any", 65, "altq has no queue named `nosuch'\n"},
    {"ipfw add 100 deny tag", 64, "tag: missing argument\n"},
    {"ipfw add 100 deny tag 1 untag 2 ip from any to any", 64, "tag and untag cannot be specified more than once\n"},
    {"ipfw add 100 deny tag 0 ip from any to any", 65, "tag: argument is out of range (1..65534): 0\n"},
    {"ipfw add 100 deny untag 65535 ip from any to any", 65, "untag: argument is out of range (1..65534): 65535\n"},
    {"ipfw add 100 deny tag 5x ip from any to any", 65, "tag: invalid argument: 5x\n"},

    // Blocks and negation.
    {"ipfw add 100 allow ip from 10.0.0.1 or 10.0.0.2 to any", 65, "invalid OR block\n"},
    {"ipfw add 100 allow ip from { 10.0.0.1 or 10.0.0.2 to any", 64, "missing \")\"\n\n"},
    {"ipfw add 100 allow { tcp or bogus } from any to any", 65, "invalid protocol ``bogus''\n"},
    {"ipfw add 100 deny ip from any to any not not in", 64, "double \"not\" not allowed\n\n"},
    {"ipfw add 100 deny ip from any to any not !in", 64, "double \"not\" not allowed\n\n"},
    {"ipfw add 100 deny ip from any not to not any", 64, "double \"not\" not allowed\n\n"},
    {"ipfw add 100 deny ip from any not to any", 65, "not any never matches\n"},
    {"ipfw add 100 count ip from any to any in or out", 64, "invalid \"or\" block\n\n"},
    {"ipfw add 100 count ip from any to any { in { out", 64, "+nested \"(\" not allowed\n\n"},
    {"ipfw add 100 count ip from any to any )", 64, "+missing \")\"\n\n"},
    {"ipfw add 100 count ip from any to any { in or out", 64, "missing \")\"\n\n"},
    {"ipfw add 100 count ip from any to any ( in", 64, "missing \")\"\n\n"},
    {"ipfw add 100 allow ( ip or tcp ) from any to any", 65, "invalid OR block\n"},
    {"ipfw add 100 count ip from 10.0.0.1 to any { or in }", 64, "invalid \"or\" block\n\n"},
    {"ipfw add 100 count ip from any to any not { keep-state", 64, "keep-state cannot be part of an or block\n"},

    // IPv4 operands.
    {"ipfw add 100 deny ip from not any to any", 65, "not any never matches\n"},
    {"ipfw add 100 deny ip from not 0.0.0.0/0 to any", 65, "not any never matches\n"},
    {"ipfw add 100 deny ip from 10.0.0.0/33 to any", 65, "bad width ``33''\n"},
    {"ipfw add 100 deny ip from 10.0.0.0/-1 to any", 65, "bad width ``-1''\n"},
    {"ipfw add 100 deny ip from 10.0.0.0/33,10.0.0.1 to any", 65, "bad width ``33''\n"},
    {"ipfw add 100 deny ip from 10.0.0.1:255.255.0.x to any", 65, "bad netmask ``255.255.0.x''\n"},
    {"ipfw add 100 deny ip from 1.2.3.0{300} to any", 65, "addr 300 out of range [0-255]\n\n"},
    {"ipfw add 100 deny ip from 1.2.3.0/24{1,2 to any", 65, "set not closed\n\n"},
    {"ipfw add 100 deny ip from 1.2.3.0/24{5-} to any", 65, "incomplete range 5-\n"},
    {"ipfw add 100 deny ip from 1.2.3.0/24{7-5} to any", 65, "invalid range 7-5\n"},
    {"ipfw add 100 deny ip from 1.2.3.0/24{1-2-3} to any", 65, "double '-' in range\n"},
    {"ipfw add 100 deny ip from 1.2.3.0/23{1} to any", 65, "invalid set with mask 23\n\n"},
    {"ipfw add 100 deny ip from 1.2.3.0/32{1} to any", 65, "invalid set with mask 32\n\n"},
    {"ipfw add 100 deny ip from 1.2.3.0:255.0.255.0{1} to any", 65, "invalid set with mask -1\n\n"},
    {"ipfw add 100 deny ip from 10.0.0.1,1.2.3.0/24{1} to any", 65, "address set cannot be in a list\n"},

    // IPv6 operands.
    {"ipfw add 100 deny ip from ::1/129 to any", 65, "bad width \"129''\n"},
    {"ipfw add 100 deny ip from any to any src-ip6 1::x", 65, "bad address \"1::x\"\n"},
    {"ipfw add 100 deny ip6 from not ::/0 to any", 65, "not any never matches\n"},
    {"ipfw add 100 deny ip from any to any not src-ip6 any", 65, "not any never matches\n"},

    // Ports.
    {"ipfw add 100 count ip from any to any src-port", 64, "missing source port\n"},
    {"ipfw add 100 count ip from any to any dst-port", 64, "missing destination port\n"},
    {"ipfw add 100 count ip from any to any src-port 1-", 65, "invalid source port 1-\n"},
    {"ipfw add 100 count ip from any to any dst-port 80,", 65, "invalid destination port 80,\n"},
    {"ipfw add 100 count ip from any to any dst-port 1-2-3", 65, "invalid destination port 1-2-3\n"},

    // Protocols.
    {"ipfw add 100 count ip from any to any proto", 64, "missing protocol\n"},
    {"ipfw add 100 count 0 from any to any", 64, "unrecognised option [-1] 0\n\n"},
    {"ipfw add 100 count ip from any to any proto bogus", 65, "invalid protocol ``bogus''\n"},

    // MAC operands.
    {"ipfw add 100 count MAC any", 64, "MAC dst src\n"},
    {"ipfw add 100 count MAC 00:11:22:33:44:5g any", 65, "Incorrect MAC address\n"},
    {"ipfw add 100 count MAC /8 any", 65, "Incorrect MAC address\n"},
    {"ipfw add 100 count MAC 00:11:22:33:44:55/49 any", 65, "Incorrect mask length\n"},
    {"ipfw add 100 count MAC 00:11:22:33:44:55/4x any", 65, "Incorrect mask length\n"},
    {"ipfw add 100 count MAC 00:11:22:33:44:55&zz any", 65, "Incorrect mask\n"},
    {"ipfw add 100 count ip from any to any mac-type", 64, "missing mac type\n"},
    {"ipfw add 100 count ip from any to any mac-type bogus", 65, "invalid mac type bogus\n"},

    // Flow labels and extension headers.
    {"ipfw add 100 count ip from any to any flow-id 1", 64, "flow-id filter is active only for ipv6 protocol\n\n"},
    {"ipfw add 100 count ip6 from any to any flow-id", 64, "flow-id requires argument\n"},
    {"ipfw add 100 count ip6 from any to any flow-id 0x100000", 65, "flow number out of range 0x100000\n"},
    {"ipfw add 100 count ip6 from any to any flow-id 1,2x", 65, "invalid ipv6 flow number x\n"},
    {"ipfw add 100 count ip6 from any to any ext6hdr", 64, "ext6hdr requires argument\n"},
    {"ipfw add 100 count ip6 from any to any ext6hdr frag,", 65, "invalid option for ipv6 exten header\n"},

    // Other options.
    {"ipfw add 100 count ip from any to any recv", 64, "recv, xmit, via require interface name or address\n"},
    {"ipfw add 100 count ip from any to any via 1.2.3.4.5", 65, "bad ip address ``1.2.3.4.5''\n"},
    {"ipfw add 100 count ip from any to any uid", 64, "uid requires argument\n"},
    {"ipfw add 100 count ip from any to any uid nosuchuser-zz", 65, "uid \"nosuchuser-zz\" nonexistent\n"},
    {"ipfw add 100 count ip from any to any gid nosuchgroup-zz", 65, "gid \"nosuchgroup-zz\" nonexistent\n"},
    {"ipfw add 100 count ip from any to any jail -1", 65, "jail requires prison ID\n"},
    {"ipfw add 100 count ip from any to any jail", 64, "jail requires argument\n"},
    {"ipfw add 100 count ip from any to any iplen", 64, "iplen requires length\n"},
    {"ipfw add 100 count ip from any to any iplen 1-x", 65, "invalid ip len 1-x\n"},
    {"ipfw add 100 count ip from any to any ipttl 1,", 65, "invalid ipttl 1,\n"},
    {"ipfw add 100 count ip from any to any tcpdatalen 5-", 65, "invalid tcpdata len 5-\n"},
    {"ipfw add 100 count ip from any to any ipid", 64, "ipid requires id\n"},
    {"ipfw add 100 count ip from any to any tcpseq", 64, "tcpseq/tcpack requires argument\n"},
    {"ipfw add 100 count ip from any to any tcpwin", 64, "tcpwin requires length\n"},
    {"ipfw add 100 count ip from any to any ipver", 64, "ipver requires version\n"},
    {"ipfw add 100 count ip from any to any ipprecedence", 64, "ipprecedence requires value\n"},
    {"ipfw add 100 count ip from any to any tcpflags", 64, "missing argument for tcpflags\n"},
    {"ipfw add 100 count ip from any to any tcpflags syn,bogus", 65, "invalid flag bogus\n"},
    {"ipfw add 100 count ip from any to any tcpflags !bogus", 65, "invalid flag bogus\n"},
    {"ipfw add 100 count ip from any to any ipoptions", 64, "missing argument for ipoptions\n"},
    {"ipfw add 100 count ip from any to any iptos", 64, "missing argument for iptos\n"},
    {"ipfw add 100 count ip from any to any tcpoptions", 64, "missing argument for tcpoptions\n"},
    {"ipfw add 100 count ip from any to any icmptypes", 64, "icmptypes requires list of types\n"},
    {"ipfw add 100 count ip from any to any icmptypes 32", 65, "ICMP type out of range\n"},
    {"ipfw add 100 count ip from any to any icmptypes 1x", 65, "invalid ICMP type\n"},
    {"ipfw add 100 count ip from any to any icmp6types", 64, "icmptypes requires list of types\n"},
    {"ipfw add 100 count ip from any to any icmp6types 202", 65, "ICMP6 type out of range\n"},
    {"ipfw add 100 count ip from any to any icmp6types 1;", 65, "invalid ICMP6 type\n"},
    {"ipfw add 100 count ip from any to any keep-state keep-state", 64, "only one of keep-state and limit is allowed\n"},
    {"ipfw add 100 count ip from any to any keep-state limit all 1", 64, "only one of keep-state and limit is allowed\n"},
    {"ipfw add 100 count ip from any to any { keep-state", 64, "keep-state cannot be part of an or block\n"},
    {"ipfw add 100 count ip from any to any { limit all 1", 64, "limit cannot be part of an or block\n"},
    {"ipfw add 100 count ip from any to any limit 10", 64, "limit: missing limit mask\n"},
    {"ipfw add 100 count ip from any to any limit src-addr", 64, "limit: missing argument\n"},
    {"ipfw add 100 count ip from any to any limit src-addr 0", 65, "limit: argument is out of range (1..65534): 0\n"},
    {"ipfw add 100 count ip from any to any limit src-addr x", 65, "limit: invalid argument: x\n"},
    {"ipfw add 100 count ip from any to any tagged", 64, "tagged: missing argument\n"},
    {"ipfw add 100 count ip from any to any tagged 1-x", 65, "tagged: invalid tag list: 1-x\n"},
    {"ipfw add 100 count ip from any to any tagged 65535", 65, "tagged: argument is out of range (1..65534): 65535\n"},
    {"ipfw add 100 count ip from any to any src-ip", 64, "missing source IP\n"},
    {"ipfw add 100 count ip from any to any dst-ip", 64, "missing destination IP\n"},
    {"ipfw add 100 count ip from any to any src-ip6", 64, "missing source IP6\n"},
    {"ipfw add 100 count ip from any to any dst-ip6", 64, "missing destination IP6\n"},
};
// clang-format on

TEST_F(CompileTest, RefusedLinesEndWithTheirStatusAndMessage) {
    // Refused lines run one after another on the same host, so this also checks that a line
    // abandoned halfway, for example inside an open block, does not disturb the next one.
    for (const auto& row : kRefused) {
        // Names the row in a failure, which is needed here because several rows expect the same
        // status and text.
        SCOPED_TRACE(row.line);
        // Needed for the check at the end of the loop: an add recorded for an earlier row, such as
        // the one for rule 65535 that the kernel turns down, would otherwise be held against this
        // one.
        channel->calls.clear();
        // The refusal comes back as a return value and does not end the process, which is what
        // lets one test go through the whole table.
        Outcome o = run(row.line);
        std::string expected;
        // The text is read line by line, as in the accepted test, but a line may be empty here.
        // "invalid action bogus" with two newlines takes two passes: the first finds the message,
        // the second starts on the other newline.
        for (const char* w = row.err; *w != '\0';) {
            // Finds the end of the current line; it equals w when that line is empty.
            const char* nl = strchr(w, '\n');
            // A message that itself ends in a newline leaves an empty line behind it.
            if (nl == w) {
                // The empty line has no prefix of its own, so it does not go through complaint(),
                // which would put the program's name on it.
                expected += "\n";
            } else {
                // An ordinary line: the bare text, without its newline, gets the prefix back.
                expected += complaint(std::string(w, nl));
            }
            // Shared by both branches. An empty line also moves w forward by one, so the loop
            // cannot stay in place.
            w = nl + 1;
        }
        // Status and text are checked separately, so one run shows whether the exit code, the
        // wording or both have changed.
        EXPECT_EQ(o.status, row.status);
        // Compared as a whole, so an extra message, a missing empty line or a different order
        // fails the row.
        EXPECT_EQ(o.err, expected);
        // A line the compiler refuses never reaches the kernel.
        if (row.status != 69) {
            // Checks that compiling comes before sending: a mistake in the last word of a line
            // must stop the rule before any of it is handed over. The row with status 69 is left
            // out because its refusal is the kernel's own answer to an add.
            EXPECT_TRUE(channel->adds().empty());
        }
    }
}

}  // namespace
}  // namespace compile_test
