#include "mutex.h"

#include <algorithm>
#include <thread>

namespace kavri {

namespace {

// About 20,000 rounds of a pause instruction: some 100 microseconds or more, by
// processor; longer than a sleeping thread takes to wake, so that one late hand-off does
// not send every spinner to sleep (and every later hand-off through a wake-up).
constexpr int kSpinRounds = 20000;
constexpr int kRoundsPerYield = 50;  // a yield with nothing else to run: about 50 pauses

// Runs `give_up` when its scope is left other than through `done` (the thread unwound by
// pthread_exit from a signal handler).
template <typename GiveUp>
struct OnUnwind {
    GiveUp give_up;
    bool done = false;
    ~OnUnwind() {
        if (!done) give_up();
    }
};
template <typename GiveUp>
OnUnwind(GiveUp) -> OnUnwind<GiveUp>;

// Spins until `ticket` is served (true), it falls behind the spinning distance or the
// rounds run out (false). The next in line watches closely; those behind it let other
// threads run meanwhile (the holder among them, when threads outnumber processors), a
// yield counting as many rounds as it takes.
//
// A thread ended here from a signal handler is unwound from wherever it was, not only
// from a call: a frame with destructors to run cannot be left from any instruction but
// its calls. This one has none, and it is called through a pointer that promises
// nothing, so that the caller's call of it can be unwound through.
bool spin_until_served(const std::atomic<std::uint32_t>& now_serving, std::uint32_t ticket,
                       std::uint32_t spin_distance) {
    for (int round = 0; round < kSpinRounds;) {
        const std::uint32_t serving = now_serving.load(std::memory_order_acquire);
        if (serving == ticket) return true;
        if (ticket - serving > spin_distance) return false;
        if (ticket - serving == 1) {
            cpu_relax();
            round += 1;
        } else {
            std::this_thread::yield();
            round += kRoundsPerYield;
        }
    }
    return false;
}
using SpinForTurn = bool (*)(const std::atomic<std::uint32_t>&, std::uint32_t, std::uint32_t);
SpinForTurn volatile spin_for_turn = spin_until_served;

}  // namespace

int FairMutex::spinning_distance() {
    static const int distance = [] {
        const int others = static_cast<int>(std::thread::hardware_concurrency()) - 1;
        return std::clamp(others, 0, 8);
    }();
    return distance;
}

void FairMutex::wait_for_turn(std::uint32_t ticket) {
    const std::uint32_t spin_distance = static_cast<std::uint32_t>(spinning_distance());
    std::unique_lock<std::mutex> guard;  // the room's lock, while asleep
    bool asleep = false;
    OnUnwind unwinding{[&] { give_up(guard, ticket, asleep); }};
    for (;;) {
        // Near the front: spin while the holder is likely to be done soon.
        if (ticket - now_serving_.load(std::memory_order_relaxed) <= spin_distance &&
            spin_for_turn(now_serving_, ticket, spin_distance)) {
            unwinding.done = true;
            return;
        }
        Room& r = room(ticket);
        guard = std::unique_lock<std::mutex>(r.m);
        // Counted before the tests below, and serve() stores before it looks at the count
        // (both sequentially consistent): either a test sees the number it waits for, or
        // serve() sees a sleeper and wakes it under the same std::mutex.
        r.sleepers.fetch_add(1);
        asleep = true;
        const bool far = ticket - now_serving_.load() > spin_distance;
        // A waiter that fell asleep far back wakes to spin once it comes within spinning
        // distance; one whose spin ran out sleeps until its turn.
        r.turn.wait(guard, [&] {
            const std::uint32_t distance = ticket - now_serving_.load();
            return distance == 0 || (far && distance <= spin_distance);
        });
        r.sleepers.fetch_sub(1);
        asleep = false;
        if (now_serving_.load() == ticket) {
            unwinding.done = true;
            return;
        }
        guard.unlock();
    }
}

void FairMutex::give_up(std::unique_lock<std::mutex>& guard, std::uint32_t ticket, bool asleep) {
    Room& r = room(ticket);
    if (!guard.owns_lock()) guard = std::unique_lock<std::mutex>(r.m);
    if (asleep) r.sleepers.fetch_sub(1);
    // Counted before the test of the number served, as serve() stores the number before
    // it looks at the count: either this test sees the turn arrive, or serve() finds the
    // number given up (under the room's lock, as here).
    abandoned_.fetch_add(1);
    const bool my_turn = now_serving_.load() == ticket;
    if (!my_turn && r.abandoned_count < kAbandonedPerRoom) {
        r.abandoned[r.abandoned_count++] = ticket;
        return;
    }
    abandoned_.fetch_sub(1);
    guard.unlock();
    // No room left to note it in (more than a few waiters of one room given up at once):
    // wait for the turn like any waiter, then pass it on.
    while (now_serving_.load() != ticket) std::this_thread::yield();
    serve(ticket + 1);
}

bool FairMutex::take_abandoned(Room& r, std::uint32_t ticket) {
    for (int k = 0; k < r.abandoned_count; ++k) {
        if (r.abandoned[k] != ticket) continue;
        r.abandoned[k] = r.abandoned[--r.abandoned_count];
        abandoned_.fetch_sub(1);
        return true;
    }
    return false;
}

void FairMutex::serve(std::uint32_t next) {
    for (;;) {
        now_serving_.store(next);
        if (abandoned_.load() == 0) break;
        Room& r = room(next);
        std::unique_lock<std::mutex> guard(r.m);
        if (!take_abandoned(r, next)) break;
        ++next;  // given up: its turn passes at once
    }
    wake(next);
    const std::uint32_t spin_distance = static_cast<std::uint32_t>(spinning_distance());
    if (spin_distance > 0) wake(next + spin_distance);
}

void FairMutex::wake(std::uint32_t ticket) {
    Room& r = room(ticket);
    if (r.sleepers.load() == 0) return;
    std::lock_guard<std::mutex> guard(r.m);
    r.turn.notify_all();
}

}  // namespace kavri
