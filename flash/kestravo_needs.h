#pragma once
#include "common/hardware_needs.h"

namespace kestravo {

// What kestravo touches on a real machine: the 8259 masks, the 8042, the EC, both
// configuration pairs and the SPI bridge; the LPC bridge's decode registers it opens.
HardwareNeeds KestravoNeeds();

}  // namespace kestravo
