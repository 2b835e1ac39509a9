#include "flash/kestravo_needs.h"

#include "flash/ec_host.h"
#include "flash/kbc_control.h"
#include "flash/spi_bridge.h"

namespace kestravo {

namespace {

constexpr PortRange One(uint16_t port) { return {port, port}; }

// PCI class 06h subclass 01h: an ISA (LPC) bridge, whatever its programming interface.
constexpr uint32_t PCI_CLASS_ISA_BRIDGE = 0x060100;
constexpr uint32_t PCI_CLASS_MASK_NO_INTERFACE = 0xFFFF00;
// The decode registers LpcDecodeOpen writes: I/O decode ranges and enables, and generic
// range 1 (0x80-0x87).
constexpr uint8_t LPC_DECODE_BYTES = 8;
// SMI_EN, which PORTMUTE.EXE (run before the erase) writes: PMBASE + 0x30, one doubleword.
constexpr uint16_t PORTMUTE_PM_SMI_EN = 0x30;
constexpr uint16_t PORTMUTE_PM_SMI_EN_BYTES = 4;

}  // namespace

HardwareNeeds KestravoNeeds() {
  HardwareNeeds needs;
  needs.kept_bits = {{PIC1_IMR, PIC1_IRQ1_MASK}, {PIC2_IMR, PIC2_IRQ12_MASK}};
  needs.keep_kbc_command_byte = true;
  const PortRange sio{SIO_INDEX, SIO_DATA};
  const PortRange sio_alt{SIO_ALT_INDEX, SIO_ALT_DATA};
  const PortRange bridge{BRIDGE_BASE, static_cast<uint16_t>(BRIDGE_BASE + BRIDGE_REG_DATA)};
  needs.ports = {One(PIC1_IMR), One(PIC2_IMR), One(KBC_DATA), One(KBC_STATUS), One(EC_DATA),
                 One(EC_SC),    sio,           sio_alt,       bridge};
  needs.checked_ports = {One(KBC_DATA), One(KBC_STATUS), One(EC_DATA), One(EC_SC),
                         sio,           sio_alt,         bridge};
  const PciFunction lpc = PciFunctionOf(LPC_IO_DEC_ADDRESS);
  needs.child_pm_offset = PORTMUTE_PM_SMI_EN;
  needs.child_pm_bytes = PORTMUTE_PM_SMI_EN_BYTES;
  needs.kept_config = {{lpc, PciRegisterOf(LPC_IO_DEC_ADDRESS), LPC_DECODE_BYTES}};
  needs.expected_functions = {
      {lpc, PCI_CLASS_ISA_BRIDGE, PCI_CLASS_MASK_NO_INTERFACE, "the LPC bridge", true}};
  // The keyboard controller first: a machine without one is no notebook of this kind at
  // all, and a refusal naming the EC then means that only the EC did not answer.
  needs.present_ports = {{KBC_STATUS, "the keyboard controller"}, {EC_SC, "the EC"}};
  return needs;
}

}  // namespace kestravo
