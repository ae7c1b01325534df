// Inputs the fuzz targets found that the simulated platform mishandled, each kept as the
// record or message that showed it, through the public kernel channel and neighbour table.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel.h"
#include "platform/neighbour.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "platform/records.h"

using namespace trelk;

namespace {

std::vector<uint8_t> from_hex(const char* hex) {
    std::vector<uint8_t> out;
    for (const char* p = hex; p[0] && p[1]; p += 2) {
        while (*p == ' ') ++p;
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    }
    return out;
}

class FuzzFindings : public ::testing::Test {
protected:
    void SetUp() override {
        std::string err;
        ASSERT_EQ(platform_open("sim", &err), 0) << err;
    }
};

// A rule in set 83: sets are bits of a 32-bit mask, so the matcher shifted by 83 (undefined
// behaviour) when a packet met the rule. The kernel refuses the record instead.
TEST_F(FuzzFindings, RuleInASetPastTheReservedOneIsRefused) {
    struct Row {
        const char* record;  // header (rulenum 100, set as given), then O_COUNT
        int rc;
    };
    const Row rows[] = {
        {"00000000 00000000 0000 0100 6400 53 00 0000000000000000 0000000000000000 00000000 30010000", -1},
        {"00000000 00000000 0000 0100 6400 20 00 0000000000000000 0000000000000000 00000000 30010000", -1},
        {"00000000 00000000 0000 0100 6400 ff 00 0000000000000000 0000000000000000 00000000 30010000", -1},
        {"00000000 00000000 0000 0100 6400 1e 00 0000000000000000 0000000000000000 00000000 30010000", 0},
    };
    for (const Row& r : rows) {
        std::vector<uint8_t> rec = from_hex(r.record);
        ASSERT_EQ(rec.size(), 40u);
        socklen_t len = static_cast<socklen_t>(rec.size());
        errno = 0;
        EXPECT_EQ(platform_kernel().get(IP_FW_ADD, rec.data(), &len), r.rc) << r.record;
        if (r.rc != 0) EXPECT_EQ(errno, EINVAL) << r.record;
    }
    SimPacket p;
    p.src = "10.0.0.5";
    p.dst = "192.0.2.1";
    std::string verdict;
    EXPECT_EQ(platform_sim()->inject(p, &verdict), 0);
    EXPECT_EQ(verdict, "accept");
}

// RTM_ADD whose link address claims a 44-character interface name before a 6-byte MAC: the
// MAC was read from past the end of sdl_data. Such a message is malformed and refused.
TEST_F(FuzzFindings, StaticEntryWhoseMacLiesPastTheLinkAddressIsRefused) {
    const char* msg =
        // rt_msghdr_fb: msglen 164, version 5, RTM_ADD, flags HOST|STATIC, addrs DST|GATEWAY
        "a400 05 01 0000 0000 04080000 03000000 00000000 01000000 00000000 00000000 04000000"
        "00000000000000000000000000000000000000000000000000000000"
        "00000000000000000000000000000000000000000000000000000000"
        // sockaddr_inarp 10.0.0.9
        "10 02 0000 0a000009 00000000 0000 0000"
        // sockaddr_dl: len 54, AF_LINK, index 1, ether, nlen 44, alen 6
        "36 12 0100 06 2c 06 00"
        "00000000000000000000000000000000000000000000000000000000000000000000000000000000"
        "001122334455"
        "0000";
    std::vector<uint8_t> m = from_hex(msg);
    ASSERT_EQ(m.size(), 164u);
    NeighbourTable& t = platform_neighbours();
    ASSERT_EQ(t.open_socket(), 0);
    std::vector<uint8_t> answer(RT_MSG_SPACE);
    size_t anslen = answer.size();
    errno = 0;
    EXPECT_EQ(t.route(m.data(), m.size(), answer.data(), &anslen), -1);
    EXPECT_EQ(errno, EINVAL);
    t.close_socket();
    std::vector<SimNeighbour> entries;
    ASSERT_EQ(platform_sim()->arp_list(&entries), 0);
    for (const auto& e : entries) EXPECT_NE(e.ip, "10.0.0.9");
}

// A rule whose interface name is not UTF-8 ("recv" followed by bytes 65 ff 6d): the state's
// JSON dump threw, and a served host (trelk-sim serve, or a daemon serving its own) ended on
// the uncaught exception when asked for its state. The state is dumped, the name readable.
TEST_F(FuzzFindings, StateOfARuleWithAnInterfaceNameThatIsNotUtf8) {
    std::vector<uint8_t> rec = from_hex(
        // header: act_ofs 6, cmd_len 7, rulenum 100, set 0
        "00000000 00000000 0600 0700 6400 00 00 0000000000000000 0000000000000000 00000000"
        // O_RECV by name "e\xffm", then O_COUNT
        "11060000 00000000 65ff6d00000000000000000000000000"
        "30010000");
    ASSERT_EQ(rec.size(), 64u);
    socklen_t len = static_cast<socklen_t>(rec.size());
    ASSERT_EQ(platform_kernel().get(IP_FW_ADD, rec.data(), &len), 0);
    std::string json;
    EXPECT_EQ(platform_sim()->state(&json), 0);
    EXPECT_NE(json.find("\"rules\""), std::string::npos);
    EXPECT_NE(json.find("e\xef\xbf\xbdm"), std::string::npos) << json;  // U+FFFD for the stray byte
}

}  // namespace
