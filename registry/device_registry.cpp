#include "device_registry.h"

namespace kavri {

DeviceRegistry& registry() {
    static DeviceRegistry instance;
    return instance;
}

}  // namespace kavri
