#pragma once
#include <cstdint>
#include <cstdio>
#include <vector>

#include "flash/firmware_identity.h"

namespace kestravo {

enum class RunOutcome : uint8_t { Completed, FlashError, Refused };

constexpr uint32_t kHalfBytes = 32768;
constexpr uint32_t kBlockBytes = 65536;

struct BlockPath;

// One run of the flash utility, from the command line to the last message.
struct RunState {
  kestravo::RunOutcome RunOutcome = kestravo::RunOutcome::Completed;
  bool VersionFound = false;
  bool ProjectAccepted = false;
  bool ChipAccepted = false;
  bool ExemptProject = false;
  // The running firmware's identity as the EC reported it at phase 6 (SystemVersion,
  // SystemProject and SystemChipId are its parts). Until then the version and project are
  // empty and the chip id's buffer holds "QV6342"; at phase 6 every part is read, the chip
  // id as "QV63" and the two characters of the EC's chip byte.
  FirmwareIdentity SystemIdentity = FirmwareIdentity::BeforeEcReads();
  // The EC answered none of the identity reads on a machine that requires it
  // (DosServices::EcIdentityRequired): the run was refused at phase 6.
  bool EcIdentityMissing = false;
  char FileName[16] = {};  // the argument as shown: its first 15 characters
  const char* FilePath = nullptr;  // the whole argument, under which the file is opened
  const char* BackupPath = nullptr;  // --backup FILE: the flash copied there before the erase
  std::FILE* ImageFile = nullptr;
  // The image's identity as its markers give it (ImageVersion, ImageProject and
  // ImageChipId are its parts, each given when its marker was found), and the 16-bit sum
  // of its bytes (phase 8).
  FirmwareIdentity ImageIdentity;
  uint16_t ImageChecksum = 0;
  uint32_t ImageLength = 0;
  // The image as the scan read it, once: the identity, the size check and every block
  // flashed or compared come from these bytes, whatever the file holds later. Empty when
  // the scan had no buffer.
  std::vector<uint8_t> ImageBytes;
  bool ImageCopied = false;
  // The scan found a byte past the 65,536 an image may have.
  bool ImageOversize = false;
  // The block buffers, held by the flash run's BlockBuffers guard.
  uint8_t* ImageLow = nullptr;
  uint8_t* ImageHigh = nullptr;
  uint8_t* ReadBackLow = nullptr;
  uint8_t* ReadBackHigh = nullptr;
  uint16_t FirstHalfCount = 0;
  uint16_t BlockIndex = 0;
  uint32_t FlashedBytes = 0;
  uint32_t SavedFlashedBytes = 0;
  int16_t RetryCount = 0;
  uint8_t FlashMakerId = 0;
  bool DirectSpiPath = false;
  // The way to the flash that DirectSpiPath chose, once the part was identified.
  const BlockPath* FlashPath = nullptr;
  uint16_t VerifyFailed = 0;
};

}  // namespace kestravo
