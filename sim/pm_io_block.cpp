#include "sim/pm_io_block.h"

namespace sim {

PmIoBlock::PmIoBlock(DeviceContext& context) : context_(context) {}

nlohmann::json PmIoBlock::SaveState() const { return nlohmann::json::object(); }

void PmIoBlock::LoadState(const nlohmann::json&) {}

void PmIoBlock::PowerOn() {}

}  // namespace sim
