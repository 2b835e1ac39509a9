#pragma once
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/hardware_root.h"

namespace platform {

// The machine's vendor and product as its firmware's DMI tables name them, read from
// ROOT/sys/class/dmi/id (sys_vendor, product_name); a field the kernel does not give is
// left out.
std::vector<std::pair<std::string, std::string>> DmiIdentity(const std::string& root);

// The SMBIOS chassis type the firmware gives (ROOT/sys/class/dmi/id/chassis_type, a
// decimal number: 3 Desktop, 10 Notebook, 1 Other as virtual machines say); nothing when
// the kernel gives none or the file holds no number.
[[nodiscard]] std::optional<unsigned> DmiChassisType(const HardwareRoot& root);

// The name of a portable chassis type (8 Portable, 9 Laptop, 10 Notebook, 11 Hand Held,
// 14 Sub Notebook, 30 Tablet, 31 Convertible, 32 Detachable): a machine that may run on
// its own battery. Nothing for any other type.
[[nodiscard]] std::optional<std::string> PortableChassisName(unsigned chassis_type);

}  // namespace platform
