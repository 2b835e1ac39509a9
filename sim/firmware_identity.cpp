#include "sim/firmware_identity.h"

#include <string_view>
#include <vector>

#include "sim/image_writer.h"

namespace sim {

namespace {

constexpr uint32_t kMarkerLength = 4;
constexpr size_t kEcTextMaxLength = 16;  // what the EC keeps of its version and project
constexpr uint32_t kVersionMaxLength = 30;
constexpr uint32_t kProjectMaxLength = 16;

std::string TextAt(const FlashStorage& flash, uint32_t at, uint32_t max_length) {
  std::string text;
  for (uint32_t i = 0; i < max_length && at + i < FlashStorage::kSize; ++i) {
    const uint8_t byte = flash.Read(at + i);
    if (byte == '$' || byte == 0) break;
    text.push_back(static_cast<char>(byte));
  }
  return text;
}

// The EC makes its two chip characters from the byte's nibbles ('0' + nibble); a pair of
// characters that no byte gives cannot come from its chip byte.
bool ChipByteOf(uint8_t high, uint8_t low, uint8_t& chip_byte) {
  if (high < '0' || high > '0' + 15 || low < '0' || low > '0' + 15) return false;
  chip_byte = static_cast<uint8_t>((high - '0') << 4 | (low - '0'));
  return true;
}

}  // namespace

// Each kind of marker is looked for on its own, through the cells from the first to the
// last: no cell begins two kinds, so the last of each kind is the one a single pass would
// keep, and a search of the cells skips those that begin none far faster than a look at
// each.
FirmwareIdentity ReadFirmwareIdentity(const FlashStorage& flash, const Profile& profile) {
  FirmwareIdentity identity{profile.version, profile.project, profile.chip_byte};
  const std::string_view cells(reinterpret_cast<const char*>(flash.Data()), FlashStorage::kSize);
  // Calls found(at) for each place at which marker begins, in address order.
  auto each = [&cells](std::string_view marker, auto found) {
    for (size_t at = cells.find(marker); at != std::string_view::npos;
         at = cells.find(marker, at + 1))
      found(static_cast<uint32_t>(at));
  };
  each("VER:", [&](uint32_t at) {
    identity.version = TextAt(flash, at + kMarkerLength, kVersionMaxLength).substr(0, kEcTextMaxLength);
  });
  each("PRJ:", [&](uint32_t at) {
    identity.project = TextAt(flash, at + kMarkerLength, kProjectMaxLength);
  });
  each("QV63", [&](uint32_t at) {
    uint8_t chip_byte = 0;
    if (at + kMarkerLength + 2 <= FlashStorage::kSize &&
        ChipByteOf(flash.Read(at + 4), flash.Read(at + 5), chip_byte))
      identity.chip_byte = chip_byte;
  });
  return identity;
}

bool WriteFactoryFirmware(FlashStorage& flash, const Profile& profile) {
  ImageRequest request;
  request.version = profile.version;
  request.project = profile.project;
  request.chip = std::string{static_cast<char>('0' + (profile.chip_byte >> 4)),
                             static_cast<char>('0' + (profile.chip_byte & 0x0F))};
  request.size = FlashStorage::kSize;
  request.random_fill = true;
  request.seed = 0x4B56;
  std::vector<uint8_t> image;
  if (!BuildImage(request, image, nullptr, nullptr)) return false;
  // Cell by cell, as the part writes them, so that the cells reach the notebook's file.
  for (uint32_t address = 0; address < FlashStorage::kSize; ++address)
    flash.Write(address, image[address]);
  return true;
}

}  // namespace sim
