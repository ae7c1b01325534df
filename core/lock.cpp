#include "core/lock.h"

#include "core/misc.h"

namespace trelk {

pthread_mutex_t LockUTable;
pthread_mutex_t LockQTable = PTHREAD_MUTEX_INITIALIZER;

namespace {
// Tests and tools that never run the daemon's start-up still get a usable mutex.
struct InitUTable {
    InitUTable() { pthread_mutex_init(&LockUTable, nullptr); }
} init_utable;
}  // namespace

void lock_init() { pthread_mutex_init(&LockUTable, nullptr); }

void lock_lock(pthread_mutex_t* mutex) {
    syslog_msg(LOG_TYPE_DEBUG, "Locking user table");
    pthread_mutex_lock(mutex);
}

void lock_unlock(pthread_mutex_t* mutex) {
    syslog_msg(LOG_TYPE_DEBUG, "Unlocking user table");
    pthread_mutex_unlock(mutex);
}

}  // namespace trelk
