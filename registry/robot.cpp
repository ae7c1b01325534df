#include "registry/robot.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "arp/arp.h"
#include "core/conf.h"
#include "core/lock.h"
#include "core/metrics.h"
#include "core/misc.h"
#include "ipfw/ipfw.h"
#include "registry/firewall.h"
#include "registry/usertable.h"

namespace trelk {

namespace {

// Refreshes the MAC of the first used slot at or after *next under one hold of LockUTable (an ARP
// look-up reads the whole ARP table, so each record has a hold of its own) and moves *next past
// it. False when no used slot is left.
bool refresh_next(int* next) {
    LockGuard ulock(&LockUTable);
    // The table may have grown since the last record: utable and MaxUsers are read afresh.
    const int i = ut_next_used(*next);
    if (i < 0) return false;
    utableuser& u = ut_record(i);
    char mac[UT_MAC_SIZE];
    memset(mac, 0, sizeof mac);
    get_macaddr(u.ip_fw, mac);
    if (cfgStaticArp && !strimatch(mac, "^FF:FF:FF:FF:FF:FF$") &&
        strimatch(u.mac_addr, "^FF:FF:FF:FF:FF:FF$")) {
        arp_static(u.ip_fw, mac);
    }
    memcpy(u.mac_addr, mac, sizeof u.mac_addr);
    *next = i + 1;
    return true;
}

// Adds what every record's two rules counted to its totals and zeroes them, with one kernel
// operation for the daemon's whole block of rules. That operation reads and zeroes at once, so a
// refusal adds nothing and zeroes nothing, and no byte counted in between is lost. The lock is
// held while the rule numbers are mapped to the records, so no add, del or mod moves a rule
// between the readout and its record.
void take_counters() {
    LockGuard ulock(&LockUTable);
    if (utable == nullptr || CurrentUsers <= 0) return;
    // From the first client's upload rule to the download rule of the top firewall id, which a
    // tariff change on a full table hands out; never the default rule.
    const int lo = cfgFwStart;
    const int hi = std::min(lo + 2 * MaxUsers + 1, 65534);
    if (lo > hi) return;
    std::vector<ipfw_rule_count> counts;
    if (takeFwCounters(lo, hi, &counts) != 0) return;
    // By rule number what the per-record readout ("ipfw show N") stored: where several rules share
    // a number, the bytes of the last one in kernel order.
    std::vector<uint64_t> bytes(static_cast<size_t>(hi - lo) + 1, 0);
    for (const auto& c : counts)
        if (c.rulenum >= lo && c.rulenum <= hi) bytes[static_cast<size_t>(c.rulenum - lo)] = c.bcnt;
    for (int i = ut_next_used(0); i >= 0; i = ut_next_used(i + 1)) {
        utableuser& u = ut_record(i);
        const size_t up = u.firewall_id;
        if (up + 1 < bytes.size()) {
            u.counter_up += bytes[up];
            u.counter_down += bytes[up + 1];
            metrics_client_bytes(u.client_id, u.product, bytes[up], bytes[up + 1]);
        }
    }
}

}  // namespace

void ut_account() {
    MetricsPassTimer timer;
    const auto started = std::chrono::steady_clock::now();
    int next = 0;
    int records = 0;
    while (refresh_next(&next)) ++records;
    take_counters();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    syslog_fmt(LOG_TYPE_DEBUG, "Accounting pass over %d records took %.3f s.", records, took);
}

void* trel_robot(void*) {
    for (;;) {
        // The pause is counted in whole seconds against the period as it stands each second,
        // so a reload that changes trelk_account_period takes effect during the pause.
        for (int slept = 0;; ++slept) {
            int period = cfgAccountPeriod.load();
            if (period <= 0) period = 30;
            if (slept >= period) break;
            sleep(1);
        }
        ut_account();
    }
    return nullptr;
}

int start_trel_robot() {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, trel_robot, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        syslog_msg(LOG_TYPE_ERR, "Cannot create trel_robot thread.");
        return 0;
    }
    return 1;
}

}  // namespace trelk
