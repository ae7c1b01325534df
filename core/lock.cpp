#include "core/lock.h"

#include "core/misc.h"

namespace trelk {

Mutex::Mutex(Log log) : logged_(log == Log::Logged) { pthread_mutex_init(&m_, nullptr); }

Mutex::~Mutex() { pthread_mutex_destroy(&m_); }

void Mutex::lock() {
    if (logged_) syslog_msg(LOG_TYPE_DEBUG, "Locking user table");
    pthread_mutex_lock(&m_);
}

void Mutex::unlock() {
    if (logged_) syslog_msg(LOG_TYPE_DEBUG, "Unlocking user table");
    pthread_mutex_unlock(&m_);
}

bool Mutex::try_lock() { return pthread_mutex_trylock(&m_) == 0; }

void lock_lock(Mutex* mutex) { mutex->lock(); }

void lock_unlock(Mutex* mutex) { mutex->unlock(); }

}  // namespace trelk
