#pragma once
#include <array>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "sim/bus.h"
#include "sim/device.h"
#include "sim/pci_host.h"
#include "sim/profile.h"
#include "sim/stateful.h"
#include "sim/virtual_clock.h"

namespace sim {

// One of the chipset's two EHCI USB 2.0 host controllers: index 0 at PCI 00:1A.0
// ("ehci1"), index 1 at 00:1D.0 ("ehci2"). Its PCI function carries the 1 KiB memory BAR0
// at register 0x10; the memory-mapped registers appear there while Memory Space Enable is
// on. CAPLENGTH is 0x20, so the operational registers start at 0x20 and PORTSC of root
// port n is at 0x60 + 4n. Each controller has two root ports; port 1 carries the on-board
// rate-matching hub that every USB device of the controller sits behind, port 2 is empty.
//
// The firmware leaves the controller running with port 1 enabled and its Connect Status
// Change still set, the way a firmware that drove the hub for legacy USB leaves it.
// A profile with "ehci1" or "ehci2" absent has nothing at that address.
class EhciController : public Stateful, public PciFunction, public MemDevice {
 public:
  static constexpr int kRootPorts = 2;
  static constexpr uint32_t kMemSize = 0x400;

  // PORTSC bits (EHCI 1.0, 2.3.9).
  static constexpr uint32_t PORTSC_CCS = 1u << 0;    // Current Connect Status (RO)
  static constexpr uint32_t PORTSC_CSC = 1u << 1;    // Connect Status Change (R/WC)
  static constexpr uint32_t PORTSC_PED = 1u << 2;    // Port Enabled (software clears only)
  static constexpr uint32_t PORTSC_PEDC = 1u << 3;   // Port Enable Change (R/WC)
  static constexpr uint32_t PORTSC_OCA = 1u << 4;    // Over-current Active (RO)
  static constexpr uint32_t PORTSC_OCC = 1u << 5;    // Over-current Change (R/WC)
  static constexpr uint32_t PORTSC_PR = 1u << 8;     // Port Reset
  static constexpr uint32_t PORTSC_PP = 1u << 12;    // Port Power (RO 1 without PPC)

  // The function answers on pci; its registers appear on bus's memory space.
  EhciController(Bus& bus, VirtualClock& clock, PciHost& pci, const Profile& profile,
                 int index);
  ~EhciController() override;

  const char* StateName() const override { return index_ == 0 ? "ehci1" : "ehci2"; }
  nlohmann::json SaveState() const override;
  using Stateful::LoadState;
  [[nodiscard]] bool LoadState(const nlohmann::json& state, std::string* error) override;
  void PowerOn() override;

  uint32_t ConfigRead(uint8_t reg) override;
  void ConfigWrite(uint8_t reg, uint32_t value, uint8_t byte_enables) override;
  uint8_t MemRead8(uint32_t offset) override;
  void MemWrite8(uint32_t offset, uint8_t value) override;

  bool Present() const { return present_; }
  // The memory base BAR0 decodes (0 when absent).
  uint32_t MemBase() const { return bar0_ & 0xFFFFFC00u; }
  // PORTSC of root port 1..kRootPorts.
  uint32_t PortSc(int port) const { return portsc_[static_cast<size_t>(port - 1)]; }
  bool AnyPortEnabled() const;

 private:
  // The registers under their state.json keys, walked both to save and to load.
  template <typename Self, typename Visit>
  static void ForEachRegister(Self& self, Visit&& visit);

  uint32_t RegRead(uint32_t offset) const;
  void RegWrite(uint32_t offset, uint32_t value, uint32_t mask);
  void PortScWrite(uint32_t& portsc, uint32_t value, uint32_t mask);
  void Remap();

  Bus& bus_;
  VirtualClock& clock_;
  PciHost& pci_;
  const int index_;
  const bool present_;
  const uint32_t power_on_base_;  // where the firmware put the registers (the profile's)
  Mapping mapping_;
  uint32_t mapped_base_ = 0;

  // PCI configuration.
  uint16_t command_ = 0;
  uint32_t bar0_ = 0;
  uint8_t interrupt_line_ = 0;
  // Operational registers.
  uint32_t usbcmd_ = 0;
  uint32_t usbintr_ = 0;
  uint32_t periodic_list_base_ = 0;
  uint32_t async_list_addr_ = 0;
  uint32_t config_flag_ = 0;
  std::array<uint32_t, kRootPorts> portsc_{};
};

}  // namespace sim
