#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "platform/hardware_resources.h"
#include "platform/hardware_root.h"

namespace platform {

using ::KeptConfig;

// Configuration registers that belong to the machine's firmware and that a program
// changes on its way (HardwareNeeds::kept_config: the LPC bridge's decode windows): saved
// as found, from the function's sysfs config file, just before the program's first write
// to any of them, and put back as found when the run ends. Its own accesses go straight to
// the config file, outside the program's trace; what it puts back is said through the
// notice.
//
// Put back are the registers as the program wrote them: each span the program wrote
// inside the kept bytes (its offset and width) whose bytes now differ from those found is
// written back with one write of that width, the found bytes in it. The chipset took those
// cycles from the program, and its decode registers are 16- and 32-bit registers (the
// ICH's I/O decode ranges and enables at 0x80 and 0x82, a generic range's base and mask at
// 0x84): a register written back in bytes would pass through halves of a decode window
// that neither the firmware nor the program set. Spans inside a wider one are covered by
// it. Bytes the program never wrote are not written.
class KeptConfigState {
 public:
  KeptConfigState(HardwareRoot root, std::vector<KeptConfig> kept, HardwareNotice notice);
  // Puts back what PutBack has not yet.
  ~KeptConfigState();
  KeptConfigState(const KeptConfigState&) = delete;
  KeptConfigState& operator=(const KeptConfigState&) = delete;

  // Before the program writes width_bytes at offset of function's configuration space.
  void BeforeWrite(const PciFunction& function, uint32_t offset, unsigned width_bytes);
  // Puts back what differs from what was found; once, later calls do nothing (and later
  // writes are no longer followed).
  void PutBack();

 private:
  struct Span {
    uint32_t offset;
    unsigned width;
    bool operator==(const Span&) const = default;
  };
  struct Kept {
    KeptConfig config;
    std::optional<std::vector<uint8_t>> found;  // the kept bytes as the run found them
    std::vector<Span> written;                   // what the program wrote in them, in order
  };

  // The function's config file, opened for reading and writing on first use; -1 when it
  // cannot be.
  int ConfigFile(const PciFunction& function);
  void PutBack(Kept& kept);

  HardwareRoot root_;
  HardwareNotice notice_;
  std::vector<Kept> kept_;
  std::map<PciFunction, int> files_;
  bool put_back_ = false;
};

}  // namespace platform
