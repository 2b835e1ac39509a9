#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/phys_mem.h"
#include "platform/hardware_resources.h"
#include "platform/hardware_root.h"

namespace platform {

// Physical memory as far as the run may touch it: the register windows (memory BARs) of
// the PCI functions it names, each mapped through the kernel's file for that BAR
// (ROOT/sys/bus/pci/devices/0000:BB:DD.F/resourceN). The windows' bases and sizes come
// from the function's "resource" file. An access anywhere else, or one that runs past its
// window's end or is not aligned to its width, reaches nothing: it reads all ones, its
// write is dropped, and the first such access is reported through the notice. The
// machine's memory at large (dev/mem) is never opened.
//
// The registers take doubleword cycles only (see hardware_dword.h): a doubleword access is
// one volatile load or store; a byte or word access is carried out on the doubleword that
// holds it, one load, and for a write one store of that doubleword with the bytes
// replaced.
class PciWindowMem : public PhysMem {
 public:
  struct Window {
    PciFunction function;
    unsigned bar;
    uint32_t base;
    uint32_t size;
  };

  // Maps every memory BAR of functions below 4 GiB. A function that is not there has no
  // windows. Nothing and a one-line reason when a BAR that is there cannot be mapped (a
  // driver holding the function keeps its BARs from user space).
  [[nodiscard]] static std::unique_ptr<PciWindowMem> Open(const HardwareRoot& root,
                                                          const std::vector<PciFunction>& functions,
                                                          HardwareNotice notice,
                                                          std::string* error);
  ~PciWindowMem() override;
  PciWindowMem(const PciWindowMem&) = delete;
  PciWindowMem& operator=(const PciWindowMem&) = delete;

  std::vector<Window> Windows() const;

  uint8_t Read8(uint32_t address) override;
  void Write8(uint32_t address, uint8_t value) override;
  uint16_t Read16(uint32_t address);
  uint32_t Read32(uint32_t address);
  void Write16(uint32_t address, uint16_t value);
  void Write32(uint32_t address, uint32_t value);

 private:
  struct Mapping {
    Window window;
    void* map;
    size_t map_length;
    volatile uint8_t* registers;  // the window's first byte inside the map
  };

  explicit PciWindowMem(HardwareNotice notice) : notice_(std::move(notice)) {}
  // Where an access lands; nullptr (and the first refusal reported) outside every window.
  volatile uint8_t* Locate(uint32_t address, unsigned width_bytes, bool write);
  template <typename T>
  T Read(uint32_t address);
  template <typename T>
  void Write(uint32_t address, T value);

  HardwareNotice notice_;
  std::vector<Mapping> mappings_;
  bool refusal_reported_ = false;
};

}  // namespace platform
