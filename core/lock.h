// The mutexes of the daemon and the guard that takes them.
// A Mutex is a pthread mutex the thread-safety analysis knows as a capability: fields name it
// with GUARDED_BY, functions with REQUIRES/EXCLUDES, and the clang build checks both. A mutex
// made with Mutex::Logged writes the DEBUG entries "Locking user table" before it is taken and
// "Unlocking user table" before it is released (the text is the same for every logged mutex: a
// log reader matches on it). The client table's LockUTable and the queue-group table's
// LockQTable are such mutexes; they are members of their tables (registry/), taken LockUTable
// first, never the reverse, and never twice by one thread.
#pragma once

#include <pthread.h>

#include "core/thread_annotations.h"

namespace trelk {

class CAPABILITY("mutex") Mutex {
public:
    enum class Log { Quiet, Logged };
    explicit Mutex(Log log = Log::Quiet);
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE();
    void unlock() RELEASE();
    bool try_lock() TRY_ACQUIRE(true);
    // Tells the analysis the caller holds it, where a callback's context hides that.
    void assert_held() const ASSERT_CAPABILITY(this) {}

private:
    pthread_mutex_t m_;
    bool logged_;
};

// lock_lock and lock_unlock, by the names the lock's contract has always used.
void lock_lock(Mutex* mutex) ACQUIRE(*mutex);
void lock_unlock(Mutex* mutex) RELEASE(*mutex);

// Takes the mutex for its lifetime, so no return path can forget to unlock.
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex* m) ACQUIRE(*m) : m_(m) { m_->lock(); }
    ~LockGuard() RELEASE() { m_->unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex* m_;
};

}  // namespace trelk
