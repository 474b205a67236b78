// Clang's thread-safety attributes, so the compiler checks which lock guards what.
// Under other compilers they expand to nothing.
#pragma once

#if defined(__clang__)
// Under Clang each macro becomes the named attribute, which the thread-safety analysis checks when
// -Wthread-safety is on.
#define ORVN_THREAD_ANNOTATION(x) __attribute__((x))
#else
// Under other compilers the macros vanish, so annotated declarations compile unchanged.
#define ORVN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) ORVN_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY ORVN_THREAD_ANNOTATION(scoped_lockable)
// A member marked this may be read or written only while the named lock is held; PT_GUARDED_BY
// applies the same rule to what a pointer points at.
#define GUARDED_BY(x) ORVN_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) ORVN_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) ORVN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) ORVN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// Functions marked REQUIRES must be called with the locks held, and functions marked EXCLUDES
// without them.
#define REQUIRES(...) ORVN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) ORVN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ORVN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) ORVN_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) ORVN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) ORVN_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS ORVN_THREAD_ANNOTATION(no_thread_safety_analysis)
