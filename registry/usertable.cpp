#include "registry/usertable.h"

#include <arpa/inet.h>

#include <cstdarg>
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
#include "core/metrics.h"
#include "core/misc.h"
#include "registry/firewall.h"
#include "registry/queues.h"

namespace trelk {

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
    std::unordered_map<uint32_t, int> by_ip;    // used slots by address value
    std::map<uint64_t, std::set<int>> by_pair;  // used slots by (client, product)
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
        by_ip[u.addr] = slot;
        by_pair[key(u.client_id, u.product)].insert(slot);
    }
    void remove_used(int slot, uint32_t client, uint32_t product, uint32_t addr) {
        by_ip.erase(addr);
        auto it = by_pair.find(key(client, product));
        if (it != by_pair.end()) {
            it->second.erase(slot);
            if (it->second.empty()) by_pair.erase(it);
        }
        free_slots.insert(slot);
    }
    // Ids genFwId can still hand out: those below MaxUsers not held, and the top one.
    size_t free_ids() const {
        size_t top = static_cast<size_t>(MaxUsers < 0 ? 0 : MaxUsers);
        return free_marks.size() + (top < held.size() && !held[top] ? 1 : 0);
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
                by_ip[u.addr] = i;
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
    u.ip_fw[0] = '\0';
    u.login[0] = '\0';
    u.activity = 0;
}

// Serials name records across two holds of LockUTable; 0 names none. Guarded by LockUTable.
uint64_t last_serial = 0;

// One INF entry saying why a command was refused.
void refused(const char* command, int client_id, int product_id, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void refused(const char* command, int client_id, int product_id, const char* fmt, ...) {
    char why[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    syslog_fmt(LOG_TYPE_INF, "%s of client %d product %d refused: %s", command, client_id, product_id, why);
}

constexpr const char* FIREWALL_REFUSED = "a firewall line was refused.";

// Puts back the two rules of a record whose rules were removed by a command that is being undone.
void restore_rules(int id, const char* ip, uint32_t queue) {
    addFwRule(id, 0, ip, static_cast<int>(queue));
    addFwRule(id, 1, ip, static_cast<int>(queue));
}

}  // namespace

bool ut_parse_addr(const char* text, uint32_t* addr) {
    in_addr a{};
    if (text == nullptr || inet_aton(text, &a) == 0) return false;
    // inet_aton stops at white space; the firewall would read the rest as another word.
    for (const char* p = text; *p != '\0'; ++p)
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') return false;
    *addr = a.s_addr;
    return true;
}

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

utableuser* ut_record_if(int slot, uint64_t serial) {
    if (utable == nullptr || slot < 0 || slot >= MaxUsers) return nullptr;
    utableuser& u = utable[slot];
    return u.client_id != 0 && u.serial == serial ? &u : nullptr;
}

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
    uint32_t addr;
    if (ut_parse_addr(ipaddr, &addr) && table_index.by_ip.count(addr) != 0) return 1;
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
    if (client_id == 0) {
        refused("Add", client_id, product, "client id 0 marks a free slot.");
        return 0;
    }
    if (strlen(loginname) >= UT_LOGIN_SIZE) {
        refused("Add", client_id, product, "the login is longer than %d characters.",
                static_cast<int>(UT_LOGIN_SIZE - 1));
        return 0;
    }
    // Read as the firewall reads it; what it cannot read never reaches a firewall line, where the
    // interpreter would take it for a host name and ask the resolver.
    uint32_t addr = 0;
    if (strlen(ip) >= UT_IP_SIZE || !ut_parse_addr(ip, &addr)) {
        refused("Add", client_id, product, "%s is not an IPv4 address.", ip);
        return 0;
    }

    int present = ut_is_in_table(client_id, product, ip);
    if (present == 1) {
        refused("Add", client_id, product, "address %s is in use.", ip);
        return 0;
    }
    if (CurrentUsers >= MaxUsers || table_index.free_slots.empty()) {
        refused("Add", client_id, product, "the client table is full (%d clients).", MaxUsers);
        return 0;
    }
    if (present == 0 && login != 0) {
        refused("Add", client_id, product,
                "the client holds a record for the product and the login flag is set.");
        return 0;
    }

    // Nothing is written into the slot before the kernel holds the client's rules: a refusal
    // leaves the slot as it was.
    const int slot = *table_index.free_slots.begin();
    const int fwid = genFwId();
    char canon[UT_IP_SIZE];
    in_addr a{addr};
    inet_ntop(AF_INET, &a, canon, sizeof canon);
    char mac[UT_MAC_SIZE];
    get_macaddr(canon, mac);
    const bool pinned = cfgStaticArp && !strimatch(mac, "^FF:FF:FF:FF:FF:FF$") && arp_static(canon, mac) == 0;
    auto give_up = [&](const char* why) {
        if (pinned) arp_delete(canon);
        refused("Add", client_id, product, "%s", why);
        return 0;
    };

    int queue = 0;
    if (aggregation >= 2) {
        queue = qt_add(client_id, product, aggregation, bandwidth_up, bandwidth_down, ap);
        if (queue == -1) {
            syslog_msg(LOG_TYPE_ERR, "No available group of queue (MaxGroupOfQueue reached).");
            return give_up("no shared queue is available for its tariff.");
        }
        if (queue == QT_FIREWALL_REFUSED) return give_up(FIREWALL_REFUSED);
    }
    if (addFwRules(fwid, canon, bandwidth_up, bandwidth_down, nat, login, queue) != 0) {
        if (queue > 0) qt_leave(client_id, product, queue);
        return give_up(FIREWALL_REFUSED);
    }

    utableuser& u = utable[slot];
    u.firewall_id = static_cast<uint32_t>(fwid);
    snprintf(u.login, sizeof u.login, "%s", loginname);
    snprintf(u.ip_addr, sizeof u.ip_addr, "%s", ip);
    memcpy(u.ip_fw, canon, sizeof u.ip_fw);
    u.addr = addr;
    memcpy(u.mac_addr, mac, sizeof u.mac_addr);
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
    u.handing_up = 0;
    u.handing_down = 0;
    u.queue = queue > 0 ? static_cast<uint32_t>(queue) : 0;
    u.serial = ++last_serial;
    u.client_id = static_cast<uint32_t>(client_id);
    table_index.hold(u.firewall_id);
    table_index.add_used(slot);
    CurrentUsers++;
    return 1;
}

