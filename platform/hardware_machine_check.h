#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/port_io.h"
#include "platform/hardware_pci_identity.h"
#include "platform/hardware_resources.h"
#include "platform/hardware_root.h"

namespace platform {

using ::ExpectedFunction;
using ::PresentPort;

// What kind of cause refused a run on the real machine, so that a program decides on the
// cause and not on the words of its line.
enum class HardwareRefusalKind : uint8_t {
  kNone,           // not refused
  kGate,           // a gate, or the port device, its locks or the EC's GPE
  kNotTheMachine,  // a required function is absent or of another class
  kSilentDevice,   // a status port that must answer reads 0xFF (silent_port)
};

// A refusal of the real machine: its kind and the one line that says it.
struct HardwareRefusal {
  HardwareRefusalKind kind = HardwareRefusalKind::kNone;
  std::string message;
  // kSilentDevice: the status port nothing answers at.
  uint16_t silent_port = 0;

  bool Refused() const { return kind != HardwareRefusalKind::kNone; }
};

// What the run found at a function it expects (HardwareNeeds::expected_functions).
struct FunctionCheck {
  ExpectedFunction expected;
  PciFunctionIdentity found;
  // Of the class expected and, for a function whose register window the run maps, with a
  // 32-bit memory BAR0 that has an address. A function that is not usable is never
  // mapped, and configuration writes to it go nowhere.
  bool usable = false;
  // Empty when usable; else one line saying what was found and that it is left alone.
  std::string finding;
};

// The machine's functions looked at before the run's first write, read only from their
// sysfs headers.
struct MachineCheck {
  // Empty unless a required function is absent or of another class: then one line naming
  // what was found there; the run is refused (status 3) before any write.
  std::string refusal;
  std::vector<FunctionCheck> functions;

  // Whether the run may write to and map function: true for a function not expected (the
  // run names no class for it), else its check's verdict.
  bool Usable(const PciFunction& function) const;
  // The findings, one line each, in the order of the needs.
  std::vector<std::string> Findings() const;
};

// Checks each expected function; mapped are the functions whose register windows the run
// maps (HardwareNeeds::functions), which must also have a BAR0 the run can map.
[[nodiscard]] MachineCheck CheckExpectedFunctions(const HardwareRoot& root,
                                                  const std::vector<ExpectedFunction>& expected,
                                                  const std::vector<PciFunction>& mapped);

// Each status port read once, in order (reads only): no refusal when every one answers; else
// kSilentDevice for the first that reads 0xFF, where nothing drives the bus, with its line
// ("port 0x66 reads 0xFF: no EC answers there; this machine is not the notebook the tool is
// for"). The ports after it are not read.
[[nodiscard]] HardwareRefusal CheckPresentPorts(PortIo& ports, const std::vector<PresentPort>& present);

}  // namespace platform
