// The counter readout: byte counters of rules planted in a dump, the buffer growth, the
// ranged dump of ipfw_counter, and readouts through the simulated host's own counters.
#include "tests/ipfw/ipfw_fixture.h"

using namespace trelk;

using namespace ipfwtest;

namespace {

// Byte counters are read back by two routes: listing lines run with a place to store the value,
// and direct calls to ipfw_counter, ipfw_read_counters and ipfw_take_counters. For exact control
// of the bytes, Planted entries become a dump through dump_of, and use_dump puts a DumpChannel in
// the kernel's place. The other tests plant rules in the fixture's simulated host, inject a packet
// to move the counters, and then read them. Results are compared together with what must stay
// untouched: the caller's value after a miss or a refusal, and rules outside the range.
struct Planted {
    uint16_t rulenum;
    uint64_t pcnt;
    uint64_t bcnt;
    // In 32-bit words. One word gives a record of 40 bytes, three give 48, so mixed values make
    // the readout step by the length of the record at hand.
    uint16_t cmd_len = 1;
};

// Records lie back to back in the order given, without sorting, so the caller decides which one
// comes last.
std::vector<uint8_t> dump_of(const std::vector<Planted>& rules) {
    std::vector<uint8_t> d;
    for (const Planted& r : rules) {
        // cmd_len words of zeros: the readout looks at the header alone.
        std::vector<uint8_t> rec = rule_record::RuleRecord{.rulenum = r.rulenum,
                                                           .pcnt = r.pcnt,
                                                           .bcnt = r.bcnt,
                                                           .words = std::vector<uint32_t>(r.cmd_len, 0)}
                                       .bytes();
        d.insert(d.end(), rec.begin(), rec.end());
    }
    return d;
}

// Answers IP_FW_GET with a fixed dump, cut to the buffer as the kernel cuts it; records the
// buffer sizes it was asked with.
class DumpChannel : public KernelChannel {
public:
    std::vector<uint8_t> dump;
    std::vector<socklen_t> asked;
    int set(int, const void*, size_t) override { return 0; }
    int get(int optname, void* buf, socklen_t* len) override {
        // Only the whole dump is answered. A ranged readout through this channel would fail with
        // EINVAL.
        if (optname != IP_FW_GET) {
            errno = EINVAL;
            return -1;
        }
        // Noted before *len is overwritten with the number of bytes delivered.
        asked.push_back(*len);
        // A cut dump still counts as success. The reader's only hint that more may follow is a
        // buffer filled to the end.
        size_t n = std::min<size_t>(*len, dump.size());
        memcpy(buf, dump.data(), n);
        *len = static_cast<socklen_t>(n);
        return 0;
    }
    int sysctl(const char*, void*, size_t*, const void*, size_t) override { return -1; }
    int altq_list(std::vector<AltqQueue>&) override { return -1; }
};

class ListingTest : public IpfwTest {
protected:
    // Replaces the fixture's recording channel, so host and rec see no calls from here on.
    // TearDown puts the saved kernel back.
    void use_dump(const std::vector<Planted>& rules) {
        chan = std::make_shared<DumpChannel>();
        chan->dump = dump_of(rules);
        platform_set_kernel(chan);
    }
    std::shared_ptr<DumpChannel> chan;
};

// Ascending as in a real dump, with a duplicate 100, gaps at 102 and from 104 to 199, and the
// default rule last. Packet and byte counts differ throughout, so reading the wrong field would
// show.
const std::vector<Planted> kRules = {
    {100, 11, 1000},    {100, 12, 1001, 3}, {101, 13, 2000},
    {103, 14, 3000, 2}, {200, 15, 4000},    {65535, 99, 9999},
};

}  // namespace