int ut_del(int client_id, int product_id) {
    LockGuard ulock(&LockUTable);
    if (utable == nullptr) return 0;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t prod = static_cast<uint32_t>(product_id);
    auto it =
        client_id == 0 ? table_index.by_pair.end() : table_index.by_pair.find(TableIndex::key(cid, prod));
    if (it == table_index.by_pair.end()) {
        refused("Del", client_id, product_id, "no such client.");
        return 0;
    }
    const std::vector<int> slots(it->second.begin(), it->second.end());  // index order
    // The rules of every record go first: while one of them cannot go, the client stays whole.
    for (size_t k = 0; k < slots.size(); ++k) {
        const utableuser& u = utable[slots[k]];
        if (removeFwRules(static_cast<int>(u.firewall_id), u.ip_fw, static_cast<int>(u.queue)) == 0) continue;
        for (size_t j = k; j-- > 0;) {
            const utableuser& back = utable[slots[j]];
            restore_rules(static_cast<int>(back.firewall_id), back.ip_fw, back.queue);
        }
        refused("Del", client_id, product_id, "%s", FIREWALL_REFUSED);
        return 0;
    }
    // The client is gone from the kernel's rules; what is left is removed as far as it goes.
    for (int i : slots) {
        utableuser& u = utable[i];
        u.client_id = 0;
        if (u.aggregation == 1) delFwPipes(static_cast<int>(u.firewall_id));
        qt_del(client_id, product_id);
        if (cfgStaticArp) arp_delete(u.ip_fw);
        table_index.remove_used(i, cid, prod, u.addr);
        table_index.release(u.firewall_id);
        release_slot(u);
        CurrentUsers--;
    }
    return 1;
}

