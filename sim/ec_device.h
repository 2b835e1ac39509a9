#pragma once
#include <cstdint>

#include <nlohmann/json.hpp>

#include "sim/notebook.h"
#include "sim/stateful.h"

namespace sim {

// The embedded controller's host interface at 0x62/0x66 and its command interpreter.
class EcDevice : public Stateful {
 public:
  explicit EcDevice(DeviceContext& context);

  const char* StateName() const override { return "ec"; }
  nlohmann::json SaveState() const override;
  void LoadState(const nlohmann::json& state) override;
  void PowerOn() override;

  // Between EC_CMD_FLASH_ENTER and EC_CMD_FLASH_EXIT.
  bool InFlashUpdateMode() const;
  // A read of EC_DATA by firmware behind the host's back (a legacy-USB SMI handler): takes
  // the waiting output byte, if there is one.
  bool SmiReadData(uint8_t& byte);

 private:
  DeviceContext& context_;
};

}  // namespace sim
