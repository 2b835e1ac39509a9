#pragma once
#include <cstdint>

#include <nlohmann/json.hpp>

#include "sim/device.h"
#include "sim/pci_host.h"
#include "sim/pm_io_block.h"
#include "sim/profile.h"
#include "sim/stateful.h"

namespace sim {

// The chipset's LPC bridge at PCI 00:1F.0, modelled on an Intel ICH8-M. Of its
// configuration space it models the identity, PMBASE (0x40) and the LPC I/O decode
// registers 0x80-0x87, which decide which legacy I/O cycles are forwarded to the LPC bus
// (the EC, the 8042 and the super-I/O behind it). The bridge is the IoDecoder that every
// LPC device passes to Bus::MapIo: a port no enabled range covers never reaches the LPC
// bus and reads all ones.
//
// Power-on values, as the firmware leaves them at the hand-over to DOS:
//   0x80-0x81 LPC_IO_DEC 0x0000: COMA 0x3F8, COMB 0x3F8, LPT 0x378, FDD 0x3F0-0x3F5/0x3F7
//   0x82-0x83 LPC_EN     0x0C00: KBC 0x60/0x64 and MC 0x62/0x66 only (the 8042 and the EC
//                                work from boot); serial, parallel, floppy, game and both
//                                configuration pairs off
//   0x84-0x87 GEN1_DEC   0x000C0000: disabled, base 0, address mask 0x0C (a 16-byte
//                                window once a base is set and the range enabled)
// Reserved bits read 0 and ignore writes, so a write of all ones to LPC_EN reads back
// 0x3F0F.
class LpcBridge : public Stateful, public PciFunction, public IoDecoder {
 public:
  static constexpr uint16_t kVendorId = 0x8086;
  static constexpr uint16_t kDeviceId = 0x2815;  // ICH8-M LPC interface

  // Configuration registers (dword offsets).
  static constexpr uint8_t PMBASE = 0x40;
  static constexpr uint8_t LPC_IO_DEC = 0x80;  // with LPC_EN in its upper word (0x82)
  static constexpr uint8_t GEN1_DEC = 0x84;

  // LPC_EN bits (the upper word of the dword at 0x80).
  static constexpr uint16_t COMA_LPC_EN = 1u << 0;
  static constexpr uint16_t COMB_LPC_EN = 1u << 1;
  static constexpr uint16_t LPT_LPC_EN = 1u << 2;
  static constexpr uint16_t FDD_LPC_EN = 1u << 3;
  static constexpr uint16_t GAMEL_LPC_EN = 1u << 8;
  static constexpr uint16_t GAMEH_LPC_EN = 1u << 9;
  static constexpr uint16_t KBC_LPC_EN = 1u << 10;
  static constexpr uint16_t MC_LPC_EN = 1u << 11;
  static constexpr uint16_t CNF1_LPC_EN = 1u << 12;
  static constexpr uint16_t CNF2_LPC_EN = 1u << 13;

  static constexpr uint32_t kPmBaseIoSpace = 0x00000001u;  // PMBASE bit 0: an I/O base
  static constexpr uint16_t kPowerOnIoDec = 0x0000;
  static constexpr uint16_t kPowerOnLpcEn = KBC_LPC_EN | MC_LPC_EN;
  static constexpr uint32_t kPowerOnGen1Dec = 0x000C0000u;

  // The bridge is function 00:1f.0 of pci; PMBASE places pm's registers in I/O space.
  LpcBridge(PciHost& pci, PmIoBlock& pm, const Profile& profile);
  ~LpcBridge() override;

  const char* StateName() const override { return "lpc_bridge"; }
  nlohmann::json SaveState() const override;
  using Stateful::LoadState;
  [[nodiscard]] bool LoadState(const nlohmann::json& state, std::string* error) override;
  void PowerOn() override;

  uint32_t ConfigRead(uint8_t reg) override;
  void ConfigWrite(uint8_t reg, uint32_t value, uint8_t byte_enables) override;

  bool Decodes(uint16_t port) const override;

  uint16_t PmBase() const { return static_cast<uint16_t>(pmbase_ & 0xFF80u); }
  uint16_t IoDec() const { return io_dec_; }
  uint16_t LpcEn() const { return lpc_en_; }
  uint32_t Gen1Dec() const { return gen1_dec_; }

 private:
  // Every change of the decode registers goes through here, so that the bus learns of it.
  void SetDecode(uint16_t io_dec, uint16_t lpc_en, uint32_t gen1_dec);
  bool FixedRangeDecodes(uint16_t port) const;
  bool Gen1Decodes(uint16_t port) const;

  PciHost& pci_;
  PmIoBlock& pm_;
  const bool present_;
  const uint32_t power_on_pmbase_;  // where the firmware put the PM block (the profile's)
  uint32_t pmbase_ = power_on_pmbase_;
  uint16_t io_dec_ = kPowerOnIoDec;
  uint16_t lpc_en_ = kPowerOnLpcEn;
  uint32_t gen1_dec_ = kPowerOnGen1Dec;
};

}  // namespace sim
