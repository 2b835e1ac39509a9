#include "sim/pic8259.h"

#include "sim/register_json.h"

namespace sim {

namespace {

constexpr uint8_t kIcw1 = 0x10;      // ICW1: bit 4 set at the command port
constexpr uint8_t kIcw1Ic4 = 0x01;   // ICW4 follows
constexpr uint8_t kIcw1Sngl = 0x02;  // single controller: no ICW3

}  // namespace

uint32_t Pic8259::Chip::IoRead(uint16_t offset, unsigned) {
  return offset == 1 ? mask : 0x00;
}

void Pic8259::Chip::IoWrite(uint16_t offset, unsigned, uint32_t value) {
  auto byte = static_cast<uint8_t>(value);
  if (offset == 0) {
    // OCW2 and OCW3 concern requests and priorities, which are not modelled.
    if (byte & kIcw1) {
      mask = 0x00;
      icw_pending = 1 + ((byte & kIcw1Sngl) == 0 ? 1 : 0) + ((byte & kIcw1Ic4) != 0 ? 1 : 0);
    }
    return;
  }
  if (icw_pending > 0) {
    --icw_pending;  // ICW2 (vector base), ICW3 (cascade), ICW4 (mode): no effect on masks
    return;
  }
  mask = byte;
}

void Pic8259::Chip::Reset(uint8_t power_on_mask) {
  mask = power_on_mask;
  icw_pending = 0;
}

Pic8259::Pic8259(Bus& bus) {
  // The 8259s are inside the chipset, not on the LPC bus: no decode range gates them.
  master_mapping_ = bus.MapIo(0x20, 2, master_);
  slave_mapping_ = bus.MapIo(0xA0, 2, slave_);
}

void Pic8259::PowerOn() {
  master_.Reset(kPowerOnMasterMask);
  slave_.Reset(kPowerOnSlaveMask);
}

template <typename Self, typename Visit>
void Pic8259::ForEachRegister(Self& self, Visit&& visit) {
  visit("master_mask", Hex(self.master_.mask, 2));
  visit("slave_mask", Hex(self.slave_.mask, 2));
}

nlohmann::json Pic8259::SaveState() const {
  return SaveFields([&](auto& visit) { ForEachRegister(*this, visit); });
}

bool Pic8259::LoadState(const nlohmann::json& state, std::string* error) {
  PowerOn();
  return LoadFields(state, error, [&](auto& visit) { ForEachRegister(*this, visit); });
}

}  // namespace sim
