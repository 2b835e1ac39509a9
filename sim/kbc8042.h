#pragma once
#include <nlohmann/json.hpp>

#include "sim/notebook.h"
#include "sim/stateful.h"

namespace sim {

// The 8042 keyboard controller at 0x60/0x64 with a PS/2 keyboard and mouse behind it.
class Kbc8042 : public Stateful {
 public:
  explicit Kbc8042(DeviceContext& context);

  const char* StateName() const override { return "kbc"; }
  nlohmann::json SaveState() const override;
  void LoadState(const nlohmann::json& state) override;
  void PowerOn() override;

 private:
  DeviceContext& context_;
};

}  // namespace sim
