/*
 * Reads identity files under sys/class/dmi/id through a HardwareRoot and gives their first lines
 * as name and value pairs or as a checked number. PortableChassisName reads nothing: it maps a
 * number such as DmiChassisType's to a name.
 */
#include "platform/dmi_identity.h"

#include <cstdlib>

namespace platform {

namespace {

// Relative, with no leading slash: it is looked up under the caller's root.
constexpr const char* kDmiDir = "sys/class/dmi/id/";

// The first line of a DMI file without its trailing blanks.
std::optional<std::string> ReadLine(const HardwareRoot& root, const std::string& file) {
  std::optional<std::string> text = root.ReadText(kDmiDir + file);
  if (!text || text->empty()) return std::nullopt;
  // Without a newline, find gives npos and substr takes the whole text.
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  // May be empty, when the line held only blanks; callers must tell that from nothing.
  return line;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DmiIdentity(const std::string& root) {
  const HardwareRoot system(root);
  std::vector<std::pair<std::string, std::string>> fields;
  const std::pair<const char*, const char*> files[] = {{"vendor", "sys_vendor"},
                                                       {"product", "product_name"}};
  for (const auto& [name, file] : files)
    if (std::optional<std::string> value = ReadLine(system, file))
      fields.emplace_back(name, std::move(*value));
  return fields;
}

std::optional<unsigned> DmiChassisType(const HardwareRoot& root) {
  const std::optional<std::string> line = ReadLine(root, "chassis_type");
  // At most three digits, so the value stays within 999 and strtoul cannot overflow: "10" gives
  // 10, "1000" nothing.
  if (!line || line->empty() || line->size() > 3) return std::nullopt;
  for (const char c : *line)
    if (c < '0' || c > '9') return std::nullopt;
  return static_cast<unsigned>(std::strtoul(line->c_str(), nullptr, 10));
}

std::optional<std::string> PortableChassisName(unsigned chassis_type) {
  switch (chassis_type) {
    case 8: return "Portable";
    case 9: return "Laptop";
    case 10: return "Notebook";
    case 11: return "Hand Held";
    case 14: return "Sub Notebook";
    case 30: return "Tablet";
    case 31: return "Convertible";
    case 32: return "Detachable";
    default: return std::nullopt;
  }
}

}  // namespace platform
