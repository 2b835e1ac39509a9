#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace sim {

class Notebook;
class PassThroughPort;

// The gates a served root can be made to fail, as `serve-root --fail` names them.
inline constexpr const char* kServedGates[] = {"rights", "lockdown", "battery", "i8042",
                                               "acpi-ec"};

// A system root as the real-machine backend reads it (proc, sys, dev/port), its hardware
// files served live from a notebook's devices:
//   dev/port                 a read or write of N bytes at offset P: N byte cycles on the
//                            notebook's bus at ports P..P+N-1;
//   sys/bus/pci/devices/0000:BB:DD.F/
//     config                 configuration reads and writes of the function, as the kernel
//                            makes them (mechanism #1 cycles at 0xCF8/0xCFC, each as wide
//                            as the aligned piece of the access, the address put back);
//     resource               the BARs as the kernel lists them (start, end, flags);
//     resourceN              a memory BAR's registers, for a mapping: served from a snapshot
//                            read at the first fault, and only the bytes that changed
//                            written back;
//     vendor, device, class  the function's identity;
//   and gate files describing a machine that passes every gate (root with CAP_SYS_RAWIO,
//   no lockdown, no driver on the ports, no i8042 handler, on mains), each of the gates in
//   failing made to fail instead.
// The notebook's clock follows real time while it serves: before each cycle it is moved to
// the real time elapsed since serving began, when it is behind, so that the devices'
// timers run as on a machine. Paths are relative to the root, without a leading slash.
class ServedRoot {
 public:
  using RealClock = std::function<uint64_t()>;  // microseconds, monotonic
  ServedRoot(Notebook& notebook, const std::set<std::string>& failing, RealClock real_us);
  // A root of dev/port alone, for a machine whose own /proc and /sys stand beside it: a
  // cycle at one of the notebook's ports goes to its devices, any other to the machine's
  // port file, as pass_through routes it.
  ServedRoot(Notebook& notebook, PassThroughPort& pass_through, RealClock real_us);

  struct Entry {
    bool directory = false;
    uint64_t size = 0;
    mode_t mode = 0;         // permission bits
    bool direct_io = false;  // served without the page cache
  };
  [[nodiscard]] std::optional<Entry> Stat(const std::string& path) const;
  // The names in a directory; nullopt when path is none.
  [[nodiscard]] std::optional<std::vector<std::string>> List(const std::string& path) const;
  // A file is opened: a register window forgets its snapshot, as the page cache does.
  void Opened(const std::string& path);
  // Bytes done, or a negative errno.
  [[nodiscard]] long Read(const std::string& path, uint64_t offset, uint8_t* buffer, size_t size);
  [[nodiscard]] long Write(const std::string& path, uint64_t offset, const uint8_t* data,
                           size_t size);

  // The functions served, as 0000:BB:DD.F.
  [[nodiscard]] std::vector<std::string> Functions() const;

  // The notebook's clock moved to the real time elapsed, as before a cycle: the devices
  // carry out what they were last given (the EC takes a command written as the last cycle
  // of a run, as it does on a machine without being polled again).
  void CatchUp() { FollowRealTime(); }

 private:
  enum class Kind { kText, kPort, kConfig, kResource, kWindow, kIdentity };
  struct File {
    Kind kind = Kind::kText;
    std::string text;         // kText
    uint32_t bdf = 0;         // kConfig, kResource, kWindow, kIdentity
    unsigned bar = 0;         // kWindow
    unsigned identity = 0;    // kIdentity: the config offset and width of the value
    unsigned identity_width = 0;
  };
  struct Bar {
    bool memory = false;
    bool io = false;
    uint32_t size = 0;
  };
  struct Window {
    std::vector<uint8_t> snapshot;
    std::vector<bool> known;
  };

  void AddFile(const std::string& path, File file);
  void AddText(const std::string& path, std::string text) {
    AddFile(path, File{Kind::kText, std::move(text), 0, 0, 0, 0});
  }
  void AddFunction(uint32_t bdf);
  void LayOutGates(const std::set<std::string>& failing);
  void FollowRealTime();
  uint32_t ConfigCycleRead(uint32_t bdf, unsigned offset, unsigned width);
  void ConfigCycleWrite(uint32_t bdf, unsigned offset, unsigned width, uint32_t value);
  uint32_t BarBase(uint32_t bdf, unsigned bar);
  std::string ResourceText(uint32_t bdf);
  std::string IdentityText(const File& file);
  long ReadConfig(uint32_t bdf, uint64_t offset, uint8_t* buffer, size_t size);
  long WriteConfig(uint32_t bdf, uint64_t offset, const uint8_t* data, size_t size);
  long ReadWindow(const File& file, uint64_t offset, uint8_t* buffer, size_t size);
  long WriteWindow(const File& file, uint64_t offset, const uint8_t* data, size_t size);
  long PassThroughRead(uint16_t port, uint8_t* buffer, size_t size);
  long PassThroughWrite(uint16_t port, const uint8_t* data, size_t size);
  const File* Find(const std::string& path) const;

  Notebook& notebook_;
  PassThroughPort* pass_through_ = nullptr;
  RealClock real_us_;
  uint64_t start_real_us_ = 0;
  uint64_t start_virtual_us_ = 0;
  std::map<std::string, File> files_;
  std::map<std::string, std::set<std::string>> directories_;
  std::map<uint32_t, std::vector<Bar>> bars_;
  std::map<std::pair<uint32_t, unsigned>, Window> windows_;
};

// kestravo-sim serve-root DIR MOUNTPOINT: mounts the root served from the notebook in DIR
// (held as a run holds it) at MOUNTPOINT, an empty directory, with FUSE, and serves it on
// one thread until SIGTERM, SIGINT or an unmount (fusermount3 -u MOUNTPOINT); then saves
// the notebook. A line on out says when the root is mounted. Returns kestravo-sim's exit
// status.
int RunServeRoot(const std::string& dir, const std::string& mount_point,
                 const std::set<std::string>& failing, int busy_wait_ms, std::ostream& out,
                 std::ostream& err);

// kestravo-sim serve-root --pass-through PORTFILE DIR MOUNTPOINT: the same, the root holding
// dev/port alone, its cycles at the notebook's ports going to the notebook's devices and
// every other one to PORTFILE (a regular file or a character device, opened for reading
// and writing), as PassThroughPort says.
int RunServeRootPassThrough(const std::string& dir, const std::string& mount_point,
                            const std::string& port_file, int busy_wait_ms, std::ostream& out,
                            std::ostream& err);

}  // namespace sim
