// The compiler at its limits: list and rule sizes on both sides of each bound, the kernel and
// the sysctl refusing, -n, ALTQ queue names, and host names that must not resolve.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/rule_view.h"
#include "tests/ipfw/compile_fixture.h"

using namespace trelk;

namespace compile_test {
namespace {

// A ","-separated list of n items, cut into words that end with "," so that the front end
// joins them again (a line's words are at most 47 characters).
std::string list_words(int n, const std::string& item) {
    std::string out, word;
    for (int i = 0; i < n; i++) {
        std::string next = item + (i + 1 < n ? "," : "");
        if (word.size() + next.size() > 46) {
            out += word + " ";
            word.clear();
        }
        word += next;
    }
    return out + word;
}

// The longest instruction of the one rule added, in words.
int longest_insn(const RecordingChannel& ch) {
    for (const auto& c : ch.calls) {
        if (c.optname != IP_FW_ADD) continue;
        RuleView v = rule_view_decode(c.buf);
        int longest = v.broken ? v.broken->len : 0;  // one that runs past the end counts too
        for (const RuleInsn& in : v) longest = std::max(longest, int{in.len});
        return longest;
    }
    return -1;
}

unsigned cmd_len_of_add(const RecordingChannel& ch) {
    for (const auto& c : ch.calls)
        if (c.optname == IP_FW_ADD) return rec_get<uint16_t>(c.buf.data(), offsetof(ip_fw, cmd_len));
    return 0;
}

struct Bound {
    const char* what;
    std::string fits;      // the largest line that is accepted
    int fits_len;          // its longest instruction, in words
    std::string too_long;  // one item more
    int status;
    std::string message;
};

TEST_F(CompileTest, ListsUpToTheInstructionSizeAndNoFurther) {
    const std::string body = "ipfw add 100 count ip from any to any ";
    const std::string w20(20, 'c');
    const std::string comment4 = w20 + " " + w20 + " " + w20 + " " + w20;
    const Bound bounds[] = {
        {"ports", body + "dst-port " + list_words(62, "1"), 63, body + "dst-port " + list_words(63, "1"), 65,
         "too many ports/ranges\n"},
        {"IPv4 pairs", "ipfw add 100 count ip from " + list_words(31, "10.0.0.1") + " to any", 63,
         "ipfw add 100 count ip from " + list_words(32, "10.0.0.1") + " to any", 65, "address list too long"},
        {"IPv6 pairs", "ipfw add 100 count ip6 from " + list_words(7, "::1") + " to any", 57,
         "ipfw add 100 count ip6 from " + list_words(8, "::1") + " to any", 65, "address list too long"},
        {"flow labels", "ipfw add 100 count ip6 from any to any flow-id " + list_words(61, "1"), 63,
         "ipfw add 100 count ip6 from any to any flow-id " + list_words(62, "1"), 65,
         "flow-id list too long"},
        // Four words of 20 characters take 84 bytes with their blanks and the NUL.
        {"comment", body + "// " + comment4, 22, body + "// " + comment4 + " c", 65,
         "comment too long (max 80 chars)"},
    };
    channel->accept_any_add = true;
    for (const auto& b : bounds) {
        SCOPED_TRACE(b.what);
        channel->calls.clear();
        Outcome ok = run(b.fits);
        ASSERT_EQ(ok.status, 0) << b.fits << "\n" << ok.err;
        int len = longest_insn(*channel);
        EXPECT_EQ(len & F_LEN_MASK, b.fits_len);

        channel->calls.clear();
        Outcome bad = run(b.too_long);
        EXPECT_EQ(bad.status, b.status);
        EXPECT_EQ(bad.err, complaint(b.message));
        EXPECT_TRUE(channel->adds().empty());
    }
}

// An entry that matches every address empties the operand even behind a full list.
TEST_F(CompileTest, AnyEntryBehindAFullListEmptiesTheOperand) {
    Outcome o = run("ipfw add 100 count ip from " + list_words(31, "10.0.0.1") + ",0.0.0.0/0 to any");
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(channel->adds().size(), 1u);
    EXPECT_EQ(channel->adds()[0].substr(2 * IPFW_RULE_HEADER), "30010000");
}

// A rule holds at most 246 instruction words behind its header (255 words in all); the 247th
// is refused, never written past the buffers.
TEST_F(CompileTest, RuleTooLongIsRefused) {
    auto line = [](int last_items) {
        std::string l = "ipfw add 100 count ip from any to any";
        for (int i = 0; i < 3; i++) l += " dst-port " + list_words(62, "1");
        return l + " src-port " + list_words(last_items, "2");
    };
    channel->accept_any_add = true;
    // 3 x 63 + 56 match words and the action: 246.
    Outcome ok = run(line(55));
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(cmd_len_of_add(*channel), 246u);

    channel->calls.clear();
    Outcome bad = run(line(56));
    EXPECT_EQ(bad.status, 65);
    EXPECT_EQ(bad.err, complaint("rule too long"));
    EXPECT_TRUE(channel->adds().empty());

    // Far past the match buffer itself.
    std::string huge = "ipfw add 100 count ip from any to any";
    for (int i = 0; i < 5; i++) huge += " dst-port " + list_words(62, "1");
    channel->calls.clear();
    Outcome worse = run(huge);
    EXPECT_EQ(worse.status, 65);
    EXPECT_EQ(worse.err, complaint("rule too long"));
    EXPECT_TRUE(channel->adds().empty());
}

// Two bounds: while it is read, the rule body may grow to its buffer, and the words behind
// are read on; once an instruction starts past the buffer the line ends there, before the
// words behind it are looked at.
TEST_F(CompileTest, RuleTooLongEndsTheLineWhereItOutgrowsItsBuffer) {
    auto line = [](int lists, const std::string& tail) {
        std::string l = "ipfw add 100 count ip from any to any";
        for (int i = 0; i < lists; i++) l += " dst-port " + list_words(62, "1");
        return l + tail;
    };
    const struct {
        int lists;  // of 63 words each
        const char* tail;
        int status;
        std::string err;
    } rows[] = {
        {4, " bogus", 64, complaint("unrecognised option [-1] bogus\n")},
        {4, " in", 65, complaint("rule too long")},
        {5, " bogus", 65, complaint("rule too long")},
    };
    channel->accept_any_add = true;
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.lists) + r.tail);
        channel->calls.clear();
        Outcome o = run(line(r.lists, r.tail));
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.err, r.err);
        EXPECT_TRUE(channel->adds().empty());
    }
}

