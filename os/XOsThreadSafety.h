// Lock rules that Clang's -Wthread-safety checks at compile time: which
// lock guards a member, which functions need a lock held, which take or
// give one back, and in which order locks are taken. Other compilers see
// nothing.
#ifndef XOS_THREAD_SAFETY_H
#define XOS_THREAD_SAFETY_H

#if defined(__clang__)
#define QZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QZ_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define QZ_CAPABILITY(name) QZ_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a lock for its lifetime.
#define QZ_SCOPED_CAPABILITY QZ_THREAD_ANNOTATION(scoped_lockable)
// A member that is read and written only with the lock held.
#define QZ_GUARDED_BY(lock) QZ_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is used only with the lock held.
#define QZ_PT_GUARDED_BY(lock) QZ_THREAD_ANNOTATION(pt_guarded_by(lock))
// A function that the caller must call with the locks held.
#define QZ_REQUIRES(...) QZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that the caller must call without the locks held.
#define QZ_EXCLUDES(...) QZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the locks and returns holding them.
#define QZ_ACQUIRE(...) QZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that gives back locks held on entry.
#define QZ_RELEASE(...) QZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A lock that is taken only while the named locks are held, never before
// them (checked under -Wthread-safety-beta).
#define QZ_ACQUIRED_AFTER(...) QZ_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// A lock that is never taken while the named locks are held.
#define QZ_ACQUIRED_BEFORE(...) QZ_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The lock primitives themselves, which the analysis cannot see into.
#define QZ_NO_THREAD_SAFETY_ANALYSIS QZ_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif
