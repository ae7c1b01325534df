#include "core/lock.h"

#include "core/log.h"

namespace trelk {

void lock_lock(Mutex* mutex) {
    syslog_msg(LOG_TYPE_DEBUG, "Locking user table");
    mutex->lock();
}

void lock_lock_first(Mutex* mutex) {
    syslog_msg(LOG_TYPE_DEBUG, "Locking user table");
    mutex->lock_first();
}

void lock_unlock(Mutex* mutex) {
    syslog_msg(LOG_TYPE_DEBUG, "Unlocking user table");
    mutex->unlock();
}

}  // namespace trelk
