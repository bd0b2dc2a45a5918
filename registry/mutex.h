// Locks the compiler can reason about: Clang's thread-safety analysis (-Wthread-safety)
// checks that whatever is marked KAVRI_GUARDED_BY(m) is touched only with m held, and
// that functions marked KAVRI_REQUIRES(m) are called with it. Other compilers see plain
// standard-library code.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#if defined(__clang__)
#define KAVRI_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KAVRI_THREAD_ANNOTATION(x)
#endif

#define KAVRI_CAPABILITY(name) KAVRI_THREAD_ANNOTATION(capability(name))
#define KAVRI_SCOPED_CAPABILITY KAVRI_THREAD_ANNOTATION(scoped_lockable)
#define KAVRI_GUARDED_BY(m) KAVRI_THREAD_ANNOTATION(guarded_by(m))
#define KAVRI_PT_GUARDED_BY(m) KAVRI_THREAD_ANNOTATION(pt_guarded_by(m))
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

// A lock that serves its waiters in the order they asked for it (a ticket lock): each
// locker draws the next number and waits until that number is being served. Whoever
// waits therefore waits only for those who asked before it, never for later arrivals,
// which std::mutex does not promise. With nobody waiting, lock and unlock cost one atomic
// increment and one store with no std::mutex at all; a waiter sleeps on a condition
// variable, as the holder keeps the lock for milliseconds (a whole exchange with an
// instrument). (Not std::atomic::wait: the mingw-w64 build's libstdc++ can miss a wake-up
// there on platforms without a futex.)
class KAVRI_CAPABILITY("mutex") FairMutex {
public:
    void lock() KAVRI_ACQUIRE() {
        const std::uint32_t ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
        if (now_serving_.load() == ticket) return;
        std::unique_lock<std::mutex> guard(sleep_);
        // Counted before the test below, and unlock() stores before it looks at the count
        // (both sequentially consistent): either this test sees its turn, or unlock() sees
        // a sleeper and wakes it under the same std::mutex.
        sleepers_.fetch_add(1);
        turn_.wait(guard, [&] { return now_serving_.load() == ticket; });
        sleepers_.fetch_sub(1);
    }
    void unlock() KAVRI_RELEASE() {
        // Only the holder changes now_serving_ (numbers wrap after 2^32 turns, harmlessly).
        now_serving_.store(now_serving_.load(std::memory_order_relaxed) + 1);
        if (sleepers_.load() == 0) return;
        // Every sleeper looks at the number; the one whose turn it is goes on.
        std::lock_guard<std::mutex> guard(sleep_);
        turn_.notify_all();
    }

private:
    std::atomic<std::uint32_t> next_ticket_{0};
    std::atomic<std::uint32_t> now_serving_{0};
    std::atomic<std::uint32_t> sleepers_{0};
    std::mutex sleep_;
    std::condition_variable turn_;
};

// Holds a lock for the enclosing scope.
template <typename Lockable>
class KAVRI_SCOPED_CAPABILITY ScopedLock {
public:
    explicit ScopedLock(Lockable& m) KAVRI_ACQUIRE(m) : m_(m) { m_.lock(); }
    ~ScopedLock() KAVRI_RELEASE() { m_.unlock(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

private:
    Lockable& m_;
};

using MutexLock = ScopedLock<Mutex>;
using FairLock = ScopedLock<FairMutex>;

}  // namespace kavri
