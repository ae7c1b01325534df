#include "registry/usertable.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "arp/arp.h"
#include "daemon/conf.h"
#include "daemon/lock.h"
#include "daemon/misc.h"
#include "registry/firewall.h"
#include "registry/queues.h"

utableuser* utable = nullptr;
int MaxUsers = 0;
int CurrentUsers = 0;

namespace {

// Owns the array utable points into; replaced whole when the table grows.
std::unique_ptr<utableuser[]> table_storage;

utableuser* allocate_slots(int n) {
    if (n <= 0) n = 1;
    // Value-initialised: every byte of every record starts at zero.
    return new (std::nothrow) utableuser[static_cast<size_t>(n)]();
}

void clear_numbers(utableuser& u, bool with_activity) {
    u.firewall_id = UT_NO_FWID;
    u.product = 0;
    u.bandwidth_up = 0;
    u.bandwidth_down = 0;
    u.aggregation = 0;
    u.nat = 0;
    u.dashboard = 0;
    u.ap = 0;
    u.hotspot = 0;
    u.network = 0;
    if (with_activity) u.activity = 0;
    u.counter_up = 0;
    u.counter_down = 0;
}

void release_slot(utableuser& u) {
    u.firewall_id = UT_NO_FWID;
    u.ip_addr[0] = '\0';
    u.login[0] = '\0';
    u.activity = 0;
}

}  // namespace

void ut_init(int flag) {
    if (utable == nullptr) return;
    for (int i = 0; i < MaxUsers; ++i) {
        utableuser& u = utable[i];
        if (flag == 1) {
            u.client_id = 0;
            clear_numbers(u, false);
        } else if (flag == 2 && u.client_id == 0) {
            clear_numbers(u, true);
        }
    }
}

void create_user_table(int attr) {
    if (attr == 1) {
        utableuser* fresh = allocate_slots(cfgMaxUsers);
        if (fresh == nullptr) {
            syslog_msg(LOG_TYPE_ERR, "Allocation memory for utableuser structure failed.");
            exit(1);
        }
        table_storage.reset(fresh);
        utable = fresh;
        MaxUsers = cfgMaxUsers;
        CurrentUsers = 0;
        QueueStart = cfgFwQueueStart;
        qt_dimensions(MaxUsers, &MaxGroupsOfQueues, &MaxQueuesInGroup);
        ut_init(1);
        if (create_queues_table(1) == 0) {
            syslog_msg(LOG_TYPE_ERR, "Creating queues table failed.");
            table_storage.reset();
            utable = nullptr;
            exit(1);
        }
        return;
    }
    if (attr != 2) return;

    LockGuard ulock(&LockUTable);
    if (MaxUsers < cfgMaxUsers) {
        utableuser* fresh = allocate_slots(cfgMaxUsers);
        if (fresh == nullptr) {
            syslog_msg(LOG_TYPE_ERR, "Allocation memory for new utableuser structure failed.");
            exit(1);
        }
        // Every record keeps its slot, firewall id, rules and totals.
        if (utable != nullptr) memcpy(fresh, utable, sizeof(utableuser) * static_cast<size_t>(MaxUsers));
        table_storage.reset(fresh);
        utable = fresh;
        if (create_queues_table(2) == 0) {
            syslog_msg(LOG_TYPE_ERR, "Creating new queues table failed.");
            table_storage.reset();
            utable = nullptr;
            exit(1);
        }
        MaxUsers = cfgMaxUsers;
        ut_init(2);
    }
    if (MaxUsers > cfgMaxUsers) {
        syslog_msg(LOG_TYPE_ERR, "Decreasing trelk_maxusers option on the fly is not supported.");
    }
}

void ut_destroy() {
    table_storage.reset();
    utable = nullptr;
    MaxUsers = 0;
    CurrentUsers = 0;
    qt_destroy();
}

int ut_is_in_table(int client_id, int product_id, const char* ipaddr) {
    int result = -1;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t prod = static_cast<uint32_t>(product_id);
    for (int i = 0; i < MaxUsers; ++i) {
        const utableuser& u = utable[i];
        if (u.client_id == 0) continue;
        if (strcmp(u.ip_addr, ipaddr) == 0) return 1;
        if (u.client_id == cid && u.product == prod) result = 0;
    }
    return result;
}

