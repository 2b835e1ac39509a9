#pragma once
#include <nlohmann/json.hpp>

#include "sim/notebook.h"
#include "sim/stateful.h"

namespace sim {

// The PCI function at bus 6, device 0, function 0 and its register 0xE0.
class Bus6Function : public Stateful {
 public:
  explicit Bus6Function(DeviceContext& context);

  const char* StateName() const override { return "bus6"; }
  nlohmann::json SaveState() const override;
  void LoadState(const nlohmann::json& state) override;
  void PowerOn() override;

 private:
  DeviceContext& context_;
};

}  // namespace sim
