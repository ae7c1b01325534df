/*
 * Places clients that share a tariff key into shared firewall queues, opening and closing those
 * queues in the kernel as places are taken and given back. A table must be built by
 * create_queues_table first; until then qt_add answers -1. qt_add tries the key's group for an
 * open place, then for a closed queue, and takes a free group when the key has none, calling
 * addFwQueue before it writes to the table. qt_del and qt_leave give places back through
 * close_queue, which also frees the group once its last queue goes.
 */
#include "registry/queues.h"

#include <algorithm>
#include <new>

#include "core/conf.h"
#include "core/lock.h"
#include "core/misc.h"
#include "registry/firewall.h"
#include "registry/usertable.h"

namespace trelk {

qtable* queuestable = nullptr;
int MaxGroupsOfQueues = 0;
int MaxQueuesInGroup = 0;
int QueueStart = 0;

// The bands do not rise evenly: 258 clients give 65 groups of 32 queues, 259 give 90 of 52, and
// 300 give 75 of 56. The cap first takes effect at 18090, where 18090 / 90 + 50 is 251.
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

// On false the groups may be partly filled; the caller discards the whole fresh table.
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

// Each queue takes two numbers, upload then download: group 2, queue 3 gives QueueStart + 1007 and
// + 1008. Queue 249, the last a block can hold, ends at 500*g + 500, right before the next group's
// first number.
int queue_number(size_t g, size_t q) {
    return QueueStart + 500 * static_cast<int>(g) + 2 * static_cast<int>(q) + 1;
}

// Reuses a hole left by a departed client before growing the list. Called only while free_slots is
// above 0, so the list stays within the group's aggregation.
void place_client(queue& qu, uint32_t client_id) {
    for (auto& place : qu.clients) {
        if (place == 0) {
            place = client_id;
            return;
        }
    }
    qu.clients.push_back(client_id);
}

// Records a queue the kernel already holds, with its first client in it. The group's aggregation
// must be set beforehand, since the free places are counted from it: aggregation 3 leaves 2.
void open_queue(qgrouptable& grp, queue& qu, int number, uint32_t client_id) {
    qu.queue_id = static_cast<uint32_t>(number);
    qu.clients.clear();
    qu.clients.push_back(client_id);
    qu.free_slots = grp.aggregation - 1;
    queuestable->queues++;
    grp.clients++;
    grp.qnumber++;
}

void close_queue(qgrouptable& grp, queue& qu) {
    delFwQueue(static_cast<int>(qu.queue_id));
    qu.queue_id = 0;
    qu.free_slots = 0;
    // Swapping with an empty vector gives the memory back, which clear() would not. References and
    // iterators into the list are dead from here on, so callers must leave their loop over it.
    std::vector<uint32_t>().swap(qu.clients);
    grp.qnumber--;
    queuestable->queues--;
    // With its last queue closed the group forgets its key, and its block of numbers can serve
    // another key.
    if (grp.qnumber == 0) {
        grp.group_id = 0;
        grp.ap = 0;
        grp.product = 0;
        grp.aggregation = 0;
        grp.upload = 0;
        grp.download = 0;
        grp.clients = 0;
        queuestable->groups--;
    }
}

}  // namespace

// Both modes finish building the new table before replacing the old one, so a failed allocation
// leaves the old one in use. An attr other than 1 or 2 does nothing and answers 1.
int create_queues_table(int attr) {
    if (attr == 1) {
        qtable* fresh = new (std::nothrow) qtable;
        if (fresh == nullptr) {
            syslog_msg(LOG_TYPE_ERR, "Allocation memory for qtable structure failed.");
            return 0;
        }
        if (!build_groups(fresh->qtable, MaxGroupsOfQueues, MaxQueuesInGroup,
                          "Allocation memory for qgrouptable structure failed.",
                          "Allocation memory for queue structure failed.")) {
            delete fresh;
            return 0;
        }
        delete queuestable;
        queuestable = fresh;
        return 1;
    }
    if (attr != 2) return 1;

    LockGuard qlock(&LockQTable);
    if (MaxUsers >= cfgMaxUsers) return 1;
    int ng, nq;
    qt_dimensions(cfgMaxUsers, &ng, &nq);
    // Numbers hang on the indexes, so the grown table keeps every group and queue where it was;
    // a band step that asks for fewer of either dimension must not cut any off.
    ng = std::max(ng, MaxGroupsOfQueues);
    // Going from 999 to 1000 clients, for example, asks for 61 queues a group instead of 69; the
    // 69 stay.
    nq = std::max(nq, MaxQueuesInGroup);

    qtable* fresh = new (std::nothrow) qtable;
    if (fresh == nullptr) {
        syslog_msg(LOG_TYPE_ERR, "Allocation memory for new qtable structure failed.");
        return 0;
    }
    if (!build_groups(fresh->qtable, ng, nq, "Allocation memory for new qgrouptable structure failed.",
                      "Allocation memory for new queue structure failed.")) {
        delete fresh;
        return 0;
    }
    if (queuestable != nullptr) {
        fresh->queues = queuestable->queues;
        fresh->groups = queuestable->groups;
        for (size_t g = 0; g < queuestable->qtable.size(); ++g) {
            qgrouptable& from = queuestable->qtable[g];
            qgrouptable& to = fresh->qtable[g];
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
                // The lists can be moved out because the old table is deleted right after the
                // copy, and nothing past this point can fail.
                to.queues[q].clients = std::move(from.queues[q].clients);
            }
        }
    }
    delete queuestable;
    queuestable = fresh;
    MaxGroupsOfQueues = ng;
    MaxQueuesInGroup = nq;
    return 1;
}

