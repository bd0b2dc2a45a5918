// A mutex the compiler can reason about: Clang's thread-safety analysis (-Wthread-safety)
// checks that whatever is marked KAVRI_GUARDED_BY(m) is touched only with m held, and
// that functions marked KAVRI_REQUIRES(m) are called with it. Other compilers see plain
// std::mutex code.
#pragma once

#include <mutex>

#if defined(__clang__)
#define KAVRI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVRI_THREAD_ANNOTATION(x)
#endif

#define KAVRI_CAPABILITY(name) KAVRI_THREAD_ANNOTATION(capability(name))
#define KAVRI_SCOPED_CAPABILITY KAVRI_THREAD_ANNOTATION(scoped_lockable)
#define KAVRI_GUARDED_BY(m) KAVRI_THREAD_ANNOTATION(guarded_by(m))
#define KAVRI_REQUIRES(...) KAVRI_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KAVRI_EXCLUDES(...) KAVRI_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define KAVRI_ACQUIRE(...) KAVRI_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KAVRI_RELEASE(...) KAVRI_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KAVRI_ACQUIRED_AFTER(...) KAVRI_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define KAVRI_NO_THREAD_SAFETY_ANALYSIS KAVRI_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace kavri {

class KAVRI_CAPABILITY("mutex") Mutex {
public:
    void lock() KAVRI_ACQUIRE() { m_.lock(); }
    void unlock() KAVRI_RELEASE() { m_.unlock(); }

private:
    std::mutex m_;
};

// Holds a Mutex for the enclosing scope.
class KAVRI_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& m) KAVRI_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~MutexLock() KAVRI_RELEASE() { m_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& m_;
};

}  // namespace kavri
