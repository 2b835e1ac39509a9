#pragma once
#include <cstdint>
#include <string>

#include "common/hardware_needs.h"
#include "platform/hardware_resources.h"
#include "platform/hardware_root.h"

namespace platform {

// How a function's first base address register decodes, from its low bits.
enum class BarKind {
  kUnassigned,  // all zeros above the flags: the firmware gave it no address
  kIo,          // bit 0 set: an I/O range
  kMemory32,    // a memory window anywhere below 4 GiB (type 00)
  kMemory64,    // a memory window of a 64-bit BAR pair (type 10)
  kOther,       // type 01 (below 1 MiB) or the reserved type 11
};

// What sits at a PCI function, from its configuration header as the kernel shows it in
// ROOT/sys/bus/pci/devices/0000:BB:DD.F/config; read only, no configuration cycle of the
// run's own. A function that is not there (no config file, or a header that reads all
// ones) is absent.
struct PciFunctionIdentity {
  PciFunction function{};
  bool present = false;
  uint16_t vendor = 0xFFFF;
  uint16_t device = 0xFFFF;
  uint32_t class_code = 0;  // base class, subclass, programming interface
  uint32_t bar0 = 0;
  BarKind bar0_kind = BarKind::kUnassigned;
  uint32_t bar0_address = 0;  // the window's base, the flag bits cleared
};

[[nodiscard]] PciFunctionIdentity ReadPciFunctionIdentity(const HardwareRoot& root,
                                                          const PciFunction& function);

// Whether the function is what the program expects there (ExpectedFunction's class).
[[nodiscard]] bool IsExpected(const PciFunctionIdentity& identity, const ExpectedFunction& expected);

// "nothing", or "8086:2934 (class 0c0300)", as the refusals and notes name what was found.
std::string PciIdentityText(const PciFunctionIdentity& identity);

}  // namespace platform
