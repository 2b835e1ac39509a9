#pragma once
#include <cstdint>

#include <nlohmann/json.hpp>

#include "sim/stateful.h"
#include "sim/virtual_clock.h"

namespace sim {

class EcDevice;
class EhciController;
class PmIoBlock;

// The firmware's legacy USB emulation. While SMIs are enabled (GBL_SMI_EN), LEGACY_USB_EN
// is set in SMI_EN and a root port of an EHCI controller is enabled, the firmware takes an
// SMI on every USB frame (1 ms) to service the keyboard and mouse behind the hub. On this
// notebook the EC is also the keyboard controller, and the SMI handler looks for keyboard
// data by reading its output; while the EC is in flash-update mode that output is the EC's
// answer to the flash utility, and a byte the handler reads is lost to the host. An EC-path
// read-back of a block then misses bytes and fails its verification. In the EC's normal
// mode the handler leaves the EC's output alone.
//
// The emulation's frame comes at every whole millisecond of virtual time, also inside a
// long busy wait of the host. In flash-update mode it arms the emulation's trap on the EC's
// output for kSmiWindowUs: the first byte the EC puts out in that window (at once, when
// one waits already) raises the SMI. Its handler takes the byte as keyboard data, and the
// SMI freezes the host's processor while the handler runs (kSmiHandlerUs): the host's next
// access comes only after it, when the EC has put its next answer byte out. So a byte the
// handler took is never the one the host reads, whatever the phase of the host's read
// loop. A frame that finds nothing to take costs the host no time here. The handler calls
// the EC directly: it never goes through the bus.
class LegacyUsbEmulation : public Stateful {
 public:
  static constexpr uint64_t kSmiPeriodUs = 1000;
  static constexpr uint64_t kSmiWindowUs = 8;
  static constexpr uint64_t kSmiHandlerUs = 10;

  // The SMIs follow pm's SMI_EN and the root ports of both EHCI controllers; the handler
  // reads ec's output.
  LegacyUsbEmulation(VirtualClock& clock, const PmIoBlock& pm, const EhciController& ehci1,
                     const EhciController& ehci2, EcDevice& ec);

  const char* StateName() const override { return "legacy_usb"; }
  nlohmann::json SaveState() const override;
  using Stateful::LoadState;
  [[nodiscard]] bool LoadState(const nlohmann::json& state, std::string* error) override;
  void PowerOn() override;

  // Whether the hardware now raises the emulation's SMIs.
  bool Active() const;
  uint64_t SmiCount() const { return smi_count_; }
  uint64_t BytesStolen() const { return bytes_stolen_; }

 private:
  // The registers under their state.json keys, walked both to save and to load.
  template <typename Self, typename Visit>
  static void ForEachRegister(Self& self, Visit&& visit);

  void OnTimer(uint64_t now_us);
  void Frame(uint64_t now_us);
  void WatchEc(uint64_t now_us);
  void Reschedule();

  VirtualClock& clock_;
  const PmIoBlock& pm_;
  const EhciController& ehci1_;
  const EhciController& ehci2_;
  EcDevice& ec_;
  VirtualClock::TimerId timer_ = 0;
  uint64_t next_smi_us_ = kSmiPeriodUs;
  uint64_t window_until_us_ = 0;  // the trap on the EC's output is armed until then (0: not)
  uint64_t watch_at_us_ = 0;      // the next moment it looks at the output
  uint64_t smi_count_ = 0;
  uint64_t bytes_stolen_ = 0;
};

}  // namespace sim
