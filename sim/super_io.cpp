#include "sim/register_json.h"
#include "sim/super_io.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>

#include "sim/spi_flash_part.h"

namespace sim {

namespace {

// Register 4's function is selected by these latch values.
constexpr uint8_t kBridgeReg0Spi = 0x00;
constexpr uint8_t kBridgeReg2Spi = 0xFF;
constexpr uint8_t kBridgeReg3Spi = 0x0F;
constexpr uint8_t kBridgeClose = 0xFE;  // register 1: 0x00 to register 4 releases chip select
constexpr uint8_t kBridgeBytes = 0xFD;  // register 1: register 4 carries SPI bytes
constexpr uint8_t kBridgeDataReg = 4;
constexpr uint8_t kGlitchReads = 0x00;  // register 4 while the bridge has lost the part
// Registers 0 to 3 as they are while register 4 carries SPI bytes.
constexpr std::array<uint8_t, 4> kCarryingBytes = {kBridgeReg0Spi, kBridgeBytes, kBridgeReg2Spi,
                                                   kBridgeReg3Spi};

}  // namespace

SuperIo::SuperIo(Bus& bus, VirtualClock& clock, const IoDecoder& lpc, SpiFlashPart& part,
                 const Profile& profile)
    : bus_(bus),
      clock_(clock),
      lpc_(lpc),
      part_(part),
      profile_(profile),
      index_port_(profile.superio_alt ? kAlternativeIndexPort : kStandardIndexPort) {
  config_mapping_ = bus_.MapIo(index_port_, 2, config_port_, &lpc_);
}

void SuperIo::PowerOn() {
  index_ = 0;
  ldn_ = 0;
  devices_.fill(LogicalDevice{});
  bridge_regs_.fill(0);
  opcode_next_ = true;
  program_open_ = false;
  page_programs_ = 0;
  glitch_done_ = false;
  glitch_until_us_ = 0;
  RemapBridge();
}

uint32_t SuperIo::ConfigPort::IoRead(uint16_t offset, unsigned) {
  return offset == 0 ? chip_.index_ : chip_.ReadConfig(chip_.index_);
}

void SuperIo::ConfigPort::IoWrite(uint16_t offset, unsigned, uint32_t value) {
  const auto byte = static_cast<uint8_t>(value);
  if (offset == 0) chip_.index_ = byte;
  else chip_.WriteConfig(chip_.index_, byte);
}

uint8_t SuperIo::ReadConfig(uint8_t reg) const {
  const LogicalDevice& device = devices_[ldn_];
  switch (reg) {
    case REG_LDN: return ldn_;
    case REG_ACTIVATE: return device.activate;
    case REG_BASE_HI: return device.base_hi;
    case REG_BASE_LO: return device.base_lo;
    default: return 0x00;
  }
}

void SuperIo::WriteConfig(uint8_t reg, uint8_t value) {
  LogicalDevice& device = devices_[ldn_];
  switch (reg) {
    case REG_LDN: ldn_ = value; return;
    case REG_ACTIVATE: device.activate = value & 0x01; break;
    case REG_BASE_HI: device.base_hi = value; break;
    case REG_BASE_LO: device.base_lo = value; break;
    default: return;
  }
  if (ldn_ == kBridgeLdn) RemapBridge();
}

void SuperIo::RemapBridge() {
  const uint16_t base = Active(kBridgeLdn) ? Base(kBridgeLdn) : 0;
  if (base == bridge_base_) return;
  bridge_mapping_.Reset();
  bridge_base_ = base;
  if (base != 0) {
    bridge_mapping_ = bus_.MapIo(base, kBridgeRegisters, bridge_port_, &lpc_);
  }
}

uint32_t SuperIo::BridgePort::IoRead(uint16_t offset, unsigned) {
  if (offset == kBridgeDataReg) return chip_.ReadBridgeData();
  return chip_.bridge_regs_[offset & 3];
}

bool SuperIo::BridgePort::IoReadRepeated(uint16_t offset, uint8_t* out, size_t count) {
  return offset == kBridgeDataReg && chip_.ReadBridgeDataRepeated(out, count);
}

void SuperIo::BridgePort::IoWrite(uint16_t offset, unsigned, uint32_t value) {
  const auto byte = static_cast<uint8_t>(value);
  if (offset == kBridgeDataReg) chip_.WriteBridgeData(byte);
  else chip_.bridge_regs_[offset & 3] = byte;
}

uint64_t SuperIo::BridgePort::SteadyUntilUs(uint16_t) const {
  const uint64_t part_us = chip_.part_.SteadyUntilUs();
  return chip_.BridgeGlitching() ? std::min(part_us, chip_.glitch_until_us_) : part_us;
}

bool SuperIo::BridgeSelectsSpi() const {
  return bridge_regs_[3] == kBridgeReg3Spi && bridge_regs_[2] == kBridgeReg2Spi &&
         bridge_regs_[0] == kBridgeReg0Spi;
}

// Until a glitch has begun its end is 0, and no moment is before it: the clock need not be
// read.
bool SuperIo::BridgeGlitching() const {
  return glitch_until_us_ != 0 && clock_.NowUs() < glitch_until_us_;
}

void SuperIo::WriteBridgeData(uint8_t value) {
  if (!BridgeSelectsSpi()) return;
  if (bridge_regs_[1] == kBridgeClose) {
    if (value != 0x00) return;
    opcode_next_ = true;
    if (BridgeGlitching()) return;
    part_.Deselect();
    if (!std::exchange(program_open_, false)) return;
    const Faults& faults = profile_.faults;
    if (++page_programs_ == faults.bridge_glitch_after && !glitch_done_) {
      glitch_done_ = true;
      glitch_until_us_ = clock_.NowUs() + uint64_t{faults.bridge_glitch_ms} * 1000;
    }
  } else if (bridge_regs_[1] == kBridgeBytes) {
    const bool opcode = std::exchange(opcode_next_, false);
    if (BridgeGlitching()) return;
    if (opcode) {
      part_.Select();
      program_open_ = value == SpiFlashPart::PP;
    }
    part_.Transfer(value);
  }
}

// The four latches are compared at once: a read of register 4 is most of a run's cycles.
bool SuperIo::CarriesBytes() const {
  return std::bit_cast<uint32_t>(bridge_regs_) == std::bit_cast<uint32_t>(kCarryingBytes) &&
         !opcode_next_;
}

uint8_t SuperIo::ReadBridgeData() {
  if (BridgeGlitching()) return kGlitchReads;
  if (!CarriesBytes()) return 0xFF;
  return part_.Transfer(0x00);
}

// Reads change neither the latches nor the glitch (only a write begins one), and the part
// clocks a read's data whatever the time: the reads of a run, from the clock's next moment
// on, give what ReadBridgeData gives each at its own moment once a glitch that has begun is
// over by the first of them.
bool SuperIo::ReadBridgeDataRepeated(uint8_t* out, size_t count) {
  if (glitch_until_us_ > clock_.NowUs() + 1 || !CarriesBytes()) return false;
  return part_.TransferReadData(out, count);
}

// The logical devices, by number: each one that is active or has a base, and the bridge's
// always. A state that names none leaves them as they are; one that names some loads those,
// and every other logical device is inactive at base 0.
template <typename Devices>
struct SuperIo::LogicalDevicesField {
  Devices& devices;
  nlohmann::json ToJson() const {
    nlohmann::json json = nlohmann::json::object();
    for (unsigned ldn = 0; ldn < devices.size(); ++ldn) {
      const LogicalDevice& d = devices[ldn];
      if (ldn != kBridgeLdn && d.activate == 0 && d.base_hi == 0 && d.base_lo == 0) continue;
      json[RegisterToJson(ldn, 2)] = {{"activate", d.activate},
                                      {"base", RegisterToJson(d.base_hi << 8 | d.base_lo, 4)}};
    }
    return json;
  }
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    if (!json.is_object()) return false;
    std::array<LogicalDevice, 256> loaded{};
    for (const auto& [key, value] : json.items()) {
      uint64_t ldn = 0, activate = 0, base = 0;
      if (!RegisterFromJson(nlohmann::json(key), 0xFF, ldn) || !value.is_object()) return false;
      if (value.contains("activate") && !UnsignedFromJson(value["activate"], 1, activate))
        return false;
      if (value.contains("base") && !RegisterFromJson(value["base"], 0xFFFF, base)) return false;
      loaded[ldn] = {static_cast<uint8_t>(activate), static_cast<uint8_t>(base >> 8),
                     static_cast<uint8_t>(base)};
    }
    devices = loaded;
    return true;
  }
  std::string Expected() const {
    return "an object of logical devices \"0x00\" to \"0xff\", each with \"activate\" 0 "
           "or 1 and \"base\" 0x0000 to 0xffff";
  }
};

