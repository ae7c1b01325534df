// The Linux kernel channel under the daemon's load, in a private network namespace (needs root):
//   - programming N clients the way the daemon does (two pipes and two rules each, through the
//     interpreter): total time, and p50/p99 of one client's four lines, as the table grows;
//   - one accounting pass over N clients (read and zero both rules of each, as the daemon's pass
//     does), at each size.
// Prints figures only; sizes from the command line (default 1000 10000 30000).
#include <arpa/inet.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/misc.h"
#include "ipfw/ipfw.h"
#include "platform/platform.h"

using Clock = std::chrono::steady_clock;

namespace {

double us(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double, std::micro>(b - a).count(); }

int run(const std::string& line) {
    std::vector<char> b(line.begin(), line.end());
    b.push_back('\0');
    return ipfw_exec(b.data());
}

std::string addr_of(int i) {
    return "10." + std::to_string(100 + i / 65536) + "." + std::to_string((i / 256) % 256) + "." +
           std::to_string(i % 256);
}

double pct(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(atoi(argv[i]));
    if (sizes.empty()) sizes = {1000, 10000, 30000};
    if (unshare(CLONE_NEWNET) != 0) {
        perror("unshare(CLONE_NEWNET) (needs root)");
        return 1;
    }
    log_set_syslog(false);
    std::string err;
    if (platform_open("linux", &err) != 0) {
        fprintf(stderr, "platform linux: %s\n", err.c_str());
        return 1;
    }
    int have = 0;
    std::vector<double> adds;
    auto t0 = Clock::now();
    for (int n : sizes) {
        adds.clear();
        auto s0 = Clock::now();
        for (; have < n; ++have) {
            const int f = 2 * have;
            const std::string a = addr_of(have);
            auto c0 = Clock::now();
            run("ipfw -q pipe " + std::to_string(f + 1) + " config bw 512Kbit/s");
            run("ipfw -q pipe " + std::to_string(f + 2) + " config bw 2048Kbit/s");
            run("ipfw -q add " + std::to_string(100 + f) + " set 2 pipe " + std::to_string(f + 1) + " ip from " + a +
                " to any");
            run("ipfw -q add " + std::to_string(101 + f) + " set 2 pipe " + std::to_string(f + 2) + " ip from any to " +
                a);
            adds.push_back(us(c0, Clock::now()));
        }
        double total = us(s0, Clock::now()) / 1e6;
        printf("clients %6d: added %6zu in %7.2f s, per client p50 %7.0f us p99 %7.0f us\n", n, adds.size(), total,
               pct(adds, 0.5), pct(adds, 0.99));
        // One accounting pass: each client's two counters read, then zeroed.
        auto a0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            uint64_t up = 0, down = 0;
            ipfw_counter(100 + 2 * i, &up);
            ipfw_counter(101 + 2 * i, &down);
            run("ipfw zero " + std::to_string(100 + 2 * i) + " " + std::to_string(101 + 2 * i));
        }
        printf("clients %6d: one accounting pass %.3f s\n", n, us(a0, Clock::now()) / 1e6);
        fflush(stdout);
    }
    printf("total %.1f s\n", us(t0, Clock::now()) / 1e6);
    return 0;
}
