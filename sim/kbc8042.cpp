/*
 * Plays a keyboard controller and its two PS/2 devices as a small event machine on virtual time. A
 * port write just fills the input buffer; Next() then derives the soonest due step from the
 * buffers, the wire and the answer queues, and Run() carries out the steps that are due. A byte
 * taken from the input buffer either acts on the controller or crosses the wire to a device, whose
 * answer waits in a queue until the output buffer can take it. Code outside Run() that changes
 * what is due must call Reschedule() afterwards, or the timer stays set for an outdated moment.
 */
#include "sim/kbc8042.h"

#include <algorithm>
#include <utility>
#include <string>

#include "sim/register_json.h"

namespace sim {

namespace {

constexpr uint16_t kDataPort = 0x60;
constexpr uint16_t kCommandPort = 0x64;

// Controller commands this model knows.
constexpr uint8_t kCmdReadCommandByte = 0x20;
constexpr uint8_t kCmdWriteCommandByte = 0x60;
constexpr uint8_t kCmdDisableAux = 0xA7;
constexpr uint8_t kCmdEnableAux = 0xA8;
constexpr uint8_t kCmdDisableKeyboard = 0xAD;
constexpr uint8_t kCmdEnableKeyboard = 0xAE;
constexpr uint8_t kCmdWriteAux = 0xD4;

// PS/2 device commands and answers.
constexpr uint8_t kDevSetLeds = 0xED;  // keyboard, one parameter
constexpr uint8_t kDevEcho = 0xEE;     // keyboard
constexpr uint8_t kDevSetResolution = 0xE8;  // mouse, one parameter
constexpr uint8_t kDevSetRate = 0xF3;  // keyboard typematic / mouse sample rate, one parameter
constexpr uint8_t kDevEnable = 0xF4;
constexpr uint8_t kDevDisable = 0xF5;
constexpr uint8_t kDevSetDefaults = 0xF6;
constexpr uint8_t kDevReset = 0xFF;
constexpr uint8_t kAck = 0xFA;
constexpr uint8_t kResend = 0xFE;
constexpr uint8_t kSelfTestPassed = 0xAA;
constexpr uint8_t kMouseId = 0x00;

// An interface of the command byte by its state: its disable bit clear is "enabled".
template <typename Byte>
struct InterfaceField {
  // Byte is const uint8_t when a const controller is saved. FromJson would not compile for that
  // type, but as a template's member it is built only where it is used.
  Byte& command_byte;
  uint8_t disable_bit;
  nlohmann::json ToJson() const {
    return (command_byte & disable_bit) == 0 ? "enabled" : "disabled";
  }
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    // Changes the one disable bit and keeps the rest of the command byte; other text leaves the
    // byte as it was.
    if (json == "enabled") command_byte = static_cast<uint8_t>(command_byte & ~disable_bit);
    else if (json == "disabled") command_byte = static_cast<uint8_t>(command_byte | disable_bit);
    else return false;
    return true;
  }
  std::string Expected() const { return "\"enabled\" or \"disabled\""; }
};
template <typename Byte>
InterfaceField<Byte> Interface(Byte& command_byte, uint8_t disable_bit) {
  return {command_byte, disable_bit};
}

}  // namespace

// A status read changes nothing, so the host can poll it freely, while a data read empties the
// output buffer.
uint32_t Kbc8042::Port::IoRead(uint16_t, unsigned) {
  return command_port_ ? kbc_.ReadStatus() : kbc_.ReadData();
}

void Kbc8042::Port::IoWrite(uint16_t, unsigned, uint32_t value) {
  kbc_.Write(static_cast<uint8_t>(value), command_port_);
}

