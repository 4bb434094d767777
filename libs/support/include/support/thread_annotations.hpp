// Clang's thread-safety attributes, spelled once.
//
// The clang build checks them with -Wthread-safety; every other compiler sees nothing. Annotate
// what a mutex guards (SUPPORT_GUARDED_BY), what a function expects held (SUPPORT_REQUIRES) or not
// held (SUPPORT_EXCLUDES), and let support::Mutex and support::MutexLock (support/mutex.hpp) carry
// the acquire and release: libstdc++'s std::mutex has no annotations, so the analysis cannot see
// through it. The order in which locks nest is written in support/lock_order.hpp.
#pragma once

#if defined(__clang__)
#define SUPPORT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SUPPORT_THREAD_ANNOTATION(x)
#endif

// On a class: it is a lock the analysis tracks ("mutex").
#define SUPPORT_CAPABILITY(name) SUPPORT_THREAD_ANNOTATION(capability(name))
// On a class: an RAII holder that acquires in its constructor and releases in its destructor.
#define SUPPORT_SCOPED_CAPABILITY SUPPORT_THREAD_ANNOTATION(scoped_lockable)

// On a data member: read or written only with the named mutex held.
#define SUPPORT_GUARDED_BY(mutex) SUPPORT_THREAD_ANNOTATION(guarded_by(mutex))
// On a pointer member: the pointee is read or written only with the named mutex held.
#define SUPPORT_PT_GUARDED_BY(mutex) SUPPORT_THREAD_ANNOTATION(pt_guarded_by(mutex))

// On a function: the caller holds (REQUIRES) or does not hold (EXCLUDES) the named mutexes.
#define SUPPORT_REQUIRES(...) SUPPORT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define SUPPORT_EXCLUDES(...) SUPPORT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The caller holds the named shared mutexes at least for reading.
#define SUPPORT_REQUIRES_SHARED(...) \
  SUPPORT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// On a function: it takes (ACQUIRE) or gives up (RELEASE) the named mutexes, or its own object
// when none is named; TRY_ACQUIRE takes them only when it returns `result`.
#define SUPPORT_ACQUIRE(...) SUPPORT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define SUPPORT_RELEASE(...) SUPPORT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define SUPPORT_TRY_ACQUIRE(...) SUPPORT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The same for a shared mutex taken for reading.
#define SUPPORT_ACQUIRE_SHARED(...) \
  SUPPORT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define SUPPORT_RELEASE_SHARED(...) \
  SUPPORT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))

// On a mutex member: the ranks of support/lock_order.hpp between mutexes the analysis can name
// from here (members of the same object, statics). A thread holding the one may take the other
// only in this order. clang checks these with -Wthread-safety-beta.
#define SUPPORT_ACQUIRED_AFTER(...) SUPPORT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define SUPPORT_ACQUIRED_BEFORE(...) SUPPORT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))

// On a function that checks nothing at run time but tells the analysis the named mutex (or its
// own object) is held from here on: for code that runs under a lock its caller took, such as a
// callback the caller runs with it held.
#define SUPPORT_ASSERT_CAPABILITY(...) SUPPORT_THREAD_ANNOTATION(assert_capability(__VA_ARGS__))

// On a function returning a reference to a mutex, so the analysis knows which one it is.
#define SUPPORT_RETURN_CAPABILITY(mutex) SUPPORT_THREAD_ANNOTATION(lock_returned(mutex))

// On a function the analysis cannot follow (a lock handed between objects, a moved guard). Each
// use says in a comment why the locking is still sound.
#define SUPPORT_NO_THREAD_SAFETY_ANALYSIS SUPPORT_THREAD_ANNOTATION(no_thread_safety_analysis)
