#include "registry/robot.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

#include "arp/arp.h"
#include "core/conf.h"
#include "core/lock.h"
#include "core/metrics.h"
#include "core/misc.h"
#include "registry/firewall.h"
#include "registry/usertable.h"

namespace {

// Handles the first used slot at or after *next under one hold of LockUTable and moves *next
// past it. Free slots are skipped within the same hold. False when no used slot is left.
bool account_next(int* next) {
    LockGuard ulock(&LockUTable);
    // The table may have grown since the last record: utable and MaxUsers are read afresh.
    const int i = ut_next_used(*next);
    if (i < 0) return false;
    utableuser& u = ut_record(i);
    char mac[UT_MAC_SIZE];
    memset(mac, 0, sizeof mac);
    get_macaddr(u.ip_addr, mac);
    if (cfgStaticArp && !strimatch(mac, "^FF:FF:FF:FF:FF:FF$") &&
        strimatch(u.mac_addr, "^FF:FF:FF:FF:FF:FF$")) {
        arp_static(u.ip_addr, mac);
    }
    memcpy(u.mac_addr, mac, sizeof u.mac_addr);
    // A rule that is missing (removed behind the daemon's back) adds nothing and its zeroing
    // is refused; the totals stay and the pass goes on with the next record.
    const uint64_t up = u.counter_up, down = u.counter_down;  // the metrics count what this pass adds
    get_counters(static_cast<int>(u.firewall_id), &u.counter_up, &u.counter_down);
    metrics_client_bytes(u.client_id, u.product, u.counter_up - up, u.counter_down - down);
    clear_counters(static_cast<int>(u.firewall_id));
    *next = i + 1;
    return true;
}

}  // namespace

void ut_account() {
    MetricsPassTimer timer;
    int next = 0;
    while (account_next(&next)) {
    }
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