TEST_F(ListingTest, StoresTheByteCounterOfTheLastRecordInRange) {
    struct Case {
        const char* line;
        // When false, value is not looked at and the caller's number must survive.
        bool stored;
        uint64_t value;
    };
    // A miss or a malformed word such as "100x" is no error: the status stays 0, nothing is
    // printed and nothing is stored. With "200 101" the first word finds 4000 and the second
    // overwrites it with 2000.
    const Case cases[] = {
        {"ipfw show 101", true, 2000},
        {"ipfw show 100", true, 1001},      // the later of two rules numbered 100
        {"ipfw show 100-105", true, 3000},  // highest number present in the range
        {"ipfw show 102-105", true, 3000},
        {"ipfw show 104-199", false, 0},
        {"ipfw show 100x", false, 0},
        {"ipfw show 100-", false, 0},
        {"ipfw show", true, 9999},  // every record: the default rule last
        {"ipfw show 65535", true, 9999},
        {"ipfw show 65536", false, 0},
        {"ipfw show 200 101", true, 2000},  // each word in turn; the last one found wins
        {"ipfw list 200", true, 4000},
        {"ipfw -a print 200", true, 4000},
        {"ipfw -n show 200", false, 0},  // no kernel access, nothing read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Options such as -a or -n from one row must not carry over into the next.
        ipfw_reset_flags();
        use_dump(kRules);
        // 77 is no counter in the dump, and stored starts as true, so a miss has to clear the flag
        // actively while leaving the value alone.
        uint64_t value = 77;
        bool stored = true;
        Result r = run(c.line, &value, &stored);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(stored, c.stored);
        EXPECT_EQ(value, c.stored ? c.value : 77u);
    }
}

TEST_F(ListingTest, GrowsTheBufferWhileTheDumpFillsIt) {
    // Records of 40 bytes: 56 fill 2240 bytes, 57 reach past 2248 and need a second read.
    for (size_t count : {56u, 57u, 300u}) {
        SCOPED_TRACE(count);
        std::vector<Planted> rules;
        for (size_t i = 0; i + 1 < count; i++) rules.push_back({uint16_t(i + 1), 0, i + 1});
        // The marker sits in the very last record, so it is found only if the final read took in
        // the whole dump.
        rules.push_back({65535, 0, 424242});
        use_dump(rules);
        uint64_t value = 0;
        bool stored = false;
        ASSERT_EQ(run("ipfw show", &value, &stored).status, 0);
        EXPECT_EQ(value, 424242u);
        // The sizes run 2248, 4696, 9592, 19384. 57 records (2280 bytes) stop at the second, 300
        // records (12000 bytes) at the fourth. The comparison is <= because an exactly full buffer
        // can't be told from a cut one.
        std::vector<socklen_t> want = {2248};
        while (want.back() <= dump_of(rules).size()) want.push_back(want.back() * 2 + 200);
        EXPECT_EQ(chan->asked, want);
    }
}

TEST_F(ListingTest, NeverCountsARecordBeyondTheReportedBytes) {
    // The default rule is cut short by the end of the dump; it must not be read.
    use_dump({{100, 0, 5}, {65535, 0, 6}});
    // This leaves 76 of 80 bytes. The second record still has its 36-byte header, counter
    // included, but lacks its instruction word, so a check of the header alone would wrongly yield
    // 6.
    chan->dump.resize(chan->dump.size() - 4);
    uint64_t value = 0;
    ASSERT_EQ(run("ipfw show", &value).status, 0);
    EXPECT_EQ(value, 5u);
}

TEST_F(ListingTest, RefusedDumpIsFatal71) {
    // The 1 refuses a single call; later ones go through again.
    host->fault_refuse("IP_FW_GET", 1);
    uint64_t value = 3;
    Result r = run("ipfw show 100", &value);
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, complaint("getsockopt(IP_FW_GET): " + std::string(strerror(EINVAL))));
    EXPECT_EQ(value, 3u);
    host->fault_refuse("IP_DUMMYNET_GET", 1);
    r = run("ipfw pipe show");
    EXPECT_EQ(r.status, 71);
    EXPECT_EQ(r.err, complaint("getsockopt(IP_DUMMYNET_GET): " + std::string(strerror(EINVAL))));
}

