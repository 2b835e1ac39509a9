#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/bus.h"
#include "sim/device.h"
#include "sim/firmware_identity.h"
#include "sim/profile.h"
#include "sim/stateful.h"
#include "sim/virtual_clock.h"

namespace sim {

class SpiFlashPart;

// The embedded controller: its ACPI-style host interface at 0x62 (data) and 0x66
// (status/command), behind the LPC bridge's decoding, and the firmware's command
// interpreter, which reaches the notebook's SPI flash part as its SPI master.
//
// Host interface: the status register has OBF in bit 0 and IBF in bit 1 (the others read
// 0). A host write to either port latches the byte and sets IBF; the firmware takes it a
// few microseconds later and clears IBF. A byte that starts flash work is held (IBF stays
// set) until the work and the part's busy time are over, so the host's IBF polls pace the
// transfer as on the machine. The firmware puts an answer byte into the data register and
// sets OBF; a host read of 0x62 clears OBF and returns the register (the last byte again
// when none waits).
//
// Commands: 0x93 and 0x92 answer the profile's version and project text, then '$', one
// byte each time the host has taken the previous one; 0x80 and an address on 0x62 answer
// that EC RAM byte (0xDE holds the chip byte); 0xDC and 0xFE enter and leave flash-update
// mode. In flash-update mode only (dropped as unknown otherwise), with their parameters on
// the command port: 0x04 answers the part's JEDEC maker code; 0x01 opcode A23-16 A15-8 A7-0
// clears the part's block protection if it is set and erases with that opcode; 0x02 opcode
// A23-16 A15-8 A7-0 programs the 65,536 data bytes that follow on 0x62 (opcode 0xAD:
// auto-address-increment programming, else page programming with the opcode); 0x03 block
// answers the 65,536 bytes from block x 0x10000. 0x95 shuts the notebook down: the firmware
// stops until the next power-on.
//
// The firmware is built for the board's flash part and speaks the part's own instructions
// where the host's request names one the part does not have: the maker code comes from 0x90
// on a part without a JEDEC ID; a 64 KiB block erase is done as 32 KiB block erases (or 4
// KiB sector erases) on a part without 0xD8; 0xAD programming uses the part's own
// auto-address-increment instruction (the SST part's byte AAI, 0xAF) and page programming
// on a part that has none; the SST part's 0x02 programs one byte per instruction.
//
// The firmware runs on the notebook's clock, never on the bus: it asks the clock for the
// next moment it has work (a byte to take, an answer to put out, the part's busy time to
// end), so each step happens at its own time, also inside a long busy wait of the host.
class EcDevice : public Stateful {
 public:
  // Firmware latencies: taking a written byte, putting the next answer byte out once the
  // host took the previous one, and setting up the SPI read before the first byte of 0x03.
  static constexpr uint64_t kTakeUs = 3;
  static constexpr uint64_t kAnswerUs = 3;
  static constexpr uint64_t kReadSetupUs = 20;
  static constexpr uint32_t kTransferBytes = 0x10000;  // one block, programmed or read

  // The firmware is the SPI master of part; lpc decides whether the host's cycles to
  // 0x62/0x66 reach the EC; EC_CMD_FINAL switches power off.
  EcDevice(Bus& bus, VirtualClock& clock, const IoDecoder& lpc, SpiFlashPart& part,
           PowerLatch& power, const Profile& profile);

  const char* StateName() const override { return "ec"; }
  nlohmann::json SaveState() const override;
  using Stateful::LoadState;
  [[nodiscard]] bool LoadState(const nlohmann::json& state, std::string* error) override;
  void PowerOn() override;

  // Between EC_CMD_FLASH_ENTER and EC_CMD_FLASH_EXIT.
  bool InFlashUpdateMode() const;
  // EC_CMD_FINAL was taken; nothing is answered until the next power-on.
  bool ShutDown() const { return regs_.shutdown; }
  // A read of EC_DATA by firmware behind the host's back (a legacy-USB SMI handler): takes
  // the waiting output byte, if there is one.
  bool SmiReadData(uint8_t& byte);

 private:
  // The two host ports as the bus sees them, each a class of its own so that the bus's
  // byte cycle reaches its register directly.
  class CommandPort final : public IoDevice {
   public:
    explicit CommandPort(EcDevice& ec) : ec_(ec) {}
    uint32_t IoRead(uint16_t offset, unsigned width_bytes) override;
    void IoWrite(uint16_t offset, unsigned width_bytes, uint32_t value) override;
    // The status register changes only at the firmware's next step.
    uint64_t SteadyUntilUs(uint16_t) const override { return ec_.scheduled_us_; }

