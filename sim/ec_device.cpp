#include "sim/ec_device.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <type_traits>

#include "sim/register_json.h"
#include "sim/spi_flash_part.h"

namespace sim {

namespace {

constexpr uint16_t kDataPort = 0x62;
constexpr uint16_t kCommandPort = 0x66;
constexpr uint8_t OBF = 0x01;
constexpr uint8_t IBF = 0x02;

// The host commands this firmware knows.
constexpr uint8_t kCmdFlashErase = 0x01;
constexpr uint8_t kCmdFlashProgram = 0x02;
constexpr uint8_t kCmdFlashRead = 0x03;
constexpr uint8_t kCmdFlashMaker = 0x04;
constexpr uint8_t kCmdReadRam = 0x80;
constexpr uint8_t kCmdProjectName = 0x92;
constexpr uint8_t kCmdFwVersion = 0x93;
constexpr uint8_t kCmdFinal = 0x95;
constexpr uint8_t kCmdFlashEnter = 0xDC;
constexpr uint8_t kCmdFlashExit = 0xFE;

constexpr uint8_t kRamChipId = 0xDE;
constexpr uint8_t kAnswerEnd = '$';
// The host names auto-address-increment programming by SST's word AAI opcode.
constexpr uint8_t kHostOpcodeAai = 0xAD;
constexpr uint8_t kBlockProtect = SpiFlashPart::STATUS_BP0 | SpiFlashPart::STATUS_BP1;

// The erase instructions by the bytes each erases, largest first: a host erase the part
// has no instruction for is done with the largest smaller one the part has.
struct EraseUnit {
  uint8_t opcode;
  uint32_t bytes;
};
constexpr EraseUnit kEraseUnits[] = {
    {SpiFlashPart::BE, 0x10000}, {SpiFlashPart::BE32, 0x8000}, {SpiFlashPart::SE, 0x1000}};

constexpr const char* kParseNames[] = {"idle",           "ram-address", "erase-params",
                                       "program-params", "read-params", "program-data"};
constexpr const char* kAnswerNames[] = {"none", "text", "byte", "flash-read"};
constexpr const char* kJobNames[] = {"none", "erase", "settle", "aai-last-byte"};

// The parameters collected so far, as many as have come (up to four).
template <typename Bytes, typename Count>
struct ParamsField {
  Bytes& bytes;
  Count& count;
  nlohmann::json ToJson() const {
    nlohmann::json json = nlohmann::json::array();
    for (uint8_t i = 0; i < count; ++i) json.push_back(bytes[i]);
    return json;
  }
  static constexpr size_t kMax = std::extent_v<std::remove_cvref_t<Bytes>>;
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    if (!json.is_array() || json.size() > kMax) return false;
    uint8_t loaded[kMax] = {};
    for (size_t i = 0; i < json.size(); ++i) {
      uint64_t byte = 0;
      if (!UnsignedFromJson(json[i], 0xFF, byte)) return false;
      loaded[i] = static_cast<uint8_t>(byte);
    }
    std::copy(std::begin(loaded), std::end(loaded), std::begin(bytes));
    count = static_cast<std::remove_cvref_t<Count>>(json.size());
    return true;
  }
  std::string Expected() const {
    return "an array of at most " + std::to_string(kMax) + " bytes 0 to 255";
  }
};
template <typename Bytes, typename Count>
ParamsField<Bytes, Count> Params(Bytes& bytes, Count& count) {
  return {bytes, count};
}

// The host interface registers and the firmware's state, as state.json keeps them.
template <typename Regs, typename Visit>
void ForEachRegister(Regs& regs, Visit&& visit) {
  visit("mode", Choice(regs.flash_mode, "normal", "flash-update"));
  visit("shutdown", regs.shutdown);
  visit.Section("host", [&](auto& host) {
    host("ibf", regs.ibf);
    host("obf", regs.obf);
    host("input", regs.input);
    host("input_port", Choice(regs.input_command, "data", "command"));
    host("take_at_us", regs.take_at_us);
    host("input_held", regs.input_held);
    host("output", regs.output);
  });
  visit.Section("parser", [&](auto& parser) {
    parser("state", Named(regs.parse, kParseNames));
    parser("command", regs.command);
    parser("params", Params(regs.params, regs.param_count));
  });
  visit.Section("answer", [&](auto& answer) {
    answer("kind", Named(regs.answer, kAnswerNames));
    answer("command", regs.answer_command);
    answer("position", regs.answer_position);
    answer("byte", regs.answer_byte);
    answer("at_us", regs.answer_at_us);
  });
  visit.Section("job", [&](auto& job) {
    job("kind", Named(regs.job, kJobNames));
    job("step", regs.job_step);
    job("erase_opcode", regs.erase_opcode);
    job("erase_address", regs.erase_address);
    // The most instructions one host erase takes: 64 KiB in 4 KiB sectors.
    job("erase_count", InRange(regs.erase_count, 1, 16));
    job("erase_stride", regs.erase_stride);
  });
  visit.Section("transfer", [&](auto& transfer) {
    transfer("opcode", regs.program_opcode);
    transfer("address", regs.transfer_address);
    transfer("remaining", InRange(regs.transfer_remaining, 0, EcDevice::kTransferBytes));
    transfer("page_open", regs.page_open);
    transfer("aai_started", regs.aai_started);
    transfer("read_open", regs.read_open);
  });
}

}  // namespace

