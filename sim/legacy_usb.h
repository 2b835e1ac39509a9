#pragma once
#include <cstdint>

#include <nlohmann/json.hpp>

#include "sim/notebook.h"
#include "sim/stateful.h"

namespace sim {

// The firmware's legacy USB emulation. While SMIs are enabled (GBL_SMI_EN), LEGACY_USB_EN
// is set in SMI_EN and a root port of an EHCI controller is enabled, the firmware takes an
// SMI on every USB frame (1 ms) to service the keyboard and mouse behind the hub. On this
// notebook the EC is also the keyboard controller, and the SMI handler looks for keyboard
// data by reading its output; while the EC is in flash-update mode that output is the EC's
// answer to the flash utility, and a byte the handler reads is lost to the host. An EC-path
// read-back of a block then misses bytes and fails its verification. In the EC's normal
// mode the handler leaves the EC's output alone.
//
// The SMI comes from the virtual clock, at every whole millisecond. Its handler polls the
// EC's output for kSmiHandlerUs and takes the first byte that shows up in that time, so a
// host that is reading a stream of answers loses one whatever the phase of its loop. The
// handler calls the EC directly: it never goes through the bus.
class LegacyUsbEmulation : public Stateful {
 public:
  static constexpr uint64_t kSmiPeriodUs = 1000;
  static constexpr uint64_t kSmiHandlerUs = 8;

  explicit LegacyUsbEmulation(DeviceContext& context);

  const char* StateName() const override { return "legacy_usb"; }
  nlohmann::json SaveState() const override;
  void LoadState(const nlohmann::json& state) override;
  void PowerOn() override;

  // Whether the hardware now raises the emulation's SMIs.
  bool Active() const;
  uint64_t SmiCount() const { return smi_count_; }
  uint64_t BytesStolen() const { return bytes_stolen_; }

 private:
  void OnClock(uint64_t now_us);

  DeviceContext& context_;
  uint64_t next_smi_us_ = kSmiPeriodUs;
  uint64_t handler_until_us_ = 0;  // the handler of the last SMI still polls the EC
  uint64_t smi_count_ = 0;
  uint64_t bytes_stolen_ = 0;
};

}  // namespace sim
