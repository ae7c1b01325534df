// Choosing the platform from the opener table: the names it knows, those it refuses and how.
#include "platform/kernel.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"

#include <gtest/gtest.h>

#include <string>

TEST(PlatformOpen, RefusalsNameWhatIsWrong) {
    struct Case {
        const char* spec;
        const char* err;
    } cases[] = {
        {"linux", "platform linux is not available yet"},
        {"sim:", "platform sim: needs a socket path"},
        {"bsd", "unknown platform bsd (sim, sim:PATH)"},
        {"simulated", "unknown platform simulated (sim, sim:PATH)"},
        {"", "unknown platform  (sim, sim:PATH)"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_EQ(platform_open(c.spec, &err), -1) << c.spec;
        EXPECT_EQ(err, c.err);
    }
}

TEST(PlatformOpen, SimOpensAFreshHostOfThisProcess) {
    std::string err;
    ASSERT_EQ(platform_open("sim", &err), 0) << err;
    SimControl* first = platform_sim();
    ASSERT_NE(first, nullptr);
    int step = 0;
    size_t len = sizeof step;
    ASSERT_EQ(platform_kernel().sysctl("net.inet.ip.fw.autoinc_step", &step, &len, nullptr, 0), 0);
    EXPECT_EQ(step, 100);
    // A refused name leaves the platform as it was.
    EXPECT_EQ(platform_open("linux", &err), -1);
    EXPECT_EQ(platform_sim(), first);
}
