#pragma once
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>

#include <nlohmann/json.hpp>

#include "sim/bus.h"
#include "sim/device.h"
#include "sim/profile.h"
#include "sim/stateful.h"
#include "sim/virtual_clock.h"

namespace sim {

// The 8042-compatible keyboard controller at 0x60/0x64 with a PS/2 keyboard and mouse
// behind it, on the LPC bus.
//
// The host writes a byte into the input buffer (IBF set); the controller's firmware takes
// it kTakeUs later. A byte to 0x64 is a controller command, a byte to 0x60 a parameter of
// the last command or, otherwise, a command for the keyboard (for the mouse after 0xD4).
// A byte for a device goes over the PS/2 wire (kHostToDeviceUs; the controller takes no
// further input meanwhile), the device works on it (kDeviceWorkUs) and clocks its answer
// back (kDeviceToHostUs a byte). The answer enters the output buffer (OBF, with AUX_OBF
// for the mouse) once the buffer is free and the device's interface is enabled in the
// command byte; until then the device holds it, and sends it again when the line is
// released. Reading 0x60 empties the output buffer.
//
// A byte for a device is sent whether or not its interface is disabled; only the answer
// waits for the interface. Commands the controller does not know are ignored, as most
// notebook controllers do.
//
// Faults: kbc_silent, no device ever answers (nor hears) a byte: the controller takes it
// and reports nothing, not even a time-out; kbc_stuck, the controller never takes a byte,
// so IBF stays set and a byte written over it replaces it.
class Kbc8042 : public Stateful {
 public:
  // Status register bits.
  static constexpr uint8_t KBC_STATUS_OBF = 0x01;
  static constexpr uint8_t KBC_STATUS_IBF = 0x02;
  static constexpr uint8_t KBC_STATUS_SYS = 0x04;      // system flag (command byte bit 2)
  static constexpr uint8_t KBC_STATUS_A2 = 0x08;       // last byte went to 0x64
  static constexpr uint8_t KBC_STATUS_INH = 0x10;      // 1: keyboard not inhibited by key lock
  static constexpr uint8_t KBC_STATUS_AUX_OBF = 0x20;  // the waiting byte is from the mouse

  // Command byte bits.
  static constexpr uint8_t CMD_BYTE_KBD_INT = 0x01;
  static constexpr uint8_t CMD_BYTE_AUX_INT = 0x02;
  static constexpr uint8_t CMD_BYTE_SYS = 0x04;
  static constexpr uint8_t CMD_BYTE_KBD_DISABLE = 0x10;
  static constexpr uint8_t CMD_BYTE_AUX_DISABLE = 0x20;
  static constexpr uint8_t CMD_BYTE_XLAT = 0x40;
  // As the BIOS leaves it after POST: both interrupts on, both interfaces enabled,
  // translation on, POST passed.
  static constexpr uint8_t kPowerOnCommandByte =
      CMD_BYTE_XLAT | CMD_BYTE_SYS | CMD_BYTE_AUX_INT | CMD_BYTE_KBD_INT;

  // Timing, in virtual microseconds. The PS/2 clock runs at 10-16.7 kHz: 12 clocks for a
  // host-to-device byte (with the device's line acknowledge), 11 for a device-to-host byte.
  static constexpr uint64_t kTakeUs = 20;
  static constexpr uint64_t kHostToDeviceUs = 1000;
  static constexpr uint64_t kDeviceWorkUs = 250;
  static constexpr uint64_t kDeviceToHostUs = 920;
  static constexpr uint64_t kSelfTestUs = 300000;  // a device's self-test after a reset

  // The controller sits on the LPC bus: lpc decides whether 0x60/0x64 reach it.
  Kbc8042(Bus& bus, VirtualClock& clock, const IoDecoder& lpc, const Profile& profile);

  const char* StateName() const override { return "kbc"; }
  nlohmann::json SaveState() const override;
  using Stateful::LoadState;
  [[nodiscard]] bool LoadState(const nlohmann::json& state, std::string* error) override;
  void PowerOn() override;

