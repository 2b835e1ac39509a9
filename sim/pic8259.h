#pragma once
#include <cstdint>

#include <nlohmann/json.hpp>

#include "sim/bus.h"
#include "sim/device.h"
#include "sim/stateful.h"

namespace sim {

// The chipset's two cascaded 8259 interrupt controllers, master at 0x20/0x21 and slave at
// 0xA0/0xA1, as far as the programs see them: the interrupt mask registers (OCW1), read and
// written at 0x21 and 0xA1. No interrupt sources are modelled, so the request and
// in-service registers read 0 (whichever OCW3 selects) and end-of-interrupt commands do
// nothing. An initialisation sequence (ICW1 at the even port, then ICW2, ICW3 if cascaded,
// ICW4 if ICW1 asks for it, at the odd port) is followed so that its bytes are not taken for
// masks; ICW1 clears the mask, as on the part.
class Pic8259 : public Stateful {
 public:
  // As the BIOS leaves them after POST on this notebook: master 0xB8 leaves the timer (0),
  // keyboard (1), cascade (2) and floppy (6) lines open; slave 0x8E leaves the RTC (8),
  // mouse (12), coprocessor (13) and primary IDE (14) lines open.
  static constexpr uint8_t kPowerOnMasterMask = 0xB8;
  static constexpr uint8_t kPowerOnSlaveMask = 0x8E;

  explicit Pic8259(Bus& bus);

  const char* StateName() const override { return "pic"; }
  nlohmann::json SaveState() const override;
  using Stateful::LoadState;
  [[nodiscard]] bool LoadState(const nlohmann::json& state, std::string* error) override;
  void PowerOn() override;

  uint8_t MasterMask() const { return master_.mask; }
  uint8_t SlaveMask() const { return slave_.mask; }

 private:
  // The registers under their state.json keys, walked both to save and to load.
  template <typename Self, typename Visit>
  static void ForEachRegister(Self& self, Visit&& visit);

  // One 8259: offset 0 the command port, offset 1 the data port.
  struct Chip : IoDevice {
    uint32_t IoRead(uint16_t offset, unsigned width_bytes) override;
    void IoWrite(uint16_t offset, unsigned width_bytes, uint32_t value) override;
    void Reset(uint8_t power_on_mask);

    uint8_t mask = 0;
    int icw_pending = 0;  // initialisation words still expected at the data port
  };

  Chip master_;
  Chip slave_;
  Mapping master_mapping_;
  Mapping slave_mapping_;
};

}  // namespace sim
