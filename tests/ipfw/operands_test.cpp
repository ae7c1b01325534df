// The operand helpers that no rule shows directly: prefix lengths, and single values read as
// numbers, service names or Ethernet type names.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ipfw/operands_int.h"

using namespace trelk;

namespace {

TEST(Contigmask, CountsLeadingOnesOnlyWhenNothingFollows) {
    const struct {
        std::vector<uint8_t> bytes;
        int len;
        int want;
    } rows[] = {
        {{0xff, 0xff, 0xff, 0x00}, 32, 24},
        {{0xff, 0xff, 0xff, 0xfe}, 32, 31},
        {{0xff, 0xff, 0xff, 0xff}, 32, 32},
        {{0x00, 0x00, 0x00, 0x00}, 32, 0},
        {{0xff, 0x00, 0xff, 0x00}, 32, -1},
        {{0xf0, 0x01}, 16, -1},
        {{0xf0, 0x01}, 15, 4},  // the stray bit lies beyond len
        {{0xff, 0xc0}, 10, 10},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.want);
        EXPECT_EQ(contigmask(r.bytes.data(), r.len), r.want);
    }
}

TEST(Strtoport, NumbersNamesAndEthernetTypes) {
    const struct {
        const char* text;
        int proto;
        int want;
        size_t used;  // characters taken
    } rows[] = {
        {"80", 6, 80, 2},
        {"0x50,81", 6, 80, 4},
        {"010-20", 6, 8, 3},
        {"ssh", 6, 22, 3},
        {"ssh-x", 6, 22, 3},
        {"nosuchservice", 6, 0, 0},
        {"", 6, 0, 0},
        {"-1", 6, 0, 0},
        {"arp,ip", IPFW_PROTO_ETHERTYPE, 0x0806, 3},
        {"vlan", IPFW_PROTO_ETHERTYPE, 0x8100, 4},
        {"pppoe\\_disc", IPFW_PROTO_ETHERTYPE, 0x8863, 11},
        {"pppoe_disc", IPFW_PROTO_ETHERTYPE, 0, 0},  // "_" ends a name unless escaped
        {"bogus", IPFW_PROTO_ETHERTYPE, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        std::string buf = r.text;
        char* end = nullptr;
        EXPECT_EQ(strtoport(buf.data(), &end, 0, r.proto), r.want);
        EXPECT_EQ(static_cast<size_t>(end - buf.data()), r.used);
    }
}

}  // namespace
