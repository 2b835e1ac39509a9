#pragma once
#include <string>
#include <utility>
#include <vector>

namespace platform {

// The machine's vendor and product as its firmware's DMI tables name them, read from
// ROOT/sys/class/dmi/id (sys_vendor, product_name); a field the kernel does not give is
// left out.
std::vector<std::pair<std::string, std::string>> DmiIdentity(const std::string& root);

}  // namespace platform
