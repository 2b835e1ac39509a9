#include "flash/image_identification.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "flash/screens.h"

namespace kestravo {
namespace {

constexpr uint32_t kMarkerBytes = 4;

bool MarkerAt(const uint8_t* image, uint32_t length, uint32_t at, const char* marker) {
  return length - at >= kMarkerBytes && std::memcmp(image + at, marker, kMarkerBytes) == 0;
}

// The text behind a marker: up to a '$' or NUL, at most max bytes, never past the end of
// the image. The terminator is not part of the text.
std::string_view TakeText(const uint8_t* image, uint32_t length, uint32_t from, uint32_t max) {
  uint32_t count = 0;
  for (uint32_t at = from; at < length && count < max; ++at, ++count)
    if (image[at] == '$' || image[at] == '\0') break;
  return {reinterpret_cast<const char*>(image) + from, count};
}

// The checksum as it is shown: four digits with leading zeros, except that a checksum
// whose signed 16-bit value is 0 or negative is shown as it is ("0", "8000"...).
const char* ChecksumFormat(uint16_t checksum) {
  auto s = static_cast<int16_t>(checksum);
  if (s <= 0 || s >= 4096) return "%X";
  if (s <= 15) return "000%X";
  if (s <= 255) return "00%X";
  return "0%X";
}

}  // namespace

std::string ChecksumText(uint16_t checksum) {
  char text[8];
  std::snprintf(text, sizeof text, ChecksumFormat(checksum), static_cast<unsigned>(checksum));
  return text;
}

ScannedImage ScanImage(const uint8_t* image, uint32_t length) {
  ScannedImage scanned;
  FirmwareIdentity& identity = scanned.identity;
  for (uint32_t i = 0; i < length; ++i) {
    scanned.checksum = static_cast<uint16_t>(scanned.checksum + image[i]);
    if (MarkerAt(image, length, i, "VER:"))
      identity.Set(IdentityPart::kVersion,
                   TakeText(image, length, i + kMarkerBytes, kImageVersionMax), true);
    if (MarkerAt(image, length, i, "PRJ:"))
      identity.Set(IdentityPart::kProject,
                   TakeText(image, length, i + kMarkerBytes, kImageProjectMax), true);
    if (MarkerAt(image, length, i, "QV63")) {
      // The two characters behind the chip-family prefix, whatever they are; cut at the
      // end of the image as by a NUL.
      char chip[FirmwareIdentity::kChipIdLength] = {};
      std::memcpy(chip, "QV63", kMarkerBytes);
      for (uint32_t k = 0; k < 2; ++k) {
        uint32_t at = i + kMarkerBytes + k;
        chip[kMarkerBytes + k] = at < length ? static_cast<char>(image[at]) : '\0';
      }
      identity.Set(IdentityPart::kChipId, {chip, sizeof chip}, true);
    }
  }
  return scanned;
}

ImageScan ReadAndScanImage(DosServices& dos, std::FILE* file, ScannedImage& scanned,
                           uint32_t& image_length) {
  std::vector<uint8_t> copy;
  bool oversize = false;
  return ReadAndScanImage(dos, file, scanned, image_length, copy, oversize);
}

ImageScan ReadAndScanImage(DosServices& dos, std::FILE* file, ScannedImage& scanned,
                           uint32_t& image_length, std::vector<uint8_t>& copy, bool& oversize) {
  copy.clear();
  oversize = false;
  scanned = ScannedImage{};
  image_length = 0;
  uint8_t* buffer = dos.AllocBlock(kBlockBytes);
  if (buffer == nullptr) return ImageScan::kNoBuffer;
  // A short chunk ends the read: the end of the file, or a read error, after which what
  // was read is still scanned.
  for (;;) {
    size_t got = std::fread(buffer + image_length, 1, kImageChunkBytes, file);
    image_length += static_cast<uint32_t>(got);
    if (got < kImageChunkBytes || image_length >= kBlockBytes - 1) break;
  }
  // One byte more than a block holds makes the image too large; it is not kept.
  uint8_t beyond = 0;
  oversize = image_length == kBlockBytes && std::fread(&beyond, 1, 1, file) == 1;
  scanned = ScanImage(buffer, image_length);
  copy.assign(buffer, buffer + image_length);
  dos.FreeBlock(buffer);
  // The flash run reads the blocks from the start of the file again; a file that cannot
  // go back there would give it other bytes than the ones shown.
  if (std::fseek(file, 0, SEEK_SET) != 0) return ImageScan::kNoRewind;
  std::clearerr(file);
  return ImageScan::kScanned;
}

bool FileStillHolds(std::FILE* file, const std::vector<uint8_t>& copy) {
  if (std::fseek(file, 0, SEEK_SET) != 0) return false;
  std::clearerr(file);
  std::vector<uint8_t> now(copy.size() + 1);
  const size_t got = std::fread(now.data(), 1, now.size(), file);
  const bool same = got == copy.size() && std::equal(copy.begin(), copy.end(), now.begin());
  (void)std::fseek(file, 0, SEEK_SET);
  std::clearerr(file);
  return same;
}

void ShowIdentity(TextScreen& screen, const RunState& run) {
  const FirmwareIdentity& system = run.SystemIdentity;
  screen.SetForeground(kYellow);
  screen.MoveTo(kSystemProjectAt.column, kSystemProjectAt.row);
  screen.Print("%s", system.Project());
  // An EC that answered nothing gives a first byte of 0 or 0xFF: nothing is shown then.
  auto first = static_cast<uint8_t>(system.Version()[0]);
  if (first != 0x00 && first != 0xFF) {
    screen.MoveTo(kSystemVersionAt.column, kSystemVersionAt.row);
    // The EC reports either "minor.build" or only the build number.
    bool has_minor = std::strlen(system.Version()) >= 3 && system.Version()[2] == '.';
    screen.Print(has_minor ? "1.%s" : "1.00.%s", system.Version());
  }
  screen.MoveTo(kImageVersionAt.column, kImageVersionAt.row);
  screen.Print("%s", run.ImageIdentity.Version());
  screen.MoveTo(kFileNameAt.column, kFileNameAt.row);
  screen.Print("%s", run.FileName);
  if (run.ImageIdentity.HasVersion()) {
    screen.MoveTo(kChecksumAt.column, kChecksumAt.row);
    screen.Print(ChecksumFormat(run.ImageChecksum), static_cast<unsigned>(run.ImageChecksum));
  }
}

bool ImageSizeCheck(DosServices& dos, TextScreen& screen, std::FILE* file) {
  uint64_t length = 0;
  if (!dos.FileLength(file, length)) return false;
  if (length <= kBlockBytes) return false;
  WriteMessage(screen, kLightRed, kMsgOver64K);
  return true;
}

bool ImageSizeCheck(TextScreen& screen, bool oversize) {
  if (!oversize) return false;
  WriteMessage(screen, kLightRed, kMsgOver64K);
  return true;
}

}  // namespace kestravo