// Every change to the firmware's state reschedules its timer, and the clock runs the timer
// at its moment, before the host's access at that moment: an access runs the firmware
// only where its timer is due, so a status poll with nothing due costs one comparison.
void EcDevice::CatchUp() {
  if (clock_.NowUs() >= scheduled_us_) Run();
}

uint32_t EcDevice::CommandPort::IoRead(uint16_t, unsigned) {
  ec_.CatchUp();
  return ec_.ReadStatus();
}

void EcDevice::CommandPort::IoWrite(uint16_t, unsigned, uint32_t value) {
  ec_.HostWrite(static_cast<uint8_t>(value), true);
}

uint32_t EcDevice::DataPort::IoRead(uint16_t, unsigned) {
  ec_.CatchUp();
  return ec_.ReadData();
}

void EcDevice::DataPort::IoWrite(uint16_t, unsigned, uint32_t value) {
  ec_.HostWrite(static_cast<uint8_t>(value), false);
}

EcDevice::EcDevice(Bus& bus, VirtualClock& clock, const IoDecoder& lpc, SpiFlashPart& part,
                   PowerLatch& power, const Profile& profile)
    : clock_(clock), part_(part), power_(power), profile_(profile) {
  // 0x62 and 0x66 reach the EC only while the LPC bridge forwards them (LPC_EN MC bit).
  data_mapping_ = bus.MapIo(kDataPort, 1, data_port_, &lpc);
  command_mapping_ = bus.MapIo(kCommandPort, 1, command_port_, &lpc);
  timer_ = clock_.AddTimer([this](uint64_t) { Run(); });
}

void EcDevice::PowerOn() {
  regs_ = Registers{};
  firmware_.reset();
  Reschedule();
}

bool EcDevice::InFlashUpdateMode() const { return regs_.flash_mode; }

bool EcDevice::SmiReadData(uint8_t& byte) {
  Run();
  if (!regs_.obf) return false;
  byte = regs_.output;
  OutputTaken();
  return true;
}

uint8_t EcDevice::ReadStatus() const {
  return static_cast<uint8_t>((regs_.obf ? OBF : 0) | (regs_.ibf ? IBF : 0));
}

uint8_t EcDevice::ReadData() {
  if (regs_.obf) OutputTaken();
  return regs_.output;
}

void EcDevice::OutputTaken() {
  regs_.obf = false;
  regs_.answer_at_us = std::max(regs_.answer_at_us, clock_.NowUs() + kAnswerUs);
  Reschedule();
}

