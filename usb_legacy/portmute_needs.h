#pragma once
#include "common/hardware_needs.h"

namespace portmute {

// What portmute touches on a real machine: the two EHCI controllers' windows and SMI_EN
// in the chipset's PM block.
HardwareNeeds PortmuteNeeds();

}  // namespace portmute
