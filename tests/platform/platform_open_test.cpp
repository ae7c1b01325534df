// Choosing the platform from the opener table: the names it knows, those it refuses and how.
#include "platform/kernel.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

TEST(PlatformOpen, RefusalsNameWhatIsWrong) {
    struct Case {
        const char* spec;
        const char* err;
    } cases[] = {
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
    EXPECT_EQ(platform_open("sim:", &err), -1);
    EXPECT_EQ(platform_sim(), first);
}

// "linux" is the running kernel; this process must not change the host's, so it asks in a child
// that has given up CAP_NET_ADMIN: the start is refused before anything is made, with one line
// saying what is missing (or, in a build without the Linux platform, that it is not built in).
TEST(PlatformOpen, LinuxIsRefusedWithoutTheRightToChangeTheKernel) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &hdr, data) != 0) _exit(2);
        data[CAP_TO_INDEX(CAP_NET_ADMIN)].effective &= ~CAP_TO_MASK(CAP_NET_ADMIN);
        if (syscall(SYS_capset, &hdr, data) != 0) _exit(2);
        std::string err;
        int rc = platform_open("linux", &err);
        ssize_t w = write(fds[1], err.data(), err.size());
        (void)w;
        _exit(rc == -1 ? 0 : 1);
    }
    close(fds[1]);
    std::string said;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0) << said;
    EXPECT_TRUE(said.find("CAP_NET_ADMIN") != std::string::npos ||
                said.find("not built in") != std::string::npos)
        << said;
    EXPECT_EQ(said.find('\n'), std::string::npos) << said;
}
