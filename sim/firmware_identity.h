#pragma once
#include <cstdint>
#include <string>

#include "sim/flash_storage.h"
#include "sim/profile.h"

namespace sim {

// What the EC's firmware says of itself: the version and project it answers to 0x93 and
// 0x92, and the chip byte it keeps at RAM 0xDE. A firmware build carries them as the
// markers of its image ("VER:" text '$', "PRJ:" text '$', "QV63" and two characters, the
// last of each kind counting, as the flash utility reads them), so the EC that runs a
// flashed image reports that image's identity. What the flash does not carry, or carries
// in a form the EC cannot keep, is the notebook's own (its profile): the part of the
// identity that lives outside the firmware image, as a boot block's would.
struct FirmwareIdentity {
  std::string version;
  std::string project;
  uint8_t chip_byte = 0;
};

FirmwareIdentity ReadFirmwareIdentity(const FlashStorage& flash, const Profile& profile);

// The firmware a notebook leaves the factory with: a 64 KB image carrying the profile's
// identity, so that a backup or a copy of a new notebook's flash is a real image. False
// (the flash left as it was) when the profile's texts cannot be markers.
bool WriteFactoryFirmware(FlashStorage& flash, const Profile& profile);

}  // namespace sim