   private:
    EcDevice& ec_;
  };
  // A read of the data register takes the answer: it is never steady.
  class DataPort final : public IoDevice {
   public:
    explicit DataPort(EcDevice& ec) : ec_(ec) {}
    uint32_t IoRead(uint16_t offset, unsigned width_bytes) override;
    void IoWrite(uint16_t offset, unsigned width_bytes, uint32_t value) override;

   private:
    EcDevice& ec_;
  };

  enum class Parse : uint8_t {
    kIdle,
    kRamAddress,
    kEraseParams,
    kProgramParams,
    kReadParams,
    kProgramData
  };
  enum class Answer : uint8_t { kNone, kText, kByte, kFlashRead };
  enum class Job : uint8_t { kNone, kErase, kSettle, kAaiLastByte };

  uint8_t ReadStatus() const;
  uint8_t ReadData();
  // A host write to either port, once the firmware has caught up with the present.
  void HostWrite(uint8_t value, bool command);

  // Runs the firmware up to the clock's present, then asks the clock for its next step.
  void Run();
  // The step due first at now_us (one is).
  void RunStep(uint64_t now_us);
  void CatchUp();
  [[nodiscard]] uint64_t NextStepUs() const;
  // A byte waits in the input register that the firmware will take when it is due.
  [[nodiscard]] bool InputToTake() const;
  void Reschedule();
  void RunJob();
  void Take();
  void Interpret(uint8_t byte, bool command);
  void Command(uint8_t command);
  void ParameterComplete();
  void ProgramByte(uint8_t byte);
  void EndTransfers();
  void StartAnswer(Answer kind, uint64_t delay_us);
  bool NextAnswerByte(uint8_t& byte);
  void OutputTaken();
  uint8_t RamRead(uint8_t address) const;
  const std::string& AnswerText() const;
  // The identity of the firmware in the flash, read once after each power-on or load.
  const FirmwareIdentity& Firmware() const;

  // SPI transactions of the firmware on the flash part.
  void SpiCommand(uint8_t opcode);
  void SpiAddress(uint32_t address);
  [[nodiscard]] uint8_t SpiReadStatus();

  VirtualClock& clock_;
  SpiFlashPart& part_;
  PowerLatch& power_;
  const Profile& profile_;
  DataPort data_port_{*this};
  CommandPort command_port_{*this};
  Mapping data_mapping_;
  Mapping command_mapping_;

  // Everything a power-on resets: the host interface registers and the firmware's state.
  struct Registers {
    // Host interface registers.
    bool ibf = false;
    bool obf = false;
    uint8_t input = 0;           // the byte last written by the host
    bool input_command = false;  // written to the command port
    uint64_t take_at_us = 0;     // when the firmware takes the input byte
    bool input_held = false;     // taken, but IBF kept set until the flash work ends
    uint8_t output = 0;          // the data register

    // Firmware.
    bool flash_mode = false;
    bool shutdown = false;
    Parse parse = Parse::kIdle;
    uint8_t params[4] = {};
    uint8_t param_count = 0;
    uint8_t command = 0;  // the command whose parameters are being collected

    Answer answer = Answer::kNone;
    uint8_t answer_command = 0;    // kText: 0x93 or 0x92
    uint32_t answer_position = 0;  // kText: next character
    uint8_t answer_byte = 0;       // kByte
    uint64_t answer_at_us = 0;     // the next answer byte is not out before this

    Job job = Job::kNone;
    uint8_t job_step = 0;  // erase: 0 protection, then one step per erase instruction
    uint8_t erase_opcode = 0;  // the part's instruction
    uint32_t erase_address = 0;
    uint8_t erase_count = 1;    // instructions to send
    uint32_t erase_stride = 0;  // bytes each erases

    // An open programming or read transfer.
    uint8_t program_opcode = 0;  // the part's instruction
    uint32_t transfer_address = 0;  // next flash address
    uint32_t transfer_remaining = 0;
    bool page_open = false;    // page program: chip select held, bytes being clocked
    bool aai_started = false;  // AAI: the first byte (with its address) went out
    bool read_open = false;    // 0x03: read transaction open on the part
  };
  Registers regs_;
  uint64_t step_us_ = 0;  // when the firmware step being run happened (not saved)
  mutable std::optional<FirmwareIdentity> firmware_;  // not saved: the flash holds it
  VirtualClock::TimerId timer_ = 0;
  uint64_t scheduled_us_ = VirtualClock::kNever;  // the moment the timer was last given
};

}  // namespace sim
