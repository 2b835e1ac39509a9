#pragma once
#include <cstdint>

namespace platform {

// Registers that take only whole doubleword cycles. On q35, the reference chipset, the
// EHCI controllers drop a byte or word cycle to their operational registers (a read gives
// 0, a write is lost; EHCI defines those registers for doubleword accesses only), and the
// ICH9 power-management block does the same at SMI_EN. The programs change these
// registers a byte at a time, so the backend carries a narrower access out on the
// doubleword that holds it: the bytes are taken from one doubleword read, and a write is
// that read with the bytes replaced, written back whole.
//
// The other bytes go back as they were read. A write-1-to-clear bit set in them is thereby
// cleared as well; PORTSC's change bits all lie in its low byte, the byte portmute writes,
// and SMI_EN has none.

// The sizeof(T) bytes from byte lane (0-3) on; the access lies inside the doubleword.
template <typename T>
constexpr T DwordBytes(uint32_t dword, unsigned lane) {
  return static_cast<T>(dword >> (8 * lane));
}

// dword with its sizeof(T) bytes from byte lane on replaced by value.
template <typename T>
constexpr uint32_t DwordWithBytes(uint32_t dword, unsigned lane, T value) {
  const uint64_t mask = ((uint64_t{1} << (8 * sizeof(T))) - 1) << (8 * lane);
  return static_cast<uint32_t>((dword & ~mask) | (uint64_t{value} << (8 * lane)));
}

}  // namespace platform
