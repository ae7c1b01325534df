// The lab (scripts/lab) for tests that run the real binaries in it: made under a prefix of the
// test's own, so it never meets a lab a person has up, and removed by a guardian process when the
// test ends or this process dies, whatever happened. Plus a guard that puts the calling thread
// (and so every process it starts) into one of the lab's namespaces.
//
//   linuxtest::LabUp lab("tdsh" + std::to_string(getpid()), TRELK_LAB_SCRIPT);
//   ASSERT_TRUE(lab.ok()) << lab.why();
//   linuxtest::InNamespace in(lab.ns("gw"));      // until the guard goes
//   sh(lab.in("cl") + "ping -c 1 10.77.2.2");      // "ip netns exec PREFIX-cl ..."
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/platform/linux/netns.h"

namespace linuxtest {

// This thread in a named network namespace (/run/netns/NAME) until the guard goes.
class InNamespace {
public:
    explicit InNamespace(const std::string& name) {
        saved_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = saved_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0) ::close(fd);
    }
    ~InNamespace() {
        if (saved_ < 0) return;
        if (ok_) (void)!setns(saved_, CLONE_NEWNET);
        ::close(saved_);
    }
    InNamespace(const InNamespace&) = delete;
    InNamespace& operator=(const InNamespace&) = delete;
    bool ok() const { return ok_; }

private:
    int saved_ = -1;
    bool ok_ = false;
};

// scripts/lab up under PREFIX for the life of this object; down when it goes. The guardian waits
// for the end of a pipe only this process holds (close-on-exec, so no child keeps it open), then
// runs "scripts/lab down", which also ends every process still inside the lab's namespaces.
class LabUp {
public:
    LabUp(std::string prefix, std::string script) : prefix_(std::move(prefix)), script_(std::move(script)) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            why_ = "pipe2 failed";
            return;
        }
        guardian_ = fork();
        if (guardian_ < 0) {
            ::close(p[0]);
            ::close(p[1]);
            why_ = "fork failed";
            return;
        }
        if (guardian_ == 0) {
            ::close(p[1]);
            char c;
            while (read(p[0], &c, 1) > 0) {
            }
            const int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            setenv("TRELK_LAB_PREFIX", prefix_.c_str(), 1);
            execlp("bash", "bash", script_.c_str(), "down", static_cast<char*>(nullptr));
            _exit(127);
        }
        ::close(p[0]);
        guardian_pipe_ = p[1];
        if (sh("TRELK_LAB_PREFIX=" + prefix_ + " bash " + script_ + " up") != 0)
            why_ = "scripts/lab up failed";
    }
    ~LabUp() {
        if (guardian_ <= 0) return;
        ::close(guardian_pipe_);
        waitpid(guardian_, nullptr, 0);
    }
    LabUp(const LabUp&) = delete;
    LabUp& operator=(const LabUp&) = delete;

    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    const std::string& prefix() const { return prefix_; }
    std::string ns(const std::string& role) const { return prefix_ + "-" + role; }
    // The prefix of a shell command run in one of the namespaces.
    std::string in(const std::string& role) const { return "ip netns exec " + ns(role) + " "; }

private:
    std::string prefix_, script_, why_;
    pid_t guardian_ = -1;
    int guardian_pipe_ = -1;
};

// The client lines of a control reply, by client id (their 15 fields each).
inline std::map<std::string, std::vector<std::string>> client_lines(const std::string& reply) {
    std::map<std::string, std::vector<std::string>> m;
    std::istringstream in(reply);
    for (std::string line; std::getline(in, line);) {
        if (line.find('|') == std::string::npos) continue;
        std::vector<std::string> f;
        std::istringstream l(line);
        for (std::string x; std::getline(l, x, '|');) f.push_back(x);
        if (f.size() == 15) m[f[0]] = f;
    }
    return m;
}

// Takes the lab down (its guardian does it) and checks that none of its namespaces is left.
inline void take_down(std::unique_ptr<LabUp>& lab) {
    if (!lab) return;
    const std::string prefix = lab->prefix();
    lab.reset();
    EXPECT_NE(sh("ip netns list | grep -q '^" + prefix + "-'"), 0) << "namespaces left behind";
}

// Whether a control reply is "+OK".
inline bool reply_ok(const std::string& reply) { return reply.rfind("+OK\n", 0) == 0; }

}  // namespace linuxtest
