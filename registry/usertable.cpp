#include "registry/usertable.h"

#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "arp/arp.h"
#include "core/conf.h"
#include "core/lock.h"
#include "core/misc.h"
#include "registry/firewall.h"
#include "registry/queues.h"

utableuser* utable = nullptr;
int MaxUsers = 0;
int CurrentUsers = 0;

namespace {

// Owns the array utable points into; replaced whole when the table grows.
std::unique_ptr<utableuser[]> table_storage;

// Indexes beside the table, so that an add, del or mod does not scan every slot: they answer
// exactly what the scans in index order would (lowest free slot, lowest free firewall id, the
// slots of a client and product in index order). Guarded by LockUTable like the table, and
// rebuilt from it whenever the table is built, cleared or grown.
struct TableIndex {
    std::unordered_map<std::string, int> by_ip;  // used slots by address
    std::map<uint64_t, std::set<int>> by_pair;   // used slots by (client, product)
    std::set<int> free_slots;
    std::vector<uint8_t> held;  // per even id / 2, 0..MaxUsers: id held by a slot
    std::set<int> free_marks;   // ids / 2 below MaxUsers not held

    static uint64_t key(uint32_t client, uint32_t product) {
        return (static_cast<uint64_t>(client) << 32) | product;
    }

    void hold(uint32_t id) {
        if (id == UT_NO_FWID) return;
        size_t m = id / 2;
        if (m < held.size()) held[m] = 1;
        free_marks.erase(static_cast<int>(m));
    }
    void release(uint32_t id) {
        if (id == UT_NO_FWID) return;
        size_t m = id / 2;
        if (m < held.size()) held[m] = 0;
        if (m < static_cast<size_t>(MaxUsers)) free_marks.insert(static_cast<int>(m));
    }
    void add_used(int slot) {
        const utableuser& u = utable[slot];
        free_slots.erase(slot);
        by_ip[u.ip_addr] = slot;
        by_pair[key(u.client_id, u.product)].insert(slot);
    }
    void remove_used(int slot, uint32_t client, uint32_t product, const char* ip) {
        by_ip.erase(ip);
        auto it = by_pair.find(key(client, product));
        if (it != by_pair.end()) {
            it->second.erase(slot);
            if (it->second.empty()) by_pair.erase(it);
        }
        free_slots.insert(slot);
    }
    void rebuild() {
        by_ip.clear();
        by_pair.clear();
        free_slots.clear();
        free_marks.clear();
        held.assign(static_cast<size_t>(MaxUsers < 0 ? 0 : MaxUsers) + 1, 0);
        for (int i = 0; i < MaxUsers; ++i) {
            const utableuser& u = utable[i];
            if (u.client_id != 0) {
                by_ip[u.ip_addr] = i;
                by_pair[key(u.client_id, u.product)].insert(i);
            } else {
                free_slots.insert(i);
            }
            if (u.firewall_id != UT_NO_FWID && u.firewall_id / 2 < held.size()) held[u.firewall_id / 2] = 1;
        }
        for (int m = 0; m < MaxUsers; ++m)
            if (!held[static_cast<size_t>(m)]) free_marks.insert(m);
    }
};
TableIndex table_index;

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
    if (flag == 1 || flag == 2) table_index.rebuild();
}

int ut_lowest_free_fwid() {
    if (table_index.free_marks.empty()) return 2 * MaxUsers;
    return 2 * *table_index.free_marks.begin();
}

int ut_next_used(int from) {
    if (utable == nullptr || from < 0) return -1;
    for (int i = from; i < MaxUsers; ++i)
        if (utable[i].client_id != 0) return i;
    return -1;
}

utableuser& ut_record(int slot) { return utable[slot]; }

int ut_find(int client_id, int product_id) {
    if (client_id == 0) return -1;  // 0 marks a free slot: no record holds it
    auto it = table_index.by_pair.find(
        TableIndex::key(static_cast<uint32_t>(client_id), static_cast<uint32_t>(product_id)));
    if (it == table_index.by_pair.end() || it->second.empty()) return -1;
    return *it->second.begin();
}

int genFwId() {
    // The lowest even id from 0 to 2*(MaxUsers-1) that no slot holds, else 2*MaxUsers: the
    // index keeps the marks of the held ids, so no slot is scanned here.
    return ut_lowest_free_fwid();
}

int get_macaddr(const char* ip, char* mac) {
    int found = arp_search(ip, mac);
    if (found == 0) snprintf(mac, UT_MAC_SIZE, "%s", UT_NO_MAC);
    return found;
}

