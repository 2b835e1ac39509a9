#pragma once
#include <nlohmann/json.hpp>

#include "sim/notebook.h"
#include "sim/stateful.h"

namespace sim {

// The interrupt mask registers of the master and slave 8259 at 0x21 and 0xA1.
class Pic8259 : public Stateful {
 public:
  explicit Pic8259(DeviceContext& context);

  const char* StateName() const override { return "pic"; }
  nlohmann::json SaveState() const override;
  void LoadState(const nlohmann::json& state) override;
  void PowerOn() override;

 private:
  DeviceContext& context_;
};

}  // namespace sim