void EcDevice::HostWrite(uint8_t value, bool command) {
  CatchUp();
  // A byte written while IBF is still set replaces the one waiting; one written while the
  // firmware holds IBF over flash work is lost when that work ends, as on the machine.
  regs_.input = value;
  regs_.input_command = command;
  if (!regs_.ibf) regs_.take_at_us = clock_.NowUs() + kTakeUs;
  regs_.ibf = true;
  Reschedule();
}

// One step at a time, the one the firmware comes to first: flash work under way, then the
// take of a written byte, then the next answer byte. A step is due exactly when the moment
// NextStepUs gives has come, so the step run is always one that can be made: the part is no
// longer busy for the work or for a read-back about to start.
void EcDevice::Run() {
  const uint64_t now_us = clock_.NowUs();
  while ((scheduled_us_ = NextStepUs()) <= now_us) RunStep(now_us);
  clock_.Schedule(timer_, scheduled_us_);
}

void EcDevice::RunStep(uint64_t now_us) {
  if (regs_.job != Job::kNone) {
    RunJob();
    return;
  }
  if (InputToTake() && now_us >= regs_.take_at_us) {
    // The clock runs the firmware at the moment it asked for; a state restored from an
    // older moment still dates each step when it was due.
    step_us_ = regs_.take_at_us;
    Take();
    return;
  }
  uint8_t byte = 0;
  if (NextAnswerByte(byte)) {
    regs_.output = byte;
    regs_.obf = true;
  }
}

// The next moment the firmware has something to do: the part's busy time ending under
// flash work, the take of a written byte, the next answer byte (a read-back waits for the
// part as well).
uint64_t EcDevice::NextStepUs() const {
  if (regs_.shutdown) return VirtualClock::kNever;
  if (regs_.job != Job::kNone) return part_.BusyUntilUs();
  uint64_t next_us = VirtualClock::kNever;
  if (InputToTake()) next_us = regs_.take_at_us;
  if (regs_.answer != Answer::kNone && !regs_.obf) {
    uint64_t answer_us = regs_.answer_at_us;
    if (regs_.answer == Answer::kFlashRead && !regs_.read_open)
      answer_us = std::max(answer_us, part_.BusyUntilUs());
    next_us = std::min(next_us, answer_us);
  }
  return next_us;
}

bool EcDevice::InputToTake() const {
  if (!regs_.ibf || regs_.input_held) return false;
  // The stuck-IBF fault: once in flash-update mode the firmware never reads its input
  // register again.
  return !(regs_.flash_mode && profile_.faults.ibf_stuck);
}

void EcDevice::Reschedule() {
  scheduled_us_ = NextStepUs();
  clock_.Schedule(timer_, scheduled_us_);
}

void EcDevice::Take() {
  regs_.input_held = true;
  Interpret(regs_.input, regs_.input_command);
  if (regs_.job == Job::kNone) regs_.ibf = regs_.input_held = false;
}

// Flash work the firmware does while it holds IBF, each step once the part is no longer
// busy with the one before; it stops while the part is busy.
void EcDevice::RunJob() {
  while (regs_.job != Job::kNone) {
    if (part_.Busy()) return;
    step_us_ = clock_.NowUs();
    if (regs_.job == Job::kErase && regs_.job_step == 0) {
      // The part may power up with its block protection set; clear it before erasing.
      if ((SpiReadStatus() & kBlockProtect) != 0) {
        SpiCommand(SpiFlashPart::WREN);
        part_.Select();
        part_.Transfer(SpiFlashPart::WRSR);
        part_.Transfer(0x00);
        part_.Deselect();
      }
      regs_.job_step = 1;
      continue;
    }
    if (regs_.job == Job::kErase && regs_.job_step <= regs_.erase_count) {
      SpiCommand(SpiFlashPart::WREN);
      part_.Select();
      part_.Transfer(regs_.erase_opcode);
      SpiAddress(regs_.erase_address + uint32_t{regs_.job_step - 1u} * regs_.erase_stride);
      part_.Deselect();
      ++regs_.job_step;
      continue;
    }
    if (regs_.job == Job::kAaiLastByte) {
      SpiCommand(SpiFlashPart::WRDI);  // leaves auto-address-increment mode
      regs_.aai_started = false;
    }
    regs_.job = Job::kNone;
    regs_.job_step = 0;
    regs_.ibf = regs_.input_held = false;
  }
}

