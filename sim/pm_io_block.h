#pragma once
#include <cstdint>

#include <nlohmann/json.hpp>

#include "sim/bus.h"
#include "sim/device.h"
#include "sim/profile.h"
#include "sim/stateful.h"
#include "sim/virtual_clock.h"

namespace sim {

// The chipset's ACPI power-management I/O block: 128 ports at PMBASE, decoded by the
// chipset itself (not forwarded to LPC). Modelled are PM1_TMR at +0x08 (the 24-bit ACPI
// timer, 3.579545 MHz) and SMI_EN at +0x30, a 32-bit register that takes byte, word and
// doubleword cycles. Other ports of the block read 0 and ignore writes.
//
// The firmware leaves SMIs enabled for legacy USB (GBL_SMI_EN and LEGACY_USB_EN) along with
// its other SMI sources. The block belongs to the LPC bridge's function: with "lpc" absent
// the notebook has no such block.
class PmIoBlock : public Stateful, public IoDevice {
 public:
  static constexpr uint16_t kLength = 0x80;
  static constexpr uint16_t PM1_TMR = 0x08;
  static constexpr uint16_t SMI_EN = 0x30;
  static constexpr uint32_t SMI_EN_GBL_SMI_EN = 1u << 0;
  static constexpr uint32_t SMI_EN_LEGACY_USB_EN = 1u << 3;
  static constexpr uint32_t SMI_EN_BIOS_RLS = 1u << 7;  // write-only: raises an SCI

  PmIoBlock(Bus& bus, VirtualClock& clock, const Profile& profile);

  const char* StateName() const override { return "pm"; }
  nlohmann::json SaveState() const override;
  using Stateful::LoadState;
  [[nodiscard]] bool LoadState(const nlohmann::json& state, std::string* error) override;
  void PowerOn() override;

  bool AcceptsWidth(unsigned) const override { return true; }
  uint32_t IoRead(uint16_t offset, unsigned width_bytes) override;
  void IoWrite(uint16_t offset, unsigned width_bytes, uint32_t value) override;

  // The LPC bridge calls this when PMBASE is written; base is the register's I/O base.
  // Only bits 15-7 decode; a base of 0 turns the block off.
  void Relocate(uint16_t base);

  bool Present() const { return present_; }
  uint16_t Base() const { return base_; }
  uint32_t SmiEn() const { return smi_en_; }

 private:
  // The registers under their state.json keys, walked both to save and to load.
  template <typename Self, typename Visit>
  static void ForEachRegister(Self& self, Visit&& visit);

  uint8_t ReadByte(uint16_t offset) const;
  void WriteByte(uint16_t offset, uint8_t value);
  void Remap();

  Bus& bus_;
  VirtualClock& clock_;
  const bool present_;
  const uint16_t power_on_base_;  // where the firmware put the block (the profile's)
  Mapping mapping_;
  uint16_t base_ = 0;
  uint32_t smi_en_ = 0;
};

}  // namespace sim
