#include "sim/ec_device.h"

namespace sim {

EcDevice::EcDevice(DeviceContext& context) : context_(context) {}

nlohmann::json EcDevice::SaveState() const { return nlohmann::json::object(); }

void EcDevice::LoadState(const nlohmann::json&) {}

void EcDevice::PowerOn() {}

bool EcDevice::InFlashUpdateMode() const { return false; }

bool EcDevice::SmiReadData(uint8_t&) { return false; }

}  // namespace sim
