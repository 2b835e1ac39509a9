#pragma once
#include "common/delay.h"
#include "common/port_io.h"

// What a protocol routine needs to drive a device: its ports and the clock.
struct Hardware {
  PortIo& io;
  Delay& delay;
};