Kbc8042::Kbc8042(Bus& bus, VirtualClock& clock, const IoDecoder& lpc, const Profile& profile)
    : clock_(clock), profile_(profile) {
  // It answers only while the bridge decodes 0x60/0x64.
  data_mapping_ = bus.MapIo(kDataPort, 1, data_port_, &lpc);
  command_mapping_ = bus.MapIo(kCommandPort, 1, command_port_, &lpc);
  // The controller's firmware and the devices work on their own time, between the host's
  // accesses as well: the clock runs them when their next step is due.
  timer_ = clock_.AddTimer([this](uint64_t now_us) { Run(now_us); });
}

// Leaves the timer and the registers kept across runs alone, so the caller has to reschedule.
void Kbc8042::ClearTransient() {
  input_.reset();
  output_.reset();
  output_aux_ = false;
  last_output_ = 0x00;
  last_write_command_ = false;
  expect_ = Expect::kNone;
  wire_.reset();
  wire_free_us_ = 0;
  output_freed_us_ = 0;
  keyboard_released_us_ = 0;
  mouse_released_us_ = 0;
  controller_out_.clear();
  keyboard_out_.clear();
  mouse_out_.clear();
  keyboard_wants_parameter_ = false;
  mouse_wants_parameter_ = false;
}

void Kbc8042::PowerOn() {
  keyboard_scanning_ = true;
  // Reporting starts on here, although a reset sent over the wire turns it off (see MouseReceive).
  mouse_reporting_ = true;
  command_byte_ = kPowerOnCommandByte;
  ClearTransient();
  // With the buffers, wire and queues empty, nothing is due, so this moves the timer to kNever and
  // drops a wake-up set earlier.
  Reschedule();
}

template <typename Self, typename Visit>
void Kbc8042::ForEachRegister(Self& self, Visit&& visit) {
  visit("keyboard_scanning", self.keyboard_scanning_);
  visit("mouse_reporting", self.mouse_reporting_);
  visit("command_byte", Hex(self.command_byte_, 2));
  // After the command byte: the interface names win over its bits when both are loaded,
  // as they are what a reader edits.
  visit("keyboard_interface", Interface(self.command_byte_, CMD_BYTE_KBD_DISABLE));
  visit("mouse_interface", Interface(self.command_byte_, CMD_BYTE_AUX_DISABLE));
}

nlohmann::json Kbc8042::SaveState() const {
  return SaveFields([&](auto& visit) { ForEachRegister(*this, visit); });
}

bool Kbc8042::LoadState(const nlohmann::json& state, std::string* error) {
  // Clears bytes in flight and sets the registers to known values before loading. A failed load
  // therefore does not bring the earlier state back.
  PowerOn();
  const bool ok = LoadFields(state, error, [&](auto& visit) { ForEachRegister(*this, visit); });
  Reschedule();
  return ok;
}

// In the power-on state without faults this gives 0x14 (INH and SYS). A waiting mouse byte, with
// the last write a data byte, makes it 0x35.
uint8_t Kbc8042::ReadStatus() const {
  uint8_t status = KBC_STATUS_INH;
  if (output_) status |= KBC_STATUS_OBF;
  if (output_ && output_aux_) status |= KBC_STATUS_AUX_OBF;
  if (input_ || profile_.faults.kbc_stuck) status |= KBC_STATUS_IBF;
  if (command_byte_ & CMD_BYTE_SYS) status |= KBC_STATUS_SYS;
  if (last_write_command_) status |= KBC_STATUS_A2;
  return status;
}

uint8_t Kbc8042::ReadData() {
  if (!output_) return last_output_;  // the data register keeps the last byte
  last_output_ = *output_;
  output_.reset();
  output_aux_ = false;
  // A device starts its held byte over from this moment: after a read at 5000 the next device byte
  // enters at 5920 at the earliest, while a controller byte that is ready can follow at once.
  output_freed_us_ = clock_.NowUs();
  Reschedule();  // a byte a device holds may now come in
  return last_output_;
}

bool Kbc8042::SmiTakeOutput(uint8_t& byte) {
  // Catches up first, so that a byte due by now is in the buffer even if the timer has not fired
  // yet.
  Run(clock_.NowUs());
  if (!output_) return false;
  // Has the effects of a host read: OBF drops, and a host that then reads the empty buffer gets
  // this same byte again.
  byte = ReadData();
  return true;
}

