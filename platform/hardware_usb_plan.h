#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/hardware_needs.h"
#include "platform/hardware_root.h"
#include "platform/machine_choice.h"

namespace platform {

// The PCI functions the USB legacy switch-off writes, as the program names them from its
// own constants.
struct UsbSwitchOffSites {
  // The EHCI controllers whose root port 1 is switched off through their BAR0 window.
  PciFunction ehci[2];
  // The function whose configuration register bus6_register is rewritten.
  PciFunction bus6;
  uint8_t bus6_register;
  // The LPC bridge whose register pmbase_register (PMBASE) leads to SMI_EN.
  PciFunction lpc;
  uint8_t pmbase_register;
};

// Which of the switch-off's steps a run on the real machine may make, decided from what
// sits at each function (its sysfs config header, read only, no configuration cycle):
// - an EHCI step only at an EHCI controller (class 0c0320) whose BAR0 is an assigned
//   32-bit memory window, the one kind the step's address arithmetic reaches;
// - the bus 6 write only when the function there is exactly the vendor:device the user
//   named with --bus6-function (the register is specific to that device);
// - the SMI_EN steps only at an LPC bridge (class 0601xx) whose PMBASE is an I/O base.
struct UsbSwitchOffPlan {
  bool ehci[2] = {false, false};
  bool bus6 = false;
  bool smi = false;
  // One line for each step left out, naming what was found: for standard error and the
  // trace.
  std::vector<std::string> skipped;
  // What the trace says of a step made on the user's word (the named bus 6 function).
  std::vector<std::string> notes;
};

[[nodiscard]] UsbSwitchOffPlan PlanUsbSwitchOff(const HardwareRoot& root, const HardwareChoice& choice,
                                                const UsbSwitchOffSites& sites);

// "00:1a.0", as the lines name a function.
std::string PciFunctionShortName(const PciFunction& function);

}  // namespace platform