  bool KeyboardScanning() const { return keyboard_scanning_; }
  bool MouseReporting() const { return mouse_reporting_; }
  bool KeyboardInterfaceEnabled() const { return (command_byte_ & CMD_BYTE_KBD_DISABLE) == 0; }
  bool MouseInterfaceEnabled() const { return (command_byte_ & CMD_BYTE_AUX_DISABLE) == 0; }
  uint8_t CommandByte() const { return command_byte_; }

  // A read of 0x60 by firmware behind the host's back (a legacy-USB SMI handler): takes the
  // waiting output byte, if there is one.
  bool SmiTakeOutput(uint8_t& byte);

 private:
  enum class Source { kController, kKeyboard, kMouse };
  struct OutByte {
    uint8_t value;
    uint64_t ready_us;  // when the byte has reached the controller
  };
  struct InByte {
    uint8_t value;
    bool command;
    uint64_t written_us;
  };
  struct WireByte {
    Source device;
    uint8_t value;
    uint64_t arrives_us;
  };
  enum class Expect { kNone, kCommandByte, kAuxData };

  // One port of the controller on the bus.
  class Port final : public IoDevice {
   public:
    Port(Kbc8042& kbc, bool command_port) : kbc_(kbc), command_port_(command_port) {}
    uint32_t IoRead(uint16_t offset, unsigned width_bytes) override;
    void IoWrite(uint16_t offset, unsigned width_bytes, uint32_t value) override;

   private:
    Kbc8042& kbc_;
    bool command_port_;
  };

  // The registers under their state.json keys, walked both to save and to load.
  template <typename Self, typename Visit>
  static void ForEachRegister(Self& self, Visit&& visit);

  uint8_t ReadData();
  uint8_t ReadStatus() const;
  void Write(uint8_t value, bool command);

  // The controller's and its devices' next step, and when it is due (kNever: none).
  enum class Event { kNone, kTake, kArrive, kFill };
  struct NextStep {
    Event event = Event::kNone;
    uint64_t at_us = VirtualClock::kNever;
    Source fill_from = Source::kController;  // kFill: whose byte enters the output buffer
  };
  NextStep Next() const;
  // Tells the clock when the next step is due; called whenever the host changes what is due.
  void Reschedule();
  // Runs the controller and its devices up to now_us.
  void Run(uint64_t now_us);
  void TakeInput(uint64_t at_us);
  void ExecuteCommand(uint8_t command, uint64_t at_us);
  void SendToDevice(Source device, uint8_t value, uint64_t at_us);
  void KeyboardReceive(uint8_t value, uint64_t at_us);
  void MouseReceive(uint8_t value, uint64_t at_us);
  void Answer(std::deque<OutByte>& queue, std::initializer_list<uint8_t> bytes, uint64_t at_us);
  std::deque<OutByte>& Queue(Source source);
  const std::deque<OutByte>& Queue(Source source) const;
  bool Receiving(Source source) const;
  void SetInterfaceBits(uint8_t new_command_byte, uint64_t at_us);
  void ClearTransient();

  VirtualClock& clock_;
  const Profile& profile_;
  Port data_port_{*this, false};
  Port command_port_{*this, true};
  Mapping data_mapping_;
  Mapping command_mapping_;
  // The clock keeps its listeners for good; this lets the one it keeps for a destroyed
  // controller do nothing.
  VirtualClock::TimerId timer_ = 0;

  // Kept across runs.
  bool keyboard_scanning_ = true;
  bool mouse_reporting_ = true;
  uint8_t command_byte_ = kPowerOnCommandByte;

  // Transient: bytes on their way.
  std::optional<InByte> input_;
  std::optional<uint8_t> output_;
  bool output_aux_ = false;
  uint8_t last_output_ = 0x00;  // what 0x60 reads when the buffer is empty
  bool last_write_command_ = false;
  Expect expect_ = Expect::kNone;
  std::optional<WireByte> wire_;
  uint64_t wire_free_us_ = 0;
  uint64_t output_freed_us_ = 0;
  uint64_t keyboard_released_us_ = 0;  // interface last enabled
  uint64_t mouse_released_us_ = 0;
  std::deque<OutByte> controller_out_;
  std::deque<OutByte> keyboard_out_;
  std::deque<OutByte> mouse_out_;
  bool keyboard_wants_parameter_ = false;
  bool mouse_wants_parameter_ = false;
};

}  // namespace sim
