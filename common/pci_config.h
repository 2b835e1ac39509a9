#pragma once
#include <cstdint>

#include "common/port_io.h"

// PCI configuration mechanism #1: a 32-bit address written to CONFIG_ADDRESS selects a
// function's register, which CONFIG_DATA then reads or writes.
constexpr uint16_t CONFIG_ADDRESS = 0xCF8;
constexpr uint16_t CONFIG_DATA = 0xCFC;

constexpr uint32_t PciConfigAddress(uint32_t bus, uint32_t device, uint32_t function,
                                    uint32_t reg) {
  return 0x80000000u + bus * 0x10000u + device * 0x800u + function * 0x100u + reg;
}

uint32_t PciRead32(PortIo& io, uint32_t address);
void PciWrite32(PortIo& io, uint32_t address, uint32_t value);
void PciWrite16(PortIo& io, uint32_t address, uint16_t value);
