#pragma once
#include <nlohmann/json.hpp>

#include "sim/notebook.h"
#include "sim/stateful.h"

namespace sim {

// The firmware's legacy USB emulation: while LEGACY_USB_EN is set and a root port is enabled, its SMIs disturb the keyboard-controller ports.
class LegacyUsbEmulation : public Stateful {
 public:
  explicit LegacyUsbEmulation(DeviceContext& context);

  const char* StateName() const override { return "legacy_usb"; }
  nlohmann::json SaveState() const override;
  void LoadState(const nlohmann::json& state) override;
  void PowerOn() override;

 private:
  DeviceContext& context_;
};

}  // namespace sim
