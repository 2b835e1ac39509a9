#pragma once

namespace portmute {

// Which steps of the switch-off a run makes. The virtual notebook makes every one, in the
// fixed sequence; on a real machine a step is left out when the function it writes is not
// the device the step is meant for, and a step left out makes no cycle at all (its base is
// not even read).
struct SwitchOffPlan {
  bool ehci1 = true;  // root port 1 of the EHCI controller at 00:1a.0
  bool ehci2 = true;  // root port 1 of the EHCI controller at 00:1d.0
  bool bus6 = true;   // register 0xE0 of the function at 06:00.0
  bool smi = true;    // LEGACY_USB_EN and bits 24-26 of SMI_EN

  bool Complete() const { return ehci1 && ehci2 && bus6 && smi; }
  bool operator==(const SwitchOffPlan&) const = default;
};

}  // namespace portmute
