// The pipe and queue lister against the interpreter: each configuration line is listed as
// the line a person reads, and that line, run again on a fresh kernel, makes the same record.
#include "platform/rule_text.h"
#include "tests/ipfw/ipfw_fixture.h"

using namespace trelk;

using namespace ipfwtest;

namespace {

// Takes each configuration line through a round trip: configure a host, fetch the raw dummynet
// record, list it as text, run that text on a fresh host and compare the two records byte for
// byte. dump() and listed() both read the current rec, so whatever is needed later has to be taken
// before fresh_host() replaces the state. A second test fixes the order of the listing.
class PipeListingTest : public IpfwTest {
protected:
    std::vector<uint8_t> dump() {
        std::vector<uint8_t> d;
        EXPECT_EQ(listing_fetch(*rec, IP_DUMMYNET_GET, &d), 0);
        return d;
    }
    std::string listed() {
        std::string s;
        EXPECT_EQ(listing_pipes(*rec, &s), 0);
        return s;
    }
};

// config is a whole command with its program name; line is the expected text without "ipfw" and
// without the newline.
struct Listed {
    const char* config;
    const char* line;
};

// clang-format off
const Listed kListed[] = {
    // The daemon's own lines.
    {"ipfw -q pipe 1001 config bw 512Kbit/s", "pipe 1001 config bw 512Kbit/s delay 0 queue 0"},
    {"ipfw -q pipe 7 config bw 1000Kbps queue 16Kbytes", "pipe 7 config bw 1Mbit/s delay 0 queue 16Kbytes"},
    {"ipfw -q queue 30001 config pipe 7 mask src-ip 0xffffffff queue 16Kbytes",
     "queue 30001 config pipe 7 weight 0 queue 16Kbytes mask src-ip 0xffffffff"},
    {"ipfw -q queue 30002 config pipe 7 mask dst-ip 0xffffffff queue 16Kbytes",
     "queue 30002 config pipe 7 weight 0 queue 16Kbytes mask dst-ip 0xffffffff"},
    // The rest of the grammar.
    {"ipfw pipe 2 config bw em0 delay 20 queue 50 plr 0.1 buckets 64 noerror",
     "pipe 2 config bw em0 delay 20 queue 50 plr 0.1 buckets 64 noerror"},
    {"ipfw pipe 3 config bw 1MB mask all", "pipe 3 config bw 8Mbit/s delay 0 queue 0 mask all"},
    {"ipfw pipe 4 config bw 1Mbit/s red 0.002/5/15/0.1", "pipe 4 config bw 1Mbit/s delay 0 queue 0 red 0.002/5/15/0.1"},
    {"ipfw pipe 5 config bw 1234 queue 2000bytes gred 0.5/1K/2K/1", "pipe 5 config bw 1234bit/s delay 0 queue 2000bytes gred 0.5/1024/2048/1"},
    {"ipfw queue 6 config pipe 4 weight 10 queue 20 mask dst-ip /24 src-port 0xff proto 6 flow-id 0x10 dst-ip6 /64 src-ip6 48",
     "queue 6 config pipe 4 weight 10 queue 20 mask dst-ip 0x00ffffff src-port 0x00ff proto 0x06 flow-id 0x00010 dst-ip6 /64 src-ip6 /48"},
};
// clang-format on

TEST_F(PipeListingTest, EachConfigurationIsListedAsALineThatMakesItAgain) {
    for (const Listed& row : kListed) {
        SCOPED_TRACE(row.config);
        fresh_host();
        must("ipfw -q pipe 4 config bw 1Mbit/s");  // a parent for the queues that need one
        must("ipfw -q pipe 7 config bw 1Mbit/s");
        must(row.config);
        // Taken before the second fresh_host(), as the rebuilt record is compared with it at the
        // end.
        std::vector<uint8_t> made = dump();
        std::string text = listed();
        // The added newline anchors the end of the line, so extra options printed after the
        // expected ones make the search fail.
        EXPECT_NE(text.find(std::string(row.line) + "\n"), std::string::npos) << text;

        fresh_host();
        // The whole listing is replayed, parent pipes included, because the record holds them too.
        // Text after the last newline would not be run.
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            must("ipfw " + text.substr(at, nl - at));
        EXPECT_EQ(dump(), made) << text;
    }
}

TEST_F(PipeListingTest, PipesComeBeforeQueuesEachInNumberOrder) {
    // Pipe 9 is made before pipe 3 and queue 30 before queue 20, so a listing in order of creation
    // would fail.
    must("ipfw -q pipe 9 config bw 2Mbit/s");
    must("ipfw -q pipe 3 config bw 1Mbit/s");
    must("ipfw -q queue 30 config pipe 3 queue 10");
    must("ipfw -q queue 20 config pipe 9 weight 5");
    EXPECT_EQ(listed(),
              "pipe 3 config bw 1Mbit/s delay 0 queue 0\n"
              "pipe 9 config bw 2Mbit/s delay 0 queue 0\n"
              "queue 20 config pipe 9 weight 5 queue 0\n"
              "queue 30 config pipe 3 weight 0 queue 10\n");
}

}  // namespace
