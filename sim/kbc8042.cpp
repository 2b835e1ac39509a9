#include "sim/kbc8042.h"

namespace sim {

Kbc8042::Kbc8042(DeviceContext& context) : context_(context) {}

nlohmann::json Kbc8042::SaveState() const { return nlohmann::json::object(); }

void Kbc8042::LoadState(const nlohmann::json&) {}

void Kbc8042::PowerOn() {}

}  // namespace sim
