// The queue-group table: which shared queue a client of aggregation 2 or more joins.
// A group holds the queues of one tariff key (product, aggregation, bandwidths and, in
// access-point mode, the access point); queue q of group g is numbered
// QueueStart + 500*g + 2*q + 1 and its pipes and queues are opened and closed here through
// addFwQueue/delFwQueue. Guarded by LockQTable, which qt_add/qt_del take themselves;
// callers already hold LockUTable (the order is always LockUTable, then LockQTable).
#pragma once

#include <cstdint>
#include <vector>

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

extern qtable* queuestable;
extern int MaxGroupsOfQueues;
extern int MaxQueuesInGroup;
extern int QueueStart;

// Dimensions of the table for a capacity of m clients (the band table), with the queues per
// group capped at QT_MAX_QUEUES_PER_GROUP.
void qt_dimensions(int m, int* groups, int* queues_in_group);

// attr 1: build at start (dimensions already set). attr 2: grow on reload, called while
// MaxUsers is still the old capacity and cfgMaxUsers the new one; takes LockQTable itself.
// 1 on success, 0 on failure (the caller stops the daemon).
int create_queues_table(int attr);

// qt_add's answer when the kernel refused a line of the queue it was opening: the lines it had
// carried out are undone and the table is as it was.
inline constexpr int QT_FIREWALL_REFUSED = -2;

// The queue number the client joined, -1 when no queue can be had for its key, or
// QT_FIREWALL_REFUSED. A queue is opened (its four lines issued) only when none of the key's
// queues has a free place.
int qt_add(int client_id, int product_id, int aggregation, int upload, int download, int ap);
// Removes every place of the client in every group of the product; always 0. A queue left empty
// is closed (a refused line of its closing is logged; the place is given up all the same).
int qt_del(int client_id, int product_id);
// Gives up one place of the client in queue `queue` of the product's groups, closing the queue
// when it is left empty: how one record leaves its queue, or an add or a tariff change takes back
// a place qt_add gave it. 1 when the client held a place there, 0 otherwise.
int qt_leave(int client_id, int product_id, int queue);

// Drops the whole table (tests start each case from a fresh one).
void qt_destroy();

}  // namespace trelk
