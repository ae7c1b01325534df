// Clang's thread-safety attributes, spelt as the analysis documents them, and the mutex they
// name. Under another compiler the attributes vanish; the clang build (-Wthread-safety) checks
// every field that names its mutex and every function that names what it must hold.
#pragma once

#if defined(__clang__)
#define TRELK_TSA(x) __attribute__((x))
#else
#define TRELK_TSA(x)
#endif

#define CAPABILITY(x) TRELK_TSA(capability(x))
#define SCOPED_CAPABILITY TRELK_TSA(scoped_lockable)
#define GUARDED_BY(x) TRELK_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TRELK_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TRELK_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TRELK_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TRELK_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TRELK_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TRELK_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TRELK_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TRELK_TSA(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TRELK_TSA(assert_capability(x))
#define RETURN_CAPABILITY(x) TRELK_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TRELK_TSA(no_thread_safety_analysis)

#include <pthread.h>

namespace trelk {

// A pthread mutex the analysis knows as a capability: fields name it with GUARDED_BY, functions
// with REQUIRES/EXCLUDES. It writes nothing; the table locks' log entries are written by the
// guard of core/lock.h that takes them.
class CAPABILITY("mutex") Mutex {
public:
    Mutex() { pthread_mutex_init(&m_, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&m_); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { pthread_mutex_lock(&m_); }
    void unlock() RELEASE() { pthread_mutex_unlock(&m_); }
    bool try_lock() TRY_ACQUIRE(true) { return pthread_mutex_trylock(&m_) == 0; }
    // Tells the analysis the caller holds it, where a lambda or callback hides that.
    void assert_held() const ASSERT_CAPABILITY(this) {}
    // In the child of a fork, where another thread of the parent may have held it.
    void reset_after_fork() { pthread_mutex_init(&m_, nullptr); }

private:
    pthread_mutex_t m_;
};

// Holds a Mutex for its lifetime, silently.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex* m) ACQUIRE(*m) : m_(m) { m_->lock(); }
    ~MutexLock() RELEASE() { m_->unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex* m_;
};

}  // namespace trelk
