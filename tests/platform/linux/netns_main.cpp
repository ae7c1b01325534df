// The Linux platform's tests need root and network namespaces; where either is missing they
// report a skip (exit 77) instead of passing. Listing the tests needs neither, so the build can
// discover them anywhere.
#include <sys/socket.h>
#include <sys/wait.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "tests/platform/linux/netns.h"

namespace linuxtest {

int sh(const std::string& cmd) {
    int st = std::system((cmd + " >/dev/null 2>&1").c_str());
    if (st == -1 || !WIFEXITED(st)) return -1;
    return WEXITSTATUS(st);
}

std::string sh_out(const std::string& cmd) {
    std::string out;
    struct Closer {
        void operator()(FILE* f) const { pclose(f); }
    };
    // Close-on-exec ("e"): a command another thread starts meanwhile (a server put in the
    // background) must not hold this pipe open, or this read would wait for that command's end.
    std::unique_ptr<FILE, Closer> p(popen((cmd + " 2>/dev/null").c_str(), "re"));
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

}  // namespace linuxtest

namespace {
// Whether a private network namespace with nftables can be had, tried in a child so this
// process stays where it is.
const char* missing_environment() {
    if (geteuid() != 0) return "not root";
    pid_t pid = fork();
    if (pid < 0) return "cannot fork";
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(1);
        int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
        _exit(fd < 0 ? 2 : 0);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFEXITED(st)) return "namespace probe failed";
    switch (WEXITSTATUS(st)) {
    case 0:
        return nullptr;
    case 1:
        return "network namespaces cannot be made here";
    default:
        return "no netfilter netlink in this kernel";
    }
}
}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!::testing::GTEST_FLAG(list_tests)) {
        if (const char* why = missing_environment()) {
            std::fprintf(stderr, "skipped: %s\n", why);
            return 77;
        }
    }
    return RUN_ALL_TESTS();
}
