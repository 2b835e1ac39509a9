#include "platform/dmi_identity.h"

#include <fstream>

namespace platform {

namespace {

bool ReadLine(const std::string& path, std::string& line) {
  std::ifstream file(path);
  if (!file || !std::getline(file, line)) return false;
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return true;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> DmiIdentity(const std::string& root) {
  const std::string dir = root + "/sys/class/dmi/id/";
  std::vector<std::pair<std::string, std::string>> fields;
  const std::pair<const char*, const char*> files[] = {{"vendor", "sys_vendor"},
                                                       {"product", "product_name"}};
  for (const auto& [name, file] : files) {
    std::string value;
    if (ReadLine(dir + file, value)) fields.emplace_back(name, value);
  }
  return fields;
}

}  // namespace platform
