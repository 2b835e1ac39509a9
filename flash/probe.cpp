#include "flash/probe.h"

#include <cstdio>

#include "flash/ec_host.h"
#include "flash/kbc_control.h"

namespace kestravo {

namespace {

std::string Escaped(const std::string& text, bool json) {
  std::string out;
  for (unsigned char c : text) {
    char code[8];
    if (json && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(code, sizeof code, json ? "\\u%04x" : "\\x%02x", c);
      out += code;
    }
  }
  return out;
}

}  // namespace

SystemIdentity ProbeSystem(Hardware& hw) {
  SystemIdentity identity;
  // Stale answers of an earlier program are taken out of both data ports first, as a run
  // does before its first EC command.
  for (int round = 0; round < 10; ++round) {
    (void)hw.io.In8(EC_DATA);
    (void)hw.io.In8(KBC_DATA);
    hw.delay.Wait(100);
  }
  bool version = false;
  bool project = false;
  bool chip = false;
  (void)EcReadFirmwareVersion(hw, identity.SystemVersion, &version);
  (void)EcReadProjectName(hw, identity.SystemProject, &project);
  (void)EcReadChipId(hw, &identity.SystemChipId[4], &chip);
  identity.answered = version && project && chip;
  return identity;
}

std::string ProbeReport(const SystemIdentity& identity,
                        const std::vector<std::pair<std::string, std::string>>& extra, bool json) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {"version", identity.SystemVersion},
      {"project", identity.SystemProject},
      {"chip_id", identity.SystemChipId},
  };
  fields.insert(fields.end(), extra.begin(), extra.end());
  std::string out;
  if (json) {
    out = "{";
    for (const auto& [name, value] : fields)
      out += "\"" + name + "\": \"" + Escaped(value, true) + "\", ";
    out += std::string("\"answered\": ") + (identity.answered ? "true" : "false") + "}\n";
    return out;
  }
  for (const auto& [name, value] : fields) out += name + ": " + Escaped(value, false) + "\n";
  out += std::string("answered: ") + (identity.answered ? "yes" : "no") + "\n";
  return out;
}

}  // namespace kestravo
