// The start-up check: as root both answers are yes; a process without CAP_NET_ADMIN gets one
// clear line for each, and nothing is changed to find out.
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/caps.h"
#include "tests/platform/linux/netns.h"

using namespace trelk;

namespace {

class CapsTest : public linuxtest::NetnsTest {};

TEST_F(CapsTest, RootMayChangeTheKernelAndNftablesAnswers) {
    CapsReport r = caps_check();
    EXPECT_TRUE(r.net_admin) << r.net_admin_message;
    EXPECT_TRUE(r.nftables) << r.nftables_message;
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.message().empty());
}

TEST_F(CapsTest, AProcessWithoutTheCapabilityIsToldSoBeforeAnythingChanges) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        CapsReport r = caps_check();
        std::string out = std::to_string(r.net_admin) + std::to_string(r.nftables) + std::to_string(r.ok()) +
                          "\n" + r.net_admin_message + "\n" + r.nftables_message + "\n" + r.message();
        ssize_t w = write(fds[1], out.data(), out.size());
        _exit(w == static_cast<ssize_t>(out.size()) ? 0 : 4);
    }
    close(fds[1]);
    std::string got;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_EQ(got.substr(0, 4), "000\n");
    EXPECT_NE(got.find("needs CAP_NET_ADMIN"), std::string::npos) << got;
    EXPECT_NE(got.find("nftables cannot be reached without CAP_NET_ADMIN"), std::string::npos) << got;
    // The complaint handed to the start-up is the capability one, the root cause.
    EXPECT_EQ(got.substr(got.rfind('\n') + 1), got.substr(4, got.find('\n', 4) - 4));
}

}  // namespace
