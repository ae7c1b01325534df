#include "registry/usertable.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <new>
#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "arp/arp.h"
#include "platform/kernel.h"
#include "platform/platform.h"
#include "core/metrics.h"
#include "core/log.h"
#include "core/misc.h"
#include "registry/firewall.h"
#include "registry/queues.h"
#include "registry/state.h"

namespace trelk {

namespace {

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

// The reason of the last refusal on this thread, until ut_take_refusal takes it.
thread_local std::string last_refusal;

// One INF entry saying why a command was refused; the reason is kept for the caller too.
void refused(const char* command, int client_id, int product_id, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void refused(const char* command, int client_id, int product_id, const char* fmt, ...) {
    char why[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(why, sizeof why, fmt, ap);
    va_end(ap);
    syslog_fmt(LOG_TYPE_INF, "%s of client %d product %d refused: %s", command, client_id, product_id, why);
    last_refusal = why;
}

constexpr const char* FIREWALL_REFUSED = "a firewall line was refused.";
constexpr const char* STATE_REFUSED = "the state could not be written.";

}  // namespace

std::string ut_take_refusal() {
    std::string why;
    why.swap(last_refusal);
    return why;
}

// Indexes beside the table, so that an add, del or mod does not scan every slot: they answer
// exactly what the scans in index order would (lowest free slot, lowest free firewall id, the
// slots of a client and product in index order). Guarded by LockUTable like the table (it refers to the table's own fields), and
// rebuilt from it whenever the table is built, cleared or grown.
struct ClientTable::Index {
    std::vector<utableuser>& utable;
    int& MaxUsers;
    Index(std::vector<utableuser>& t, int& m) : utable(t), MaxUsers(m) {}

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
        const utableuser& u = utable[static_cast<size_t>(slot)];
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
            const utableuser& u = utable[static_cast<size_t>(i)];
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
ClientTable::ClientTable(const SettingsCell& settings)
    : settings_(settings), fw_(fw_numbers(*settings.get())) {
    LockGuard ulock(&LockUTable);
    index_ = std::make_unique<Index>(utable, MaxUsers);
    index_->rebuild();
}

ClientTable::~ClientTable() = default;

// Puts back the rules of a record whose rules were removed by a command that is being undone.
void ClientTable::restore_rules(int slot) {
    const utableuser& u = utable[static_cast<size_t>(slot)];
    const int id = static_cast<int>(u.firewall_id);
    addFwRule(fw_, id, 0, u.ip_fw, static_cast<int>(u.queue));
    addFwRule(fw_, id, 1, u.ip_fw, static_cast<int>(u.queue));
    (void)add_prefix_rules(slot, id, u.queue);
}

int ClientTable::add_prefix_rules(int slot, int id, uint32_t queue) {
    auto it = prefixes_.find(slot);
    if (it == prefixes_.end()) return 0;
    for (const Prefix6& p : it->second) {
        const std::string text = p.text();
        for (int which = 0; which < 2; ++which)
            if (int rc = addFwPrefixRule(fw_, id, which, text.c_str(), static_cast<int>(queue))) return rc;
    }
    return 0;
}

bool ut_parse_addr(const char* text, uint32_t* addr) {
    in_addr a{};
    if (text == nullptr || inet_aton(text, &a) == 0) return false;
    // inet_aton stops at white space; the firewall would read the rest as another word.
    for (const char* p = text; *p != '\0'; ++p)
        if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') return false;
    *addr = a.s_addr;
    return true;
}

void ut_format_addr(uint32_t addr, char* out) {
    in_addr a{addr};
    inet_ntop(AF_INET, &a, out, UT_IP_SIZE);
}

void ClientTable::ut_init(int flag) {
    for (int i = 0; i < MaxUsers; ++i) {
        utableuser& u = utable[static_cast<size_t>(i)];
        if (flag == 1) {
            u.client_id = 0;
            clear_numbers(u, false);
        } else if (flag == 2 && u.client_id == 0) {
            clear_numbers(u, true);
        }
    }
    if (flag == 1 || flag == 2) index_->rebuild();
}

int ClientTable::ut_lowest_free_fwid() const {
    LockGuard ulock(&LockUTable);
    if (index_->free_marks.empty()) return 2 * MaxUsers;
    return 2 * *index_->free_marks.begin();
}

int ClientTable::next_used(int from) const {
    if (from < 0) return -1;
    for (int i = from; i < MaxUsers; ++i)
        if (utable[static_cast<size_t>(i)].client_id != 0) return i;
    return -1;
}

int ClientTable::find_locked(int client_id, int product_id) const {
    if (client_id == 0) return -1;  // 0 marks a free slot: no record holds it
    auto it = index_->by_pair.find(
        Index::key(static_cast<uint32_t>(client_id), static_cast<uint32_t>(product_id)));
    if (it == index_->by_pair.end() || it->second.empty()) return -1;
    return *it->second.begin();
}

int ClientTable::genFwId() {
    // The lowest even id from 0 to 2*(MaxUsers-1) that no slot holds, else 2*MaxUsers: the
    // index keeps the marks of the held ids, so no slot is scanned here. The id counts as held
    // once it is stored in the record, so a tariff change, which asks while the old id is still
    // held, never gets the old one back.
    if (index_->free_marks.empty()) return 2 * MaxUsers;
    return 2 * *index_->free_marks.begin();
}

int get_macaddr(const char* ip, char* mac) {
    int found = arp_search(ip, mac);
    if (found == 0) snprintf(mac, UT_MAC_SIZE, "%s", UT_NO_MAC);
    return found;
}

int ClientTable::create_user_table(int attr) {
    const std::shared_ptr<const Settings> cfg = settings_.get();
    const int wanted = cfg->cfgMaxUsers;
    if (attr == 1) {
        LockGuard ulock(&LockUTable);
        std::vector<utableuser> fresh;
        try {
            // Value-initialised: every byte of every record starts at zero.
            fresh.resize(static_cast<size_t>(wanted > 0 ? wanted : 1));
        } catch (const std::bad_alloc&) {
            syslog_msg(LOG_TYPE_ERR, "Allocation memory for utableuser structure failed.");
            return 0;
        }
        utable = std::move(fresh);
        MaxUsers = wanted;
        CurrentUsers = 0;
        ut_init(1);
        if (qt_.create_queues_table(1, MaxUsers, 0, cfg->cfgFwQueueStart) == 0) {
            syslog_msg(LOG_TYPE_ERR, "Creating queues table failed.");
            utable.clear();
            MaxUsers = 0;
            index_->rebuild();
            return 0;
        }
        return 1;
    }
    if (attr != 2) return 1;

    LockGuard ulock(&LockUTable);
    if (MaxUsers < wanted) {
        // Every record keeps its slot, firewall id, rules and totals.
        try {
            utable.resize(static_cast<size_t>(wanted));
        } catch (const std::bad_alloc&) {
            syslog_msg(LOG_TYPE_ERR, "Allocation memory for new utableuser structure failed.");
            return 0;
        }
        if (qt_.create_queues_table(2, wanted, MaxUsers) == 0) {
            // The table is left whole: sessions and the accounting pass go on reading it in
            // the moment before the main thread ends the process.
            syslog_msg(LOG_TYPE_ERR, "Creating new queues table failed.");
            return 0;
        }
        MaxUsers = wanted;
        ut_init(2);
    }
    if (MaxUsers > wanted) {
        syslog_msg(LOG_TYPE_ERR, "Decreasing trelk_maxusers option on the fly is not supported.");
    }
    return 1;
}

int ClientTable::ut_is_in_table(int client_id, int product_id, const char* ipaddr) const {
    LockGuard ulock(&LockUTable);
    return is_in_table_locked(client_id, product_id, ipaddr);
}

int ClientTable::is_in_table_locked(int client_id, int product_id, const char* ipaddr) const {
    // As a scan in index order would answer: any slot with the address ends it with 1.
    uint32_t addr;
    if (ut_parse_addr(ipaddr, &addr) && index_->by_ip.count(addr) != 0) return 1;
    auto it = index_->by_pair.find(
        Index::key(static_cast<uint32_t>(client_id), static_cast<uint32_t>(product_id)));
    return it != index_->by_pair.end() && !it->second.empty() ? 0 : -1;
}

int ClientTable::ut_add(int client_id, const char* loginname, const char* ip, int product, int aggregation,
                        int bandwidth_up, int bandwidth_down, int nat, int login, int ap, int hotspot,
                        int network) {
    const std::shared_ptr<const Settings> cfg = settings_.get();
    LockGuard ulock(&LockUTable);
    if (MaxUsers <= 0 || loginname == nullptr || ip == nullptr) return 0;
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

    int present = is_in_table_locked(client_id, product, ip);
    if (present == 1) {
        refused("Add", client_id, product, "address %s is in use.", ip);
        return 0;
    }
    if (CurrentUsers >= MaxUsers || index_->free_slots.empty()) {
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
    const int slot = *index_->free_slots.begin();
    const int fwid = genFwId();
    char canon[UT_IP_SIZE];
    ut_format_addr(addr, canon);
    char mac[UT_MAC_SIZE];
    get_macaddr(canon, mac);
    const bool pinned = cfg->cfgStaticArp && !strimatch(mac, "^FF:FF:FF:FF:FF:FF$") && arp_static(canon, mac) == 0;
    auto give_up = [&](const char* why) {
        if (pinned) arp_delete(canon);
        refused("Add", client_id, product, "%s", why);
        return 0;
    };

    int queue = 0;
    if (aggregation >= 2) {
        queue = qt_.qt_add(client_id, product, aggregation, bandwidth_up, bandwidth_down, ap,
                           cfg->cfgAggregationType == 2);
        if (queue == -1) {
            syslog_msg(LOG_TYPE_ERR, "No available group of queue (MaxGroupOfQueue reached).");
            return give_up("no shared queue is available for its tariff.");
        }
        if (queue == QT_FIREWALL_REFUSED) return give_up(FIREWALL_REFUSED);
    }
    if (addFwRules(fw_, fwid, canon, bandwidth_up, bandwidth_down, nat, login, queue) != 0) {
        if (queue > 0) qt_.qt_leave(client_id, product, queue);
        return give_up(FIREWALL_REFUSED);
    }

    utableuser u = utable[static_cast<size_t>(slot)];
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
    u.serial = last_serial + 1;
    u.client_id = static_cast<uint32_t>(client_id);
    // The record is durable before the table takes it; a state that cannot be written undoes the
    // kernel's part too.
    if (!persist({StateRecord{slot, u}}, {})) {
        removeFwRules(fw_, fwid, canon, queue);
        if (queue <= 0) delFwPipes(fwid);
        if (queue > 0) qt_.qt_leave(client_id, product, queue);
        return give_up(STATE_REFUSED);
    }
    last_serial = u.serial;
    utable[static_cast<size_t>(slot)] = u;
    index_->hold(u.firewall_id);
    index_->add_used(slot);
    CurrentUsers++;
    return 1;
}

int ClientTable::ut_del(int client_id, int product_id) {
    const std::shared_ptr<const Settings> cfg = settings_.get();
    LockGuard ulock(&LockUTable);
    if (MaxUsers <= 0) return 0;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t prod = static_cast<uint32_t>(product_id);
    auto it =
        client_id == 0 ? index_->by_pair.end() : index_->by_pair.find(Index::key(cid, prod));
    if (it == index_->by_pair.end()) {
        refused("Del", client_id, product_id, "no such client.");
        return 0;
    }
    const std::vector<int> slots(it->second.begin(), it->second.end());  // index order
    // The rules of every record go first: while one of them cannot go, the client stays whole.
    for (size_t k = 0; k < slots.size(); ++k) {
        const utableuser& u = utable[static_cast<size_t>(slots[k])];
        if (removeFwRules(fw_, static_cast<int>(u.firewall_id), u.ip_fw, static_cast<int>(u.queue)) == 0) continue;
        for (size_t j = k; j-- > 0;) restore_rules(slots[j]);
        refused("Del", client_id, product_id, "%s", FIREWALL_REFUSED);
        return 0;
    }
    // The records leave the state while their rules can still be put back.
    if (!persist({}, slots)) {
        for (int i : slots) restore_rules(i);
        refused("Del", client_id, product_id, "%s", STATE_REFUSED);
        return 0;
    }
    // The client is gone from the kernel's rules; what is left is removed as far as it goes.
    for (int i : slots) {
        utableuser& u = utable[static_cast<size_t>(i)];
        u.client_id = 0;
        if (u.aggregation == 1) delFwPipes(static_cast<int>(u.firewall_id));
        qt_.qt_del(client_id, product_id);
        if (cfg->cfgStaticArp) arp_delete(u.ip_fw);
        index_->remove_used(i, cid, prod, u.addr);
        index_->release(u.firewall_id);
        forget_prefixes(i);
        release_slot(u);
        if (static_cast<size_t>(i) < dirty_.size()) dirty_[static_cast<size_t>(i)] = 0;
        CurrentUsers--;
    }
    return 1;
}

// Moves the records in `slots` (all of one client and product) to the new tariff, all or nothing:
// each record gets its new rules (and own pipes, or a place in a shared queue) before its old
// rules go, so no packet of the client passes unshaped or uncounted; the old rules' counts since
// the last pass are taken in the same kernel operation that removes them. True when done; false
// after a refused line, with everything as it was.
bool ClientTable::move_records(const std::vector<int>& slots, int client_id, int oldproduct_id,
                               int newproduct_id, int aggregation, int bandwidth_up, int bandwidth_down,
                               bool by_ap, bool* state_refused, bool same_place,
                               const std::vector<StatePrefix>& prefix_edits) {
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
        LockUTable.assert_held();  // the analysis does not follow into a lambda: it runs right here
        for (size_t j = moves.size(); j-- > 0;) {
            const Move& m = moves[j];
            utableuser& u = utable[static_cast<size_t>(m.slot)];
            uint64_t up = 0, down = 0;
            if (takeFwRules(fw_, m.new_id, &up, &down) == 0) {
                u.counter_up += up;
                u.counter_down += down;
            }
            if (m.new_queue <= 0) delFwPipes(m.new_id);
            if (m.new_queue > 0 && !same_place) qt_.qt_leave(client_id, newproduct_id, m.new_queue);
            index_->release(static_cast<uint32_t>(m.new_id));
        }
    };
    for (int i : slots) {
        const utableuser& u = utable[static_cast<size_t>(i)];
        int queue = 0;
        if (same_place) {
            queue = static_cast<int>(u.queue);
        } else if (aggregation >= 2) {
            // -1: no queue for the new key; the record then gets its own pipes (documented).
            queue = qt_.qt_add(client_id, newproduct_id, aggregation, bandwidth_up, bandwidth_down,
                               static_cast<int>(u.ap), by_ap);
            if (queue == QT_FIREWALL_REFUSED) {
                unbuild();
                return false;
            }
        }
        const int new_id = genFwId();
        index_->hold(static_cast<uint32_t>(new_id));
        if (addFwRules(fw_, new_id, u.ip_fw, bandwidth_up, bandwidth_down, static_cast<int>(u.nat),
                       static_cast<int>(u.dashboard), queue) != 0) {
            index_->release(static_cast<uint32_t>(new_id));
            if (queue > 0 && !same_place) qt_.qt_leave(client_id, newproduct_id, queue);
            unbuild();
            return false;
        }
        moves.push_back({i, new_id, queue});
        // The prefixes move with the address; unbuild takes the new number's rules whole.
        if (add_prefix_rules(i, new_id, static_cast<uint32_t>(queue)) != 0) {
            unbuild();
            return false;
        }
    }
    // The old rules go, record after record; should one of them not go, those already taken are
    // put back and the new ones go again.
    for (size_t k = 0; k < moves.size(); ++k) {
        utableuser& u = utable[static_cast<size_t>(moves[k].slot)];
        uint64_t up = 0, down = 0;
        if (takeFwRules(fw_, static_cast<int>(u.firewall_id), &up, &down) == 0) {
            u.counter_up += up;
            u.counter_down += down;
            metrics_client_bytes(u.client_id, u.product, up, down);
            continue;
        }
        for (size_t j = k; j-- > 0;) restore_rules(moves[j].slot);
        unbuild();
        return false;
    }
    // The moved records, as they stand after the move, are durable before the old pipes and
    // places go; a state that cannot be written puts the old rules back and takes the new ones.
    // A record as the move leaves it: its new id, queue and tariff.
    auto moved_to = [&](utableuser& u, const Move& m) {
        u.firewall_id = static_cast<uint32_t>(m.new_id);
        u.queue = m.new_queue > 0 ? static_cast<uint32_t>(m.new_queue) : 0;
        u.product = static_cast<uint32_t>(newproduct_id);
        u.bandwidth_up = static_cast<uint32_t>(bandwidth_up);
        u.bandwidth_down = static_cast<uint32_t>(bandwidth_down);
        u.aggregation = static_cast<uint32_t>(aggregation);
    };
    std::vector<StateRecord> moved;
    moved.reserve(moves.size());
    for (const Move& m : moves) {
        utableuser u = utable[static_cast<size_t>(m.slot)];
        moved_to(u, m);
        moved.push_back(StateRecord{m.slot, u});
    }
    if (!persist(moved, {}, prefix_edits)) {
        for (const Move& m : moves) restore_rules(m.slot);
        unbuild();
        *state_refused = true;
        return false;
    }
    for (const Move& m : moves) {
        utableuser& u = utable[static_cast<size_t>(m.slot)];
        // As documented, only a record of aggregation exactly 1 gives its own pipes back.
        if (u.aggregation == 1) delFwPipes(static_cast<int>(u.firewall_id));
        if (u.queue > 0 && !same_place) qt_.qt_leave(client_id, oldproduct_id, static_cast<int>(u.queue));
        index_->release(u.firewall_id);
        index_->remove_used(m.slot, cid, oldprod, u.addr);
        moved_to(u, m);
        index_->add_used(m.slot);
    }
    return true;
}

int ClientTable::ut_mod(int client_id, int oldproduct_id, int newproduct_id, int aggregation,
                        int bandwidth_up, int bandwidth_down) {
    const bool by_ap = settings_.get()->cfgAggregationType == 2;
    LockGuard ulock(&LockUTable);
    if (MaxUsers <= 0) return 0;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t oldprod = static_cast<uint32_t>(oldproduct_id);
    auto it =
        client_id == 0 ? index_->by_pair.end() : index_->by_pair.find(Index::key(cid, oldprod));
    if (it == index_->by_pair.end()) {
        refused("Mod", client_id, oldproduct_id, "no such client.");
        return 0;
    }
    const std::vector<int> slots(it->second.begin(), it->second.end());  // index order
    // Every record holds its old id until all have their new rules, so the pair needs as many free
    // ids as it has records. A nearly full table may have fewer: the records then move one after
    // the other, each all or nothing, and a refusal stops the change with the earlier records
    // moved.
    bool done = true;
    bool state_refused = false;
    if (slots.size() <= index_->free_ids()) {
        done = move_records(slots, client_id, oldproduct_id, newproduct_id, aggregation, bandwidth_up,
                            bandwidth_down, by_ap, &state_refused);
    } else {
        for (size_t k = 0; k < slots.size() && done; ++k)
            done = move_records({slots[k]}, client_id, oldproduct_id, newproduct_id, aggregation,
                                bandwidth_up, bandwidth_down, by_ap, &state_refused);
    }
    if (!done) {
        // A refused move may still have taken the old rules' counts into the totals (they were
        // read when the rules went, before the undo put them back): they go with the next write.
        for (int i : slots) mark_dirty(i);
        refused("Mod", client_id, oldproduct_id, "%s", state_refused ? STATE_REFUSED : FIREWALL_REFUSED);
    }
    return done ? 1 : 0;
}

bool ClientTable::overlapping(const Prefix6& p, Prefix6* found, int* slot) const {
    // The table's prefixes never overlap one another, so only the last one starting at or before
    // p can hold p, and any that p holds starts inside it.
    auto take = [&](auto it) {
        found->net = it->first;
        found->len = it->second.second;
        *slot = it->second.first;
        return true;
    };
    auto after = by_prefix_.upper_bound(p.net);
    if (after != by_prefix_.begin()) {
        auto before = std::prev(after);
        if (Prefix6{before->first, before->second.second}.overlaps(p)) return take(before);
    }
    auto inside = by_prefix_.lower_bound(p.net);
    if (inside != by_prefix_.end() && inside->first <= p.last()) return take(inside);
    return false;
}

void ClientTable::attach_prefix(int slot, const Prefix6& p) {
    std::vector<Prefix6>& list = prefixes_[slot];
    auto at = std::lower_bound(list.begin(), list.end(), p, [](const Prefix6& a, const Prefix6& b) { return a.net < b.net; });
    list.insert(at, p);
    by_prefix_[p.net] = {slot, p.len};
    ++prefix_count_;
}

void ClientTable::detach_prefix(int slot, const Prefix6& p) {
    auto it = prefixes_.find(slot);
    if (it == prefixes_.end()) return;
    auto at = std::find(it->second.begin(), it->second.end(), p);
    if (at == it->second.end()) return;
    it->second.erase(at);
    if (it->second.empty()) prefixes_.erase(it);
    by_prefix_.erase(p.net);
    --prefix_count_;
}

void ClientTable::forget_prefixes(int slot) {
    auto it = prefixes_.find(slot);
    if (it == prefixes_.end()) return;
    for (const Prefix6& p : it->second) by_prefix_.erase(p.net);
    prefix_count_ -= static_cast<int>(it->second.size());
    prefixes_.erase(it);
}

bool ClientTable::rebuild_record(int slot, const std::vector<StatePrefix>& prefix_edits, bool* state_refused) {
    const utableuser& u = utable[static_cast<size_t>(slot)];
    if (index_->free_ids() == 0) return false;
    return move_records({slot}, static_cast<int>(u.client_id), static_cast<int>(u.product),
                        static_cast<int>(u.product), static_cast<int>(u.aggregation),
                        static_cast<int>(u.bandwidth_up), static_cast<int>(u.bandwidth_down), false, state_refused,
                        true, prefix_edits);
}

int ClientTable::ut_prefix(int client_id, int product_id, const char* prefix) {
    const int most = settings_.get()->cfgMaxPrefixes;
    LockGuard ulock(&LockUTable);
    if (MaxUsers <= 0) return 0;
    Prefix6 p;
    std::string why;
    if (!parse_prefix6(prefix, &p, &why)) {
        refused("Prefix", client_id, product_id, "%s.", why.c_str());
        return 0;
    }
    const int slot = find_locked(client_id, product_id);
    if (slot < 0) {
        refused("Prefix", client_id, product_id, "no such client.");
        return 0;
    }
    const std::string text = p.text();
    Prefix6 other;
    int other_slot = -1;
    if (overlapping(p, &other, &other_slot)) {
        // The same prefix again on the same record: it is shaped and counted already (a front end
        // that lost the reply may ask twice).
        if (other_slot == slot && other == p) return 1;
        const utableuser& o = utable[static_cast<size_t>(other_slot)];
        if (other_slot == slot)
            refused("Prefix", client_id, product_id, "%s overlaps its prefix %s.", text.c_str(), other.text().c_str());
        else
            refused("Prefix", client_id, product_id, "%s overlaps prefix %s of client %u product %u.", text.c_str(),
                    other.text().c_str(), o.client_id, o.product);
        return 0;
    }
    auto held = prefixes_.find(slot);
    const int count = held == prefixes_.end() ? 0 : static_cast<int>(held->second.size());
    if (count >= most) {
        refused("Prefix", client_id, product_id, "the record holds %d prefixes, as many as trelk_maxprefixes allows.",
                count);
        return 0;
    }
    const utableuser& u = utable[static_cast<size_t>(slot)];
    const int id = static_cast<int>(u.firewall_id);
    // The rules go after the record's others under its numbers. A first line refused changed
    // nothing; once one is in, only a move to new numbers without it takes it out again.
    if (addFwPrefixRule(fw_, id, 0, text.c_str(), static_cast<int>(u.queue)) != 0) {
        refused("Prefix", client_id, product_id, "%s", FIREWALL_REFUSED);
        return 0;
    }
    bool state_refused = false;
    const bool down = addFwPrefixRule(fw_, id, 1, text.c_str(), static_cast<int>(u.queue)) == 0;
    if (down && persist({}, {}, {StatePrefix{slot, text, true}})) {
        attach_prefix(slot, p);
        return 1;
    }
    if (!rebuild_record(slot, {}, &state_refused))
        syslog_fmt(LOG_TYPE_ERR, "The rules of prefix %s of client %d product %d could not be taken out again.",
                   text.c_str(), client_id, product_id);
    refused("Prefix", client_id, product_id, "%s", down ? STATE_REFUSED : FIREWALL_REFUSED);
    return 0;
}

int ClientTable::ut_unprefix(int client_id, int product_id, const char* prefix) {
    LockGuard ulock(&LockUTable);
    if (MaxUsers <= 0) return 0;
    Prefix6 p;
    std::string why;
    if (!parse_prefix6(prefix, &p, &why)) {
        refused("Unprefix", client_id, product_id, "%s.", why.c_str());
        return 0;
    }
    if (find_locked(client_id, product_id) < 0) {
        refused("Unprefix", client_id, product_id, "no such client.");
        return 0;
    }
    // Of any record of the pair: a pair of several records (login flag 0) may have had its first
    // record change since the prefix was attached.
    Prefix6 held_as;
    int slot = -1;
    if (!overlapping(p, &held_as, &slot) || !(held_as == p) ||
        utable[static_cast<size_t>(slot)].client_id != static_cast<uint32_t>(client_id) ||
        utable[static_cast<size_t>(slot)].product != static_cast<uint32_t>(product_id)) {
        refused("Unprefix", client_id, product_id, "%s is not one of its prefixes.", p.text().c_str());
        return 0;
    }
    if (index_->free_ids() == 0) {
        refused("Unprefix", client_id, product_id, "no firewall id is free to move its rules to.");
        return 0;
    }
    // The record moves to new numbers without the prefix, new rules before the old ones go.
    detach_prefix(slot, p);
    bool state_refused = false;
    if (rebuild_record(slot, {StatePrefix{slot, p.text(), false}}, &state_refused)) return 1;
    attach_prefix(slot, p);
    mark_dirty(slot);
    refused("Unprefix", client_id, product_id, "%s", state_refused ? STATE_REFUSED : FIREWALL_REFUSED);
    return 0;
}

std::vector<PrefixLine> ClientTable::prefix_lines() const {
    LockGuard ulock(&LockUTable);
    std::vector<PrefixLine> out;
    out.reserve(static_cast<size_t>(prefix_count_));
    for (int i = next_used(0); i >= 0 && !prefixes_.empty(); i = next_used(i + 1)) {
        auto it = prefixes_.find(i);
        if (it == prefixes_.end()) continue;
        const utableuser& u = utable[static_cast<size_t>(i)];
        for (const Prefix6& p : it->second) out.push_back(PrefixLine{u.client_id, u.product, p.text()});
    }
    return out;
}

bool ClientTable::prefix_lines(int client_id, int product_id, std::vector<PrefixLine>* out) const {
    LockGuard ulock(&LockUTable);
    out->clear();
    if (find_locked(client_id, product_id) < 0) return false;
    // Every record of the pair, in index order.
    const auto& slots =
        index_->by_pair.at(Index::key(static_cast<uint32_t>(client_id), static_cast<uint32_t>(product_id)));
    for (int slot : slots) {
        auto it = prefixes_.find(slot);
        if (it == prefixes_.end()) continue;
        const utableuser& u = utable[static_cast<size_t>(slot)];
        for (const Prefix6& p : it->second) out->push_back(PrefixLine{u.client_id, u.product, p.text()});
    }
    return true;
}

void ClientTable::visit(const std::function<void(const utableuser&)>& fn, const std::function<void()>& then) const {
    LockGuard ulock(&LockUTable);
    for (int i = next_used(0); i >= 0; i = next_used(i + 1)) fn(utable[static_cast<size_t>(i)]);
    if (then) then();
}

std::vector<utableuser> ClientTable::records() const {
    LockGuard ulock(&LockUTable);
    std::vector<utableuser> out;
    out.reserve(static_cast<size_t>(CurrentUsers > 0 ? CurrentUsers : 0));
    for (int i = next_used(0); i >= 0; i = next_used(i + 1)) out.push_back(utable[static_cast<size_t>(i)]);
    return out;
}

bool ClientTable::lookup(int client_id, int product_id, utableuser* out, bool refresh_mac) {
    LockGuard ulock(&LockUTable);
    const int slot = find_locked(client_id, product_id);
    if (slot < 0) return false;
    utableuser& u = utable[static_cast<size_t>(slot)];
    if (refresh_mac) get_macaddr(u.ip_fw, u.mac_addr);
    *out = u;
    return true;
}

TableFigures ClientTable::figures() const {
    LockGuard ulock(&LockUTable);
    return TableFigures{CurrentUsers, MaxUsers, qt_.figures(), prefix_count_};
}

int ClientTable::max_users() const {
    LockGuard ulock(&LockUTable);
    return MaxUsers;
}

int ClientTable::current_users() const {
    LockGuard ulock(&LockUTable);
    return CurrentUsers;
}

Handover ClientTable::begin_handover(uint32_t now) {
    Handover h;
    LockGuard ulock(&LockUTable);
    if (CurrentUsers <= 0) return h;
    h.lines.reserve(static_cast<size_t>(CurrentUsers));
    for (int i = next_used(0); i >= 0; i = next_used(i + 1)) {
        utableuser& u = utable[static_cast<size_t>(i)];
        const uint64_t up = u.counter_up - u.handing_up;
        const uint64_t down = u.counter_down - u.handing_down;
        if (up + down != 0) u.activity = now;
        u.handing_up += up;
        u.handing_down += down;
        Handover::Line line{i, u.serial, up, down, u};
        line.shown.counter_up = up;
        line.shown.counter_down = down;
        h.lines.push_back(line);
        if (up + down != 0) mark_dirty(i);
    }
    // What is being handed over is durable before the first line leaves: a crash before settle
    // finds it and hands it over again.
    persist_totals();
    return h;
}

void ClientTable::settle(const Handover& h, const std::vector<bool>& delivered) {
    LockGuard ulock(&LockUTable);
    for (size_t k = 0; k < h.lines.size(); ++k) {
        const Handover::Line& l = h.lines[k];
        // The record may have gone meanwhile, and its slot may hold another one now.
        if (l.slot < 0 || l.slot >= MaxUsers) continue;
        utableuser& u = utable[static_cast<size_t>(l.slot)];
        if (u.client_id == 0 || u.serial != l.serial) continue;
        u.handing_up -= l.up;
        u.handing_down -= l.down;
        if (l.up + l.down != 0) mark_dirty(l.slot);
        if (k >= delivered.size() || !delivered[k]) continue;
        u.counter_up -= l.up;
        u.counter_down -= l.down;
    }
    persist_totals();
}

bool ClientTable::arp_table(ArpView* out) {
    {
        LockGuard ulock(&LockUTable);
        out->serial = last_serial;
    }
    // Read after the serial: every record at or below it was added before the read began.
    return arp_snapshot(&out->entries);
}

namespace {
// How much of the pass one hold of the table's lock does: a slice of records whose MACs are
// refreshed (of them, at most a few ARP calls that go to the kernel), and a range of rules whose
// counters are taken.
constexpr int MAC_SLICE = 2048;
constexpr int MAC_SLICE_CALLS = 16;
constexpr int RULE_RANGE = 256;
constexpr int QUEUE_RANGE = 512;

bool no_mac(const char* mac) { return strcasecmp(mac, UT_NO_MAC) == 0; }

long monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000L + t.tv_nsec;
}

// How long a slice of the pass held the table's lock, written where it is given when the slice
// ends.
class SliceTimer {
public:
    explicit SliceTimer(std::atomic<long>* out) : out_(out), start_(monotonic_ns()) {}
    ~SliceTimer() { out_->store(monotonic_ns() - start_, std::memory_order_relaxed); }
    SliceTimer(const SliceTimer&) = delete;
    SliceTimer& operator=(const SliceTimer&) = delete;

private:
    std::atomic<long>* out_;
    long start_;
};
}  // namespace

void ClientTable::pass_gap() {
    // Those who waited while the last slice held the lock go first, for about as long as that
    // slice held it: under a stream of commands the pass keeps about half of the lock's time, and
    // a command waits for about one slice.
    LockUTable.let_waiters_in(std::clamp(pass_hold_ns_.load(std::memory_order_relaxed), 100000L, 5000000L));
}

int ClientTable::refresh_macs(int* next, const ArpView* arp) {
    const bool static_arp = settings_.get()->cfgStaticArp != 0;
    pass_gap();
    LockGuard ulock(&LockUTable, LockGuard::First{});
    const SliceTimer timer(&pass_hold_ns_);
    int done = 0;
    int calls = 0;
    // The table may have changed since the last slice: it is read afresh.
    for (int i = next_used(*next); i >= 0 && done < MAC_SLICE && calls < MAC_SLICE_CALLS; i = next_used(i + 1)) {
        utableuser& u = utable[static_cast<size_t>(i)];
        char mac[UT_MAC_SIZE];
        memset(mac, 0, sizeof mac);
        bool pinned = false;
        int found = 0;
        if (arp != nullptr && u.serial <= arp->serial) {
            auto a = arp->entries.find(u.addr);
            if (a != arp->entries.end()) {
                found = a->second.found ? 1 : 0;
                pinned = a->second.pinned;
                if (found) memcpy(mac, a->second.mac, sizeof a->second.mac);
            }
        } else {
            found = arp_search(u.ip_fw, mac, &pinned);
            ++calls;
        }
        if (found == 0) snprintf(mac, sizeof mac, "%s", UT_NO_MAC);
        const bool known = !no_mac(mac);
        const bool had = !no_mac(u.mac_addr);
        if (static_arp && known && !had) {
            arp_static(u.ip_fw, mac);
            ++calls;
        } else if (static_arp && known && had && !pinned) {
            // The record was pinned, and the kernel has learnt the address afresh in place of the
            // pin: a link that went down took its entries with it (and so does an operator's
            // flush), and the traffic made a new entry before a pass could see none. Pinned again,
            // with the MAC the kernel knows now. (A pass that finds no entry at all says so and
            // forgets the record's MAC, and the next one that finds it learnt pins it as the first
            // time.)
            ++calls;
            if (arp_static(u.ip_fw, mac) == 0) {
                syslog_fmt(LOG_TYPE_WRN, "The ARP pin of client %u product %u (%s at %s) was gone; it is made again.",
                           u.client_id, u.product, u.ip_fw, mac);
                metrics_repair();
            }
        } else if (static_arp && !known && had && !pinned) {
            syslog_fmt(LOG_TYPE_WRN,
                       "The ARP pin of client %u product %u (%s at %s) is gone from the kernel; it is made again "
                       "once the address is learnt.",
                       u.client_id, u.product, u.ip_fw, u.mac_addr);
        }
        memcpy(u.mac_addr, mac, sizeof u.mac_addr);
        *next = i + 1;
        ++done;
    }
    return done;
}

// What the kernel holds of a table's: its rules by number (in its set), every pipe's rate and
// every flow set's pipe. A fresh kernel holds none of it.
struct ClientTable::KernelView {
    std::vector<uint8_t> held;     // per rule number from the first rule: how many rules the kernel has under it
    std::map<int, int> pipe_rate;  // pipe -> bits per second
    std::map<int, int> flowset_pipe;
    bool shaper_read = true;  // else the pipes are taken to be as planned

    bool pipe_is(int nr, int kbit) const {
        if (!shaper_read) return true;
        auto it = pipe_rate.find(nr);
        return it != pipe_rate.end() && it->second == kbit * 1000;
    }
    bool flowset_is(int nr) const {
        if (!shaper_read) return true;
        auto it = flowset_pipe.find(nr);
        return it != flowset_pipe.end() && it->second == nr;
    }
    bool queue_whole(const QueueTable::OpenQueue& q) const {
        return pipe_is(q.number, q.upload) && pipe_is(q.number + 1, q.download) && flowset_is(q.number) &&
               flowset_is(q.number + 1);
    }
    bool has_rule(size_t k) const { return k < held.size() && held[k] != 0; }
    size_t rules_at(size_t k) const { return k < held.size() ? held[k] : 0; }
    // The shaper's pipes and flow sets (those numbered lo..hi when lo <= hi); 0, or -1 when the
    // kernel refused the readout.
    int read_shaper(int lo = 1, int hi = 0) {
        std::vector<ipfw_pipe_info> shaper;
        if ((lo <= hi ? ipfw_read_pipes(lo, hi, &shaper) : ipfw_read_pipes(&shaper)) != 0) return -1;
        for (const ipfw_pipe_info& p : shaper) {
            if (p.queue)
                flowset_pipe[p.nr] = p.parent;
            else
                pipe_rate[p.nr] = p.bandwidth;
        }
        return 0;
    }
};

int ClientTable::block_end() const {
    // From the first client's upload rule to the download rule of the top firewall id, which a
    // tariff change on a full table hands out; never the default rule.
    return std::min(fw_.start + 2 * MaxUsers + 1, 65534);
}

std::vector<uint8_t> ClientTable::rules_held(int lo, int hi, const std::vector<ipfw_rule_count>& present) const {
    std::vector<uint8_t> held(static_cast<size_t>(hi - lo + 1 > 0 ? hi - lo + 1 : 0), 0);
    for (const auto& c : present)
        if (c.rulenum >= lo && c.rulenum <= hi && c.set == fw_.ruleset) {
            uint8_t& n = held[static_cast<size_t>(c.rulenum - lo)];
            if (n < 255) ++n;
        }
    return held;
}

void ClientTable::repair_plumbing() {
    // What carries the shaping besides the rules and pipes (on Linux the IFB devices and the
    // redirects of the shaping interfaces), so that what is put back after shapes at once.
    std::vector<std::string> plumbing;
    if (platform_kernel().repair(&plumbing) != 0) return;
    for (std::string line : plumbing) {
        if (!line.empty()) line[0] = static_cast<char>(toupper(static_cast<unsigned char>(line[0])));
        syslog_fmt(LOG_TYPE_WRN, "%s.", line.c_str());
        metrics_repair();
    }
}

int ClientTable::repair_queues(int from) {
    // The open queues numbered from..from+QUEUE_RANGE-1, against the shaper's readout of their
    // pipes and flow sets; a shaper that cannot be read is left for the next pass.
    std::vector<QueueTable::OpenQueue> some;
    int next = -1;
    for (const QueueTable::OpenQueue& q : qt_.open_queues()) {
        if (q.number < from) continue;
        if (q.number >= from + QUEUE_RANGE) {
            next = next < 0 ? q.number : std::min(next, q.number);
            continue;
        }
        some.push_back(q);
    }
    if (some.empty()) return next;
    KernelView kernel;
    if (kernel.read_shaper(from, from + QUEUE_RANGE) != 0) return next;
    for (const QueueTable::OpenQueue& q : some) {
        if (kernel.queue_whole(q)) continue;
        syslog_fmt(LOG_TYPE_WRN,
                   "Shared queue %d (pipes and queues %d and %d, %d/%d Kbit/s) was gone from the kernel or "
                   "at other rates; it is configured again.",
                   q.number, q.number, q.number + 1, q.upload, q.download);
        if (addFwQueue(q.number, q.upload, q.download) == 0) metrics_repair();
    }
    return next;
}

void ClientTable::take_range(int lo, int hi) {
    std::vector<ipfw_rule_count> counts;
    if (takeFwCounters(lo, hi, &counts) != 0) return;
    account_locked(lo, hi, counts);
    // The readout lists every rule of the range the kernel holds: a record whose rule is not
    // among them lost it to someone else (a flushed ruleset, a deleted table) and gets it back,
    // so that it is shaped and counted again from this pass on. Its own pipes the same, from the
    // shaper's readout of the pipes of the range's ids; a shaper that cannot be read is left for
    // the next pass.
    const int first = lo - fw_.start;
    const int last = hi - fw_.start;
    KernelView kernel;
    kernel.held = rules_held(fw_.start, block_end(), counts);
    const bool pipes_read = kernel.read_shaper(first + 1, last + 2) == 0;
    for (int i = next_used(0); i >= 0; i = next_used(i + 1)) {
        const int id = static_cast<int>(utable[static_cast<size_t>(i)].firewall_id);
        if (id < first || id + 1 > last) continue;
        (void)program_record(i, kernel, false, true, pipes_read ? &kernel : nullptr);
    }
}

void ClientTable::account(const std::vector<ipfw_rule_count>& counts) {
    LockGuard ulock(&LockUTable);
    account_locked(fw_.start, block_end(), counts);
}

void ClientTable::account_locked(int lo, int hi, const std::vector<ipfw_rule_count>& counts) {
    if (lo > hi) return;
    // By rule number, as NumberBytes sums them: a record's prefixes share its numbers with its
    // address.
    std::vector<NumberBytes> by_number(static_cast<size_t>(hi - lo) + 1);
    for (const auto& c : counts)
        if (c.rulenum >= lo && c.rulenum <= hi) by_number[static_cast<size_t>(c.rulenum - lo)].add(c, fw_.ruleset);
    std::vector<uint64_t> bytes(by_number.size(), 0);
    for (size_t k = 0; k < by_number.size(); ++k) bytes[k] = by_number[k].bytes;
    const size_t first = static_cast<size_t>(lo - fw_.start);
    for (int i = next_used(0); i >= 0; i = next_used(i + 1)) {
        utableuser& u = utable[static_cast<size_t>(i)];
        const size_t id = u.firewall_id;
        if (id < first || id + 1 - first >= bytes.size()) continue;
        const uint64_t up = bytes[id - first];
        const uint64_t down = bytes[id + 1 - first];
        u.counter_up += up;
        u.counter_down += down;
        metrics_client_bytes(u.client_id, u.product, up, down);
        if (up + down != 0) mark_dirty(i);
    }
    persist_totals();
}

void ClientTable::take_counters() {
    // Each range is read and zeroed in one kernel operation, so a refusal adds nothing and zeroes
    // nothing, and no byte counted in between is lost. The lock is held from the readout until
    // the range's totals are committed, so no add, del or mod moves a rule between the readout
    // and its record, and what the range read is durable before a command can see it.
    std::shared_ptr<StateStore> state;
    {
        LockGuard ulock(&LockUTable);
        if (CurrentUsers <= 0) return;
        repair_plumbing();
        state = state_;
    }
    for (int from = 0; from >= 0;) {
        pass_gap();
        LockGuard ulock(&LockUTable, LockGuard::First{});
        const SliceTimer timer(&pass_hold_ns_);
        from = repair_queues(from);
    }
    for (int lo = fw_.start;; lo += RULE_RANGE) {
        pass_gap();
        LockGuard ulock(&LockUTable, LockGuard::First{});
        const SliceTimer timer(&pass_hold_ns_);
        const int hi = std::min(lo + RULE_RANGE - 1, block_end());
        if (lo > hi || CurrentUsers <= 0) break;
        take_range(lo, hi);
    }
    if (state != nullptr) state->checkpoint();
}

void ClientTable::release_ruleset() {
    lock_lock(&LockUTable);
    trelk::release_ruleset(fw_);
    // The pins go with the rules: every one of trelk's where the neighbour table tells them from
    // the host's entries, otherwise those of the records, as a del takes them.
    if (arp_flush_own() != 2 || !settings_.get()->cfgStaticArp) return;
    for (const utableuser& u : utable)
        if (u.client_id != 0 && strcmp(u.mac_addr, UT_NO_MAC) != 0) arp_delete(u.ip_fw);
}

void ClientTable::mark_dirty(int slot) {
    if (state_ == nullptr) return;
    if (dirty_.size() < utable.size()) dirty_.resize(utable.size(), 0);
    dirty_[static_cast<size_t>(slot)] = 1;
}

void ClientTable::attach_state(std::unique_ptr<StateStore> store) {
    LockGuard ulock(&LockUTable);
    state_ = std::move(store);
    dirty_.assign(utable.size(), 0);
}

bool ClientTable::persist(const std::vector<StateRecord>& put, const std::vector<int>& removed,
                          const std::vector<StatePrefix>& prefix_edits) {
    if (state_ == nullptr) return true;
    std::string why;
    uint64_t serial = last_serial;
    for (const StateRecord& r : put) serial = std::max(serial, r.u.serial);
    if (state_->write(put, removed, serial, &why, prefix_edits)) return true;
    syslog_fmt(LOG_TYPE_ERR, "Can't write the state: %s.", why.c_str());
    return false;
}

void ClientTable::persist_totals() {
    if (state_ == nullptr) return;
    std::vector<StateRecord> recs;
    for (size_t i = 0; i < dirty_.size(); ++i)
        if (dirty_[i] != 0 && i < utable.size() && utable[i].client_id != 0)
            recs.push_back(StateRecord{static_cast<int>(i), utable[i]});
    if (recs.empty()) return;
    std::string why;
    if (state_->write_totals(recs, &why)) {
        std::fill(dirty_.begin(), dirty_.end(), 0);
        return;
    }
    // The totals stay in memory, marked, and go with the next write that succeeds.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (last_state_error_ == 0 || now.tv_sec - last_state_error_ >= 60) {
        last_state_error_ = now.tv_sec;
        syslog_fmt(LOG_TYPE_ERR, "Can't write the totals of %zu clients to the state: %s; they are kept until it can.",
                   recs.size(), why.c_str());
    }
}

bool ClientTable::totals_written() {
    if (state_ == nullptr) return true;
    persist_totals();
    return std::all_of(dirty_.begin(), dirty_.end(), [](uint8_t d) { return d == 0; });
}

bool ClientTable::flush_state() {
    LockGuard ulock(&LockUTable);
    return totals_written();
}

bool ClientTable::close_state() {
    lock_lock(&LockUTable);
    const bool whole = totals_written();
    if (state_ != nullptr) state_->close();
    state_.reset();
    return whole;
}

int ClientTable::restore(uint64_t* in_window, std::string* why) {
    const bool by_ap = settings_.get()->cfgAggregationType == 2;
    LockGuard ulock(&LockUTable);
    if (state_ == nullptr) return 0;
    std::vector<StateRecord> recs;
    uint64_t serial = 0;
    if (!state_->load(&recs, &serial, why)) return -1;
    const std::string path = state_->path();
    auto refuse = [&](const StateRecord& r, const std::string& what) {
        *why = path + ": client " + std::to_string(r.u.client_id) + " product " +
               std::to_string(r.u.product) + " " + what;
        return -1;
    };
    for (const StateRecord& r : recs) {
        utableuser u = r.u;
        if (r.slot < 0 || r.slot >= MaxUsers) return refuse(r, "stands in slot " + std::to_string(r.slot) +
                                                                   ", beyond trelk_maxusers " + std::to_string(MaxUsers));
        if (u.client_id == 0 || u.firewall_id % 2 != 0 || u.firewall_id > 2u * static_cast<uint32_t>(MaxUsers))
            return refuse(r, "has firewall id " + std::to_string(u.firewall_id) + ", which this table cannot hold");
        if (utable[static_cast<size_t>(r.slot)].client_id != 0) return refuse(r, "shares its slot");
        if (!ut_parse_addr(u.ip_addr, &u.addr)) return refuse(r, "has no address");
        ut_format_addr(u.addr, u.ip_fw);
        if (index_->by_ip.count(u.addr) != 0) return refuse(r, "shares its address");
        if (u.queue > 0 && !qt_.restore_place(static_cast<int>(u.queue), u.client_id, u.product, u.aggregation,
                                             u.bandwidth_up, u.bandwidth_down, u.ap, by_ap))
            return refuse(r, "holds a place in shared queue " + std::to_string(u.queue) + " that this table cannot give");
        // Handed over, or not: the window cannot tell. It is handed over again. Only a record
        // that had bytes in the window differs from its row; the others need no write.
        const bool handing = u.handing_up != 0 || u.handing_down != 0;
        *in_window += u.handing_up + u.handing_down;
        u.handing_up = 0;
        u.handing_down = 0;
        utable[static_cast<size_t>(r.slot)] = u;
        index_->hold(u.firewall_id);
        index_->add_used(r.slot);
        CurrentUsers++;
        if (handing) mark_dirty(r.slot);
    }
    // The prefixes, each checked as a prefix command checks it: a state that holds one the table
    // could not take is refused whole, like a record.
    std::vector<StatePrefix> prefixes;
    if (!state_->load_prefixes(&prefixes, why)) return -1;
    for (const StatePrefix& sp : prefixes) {
        auto refuse_prefix = [&](const std::string& what) {
            *why = path + ": prefix " + sp.prefix + " of slot " + std::to_string(sp.slot) + " " + what;
            return -1;
        };
        Prefix6 p;
        std::string bad;
        if (!parse_prefix6(sp.prefix.c_str(), &p, &bad) || p.text() != sp.prefix)
            return refuse_prefix("is not a prefix in canonical form");
        if (sp.slot < 0 || sp.slot >= MaxUsers || utable[static_cast<size_t>(sp.slot)].client_id == 0)
            return refuse_prefix("belongs to no record");
        Prefix6 other;
        int other_slot = -1;
        if (overlapping(p, &other, &other_slot)) return refuse_prefix("overlaps " + other.text());
        attach_prefix(sp.slot, p);
    }
    last_serial = std::max(last_serial, serial);
    persist_totals();
    return static_cast<int>(recs.size());
}

int ClientTable::program(bool kernel_kept) {
    const std::shared_ptr<const Settings> cfg = settings_.get();
    LockGuard ulock(&LockUTable);
    if (CurrentUsers <= 0 && !kernel_kept) return 0;
    const int lo = fw_.start;
    const int hi = block_end();
    KernelView kernel;
    kernel.held = rules_held(lo, hi, {});
    if (kernel_kept) {
        // What the rules counted while no daemon read them is billed first. The take lists every
        // rule of the block it read, which is what the kernel holds; only when it was refused is
        // the block read again (without zeroing) to know that.
        std::vector<ipfw_rule_count> present;
        const bool taken = lo <= hi && takeFwCounters(lo, hi, &present) == 0;
        if (taken) account_locked(lo, hi, present);
        if (!taken && lo <= hi && ipfw_read_counters(lo, hi, &present) != 0) return -1;
        kernel.held = rules_held(lo, hi, present);
        if (kernel.read_shaper() != 0) return -1;
    }
    int changes = 0;
    // Shared queues first, as the adds opened them before their rules; a queue the kernel holds
    // whole, at its rates, stays as it is.
    for (const QueueTable::OpenQueue& q : qt_.open_queues()) {
        if (kernel.queue_whole(q)) continue;
        if (addFwQueue(q.number, q.upload, q.download) != 0) return -1;
        ++changes;
    }
    std::vector<uint8_t> planned(kernel.held.size(), 0);
    for (int i = next_used(0); i >= 0; i = next_used(i + 1)) {
        const utableuser& u = utable[static_cast<size_t>(i)];
        const int n = program_record(i, kernel, cfg->cfgStaticArp != 0, false, &kernel);
        if (n < 0) return -1;
        changes += n;
        const size_t up = u.firewall_id;
        if (up + 1 < planned.size()) planned[up] = planned[up + 1] = 1;
    }
    // A rule of the daemon's set that no record plans goes.
    for (size_t k = 0; k < kernel.held.size(); ++k) {
        if (kernel.held[k] == 0 || planned[k] != 0) continue;
        fw_command("ipfw -q set %d delete %d", fw_.ruleset, lo + static_cast<int>(k));
        ++changes;
    }
    // So does a pipe of the records' own numbering that no record has (a change the process did
    // not live to write: a mod's new pipes, an add's).
    std::set<int> own;
    for (int i = next_used(0); i >= 0; i = next_used(i + 1)) {
        const utableuser& u = utable[static_cast<size_t>(i)];
        if (u.queue == 0) {
            own.insert(static_cast<int>(u.firewall_id) + 1);
            own.insert(static_cast<int>(u.firewall_id) + 2);
        }
    }
    for (const QueueTable::OpenQueue& q : qt_.open_queues()) {
        own.insert(q.number);
        own.insert(q.number + 1);
    }
    for (const auto& [nr, rate] : kernel.pipe_rate) {
        (void)rate;
        if (nr < 1 || nr > 2 * MaxUsers + 2 || own.count(nr) != 0) continue;
        fw_command("ipfw -q pipe %d delete", nr);
        ++changes;
    }
    return changes;
}

int ClientTable::program_record(int slot, const KernelView& kernel, bool static_arp, bool repairing,
                                const KernelView* pipes) {
    utableuser& u = utable[static_cast<size_t>(slot)];
    const int id = static_cast<int>(u.firewall_id);
    int changes = 0;
    if (u.queue == 0 && pipes != nullptr) {
        const int rates[2] = {static_cast<int>(u.bandwidth_up), static_cast<int>(u.bandwidth_down)};
        for (int k = 0; k < 2; ++k) {
            const int nr = id + 1 + k;
            if (pipes->pipe_is(nr, rates[k])) continue;
            if (repairing) {
                auto it = pipes->pipe_rate.find(nr);
                const std::string was = it == pipes->pipe_rate.end()
                                            ? std::string("was gone from the kernel")
                                            : "was at " + std::to_string(it->second / 1000) + " Kbit/s in the kernel";
                syslog_fmt(LOG_TYPE_WRN, "Pipe %d (%s) of client %u product %u (%s) %s; it is configured again at %d Kbit/s.",
                           nr, k == 0 ? "upload" : "download", u.client_id, u.product, u.ip_fw, was.c_str(), rates[k]);
            }
            if (fw_command("ipfw -q pipe %d config bw %dKbit/s", nr, rates[k]) != 0) return -1;
            if (repairing) metrics_repair();
            ++changes;
        }
    }
    // A record with prefixes has 1 + prefixes rules under each number. Where the kernel holds some
    // but not all of them, which ones went cannot be told from the readout: the two numbers' rules
    // are taken (what they counted goes to the totals) and put back whole.
    auto pit = prefixes_.find(slot);
    const size_t prefixes = pit == prefixes_.end() ? 0 : pit->second.size();
    bool whole_again = false;
    if (prefixes != 0) {
        const size_t want = 1 + prefixes;
        const size_t have[2] = {kernel.rules_at(static_cast<size_t>(id)), kernel.rules_at(static_cast<size_t>(id) + 1)};
        if ((have[0] != 0 || have[1] != 0) && (have[0] != want || have[1] != want)) {
            syslog_fmt(LOG_TYPE_WRN,
                       "Rules %d and %d of client %u product %u (%s and %zu IPv6 prefixes) held %zu and %zu of "
                       "their %zu rules each in the kernel; they are put back whole.",
                       fw_.start + id, fw_.start + id + 1, u.client_id, u.product, u.ip_fw, prefixes, have[0], have[1],
                       want);
            uint64_t up = 0, down = 0;
            if (takeFwRules(fw_, id, &up, &down) != 0) return -1;
            u.counter_up += up;
            u.counter_down += down;
            metrics_client_bytes(u.client_id, u.product, up, down);
            mark_dirty(slot);
            if (repairing) metrics_repair();
            whole_again = true;
            ++changes;
        }
    }
    bool prefixes_missing = false;
    for (size_t which = 0; which < 2; ++which) {
        if (!whole_again && kernel.has_rule(static_cast<size_t>(id) + which)) continue;
        if (repairing && !whole_again)
            syslog_fmt(LOG_TYPE_WRN,
                       "Rule %d (%s) of client %u product %u (%s) was gone from the kernel; it is put back. "
                       "What it counted since the last pass is lost.",
                       fw_.start + id + static_cast<int>(which), which == 0 ? "upload" : "download", u.client_id,
                       u.product, u.ip_fw);
        if (addFwRule(fw_, id, static_cast<int>(which), u.ip_fw, static_cast<int>(u.queue)) != 0) return -1;
        if (repairing && !whole_again) metrics_repair();
        prefixes_missing = true;
        ++changes;
    }
    // A number put back gets its prefixes' rules after the address's, in the order of an add.
    if (prefixes_missing && prefixes != 0) {
        for (const Prefix6& p : pit->second) {
            const std::string text = p.text();
            for (int which = 0; which < 2; ++which) {
                if (whole_again || !kernel.has_rule(static_cast<size_t>(id) + static_cast<size_t>(which)))
                    if (addFwPrefixRule(fw_, id, which, text.c_str(), static_cast<int>(u.queue)) != 0) return -1;
            }
        }
    }
    if (static_arp && strcmp(u.mac_addr, UT_NO_MAC) != 0) arp_static(u.ip_fw, u.mac_addr);
    return changes;
}

}  // namespace trelk
