/*
 * Places clients in shared queues, keeping a two-level table of groups and queues in step with the
 * kernel. qt_add looks for the group holding the client's tariff key, then joins an open queue,
 * opens another or claims a free group; qt_del and qt_leave give places back, and the last place
 * to go closes the queue and, with its last queue, the group. A queue's number follows from its
 * two indexes alone, which is how restore_place finds the spot from a saved number and why growth
 * may not move anything. create_queues_table must have run with attr 1 first: until then built_ is
 * false and no place is given.
 */
#include "registry/queues.h"

#include <algorithm>
#include <new>

#include "core/lock.h"
#include "core/log.h"
#include "registry/firewall.h"

namespace trelk {

// More clients do not always mean more of both dimensions: 999 gives 75 groups of 999 / 50 + 50 =
// 69 queues, 1000 gives 90 groups of 1000 / 90 + 50 = 61. From 18090 on the last formula passes
// 250 and the cap decides.
void qt_dimensions(int m, int* groups, int* queues_in_group) {
    int g, q;
    if (m <= 10) {
        g = 5;
        q = 5;
    } else if (m <= 64) {
        g = 20;
        q = 10;
    } else if (m <= 258) {
        g = 65;
        q = m / 20 + 20;
    } else if (m == 259) {
        g = 90;
        q = m / 90 + 50;
    } else if (m <= 999) {
        g = 75;
        q = m / 50 + 50;
    } else {
        g = 90;
        q = m / 90 + 50;
    }
    // Beyond 250 queues a group's numbers would run into the next group's block.
    *groups = g;
    *queues_in_group = std::min(q, QT_MAX_QUEUES_PER_GROUP);
}

namespace {

// On failure groups may be left partly sized, so callers pass a table of their own and move it
// into place only after success.
bool build_groups(std::vector<qgrouptable>& groups, int ngroups, int nqueues, const char* msg_groups,
                  const char* msg_queues) {
    try {
        groups.resize(static_cast<size_t>(ngroups));
    } catch (const std::bad_alloc&) {
        syslog_msg(LOG_TYPE_ERR, msg_groups);
        return false;
    }
    for (auto& grp : groups) {
        try {
            grp.queues.resize(static_cast<size_t>(nqueues));
        } catch (const std::bad_alloc&) {
            syslog_msg(LOG_TYPE_ERR, msg_queues);
            return false;
        }
    }
    return true;
}

// Places emptied by a leaving client are filled before the list grows. As callers come here only
// while the queue has a free slot, the list stays within the group's aggregation.
void place_client(queue& qu, uint32_t client_id) {
    for (auto& place : qu.clients) {
        if (place == 0) {
            place = client_id;
            return;
        }
    }
    qu.clients.push_back(client_id);
}

// The tariff key a group holds its queues for; with by_ap the access point is part of it.
struct GroupKey {
    uint32_t product, aggregation, upload, download, ap;
};

// Without by_ap one group serves clients of several access points, and its ap field just keeps
// that of the client it was claimed for.
bool holds_key(const qgrouptable& grp, const GroupKey& k, bool by_ap) {
    return grp.product == k.product && grp.aggregation == k.aggregation && grp.upload == k.upload &&
           grp.download == k.download && (!by_ap || grp.ap == k.ap);
}

// A free group takes the key; its queues are opened after.
void claim_group(qtable& t, qgrouptable& grp, const GroupKey& k) {
    // The count plus one is never zero, so a claimed group cannot be taken for a free one.
    grp.group_id = t.groups + 1;
    grp.ap = k.ap;
    grp.product = k.product;
    grp.aggregation = k.aggregation;
    grp.upload = k.upload;
    grp.download = k.download;
    grp.clients = 0;
    grp.qnumber = 0;
    t.groups++;
}

// The client takes a free place of an open queue.
void join_queue(qgrouptable& grp, queue& qu, uint32_t client_id) {
    place_client(qu, client_id);
    // Callers have checked that free_slots is not zero; the field is unsigned and would wrap.
    qu.free_slots--;
    grp.clients++;
}

}  // namespace

int QueueTable::queue_number(size_t g, size_t q) const {
    // With a start of 1000, queue 3 of group 2 is 1000 + 1000 + 6 + 1 = 2007. The highest index,
    // 249, gives an offset of 499 within its group, just short of the next group's first at 501.
    return QueueStart + 500 * static_cast<int>(g) + 2 * static_cast<int>(q) + 1;
}

// Only the table changes here; issuing the firewall lines is up to the caller. The group must
// already be claimed, since its aggregation sets the free places, one of which this first client
// takes.
void QueueTable::open_queue(qgrouptable& grp, queue& qu, int number, uint32_t client_id) {
    qu.queue_id = static_cast<uint32_t>(number);
    qu.clients.clear();
    qu.clients.push_back(client_id);
    qu.free_slots = grp.aggregation - 1;
    table_.queues++;
    grp.clients++;
    grp.qnumber++;
}

void QueueTable::close_queue(qgrouptable& grp, queue& qu) {
    // The kernel's queue goes first, while queue_id still holds its number.
    delFwQueue(static_cast<int>(qu.queue_id));
    qu.queue_id = 0;
    qu.free_slots = 0;
    // Swapping with an empty vector gives the memory back, which clear() would not. It also ends
    // every iterator and reference into the list, so a caller looping over the places must stop
    // after this call.
    std::vector<uint32_t>().swap(qu.clients);
    grp.qnumber--;
    table_.queues--;
    // A group without open queues gives up its key, so that any other tariff can claim it.
    if (grp.qnumber == 0) {
        grp.group_id = 0;
        grp.ap = 0;
        grp.product = 0;
        grp.aggregation = 0;
        grp.upload = 0;
        grp.download = 0;
        grp.clients = 0;
        table_.groups--;
    }
}

int QueueTable::create_queues_table(int attr, int capacity, int old_capacity, int start) {
    LockGuard qlock(&LockQTable);
    if (attr == 1) {
        int ng, nq;
        qt_dimensions(capacity, &ng, &nq);
        qtable fresh;
        if (!build_groups(fresh.qtable, ng, nq, "Allocation memory for qgrouptable structure failed.",
                          "Allocation memory for queue structure failed."))
            return 0;
        // The old table is replaced only once the new one is whole; a failed allocation above
        // leaves it untouched.
        table_ = std::move(fresh);
        MaxGroupsOfQueues = ng;
        MaxQueuesInGroup = nq;
        QueueStart = start;
        built_ = true;
        return 1;
    }
    if (attr != 2) return 1;

    // A capacity that shrinks or stays the same keeps the present table and counts as success.
    if (old_capacity >= capacity) return 1;
    int ng, nq;
    qt_dimensions(capacity, &ng, &nq);
    // Numbers hang on the indexes, so the grown table keeps every group and queue where it was;
    // a band step that asks for fewer of either dimension must not cut any off.
    ng = std::max(ng, MaxGroupsOfQueues);
    // Going from 999 to 1000 clients asks for 61 queues a group where 69 exist, so 69 stay; going
    // from 259 to 260 asks for 75 groups where 90 exist, so 90 stay.
    nq = std::max(nq, MaxQueuesInGroup);

    qtable fresh;
    if (!build_groups(fresh.qtable, ng, nq, "Allocation memory for new qgrouptable structure failed.",
                      "Allocation memory for new queue structure failed."))
        return 0;
    // All the allocations are done by now, so the client lists can be moved out of the old table
    // without a failure leaving them split between the two. QueueStart is not touched, as open
    // queues keep their numbers.
    fresh.queues = table_.queues;
    fresh.groups = table_.groups;
    for (size_t g = 0; g < table_.qtable.size(); ++g) {
        qgrouptable& from = table_.qtable[g];
        qgrouptable& to = fresh.qtable[g];
        to.group_id = from.group_id;
        to.ap = from.ap;
        to.clients = from.clients;
        to.qnumber = from.qnumber;
        to.product = from.product;
        to.aggregation = from.aggregation;
        to.upload = from.upload;
        to.download = from.download;
        for (size_t q = 0; q < from.queues.size(); ++q) {
            to.queues[q].queue_id = from.queues[q].queue_id;
            to.queues[q].free_slots = from.queues[q].free_slots;
            to.queues[q].clients = std::move(from.queues[q].clients);
        }
    }
    table_ = std::move(fresh);
    MaxGroupsOfQueues = ng;
    MaxQueuesInGroup = nq;
    return 1;
}

// Issues no firewall lines: it only rebuilds the table's side of the record.
bool QueueTable::restore_place(int number, uint32_t client_id, uint32_t product, uint32_t aggregation,
                               uint32_t upload, uint32_t download, uint32_t ap, bool by_ap) {
    LockGuard qlock(&LockQTable);
    // Undoes queue_number: with a start of 1000, number 2007 gives 1006, so group 1006 / 500 = 2
    // and queue 506 % 500 / 2 = 3. An odd offset is no queue's number.
    const int off = number - QueueStart - 1;
    if (!built_ || off < 0 || off % 2 != 0 || aggregation < 2) return false;
    const size_t g = static_cast<size_t>(off / 500), q = static_cast<size_t>(off % 500 / 2);
    if (g >= table_.qtable.size() || q >= table_.qtable[g].queues.size()) return false;
    qgrouptable& grp = table_.qtable[g];
    const GroupKey key{product, aggregation, upload, download, ap};
    // A free group has no open queue, so a claim here is always followed by open_queue below and
    // no group stays claimed but empty.
    if (grp.group_id == 0)
        claim_group(table_, grp, key);
    else if (!holds_key(grp, key, by_ap))
        return false;
    queue& qu = grp.queues[q];
    if (qu.queue_id == 0) {
        open_queue(grp, qu, number, client_id);
        return true;
    }
    if (qu.free_slots == 0) return false;
    join_queue(grp, qu, client_id);
    return true;
}

std::vector<QueueTable::OpenQueue> QueueTable::open_queues() const {
    LockGuard qlock(&LockQTable);
    std::vector<OpenQueue> out;
    for (const qgrouptable& grp : table_.qtable)
        for (const queue& qu : grp.queues)
            if (qu.queue_id != 0)
                out.push_back({static_cast<int>(qu.queue_id), static_cast<int>(grp.upload),
                               static_cast<int>(grp.download)});
    std::sort(out.begin(), out.end(), [](const OpenQueue& a, const OpenQueue& b) { return a.number < b.number; });
    return out;
}

QueueFigures QueueTable::figures() const {
    LockGuard qlock(&LockQTable);
    return QueueFigures{table_.groups, table_.queues, MaxGroupsOfQueues, MaxQueuesInGroup};
}

qtable QueueTable::snapshot() const {
    LockGuard qlock(&LockQTable);
    return table_;
}

int QueueTable::queue_start() const {
    LockGuard qlock(&LockQTable);
    return QueueStart;
}

int QueueTable::qt_add(int client_id, int product_id, int aggregation, int upload, int download, int ap,
                       bool by_ap) {
    LockGuard qlock(&LockQTable);
    if (!built_) return -1;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const GroupKey key{static_cast<uint32_t>(product_id), static_cast<uint32_t>(aggregation),
                       static_cast<uint32_t>(upload), static_cast<uint32_t>(download), static_cast<uint32_t>(ap)};

    auto& groups = table_.qtable;
    size_t free_group = groups.size();
    for (size_t g = 0; g < groups.size(); ++g) {
        qgrouptable& grp = groups[g];
        if (grp.group_id == 0) {
            // The first free group is only remembered, because the group that holds the key may
            // come later in the table.
            if (free_group == groups.size()) free_group = g;
            continue;
        }
        if (!holds_key(grp, key, by_ap)) continue;

        size_t best = grp.queues.size();
        for (size_t q = 0; q < grp.queues.size(); ++q) {
            const queue& qu = grp.queues[q];
            if (qu.queue_id == 0 || qu.free_slots == 0) continue;
            // The queue with the most free places wins, which spreads clients evenly; on a tie the
            // lowest index does. Free places of 1, 3 and 3 pick the second queue.
            if (best == grp.queues.size() || qu.free_slots > grp.queues[best].free_slots) best = q;
        }
        if (best != grp.queues.size()) {
            join_queue(grp, grp.queues[best], cid);
            return static_cast<int>(grp.queues[best].queue_id);
        }
        // A key whose group is full gets no second group, even if free ones remain.
        if (grp.qnumber >= static_cast<uint32_t>(MaxQueuesInGroup)) return -1;
        for (size_t q = 0; q < grp.queues.size(); ++q) {
            queue& qu = grp.queues[q];
            if (qu.queue_id != 0) continue;
            int number = queue_number(g, q);
            // The table takes the queue only once the kernel holds it.
            if (addFwQueue(number, upload, download) != 0) return QT_FIREWALL_REFUSED;
            open_queue(grp, qu, number, cid);
            return number;
        }
        return -1;
    }
    if (free_group == groups.size()) return -1;

    qgrouptable& grp = groups[free_group];
    if (grp.queues.empty()) return -1;
    int number = queue_number(free_group, 0);
    if (addFwQueue(number, upload, download) != 0) return QT_FIREWALL_REFUSED;
    // Claimed only after the kernel has accepted the queue: a refusal would otherwise leave a
    // group with no queue, and only closing a queue frees a group. It still comes before
    // open_queue, which reads the group's aggregation.
    claim_group(table_, grp, key);
    open_queue(grp, grp.queues[0], number, cid);
    return number;
}

int QueueTable::qt_del(int client_id, int product_id) {
    LockGuard qlock(&LockQTable);
    if (!built_) return 0;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t prod = static_cast<uint32_t>(product_id);
    for (auto& grp : table_.qtable) {
        if (grp.group_id == 0 || grp.product != prod) continue;
        for (auto& qu : grp.queues) {
            if (qu.queue_id == 0) continue;
            for (auto& place : qu.clients) {
                if (place != cid) continue;
                place = 0;
                qu.free_slots++;
                grp.clients--;
                // With an aggregation of 3 and two clients, free_slots is 1; the first to leave
                // makes it 2, the second 3, and the queue closes. Otherwise the loop goes on, as
                // the client may hold further places in this queue.
                if (qu.free_slots == grp.aggregation) {
                    close_queue(grp, qu);
                    // close_queue has emptied the list this loop walks, so it must not take
                    // another step.
                    break;
                }
            }
            if (grp.group_id == 0) break;
        }
    }
    return 0;
}

int QueueTable::qt_leave(int client_id, int product_id, int queue_nr) {
    LockGuard qlock(&LockQTable);
    // Zero marks an empty place and a closed queue, so a zero id or number would match those
    // instead of a client's place.
    if (!built_ || client_id == 0 || queue_nr <= 0) return 0;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t prod = static_cast<uint32_t>(product_id);
    for (auto& grp : table_.qtable) {
        if (grp.group_id == 0 || grp.product != prod) continue;
        for (auto& qu : grp.queues) {
            if (qu.queue_id != static_cast<uint32_t>(queue_nr)) continue;
            for (auto& place : qu.clients) {
                if (place != cid) continue;
                place = 0;
                qu.free_slots++;
                grp.clients--;
                if (qu.free_slots == grp.aggregation) close_queue(grp, qu);
                // One place only, even if the client holds more here; returning also leaves the
                // list that close_queue may have released.
                return 1;
            }
            return 0;
        }
    }
    return 0;
}

}  // namespace trelk