TEST_F(ListingTest, IpfwCounterHonoursARefusedDump) {
    plant_rule(100);
    host->fault_refuse("IP_FW_GET", 1);
    uint64_t value = 8;
    // ipfw_counter is called directly, without run, so the test has to capture standard error
    // itself.
    Capture err(2);
    EXPECT_EQ(ipfw_counter(100, &value), 71);
    EXPECT_EQ(err.finish(), complaint("getsockopt(IP_FW_GET): " + std::string(strerror(EINVAL))));
    EXPECT_EQ(value, 8u);
}

TEST_F(ListingTest, PipeListingStoresNothing) {
    must("ipfw pipe 1 config bw 1M");
    // Gives the host a rule counter that a pipe listing could pick up by mistake.
    plant_rule(100);
    uint64_t value = 5;
    bool stored = true;
    Result r = run("ipfw pipe show", &value, &stored);
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(stored);
    EXPECT_EQ(value, 5u);
}

TEST_F(ListingTest, IpfwCounterReadsTheSimulatedHostsCounters) {
    plant_rule(100);
    plant_rule(101);
    plant_rule(102);
    // Count rules match every packet: 3 packets of 150 bytes move each rule by 450 bytes.
    SimPacket p;
    p.src = "10.0.0.5";
    p.dst = "10.0.0.6";
    p.bytes = 150;
    p.count = 3;
    std::string verdict;
    ASSERT_EQ(host->inject(p, &verdict), 0);
    rec->calls.clear();

    uint64_t value = 0;
    EXPECT_EQ(ipfw_counter(101, &value), 0);
    EXPECT_EQ(value, 450u);
    // The readout asked only for rule 101's range.
    ASSERT_EQ(rec->calls.size(), 1u);
    EXPECT_EQ(rec->calls[0].text().substr(0, 21), "get IP_FW_GET_RANGE 2");

    value = 0;
    EXPECT_EQ(ipfw_counter(150, &value), 0);
    EXPECT_EQ(value, 0u);  // no rule 150: the caller's zero stays

    // The whole-dump listing gives the same answer.
    uint64_t full = 0;
    ASSERT_EQ(run("ipfw show 101", &full).status, 0);
    EXPECT_EQ(full, 450u);
    // The blank at the end matters: without it the text would also match IP_FW_GET_RANGE.
    EXPECT_EQ(rec->calls.back().text().substr(0, 14), "get IP_FW_GET ");
}

namespace {

// Keeps order and duplicates, so two rules with the same number stay two entries.
std::vector<std::pair<int, uint64_t>> by_number(const std::vector<ipfw_rule_count>& c) {
    std::vector<std::pair<int, uint64_t>> out;
    for (const auto& r : c) out.emplace_back(r.rulenum, r.bcnt);
    return out;
}

}  // namespace

TEST_F(ListingTest, TakeCountersReadsAndZeroesTheRangeInOneKernelCall) {
    for (uint16_t n : {99, 100, 101, 101, 102}) plant_rule(n, 2);
    SimPacket p;
    p.src = "10.0.0.5";
    p.dst = "10.0.0.6";
    p.bytes = 50;
    std::string verdict;
    ASSERT_EQ(host->inject(p, &verdict), 0);
    rec->calls.clear();

    std::vector<ipfw_rule_count> got;
    // A plain read leaves the counters alone, which is why the take below still finds 50.
    ASSERT_EQ(ipfw_read_counters(100, 101, &got), 0);
    EXPECT_EQ(by_number(got), (std::vector<std::pair<int, uint64_t>>{{100, 50}, {101, 50}, {101, 50}}));
    ASSERT_EQ(ipfw_take_counters(100, 101, false, &got), 0);
    EXPECT_EQ(by_number(got), (std::vector<std::pair<int, uint64_t>>{{100, 50}, {101, 50}, {101, 50}}));
    EXPECT_EQ(got[0].pcnt, 1u);
    EXPECT_EQ(got[0].set, 2);
    // One call for the read and one for the take. Reading and zeroing in separate calls would lose
    // packets counted in between.
    ASSERT_EQ(rec->calls.size(), 2u);
    EXPECT_EQ(rec->calls[1].text().substr(0, 25), "get IP_FW_GET_ZERO_RANGE ");
    // Rules 99 and 102 still hold 50, so the earlier take kept to its range. This wider take then
    // zeroes them too.
    ASSERT_EQ(ipfw_take_counters(99, 102, false, &got), 0);
    EXPECT_EQ(by_number(got),
              (std::vector<std::pair<int, uint64_t>>{{99, 50}, {100, 0}, {101, 0}, {101, 0}, {102, 50}}));

    // With true the rules are deleted as well. Both rules numbered 101 are returned here and
    // missing from the full readout below, where the default rule keeps its 50 because no take
    // covered it.
    ASSERT_EQ(ipfw_take_counters(101, 101, true, &got), 0);
    EXPECT_EQ(got.size(), 2u);
    ASSERT_EQ(ipfw_read_counters(0, 65535, &got), 0);
    EXPECT_EQ(by_number(got),
              (std::vector<std::pair<int, uint64_t>>{{99, 0}, {100, 0}, {102, 0}, {65535, 50}}));
}

