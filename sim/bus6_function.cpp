#include "sim/bus6_function.h"

namespace sim {

Bus6Function::Bus6Function(DeviceContext& context) : context_(context) {}

nlohmann::json Bus6Function::SaveState() const { return nlohmann::json::object(); }

void Bus6Function::LoadState(const nlohmann::json&) {}

void Bus6Function::PowerOn() {}

}  // namespace sim
