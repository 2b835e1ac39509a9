#include "platform/hardware_usb_plan.h"

#include <cstdio>
#include <optional>

#include "platform/hardware_pci_identity.h"
#include "platform/hardware_resources.h"

namespace platform {

namespace {

// PCI class 0Ch subclass 03h programming interface 20h: a USB 2.0 (EHCI) host controller.
constexpr uint32_t PCI_CLASS_EHCI = 0x0C0320;
// Class 06h subclass 01h: a PCI-to-ISA bridge, the class of the LPC bridge, whatever its
// programming interface.
constexpr uint32_t PCI_CLASS_ISA_BRIDGE = 0x0601;
constexpr uint32_t kNoFunction = 0xFFFFFFFFu;
// The functions of one device where a chipset puts its EHCI controller beside UHCI ones
// (ICH: 1a.7 and 1d.7), looked at only to say where it is.
constexpr uint8_t kLastFunction = 7;

std::string Hex(const char* format, uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// "00:1a.0 is 8086:2934 (class 0c0300)", or "nothing sits at 00:1a.0".
std::string WhatSitsAt(const PciFunctionIdentity& identity) {
  const std::string at = PciFunctionShortName(identity.function);
  return identity.present ? at + " is " + PciIdentityText(identity) : "nothing sits at " + at;
}

bool IsEhci(const PciFunctionIdentity& identity) {
  return identity.present && identity.class_code == PCI_CLASS_EHCI;
}

std::string BarKindText(BarKind kind) {
  switch (kind) {
    case BarKind::kUnassigned: return "unassigned";
    case BarKind::kIo: return "an I/O range";
    case BarKind::kMemory32: return "a 32-bit memory window";
    case BarKind::kMemory64: return "a 64-bit memory window";
    case BarKind::kOther: return "a memory window of type 01 or 11";
  }
  return "of no known kind";
}

// Another function of the same device that is an EHCI controller, to name in the line.
std::optional<PciFunction> EhciBeside(const HardwareRoot& root, const PciFunction& function) {
  for (uint8_t number = 0; number <= kLastFunction; ++number) {
    if (number == function.function) continue;
    const PciFunction other{function.bus, function.device, number};
    if (IsEhci(ReadPciFunctionIdentity(root, other))) return other;
  }
  return std::nullopt;
}

// "00:1a.0 is ..., not <what>", or "nothing sits at 00:1a.0".
std::string NotWhatIsMeant(const PciFunctionIdentity& identity, const std::string& what) {
  return identity.present ? WhatSitsAt(identity) + ", not " + what : WhatSitsAt(identity);
}

bool PlanEhci(const HardwareRoot& root, const PciFunction& function, std::vector<std::string>& skipped) {
  const PciFunctionIdentity identity = ReadPciFunctionIdentity(root, function);
  if (IsEhci(identity) && identity.bar0_kind == BarKind::kMemory32) return true;
  const std::string tail = ": root port 1 is not switched off there, the step is skipped";
  if (IsEhci(identity)) {
    skipped.push_back(WhatSitsAt(identity) + " with BAR0 " + Hex("%08x", identity.bar0) + " (" +
                      BarKindText(identity.bar0_kind) +
                      "), not a 32-bit memory window" + tail);
    return false;
  }
  std::string line = NotWhatIsMeant(identity, "an EHCI controller (class 0c0320)") + tail;
  if (const std::optional<PciFunction> beside = EhciBeside(root, function))
    line += " (an EHCI controller sits at " + PciFunctionShortName(*beside) +
            ", which the switch-off does not reach)";
  skipped.push_back(line);
  return false;
}

bool PlanBus6(const HardwareRoot& root, const HardwareChoice& choice, const UsbSwitchOffSites& sites,
              UsbSwitchOffPlan& plan) {
  const PciFunctionIdentity identity = ReadPciFunctionIdentity(root, sites.bus6);
  const std::string reg = "register " + Hex("0x%02X", sites.bus6_register);
  if (!choice.bus6_function) {
    plan.skipped.push_back(WhatSitsAt(identity) + "; " + reg +
                           " is written only to the function named with --bus6-function "
                           "VVVV:DDDD: the step is skipped");
    return false;
  }
  const uint32_t named = *choice.bus6_function;
  const std::string named_text = Hex("%04x", named >> 16) + ":" + Hex("%04x", named & 0xFFFFu);
  if (!identity.present || (uint32_t{identity.vendor} << 16 | identity.device) != named) {
    const std::string found =
        identity.present ? WhatSitsAt(identity) + ", not the " + named_text + " named with --bus6-function"
                         : WhatSitsAt(identity) + " (--bus6-function named " + named_text + ")";
    plan.skipped.push_back(found + ": " + reg + " is not written, the step is skipped");
    return false;
  }
  plan.notes.push_back(WhatSitsAt(identity) + ", as named with --bus6-function: " + reg +
                       " is written");
  return true;
}

// PMBASE as the bridge's config file holds it; nothing when the file is too short (a
// reader without the rights sees only the header's first 64 bytes).
std::optional<uint32_t> ReadPmBase(const HardwareRoot& root, const UsbSwitchOffSites& sites) {
  const std::optional<std::string> config = root.ReadText(PciFunctionPath(sites.lpc, "config"));
  const size_t at = sites.pmbase_register;
  if (!config || config->size() < at + 4) return std::nullopt;
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= uint32_t{static_cast<uint8_t>((*config)[at + i])} << (8 * i);
  return value;
}

bool PlanSmi(const HardwareRoot& root, const UsbSwitchOffSites& sites, std::vector<std::string>& skipped) {
  const PciFunctionIdentity identity = ReadPciFunctionIdentity(root, sites.lpc);
  const std::string tail = ": SMI_EN is not reached, the step is skipped";
  if (!identity.present || identity.class_code >> 8 != PCI_CLASS_ISA_BRIDGE) {
    skipped.push_back(NotWhatIsMeant(identity, "an LPC bridge (class 0601xx)") + tail);
    return false;
  }
  const std::string pmbase = PciFunctionShortName(sites.lpc) + "'s PMBASE (register " +
                             Hex("0x%02x", sites.pmbase_register) + ")";
  const std::optional<uint32_t> value = ReadPmBase(root, sites);
  if (!value) {
    skipped.push_back(pmbase + " cannot be read" + tail);
    return false;
  }
  // Bit 0 marks an I/O base; the switch-off takes the low 16 bits without it.
  if (*value == kNoFunction || (*value & 0x1u) == 0 || (*value & 0xFFFEu) == 0) {
    skipped.push_back(pmbase + " holds " + Hex("0x%08x", *value) + ", no I/O base" + tail);
    return false;
  }
  return true;
}

}  // namespace

std::string PciFunctionShortName(const PciFunction& function) {
  char text[16];
  std::snprintf(text, sizeof text, "%02x:%02x.%x", unsigned{function.bus}, unsigned{function.device},
                unsigned{function.function});
  return text;
}

UsbSwitchOffPlan PlanUsbSwitchOff(const HardwareRoot& root, const HardwareChoice& choice,
                                  const UsbSwitchOffSites& sites) {
  UsbSwitchOffPlan plan;
  for (int i = 0; i < 2; ++i) plan.ehci[i] = PlanEhci(root, sites.ehci[i], plan.skipped);
  plan.bus6 = PlanBus6(root, choice, sites, plan);
  plan.smi = PlanSmi(root, sites, plan.skipped);
  return plan;
}

}  // namespace platform
