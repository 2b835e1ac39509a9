#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>

#include "common/port_forwarding.h"
#include "platform/hardware_resources.h"
#include "platform/hardware_root.h"

namespace platform {

// PCI configuration mechanism #1 as the programs speak it (a 32-bit write of
// CONFIG_ADDRESS, then CONFIG_DATA), carried out by the kernel: the register that the
// address selects is read or written in the function's sysfs config file
// (ROOT/sys/bus/pci/devices/0000:BB:DD.F/config), at the width of the access. Every other
// port is passed on to ports.
//
// - A 32-bit write to 0xCF8 latches the address; a 32-bit read of 0xCF8 gives it back.
// - With the address's enable bit (31) set, an access of 1, 2 or 4 bytes at 0xCFC-0xCFF
//   that stays within the four data ports reaches the config file at
//   (register & 0xFC) + (port - 0xCFC), with that width, little-endian.
// - A function that is not there reads all ones and takes no writes, as on the bus.
// - Anything else touching 0xCF8-0xCFF (other widths or ports, the enable bit clear, an
//   access running past 0xCFF) reaches nothing and reads all ones; in particular no byte
//   is ever written to 0xCF9, the chipset's reset control register.
// Bits 11:8 of the address (extended registers on some chipsets) are not used.
class KernelPciConfigIo : public PortForwarding<KernelPciConfigIo> {
 public:
  KernelPciConfigIo(PortIo& ports, HardwareRoot root, HardwareNotice notice = {});
  ~KernelPciConfigIo() override;

  // Called before a write of width_bytes reaches offset of function's config file; the
  // write goes ahead only when it gives true (the backend saves registers it puts back
  // later, and drops writes to functions the run leaves alone).
  using WriteHook =
      std::function<bool(const PciFunction& function, uint32_t offset, unsigned width_bytes)>;
  void SetBeforeWrite(WriteHook hook) { before_write_ = std::move(hook); }
  KernelPciConfigIo(const KernelPciConfigIo&) = delete;
  KernelPciConfigIo& operator=(const KernelPciConfigIo&) = delete;


 private:
  friend PortForwarding<KernelPciConfigIo>;
  template <typename T>
  T Read(uint16_t port);
  template <typename T>
  void Write(uint16_t port, T value);
  // The config file offset that an access at a data port reaches; nothing when it reaches
  // no register.
  std::optional<uint32_t> DataOffset(uint16_t port, unsigned width_bytes) const;
  // The config file of the latched function, opened on first use; -1 when the function
  // is not there.
  int ConfigFile();
  void ReportFailure(const std::string& line);

  PortIo& ports_;
  HardwareRoot root_;
  HardwareNotice notice_;
  WriteHook before_write_;
  uint32_t config_address_ = 0;
  std::map<PciFunction, int> config_files_;
  bool failure_reported_ = false;
};

}  // namespace platform

// Its overrides are made in its .cpp, where Read and Write are: other files use those.
extern template class PortForwarding<platform::KernelPciConfigIo>;
