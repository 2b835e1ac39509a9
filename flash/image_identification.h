#pragma once
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/text_screen.h"
#include "common/dos_services.h"
#include "flash/firmware_identity.h"
#include "flash/run_state.h"

namespace kestravo {

// The image is read in chunks of this size into one buffer of kBlockBytes.
constexpr uint32_t kImageChunkBytes = 8192;
// Longest texts taken after the markers.
constexpr uint32_t kImageVersionMax = FirmwareIdentity::kVersionMax;
constexpr uint32_t kImageProjectMax = FirmwareIdentity::kProjectMax;

// What one scan of an image gives: the identity its markers give (a part is given when
// its marker was found), and the 16-bit sum of its bytes.
struct ScannedImage {
  FirmwareIdentity identity;
  uint16_t checksum = 0;
};

// Sums image[0..length) into the 16-bit checksum and finds the markers "VER:", "PRJ:" and
// "QV63" at every position; the last one of each kind wins. Nothing past length is read:
// a marker counts only when its four bytes are inside, a text or chip id is cut there.
ScannedImage ScanImage(const uint8_t* image, uint32_t length);

// How reading and scanning the image went.
enum class ImageScan : uint8_t {
  kScanned,     // identity and length found, the file rewound to its first byte
  kNoBuffer,    // no block could be had: nothing read, nothing found
  kNoRewind,    // scanned, but the file could not be put back to its start
};

// Reads the open image file in 8 KB chunks into a 64 KB block from DOS (at most 65,536
// bytes, stopping after a short chunk), scans it, releases the block and rewinds the file.
[[nodiscard]] ImageScan ReadAndScanImage(DosServices& dos, std::FILE* file,
                                         ScannedImage& scanned, uint32_t& image_length);
// The same, keeping the bytes scanned in copy (image_length of them) and whether the file
// held a byte more than the 65,536 an image may have (oversize). Nothing is kept for
// kNoBuffer.
[[nodiscard]] ImageScan ReadAndScanImage(DosServices& dos, std::FILE* file,
                                         ScannedImage& scanned, uint32_t& image_length,
                                         std::vector<uint8_t>& copy, bool& oversize);

// Whether the open file, read from its start, still holds exactly copy; the file is left
// at its start.
[[nodiscard]] bool FileStillHolds(std::FILE* file, const std::vector<uint8_t>& copy);

// The checksum as the identity screen shows it: four upper-case hexadecimal digits with
// leading zeros, except that one whose signed 16-bit value is 0 or negative is shown as it
// is ("0", "8000"...).
std::string ChecksumText(uint16_t checksum);

// Writes the identity fields of the main screen in identity mode in yellow on the
// background the main screen left: the system project and version from the run state,
// the image version, the file name, and the checksum when the version marker was found.
void ShowIdentity(TextScreen& screen, const RunState& run);

// Takes the open image file's length. When it is over 65,536 bytes, writes "The ROM file
// size is over 64K." in light red at the message row and returns true. A file whose
// length cannot be known passes.
[[nodiscard]] bool ImageSizeCheck(DosServices& dos, TextScreen& screen, std::FILE* file);
// The same for an image whose scan already told whether it is over 65,536 bytes.
[[nodiscard]] bool ImageSizeCheck(TextScreen& screen, bool oversize);

}  // namespace kestravo
