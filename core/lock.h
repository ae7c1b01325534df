// The two table mutexes and the guard that takes them.
// LockUTable guards the client table and everything done on its behalf (every firewall line,
// counter readout and ARP operation); LockQTable guards the queue-group table and is only
// ever taken while LockUTable is held. Neither is taken twice by one thread.
#pragma once

#include <pthread.h>

namespace trelk {

extern pthread_mutex_t LockUTable;
extern pthread_mutex_t LockQTable;

void lock_init();
void lock_lock(pthread_mutex_t* mutex);
void lock_unlock(pthread_mutex_t* mutex);

// Takes the mutex through lock_lock for its lifetime, so no return path can forget to unlock.
class LockGuard {
public:
    explicit LockGuard(pthread_mutex_t* m) : m_(m) { lock_lock(m_); }
    ~LockGuard() { lock_unlock(m_); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

private:
    pthread_mutex_t* m_;
};

}  // namespace trelk
