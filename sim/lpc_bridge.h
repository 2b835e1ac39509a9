#pragma once
#include <nlohmann/json.hpp>

#include "sim/notebook.h"
#include "sim/stateful.h"

namespace sim {

// The chipset's LPC bridge at PCI 00:1F.0: the LPC decode registers 0x80-0x87 (an IoDecoder for the devices behind LPC) and PMBASE at register 0x40.
class LpcBridge : public Stateful {
 public:
  explicit LpcBridge(DeviceContext& context);

  const char* StateName() const override { return "lpc_bridge"; }
  nlohmann::json SaveState() const override;
  void LoadState(const nlohmann::json& state) override;
  void PowerOn() override;

 private:
  DeviceContext& context_;
};

}  // namespace sim
