#include "sim/pic8259.h"

namespace sim {

Pic8259::Pic8259(DeviceContext& context) : context_(context) {}

nlohmann::json Pic8259::SaveState() const { return nlohmann::json::object(); }

void Pic8259::LoadState(const nlohmann::json&) {}

void Pic8259::PowerOn() {}

}  // namespace sim