void EcDevice::Interpret(uint8_t byte, bool command) {
  if (command) {
    // The flash commands take their parameters through the command port.
    uint8_t needed = 0;
    if (regs_.parse == Parse::kEraseParams || regs_.parse == Parse::kProgramParams) needed = 4;
    if (regs_.parse == Parse::kReadParams) needed = 1;
    if (needed != 0) {
      regs_.params[regs_.param_count++] = byte;
      if (regs_.param_count == needed) ParameterComplete();
      return;
    }
    Command(byte);
    return;
  }
  switch (regs_.parse) {
    case Parse::kRamAddress:
      regs_.parse = Parse::kIdle;
      regs_.answer_byte = RamRead(byte);
      StartAnswer(Answer::kByte, kAnswerUs);
      return;
    case Parse::kProgramData:
      ProgramByte(byte);
      return;
    default:
      return;  // a data byte no command asked for
  }
}

void EcDevice::Command(uint8_t command) {
  // A new command ends whatever the last one left under way.
  EndTransfers();
  switch (command) {
    case kCmdFwVersion:
    case kCmdProjectName:
      regs_.answer_command = command;
      regs_.answer_position = 0;
      StartAnswer(Answer::kText, kAnswerUs);
      return;
    case kCmdReadRam:
      regs_.parse = Parse::kRamAddress;
      return;
    case kCmdFlashEnter:
      regs_.flash_mode = true;
      return;
    case kCmdFlashExit:
      regs_.flash_mode = false;
      return;
    case kCmdFinal:
      // The EC powers the notebook off and its firmware stops.
      regs_.shutdown = true;
      power_.SwitchOff();
      return;
    default:
      break;
  }
  if (!regs_.flash_mode) return;  // the flash commands exist only in flash-update mode
  regs_.command = command;
  regs_.param_count = 0;
  switch (command) {
    case kCmdFlashMaker: {
      if (profile_.faults.ec_silent) return;
      part_.Select();
      if (part_.Has(SpiFlashPart::RDID)) {
        part_.Transfer(SpiFlashPart::RDID);
      } else {
        part_.Transfer(SpiFlashPart::REMS);
        SpiAddress(0x000000);  // address 0: the maker byte comes first
      }
      regs_.answer_byte = part_.Transfer(0x00);  // the maker; the device bytes are not clocked
      part_.Deselect();
      StartAnswer(Answer::kByte, kAnswerUs);
      return;
    }
    case kCmdFlashErase:
      regs_.parse = Parse::kEraseParams;
      return;
    case kCmdFlashProgram:
      regs_.parse = Parse::kProgramParams;
      return;
    case kCmdFlashRead:
      regs_.parse = Parse::kReadParams;
      return;
    default:
      return;  // unknown: dropped
  }
}

