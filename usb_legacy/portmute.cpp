#include "usb_legacy/portmute.h"

#include "usb_legacy/disable_usb_port.h"
#include "usb_legacy/markup_writer.h"

namespace portmute {

int PortmuteMain(PortIo& io, PhysMem& mem, BiosVideo& video) {
  // The status line goes into the flash utility's message row (column 4, row 13 counted
  // from 1) before any register is touched.
  MarkupWriter writer(video);
  writer.WriteMarkup(3, 12, "Disable USB Port ", 0x0E);
  DisableUsbPort(io, mem);
  return 0;
}

}  // namespace portmute
