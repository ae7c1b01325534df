// One accounting pass in process, on the in-process simulated host: the pass as the daemon runs
// it (a MAC refresh per record, then the counters of the whole block of rules read and zeroed in
// one kernel call under one hold of the table), beside the per-record readout it replaced (two
// ranged reads and a zero for each record) and the naive readout that fetches the whole rule dump
// for every counter, which costs the square of the clients. Also the time the pass holds the
// table for the counters.
//
//   bench_registry_pass [--ranged-only] [--arp] [N ...]     (default 1000 10000)
//
// --ranged-only leaves out the naive readout. With --arp every client has a learnt ARP entry, so
// each MAC look-up walks a table as large as the client table.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/lock.h"
#include "ipfw/ipfw.h"
#include "platform/platform.h"
#include "platform/sim/sim.h"
#include "registry/firewall.h"
#include "registry/robot.h"
#include "registry/usertable.h"

using namespace trelk;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// The per-record readout: for each record, its two counters read one by one (each asking the
// kernel for its one rule) and the two rules zeroed.
void per_record_pass() {
    for (int i = 0;; ++i) {
        LockGuard g(&LockUTable);
        i = ut_next_used(i);
        if (i < 0) return;
        utableuser& u = ut_record(i);
        char mac[UT_MAC_SIZE] = {};
        get_macaddr(u.ip_fw, mac);
        get_counters(static_cast<int>(u.firewall_id), &u.counter_up, &u.counter_down);
        clear_counters(static_cast<int>(u.firewall_id));
    }
}

// The hold of the table in which the pass takes the counters of the whole block.
double counters_hold() {
    auto t = std::chrono::steady_clock::now();
    LockGuard g(&LockUTable);
    std::vector<ipfw_rule_count> counts;
    takeFwCounters(cfgFwStart, std::min(cfgFwStart + 2 * MaxUsers + 1, 65534), &counts);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The pass with every counter read through a listing of the whole dump.
void naive_pass() {
    for (int i = 0;; ++i) {
        LockGuard g(&LockUTable);
        i = ut_next_used(i);
        if (i < 0) return;
        utableuser& u = ut_record(i);
        char mac[UT_MAC_SIZE] = {};
        get_macaddr(u.ip_fw, mac);
        for (int k = 0; k < 2; ++k) {
            char line[64];
            snprintf(line, sizeof line, "ipfw show %d", cfgFwStart + static_cast<int>(u.firewall_id) + k);
            uint64_t v = 0;
            ipfw_exec_counter(line, &v, nullptr);
            (k == 0 ? u.counter_up : u.counter_down) += v;
        }
        clear_counters(static_cast<int>(u.firewall_id));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> sizes;
    bool naive = true;
    bool arp = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--ranged-only")
            naive = false;
        else if (std::string(argv[i]) == "--arp")
            arp = true;
        else
            sizes.push_back(atoi(argv[i]));
    }
    if (sizes.empty()) sizes = {1000, 10000};
    for (int n : sizes) {
        ut_destroy();
        char flush[] = "ipfw -q flush";
        ipfw_exec(flush);
        char pflush[] = "ipfw -q pipe flush";
        ipfw_exec(pflush);
        cfgMaxUsers = n;
        create_user_table(1);
        auto t = Clock::now();
        for (int i = 0; i < n; ++i) {
            char ip[32], login[32];
            snprintf(ip, sizeof ip, "10.%d.%d.%d", i / (254 * 254), (i / 254) % 254, i % 254 + 1);
            snprintf(login, sizeof login, "user%d", i + 1);
            ut_add(i + 1, login, ip, 1, 1, 512, 2048, 0, 1, 0, 0, 0);
            if (arp) {
                SimNeighbour nb;
                nb.ip = ip;
                char mac[32];
                snprintf(mac, sizeof mac, "02:00:%02x:%02x:%02x:%02x", (i >> 24) & 255, (i >> 16) & 255,
                         (i >> 8) & 255, i & 255);
                nb.mac = mac;
                platform_sim()->arp_add(nb);
            }
        }
        double add_s = seconds_since(t);
        t = Clock::now();
        ut_account();
        double pass_s = seconds_since(t);
        double hold_s = counters_hold();
        t = Clock::now();
        per_record_pass();
        double per_record_s = seconds_since(t);
        double naive_s = -1;
        if (naive) {
            t = Clock::now();
            naive_pass();
            naive_s = seconds_since(t);
        }
        printf(
            "clients %6d | %d adds in %.3f s | pass %.3f s (counters under one hold of %.4f s) | per-record "
            "readout %.3f s | naive whole-dump readout %.3f s\n",
            n, CurrentUsers, add_s, pass_s, hold_s, per_record_s, naive_s);
        fflush(stdout);
    }
    return 0;
}
