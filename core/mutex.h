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
#include <sched.h>
#include <time.h>

#include <atomic>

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

    void lock() ACQUIRE() {
        // Behind a thread that takes it first (lock_first) and has not got it yet.
        while (first_.load(std::memory_order_relaxed) > 0) sched_yield();
        if (pthread_mutex_trylock(&m_) != 0) {
            waiting_.fetch_add(1, std::memory_order_relaxed);
            pthread_mutex_lock(&m_);
            waiting_.fetch_sub(1, std::memory_order_relaxed);
        }
        taken_.fetch_add(1, std::memory_order_relaxed);
    }
    // Takes it before any thread that asks for it after this call began: those wait until this
    // one has it (those already waiting still compete). For a long job taken in slices, so that a
    // stream of other holders cannot keep it waiting.
    void lock_first() ACQUIRE() {
        first_.fetch_add(1, std::memory_order_relaxed);
        pthread_mutex_lock(&m_);
        first_.fetch_sub(1, std::memory_order_relaxed);
        taken_.fetch_add(1, std::memory_order_relaxed);
    }
    void unlock() RELEASE() { pthread_mutex_unlock(&m_); }
    bool try_lock() TRY_ACQUIRE(true) {
        if (pthread_mutex_trylock(&m_) != 0) return false;
        taken_.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // For a thread that takes the mutex again and again for slices of a long job, between two
    // slices (not holding it): a pthread mutex goes to whoever asks first once it is free, which
    // is the job itself, so those who were waiting when it let go get it first, each once, for at
    // most max_ns in all.
    void let_waiters_in(long max_ns) EXCLUDES(this) {
        const int waiting = waiting_.load(std::memory_order_relaxed);
        if (waiting <= 0) return;
        const unsigned long until = taken_.load(std::memory_order_relaxed) + static_cast<unsigned long>(waiting);
        timespec start{}, now{};
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            if (static_cast<long>(taken_.load(std::memory_order_relaxed) - until) >= 0) return;
            if (waiting_.load(std::memory_order_relaxed) <= 0) return;
            clock_gettime(CLOCK_MONOTONIC, &now);
            if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) >= max_ns) return;
            sched_yield();
        }
    }
    // Tells the analysis the caller holds it, where a lambda or callback hides that.
    void assert_held() const ASSERT_CAPABILITY(this) {}
    // In the child of a fork, where another thread of the parent may have held it.
    void reset_after_fork() { pthread_mutex_init(&m_, nullptr); }

private:
    pthread_mutex_t m_;
    std::atomic<int> waiting_{0};          // threads inside lock() that found it held
    std::atomic<int> first_{0};            // threads inside lock_first()
    std::atomic<unsigned long> taken_{0};  // times it was taken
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
