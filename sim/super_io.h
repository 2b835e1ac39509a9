#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "sim/bus.h"
#include "sim/device.h"
#include "sim/profile.h"
#include "sim/stateful.h"
#include "sim/virtual_clock.h"

namespace sim {

class SpiFlashPart;

// The EC's super-I/O style configuration space and its SPI bridge.
//
// Configuration is an index/data port pair, ISA Plug and Play style: at 0x2E/0x2F, or on a
// notebook made with superio_alt only at 0x3322/0x3323 (then nothing answers at 0x2E). Both
// pairs sit behind the LPC bridge's decode: 0x2E/0x2F need CNF1, 0x3322/0x3323 a generic
// decode range covering them. The pair is always open; no entry key is needed. A read of
// the index port returns the index latch (power-on 0x00). Register 0x07 selects the logical
// device; per logical device 0x30 is activate (bit 0) and 0x60/0x61 the I/O base, high and
// low byte. Every register powers on 0; other registers read 0 and ignore writes.
//
// Logical device 0x0F is the SPI bridge to the flash part: while it is active and its base
// is not 0, its five byte registers sit at the base, behind the LPC decode as well (the
// bridge at 0x3F0 needs the floppy range). Registers 0-3 are latches that select what
// register 4 does; with register 3 = 0x0F, register 2 = 0xFF and register 0 = 0x00:
//   register 1 = 0xFE: writing 0x00 to register 4 releases the part's chip select;
//   register 1 = 0xFD: the first byte written to register 4 after a release selects the
//     part and sends that byte (the opcode); later writes send operand bytes; each read of
//     register 4 clocks 0x00 out and returns the part's answer.
// Any other combination leaves register 4 doing nothing (it reads 0xFF). At power-on the
// latches are 0 and the next byte sent is an opcode.
//
// The bridge-glitch fault (profile bridge_glitch_after=N, bridge_glitch_ms): once per
// power-on, when the bridge closes its N-th page-program (0x02) transaction, it loses the
// part for that many milliseconds of virtual time. Meanwhile register 4 reads 0x00 and
// nothing written to it reaches the part (the latches and the bridge's own notion of an
// open transaction go on as before); then the bridge works again.
class SuperIo : public Stateful {
 public:
  static constexpr uint8_t kBridgeLdn = 0x0F;
  static constexpr uint16_t kBridgeRegisters = 5;
  static constexpr uint16_t kStandardIndexPort = 0x2E;
  static constexpr uint16_t kAlternativeIndexPort = 0x3322;

  // Configuration registers.
  static constexpr uint8_t REG_LDN = 0x07;
  static constexpr uint8_t REG_ACTIVATE = 0x30;
  static constexpr uint8_t REG_BASE_HI = 0x60;
  static constexpr uint8_t REG_BASE_LO = 0x61;

  // Both the configuration pair and the bridge's registers sit behind lpc; the bridge is the
  // flash part's second SPI master.
  SuperIo(Bus& bus, VirtualClock& clock, const IoDecoder& lpc, SpiFlashPart& part,
          const Profile& profile);

  const char* StateName() const override { return "super_io"; }
  nlohmann::json SaveState() const override;
  using Stateful::LoadState;
  [[nodiscard]] bool LoadState(const nlohmann::json& state, std::string* error) override;
  void PowerOn() override;

  uint8_t Ldn() const { return ldn_; }
  bool Active(uint8_t ldn) const { return (devices_[ldn].activate & 1) != 0; }
  uint16_t Base(uint8_t ldn) const {
    return static_cast<uint16_t>(devices_[ldn].base_hi << 8 | devices_[ldn].base_lo);
  }
  // The configuration pair's index port (its data port is the next).
  uint16_t IndexPort() const { return index_port_; }
  // Where the bridge's registers are mapped now (0: not mapped).
  uint16_t BridgeMappedAt() const { return bridge_base_; }
  // Bridge register n (of four) as last written.
  uint8_t BridgeRegister(unsigned n) const { return bridge_regs_[n & 3]; }
  // Page-program transactions the bridge has closed since power-on.
  uint32_t PageProgramsCarried() const { return page_programs_; }
  // The bridge has lost the part (the bridge-glitch fault) at this moment.
  bool BridgeGlitching() const;

 private:
  struct LogicalDevice {
    uint8_t activate = 0;
    uint8_t base_hi = 0;
    uint8_t base_lo = 0;
  };

  class ConfigPort final : public IoDevice {
   public:
    explicit ConfigPort(SuperIo& chip) : chip_(chip) {}
    uint32_t IoRead(uint16_t offset, unsigned width_bytes) override;
    void IoWrite(uint16_t offset, unsigned width_bytes, uint32_t value) override;

   private:
    SuperIo& chip_;
  };

  class BridgePort final : public IoDevice {
   public:
    explicit BridgePort(SuperIo& chip) : chip_(chip) {}
    uint32_t IoRead(uint16_t offset, unsigned width_bytes) override;
    void IoWrite(uint16_t offset, unsigned width_bytes, uint32_t value) override;
    // A run of reads of register 4 while it carries a read's data (the bus's runs of reads).
    [[nodiscard]] bool IoReadRepeated(uint16_t offset, uint8_t* out, size_t count);
    // The latches change only when written; what register 4 carries, when the part's busy
    // time or WEL's end comes, or the bridge finds the part again after a glitch.
    uint64_t SteadyUntilUs(uint16_t offset) const override;

   private:
    SuperIo& chip_;
  };

  uint8_t ReadConfig(uint8_t reg) const;
  void WriteConfig(uint8_t reg, uint8_t value);
  bool BridgeSelectsSpi() const;
  // Register 4 carries SPI bytes to and from the part, past a transaction's opcode.
  bool CarriesBytes() const;
  uint8_t ReadBridgeData();
  // count reads of register 4 from the clock's next moment on, as ReadBridgeData would give
  // them each at its own, where they are the part's clocking out of a read's data; false
  // (nothing read) otherwise.
  [[nodiscard]] bool ReadBridgeDataRepeated(uint8_t* out, size_t count);
  // Out of line, so that a write of a latch, the most frequent cycle on the bridge, is a
  // store and nothing more.
  [[gnu::noinline]] void WriteBridgeData(uint8_t value);
  void RemapBridge();
  // Visits every register under its state.json key, to save (Self const) or to load.
  template <typename Self, typename Visit>
  static void ForEachRegister(Self& self, Visit& visit);
  template <typename Devices>
  struct LogicalDevicesField;

  Bus& bus_;
  VirtualClock& clock_;
  const IoDecoder& lpc_;
  SpiFlashPart& part_;
  const Profile& profile_;
  const uint16_t index_port_;
  ConfigPort config_port_{*this};
  BridgePort bridge_port_{*this};
  Mapping config_mapping_;
  Mapping bridge_mapping_;
  uint16_t bridge_base_ = 0;

  uint8_t index_ = 0;
  uint8_t ldn_ = 0;
  std::array<LogicalDevice, 256> devices_{};
  std::array<uint8_t, 4> bridge_regs_{};
  bool opcode_next_ = true;  // the next byte written to register 4 starts a transaction

  // The bridge-glitch fault.
  bool program_open_ = false;  // the open transaction is a page program
  uint32_t page_programs_ = 0;
  bool glitch_done_ = false;     // this power-on's glitch has begun
  uint64_t glitch_until_us_ = 0;
};

}  // namespace sim
