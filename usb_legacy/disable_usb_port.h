#pragma once
#include <cstdint>

#include "common/pci_config.h"
#include "common/phys_mem.h"
#include "common/port_io.h"
#include "usb_legacy/switch_off_plan.h"

namespace portmute {

// The configuration registers the switch-off reads, at fixed addresses on this chipset.
constexpr uint32_t EHCI1_MEM_BASE = PciConfigAddress(0, 0x1A, 0, 0x10);  // 0x8000D010, BAR0
constexpr uint32_t EHCI2_MEM_BASE = PciConfigAddress(0, 0x1D, 0, 0x10);  // 0x8000E810, BAR0
constexpr uint32_t BUS6_REG_E0 = PciConfigAddress(6, 0, 0, 0xE0);        // 0x800600E0
constexpr uint32_t LPC_PMBASE = PciConfigAddress(0, 0x1F, 0, 0x40);      // 0x8000F840

// The low byte of PORTSC of root port 1 (CAPLENGTH 0x20 + PORTSC offset 0x44) and its
// Port Enabled bit.
constexpr uint32_t EHCI_PORTSC1_OFFSET = 0x64;
constexpr uint8_t EHCI_PORTSC_PED = 0x04;
// The bus 6 register's new value keeps all but bits 8-15, and sets bits 8-11.
constexpr uint32_t BUS6_REG_E0_KEEP = 0xFFFF00FFu;
constexpr uint32_t BUS6_REG_E0_SET = 0x00000F00u;
// SMI_EN at PMBASE + 0x30, reached one byte at a time: LEGACY_USB_EN in byte 0, and the
// enables of bits 24-26 in byte 3.
constexpr uint16_t PM_SMI_EN = 0x30;
constexpr uint8_t SMI_EN_LEGACY_USB_EN = 0x08;
constexpr uint16_t PM_SMI_EN_BYTE3 = 0x33;
constexpr uint8_t SMI_EN_BYTE3_BITS_24_26 = 0x07;

// Switches off root port 1 of both EHCI controllers, sets bits 8-11 and clears bits 12-15
// of the bus 6 register, and clears LEGACY_USB_EN and bits 24-26 of SMI_EN, in that order:
// the steps the plan holds, and nothing of the others. Each byte is read, changed and
// written back; nothing is read again to check it.
//
// A base that reads all ones (no function answers) or is 0 is not a base: the memory step
// of that EHCI controller, or both SMI_EN steps, are then left out without a word. The bus
// 6 write is made in any case; with nothing at bus 6 it goes nowhere. The steps made are
// returned: those of the plan less those that found no base.
[[nodiscard]] SwitchOffPlan DisableUsbPort(PortIo& io, PhysMem& mem, const SwitchOffPlan& plan = {});

}  // namespace portmute