int create_user_table(int attr) {
    if (attr == 1) {
        utableuser* fresh = allocate_slots(cfgMaxUsers);
        if (fresh == nullptr) {
            syslog_msg(LOG_TYPE_ERR, "Allocation memory for utableuser structure failed.");
            return 0;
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
            MaxUsers = 0;
            table_index.rebuild();
            return 0;
        }
        return 1;
    }
    if (attr != 2) return 1;

    LockGuard ulock(&LockUTable);
    if (MaxUsers < cfgMaxUsers) {
        utableuser* fresh = allocate_slots(cfgMaxUsers);
        if (fresh == nullptr) {
            syslog_msg(LOG_TYPE_ERR, "Allocation memory for new utableuser structure failed.");
            return 0;
        }
        // Every record keeps its slot, firewall id, rules and totals.
        if (utable != nullptr) memcpy(fresh, utable, sizeof(utableuser) * static_cast<size_t>(MaxUsers));
        table_storage.reset(fresh);
        utable = fresh;
        if (create_queues_table(2) == 0) {
            // The table is left whole: sessions and the accounting pass go on reading it in
            // the moment before the main thread ends the process.
            syslog_msg(LOG_TYPE_ERR, "Creating new queues table failed.");
            return 0;
        }
        MaxUsers = cfgMaxUsers;
        ut_init(2);
    }
    if (MaxUsers > cfgMaxUsers) {
        syslog_msg(LOG_TYPE_ERR, "Decreasing trelk_maxusers option on the fly is not supported.");
    }
    return 1;
}

void ut_destroy() {
    table_storage.reset();
    utable = nullptr;
    MaxUsers = 0;
    CurrentUsers = 0;
    table_index.rebuild();
    qt_destroy();
}

int ut_is_in_table(int client_id, int product_id, const char* ipaddr) {
    // As a scan in index order would answer: any slot with the address ends it with 1.
    if (table_index.by_ip.count(ipaddr) != 0) return 1;
    auto it = table_index.by_pair.find(
        TableIndex::key(static_cast<uint32_t>(client_id), static_cast<uint32_t>(product_id)));
    return it != table_index.by_pair.end() && !it->second.empty() ? 0 : -1;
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

    if (table_index.free_slots.empty()) return 0;
    const int slot = *table_index.free_slots.begin();

    utableuser& u = utable[slot];
    u.firewall_id = static_cast<uint32_t>(genFwId());
    table_index.hold(u.firewall_id);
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
            table_index.release(u.firewall_id);
            release_slot(u);
            return 0;
        }
    }
    addFwRules(static_cast<int>(u.firewall_id), u.ip_addr, bandwidth_up, bandwidth_down, nat, login, queue);

    u.client_id = static_cast<uint32_t>(client_id);
    table_index.add_used(slot);
    CurrentUsers++;
    return 1;
}

int ut_del(int client_id, int product_id) {
    LockGuard ulock(&LockUTable);
    if (utable == nullptr || client_id == 0) return 0;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t prod = static_cast<uint32_t>(product_id);
    auto it = table_index.by_pair.find(TableIndex::key(cid, prod));
    if (it == table_index.by_pair.end()) return 0;
    const std::vector<int> slots(it->second.begin(), it->second.end());  // index order
    for (int i : slots) {
        utableuser& u = utable[i];
        u.client_id = 0;
        delFwRules(static_cast<int>(u.firewall_id), static_cast<int>(u.aggregation));
        qt_del(client_id, product_id);
        if (cfgStaticArp) arp_delete(u.ip_addr);
        table_index.remove_used(i, cid, prod, u.ip_addr);
        table_index.release(u.firewall_id);
        release_slot(u);
        CurrentUsers--;
    }
    return slots.empty() ? 0 : 1;
}

int ut_mod(int client_id, int oldproduct_id, int newproduct_id, int aggregation, int bandwidth_up,
           int bandwidth_down) {
    LockGuard ulock(&LockUTable);
    if (utable == nullptr || client_id == 0) return 0;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t oldprod = static_cast<uint32_t>(oldproduct_id);
    // The client's places under the old product are given up once for the whole pair: were
    // they given up again for each further record, a change that keeps the product would take
    // away the places the earlier records had just been given.
    auto it = table_index.by_pair.find(TableIndex::key(cid, oldprod));
    if (it == table_index.by_pair.end()) return 0;
    const std::vector<int> slots(it->second.begin(), it->second.end());  // index order
    qt_del(client_id, oldproduct_id);
    for (int i : slots) {
        utableuser& u = utable[i];
        int queue = 0;
        if (aggregation >= 2) {
            queue = qt_add(client_id, newproduct_id, aggregation, bandwidth_up, bandwidth_down,
                           static_cast<int>(u.ap));
        }
        const int old_id = static_cast<int>(u.firewall_id);
        const int old_aggregation = static_cast<int>(u.aggregation);
        u.firewall_id = static_cast<uint32_t>(genFwId());
        table_index.hold(u.firewall_id);
        addFwRules(static_cast<int>(u.firewall_id), u.ip_addr, bandwidth_up, bandwidth_down,
                   static_cast<int>(u.nat), static_cast<int>(u.dashboard), queue);
        delFwRules(old_id, old_aggregation);
        table_index.release(static_cast<uint32_t>(old_id));
        table_index.remove_used(i, cid, oldprod, u.ip_addr);
        u.product = static_cast<uint32_t>(newproduct_id);
        u.bandwidth_up = static_cast<uint32_t>(bandwidth_up);
        u.bandwidth_down = static_cast<uint32_t>(bandwidth_down);
        u.aggregation = static_cast<uint32_t>(aggregation);
        table_index.add_used(i);
    }
    return 1;
}
