#include "usb_legacy/disable_usb_port.h"

namespace portmute {

namespace {

constexpr uint32_t kNoFunction = 0xFFFFFFFFu;

// Clears Port Enabled in the PORTSC byte of the controller whose BAR0 sits at bar_address.
// The byte goes back with its other bits as read, so a set change bit in it (write 1 to
// clear) is cleared by the same write.
// False when BAR0 gave no base.
bool DisableRootPort1(PortIo& io, PhysMem& mem, uint32_t bar_address) {
  const uint32_t bar = PciRead32(io, bar_address);
  const uint32_t base = bar & 0xFFFFFFFEu;  // bit 0 is the space indicator
  if (bar == kNoFunction || base == 0) return false;
  const uint32_t portsc = base + EHCI_PORTSC1_OFFSET;
  const uint8_t value = mem.Read8(portsc);
  mem.Write8(portsc, static_cast<uint8_t>(value & ~EHCI_PORTSC_PED));
  return true;
}

void ClearPortBits(PortIo& io, uint16_t port, uint8_t bits) {
  const uint8_t value = io.In8(port);
  io.Out8(port, static_cast<uint8_t>(value & ~bits));
}

}  // namespace

SwitchOffPlan DisableUsbPort(PortIo& io, PhysMem& mem, const SwitchOffPlan& plan) {
  SwitchOffPlan made{false, false, false, false};
  if (plan.ehci1) made.ehci1 = DisableRootPort1(io, mem, EHCI1_MEM_BASE);
  if (plan.ehci2) made.ehci2 = DisableRootPort1(io, mem, EHCI2_MEM_BASE);

  if (plan.bus6) {
    const uint32_t reg_e0 = PciRead32(io, BUS6_REG_E0);
    PciWrite32(io, BUS6_REG_E0, (reg_e0 & BUS6_REG_E0_KEEP) | BUS6_REG_E0_SET);
    made.bus6 = true;
  }

  if (!plan.smi) return made;
  const uint32_t pmbase = PciRead32(io, LPC_PMBASE);
  const auto base = static_cast<uint16_t>(pmbase & 0xFFFEu);  // bit 0 marks an I/O base
  if (pmbase == kNoFunction || base == 0) return made;
  ClearPortBits(io, static_cast<uint16_t>(base + PM_SMI_EN), SMI_EN_LEGACY_USB_EN);
  ClearPortBits(io, static_cast<uint16_t>(base + PM_SMI_EN_BYTE3), SMI_EN_BYTE3_BITS_24_26);
  made.smi = true;
  return made;
}

}  // namespace portmute
