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

// One round of a busy wait: tells the processor so (fewer wasted cycles, and on a shared
// core the other thread gets them).
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    asm volatile("yield");
#endif
}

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
// increment and one store with no std::mutex at all.
//
// Hand-offs: a waiter a few places from the front spins for a few microseconds first, so
// that calls of a few hundred nanoseconds pass the instrument from thread to thread
// without a sleep; a waiter further back, or one whose spin ran out (the holder is in an
// exchange of milliseconds), sleeps in the waiting room of its number, and unlock wakes
// only the room of the number it serves and of the one that has just come within spinning
// distance, never every waiter. (Condition variables, not std::atomic::wait: the
// mingw-w64 build's libstdc++ can miss a wake-up there on platforms without a futex.)
//
// A waiter that leaves its wait without the lock (its thread ended by pthread_exit from a
// signal handler: the unwinding runs the guard in wait_for_turn) gives its number up: the
// unlock that reaches it passes on to the next one, so no number is left unserved.
class KAVRI_CAPABILITY("mutex") FairMutex {
public:
    void lock() KAVRI_ACQUIRE() {
        const std::uint32_t ticket = next_ticket_.fetch_add(1, std::memory_order_relaxed);
        if (now_serving_.load() == ticket) return;
        wait_for_turn(ticket);
    }
    void unlock() KAVRI_RELEASE() {
        // Only the holder changes now_serving_ (numbers wrap after 2^32 turns, harmlessly).
        serve(now_serving_.load(std::memory_order_relaxed) + 1);
    }

    // How many places from the front a waiter spins rather than sleeps: never more than
    // the other processors, which the spinners would take from the holder.
    static int spinning_distance();

    // The holder and the waiters, for tests that wait until a call has queued.
    std::uint32_t queued() const { return next_ticket_.load() - now_serving_.load(); }

private:
    static constexpr int kRooms = 16;             // more than any spinning distance + 1
    static constexpr int kAbandonedPerRoom = 4;
    struct alignas(64) Room {
        std::mutex m;
        std::condition_variable turn;
        std::atomic<std::uint32_t> sleepers{0};
        std::uint32_t abandoned[kAbandonedPerRoom] = {};  // numbers given up, under m
        int abandoned_count = 0;
    };
    Room& room(std::uint32_t ticket) { return rooms_[ticket % kRooms]; }

    void wait_for_turn(std::uint32_t ticket);
    // Makes `next` the number served, passing over numbers given up, and wakes its room.
    void serve(std::uint32_t next);
    void wake(std::uint32_t ticket);
    // With the room's lock held: whether `ticket` was given up (and forget that it was).
    bool take_abandoned(Room& r, std::uint32_t ticket);
    // Called while the waiter for `ticket` is being unwound (`guard`: its room's lock,
    // held or not; `asleep`: counted among the room's sleepers).
    void give_up(std::unique_lock<std::mutex>& guard, std::uint32_t ticket, bool asleep);

    alignas(64) std::atomic<std::uint32_t> next_ticket_{0};
    alignas(64) std::atomic<std::uint32_t> now_serving_{0};
    std::atomic<std::uint32_t> abandoned_{0};  // numbers given up and not yet passed over
    Room rooms_[kRooms];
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
