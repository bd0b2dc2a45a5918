#include "standin_bus.h"

namespace kavri::sim {

std::unique_ptr<Bus> make_bus() { return std::make_unique<StandinBus>(); }

}  // namespace kavri::sim
