#include "flash/ec_host.h"

namespace kestravo {

namespace {

// The wait before each byte written: EC_SC read without a pause until IBF is clear, for at
// most EC_IBF_TIMEOUT_US of the clock. The time is taken after each read, so the last read
// falls on the bound and none comes after it.
constexpr StatusPoll kInputEmpty = {
    .status_port = EC_SC, .mask = IBF, .wanted = 0, .timeout_us = EC_IBF_TIMEOUT_US};

// The wait for an answer byte, bounded by reads, not time: EC_OBF_RETRY_READS reads
// without OBF, and one more.
constexpr StatusPoll kOutputFull = {.status_port = EC_SC,
                                    .mask = OBF,
                                    .wanted = OBF,
                                    .max_polls = uint64_t{EC_OBF_RETRY_READS} + 1};

[[nodiscard]] bool EcWaitInputEmpty(Hardware& hw) {
  return hw.io.PollStatus(kInputEmpty, hw.delay).met;
}

// The identity texts differ only in their command byte.
[[nodiscard]] bool EcReadIdentityText(Hardware& hw, uint8_t command, char* buf, bool* answered) {
  const bool written = EcWriteCommand(hw, command);
  if (answered != nullptr) *answered = written;
  int position = 0;
  for (int round = 0; round < 16; ++round) {
    bool full = false;
    const uint8_t c = EcReadData(hw, &full);
    if (answered != nullptr && !full) *answered = false;
    buf[position] = static_cast<char>(c);
    if (c == '$') break;  // the '$' is overwritten by the terminator below
    ++position;
  }
  buf[position] = '\0';
  return written;
}

}  // namespace

bool EcWriteCommand(Hardware& hw, uint8_t command) {
  if (!EcWaitInputEmpty(hw)) return false;
  hw.io.Out8(EC_SC, command);
  return true;
}

bool EcWriteData(Hardware& hw, uint8_t data) {
  if (!EcWaitInputEmpty(hw)) return false;
  hw.io.Out8(EC_DATA, data);
  return true;
}

uint8_t EcReadData(Hardware& hw, bool* answered) {
  const bool full = hw.io.PollStatus(kOutputFull, hw.delay).met;
  if (answered != nullptr) *answered = full;
  return hw.io.In8(EC_DATA);
}

bool EcReadFirmwareVersion(Hardware& hw, char* buf, bool* answered) {
  return EcReadIdentityText(hw, EC_CMD_FW_VERSION, buf, answered);
}

bool EcReadProjectName(Hardware& hw, char* buf, bool* answered) {
  return EcReadIdentityText(hw, EC_CMD_PROJECT_NAME, buf, answered);
}

bool EcReadChipId(Hardware& hw, char* dst, bool* answered) {
  // Without RD_EC in the EC the address byte would be taken as a command of its own, so it
  // is sent only after the command went out (and a hung EC costs one time-out, not two).
  const bool written = EcWriteCommand(hw, RD_EC) && EcWriteData(hw, EC_RAM_CHIP_ID);
  bool full = false;
  const uint8_t v = EcReadData(hw, &full);
  if (answered != nullptr) *answered = written && full;
  dst[0] = static_cast<char>(0x30 + (v >> 4));
  dst[1] = static_cast<char>(0x30 + (v & 0x0F));
  return written;
}

FirmwareIdentity EcReadIdentity(Hardware& hw) {
  FirmwareIdentity identity;
  auto read_text = [&](IdentityPart part, bool (*read)(Hardware&, char*, bool*)) {
    char text[17] = {};  // 16 answered bytes and the terminator
    bool answered = false;
    (void)read(hw, text, &answered);
    identity.Set(part, {text, sizeof text - 1}, answered);
  };
  read_text(IdentityPart::kVersion, EcReadFirmwareVersion);
  read_text(IdentityPart::kProject, EcReadProjectName);
  char chip[FirmwareIdentity::kChipIdLength] = {};
  const size_t family = FirmwareIdentity::kChipFamily.copy(chip, sizeof chip);
  bool answered = false;
  (void)EcReadChipId(hw, chip + family, &answered);
  identity.Set(IdentityPart::kChipId, {chip, sizeof chip}, answered);
  return identity;
}

}  // namespace kestravo