void Kbc8042::Write(uint8_t value, bool command) {
  // A byte written over one the controller has not taken yet replaces it.
  last_write_command_ = command;
  // A replacement byte also starts the kTakeUs wait anew.
  input_ = InByte{value, command, clock_.NowUs()};
  Reschedule();
}

std::deque<Kbc8042::OutByte>& Kbc8042::Queue(Source source) {
  // The const overload does the lookup; casting const away is valid because this object is not
  // const here.
  return const_cast<std::deque<OutByte>&>(std::as_const(*this).Queue(source));
}

const std::deque<Kbc8042::OutByte>& Kbc8042::Queue(Source source) const {
  switch (source) {
    case Source::kKeyboard:
      return keyboard_out_;
    case Source::kMouse:
      return mouse_out_;
    case Source::kController:
      break;
  }
  return controller_out_;
}

// The disable bits hold back the devices' bytes, not the controller's own answers.
bool Kbc8042::Receiving(Source source) const {
  switch (source) {
    case Source::kKeyboard:
      return KeyboardInterfaceEnabled();
    case Source::kMouse:
      return MouseInterfaceEnabled();
    case Source::kController:
      break;
  }
  return true;
}

Kbc8042::NextStep Kbc8042::Next() const {
  NextStep next;
  if (input_ && !profile_.faults.kbc_stuck) {
    // A byte written at 100 is taken at 120. If it goes to a device, the wire is busy until 1120,
    // so a byte written at 130 is due at 1120 and not at 150.
    next.at_us = std::max(input_->written_us + kTakeUs, wire_free_us_);
    next.event = Event::kTake;
  }
  if (wire_ && wire_->arrives_us < next.at_us) {
    next.at_us = wire_->arrives_us;
    next.event = Event::kArrive;
  }
  // With an unread byte in the buffer no fill is offered, so the queues hold their bytes until the
  // host reads.
  if (!output_) {
    for (Source source : {Source::kController, Source::kKeyboard, Source::kMouse}) {
      const std::deque<OutByte>& queue = Queue(source);
      // Looking at the front alone keeps a queue's bytes in order. A disabled device keeps its
      // queue but sets no due time.
      if (queue.empty() || !Receiving(source)) continue;
      uint64_t t = std::max(queue.front().ready_us, output_freed_us_);
      if (source != Source::kController) {
        // A device clocks nothing in while the controller inhibits its line (output
        // buffer full, interface disabled); it starts the byte over once released.
        uint64_t released =
            source == Source::kKeyboard ? keyboard_released_us_ : mouse_released_us_;
        // For example, a byte ready at 3000, with the buffer freed at 5000 and the interface
        // enabled at 1000, enters at 5920.
        t = std::max({queue.front().ready_us, output_freed_us_ + kDeviceToHostUs,
                      released + kDeviceToHostUs});
      }
      // Being strict, this lets the earlier source in the list win a tie: controller, then
      // keyboard, then mouse.
      if (t < next.at_us) {
        next.at_us = t;
        next.event = Event::kFill;
        next.fill_from = source;
      }
    }
  }
  return next;
}

void Kbc8042::Reschedule() { clock_.Schedule(timer_, Next().at_us); }

