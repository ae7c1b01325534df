// Taking the table locks: lock_lock writes the DEBUG entry "Locking user table" and then takes
// the mutex, lock_unlock writes "Unlocking user table" and then releases it (the text is the same
// for every table lock: a log reader matches on it, and an entry does not mean the lock was
// obtained). The mutexes themselves are core/mutex.h's: the client table's LockUTable and the
// queue-group table's LockQTable are members of their tables (registry/), taken LockUTable
// first, never the reverse, and never twice by one thread.
#pragma once

#include "core/mutex.h"

namespace trelk {

void lock_lock(Mutex* mutex) ACQUIRE(*mutex);
// The same through Mutex::lock_first.
void lock_lock_first(Mutex* mutex) ACQUIRE(*mutex);
void lock_unlock(Mutex* mutex) RELEASE(*mutex);

// Takes a table lock through lock_lock for its lifetime, so no return path can forget to unlock.
class SCOPED_CAPABILITY LockGuard {
public:
    explicit LockGuard(Mutex* m) ACQUIRE(*m) : m_(m) { lock_lock(m_); }
    // Taken before those who ask after it (Mutex::lock_first): a slice of the accounting pass.
    struct First {};
    LockGuard(Mutex* m, First) ACQUIRE(*m) : m_(m) { lock_lock_first(m_); }
    ~LockGuard() RELEASE() { lock_unlock(m_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    Mutex* m_;
};

}  // namespace trelk
