#include "control/reports.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/lifecycle.h"
#include "core/lock.h"
#include "registry/queues.h"

namespace trelk {

namespace {
constexpr const char* EMPTY_REPLY = "+OK\n#END#\n";
}

int format_client_line(const utableuser& u, char* buf, size_t size) {
    int n = snprintf(buf, size, "%d|%s|%s|%s|%d|%d|%d|%d|%d|%llu|%llu|%d|%d|%d|%d\n",
                     static_cast<int>(u.client_id), u.login, u.ip_addr, u.mac_addr,
                     static_cast<int>(u.product), static_cast<int>(u.bandwidth_up),
                     static_cast<int>(u.bandwidth_down), static_cast<int>(u.nat),
                     static_cast<int>(u.dashboard), static_cast<unsigned long long>(u.counter_up),
                     static_cast<unsigned long long>(u.counter_down), static_cast<int>(u.ap),
                     static_cast<int>(u.hotspot), static_cast<int>(u.network), static_cast<int>(u.activity));
    if (n < 0) {
        if (size > 0) buf[0] = '\0';
        return 0;
    }
    return static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

void showusers(Transport& t) {
    // The lines are taken under the lock and sent after it, so a slow front end never holds
    // up the accounting pass or other sessions.
    std::vector<std::string> lines;
    {
        LockGuard ulock(&LockUTable);
        if (CurrentUsers > 0) {
            lines.reserve(static_cast<size_t>(CurrentUsers));
            char line[REPORT_LINE_SIZE];
            for (int i = ut_next_used(0); i >= 0; i = ut_next_used(i + 1)) {
                int n = format_client_line(ut_record(i), line, sizeof line);
                lines.emplace_back(line, static_cast<size_t>(n));
            }
        }
    }
    if (lines.empty()) {
        t.puts(EMPTY_REPLY);
        return;
    }
    t.puts("+OK\n");
    for (const auto& l : lines) t.puts(l.c_str());
    t.puts("#END#\n");
}

void infousers(Transport& t) {
    // The lines and the totals they hand over are taken under the lock and sent after it: a peer
    // that does not read holds up nobody but itself. What a line hands over is set aside in the
    // record meanwhile (handing_up/down), so that an info running at the same time hands over only
    // the bytes counted since; once the line reached the transport whole, that much is taken from
    // the totals (never a reset: the pass may have added since), and a line that did not give
    // its bytes back to the next info.
    struct Handover {
        int slot;
        uint64_t serial;
        uint64_t up;
        uint64_t down;
        std::string line;
    };
    std::vector<Handover> lines;
    {
        LockGuard ulock(&LockUTable);
        if (CurrentUsers > 0) {
            lines.reserve(static_cast<size_t>(CurrentUsers));
            const uint32_t now = static_cast<uint32_t>(time(nullptr));
            char line[REPORT_LINE_SIZE];
            for (int i = ut_next_used(0); i >= 0; i = ut_next_used(i + 1)) {
                utableuser& u = ut_record(i);
                const uint64_t up = u.counter_up - u.handing_up;
                const uint64_t down = u.counter_down - u.handing_down;
                if (up + down != 0) u.activity = now;
                u.handing_up += up;
                u.handing_down += down;
                utableuser shown = u;
                shown.counter_up = up;
                shown.counter_down = down;
                int n = format_client_line(shown, line, sizeof line);
                lines.push_back({i, u.serial, up, down, std::string(line, static_cast<size_t>(n))});
            }
        }
    }
    if (lines.empty()) {
        t.puts(EMPTY_REPLY);
        return;
    }
    t.puts("+OK\n");
    std::vector<bool> whole(lines.size(), false);
    for (size_t k = 0; k < lines.size(); ++k) whole[k] = t.puts(lines[k].line.c_str()) == 1;
    t.puts("#END#\n");
    LockGuard ulock(&LockUTable);
    for (size_t k = 0; k < lines.size(); ++k) {
        const Handover& h = lines[k];
        // The record may have gone meanwhile, and its slot may hold another one now.
        utableuser* u = ut_record_if(h.slot, h.serial);
        if (u == nullptr) continue;
        u->handing_up -= h.up;
        u->handing_down -= h.down;
        if (!whole[k]) continue;
        u->counter_up -= h.up;
        u->counter_down -= h.down;
    }
}

int showuser(int client, int product, Transport& t) {
    char reply[REPORT_LINE_SIZE + 16];
    {
        LockGuard ulock(&LockUTable);
        const int slot = ut_find(client, product);
        if (slot < 0) return 0;
        utableuser& u = ut_record(slot);
        get_macaddr(u.ip_fw, u.mac_addr);
        char line[REPORT_LINE_SIZE];
        format_client_line(u, line, sizeof line);
        snprintf(reply, sizeof reply, "+OK\n%s#END#\n", line);
    }
    t.puts(reply);
    return 1;
}

void showstatistics(Transport& t) {
    unsigned groups = 0, queues = 0;
    int current, max_groups, max_queues, max_users;
    {
        LockGuard ulock(&LockUTable);
        current = CurrentUsers;
        max_users = MaxUsers;
        LockGuard qlock(&LockQTable);
        if (queuestable != nullptr) {
            groups = queuestable->groups;
            queues = queuestable->queues;
        }
        max_groups = MaxGroupsOfQueues;
        max_queues = MaxQueuesInGroup;
    }
    uint32_t up = static_cast<uint32_t>(time(nullptr)) - sysUptime;
    unsigned day = up / 86400;
    unsigned hour = up / 3600;
    if (hour > 23) hour %= 24;
    unsigned minute = up / 60;
    if (minute > 59) minute %= 60;
    unsigned second = up % 60;
    char uptime[64];
    snprintf(uptime, sizeof uptime, "%dd:%dh:%dm:%ds", static_cast<int>(day), static_cast<int>(hour),
             static_cast<int>(minute), static_cast<int>(second));
    char reply[512];
    snprintf(reply, sizeof reply,
             "+OK\nNumber of group: %d\tNumber of queues: %d\t Number of clients: %d\nMax groups: %d\t Max "
             "queues: %d\t MaxClients: %d\nUptime:%s\n%s\n",
             static_cast<int>(groups), static_cast<int>(queues), current, max_groups, max_queues, max_users,
             uptime, "#END#");
    t.puts(reply);
}

void showconfig(char* out, size_t size) {
    int max_users;
    {
        LockGuard ulock(&LockUTable);
        max_users = MaxUsers;
    }
    snprintf(out, size, "+OK\ntrelk_port=%d\ntrelk_maxusers=%d\ntrelk_mode=%d\ntrelk_staticarp=%d\n%s\n",
             cfgServerPort.load(), max_users, cfgRunMode.load(), cfgStaticArp.load(), "#END#");
}

void showcurclients(char* out, size_t size) {
    int current;
    {
        LockGuard ulock(&LockUTable);
        current = CurrentUsers;
    }
    snprintf(out, size, "+OK\n%d\n%s\n", current, "#END#");
}

void showmaxclients(char* out, size_t size) {
    int max_users;
    {
        LockGuard ulock(&LockUTable);
        max_users = MaxUsers;
    }
    snprintf(out, size, "+OK\n%d\n%s\n", max_users, "#END#");
}

}  // namespace trelk
