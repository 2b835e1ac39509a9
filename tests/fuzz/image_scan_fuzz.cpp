// The input is an image file's contents. It is read through DOS from memory the way a run
// reads it (ReadAndScanImage, then the size check and the identity screen) and the way
// `kestravo --info` reports it (as lines or as JSON), and every result is held against what
// the markers in the bytes say.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <sanitizer/asan_interface.h>

#include "common/text_page.h"
#include "common/text_screen.h"
#include "flash/image_identification.h"
#include "flash/image_info.h"
#include "flash/run_state.h"
#include "flash/screens.h"
#include "platform/host_dos.h"

namespace {

void Require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "image_scan_fuzz: %s\n", what);
  std::abort();
}

// The host's DOS (its own block allocation and accounting) whose every file is the image,
// as a stream over a copy of the input. The part of a block that the image does not fill is
// poisoned while the block is held, so that the scan reading past the bytes it was given is
// a fault the address sanitizer reports.
class MemoryImageDos : public platform::HostDos {
 public:
  MemoryImageDos(const uint8_t* data, size_t size) : bytes_(data, data + size) {}

  std::FILE* OpenRegularFile(const char* /*name*/, std::string* why = nullptr) override {
    std::FILE* file = ::fmemopen(bytes_.data(), bytes_.size(), "rb");
    if (file == nullptr && why != nullptr) *why = "cannot open the image in memory";
    return file;
  }
  // By seeking to the end and back, as DOS gives a handle's length.
  bool FileLength(std::FILE* file, uint64_t& length) override {
    const long at = std::ftell(file);
    if (at < 0 || std::fseek(file, 0, SEEK_END) != 0) return false;
    const long end = std::ftell(file);
    if (std::fseek(file, at, SEEK_SET) != 0 || end < 0) return false;
    length = static_cast<uint64_t>(end);
    return true;
  }
  uint8_t* AllocBlock(uint32_t bytes) override {
    uint8_t* block = HostDos::AllocBlock(bytes);
    if (block != nullptr && bytes > bytes_.size()) {
      ASAN_POISON_MEMORY_REGION(block + bytes_.size(), bytes - bytes_.size());
      poisoned_.push_back({block, bytes});
    }
    return block;
  }
  void FreeBlock(uint8_t* block) override {
    for (auto it = poisoned_.begin(); it != poisoned_.end(); ++it) {
      if (it->first != block) continue;
      ASAN_UNPOISON_MEMORY_REGION(block, it->second);
      poisoned_.erase(it);
      break;
    }
    HostDos::FreeBlock(block);
  }

 private:
  std::vector<uint8_t> bytes_;
  std::vector<std::pair<uint8_t*, uint32_t>> poisoned_;
};

// Four bytes at image[i] are marker, compared byte by byte: the fuzzer's comparison
// tracing of memcmp is for the code under test, and costs much on every byte.
bool MarkerAt(const uint8_t* image, size_t i, const char* marker) {
  return image[i] == marker[0] && image[i + 1] == marker[1] && image[i + 2] == marker[2] &&
         image[i + 3] == marker[3];
}

// What the scan must find, worked out on its own from the bytes: the last whole marker of a
// kind, and its text up to '$' or NUL, at most max bytes, cut at the end of the image.
struct Found {
  bool found = false;
  std::string text;
};

Found LastMarker(const uint8_t* image, size_t length, const char* marker, size_t max) {
  Found result;
  for (size_t i = 0; i + 4 <= length; ++i) {
    if (!MarkerAt(image, i, marker)) continue;
    result.found = true;
    result.text.clear();
    for (size_t at = i + 4; at < length && result.text.size() < max; ++at) {
      if (image[at] == '$' || image[at] == '\0') break;
      result.text.push_back(static_cast<char>(image[at]));
    }
  }
  return result;
}

// The chip id: the prefix and the two bytes behind it, as a C string (a NUL or the end of
// the image ends it).
Found LastChip(const uint8_t* image, size_t length) {
  Found result;
  for (size_t i = 0; i + 4 <= length; ++i) {
    if (!MarkerAt(image, i, "QV63")) continue;
    result.found = true;
    result.text = "QV63";
    for (size_t at = i + 4; at < i + 6 && at < length && image[at] != '\0'; ++at)
      result.text.push_back(static_cast<char>(image[at]));
  }
  return result;
}

void RequireIdentity(const kestravo::ScannedImage& scan, const uint8_t* image, size_t length) {
  const kestravo::FirmwareIdentity& identity = scan.identity;
  const Found version = LastMarker(image, length, "VER:", kestravo::kImageVersionMax);
  const Found project = LastMarker(image, length, "PRJ:", kestravo::kImageProjectMax);
  const Found chip = LastChip(image, length);
  Require(identity.HasVersion() == version.found, "version marker found or not");
  Require(identity.Version() == version.text, "version text");
  Require(identity.HasProject() == project.found, "project marker found or not");
  Require(identity.Project() == project.text, "project text");
  Require(identity.HasChipId() == chip.found, "chip marker found or not");
  Require(identity.ChipId() == chip.text, "chip id");
  uint16_t sum = 0;
  for (size_t i = 0; i < length; ++i) sum = static_cast<uint16_t>(sum + image[i]);
  Require(scan.checksum == sum, "checksum is the byte sum");
}