void Kbc8042::Run(uint64_t now_us) {
  for (;;) {
    const NextStep next = Next();
    if (next.event == Event::kNone || next.at_us > now_us) {
      // The timer is armed again on the way out, so steps that change what is due need no
      // Reschedule() of their own.
      clock_.Schedule(timer_, next.at_us);
      return;
    }
    // Steps work with the time they were due, not with now_us, so answer times do not depend on
    // how late Run() is called.
    const uint64_t at = next.at_us;
    switch (next.event) {
      case Event::kNone:
        return;
      case Event::kTake:
        TakeInput(at);
        break;
      case Event::kArrive: {
        WireByte byte = *wire_;
        wire_.reset();
        // The byte is dropped after its full time on the wire, so the controller stays busy as
        // usual but no device state changes.
        if (profile_.faults.kbc_silent) break;
        if (byte.device == Source::kMouse) {
          MouseReceive(byte.value, at);
        } else {
          KeyboardReceive(byte.value, at);
        }
        break;
      }
      case Event::kFill: {
        // Next() offers a fill only when the output buffer is empty and this queue is not, so
        // front() is valid and no unread byte is lost.
        std::deque<OutByte>& queue = Queue(next.fill_from);
        output_ = queue.front().value;
        output_aux_ = next.fill_from == Source::kMouse;
        queue.pop_front();
        break;
      }
    }
  }
}

void Kbc8042::TakeInput(uint64_t at_us) {
  InByte byte = *input_;
  input_.reset();
  if (byte.command) {
    // A command ends whatever parameter the last one was waiting for.
    expect_ = Expect::kNone;
    ExecuteCommand(byte.value, at_us);
    return;
  }
  Expect expected = expect_;
  // An expectation serves one byte: after 0xD4, a 0xF4 written to 0x60 goes to the mouse, and a
  // second 0xF4 goes to the keyboard.
  expect_ = Expect::kNone;
  switch (expected) {
    case Expect::kCommandByte:
      SetInterfaceBits(byte.value, at_us);
      break;
    case Expect::kAuxData:
      SendToDevice(Source::kMouse, byte.value, at_us);
      break;
    case Expect::kNone:
      SendToDevice(Source::kKeyboard, byte.value, at_us);
      break;
  }
}

// Notes a release time only when a disable bit goes from set to clear. Writing 0x47 over 0x57
// releases the keyboard's line; writing 0x47 over 0x47 does not, so a held byte is not delayed
// again.
void Kbc8042::SetInterfaceBits(uint8_t new_command_byte, uint64_t at_us) {
  if ((command_byte_ & CMD_BYTE_KBD_DISABLE) && !(new_command_byte & CMD_BYTE_KBD_DISABLE))
    keyboard_released_us_ = at_us;
  if ((command_byte_ & CMD_BYTE_AUX_DISABLE) && !(new_command_byte & CMD_BYTE_AUX_DISABLE))
    mouse_released_us_ = at_us;
  command_byte_ = new_command_byte;
}

void Kbc8042::ExecuteCommand(uint8_t command, uint64_t at_us) {
  switch (command) {
    case kCmdReadCommandByte:
      // Queues the value as it is now; a later change of the command byte does not alter an answer
      // still waiting.
      controller_out_.push_back({command_byte_, at_us});
      break;
    case kCmdWriteCommandByte:
      expect_ = Expect::kCommandByte;
      break;
    case kCmdDisableAux:
      SetInterfaceBits(command_byte_ | CMD_BYTE_AUX_DISABLE, at_us);
      break;
    case kCmdEnableAux:
      SetInterfaceBits(static_cast<uint8_t>(command_byte_ & ~CMD_BYTE_AUX_DISABLE), at_us);
      break;
    case kCmdDisableKeyboard:
      SetInterfaceBits(command_byte_ | CMD_BYTE_KBD_DISABLE, at_us);
      break;
    case kCmdEnableKeyboard:
      SetInterfaceBits(static_cast<uint8_t>(command_byte_ & ~CMD_BYTE_KBD_DISABLE), at_us);
      break;
    case kCmdWriteAux:
      expect_ = Expect::kAuxData;
      break;
    default:
      break;
  }
}

// Clearing the queue drops answers not yet delivered, but a byte already in the output buffer
// stays for the host to read.
void Kbc8042::SendToDevice(Source device, uint8_t value, uint64_t at_us) {
  // The host's request-to-send aborts whatever the device was sending.
  Queue(device).clear();
  wire_ = WireByte{device, value, at_us + kHostToDeviceUs};
  wire_free_us_ = wire_->arrives_us;
}

