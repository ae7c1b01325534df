// Shared by the Linux platform's tests: each test runs in a private network namespace of its own
// (made in SetUp, gone with the process or the next test's namespace), so nothing it creates can
// meet the host's own interfaces, tables or neighbours, and its traffic stays inside.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace linuxtest {

// The exit status of a shell command (-1 when it could not be run).
int sh(const std::string& cmd);
// Its standard output.
std::string sh_out(const std::string& cmd);
inline uint32_t ip(const char* s) {
    in_addr a{};
    inet_pton(AF_INET, s, &a);
    return a.s_addr;
}

class NetnsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET): " << strerror(errno);
        ASSERT_EQ(sh("ip link set lo up"), 0);
    }
};

}  // namespace linuxtest
