#pragma once
#include <cstdint>
#include <cstdio>

namespace kestravo {

enum RunOutcome : uint8_t { Completed = 0, FlashError = 1, Refused = 2 };

// The result of one scan of an image.
struct ImageIdentity {
  bool version_found = false;
  char ImageVersion[31] = {};  // at most 30 characters
  bool project_found = false;
  char ImageProject[17] = {};  // at most 16 characters
  bool chip_found = false;
  char ImageChipId[7] = {};    // "QV63" and two characters
  uint16_t ImageChecksum = 0;
};

constexpr uint32_t kHalfBytes = 32768;
constexpr uint32_t kBlockBytes = 65536;

// One run of the flash utility, from the command line to the last message.
struct RunState {
  RunOutcome outcome = Completed;  // RunOutcome
  bool version_found = false;
  bool project_accepted = false;
  bool chip_accepted = false;
  bool ExemptProject = false;
  char SystemProject[17] = {};
  char SystemVersion[17] = {};
  char SystemChipId[7] = {'Q', 'V', '6', '3', '4', '2', '\0'};
  char file_name[16] = {};            // the argument as shown: its first 15 characters
  const char* argument = nullptr;     // the full argument, under which the file is opened
  std::FILE* image_file = nullptr;
  ImageIdentity identity;  // ImageIdentity
  uint32_t ImageLength = 0;
  uint8_t* ImageLow = nullptr;
  uint8_t* ImageHigh = nullptr;
  uint8_t* ReadBackLow = nullptr;
  uint8_t* ReadBackHigh = nullptr;
  uint16_t first_half_count = 0;
  uint16_t BlockIndex = 0;
  uint32_t FlashedBytes = 0;
  uint32_t saved_flashed_bytes = 0;
  int16_t retry_count = 0;
  uint8_t FlashMakerId = 0;
  bool DirectSpiPath = false;
  uint16_t VerifyFailed = 0;
  // The flash run got its buffers and began talking to the EC: the outcome ending runs.
  bool flash_started = false;
  // Why a flash was given up, when the hardware stopped answering (else "Flash Error !").
  const char* fault_message = nullptr;
};

}  // namespace kestravo
