#include "common/pci_config.h"

uint32_t PciRead32(PortIo& io, uint32_t address) {
  io.Out32(CONFIG_ADDRESS, address);
  return io.In32(CONFIG_DATA);
}

void PciWrite32(PortIo& io, uint32_t address, uint32_t value) {
  io.Out32(CONFIG_ADDRESS, address);
  io.Out32(CONFIG_DATA, value);
}

// A word write reaches the two bytes of the register that the address's low bits name.
void PciWrite16(PortIo& io, uint32_t address, uint16_t value) {
  io.Out32(CONFIG_ADDRESS, address & ~3u);
  io.Out16(static_cast<uint16_t>(CONFIG_DATA + (address & 2u)), value);
}
