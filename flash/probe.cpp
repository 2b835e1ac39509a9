#include "flash/probe.h"

#include <cstdio>

#include "flash/ec_host.h"
#include "flash/report_text.h"
#include "flash/system_check.h"

namespace kestravo {

FirmwareIdentity ProbeSystem(Hardware& hw) {
  // Stale answers of an earlier program are taken out of both data ports first, as a run
  // does before its first EC command.
  SystemCheckDrainPorts(hw);
  return EcReadIdentity(hw);
}

FirmwareIdentity AnsweredOnly(const FirmwareIdentity& identity) {
  FirmwareIdentity shown = identity;
  for (const IdentityPart part : kIdentityParts)
    if (!identity.Given(part)) shown.Set(part, "", false);
  return shown;
}

std::string ProbeUnansweredLine(const FirmwareIdentity& identity) {
  if (identity.AllGiven()) return "";
  std::string reads;
  for (const IdentityPart part : kIdentityParts)
    if (!identity.Given(part)) reads += std::string(reads.empty() ? "" : ", ") + IdentityWords(part);
  return "the EC did not answer the identity reads (" + reads + ")";
}

std::string ProbeReport(const FirmwareIdentity& identity,
                        const std::vector<std::pair<std::string, std::string>>& extra, bool json) {
  // A read the EC did not answer gives no text: empty in the text form and null in JSON,
  // as --info has a field the image holds no marker for.
  struct Field {
    std::string name;
    bool present;
    std::string value;
  };
  std::vector<Field> fields;
  for (const IdentityPart part : kIdentityParts)
    fields.push_back({IdentityKey(part), identity.Given(part), identity.Text(part)});
  for (const auto& [name, value] : extra) fields.push_back({name, true, value});
  const bool answered = identity.AllGiven();
  std::string out;
  if (json) {
    out = "{";
    for (const Field& f : fields) {
      out += "\"" + f.name + "\": ";
      out += f.present ? "\"" + ReportText(f.value, true) + "\"" : std::string("null");
      out += ", ";
    }
    out += std::string("\"answered\": ") + (answered ? "true" : "false") + "}\n";
    return out;
  }
  for (const Field& f : fields)
    out += f.name + ": " + (f.present ? ReportText(f.value, false) : std::string()) + "\n";
  out += std::string("answered: ") + (answered ? "yes" : "no") + "\n";
  return out;
}

}  // namespace kestravo