namespace {

// Moves the records in `slots` (all of one client and product) to the new tariff, all or nothing:
// each record gets its new rules (and own pipes, or a place in a shared queue) before its old
// rules go, so no packet of the client passes unshaped or uncounted; the old rules' counts since
// the last pass are taken in the same kernel operation that removes them. True when done; false
// after a refused line, with everything as it was.
bool move_records(const std::vector<int>& slots, int client_id, int oldproduct_id, int newproduct_id,
                  int aggregation, int bandwidth_up, int bandwidth_down) {
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t oldprod = static_cast<uint32_t>(oldproduct_id);
    struct Move {
        int slot;
        int new_id;
        int new_queue;  // > 0 a shared queue, else own pipes
    };
    std::vector<Move> moves;
    moves.reserve(slots.size());
    // Takes back what the moves built, their new rules' counts going to the totals.
    auto unbuild = [&] {
        for (size_t j = moves.size(); j-- > 0;) {
            const Move& m = moves[j];
            utableuser& u = utable[m.slot];
            takeFwRules(m.new_id, &u.counter_up, &u.counter_down);
            if (m.new_queue <= 0) delFwPipes(m.new_id);
            if (m.new_queue > 0) qt_leave(client_id, newproduct_id, m.new_queue);
            table_index.release(static_cast<uint32_t>(m.new_id));
        }
    };
    for (int i : slots) {
        const utableuser& u = utable[i];
        int queue = 0;
        if (aggregation >= 2) {
            // -1: no queue for the new key; the record then gets its own pipes (documented).
            queue = qt_add(client_id, newproduct_id, aggregation, bandwidth_up, bandwidth_down,
                           static_cast<int>(u.ap));
            if (queue == QT_FIREWALL_REFUSED) {
                unbuild();
                return false;
            }
        }
        const int new_id = genFwId();
        table_index.hold(static_cast<uint32_t>(new_id));
        if (addFwRules(new_id, u.ip_fw, bandwidth_up, bandwidth_down, static_cast<int>(u.nat),
                       static_cast<int>(u.dashboard), queue) != 0) {
            table_index.release(static_cast<uint32_t>(new_id));
            if (queue > 0) qt_leave(client_id, newproduct_id, queue);
            unbuild();
            return false;
        }
        moves.push_back({i, new_id, queue});
    }
    // The old rules go, record after record; should one of them not go, those already taken are
    // put back and the new ones go again.
    for (size_t k = 0; k < moves.size(); ++k) {
        utableuser& u = utable[moves[k].slot];
        const uint64_t up0 = u.counter_up, down0 = u.counter_down;
        if (takeFwRules(static_cast<int>(u.firewall_id), &u.counter_up, &u.counter_down) == 0) {
            metrics_client_bytes(u.client_id, u.product, u.counter_up - up0, u.counter_down - down0);
            continue;
        }
        for (size_t j = k; j-- > 0;) {
            const utableuser& back = utable[moves[j].slot];
            restore_rules(static_cast<int>(back.firewall_id), back.ip_fw, back.queue);
        }
        unbuild();
        return false;
    }
    for (const Move& m : moves) {
        utableuser& u = utable[m.slot];
        // As documented, only a record of aggregation exactly 1 gives its own pipes back.
        if (u.aggregation == 1) delFwPipes(static_cast<int>(u.firewall_id));
        if (u.queue > 0) qt_leave(client_id, oldproduct_id, static_cast<int>(u.queue));
        table_index.release(u.firewall_id);
        table_index.remove_used(m.slot, cid, oldprod, u.addr);
        u.firewall_id = static_cast<uint32_t>(m.new_id);
        u.queue = m.new_queue > 0 ? static_cast<uint32_t>(m.new_queue) : 0;
        u.product = static_cast<uint32_t>(newproduct_id);
        u.bandwidth_up = static_cast<uint32_t>(bandwidth_up);
        u.bandwidth_down = static_cast<uint32_t>(bandwidth_down);
        u.aggregation = static_cast<uint32_t>(aggregation);
        table_index.add_used(m.slot);
    }
    return true;
}

}  // namespace

int ut_mod(int client_id, int oldproduct_id, int newproduct_id, int aggregation, int bandwidth_up,
           int bandwidth_down) {
    LockGuard ulock(&LockUTable);
    if (utable == nullptr) return 0;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t oldprod = static_cast<uint32_t>(oldproduct_id);
    auto it =
        client_id == 0 ? table_index.by_pair.end() : table_index.by_pair.find(TableIndex::key(cid, oldprod));
    if (it == table_index.by_pair.end()) {
        refused("Mod", client_id, oldproduct_id, "no such client.");
        return 0;
    }
    const std::vector<int> slots(it->second.begin(), it->second.end());  // index order
    // Every record holds its old id until all have their new rules, so the pair needs as many free
    // ids as it has records. A nearly full table may have fewer: the records then move one after
    // the other, each all or nothing, and a refusal stops the change with the earlier records
    // moved.
    bool done = true;
    if (slots.size() <= table_index.free_ids()) {
        done = move_records(slots, client_id, oldproduct_id, newproduct_id, aggregation, bandwidth_up,
                            bandwidth_down);
    } else {
        for (size_t k = 0; k < slots.size() && done; ++k)
            done = move_records({slots[k]}, client_id, oldproduct_id, newproduct_id, aggregation,
                                bandwidth_up, bandwidth_down);
    }
    if (!done) refused("Mod", client_id, oldproduct_id, "%s", FIREWALL_REFUSED);
    return done ? 1 : 0;
}

}  // namespace trelk
