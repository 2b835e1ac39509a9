#pragma once
#include <compare>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/hardware_needs.h"

namespace platform {

using ::HardwareNeeds;
using ::KeptBits;
using ::PciFunction;
using ::PortRange;

// "port 0x21" or "ports 0x3F0-0x3F4", as the messages name them.
std::string PortRangeText(const PortRange& range);
std::string PortText(uint32_t port);

// CONFIG_ADDRESS and CONFIG_DATA with its byte lanes. The kernel drives its own
// configuration cycles through these ports at any moment (from interrupt handlers too), so
// a cycle from user space would change the address under it: the backend reaches
// configuration space through the kernel instead, and no access to these ports is ever
// passed to the port device. 0xCF9 in the middle is the chipset's reset control register.
constexpr PortRange PCI_CONFIG_PORTS{0xCF8, 0xCFF};

// "0000:00:1a.0", the function's name under sys/bus/pci/devices.
std::string PciFunctionName(const PciFunction& function);
// A file of the function's sysfs directory, relative to the system root:
// "sys/bus/pci/devices/0000:00:1a.0/" + file.
std::string PciFunctionPath(const PciFunction& function, std::string_view file);

// Where the backend reports, one line each, an access it refused or a kernel call that
// failed. These are developers' diagnostics (for the trace); the access itself behaves as
// an unanswered one on a PC (reads all ones, writes go nowhere), so the run goes on.
using HardwareNotice = std::function<void(const std::string& line)>;

}  // namespace platform