template <typename Self, typename Visit>
void SuperIo::ForEachRegister(Self& self, Visit& visit) {
  // The configuration pair is the profile's; where the bridge is mapped follows from its
  // logical device.
  visit.Shown("pair", [&] {
    return self.index_port_ == kStandardIndexPort ? "standard" : "alternative";
  });
  visit.Shown("index_port", [&] { return RegisterToJson(self.index_port_, 4); });
  visit("index", Hex(self.index_, 2));
  visit("ldn", Hex(self.ldn_, 2));
  visit("logical_devices", LogicalDevicesField<std::remove_reference_t<decltype((self.devices_))>>{self.devices_});
  visit.Section("bridge", [&](auto& bridge) {
    bridge.Shown("mapped_at", [&] { return RegisterToJson(self.bridge_base_, 4); });
    bridge("regs", HexArray(self.bridge_regs_, 2));
    bridge("opcode_next", self.opcode_next_);
  });
  visit.Section("glitch", [&](auto& glitch) {
    glitch("page_programs", self.page_programs_);
    glitch("program_open", self.program_open_);
    glitch("done", self.glitch_done_);
    glitch("until_us", self.glitch_until_us_);
  });
}

nlohmann::json SuperIo::SaveState() const {
  return SaveFields([&](auto& visit) { ForEachRegister(*this, visit); });
}

bool SuperIo::LoadState(const nlohmann::json& state, std::string* error) {
  const bool ok = LoadFields(state, error, [&](auto& visit) { ForEachRegister(*this, visit); });
  RemapBridge();
  return ok;
}

}  // namespace sim
