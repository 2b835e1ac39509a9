#pragma once
#include <cstdint>
#include <vector>

// What a program reaches on a real machine, declared by the program itself from its own
// named constants, so that the machine's backend can claim, check and put back exactly
// that and knows no program by name. Plain data; the virtual notebook ignores it.

// Consecutive I/O ports, both ends included: what a run claims, what the gates ask the
// kernel about, and what the port locks cover.
struct PortRange {
  uint16_t first;
  uint16_t last;

  bool Contains(uint32_t port) const { return port >= first && port <= last; }
  bool Overlaps(const PortRange& other) const { return first <= other.last && other.first <= last; }
  bool operator==(const PortRange&) const = default;
};

// A PCI function of segment 0, the only segment configuration mechanism #1 reaches.
struct PciFunction {
  uint8_t bus;
  uint8_t device;    // 0-31
  uint8_t function;  // 0-7

  auto operator<=>(const PciFunction&) const = default;
};

// The function a configuration mechanism #1 address selects.
constexpr PciFunction PciFunctionOf(uint32_t config_address) {
  return {static_cast<uint8_t>(config_address >> 16), static_cast<uint8_t>((config_address >> 11) & 0x1Fu),
          static_cast<uint8_t>((config_address >> 8) & 0x7u)};
}
// The register a configuration mechanism #1 address selects.
constexpr uint8_t PciRegisterOf(uint32_t config_address) { return static_cast<uint8_t>(config_address); }

// Configuration registers a program writes that belong to the machine's firmware (the LPC
// bridge's decode windows): saved before the program's first write to them and put back
// as found at every end of the run.
struct KeptConfig {
  PciFunction function;
  uint8_t offset;
  uint8_t bytes;
};

// What a function must be before the run writes to it or maps its windows: its class code
// (base class, subclass and programming interface, config bytes 0x0B, 0x0A, 0x09) under
// class_mask. what names it in messages ("the LPC bridge"). A required function that is
// absent or of another class refuses the run; any other is left alone and named.
struct ExpectedFunction {
  PciFunction function;
  uint32_t class_code;
  uint32_t class_mask;
  const char* what;
  bool required;
};

// A status port of a device the run needs, looked at once before the first write, read
// only: all ones there means that nothing answers, and the run is refused.
struct PresentPort {
  uint16_t port;
  const char* what;  // "the EC"
};

// Bits of an I/O port that the running kernel owns and a program changes on its way.
struct KeptBits {
  uint16_t port;
  uint8_t mask;
};

struct HardwareNeeds {
  // Ports the program uses; they are claimed (and locked) before the first access.
  std::vector<PortRange> ports;
  // Ports whose kernel owners refuse the run unless acknowledged.
  std::vector<PortRange> checked_ports;
  // PCI functions whose drivers refuse the run unless acknowledged, and whose register
  // windows the program may reach.
  std::vector<PciFunction> functions;
  // The chipset's power-management I/O block (found through PMBASE of the LPC bridge):
  // the bytes from this offset on, when pm_bytes is not 0.
  uint16_t pm_offset = 0;
  uint16_t pm_bytes = 0;
  // Those bytes are one 32-bit register that takes doubleword cycles only (SMI_EN on
  // q35's ICH9, where a byte cycle reads 0 and is dropped).
  bool pm_dword_register = false;
  // Bits of ports that the kernel owns and the program changes on its way, put back as
  // found when it ends: the 8259's masks of IRQ1 and IRQ12. A run's normal end leaves IRQ1
  // unmasked for the BIOS keyboard, while a kernel that takes its interrupts through an
  // IO-APIC keeps the legacy PIC masked.
  std::vector<KeptBits> kept_bits;
  // The 8042's command byte, put back as found when the program ends: a byte sent to the
  // mouse (command 0xD4) also clears the mouse interface's disable bit, on q35's
  // controller as on many others, and a run never sets it again.
  bool keep_kbc_command_byte = false;
  // The PM block's bytes that a child program the run starts writes (from this offset on,
  // when child_pm_bytes is not 0): locked, never reached, for the whole run, so that no
  // other run writes them meanwhile; the child reaches them through this run's port device.
  uint16_t child_pm_offset = 0;
  uint16_t child_pm_bytes = 0;
  std::vector<KeptConfig> kept_config;
  std::vector<ExpectedFunction> expected_functions;
  std::vector<PresentPort> present_ports;
};