// Times the bytes one after another: for a request that arrives at 2000, the first is ready at
// 3170 (250 of work, 920 on the wire) and a second would be at 4090.
void Kbc8042::Answer(std::deque<OutByte>& queue, std::initializer_list<uint8_t> bytes,
                     uint64_t at_us) {
  uint64_t ready_us = at_us + kDeviceWorkUs;
  for (uint8_t byte : bytes) {
    ready_us += kDeviceToHostUs;
    queue.push_back({byte, ready_us});
  }
}

void Kbc8042::KeyboardReceive(uint8_t value, uint64_t at_us) {
  // A byte with bit 7 set after a command that wants a parameter is a new command.
  if (keyboard_wants_parameter_ && value < 0x80) {
    keyboard_wants_parameter_ = false;
    // The parameter's value is acknowledged but not stored.
    Answer(keyboard_out_, {kAck}, at_us);
    return;
  }
  // The abandoned command is forgotten and this byte runs as a command: 0xED followed by 0xF4
  // enables scanning.
  keyboard_wants_parameter_ = false;
  switch (value) {
    case kDevSetLeds:
    case kDevSetRate:
      keyboard_wants_parameter_ = true;
      Answer(keyboard_out_, {kAck}, at_us);
      break;
    case kDevEcho:
      Answer(keyboard_out_, {kDevEcho}, at_us);
      break;
    case kDevEnable:
    case kDevSetDefaults:
      keyboard_scanning_ = true;
      Answer(keyboard_out_, {kAck}, at_us);
      break;
    case kDevDisable:
      keyboard_scanning_ = false;
      Answer(keyboard_out_, {kAck}, at_us);
      break;
    case kDevReset:
      keyboard_scanning_ = true;
      Answer(keyboard_out_, {kAck}, at_us);
      // Counts from the acknowledge just queued, so Answer() must come first: with the reset
      // arriving at 2000, the acknowledge is ready at 3170 and this byte at 304090. A byte sent to
      // the keyboard meanwhile clears the queue, and this result with it.
      keyboard_out_.push_back({kSelfTestPassed, keyboard_out_.back().ready_us +
                                                    kSelfTestUs + kDeviceToHostUs});
      break;
    default:
      Answer(keyboard_out_, {kResend}, at_us);
      break;
  }
}

void Kbc8042::MouseReceive(uint8_t value, uint64_t at_us) {
  // Mouse parameters (sample rates up to 200) use the whole byte.
  if (mouse_wants_parameter_) {
    // Unlike on the keyboard, a high byte is still a parameter here: 0xFF after 0xF3 is
    // acknowledged and resets nothing.
    mouse_wants_parameter_ = false;
    Answer(mouse_out_, {kAck}, at_us);
    return;
  }
  switch (value) {
    case kDevSetResolution:
    case kDevSetRate:
      mouse_wants_parameter_ = true;
      Answer(mouse_out_, {kAck}, at_us);
      break;
    case kDevEnable:
      mouse_reporting_ = true;
      Answer(mouse_out_, {kAck}, at_us);
      break;
    case kDevDisable:
    case kDevSetDefaults:
      // Set-defaults turns reporting off, whereas on the keyboard the same command turns scanning
      // on.
      mouse_reporting_ = false;
      Answer(mouse_out_, {kAck}, at_us);
      break;
    case kDevReset:
      mouse_reporting_ = false;
      Answer(mouse_out_, {kAck}, at_us);
      mouse_out_.push_back(
          {kSelfTestPassed, mouse_out_.back().ready_us + kSelfTestUs + kDeviceToHostUs});
      // The mouse sends its ID after the self-test result: a reset arriving at 2000 gives bytes at
      // 3170, 304090 and 305010.
      mouse_out_.push_back({kMouseId, mouse_out_.back().ready_us + kDeviceToHostUs});
      break;
    default:
      // This covers commands only the keyboard knows, such as echo.
      Answer(mouse_out_, {kResend}, at_us);
      break;
  }
}

}  // namespace sim
