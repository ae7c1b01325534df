// Clang's thread-safety attributes, spelt as the analysis documents them. Under another
// compiler they vanish; the clang build (-Wthread-safety) checks every field that names its
// mutex and every function that names what it must hold.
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
