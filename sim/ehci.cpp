#include "sim/ehci.h"

namespace sim {

EhciController::EhciController(DeviceContext& context, int /*index*/) : context_(context) {}

nlohmann::json EhciController::SaveState() const { return nlohmann::json::object(); }

void EhciController::LoadState(const nlohmann::json&) {}

void EhciController::PowerOn() {}

}  // namespace sim
