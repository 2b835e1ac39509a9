#pragma once
#include <nlohmann/json.hpp>

#include "sim/notebook.h"
#include "sim/stateful.h"

namespace sim {

// An EHCI USB controller: PCI function with BAR0 and its memory-mapped registers.
class EhciController : public Stateful {
 public:
  explicit EhciController(DeviceContext& context, int index);

  const char* StateName() const override { return "ehci"; }
  nlohmann::json SaveState() const override;
  void LoadState(const nlohmann::json& state) override;
  void PowerOn() override;

 private:
  DeviceContext& context_;
};

}  // namespace sim
