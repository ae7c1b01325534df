// The queue-group table: which shared queue a client of aggregation 2 or more joins.
// A group holds the queues of one tariff key (product, aggregation, bandwidths and, in
// access-point mode, the access point); queue q of group g is numbered
// QueueStart + 500*g + 2*q + 1 and its pipes and queues are opened and closed here through
// addFwQueue/delFwQueue. One QueueTable belongs to one client table (registry/usertable.h) and is
// reached only through it. Guarded by its LockQTable, which every operation takes itself; the
// client table calls it with its LockUTable held (the order is always LockUTable, then LockQTable).
#pragma once

#include <cstdint>
#include <vector>

#include "core/lock.h"

namespace trelk {

// One shared queue. Its places hold client ids (0 marks an empty place) and never number more
// than the group's aggregation: the list grows only as clients join, so memory follows the
// clients actually placed.
struct queue {
    uint32_t queue_id = 0;    // 0: closed
    uint32_t free_slots = 0;  // places still open; == group aggregation means empty
    std::vector<uint32_t> clients;
};

struct qgrouptable {
    uint32_t group_id = 0;  // 0: free
    uint32_t ap = 0;
    uint32_t clients = 0;
    uint32_t qnumber = 0;
    uint32_t product = 0;
    uint32_t aggregation = 0;
    uint32_t upload = 0;
    uint32_t download = 0;
    std::vector<queue> queues;  // MaxQueuesInGroup entries
};

struct qtable {
    uint32_t queues = 0;
    uint32_t groups = 0;
    std::vector<qgrouptable> qtable;  // MaxGroupsOfQueues entries
};

// A group's block of numbers is 500 wide, so it can hold 250 queue pairs and no more.
inline constexpr int QT_MAX_QUEUES_PER_GROUP = 250;

// Dimensions of the table for a capacity of m clients (the band table), with the queues per
// group capped at QT_MAX_QUEUES_PER_GROUP.
void qt_dimensions(int m, int* groups, int* queues_in_group);

// qt_add's answer when the kernel refused a line of the queue it was opening: the lines it had
// carried out are undone and the table is as it was.
inline constexpr int QT_FIREWALL_REFUSED = -2;

// What the reports and the metrics show of the table.
struct QueueFigures {
    unsigned groups = 0;
    unsigned queues = 0;
    int max_groups = 0;
    int max_queues = 0;
};

// The queue-group table of one client table, which owns it and calls it with its own
// LockUTable held. Every operation takes LockQTable itself.
class QueueTable {
public:
    QueueTable() = default;
    QueueTable(const QueueTable&) = delete;
    QueueTable& operator=(const QueueTable&) = delete;

    // attr 1: build at start for a capacity of `capacity` clients, queue numbers from `start`.
    // attr 2: grow on reload from a capacity of `old_capacity` to `capacity`. 1 on success, 0 on
    // failure (the caller stops the daemon); a failed growth leaves the table as it was.
    int create_queues_table(int attr, int capacity, int old_capacity = 0, int start = 0) EXCLUDES(LockQTable);

    // The queue number the client joined, -1 when no queue can be had for its key, or
    // QT_FIREWALL_REFUSED. A queue is opened (its four lines issued) only when none of the key's
    // queues has a free place. by_ap: groups are told apart by access point as well
    // (trelk_aggregation "ap").
    int qt_add(int client_id, int product_id, int aggregation, int upload, int download, int ap, bool by_ap)
        EXCLUDES(LockQTable);
    // Removes every place of the client in every group of the product; always 0. A queue left
    // empty is closed (a refused line of its closing is logged; the place is given up all the same).
    int qt_del(int client_id, int product_id) EXCLUDES(LockQTable);
    // Gives up one place of the client in queue `queue` of the product's groups, closing the queue
    // when it is left empty: how one record leaves its queue, or an add or a tariff change takes
    // back a place qt_add gave it. 1 when the client held a place there, 0 otherwise.
    int qt_leave(int client_id, int product_id, int queue) EXCLUDES(LockQTable);

    // Puts a restored record's place back: the client in queue `number`, whose group (found from
    // the number) takes the record's tariff key if it is free. False when the number is not one
    // of this table's, the group holds another key (the access point too, with by_ap), or the
    // queue is full.
    bool restore_place(int number, uint32_t client_id, uint32_t product, uint32_t aggregation, uint32_t upload,
                       uint32_t download, uint32_t ap, bool by_ap) EXCLUDES(LockQTable);
    // Every open queue: its number and its group's bandwidths, in number order.
    struct OpenQueue {
        int number;
        int upload;
        int download;
    };
    std::vector<OpenQueue> open_queues() const EXCLUDES(LockQTable);

    QueueFigures figures() const EXCLUDES(LockQTable);
    // A copy of the groups, for tests and tools that look inside.
    qtable snapshot() const EXCLUDES(LockQTable);
    int queue_start() const EXCLUDES(LockQTable);

private:
    int queue_number(size_t g, size_t q) const REQUIRES(LockQTable);
    void open_queue(qgrouptable& grp, queue& qu, int number, uint32_t client_id) REQUIRES(LockQTable);
    void close_queue(qgrouptable& grp, queue& qu) REQUIRES(LockQTable);

    mutable Mutex LockQTable;
    qtable table_ GUARDED_BY(LockQTable);
    bool built_ GUARDED_BY(LockQTable) = false;
    int MaxGroupsOfQueues GUARDED_BY(LockQTable) = 0;
    int MaxQueuesInGroup GUARDED_BY(LockQTable) = 0;
    int QueueStart GUARDED_BY(LockQTable) = 0;
};

}  // namespace trelk
