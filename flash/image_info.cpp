#include "flash/image_info.h"

#include <cstdio>
#include <string_view>
#include <utility>
#include <vector>

#include "flash/machine.h"
#include "flash/image_identification.h"
#include "flash/report_text.h"
#include "flash/run_state.h"

namespace kestravo {

bool ImageInfo(DosServices& dos, const char* name, bool json, std::string& report) {
  std::FILE* file = dos.OpenRegularFile(name);
  if (file == nullptr) return false;
  ScannedImage scanned;
  uint32_t length = 0;
  const ImageScan scan = ReadAndScanImage(dos, file, scanned, length);
  uint64_t file_length = 0;
  const bool known = dos.FileLength(file, file_length);
  std::fclose(file);
  if (scan != ImageScan::kScanned || !known) return false;

  // What a flash would do with the image before it compares it with the EC: refuse it over
  // 64 KB (the size check comes first), then without a version marker; else accept it.
  const bool size_ok = file_length <= kBlockBytes;
  std::string refusal;
  if (!size_ok)
    refusal = std::to_string(file_length) + " bytes, over the 65,536 an image may have";
  else if (!scanned.identity.HasVersion())
    refusal = "no version marker (VER:) in its first 64 KB";
  const bool refused = !refusal.empty();

  // A field the image has no marker for is empty in the text and null in JSON.
  struct Field {
    const char* name;
    bool present;
    std::string text;
    bool quoted;
  };
  std::vector<Field> fields;
  for (const IdentityPart part : kIdentityParts)
    fields.push_back({IdentityKey(part), scanned.identity.Given(part),
                      scanned.identity.Text(part), true});
  fields.insert(fields.end(), {
      {"checksum", true, ChecksumText(scanned.checksum), true},
      {"scanned_bytes", true, std::to_string(length), false},
      {"file_length", true, std::to_string(file_length), false},
      {"size_ok", true, size_ok ? "true" : "false", false},
      {"flash", true, refused ? "refused" : "accepted", true},
      {"refusal", refused, refusal, true},
      {"refusal_status", refused, std::to_string(kExitRefused), false},
  });
  report.clear();
  if (json) {
    report = "{";
    for (const Field& f : fields) {
      if (report.size() > 1) report += ", ";
      report += std::string("\"") + f.name + "\": ";
      if (!f.present) report += "null";
      else if (f.quoted) report += "\"" + ReportText(f.text, true) + "\"";
      else report += f.text;
    }
    report += "}\n";
    return true;
  }
  for (const Field& f : fields) {
    if (std::string_view(f.name).starts_with("refusal")) continue;
    report += std::string(f.name) + ": " + (f.present ? ReportText(f.text, false) : "") + "\n";
  }
  // The text form says the verdict on the flash line: the reason and the exit status a
  // flash would end with.
  if (refused) {
    report.pop_back();
    report += ": " + ReportText(refusal, false) + " (exit status " +
              std::to_string(kExitRefused) + ")\n";
  }
  return true;
}

}  // namespace kestravo
