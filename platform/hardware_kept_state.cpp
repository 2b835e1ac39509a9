/*
 * Takes legacy port bits and the 8042 command byte as they are ahead of the first program write
 * that reaches them, and restores them later. BeforeWrite has to run before the write itself,
 * while PutBack reads the present state and writes only on a difference. Both talk to the 8042
 * through KbcWaitStatus, which gives up after a time limit, so a silent controller shows up as an
 * empty optional or false. Once put_back_ is set, further calls of either method touch no port.
 */
#include "platform/hardware_kept_state.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace platform {

namespace {

constexpr uint16_t KBC_DATA = 0x60;
constexpr uint16_t KBC_STATUS = 0x64;  // write: controller command
constexpr uint8_t KBC_STATUS_OBF = 0x01;
constexpr uint8_t KBC_STATUS_IBF = 0x02;
constexpr uint8_t KBC_CMD_READ_COMMAND_BYTE = 0x20;
constexpr uint8_t KBC_CMD_WRITE_COMMAND_BYTE = 0x60;
// An 8042 takes a command and answers it within a millisecond or so; 50 ms is far beyond
// a working controller and still nothing a technician notices.
constexpr uint64_t KBC_HANDSHAKE_TIMEOUT_US = 50'000;

std::string ByteText(uint8_t value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
  return text;
}

}  // namespace

KeptLegacyState::KeptLegacyState(PortIo& ports, ::Delay& clock, HardwareNotice notice,
                                 std::vector<KeptBits> bits, bool kbc_command_byte)
    : ports_(ports), clock_(clock), notice_(std::move(notice)), keep_kbc_command_byte_(kbc_command_byte) {
  for (const KeptBits& b : bits) kept_.push_back({b, std::nullopt});
}

void KeptLegacyState::BeforeWrite(uint16_t port, unsigned width_bytes) {
  if (put_back_) return;
  // Computed in 32 bits so that a 2-byte write at 0xFFFF does not wrap to port 0. A 2-byte write
  // at 0x20 has last 0x21 and so also triggers the snapshot of port 0x21.
  const uint32_t last = uint32_t{port} + width_bytes - 1;
  for (Kept& kept : kept_) {
    if (kept.found || kept.bits.port < port || kept.bits.port > last) continue;
    Say("reading port " + PortText(kept.bits.port) +
        " as the run finds it, to put its kept bits back at the end");
    kept.found = ports_.In8(kept.bits.port);
  }
  if (keep_kbc_command_byte_ && !kbc_looked_ && port <= KBC_STATUS && last >= KBC_STATUS) {
    // Set before the attempt, so a failed read is not tried again: by the next command the byte
    // may already be the program's.
    kbc_looked_ = true;
    Say("reading the 8042's command byte as the run finds it, before the run's first "
        "controller command, to put it back at the end");
    kbc_command_byte_ = KbcReadCommandByte();
    if (!kbc_command_byte_ && notice_)
      notice_("the 8042's command byte could not be read before the run's first controller "
              "command; it is not put back at the end");
  }
}

void KeptLegacyState::PutBack() {
  if (put_back_) return;
  put_back_ = true;
  const bool any_bits =
      std::any_of(kept_.begin(), kept_.end(), [](const Kept& k) { return k.found.has_value(); });
  if (any_bits || kbc_command_byte_)
    Say("putting back what the run found: the kept state is read again, and what differs is "
        "written back");
  for (const Kept& kept : kept_) {
    if (!kept.found) continue;
    const uint8_t now = ports_.In8(kept.bits.port);
    // With mask 0x40, found 0xB8 and now 0xFA, the result is 0xBA: bit 6 returns to its found
    // value of 0, and bit 1, set meanwhile, stays set.
    const auto wanted = static_cast<uint8_t>((now & ~kept.bits.mask) | (*kept.found & kept.bits.mask));
    if (wanted == now) continue;
    ports_.Out8(kept.bits.port, wanted);
    if (notice_)
      notice_("put back port " + PortText(kept.bits.port) + " as the run found it: " +
              ByteText(now) + " -> " + ByteText(wanted));
  }
  if (!kbc_command_byte_) return;
  const std::optional<uint8_t> now = KbcReadCommandByte();
  // An empty now never equals the saved byte, so the write is still tried when the present value
  // could not be read.
  if (now == kbc_command_byte_) return;
  const bool written = KbcWriteCommandByte(*kbc_command_byte_);
  if (notice_)
    notice_(std::string(written ? "put back" : "could not put back") +
            " the 8042's command byte as the run found it: " + (now ? ByteText(*now) : "unread") +
            " -> " + ByteText(*kbc_command_byte_));
}

void KeptLegacyState::Say(const std::string& line) {
  if (notice_) notice_(line);
}

bool KeptLegacyState::KbcWaitStatus(uint8_t mask, uint8_t wanted) {
  const uint64_t start_us = clock_.NowUs();
  for (;;) {
    // The status is tested before the clock, so at least one read is made however late the call
    // comes.
    if ((ports_.In8(KBC_STATUS) & mask) == wanted) return true;
    if (clock_.NowUs() - start_us > KBC_HANDSHAKE_TIMEOUT_US) return false;
  }
}

std::optional<uint8_t> KeptLegacyState::KbcReadCommandByte() {
  // A byte already waiting would be read as the answer; it is left to the program.
  if (!KbcWaitStatus(KBC_STATUS_OBF | KBC_STATUS_IBF, 0)) return std::nullopt;
  ports_.Out8(KBC_STATUS, KBC_CMD_READ_COMMAND_BYTE);
  // The answer may be taken from the data port only once the output buffer is full; earlier the
  // read would return a stale byte.
  if (!KbcWaitStatus(KBC_STATUS_OBF, KBC_STATUS_OBF)) return std::nullopt;
  return ports_.In8(KBC_DATA);
}

bool KeptLegacyState::KbcWriteCommandByte(uint8_t value) {
  // The controller takes a byte only when its input buffer is empty, hence a wait before the
  // command and another before the data. The last wait tells that the data byte was consumed; the
  // value is not read back.
  if (!KbcWaitStatus(KBC_STATUS_IBF, 0)) return false;
  ports_.Out8(KBC_STATUS, KBC_CMD_WRITE_COMMAND_BYTE);
  if (!KbcWaitStatus(KBC_STATUS_IBF, 0)) return false;
  ports_.Out8(KBC_DATA, value);
  return KbcWaitStatus(KBC_STATUS_IBF, 0);
}

}  // namespace platform