// A text byte for byte as JSON decodes what the report escaped: each byte is the code point
// of the same value.
std::string AsCodePoints(const std::string& bytes) {
  std::string utf8;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      utf8.push_back(static_cast<char>(c));
    } else {
      utf8.push_back(static_cast<char>(0xC0 | c >> 6));
      utf8.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return utf8;
}

void RequireJsonField(const nlohmann::json& report, const char* name, bool found,
                      const std::string& text) {
  Require(report.contains(name), "every field is in the JSON report");
  if (!found) {
    Require(report[name].is_null(), "a missing marker is null");
    return;
  }
  Require(report[name].is_string() && report[name].get<std::string>() == AsCodePoints(text),
          "a marker's text is its bytes in JSON");
}

void RequireTextReport(MemoryImageDos& dos) {
  std::string lines;
  Require(kestravo::ImageInfo(dos, "IMAGE.BIN", /*json=*/false, lines), "--info reports");
  int line_count = 0;
  for (char c : lines) {
    if (c == '\n') ++line_count;
    else Require(c >= 0x20 && c < 0x7F, "the text report is printable ASCII");
  }
  // Seven fields, then what a flash would do with the image.
  Require(line_count == 8, "the text report has one line per field and its verdict");
}

void RequireJsonReport(MemoryImageDos& dos, const kestravo::ScannedImage& scan, size_t scanned,
                       size_t size) {
  const kestravo::FirmwareIdentity& id = scan.identity;
  std::string text;
  Require(kestravo::ImageInfo(dos, "IMAGE.BIN", /*json=*/true, text), "--info --json reports");
  const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
  Require(!report.is_discarded() && report.is_object(), "the JSON report parses");
  RequireJsonField(report, "version", id.HasVersion(), id.Version());
  RequireJsonField(report, "project", id.HasProject(), id.Project());
  RequireJsonField(report, "chip_id", id.HasChipId(), id.ChipId());
  RequireJsonField(report, "checksum", true, kestravo::ChecksumText(scan.checksum));
  const bool size_ok = size <= kestravo::kBlockBytes;
  Require(report.value("scanned_bytes", -1) == static_cast<long>(scanned), "scanned_bytes");
  Require(report.value("file_length", -1) == static_cast<long>(size), "file_length");
  Require(report.value("size_ok", !size_ok) == size_ok, "size_ok");
}

// A run's texts beside the image's: the name the technician typed and the EC's answers,
// taken from the ends of the input so that every byte value reaches the screen.
void FillRunTexts(kestravo::RunState& run, const uint8_t* data, size_t size) {
  const size_t name = std::min<size_t>(size, kestravo::kFileNameWidth);
  std::memcpy(run.FileName, data, name);
  run.FileName[name] = '\0';
  const size_t version = std::min<size_t>(size, 16);  // the most the EC answers
  run.SystemIdentity.Set(kestravo::IdentityPart::kVersion,
                         {reinterpret_cast<const char*>(data + size - version), version}, true);
  run.SystemIdentity.Set(kestravo::IdentityPart::kProject, run.ImageIdentity.Project(), true);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const size_t scanned = std::min<size_t>(size, kestravo::kBlockBytes);
  MemoryImageDos dos(data, size);
  kestravo::RunState run;
  run.ImageFile = dos.OpenRegularFile("IMAGE.BIN");
  Require(run.ImageFile != nullptr, "the image opens");
  kestravo::ScannedImage image;
  const kestravo::ImageScan scan =
      kestravo::ReadAndScanImage(dos, run.ImageFile, image, run.ImageLength);
  run.ImageIdentity = image.identity;
  run.ImageChecksum = image.checksum;
  Require(scan == kestravo::ImageScan::kScanned, "a memory image is scanned and rewound");
  Require(run.ImageLength == scanned, "at most 64 KB are scanned");
  Require(std::ftell(run.ImageFile) == 0, "the file is left at its start");
  Require(dos.BlocksHeld() == 0, "the scan buffer is released");
  RequireIdentity(image, data, scanned);

  TextPage page;
  TextScreen screen(page);
  kestravo::MainScreen(screen, kestravo::kIdentityMode);
  run.VersionFound = run.ImageIdentity.HasVersion();
  FillRunTexts(run, data, size);
  kestravo::ShowIdentity(screen, run);
  const bool oversize = kestravo::ImageSizeCheck(dos, screen, run.ImageFile);
  Require(oversize == (size > kestravo::kBlockBytes), "only an image over 64 KB is refused");
  Require(screen.Column() >= 1 && screen.Column() <= TextPage::kColumns && screen.Row() >= 1 &&
              screen.Row() <= TextPage::kRows,
          "the cursor stays on the page");
  std::fclose(run.ImageFile);

  // `kestravo --info` scans the file once more for its report; one report per input, as
  // lines or as JSON, keeps the scans per input to two.
  if ((run.ImageChecksum & 1) == 0) {
    RequireTextReport(dos);
  } else {
    RequireJsonReport(dos, image, scanned, size);
  }
  Require(dos.BlocksHeld() == 0, "--info releases its buffer");
  return 0;
}
