#pragma once
#include <cstdint>

#include <nlohmann/json.hpp>

#include "sim/pci_host.h"
#include "sim/profile.h"
#include "sim/stateful.h"

namespace sim {

// The PCI function at bus 6, device 0, function 0: a USB 3.0 host controller behind one of
// the chipset's PCI Express root ports. Only its configuration header and its
// device-specific register 0xE0 are modelled; 0xE0 is read and written as a whole, every
// bit as written. A profile with "bus6" absent has nothing at bus 6.
class Bus6Function : public Stateful, public PciFunction {
 public:
  Bus6Function(PciHost& pci, const Profile& profile);
  ~Bus6Function() override;

  const char* StateName() const override { return "bus6"; }
  nlohmann::json SaveState() const override;
  using Stateful::LoadState;
  [[nodiscard]] bool LoadState(const nlohmann::json& state, std::string* error) override;
  void PowerOn() override;

  uint32_t ConfigRead(uint8_t reg) override;
  void ConfigWrite(uint8_t reg, uint32_t value, uint8_t byte_enables) override;

  bool Present() const { return present_; }
  uint32_t RegE0() const { return reg_e0_; }

 private:
  // The registers under their state.json keys, walked both to save and to load.
  template <typename Self, typename Visit>
  static void ForEachRegister(Self& self, Visit&& visit);

  PciHost& pci_;
  const bool present_;
  uint16_t command_ = 0;
  uint32_t reg_e0_ = 0;
};

}  // namespace sim