void qt_destroy() {
    delete queuestable;
    queuestable = nullptr;
}

int qt_add(int client_id, int product_id, int aggregation, int upload, int download, int ap) {
    LockGuard qlock(&LockQTable);
    if (queuestable == nullptr) return -1;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t prod = static_cast<uint32_t>(product_id);
    const uint32_t aggr = static_cast<uint32_t>(aggregation);
    const uint32_t up = static_cast<uint32_t>(upload);
    const uint32_t down = static_cast<uint32_t>(download);
    const uint32_t apid = static_cast<uint32_t>(ap);
    // Outside this mode a group still stores an access point, that of its first client, but
    // matching ignores it.
    const bool by_ap = cfgAggregationType == 2;

    auto& groups = queuestable->qtable;
    // groups.size() stands for "none found". The scan goes on past a free group because the key's
    // own group may come later.
    size_t free_group = groups.size();
    for (size_t g = 0; g < groups.size(); ++g) {
        qgrouptable& grp = groups[g];
        if (grp.group_id == 0) {
            if (free_group == groups.size()) free_group = g;
            continue;
        }
        if (grp.product != prod || grp.aggregation != aggr || grp.upload != up || grp.download != down)
            continue;
        if (by_ap && grp.ap != apid) continue;

        // Picks the queue with the most open places, the lowest index on a tie: with 1, 3 and 3
        // free, the second one. This spreads clients evenly over the open queues.
        size_t best = grp.queues.size();
        for (size_t q = 0; q < grp.queues.size(); ++q) {
            const queue& qu = grp.queues[q];
            if (qu.queue_id == 0 || qu.free_slots == 0) continue;
            if (best == grp.queues.size() || qu.free_slots > grp.queues[best].free_slots) best = q;
        }
        if (best != grp.queues.size()) {
            queue& qu = grp.queues[best];
            place_client(qu, cid);
            qu.free_slots--;
            grp.clients++;
            return static_cast<int>(qu.queue_id);
        }
        // A full group ends the search: the key is not given a second group even if one is free.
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
    // The key goes in before open_queue, which reads the aggregation, and both counts start at 0
    // because open_queue adds the first client and queue.
    grp.group_id = queuestable->groups + 1;
    grp.ap = apid;
    grp.aggregation = aggr;
    grp.product = prod;
    grp.upload = up;
    grp.download = down;
    grp.clients = 0;
    grp.qnumber = 0;
    queuestable->groups++;
    open_queue(grp, grp.queues[0], number, cid);
    return number;
}

int qt_del(int client_id, int product_id) {
    LockGuard qlock(&LockQTable);
    if (queuestable == nullptr) return 0;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t prod = static_cast<uint32_t>(product_id);
    for (auto& grp : queuestable->qtable) {
        if (grp.group_id == 0 || grp.product != prod) continue;
        for (auto& qu : grp.queues) {
            if (qu.queue_id == 0) continue;
            for (auto& place : qu.clients) {
                if (place != cid) continue;
                place = 0;
                qu.free_slots++;
                grp.clients--;
                // All places open means nobody is left: with aggregation 3 and two clients,
                // free_slots goes 1, 2, 3 as they leave, and the queue closes at 3.
                if (qu.free_slots == grp.aggregation) {
                    close_queue(grp, qu);
                    break;
                }
            }
            if (grp.group_id == 0) break;
        }
    }
    return 0;
}

int qt_leave(int client_id, int product_id, int queue_nr) {
    LockGuard qlock(&LockQTable);
    // Zero marks an empty place and a closed queue, so letting it through would match those and
    // upset the counts.
    if (queuestable == nullptr || client_id == 0 || queue_nr <= 0) return 0;
    const uint32_t cid = static_cast<uint32_t>(client_id);
    const uint32_t prod = static_cast<uint32_t>(product_id);
    for (auto& grp : queuestable->qtable) {
        if (grp.group_id == 0 || grp.product != prod) continue;
        for (auto& qu : grp.queues) {
            if (qu.queue_id != static_cast<uint32_t>(queue_nr)) continue;
            for (auto& place : qu.clients) {
                if (place != cid) continue;
                place = 0;
                qu.free_slots++;
                grp.clients--;
                if (qu.free_slots == grp.aggregation) close_queue(grp, qu);
                return 1;
            }
            // Queue numbers are unique in the table, so no other queue needs searching.
            return 0;
        }
    }
    return 0;
}

}  // namespace trelk
