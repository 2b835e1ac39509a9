#pragma once
#include <optional>
#include <string>
#include <vector>

#include "platform/hardware_resources.h"
#include "platform/hardware_root.h"

namespace platform {

#if defined(__x86_64__) || defined(__i386__)
inline constexpr bool kBuiltForX86 = true;
#else
inline constexpr bool kBuiltForX86 = false;
#endif

// What the gates check besides the machine itself, and what the user has acknowledged.
struct HardwareGateOptions {
  // Whether this is an x86 machine, whose I/O port space the programs speak to: the build's
  // architecture; tests set it.
  bool x86_machine = kBuiltForX86;
  // What the run touches whose kernel owners refuse it: port ranges (their owners from
  // proc/ioports) and PCI functions (a driver bound to them in sysfs).
  std::vector<PortRange> ports;
  std::vector<PciFunction> functions;
  // The PCI functions whose configuration registers the run writes: their config files
  // must open for writing.
  std::vector<PciFunction> written_config_functions;
  // The kernel drivers the user lets own what the run touches, each by the exact name the
  // refusal gives ("i8042", "ehci-pci", "pcieport"). Any other owner refuses the run.
  std::vector<std::string> allowed_drivers;
  // The user lets the kernel's ACPI EC driver share the EC's ports with the run (its event
  // GPE is masked for the run by others); ec_gpe is that GPE when the user gives it.
  bool share_acpi_ec = false;
  std::optional<unsigned> ec_gpe;
  // The user goes ahead on battery power.
  bool battery_allowed = false;
  // The user states that mains power is connected, on a portable machine that gives no
  // power-supply information.
  bool mains_connected = false;
  // The program's options that give those, as the refusals name them.
  std::string drivers_option = "--allow-driver";
  std::string share_acpi_ec_option = "--share-acpi-ec";
  std::string ec_gpe_option = "--ec-gpe";
  std::string battery_option = "--allow-battery";
  std::string mains_option = "--mains-connected";
};

struct HardwareGateVerdict {
  // Empty when every gate passed; else one line naming the cause and what to do. The
  // caller prints it and exits with status 3.
  std::string refusal;
  // One line each for a gate that passed on a choice (a driver allowed, the EC shared,
  // battery allowed, mains stated, no power-supply information at all, a machine booted
  // without ACPI), for the trace or standard error.
  std::vector<std::string> notes;
  // The drivers that own what the run touches and that the user allowed by name.
  std::vector<std::string> acknowledged_drivers;
  // The kernel's ACPI EC driver shares the EC's ports with the run, as the user
  // acknowledged; ec_gpe is then the EC's event GPE (from the user, else the ECDT), whose
  // sys/firmware/acpi/interrupts file is there.
  bool acpi_ec_shared = false;
  std::optional<unsigned> ec_gpe;

  bool Passed() const { return refusal.empty(); }
};

// The checks made before the first port access, in this order; the first that fails
// refuses the run:
//  1. rights: effective uid 0, or CAP_SYS_RAWIO in the effective set (both from
//     proc/self/status); and each existing config file of written_config_functions opens
//     for writing (nothing is written);
//  2. an x86 machine;
//  3. kernel lockdown off (sys/kernel/security/lockdown selects [none], or is absent);
//  4. dev/port present and openable for reading and writing; beneath a root other than
//     "/", dev/port and the BAR files (resourceN) of functions must be regular files;
//  5. proc/ioports readable with its ranges shown, when the run touches ports (hidden
//     ranges are a matter of rights, which no acknowledgement passes);
//  6. the kernel's ACPI EC driver ("EC data"/"EC cmd" in proc/ioports on the run's ports,
//     or a device bound under sys/bus/acpi/drivers/ec or sys/bus/platform/drivers/acpi-ec
//     when the run touches 0x62 or 0x66) not sharing the EC, unless share_acpi_ec; then
//     the EC's GPE must be known (ec_gpe, else byte 64 of the ECDT table) and its
//     sys/firmware/acpi/interrupts/gpeXX file there. allowed_drivers does not pass this;
//  7. no other kernel driver owns the ports or functions of options, unless each owner is
//     in allowed_drivers;
//  8. not on battery: an external supply (Mains, USB and the older USB_* types) online,
//     or no battery of the machine's own (a Battery whose scope is Device is a
//     peripheral's), under sys/class/power_supply (unless battery_allowed). No supply of
//     the machine's own at all: a portable DMI chassis refuses unless mains_connected;
//     any other (a desktop, a virtual machine, unknown) passes with a note.
// A kernel command line with acpi=off adds a note: the machine runs without ACPI.
[[nodiscard]] HardwareGateVerdict CheckHardwareGates(const HardwareRoot& root,
                                                     const HardwareGateOptions& options);

// The file through which the kernel masks and counts GPE number gpe, relative to the
// root ("sys/firmware/acpi/interrupts/gpe6f"), two hex digits at least, in whichever case
// the running kernel names it; nothing when neither is there.
[[nodiscard]] std::optional<std::string> GpeInterruptFile(const HardwareRoot& root, unsigned gpe);

}  // namespace platform
