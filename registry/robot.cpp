#include "registry/robot.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <unordered_map>
#include <thread>
#include <vector>

#include "arp/arp.h"
#include "core/conf.h"
#include "core/lock.h"
#include "core/metrics.h"
#include "core/log.h"
#include "ipfw/ipfw.h"
#include "platform/platform.h"
#include "registry/firewall.h"
#include "registry/usertable.h"

namespace trelk {

namespace {

// How far the accounting thread's nice value lies below the daemon's.
constexpr int ROBOT_NICE = 10;

struct RobotArgs {
    ClientTable* table;
    const SettingsCell* settings;
};

// Thread body: sleep a period, one pass, forever.
void* trel_robot(void* arg) {
    const RobotArgs args = *std::unique_ptr<RobotArgs>(static_cast<RobotArgs*>(arg));
    // The bills are made on this thread: it goes ahead of the sessions' threads for the processor,
    // so that a control port kept busy by many front ends does not stretch a pass. Where the
    // system does not allow it (no CAP_SYS_NICE), the thread runs at the daemon's own priority.
    errno = 0;
    const int base = getpriority(PRIO_PROCESS, 0);
    if (errno != 0 || setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), std::max(-20, base - ROBOT_NICE)) != 0)
        syslog_fmt(LOG_TYPE_DEBUG, "The accounting thread runs at the daemon's priority: %s.", strerror(errno));
    DriftWatch* watch = platform_watch();
    using Clock = std::chrono::steady_clock;
    for (;;) {
        // The pause is counted in whole seconds against the period as it stands each second,
        // so a reload that changes trelk_account_period takes effect during the pause. Where the
        // platform hears that someone else changed the daemon's objects in the kernel, their
        // counters are taken and what is missing is put back at once (then at most five times a
        // second), before much traffic passes without its rules; the pass keeps its own time.
        for (int slept = 0;; ++slept) {
            int period = args.settings->get()->cfgAccountPeriod;
            if (period <= 0) period = 30;
            if (slept >= period) break;
            if (watch == nullptr) {
                sleep(1);
                continue;
            }
            const Clock::time_point second = Clock::now() + std::chrono::seconds(1);
            for (Clock::time_point t = Clock::now(); t < second; t = Clock::now()) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(second - t).count() + 1;
                if (!watch->wait(static_cast<int>(left))) continue;
                syslog_msg(LOG_TYPE_DEBUG, "The daemon's objects in the kernel were changed by someone else.");
                args.table->take_counters();
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        }
        ut_account(*args.table);
    }
    return nullptr;
}

}  // namespace

void ut_account(ClientTable& table) {
    MetricsPassTimer timer;
    const auto started = std::chrono::steady_clock::now();
    int next = 0;
    int records = 0;
    // One read of the ARP table serves every record's MAC; where it cannot be read, each record
    // looks its own up.
    ClientTable::ArpView arp;
    const bool whole = table.arp_table(&arp);
    for (int n; (n = table.refresh_macs(&next, whole ? &arp : nullptr)) > 0;) records += n;
    table.take_counters();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    syslog_fmt(LOG_TYPE_DEBUG, "Accounting pass over %d records took %.3f s.", records, took);
}

int start_trel_robot(ClientTable& table, const SettingsCell& settings) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    auto args = std::make_unique<RobotArgs>(RobotArgs{&table, &settings});
    int rc = pthread_create(&thread, &attr, trel_robot, args.get());
    pthread_attr_destroy(&attr);
    if (rc == 0) args.release();  // the thread owns it now
    if (rc != 0) {
        syslog_msg(LOG_TYPE_ERR, "Cannot create trel_robot thread.");
        return 0;
    }
    return 1;
}

}  // namespace trelk
