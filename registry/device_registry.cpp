#include "device_registry.h"

#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace kavri {

namespace {

// The reader slot of the calling thread, handed out in turn at its first lookup.
int this_threads_slot(int slots) {
    static std::atomic<unsigned> next_slot{0};
    thread_local int slot = -1;
    if (slot < 0) slot = static_cast<int>(next_slot.fetch_add(1, std::memory_order_relaxed) % slots);
    return slot;
}

}  // namespace

// A lookup counts itself before it reads the published list and uncounts itself after
// its last read of it. Sequentially consistent order makes the proof short: a writer
// that stores the new list and then finds a counter at zero knows that any lookup
// counted there later reads the new list.
int ReadSections::enter() const {
    const int slot = this_threads_slot(kSlots);
    const unsigned epoch = epoch_.load() & 1u;
    slots_[slot].active[epoch].fetch_add(1);
    return slot * 2 + static_cast<int>(epoch);
}

void ReadSections::leave(int token) const {
    slots_[token / 2].active[token % 2].fetch_sub(1, std::memory_order_release);
}

void ReadSections::wait_for_readers() {
    for (int round = 0; round < 2; ++round) {
        const unsigned leaving = epoch_.load() & 1u;
        epoch_.store(leaving ^ 1u);
        for (Slot& s : slots_) {
            // A lookup takes a few instructions: spin a little before giving the
            // processor away (a yield among many busy threads can cost milliseconds).
            for (int spins = 0; s.active[leaving].load() != 0; ++spins) {
                if (spins < 1000) cpu_relax();
                else std::this_thread::yield();
            }
        }
    }
}

void ReadSections::forget_readers() {
    for (Slot& s : slots_)
        for (auto& counter : s.active) counter.store(0);
}

DeviceRegistry::DeviceRegistry() : published_(&lists_[0]) {
#ifndef _WIN32
    // Without it a child forked while another thread was in a lookup would wait for that
    // lookup for good in its first open or close.
    pthread_atfork(nullptr, nullptr, [] { registry().readers_.forget_readers(); });
#endif
}

int DeviceRegistry::count() const {
    const int token = readers_.enter();
    const int n = static_cast<int>(published_.load()->size());
    readers_.leave(token);
    return n;
}

std::shared_ptr<DeviceRecord> DeviceRegistry::pin(int index) const {
    const int token = readers_.enter();
    const List& list = *published_.load();
    std::shared_ptr<DeviceRecord> device;
    if (index >= 0 && index < static_cast<int>(list.size()))
        device = list[static_cast<std::size_t>(index)];
    readers_.leave(token);
    return device;
}

bool DeviceRegistry::family_at(int index, FamilyCode* family) const {
    const int token = readers_.enter();
    const List& list = *published_.load();
    const bool found = index >= 0 && index < static_cast<int>(list.size());
    if (found) *family = list[static_cast<std::size_t>(index)]->family;
    readers_.leave(token);
    return found;
}

DeviceRegistry::List& DeviceRegistry::spare() {
    return published_.load() == &lists_[0] ? lists_[1] : lists_[0];
}

DeviceRegistry::List& DeviceRegistry::publish(List& next) {
    List& replaced = *published_.load();
    published_.store(&next);
    readers_.wait_for_readers();
    return replaced;
}

void DeviceRegistry::append(std::shared_ptr<DeviceRecord> record) {
    MutexLock lock(writer_);
    List& next = spare();
    const List& now = *published_.load();
    next.reserve(now.size() + 1);  // may throw: nothing changed yet
    next.assign(now.begin(), now.end());
    next.push_back(std::move(record));
    publish(next).clear();
}

std::shared_ptr<DeviceRecord> DeviceRegistry::take(int index) {
    MutexLock lock(writer_);
    List& next = spare();
    const List& now = *published_.load();
    if (index < 0 || index >= static_cast<int>(now.size())) return nullptr;
    // The spare held the list before the last change, so it has room for this one.
    next.assign(now.begin(), now.begin() + index);
    next.insert(next.end(), now.begin() + index + 1, now.end());
    std::shared_ptr<DeviceRecord> record = now[static_cast<std::size_t>(index)];
    record->closed = true;
    publish(next).clear();
    return record;
}

DeviceRegistry::List DeviceRegistry::take_all() {
    MutexLock lock(writer_);
    List& next = spare();
    next.clear();
    for (const auto& record : *published_.load()) record->closed = true;
    List& replaced = publish(next);
    List taken;
    taken.swap(replaced);  // its room goes too: the empty list published needs no spare room
    return taken;
}

DeviceRegistry& registry() {
    static DeviceRegistry instance;
    return instance;
}

}  // namespace kavri
