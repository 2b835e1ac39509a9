#include "sim/legacy_usb.h"

namespace sim {

LegacyUsbEmulation::LegacyUsbEmulation(DeviceContext& context) : context_(context) {}

nlohmann::json LegacyUsbEmulation::SaveState() const { return nlohmann::json::object(); }

void LegacyUsbEmulation::LoadState(const nlohmann::json&) {}

void LegacyUsbEmulation::PowerOn() {}

}  // namespace sim