void EcDevice::ParameterComplete() {
  const uint32_t address =
      uint32_t{regs_.params[1]} << 16 | uint32_t{regs_.params[2]} << 8 | uint32_t{regs_.params[3]};
  regs_.param_count = 0;
  regs_.parse = Parse::kIdle;
  switch (regs_.command) {
    case kCmdFlashErase: {
      regs_.erase_opcode = regs_.params[0];
      regs_.erase_address = address;
      regs_.erase_count = 1;
      regs_.erase_stride = 0;
      if (!part_.Has(regs_.erase_opcode)) {
        const EraseUnit* asked = nullptr;
        for (const EraseUnit& unit : kEraseUnits) {
          if (unit.opcode == regs_.erase_opcode) asked = &unit;
          if (asked != nullptr && part_.Has(unit.opcode)) {
            regs_.erase_opcode = unit.opcode;
            regs_.erase_address = address & ~(asked->bytes - 1);
            regs_.erase_count = static_cast<uint8_t>(asked->bytes / unit.bytes);
            regs_.erase_stride = unit.bytes;
            break;
          }
        }
      }
      regs_.job = Job::kErase;
      regs_.job_step = 0;
      return;
    }
    case kCmdFlashProgram: {
      regs_.program_opcode = regs_.params[0];
      if (regs_.program_opcode == kHostOpcodeAai)
        regs_.program_opcode = part_.Has(SpiFlashPart::AAI) ? SpiFlashPart::AAI : SpiFlashPart::PP;
      regs_.transfer_address = address;
      regs_.transfer_remaining = kTransferBytes;
      regs_.page_open = regs_.aai_started = false;
      regs_.parse = Parse::kProgramData;
      return;
    }
    case kCmdFlashRead:
      regs_.transfer_address = uint32_t{regs_.params[0]} << 16;
      regs_.transfer_remaining = kTransferBytes;
      regs_.read_open = false;
      StartAnswer(Answer::kFlashRead, kReadSetupUs);
      return;
    default:
      return;
  }
}

// One data byte of 0x02, programmed at the next address. Page programming keeps chip
// select asserted and clocks the bytes straight through until the page is full (on the
// SST part, whose 0x02 programs one byte, every byte is an instruction of its own);
// auto-address-increment programming sends the address with the first byte only. The byte
// that completes a page, or each AAI byte, holds IBF until the part has programmed it.
void EcDevice::ProgramByte(uint8_t byte) {
  if (regs_.program_opcode == SpiFlashPart::AAI) {
    if (!regs_.aai_started) {
      SpiCommand(SpiFlashPart::WREN);
      part_.Select();
      part_.Transfer(SpiFlashPart::AAI);
      SpiAddress(regs_.transfer_address);
      regs_.aai_started = true;
    } else {
      part_.Select();
      part_.Transfer(SpiFlashPart::AAI);
    }
    part_.Transfer(byte);
    part_.Deselect();
    regs_.job = regs_.transfer_remaining == 1 ? Job::kAaiLastByte : Job::kSettle;
  } else {
    if (!regs_.page_open) {
      SpiCommand(SpiFlashPart::WREN);
      part_.Select();
      part_.Transfer(regs_.program_opcode);
      SpiAddress(regs_.transfer_address);
      regs_.page_open = true;
    }
    part_.Transfer(byte);
    if ((regs_.transfer_address + 1) % part_.ProgramBytes() == 0 || regs_.transfer_remaining == 1) {
      part_.Deselect();
      regs_.page_open = false;
      regs_.job = Job::kSettle;
    }
  }
  ++regs_.transfer_address;
  if (--regs_.transfer_remaining == 0) regs_.parse = Parse::kIdle;
}

// Closes a transfer a new command cut short: a partly clocked page is programmed as far as
// it goes, auto-address-increment mode is left, an open read is ended.
void EcDevice::EndTransfers() {
  if (regs_.page_open) part_.Deselect();
  if (regs_.aai_started) SpiCommand(SpiFlashPart::WRDI);
  if (regs_.read_open) part_.Deselect();
  regs_.page_open = regs_.aai_started = regs_.read_open = false;
  regs_.transfer_remaining = 0;
  regs_.answer = Answer::kNone;
  regs_.parse = Parse::kIdle;
  regs_.param_count = 0;
}

void EcDevice::StartAnswer(Answer kind, uint64_t delay_us) {
  // The silent-EC fault: the firmware goes through the commands but never answers.
  if (profile_.faults.ec_silent) return;
  regs_.answer = kind;
  regs_.answer_at_us = step_us_ + delay_us;
}

