/*
 * Identifies a PCI function from the first 20 bytes of its config file and compares its class with
 * an expected one. ReadPciFunctionIdentity starts from an absent identity and sets present only
 * once the header is long enough and has a real vendor; IsExpected and PciIdentityText rely on
 * that flag before using the other fields.
 */
#include "platform/hardware_pci_identity.h"

#include <cstdio>
#include <optional>

namespace platform {

namespace {

// Offsets in the configuration header (type 0 and 1 alike for these).
constexpr size_t PCI_VENDOR_ID = 0x00;
constexpr size_t PCI_DEVICE_ID = 0x02;
constexpr size_t PCI_CLASS_REVISION = 0x08;  // revision, then programming interface, subclass, base class
constexpr size_t PCI_BAR0 = 0x10;
constexpr size_t kHeaderBytes = 0x14;

// Does no bounds check: the caller makes sure that offset + width lies within bytes.
uint32_t Little(const std::string& bytes, size_t offset, unsigned width) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width; ++i)
    value |= uint32_t{static_cast<uint8_t>(bytes[offset + i])} << (8 * i);
  return value;
}

// 0xFEB00004 gives kMemory64 at 0xFEB00000, and 0xE001 gives kIo at 0xE000. For a 64-bit BAR the
// address is the low half only.
BarKind KindOf(uint32_t bar, uint32_t& address) {
  if ((bar & 0x1u) != 0) {
    address = bar & 0xFFFFFFFCu;
    return address == 0 ? BarKind::kUnassigned : BarKind::kIo;
  }
  address = bar & 0xFFFFFFF0u;
  if (address == 0) return BarKind::kUnassigned;
  switch ((bar >> 1) & 0x3u) {
    case 0: return BarKind::kMemory32;
    case 2: return BarKind::kMemory64;
    default: return BarKind::kOther;
  }
}

}  // namespace

PciFunctionIdentity ReadPciFunctionIdentity(const HardwareRoot& root, const PciFunction& function) {
  PciFunctionIdentity identity;
  identity.function = function;
  const std::optional<std::string> header = root.ReadText(PciFunctionPath(function, "config"));
  if (!header || header->size() < kHeaderBytes) return identity;
  identity.vendor = static_cast<uint16_t>(Little(*header, PCI_VENDOR_ID, 2));
  identity.device = static_cast<uint16_t>(Little(*header, PCI_DEVICE_ID, 2));
  if (identity.vendor == 0xFFFF) return identity;
  identity.present = true;
  // The shift drops the revision: 0x0C030002 becomes class 0x0C0300.
  identity.class_code = Little(*header, PCI_CLASS_REVISION, 4) >> 8;
  identity.bar0 = Little(*header, PCI_BAR0, 4);
  identity.bar0_kind = KindOf(identity.bar0, identity.bar0_address);
  return identity;
}

bool IsExpected(const PciFunctionIdentity& identity, const ExpectedFunction& expected) {
  // Both sides are masked, so class bits outside class_mask do not matter, and a zero mask accepts
  // any present function.
  return identity.present &&
         (identity.class_code & expected.class_mask) == (expected.class_code & expected.class_mask);
}

std::string PciIdentityText(const PciFunctionIdentity& identity) {
  if (!identity.present) return "nothing";
  char text[40];
  std::snprintf(text, sizeof text, "%04x:%04x (class %06x)", identity.vendor, identity.device,
                identity.class_code);
  return text;
}

}  // namespace platform
