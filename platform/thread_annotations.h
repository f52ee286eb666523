// Clang thread-safety annotations. They expand to nothing on other
// compilers, so annotated code builds everywhere and is checked under clang
// with -Wthread-safety.
#ifndef PZQUEUE_PLATFORM_THREAD_ANNOTATIONS_H_
#define PZQUEUE_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define PZ_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PZ_THREAD_ANNOTATION(x)
#endif

#define PZ_CAPABILITY(x) PZ_THREAD_ANNOTATION(capability(x))
#define PZ_SCOPED_CAPABILITY PZ_THREAD_ANNOTATION(scoped_lockable)
#define PZ_GUARDED_BY(x) PZ_THREAD_ANNOTATION(guarded_by(x))
#define PZ_PT_GUARDED_BY(x) PZ_THREAD_ANNOTATION(pt_guarded_by(x))
#define PZ_ACQUIRE(...) PZ_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define PZ_RELEASE(...) PZ_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define PZ_REQUIRES(...) PZ_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define PZ_EXCLUDES(...) PZ_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define PZ_NO_THREAD_SAFETY_ANALYSIS \
  PZ_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // PZQUEUE_PLATFORM_THREAD_ANNOTATIONS_H_
