// The Linux kernel channel under the daemon's load, in a private network namespace (needs root):
//   - programming N clients the way the daemon does (two pipes and two rules each, through the
//     interpreter): total time, and p50/p99 of one client's four lines, as the table grows;
//   - beside it, the way a shell script would: one nft process per rule (its counter, its map
//     entries), timed on a table of the same size that was loaded in one batch beforehand;
//   - one accounting pass over N clients: as the daemon's pass reads it today (show, show, zero
//     through the interpreter), and as one read-and-zero of both counters per client.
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

#include "core/log.h"
#include "ipfw/ipfw.h"
#include "platform/linux/nft_plane.h"
#include "platform/model/kernel_model.h"
#include "platform/platform.h"

using namespace trelk;

using Clock = std::chrono::steady_clock;

namespace {

double us(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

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

// One nft process per rule, as a shell script would program a client's rule (its counter and its
// entries in an address map), on a table of n clients loaded in one batch first: the time of
// one such process at that size.
void shell_way(int n) {
    std::string f = "table inet shell {\n map up { type ipv4_addr : counter; }\n";
    f += " map upc { type ipv4_addr : mark; }\n";
    f += " chain forward { type filter hook forward priority 10; counter name ip saddr map @up; }\n}\n";
    for (int i = 0; i < n; ++i) f += "add counter inet shell c" + std::to_string(i) + "\n";
    for (int i = 0; i < n; ++i)
        f += "add element inet shell up { " + addr_of(i) + " : \"c" + std::to_string(i) + "\" }\n";
    FILE* p = popen("nft -f -", "w");
    fputs(f.c_str(), p);
    pclose(p);
    std::vector<double> t;
    for (int k = 0; k < 10; ++k) {
        const std::string a = addr_of(n + k), c = "c" + std::to_string(n + k);
        auto t0 = Clock::now();
        std::string cmd = "nft 'add counter inet shell " + c + "; add element inet shell up { " + a +
                          " : \"" + c + "\" }; add element inet shell upc { " + a + " : 0x10001 }'";
        if (system(cmd.c_str()) != 0) fprintf(stderr, "nft failed\n");
        t.push_back(us(t0, Clock::now()));
    }
    printf("clients %6d: one rule by one nft process p50 %.0f us (a client: two rules)\n", n, pct(t, 0.5));
    if (system("nft delete table inet shell") != 0) fprintf(stderr, "nft delete failed\n");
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
    auto plane = NftDataPlane::open(&err);
    if (!plane) {
        fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    auto model = std::make_shared<KernelModel>(*plane);
    platform_set_kernel(model);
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
            run("ipfw -q add " + std::to_string(100 + f) + " set 2 pipe " + std::to_string(f + 1) +
                " ip from " + a + " to any");
            run("ipfw -q add " + std::to_string(101 + f) + " set 2 pipe " + std::to_string(f + 2) +
                " ip from any to " + a);
            adds.push_back(us(c0, Clock::now()));
        }
        double total = us(s0, Clock::now()) / 1e6;
        printf("clients %6d: added %6zu in %7.2f s, per client p50 %7.0f us p99 %7.0f us\n", n, adds.size(),
               total, pct(adds, 0.5), pct(adds, 0.99));
        // One accounting pass: each client's two counters read, then zeroed.
        auto a0 = Clock::now();
        for (int i = 0; i < n; ++i) {
            uint64_t up = 0, down = 0;
            ipfw_counter(100 + 2 * i, &up);
            ipfw_counter(101 + 2 * i, &down);
            run("ipfw zero " + std::to_string(100 + 2 * i) + " " + std::to_string(101 + 2 * i));
        }
        printf("clients %6d: one accounting pass (show, show, zero) %.3f s\n", n, us(a0, Clock::now()) / 1e6);
        // The same pass as one read-and-zero per client.
        KernelImage img;
        plane->load(&img);
        std::vector<RuleId> ids;
        for (const auto& r : img.rules) ids.push_back(r.id);
        auto t1 = Clock::now();
        RuleCounters two[2];
        for (size_t i = 0; i + 2 < ids.size(); i += 2)
            plane->counters_take(std::span(ids).subspan(i, 2), two, false);
        printf("clients %6d: one accounting pass (read and zero) %.3f s\n", n, us(t1, Clock::now()) / 1e6);
        shell_way(n);
        fflush(stdout);
    }
    printf("total %.1f s\n", us(t0, Clock::now()) / 1e6);
    return 0;
}
