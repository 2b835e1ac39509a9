#include "sim/super_io.h"

namespace sim {

SuperIo::SuperIo(DeviceContext& context) : context_(context) {}

nlohmann::json SuperIo::SaveState() const { return nlohmann::json::object(); }

void SuperIo::LoadState(const nlohmann::json&) {}

void SuperIo::PowerOn() {}

}  // namespace sim