TEST_F(ListingTest, TakeCountersGrowsItsBufferUntilTheWholeAnswerFits) {
    // 400 records of 40 bytes make 16000 bytes.
    for (int n = 1; n <= 400; ++n) plant_rule(static_cast<uint16_t>(n));
    SimPacket p;
    p.src = "10.0.0.5";
    p.dst = "10.0.0.6";
    std::string verdict;
    ASSERT_EQ(host->inject(p, &verdict), 0);
    std::vector<ipfw_rule_count> got;
    ASSERT_EQ(ipfw_take_counters(1, 400, false, &got), 0);
    ASSERT_EQ(got.size(), 400u);
    // A read that proved too short must not have zeroed anything, or the retry would return 0 for
    // some rules.
    for (const auto& r : got) EXPECT_EQ(r.bcnt, 100u) << r.rulenum;
    ASSERT_EQ(ipfw_read_counters(1, 400, &got), 0);
    ASSERT_EQ(got.size(), 400u);
    for (const auto& r : got) EXPECT_EQ(r.bcnt, 0u) << r.rulenum;
}

TEST_F(ListingTest, RefusedOrBadRangeReadoutsTouchNothing) {
    plant_rule(100);
    SimPacket p;
    p.src = "10.0.0.5";
    p.dst = "10.0.0.6";
    std::string verdict;
    ASSERT_EQ(host->inject(p, &verdict), 0);
    const std::string einval = strerror(EINVAL);
    // A null fault means the range itself is bad: reversed, above 65535 or negative. That gives
    // 65, while a kernel refusal gives 69 for a take and 71 for a read.
    struct Case {
        const char* fault;
        int lo, hi;
        bool take, remove;
        int status;
        std::string message;
    } cases[] = {
        {"IP_FW_GET_ZERO_RANGE", 100, 100, true, false, 69, "getsockopt(IP_FW_GET_ZERO_RANGE): " + einval},
        {"IP_FW_ZERO", 100, 100, true, true, 69, "getsockopt(IP_FW_GET_ZERO_RANGE): " + einval},
        {"IP_FW_GET_RANGE", 100, 100, false, false, 71, "getsockopt(IP_FW_GET_RANGE): " + einval},
        {nullptr, 101, 100, true, false, 65, "invalid rule range 101-100"},
        {nullptr, 100, 65536, false, false, 65, "invalid rule range 100-65536"},
        {nullptr, -1, 100, true, true, 65, "invalid rule range -1-100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        if (c.fault != nullptr) host->fault_refuse(c.fault, 1);
        // Starts with three entries, so an empty result shows that a failure clears the caller's
        // vector.
        std::vector<ipfw_rule_count> got(3);
        Capture err(2);
        int st =
            c.take ? ipfw_take_counters(c.lo, c.hi, c.remove, &got) : ipfw_read_counters(c.lo, c.hi, &got);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(err.finish(), complaint(c.message));
        EXPECT_TRUE(got.empty());
        uint64_t value = 0;
        // The rows share one host, so this also confirms that the fault is used up and that rule
        // 100 still holds its 100 bytes for the next row.
        EXPECT_EQ(ipfw_counter(100, &value), 0);
        EXPECT_EQ(value, 100u) << "nothing zeroed, nothing deleted";
    }
}
