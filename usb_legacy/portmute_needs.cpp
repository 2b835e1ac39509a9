/*
 * Turns the planned steps into the device functions, expected PCI classes and power-management
 * register range that the hardware session is opened with. A step absent from the plan adds
 * nothing, and bus6 adds nothing even when planned.
 */
#include "usb_legacy/portmute_needs.h"

#include "usb_legacy/disable_usb_port.h"

namespace portmute {

namespace {

// PCI class 0Ch subclass 03h programming interface 20h: a USB 2.0 (EHCI) host controller.
constexpr uint32_t PCI_CLASS_EHCI = 0x0C0320;
constexpr uint32_t PCI_CLASS_ISA_BRIDGE = 0x060100;
constexpr uint32_t PCI_CLASS_MASK_ALL = 0xFFFFFF;
// Leaves out the low byte, the programming interface: 0x060100 and 0x060101 both give 0x060100
// under it.
constexpr uint32_t PCI_CLASS_MASK_NO_INTERFACE = 0xFFFF00;

}  // namespace

HardwareNeeds PortmuteNeeds(const SwitchOffPlan& plan) {
  HardwareNeeds needs;
  const PciFunction ehci1 = PciFunctionOf(EHCI1_MEM_BASE);
  const PciFunction ehci2 = PciFunctionOf(EHCI2_MEM_BASE);
  if (plan.ehci1) {
    needs.functions.push_back(ehci1);
    needs.expected_functions.push_back(
        {ehci1, PCI_CLASS_EHCI, PCI_CLASS_MASK_ALL, "the first EHCI controller", false});
  }
  if (plan.ehci2) {
    needs.functions.push_back(ehci2);
    needs.expected_functions.push_back(
        {ehci2, PCI_CLASS_EHCI, PCI_CLASS_MASK_ALL, "the second EHCI controller", false});
  }
  // The bridge is listed only with its expected class; unlike the EHCI controllers it is not added
  // to functions.
  if (plan.smi) {
    needs.pm_offset = PM_SMI_EN;
    needs.pm_bytes = 4;
    needs.pm_dword_register = true;
    needs.expected_functions.push_back({PciFunctionOf(LPC_PMBASE), PCI_CLASS_ISA_BRIDGE,
                                        PCI_CLASS_MASK_NO_INTERFACE, "the LPC bridge", false});
  }
  return needs;
}

}  // namespace portmute
