/*
 * Builds the text that names ports and PCI functions in messages and sysfs paths; the range and
 * path builders call the single-name ones, so a name is spelt alike throughout.
 */
#include "platform/hardware_resources.h"

#include <cstdio>

namespace platform {

std::string PortText(uint32_t port) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(port));
  return text;
}

std::string PortRangeText(const PortRange& range) {
  if (range.first == range.last) return "port " + PortText(range.first);
  return "ports " + PortText(range.first) + "-" + PortText(range.last);
}

std::string PciFunctionName(const PciFunction& function) {
  char text[16];
  // The masks keep two device digits and one function digit, so the name is 12 characters and fits
  // text; device 0x1A, function 0 on bus 0 gives "0000:00:1a.0".
  std::snprintf(text, sizeof text, "0000:%02x:%02x.%x", static_cast<unsigned>(function.bus),
                static_cast<unsigned>(function.device & 0x1Fu),
                static_cast<unsigned>(function.function & 0x7u));
  return text;
}

std::string PciFunctionPath(const PciFunction& function, std::string_view file) {
  std::string path = "sys/bus/pci/devices/" + PciFunctionName(function);
  // An empty file yields the function's directory itself, without a trailing slash.
  if (!file.empty()) {
    path += '/';
    path += file;
  }
  return path;
}

}  // namespace platform
