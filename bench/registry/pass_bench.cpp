// One accounting pass in process, on the in-process simulated host: the pass as the daemon runs
// it (the MACs refreshed a slice of records at a time, then the counters of the block of rules
// read and zeroed a range at a time, one kernel call and one hold of the table each), beside the per-record readout it replaced (two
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
// kernel for its one rule) and the two rules zeroed. What it reads is summed here: the table's
// totals are the table's to keep.
uint64_t per_record_pass(const ClientTable& table) {
    const FwNumbers fw = table.numbers();
    uint64_t bytes = 0;
    for (const utableuser& u : table.records()) {
        char mac[UT_MAC_SIZE] = {};
        get_macaddr(u.ip_fw, mac);
        uint64_t up = 0, down = 0;
        get_counters(fw, static_cast<int>(u.firewall_id), &up, &down);
        clear_counters(fw, static_cast<int>(u.firewall_id));
        bytes += up + down;
    }
    return bytes;
}

// The pass's taking of the counters of the whole block, a range at a time (take_counters, with
// the repair of what the ranges lack).
double counters_hold(ClientTable& table) {
    auto t = Clock::now();
    table.take_counters();
    return seconds_since(t);
}

// The pass with every counter read through a listing of the whole dump.
uint64_t naive_pass(const ClientTable& table) {
    const FwNumbers fw = table.numbers();
    uint64_t bytes = 0;
    for (const utableuser& u : table.records()) {
        char mac[UT_MAC_SIZE] = {};
        get_macaddr(u.ip_fw, mac);
        for (int k = 0; k < 2; ++k) {
            char line[64];
            snprintf(line, sizeof line, "ipfw show %d", fw.start + static_cast<int>(u.firewall_id) + k);
            uint64_t v = 0;
            ipfw_exec_counter(line, &v, nullptr);
            bytes += v;
        }
        clear_counters(fw, static_cast<int>(u.firewall_id));
    }
    return bytes;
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
        char flush[] = "ipfw -q flush";
        ipfw_exec(flush);
        char pflush[] = "ipfw -q pipe flush";
        ipfw_exec(pflush);
        Settings s;
        s.cfgMaxUsers = n;
        SettingsCell settings(s);
        ClientTable table(settings);
        if (table.create_user_table(1) != 1) {
            fprintf(stderr, "no table of %d clients\n", n);
            return 1;
        }
        auto t = Clock::now();
        for (int i = 0; i < n; ++i) {
            char ip[32], login[32];
            snprintf(ip, sizeof ip, "10.%d.%d.%d", i / (254 * 254), (i / 254) % 254, i % 254 + 1);
            snprintf(login, sizeof login, "user%d", i + 1);
            table.ut_add(i + 1, login, ip, 1, 1, 512, 2048, 0, 1, 0, 0, 0);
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
        ut_account(table);
        double pass_s = seconds_since(t);
        double hold_s = counters_hold(table);
        t = Clock::now();
        per_record_pass(table);
        double per_record_s = seconds_since(t);
        double naive_s = -1;
        if (naive) {
            t = Clock::now();
            naive_pass(table);
            naive_s = seconds_since(t);
        }
        printf(
            "clients %6d | %d adds in %.3f s | pass %.3f s (counters, range by range, %.4f s) | per-record "
            "readout %.3f s | naive whole-dump readout %.3f s\n",
            n, table.current_users(), add_s, pass_s, hold_s, per_record_s, naive_s);
        fflush(stdout);
    }
    return 0;
}
