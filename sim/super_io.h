#pragma once
#include <nlohmann/json.hpp>

#include "sim/notebook.h"
#include "sim/stateful.h"

namespace sim {

// The super-I/O configuration port pair (0x2E/0x2F or 0x3322/0x3323) and its logical device 0x0F, the SPI bridge's five registers at the configured I/O base.
class SuperIo : public Stateful {
 public:
  explicit SuperIo(DeviceContext& context);

  const char* StateName() const override { return "super_io"; }
  nlohmann::json SaveState() const override;
  void LoadState(const nlohmann::json& state) override;
  void PowerOn() override;

 private:
  DeviceContext& context_;
};

}  // namespace sim
