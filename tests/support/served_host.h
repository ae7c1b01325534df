// A simulated host served by the real "trelk-sim serve" on a socket in a temporary directory,
// for the life of one object, with runners for trelk-sim and trelk-ipfw pointed at it. For
// end-to-end tests of the tools; link trelk_testsupport.
//
//   trelk::test::ServedHost h;
//   ASSERT_TRUE(h.up());
//   auto [rc, out] = h.ipfw("--list");       // trelk-ipfw --platform sim:<socket> --list
//   auto [rc2, out2] = h.sim("show");        // trelk-sim --socket <socket> show
//   h.err();                                 // standard error of the last run
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/temp_dir.h"
#include "tests/support/trelk_test.h"

namespace trelk::test {

class ServedHost {
public:
    ServedHost() : sock_(dir_.file("host.sock")) {
        pid_ = ::fork();
        if (pid_ == 0) {
            std::string b = bin_path("trelk-sim");
            ::execl(b.c_str(), b.c_str(), "serve", "--socket", sock_.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        auto until = std::chrono::steady_clock::now() + kWait;
        while (!answers() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~ServedHost() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    ServedHost(const ServedHost&) = delete;
    ServedHost& operator=(const ServedHost&) = delete;

    // Whether the host answers at its socket.
    bool up() const { return pid_ > 0 && answers(); }
    const std::string& socket() const { return sock_; }

    // trelk-sim --socket <socket> ARGS, and trelk-ipfw --platform sim:<socket> ARGS (the
    // arguments as the shell reads them): exit status and standard output.
    std::pair<int, std::string> sim(const std::string& args) const {
        return run(bin_path("trelk-sim") + " --socket " + sock_ + " " + args + " 2>" + dir_.file("err"));
    }
    std::pair<int, std::string> ipfw(const std::string& args) const {
        return run(bin_path("trelk-ipfw") + " --platform sim:" + sock_ + " " + args + " 2>" +
                   dir_.file("err"));
    }
    std::string err() const { return read_file(dir_.file("err")); }

private:
    bool answers() const {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strncpy(a.sun_path, sock_.c_str(), sizeof a.sun_path - 1);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    TempDir dir_;
    std::string sock_;
    pid_t pid_ = -1;
};

}  // namespace trelk::test
