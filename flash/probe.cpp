#include "flash/probe.h"

#include <cstdio>

#include "flash/ec_host.h"
#include "flash/report_text.h"
#include "flash/system_check.h"

namespace kestravo {

SystemIdentity ProbeSystem(Hardware& hw) {
  SystemIdentity identity;
  // Stale answers of an earlier program are taken out of both data ports first, as a run
  // does before its first EC command.
  SystemCheckDrainPorts(hw);
  bool version = false;
  bool project = false;
  bool chip = false;
  (void)EcReadFirmwareVersion(hw, identity.SystemVersion, &version);
  (void)EcReadProjectName(hw, identity.SystemProject, &project);
  (void)EcReadChipId(hw, &identity.SystemChipId[4], &chip);
  identity.answered = version && project && chip;
  identity.version_answered = version;
  identity.project_answered = project;
  identity.chip_answered = chip;
  return identity;
}

SystemIdentity AnsweredOnly(const SystemIdentity& identity) {
  SystemIdentity shown = identity;
  if (!identity.version_answered) shown.SystemVersion[0] = '\0';
  if (!identity.project_answered) shown.SystemProject[0] = '\0';
  if (!identity.chip_answered) shown.SystemChipId[0] = '\0';
  return shown;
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
      out += "\"" + name + "\": \"" + ReportText(value, true) + "\", ";
    out += std::string("\"answered\": ") + (identity.answered ? "true" : "false") + "}\n";
    return out;
  }
  for (const auto& [name, value] : fields) out += name + ": " + ReportText(value, false) + "\n";
  out += std::string("answered: ") + (identity.answered ? "yes" : "no") + "\n";
  return out;
}

}  // namespace kestravo