TEST_F(CompileTest, KernelRefusalIsStatus69) {
    channel->refuse_add = true;
    Outcome o = run("ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.5 to any");
    EXPECT_EQ(o.status, 69);
    EXPECT_EQ(o.err, complaint("getsockopt(IP_FW_ADD): Invalid argument"));
    EXPECT_EQ(channel->adds().size(), 1u);
}

TEST_F(CompileTest, LogTakesItsLimitFromTheSysctl) {
    int seven = 7;
    ASSERT_EQ(
        platform_kernel().sysctl("net.inet.ip.fw.verbose_limit", nullptr, nullptr, &seven, sizeof seven), 0);
    Outcome o = run("ipfw add 100 deny log ip from any to any");
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(channel->adds().size(), 1u);
    EXPECT_EQ(channel->adds()[0].substr(72),
              "2a030000"
              "07000000"
              "00000000"
              "2e010000");

    channel->refuse_sysctl = true;
    channel->calls.clear();
    Outcome bad = run("ipfw add 100 deny log ip from any to any");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, complaint("sysctlbyname(\"net.inet.ip.fw.verbose_limit\")"));
    EXPECT_TRUE(channel->adds().empty());

    // An explicit amount needs no sysctl.
    Outcome amount = run("ipfw add 100 deny log logamount 3 ip from any to any");
    EXPECT_EQ(amount.status, 0) << amount.err;
}

TEST_F(CompileTest, TestOnlyAcceptsWithoutTouchingTheKernel) {
    channel->refuse_add = true;
    Outcome o = run("ipfw -n add 100 set 2 pipe 1 ip from 10.0.0.5 to any");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(channel->calls.empty());
    // Refusals of the compiler itself still come.
    Outcome bad = run("ipfw -n add 100 set 32 pipe 1 ip from any to any");
    EXPECT_EQ(bad.status, 65);
}

TEST_F(CompileTest, AltqNamesTheQueueId) {
    std::string err;
    ASSERT_EQ(host->altq_add("q1", 7, &err), 0) << err;
    Outcome o = run("ipfw add 100 count altq q1 ip from any to any");
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(channel->adds().size(), 1u);
    EXPECT_EQ(channel->adds()[0].substr(72),
              "3e020000"
              "07000000"
              "30010000");
    Outcome twice = run("ipfw add 100 count altq q1 altq q1 ip from any to any");
    EXPECT_EQ(twice.status, 65);
    EXPECT_EQ(twice.err, complaint("altq cannot be specified more than once"));
}

// Host names that must fail. They would ask the resolver, so they run only in a private
// network namespace (CTest starts this suite under "unshare -rn" with TRELK_ISOLATED_NET set),
// where no query can leave the machine.
class ResolverRefusals : public CompileTest {
protected:
    void SetUp() override {
        if (getenv("TRELK_ISOLATED_NET") == nullptr) GTEST_SKIP() << "needs a private network namespace";
        CompileTest::SetUp();
    }
};

TEST_F(ResolverRefusals, NamesThatDoNotResolve) {
    const struct {
        const char* line;
        int status;
        const char* message;
    } rows[] = {
        {"ipfw -q add 100 set 2 pipe 1 ip from 10.0.0.08 to any", 68, "hostname ``10.0.0.08'' unknown"},
        {"ipfw -q add 101 set 2 queue 3 ip from any to 10.0.0.09", 68, "hostname ``10.0.0.09'' unknown"},
        {"ipfw add 100 count ip from nosuchhost.invalid to any", 68,
         "hostname ``nosuchhost.invalid'' unknown"},
        {"ipfw add 100 count ip from 10.0.0.1,nosuch.invalid/8 to any", 68,
         "hostname ``nosuch.invalid'' unknown"},
        {"ipfw add 100 fwd nosuchhost.invalid:80 ip from any to any", 68,
         "hostname ``nosuchhost.invalid'' unknown"},
        {"ipfw add 100 count ip from any to any src-ip6 nosuchhost.invalid", 65,
         "bad address \"nosuchhost.invalid\""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.line);
        channel->calls.clear();
        Outcome o = run(r.line);
        EXPECT_EQ(o.status, r.status);
        EXPECT_EQ(o.err, complaint(r.message));
        EXPECT_TRUE(channel->adds().empty());
    }
}

}  // namespace
}  // namespace compile_test
