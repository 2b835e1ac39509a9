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
  // The user knows which drivers own them and goes ahead anyway.
  bool drivers_acknowledged = false;
  // The user goes ahead on battery power.
  bool battery_allowed = false;
  // The program's options that give those two, as the refusals name them.
  std::string drivers_option = "--drivers-acknowledged";
  std::string battery_option = "--allow-battery";
};

struct HardwareGateVerdict {
  // Empty when every gate passed; else one line naming the cause and what to do. The
  // caller prints it and exits with status 3.
  std::string refusal;
  // One line each for a gate that passed on a choice (drivers acknowledged, battery
  // allowed, no power-supply information at all), for the trace or standard error.
  std::vector<std::string> notes;
  // The drivers that own what the run touches and that the user acknowledged.
  std::vector<std::string> acknowledged_drivers;
  // The kernel's ACPI EC driver shares the EC's ports with the run, as the user
  // acknowledged; ec_gpe is then the EC's event GPE, masked while the run lasts.
  bool acpi_ec_shared = false;
  std::optional<unsigned> ec_gpe;

  bool Passed() const { return refusal.empty(); }
};

// The checks made before the first port access, in this order; the first that fails
// refuses the run:
//  1. rights to reach I/O ports: effective uid 0, or CAP_SYS_RAWIO in the effective set
//     (both from proc/self/status);
//  2. an x86 machine;
//  3. kernel lockdown off (sys/kernel/security/lockdown selects [none], or is absent);
//  4. dev/port present and openable for reading and writing;
//  5. no kernel driver owns the ports or functions of options (unless acknowledged);
//  6. not on battery: a Mains supply online, or no battery at all, under
//     sys/class/power_supply (unless allowed). No power-supply information at all (a
//     desktop, a virtual machine) passes, with a note.
[[nodiscard]] HardwareGateVerdict CheckHardwareGates(const HardwareRoot& root,
                                                     const HardwareGateOptions& options);

}  // namespace platform