// The next byte of the answer under way. False when it cannot be had yet (the part is
// still busy when a read is to start).
bool EcDevice::NextAnswerByte(uint8_t& byte) {
  switch (regs_.answer) {
    case Answer::kText: {
      const std::string& text = AnswerText();
      if (regs_.answer_position < text.size()) {
        byte = static_cast<uint8_t>(text[regs_.answer_position++]);
      } else {
        byte = kAnswerEnd;
        regs_.answer = Answer::kNone;
      }
      return true;
    }
    case Answer::kByte:
      byte = regs_.answer_byte;
      regs_.answer = Answer::kNone;
      return true;
    case Answer::kFlashRead: {
      if (!regs_.read_open) {
        if (part_.Busy()) return false;
        part_.Select();
        part_.Transfer(SpiFlashPart::READ);
        SpiAddress(regs_.transfer_address);
        regs_.read_open = true;
      }
      byte = part_.Transfer(0x00);
      ++regs_.transfer_address;
      if (--regs_.transfer_remaining == 0) {
        part_.Deselect();
        regs_.read_open = false;
        regs_.answer = Answer::kNone;
      }
      return true;
    }
    case Answer::kNone:
      break;
  }
  return false;
}

uint8_t EcDevice::RamRead(uint8_t address) const {
  return address == kRamChipId ? Firmware().chip_byte : 0x00;
}

const std::string& EcDevice::AnswerText() const {
  return regs_.answer_command == kCmdFwVersion ? Firmware().version : Firmware().project;
}

const FirmwareIdentity& EcDevice::Firmware() const {
  if (!firmware_) firmware_ = ReadFirmwareIdentity(part_.Cells(), profile_);
  return *firmware_;
}

void EcDevice::SpiCommand(uint8_t opcode) {
  part_.Select();
  part_.Transfer(opcode);
  part_.Deselect();
}

uint8_t EcDevice::SpiReadStatus() {
  part_.Select();
  part_.Transfer(SpiFlashPart::RDSR);
  const uint8_t status = part_.Transfer(0x00);
  part_.Deselect();
  return status;
}

void EcDevice::SpiAddress(uint32_t address) {
  part_.Transfer(static_cast<uint8_t>(address >> 16));
  part_.Transfer(static_cast<uint8_t>(address >> 8));
  part_.Transfer(static_cast<uint8_t>(address));
}

nlohmann::json EcDevice::SaveState() const {
  nlohmann::json state = SaveFields([&](auto& visit) { ForEachRegister(regs_, visit); });
  state["status"] = ReadStatus();  // what a host read of 0x66 would see
  return state;
}

bool EcDevice::LoadState(const nlohmann::json& state, std::string* error) {
  // Taken whole or not at all.
  Registers loaded = regs_;
  const bool ok = LoadFields(state, error, [&](auto& visit) {
    ForEachRegister(loaded, visit);
    // The parameter bytes fill a buffer of four: a command's bytes are fewer than it takes
    // until the last one completes it, and none are kept between commands.
    visit.Section("parser", [&](auto& parser) {
      uint8_t takes = 0;
      if (loaded.parse == Parse::kEraseParams || loaded.parse == Parse::kProgramParams) takes = 4;
      if (loaded.parse == Parse::kReadParams) takes = 1;
      const std::string at = std::string(" while the parser is at \"") +
                             kParseNames[static_cast<size_t>(loaded.parse)] + "\"";
      if (loaded.param_count >= std::max<uint8_t>(takes, 1))
        parser.Refuse("params", (takes <= 1 ? std::string("none") : "at most " + std::to_string(takes - 1) + " bytes") + at);
    });
    // A transfer under way has bytes left: its count runs down to 0 and ends it there.
    visit.Section("transfer", [&](auto& transfer) {
      if (loaded.transfer_remaining == 0 &&
          (loaded.parse == Parse::kProgramData || loaded.answer == Answer::kFlashRead))
        transfer.Refuse("remaining", "1 to " + std::to_string(kTransferBytes) +
                                         " while a block is programmed or read");
    });
  });
  if (ok) regs_ = loaded;
  firmware_.reset();
  Reschedule();
  return ok;
}

}  // namespace sim
