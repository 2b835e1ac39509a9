#pragma once
#include <cstdint>

#include "common/bios_video.h"
#include "common/phys_mem.h"
#include "common/port_io.h"
#include "usb_legacy/switch_off_plan.h"

namespace portmute {

// Exit status on a real machine when some of the switch-off could not be made there: a
// step was left out because its function is not the device it is meant for, or found no
// base when it ran. The virtual notebook's run always ends with 0.
constexpr int kExitNotAllSwitchedOff = 1;

// The whole program: the status line, the register sequence, return code 0.
int PortmuteMain(PortIo& io, PhysMem& mem, BiosVideo& video);

// The program with only the steps of the plan (a real machine's): the status line, then
// the planned steps of the register sequence. The steps made are returned.
[[nodiscard]] SwitchOffPlan PortmuteRun(PortIo& io, PhysMem& mem, BiosVideo& video,
                                        const SwitchOffPlan& plan);

}  // namespace portmute
