#include "device_registry.h"

namespace kavri {

int DeviceRegistry::count() const {
    MutexLock lock(mutex_);
    return static_cast<int>(records_.size());
}

std::shared_ptr<DeviceRecord> DeviceRegistry::pin(int index) const {
    MutexLock lock(mutex_);
    if (index < 0 || index >= static_cast<int>(records_.size())) return nullptr;
    return records_[static_cast<std::size_t>(index)];
}

void DeviceRegistry::append(std::shared_ptr<DeviceRecord> record) {
    MutexLock lock(mutex_);
    records_.push_back(std::move(record));
}

std::shared_ptr<DeviceRecord> DeviceRegistry::take(int index) {
    MutexLock lock(mutex_);
    if (index < 0 || index >= static_cast<int>(records_.size())) return nullptr;
    const auto at = records_.begin() + index;
    std::shared_ptr<DeviceRecord> record = std::move(*at);
    records_.erase(at);
    record->closed = true;
    return record;
}

std::vector<std::shared_ptr<DeviceRecord>> DeviceRegistry::take_all() {
    MutexLock lock(mutex_);
    for (const auto& record : records_) record->closed = true;
    return std::exchange(records_, {});
}

DeviceRegistry& registry() {
    static DeviceRegistry instance;
    return instance;
}

}  // namespace kavri
