#include "sim/firmware_identity.h"

#include <vector>

#include "sim/image_writer.h"

namespace sim {

namespace {

constexpr uint32_t kMarkerLength = 4;
constexpr size_t kEcTextMaxLength = 16;  // what the EC keeps of its version and project
constexpr uint32_t kVersionMaxLength = 30;
constexpr uint32_t kProjectMaxLength = 16;

bool MarkerAt(const FlashStorage& flash, uint32_t at, const char* marker) {
  for (uint32_t i = 0; i < kMarkerLength; ++i)
    if (flash.Read(at + i) != static_cast<uint8_t>(marker[i])) return false;
  return true;
}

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

FirmwareIdentity ReadFirmwareIdentity(const FlashStorage& flash, const Profile& profile) {
  FirmwareIdentity identity{profile.version, profile.project, profile.chip_byte};
  for (uint32_t at = 0; at + kMarkerLength <= FlashStorage::kSize; ++at) {
    const uint8_t first = flash.Read(at);
    if (first != 'V' && first != 'P' && first != 'Q') continue;
    if (MarkerAt(flash, at, "VER:")) {
      identity.version = TextAt(flash, at + kMarkerLength, kVersionMaxLength).substr(0, kEcTextMaxLength);
    } else if (MarkerAt(flash, at, "PRJ:")) {
      identity.project = TextAt(flash, at + kMarkerLength, kProjectMaxLength);
    } else if (MarkerAt(flash, at, "QV63") && at + kMarkerLength + 2 <= FlashStorage::kSize) {
      uint8_t chip_byte = 0;
      if (ChipByteOf(flash.Read(at + 4), flash.Read(at + 5), chip_byte))
        identity.chip_byte = chip_byte;
    }
  }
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
