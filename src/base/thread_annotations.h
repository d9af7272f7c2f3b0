// Clang's thread-safety annotations, so that the compiler checks which lock guards what
// (-Wthread-safety). Under any other compiler they expand to nothing.
//
//   CAPABILITY(name)         a type that is a lock ("mutex")
//   SCOPED_CAPABILITY        a guard type that holds a lock for its lifetime
//   GUARDED_BY(mu)           a field read only with mu held (shared or exclusive), written only
//                            with mu held exclusively
//   PT_GUARDED_BY(mu)        the same for what a pointer field points to
//   REQUIRES(mu...)          the caller holds mu exclusively; REQUIRES_SHARED: at least shared
//   ACQUIRE / RELEASE        the function takes / gives back the lock (exclusive, or either kind
//                            for RELEASE on a scoped guard); *_SHARED: the shared kind
//   TRY_ACQUIRE(ok, mu...)   the function takes the lock when it returns `ok`
//   EXCLUDES(mu...)          the caller must not hold mu (the function takes it itself)
//   ASSERT_CAPABILITY(mu)    the function checks at run time that mu is held
//   RETURN_CAPABILITY(mu)    the function returns a reference to mu
//   NO_THREAD_SAFETY_ANALYSIS  the function is not checked; say why next to it
#pragma once

#if defined(__clang__)
#define INVERTER_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define INVERTER_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) INVERTER_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY INVERTER_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) INVERTER_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) INVERTER_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) INVERTER_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) INVERTER_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) INVERTER_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) INVERTER_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) INVERTER_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) INVERTER_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) INVERTER_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) INVERTER_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) INVERTER_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) INVERTER_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) INVERTER_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) INVERTER_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) INVERTER_THREAD_ANNOTATION(assert_shared_capability(x))
#define RETURN_CAPABILITY(x) INVERTER_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS INVERTER_THREAD_ANNOTATION(no_thread_safety_analysis)
