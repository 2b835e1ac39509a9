#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/delay.h"
#include "common/port_io.h"
#include "platform/hardware_resources.h"

namespace platform {

// State of the legacy devices that belongs to the running kernel, which a program written
// for DOS changes and does not put back (see HardwareNeeds): taken as found just before
// the program's first write that can change it, and put back as found when the run ends.
// Its own accesses are the backend's, not the program's: the backend hands it ports that
// trace them as every access is traced, but that do not come back here as the program's
// writes. Before each group of them a line through the notice says why they are made
// ("reading port 0x21 as the run finds it ...", "putting back ..."), and what it puts back
// is said after it is written.
//
// - Port bits: read before the program's first write to their port; at the end the port
//   is read again and written with those bits as found, the others as they are then, so
//   that a change the kernel made meanwhile to a line of its own stays.
// - The 8042's command byte: read with command 0x20 before the program's first controller
//   command (its first write to port 0x64; every change of the command byte is made by a
//   controller command), and written back with command 0x60 at the end when it differs.
//   Not taken when a byte waits in the controller's output buffer then (it would be taken
//   for the answer) or the controller does not answer in time.
class KeptLegacyState {
 public:
  // ports: the claimed ports; clock: the bound of the 8042's answers.
  KeptLegacyState(PortIo& ports, ::Delay& clock, HardwareNotice notice, std::vector<KeptBits> bits,
                  bool kbc_command_byte);
  KeptLegacyState(const KeptLegacyState&) = delete;
  KeptLegacyState& operator=(const KeptLegacyState&) = delete;

  // Before the program writes width_bytes at port.
  void BeforeWrite(uint16_t port, unsigned width_bytes);
  // Puts back what differs from what was found; once, later calls do nothing.
  void PutBack();

 private:
  struct Kept {
    KeptBits bits;
    std::optional<uint8_t> found;
  };

  void Say(const std::string& line);
  [[nodiscard]] bool KbcWaitStatus(uint8_t mask, uint8_t wanted);
  [[nodiscard]] std::optional<uint8_t> KbcReadCommandByte();
  [[nodiscard]] bool KbcWriteCommandByte(uint8_t value);

  PortIo& ports_;
  ::Delay& clock_;
  HardwareNotice notice_;
  std::vector<Kept> kept_;
  bool keep_kbc_command_byte_;
  bool kbc_looked_ = false;
  std::optional<uint8_t> kbc_command_byte_;
  bool put_back_ = false;
};

}  // namespace platform
