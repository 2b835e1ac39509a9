#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

// Makes EC firmware images for the virtual notebook: raw flash contents of a chosen size
// and fill, carrying the identity markers a firmware build leaves in its image:
//   "VER:" version text '$'   "PRJ:" project text '$'   "QV63" two chip characters
// A marker that is not asked for is left out, so images without a version, project or chip
// marker can be made as well.
struct ImageRequest {
  std::optional<std::string> version;  // at most 30 characters, no '$'
  std::optional<std::string> project;  // at most 16 characters, no '$'
  std::optional<std::string> chip;     // exactly 2 characters
  uint32_t size = 65536;               // 1 byte to 16 MiB: oversize images can be made
  bool random_fill = true;             // else every fill byte is fill_byte
  uint8_t fill_byte = 0xFF;
  uint64_t seed = 1;  // the random fill is the same for the same seed
};

constexpr uint32_t kImageMaxSize = 16u * 1024 * 1024;
// The version text of a sample image: newer than the default notebook's "02.15".
constexpr const char* kImageDefaultVersion = "02.16";

// The default notebook's identity as image markers: its project, and the two chip
// characters its EC makes from the chip byte (each nibble + '0', so 0x42 gives "42").
std::string DefaultImageProject();
std::string DefaultImageChip();

// Where a marker went: its four bytes ("VER:", "PRJ:" or "QV63") start at offset.
struct PlacedMarker {
  std::string marker;
  uint32_t offset = 0;
};

// Parses a --fill value: "ff", "random" or "0xNN".
bool ParseImageFill(const std::string& text, ImageRequest& request);

// Builds the image. Markers go in the order version, project, chip, 64 bytes apart from
// offset 0x100 (0x100, 0x140, 0x180 when all three are asked for); an image too small for
// that gets them 64 bytes apart from offset 0, and one smaller still gets them back to back
// from offset 0. No fill byte takes part in an extra "VER:", "PRJ:" or "QV63": random fill
// that happens to make one is drawn again. False (and a one-line reason) when the request
// cannot be met.
bool BuildImage(const ImageRequest& request, std::vector<uint8_t>& image,
                std::vector<PlacedMarker>* placed, std::string* error);

// Writes bytes to path, replacing the file.
bool WriteBinaryFile(const std::string& path, const uint8_t* data, size_t size, std::string* error);

}  // namespace sim
