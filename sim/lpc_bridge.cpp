#include "sim/lpc_bridge.h"

namespace sim {

LpcBridge::LpcBridge(DeviceContext& context) : context_(context) {}

nlohmann::json LpcBridge::SaveState() const { return nlohmann::json::object(); }

void LpcBridge::LoadState(const nlohmann::json&) {}

void LpcBridge::PowerOn() {}

}  // namespace sim
