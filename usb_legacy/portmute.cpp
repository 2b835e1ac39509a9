#include "usb_legacy/portmute.h"

#include "usb_legacy/disable_usb_port.h"
#include "usb_legacy/markup_writer.h"

namespace portmute {

int PortmuteMain(PortIo& io, PhysMem& mem, BiosVideo& video) {
  // Whatever the registers held, the program ends with 0: a step without a base is left
  // out, and nothing is reported.
  (void)PortmuteRun(io, mem, video, SwitchOffPlan{});
  return 0;
}

SwitchOffPlan PortmuteRun(PortIo& io, PhysMem& mem, BiosVideo& video, const SwitchOffPlan& plan) {
  // The status line goes into the flash utility's message row (column 4, row 13 counted
  // from 1) before any register is touched.
  MarkupWriter writer(video);
  writer.WriteMarkup(3, 12, "Disable USB Port ", 0x0E);
  return DisableUsbPort(io, mem, plan);
}

}  // namespace portmute
