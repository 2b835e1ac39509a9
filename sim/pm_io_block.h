#pragma once
#include <nlohmann/json.hpp>

#include "sim/notebook.h"
#include "sim/stateful.h"

namespace sim {

// The chipset's power-management I/O block at PMBASE, with SMI_EN at offset 0x30.
class PmIoBlock : public Stateful {
 public:
  explicit PmIoBlock(DeviceContext& context);

  const char* StateName() const override { return "pm"; }
  nlohmann::json SaveState() const override;
  void LoadState(const nlohmann::json& state) override;
  void PowerOn() override;

 private:
  DeviceContext& context_;
};

}  // namespace sim
