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

std::string ProbeUnansweredLine(const SystemIdentity& identity) {
  if (identity.answered) return "";
  std::string reads;
  const std::pair<bool, const char*> each[] = {{identity.version_answered, "version"},
                                               {identity.project_answered, "project"},
                                               {identity.chip_answered, "chip id"}};
  for (const auto& [answered, name] : each)
    if (!answered) reads += std::string(reads.empty() ? "" : ", ") + name;
  return "the EC did not answer the identity reads (" + reads + ")";
}

std::string ProbeReport(const SystemIdentity& identity,
                        const std::vector<std::pair<std::string, std::string>>& extra, bool json) {
  // A read the EC did not answer gives no text: empty in the text form and null in JSON,
  // as --info has a field the image holds no marker for.
  struct Field {
    std::string name;
    bool present;
    std::string value;
  };
  std::vector<Field> fields = {
      {"version", identity.version_answered, identity.SystemVersion},
      {"project", identity.project_answered, identity.SystemProject},
      {"chip_id", identity.chip_answered, identity.SystemChipId},
  };
  for (const auto& [name, value] : extra) fields.push_back({name, true, value});
  std::string out;
  if (json) {
    out = "{";
    for (const Field& f : fields) {
      out += "\"" + f.name + "\": ";
      out += f.present ? "\"" + ReportText(f.value, true) + "\"" : std::string("null");
      out += ", ";
    }
    out += std::string("\"answered\": ") + (identity.answered ? "true" : "false") + "}\n";
    return out;
  }
  for (const Field& f : fields)
    out += f.name + ": " + (f.present ? ReportText(f.value, false) : std::string()) + "\n";
  out += std::string("answered: ") + (identity.answered ? "yes" : "no") + "\n";
  return out;
}

}  // namespace kestravo