int ut_add(int client_id, const char* loginname, const char* ip, int product, int aggregation,
           int bandwidth_up, int bandwidth_down, int nat, int login, int ap, int hotspot, int network) {
    LockGuard ulock(&LockUTable);
    if (utable == nullptr || loginname == nullptr || ip == nullptr) return 0;
    // 0 marks a free slot, so such a client could never be found again; a name or address that
    // does not fit its field is refused rather than cut, so no record ever differs from its add.
    if (client_id == 0) return 0;
    if (strlen(loginname) >= UT_LOGIN_SIZE || strlen(ip) >= UT_IP_SIZE) return 0;

    int present = ut_is_in_table(client_id, product, ip);
    if (present == 1) return 0;
    if (CurrentUsers >= MaxUsers) return 0;
    if (present == 0 && login != 0) return 0;

    int slot = -1;
    for (int i = 0; i < MaxUsers; ++i) {
        if (utable[i].client_id == 0) {
            slot = i;
            break;
        }
    }
    if (slot < 0) return 0;

    utableuser& u = utable[slot];
    u.firewall_id = static_cast<uint32_t>(genFwId());
    snprintf(u.login, sizeof u.login, "%s", loginname);
    snprintf(u.ip_addr, sizeof u.ip_addr, "%s", ip);
    get_macaddr(ip, u.mac_addr);
    if (cfgStaticArp && !strimatch(u.mac_addr, "^FF:FF:FF:FF:FF:FF$")) {
        arp_static(u.ip_addr, u.mac_addr);
    }
    u.product = static_cast<uint32_t>(product);
    u.bandwidth_up = static_cast<uint32_t>(bandwidth_up);
    u.bandwidth_down = static_cast<uint32_t>(bandwidth_down);
    u.aggregation = static_cast<uint32_t>(aggregation);
    u.nat = static_cast<uint32_t>(nat);
    u.dashboard = static_cast<uint32_t>(login);
    u.ap = static_cast<uint32_t>(ap);
    u.hotspot = static_cast<uint32_t>(hotspot);
    u.network = static_cast<uint32_t>(network);
    u.activity = static_cast<uint32_t>(time(nullptr));
    u.counter_up = 0;
    u.counter_down = 0;

    int queue = 0;
    if (aggregation >= 2) {
        queue = qt_add(client_id, product, aggregation, bandwidth_up, bandwidth_down, ap);
        if (queue == -1) {
            syslog_msg(LOG_TYPE_ERR, "No available group of queue (MaxGroupOfQueue reached).");
            release_slot(u);
            return 0;
        }
    }
    addFwRules(static_cast<int>(u.firewall_id), u.ip_addr, bandwidth_up, bandwidth_down, nat, login, queue);

    u.client_id = static_cast<uint32_t>(client_id);
    CurrentUsers++;
    return 1;
}

int ut_del(int client_id, int product_id) {
    LockGuard ulock(&LockUTable);
    if (utable == nullptr || client_id == 0) return 0;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t prod = static_cast<uint32_t>(product_id);
    int found = 0;
    for (int i = 0; i < MaxUsers; ++i) {
        utableuser& u = utable[i];
        if (u.client_id != cid || u.product != prod) continue;
        u.client_id = 0;
        delFwRules(static_cast<int>(u.firewall_id), static_cast<int>(u.aggregation));
        qt_del(client_id, product_id);
        if (cfgStaticArp) arp_delete(u.ip_addr);
        release_slot(u);
        CurrentUsers--;
        found = 1;
    }
    return found;
}

int ut_mod(int client_id, int oldproduct_id, int newproduct_id, int aggregation, int bandwidth_up,
           int bandwidth_down) {
    LockGuard ulock(&LockUTable);
    if (utable == nullptr || client_id == 0) return 0;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t oldprod = static_cast<uint32_t>(oldproduct_id);
    int found = 0;
    // The client's places under the old product are given up once for the whole pair: were
    // they given up again for each further record, a change that keeps the product would take
    // away the places the earlier records had just been given.
    bool left_old_queues = false;
    for (int i = 0; i < MaxUsers; ++i) {
        utableuser& u = utable[i];
        if (u.client_id != cid || u.product != oldprod) continue;
        if (!left_old_queues) {
            qt_del(client_id, oldproduct_id);
            left_old_queues = true;
        }
        int queue = 0;
        if (aggregation >= 2) {
            queue = qt_add(client_id, newproduct_id, aggregation, bandwidth_up, bandwidth_down,
                           static_cast<int>(u.ap));
        }
        const int old_id = static_cast<int>(u.firewall_id);
        const int old_aggregation = static_cast<int>(u.aggregation);
        u.firewall_id = static_cast<uint32_t>(genFwId());
        addFwRules(static_cast<int>(u.firewall_id), u.ip_addr, bandwidth_up, bandwidth_down,
                   static_cast<int>(u.nat), static_cast<int>(u.dashboard), queue);
        delFwRules(old_id, old_aggregation);
        u.product = static_cast<uint32_t>(newproduct_id);
        u.bandwidth_up = static_cast<uint32_t>(bandwidth_up);
        u.bandwidth_down = static_cast<uint32_t>(bandwidth_down);
        u.aggregation = static_cast<uint32_t>(aggregation);
        found = 1;
    }
    return found;
}
