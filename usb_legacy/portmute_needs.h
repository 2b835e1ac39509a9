#pragma once
#include "common/hardware_needs.h"
#include "usb_legacy/switch_off_plan.h"

namespace portmute {

// What portmute touches on a real machine: the two EHCI controllers' windows and SMI_EN
// in the chipset's PM block; of them only what the plan's steps reach, so that a function
// the run leaves alone is neither mapped nor asked about.
HardwareNeeds PortmuteNeeds(const SwitchOffPlan& plan = {});

}  // namespace portmute
