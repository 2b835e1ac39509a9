#include "sim/spi_flash_part.h"

namespace sim {

SpiFlashPart::SpiFlashPart(DeviceContext& context) : context_(context) {}

nlohmann::json SpiFlashPart::SaveState() const { return nlohmann::json::object(); }

void SpiFlashPart::LoadState(const nlohmann::json&) {}

void SpiFlashPart::PowerOn() {}

void SpiFlashPart::Select() {}

uint8_t SpiFlashPart::Transfer(uint8_t) { return 0xFF; }

void SpiFlashPart::Deselect() {}

bool SpiFlashPart::Busy() const { return false; }

}  // namespace sim
