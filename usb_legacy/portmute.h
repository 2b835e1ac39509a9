#pragma once
#include <cstdint>

#include "common/bios_video.h"
#include "common/phys_mem.h"
#include "common/port_io.h"

namespace portmute {

// The whole program: the status line, the register sequence, return code 0.
int PortmuteMain(PortIo& io, PhysMem& mem, BiosVideo& video);

}  // namespace portmute
