/*
 * Serves a simulated notebook's ports, PCI functions and some system files as a FUSE tree laid out
 * like /dev, /proc and /sys. ServeRoot locks and opens the notebook, builds a ServedRoot over it,
 * mounts that and runs the loop. The FUSE callbacks turn paths into relative keys and call
 * ServedRoot, whose Read and Write choose a handler by the file's kind. Before a port,
 * configuration or window cycle on the notebook, its virtual clock is brought up to real time. The
 * constructors lay out the tree, and the notebook is saved after the unmount.
 */
#include "sim/tool/serve_root.h"

#define FUSE_USE_VERSION 35
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "sim/notebook.h"
#include "sim/notebook_lock.h"
#include "sim/tool/pass_through_port.h"
#include "sim/tool/sim_cli.h"

namespace sim {

namespace {

constexpr uint32_t kPortSpace = 0x10000;
constexpr uint32_t kConfigSpace = 256;
// PCI configuration goes through this pair of ports: a doubleword written to the first selects
// function and register, and the selected doubleword is then reached through the second.
constexpr uint16_t kConfigAddressPort = 0xCF8;
constexpr uint16_t kConfigDataPort = 0xCFC;
// Bit 31 of the address doubleword turns accesses to the data port into configuration cycles.
constexpr uint32_t kConfigEnable = 0x80000000u;
constexpr unsigned kBarCount = 6;
constexpr uint8_t kFirstBar = 0x10;
// The kernel's resource flags (linux/ioport.h).
constexpr uint64_t IORESOURCE_IO = 0x00000100u;
constexpr uint64_t IORESOURCE_MEM = 0x00000200u;
constexpr uint64_t IORESOURCE_PREFETCH = 0x00002000u;
constexpr uint64_t IORESOURCE_SIZEALIGN = 0x00040000u;
// The lines of a resource file of a function that is no bridge: six BARs, the ROM and the
// SR-IOV BARs.
constexpr unsigned kResourceLines = 13;

// Where functions may sit on a notebook: bus 0 (the chipset's) and bus 6 (a function
// behind a root port).
constexpr uint32_t kScannedBuses[] = {0, 6};

// The bus sits in bdf from bit 8 up, the device in bits 3-7 and the function in bits 0-2: 0x00FA
// becomes 0000:00:1f.2.
std::string FunctionName(uint32_t bdf) {
  char text[24];
  std::snprintf(text, sizeof text, "0000:%02x:%02x.%x", static_cast<unsigned>(bdf >> 8),
                static_cast<unsigned>((bdf >> 3) & 0x1Fu), static_cast<unsigned>(bdf & 0x7u));
  return text;
}

// A path without a slash has the empty string as its parent, which is the root's key in
// directories_: dev/port leads to dev, and dev to the empty string.
std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string Leaf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The monotonic clock does not step back when the time of day is set, so the differences
// FollowRealTime takes from it cannot wrap below zero.
uint64_t MonotonicUs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

bool Failing(const std::set<std::string>& failing, const char* gate) {
  return failing.count(gate) > 0;
}

}  // namespace

// Both clocks are read as a pair before the scan, because FollowRealTime maps real time onto
// virtual time through these two starting points.
ServedRoot::ServedRoot(Notebook& notebook, const std::set<std::string>& failing,
                       RealClock real_us)
    : notebook_(notebook), real_us_(std::move(real_us)) {
  start_real_us_ = real_us_();
  start_virtual_us_ = notebook_.Clock().NowUs();
  // The root is a directory from the start, under the empty key that Relative makes of a lone
  // slash.
  directories_[""];
  AddFile("dev/port", File{Kind::kPort, {}, 0, 0, 0, 0});
  for (uint32_t bus : kScannedBuses) {
    for (uint32_t device = 0; device < 32; ++device) {
      for (uint32_t function = 0; function < 8; ++function) {
        const uint32_t bdf = PciBdf(bus, device, function);
        // A vendor ID of 0xFFFF means that nothing answers there. Each function number is probed
        // by itself, whether or not function 0 of the device answered.
        if ((notebook_.Pci().QuietConfigRead(bdf, 0x00) & 0xFFFFu) != 0xFFFFu) AddFunction(bdf);
      }
    }
  }
  LayOutGates(failing);
}

// This tree holds dev/port alone: no functions are scanned and no gate files laid out, so bars_
// stays empty.
ServedRoot::ServedRoot(Notebook& notebook, PassThroughPort& pass_through, RealClock real_us)
    : notebook_(notebook), pass_through_(&pass_through), real_us_(std::move(real_us)) {
  start_real_us_ = real_us_();
  start_virtual_us_ = notebook_.Clock().NowUs();
  directories_[""];
  AddFile("dev/port", File{Kind::kPort, {}, 0, 0, 0, 0});
}

// Enters the file and then links each part of its path into the directory above, up to the root:
// for a/b/c, c goes into a/b, b into a, and a into the root. Adding a path again replaces its
// file.
void ServedRoot::AddFile(const std::string& path, File file) {
  files_[path] = std::move(file);
  std::string child = path;
  for (;;) {
    const std::string parent = Parent(child);
    directories_[parent].insert(Leaf(child));
    if (parent.empty()) break;
    child = parent;
  }
}

void ServedRoot::AddFunction(uint32_t bdf) {
  // The BARs' sizes, found once as the kernel finds them at boot: all ones written, the
  // writable bits read back, the BAR put back.
  std::vector<Bar> bars(kBarCount);
  for (unsigned i = 0; i < kBarCount; ++i) {
    const auto reg = static_cast<uint8_t>(kFirstBar + 4 * i);
    const uint32_t original = notebook_.Pci().QuietConfigRead(bdf, reg);
    notebook_.Pci().QuietConfigWrite(bdf, reg, 0xFFFFFFFFu);
    const uint32_t sized = notebook_.Pci().QuietConfigRead(bdf, reg);
    // The original value goes back before the result is judged, so a BAR skipped by the next line
    // is restored too.
    notebook_.Pci().QuietConfigWrite(bdf, reg, original);
    // Zero or all ones gives no usable size mask; the entry stays as constructed and gets no
    // window file.
    if (sized == 0 || sized == 0xFFFFFFFFu) continue;
    Bar& bar = bars[i];
    bar.io = (sized & 1u) != 0;
    bar.memory = !bar.io;
    // The low bits hold the BAR's type and not its address: two bits in an I/O BAR, four in a
    // memory BAR.
    const uint32_t mask = sized & (bar.io ? 0xFFFFFFFCu : 0xFFFFFFF0u);
    // The two's complement of the mask is the size: 0xFFFFF000 gives 0x1000. An I/O BAR may leave
    // its upper half zero, so the result is cut to 16 bits: mask 0x0000FFE0 gives 0xFFFF0020 and
    // then 0x20.
    bar.size = mask == 0 ? 0 : (~mask + 1u) & (bar.io ? 0xFFFFu : 0xFFFFFFFFu);
  }
  const std::string dir = "sys/bus/pci/devices/" + FunctionName(bdf) + "/";
  AddFile(dir + "config", File{Kind::kConfig, {}, bdf, 0, 0, 0});
  AddFile(dir + "resource", File{Kind::kResource, {}, bdf, 0, 0, 0});
  // The last two values are the configuration offset and the width in bytes that IdentityText
  // reads; the class is the three bytes from 0x09.
  AddFile(dir + "vendor", File{Kind::kIdentity, {}, bdf, 0, 0x00, 2});
  AddFile(dir + "device", File{Kind::kIdentity, {}, bdf, 0, 0x02, 2});
  AddFile(dir + "class", File{Kind::kIdentity, {}, bdf, 0, 0x09, 3});
  // A window file carries its BAR's own number, so numbers can be skipped: memory BARs 0 and 2
  // alone give resource0 and resource2.
  for (unsigned i = 0; i < kBarCount; ++i) {
    if (!bars[i].memory || bars[i].size == 0) continue;
    AddFile(dir + "resource" + std::to_string(i), File{Kind::kWindow, {}, bdf, i, 0, 0});
  }
  // The move comes last because the loop above still reads the sizes. Stat and the window handlers
  // look them up here for as long as the root is served.
  bars_[bdf] = std::move(bars);
}

// Lays out fixed texts, written once and not recomputed during the run. A name in failing switches
// its file to the state in which that gate fails; a name that no test here mentions changes
// nothing.
void ServedRoot::LayOutGates(const std::set<std::string>& failing) {
  // The failing text shows user 1000 with no effective capability, the other one root with bits 0
  // to 40 all set.
  AddText("proc/self/status",
          Failing(failing, "rights")
              ? "Name:\tkestravo\nUid:\t1000\t1000\t1000\t1000\nGid:\t1000\t1000\t1000\t1000\n"
                "CapEff:\t0000000000000000\n"
              : "Name:\tkestravo\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n"
                "CapEff:\t000001ffffffffff\n");
  // The brackets mark the lockdown mode in force.
  AddText("sys/kernel/security/lockdown", Failing(failing, "lockdown")
                                               ? "none [integrity] confidentiality\n"
                                               : "[none] integrity confidentiality\n");
  std::string ioports =
      "0000-0cf7 : PCI Bus 0000:00\n"
      "  0020-0021 : pic1\n"
      "  0060-0060 : keyboard\n";
  // The two controller ports are added in separate steps because the keyboard's 0x64 lies between
  // them and the list runs in ascending order.
  if (Failing(failing, "acpi-ec"))
    ioports +=
        "  0062-0062 : PNP0C09:00\n"
        "    0062-0062 : EC data\n";
  ioports += "  0064-0064 : keyboard\n";
  if (Failing(failing, "acpi-ec"))
    ioports +=
        "  0066-0066 : PNP0C09:00\n"
        "    0066-0066 : EC cmd\n";
  ioports += "0cf8-0cff : PCI conf1\n";
  AddText("proc/ioports", ioports);
  std::string interrupts =
      "            CPU0       \n"
      "   0:         16   IO-APIC    2-edge      timer\n";
  if (Failing(failing, "i8042"))
    interrupts +=
        "   1:          9   IO-APIC    1-edge      i8042\n"
        "  12:        144   IO-APIC   12-edge      i8042\n";
  AddText("proc/interrupts", interrupts);
  // One flag moves both supplies together: the mains go offline as a discharging battery appears.
  // Otherwise there is no BAT0 directory at all.
  const bool battery = Failing(failing, "battery");
  AddText("sys/class/power_supply/AC/type", "Mains\n");
  AddText("sys/class/power_supply/AC/online", battery ? "0\n" : "1\n");
  if (battery) {
    AddText("sys/class/power_supply/BAT0/type", "Battery\n");
    AddText("sys/class/power_supply/BAT0/present", "1\n");
    AddText("sys/class/power_supply/BAT0/status", "Discharging\n");
  }
  AddText("sys/class/dmi/id/sys_vendor", "kestravo-sim\n");
  AddText("sys/class/dmi/id/product_name", notebook_.GetProfile().project + "\n");
  AddText("sys/class/dmi/id/chassis_type", "10\n");  // a notebook
}

// The names come from bars_, so a pass-through root returns an empty list.
std::vector<std::string> ServedRoot::Functions() const {
  std::vector<std::string> names;
  for (const auto& [bdf, bars] : bars_) names.push_back(FunctionName(bdf));
  return names;
}

const ServedRoot::File* ServedRoot::Find(const std::string& path) const {
  const auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

// Directories are looked up first, and an unknown path gives nullopt. The last value of an Entry
// asks for direct I/O, which passes each read on with the program's own offset and length, as
// ports with side effects need. Windows go without it because a shared mapping works on cached
// pages.
std::optional<ServedRoot::Entry> ServedRoot::Stat(const std::string& path) const {
  if (directories_.count(path) > 0) return Entry{true, 0, 0755, false};
  const File* file = Find(path);
  if (file == nullptr) return std::nullopt;
  switch (file->kind) {
    case Kind::kText:
      return Entry{false, file->text.size(), 0444, true};
    case Kind::kIdentity:
      // A nominal page, not the length of the text: the text is composed on reading, and the read
      // ends where it does.
      return Entry{false, 4096, 0444, true};
    case Kind::kPort:
      return Entry{false, kPortSpace, 0600, true};
    case Kind::kConfig:
      return Entry{false, kConfigSpace, 0644, true};
    case Kind::kResource:
      return Entry{false, 4096, 0444, true};
    case Kind::kWindow:
      return Entry{false, bars_.at(file->bdf)[file->bar].size, 0600, false};
  }
  return std::nullopt;
}

// A path that names a file gives nullopt just as an unknown one does; an empty vector would mean a
// directory without entries.
std::optional<std::vector<std::string>> ServedRoot::List(const std::string& path) const {
  const auto it = directories_.find(path);
  if (it == directories_.end()) return std::nullopt;
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

// Forgets what was read of a window, so that the next access fetches it from the device again.
// Snapshots belong to a function and BAR, not to one open file, so a new open renews the window
// for all its users.
void ServedRoot::Opened(const std::string& path) {
  const File* file = Find(path);
  if (file != nullptr && file->kind == Kind::kWindow) windows_.erase({file->bdf, file->bar});
}

// Moves the virtual clock forward by the real time that has passed and never back. Started at
// virtual 5000 and real 100, a call at real 350 aims at 5250; a clock at 5200 advances by 50, and
// one already at 5300 is left alone.
void ServedRoot::FollowRealTime() {
  VirtualClock& clock = notebook_.Clock();
  const uint64_t target = start_virtual_us_ + (real_us_() - start_real_us_);
  if (clock.NowUs() < target) clock.Advance(target - clock.NowUs());
}

// Makes the two cycles a program would make itself: bdf 0x00FA, offset 0x42, width 2 writes
// 0x8000FA40 to 0xCF8 and reads a word from 0xCFE. The piece must not cross a doubleword, or the
// data port would run past 0xCFF.
uint32_t ServedRoot::ConfigCycleRead(uint32_t bdf, unsigned offset, unsigned width) {
  PortIo& io = notebook_.Io();
  PciHost& pci = notebook_.Pci();
  const uint32_t saved = pci.ConfigAddress();
  FollowRealTime();
  io.Out32(kConfigAddressPort, kConfigEnable | bdf << 8 | (offset & 0xFCu));
  FollowRealTime();
  const auto port = static_cast<uint16_t>(kConfigDataPort + (offset & 3u));
  const uint32_t value = width == 1 ? io.In8(port) : width == 2 ? io.In16(port) : io.In32(port);
  // A program may be using the address port itself through dev/port; putting its value back keeps
  // this access from redirecting that program's next data cycle.
  pci.SetConfigAddress(saved);
  return value;
}

// A narrow write goes out as a narrow cycle, with no read and merge of the whole doubleword.
// Neighbouring registers are thus not written back, which matters where writing a one clears a
// bit.
void ServedRoot::ConfigCycleWrite(uint32_t bdf, unsigned offset, unsigned width, uint32_t value) {
  PortIo& io = notebook_.Io();
  PciHost& pci = notebook_.Pci();
  const uint32_t saved = pci.ConfigAddress();
  FollowRealTime();
  io.Out32(kConfigAddressPort, kConfigEnable | bdf << 8 | (offset & 0xFCu));
  FollowRealTime();
  const auto port = static_cast<uint16_t>(kConfigDataPort + (offset & 3u));
  if (width == 1) {
    io.Out8(port, static_cast<uint8_t>(value));
  } else if (width == 2) {
    io.Out16(port, static_cast<uint16_t>(value));
  } else {
    io.Out32(port, value);
  }
  pci.SetConfigAddress(saved);
}

// The pieces the kernel cuts a configuration access into: a byte to reach an even
// offset, a word to reach a doubleword, doublewords, then a word and a byte.
namespace {
// Offset 5 and size 8 give a byte at 5, a word at 6, a doubleword at 8 and a byte at 12, with done
// at 0, 1, 3 and 7. No piece crosses a doubleword, as the configuration cycles require, and size 0
// gives no piece.
template <typename Piece>
void ForEachPiece(uint64_t offset, size_t size, Piece&& piece) {
  auto at = static_cast<unsigned>(offset);
  size_t left = size;
  size_t done = 0;
  auto take = [&](unsigned width) {
    // The piece is handed its position before the counters move on, so done is its index in the
    // caller's buffer.
    piece(at, width, done);
    at += width;
    left -= width;
    done += width;
  };
  if ((at & 1u) != 0 && left >= 1) take(1);
  if ((at & 3u) == 2 && left >= 2) take(2);
  while (left >= 4) take(4);
  if (left >= 2) take(2);
  if (left >= 1) take(1);
}
}  // namespace

long ServedRoot::ReadConfig(uint32_t bdf, uint64_t offset, uint8_t* buffer, size_t size) {
  if (offset >= kConfigSpace) return 0;
  // The access ends with the 256 bytes: 8 bytes asked for at 0xFE become 2, and the shorter count
  // is returned.
  size = std::min<size_t>(size, kConfigSpace - offset);
  ForEachPiece(offset, size, [&](unsigned at, unsigned width, size_t done) {
    const uint32_t value = ConfigCycleRead(bdf, at, width);
    // The lowest byte of the value belongs to the lowest offset.
    for (unsigned i = 0; i < width; ++i) buffer[done + i] = static_cast<uint8_t>(value >> (8 * i));
  });
  return static_cast<long>(size);
}

long ServedRoot::WriteConfig(uint32_t bdf, uint64_t offset, const uint8_t* data, size_t size) {
  if (offset >= kConfigSpace) return 0;
  size = std::min<size_t>(size, kConfigSpace - offset);
  ForEachPiece(offset, size, [&](unsigned at, unsigned width, size_t done) {
    uint32_t value = 0;
    // Bytes 0x34, 0x12 make the word 0x1234, the reverse of how ReadConfig splits it.
    for (unsigned i = 0; i < width; ++i) value |= uint32_t{data[done + i]} << (8 * i);
    ConfigCycleWrite(bdf, at, width, value);
  });
  return static_cast<long>(size);
}

// The base is read from the register at each use and not remembered, since a program can move a
// BAR through the config file while the root is served.
uint32_t ServedRoot::BarBase(uint32_t bdf, unsigned bar) {
  const uint32_t value =
      notebook_.Pci().QuietConfigRead(bdf, static_cast<uint8_t>(kFirstBar + 4 * bar));
  return value & ((value & 1u) != 0 ? 0xFFFFFFFCu : 0xFFFFFFF0u);
}

// Composed afresh for each read, so that a moved BAR shows its present place. A memory BAR of
// 0x1000 bytes at 0xF0000000 without the prefetch bit gives the end 0xF0000FFF, which is
// inclusive, and the flags 0x40200. Lines past the six BARs stay all zero.
std::string ServedRoot::ResourceText(uint32_t bdf) {
  std::string text;
  const std::vector<Bar>& bars = bars_.at(bdf);
  for (unsigned line = 0; line < kResourceLines; ++line) {
    uint64_t start = 0, end = 0, flags = 0;
    if (line < kBarCount && bars[line].size != 0) {
      const Bar& bar = bars[line];
      start = BarBase(bdf, line);
      // BarBase has masked off the type bits, so the register is read again for bit 3, which marks
      // prefetchable memory.
      const uint32_t value =
          notebook_.Pci().QuietConfigRead(bdf, static_cast<uint8_t>(kFirstBar + 4 * line));
      flags = (bar.io ? IORESOURCE_IO : IORESOURCE_MEM) | IORESOURCE_SIZEALIGN |
              (!bar.io && (value & 0x8u) != 0 ? IORESOURCE_PREFETCH : 0);
      // An unassigned BAR is listed as the kernel lists it: all zero.
      if (start == 0) {
        flags = 0;
      } else {
        end = start + bar.size - 1;
      }
    }
    // A row takes 57 characters, three numbers of 18 and a separator after each, and a terminating
    // zero.
    char row[64];
    std::snprintf(row, sizeof row, "0x%016" PRIx64 " 0x%016" PRIx64 " 0x%016" PRIx64 "\n", start,
                  end, flags);
    text += row;
  }
  return text;
}

// Cuts a field out of two neighbouring doublewords, so one that crosses their boundary would still
// come out whole. For the class, offset 0x09 and width 3, it reads from 0x08, shifts by 8 bits and
// keeps 24: 0x02000001 there gives 0x020000. Two digits a byte keep the leading zeros.
std::string ServedRoot::IdentityText(const File& file) {
  PciHost& pci = notebook_.Pci();
  const auto reg = static_cast<uint8_t>(file.identity & 0xFCu);
  const uint64_t wide = uint64_t{pci.QuietConfigRead(file.bdf, reg)} |
                        uint64_t{pci.QuietConfigRead(file.bdf, static_cast<uint8_t>(reg + 4))} << 32;
  const uint64_t value =
      (wide >> (8 * (file.identity & 3u))) & ((uint64_t{1} << (8 * file.identity_width)) - 1);
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*" PRIx64 "\n", static_cast<int>(2 * file.identity_width),
                value);
  return text;
}

// Answers for a mapped page. Each byte comes from the bus once and from the snapshot afterwards,
// until Opened drops it; WriteWindow needs that record to tell which bytes the program changed.
long ServedRoot::ReadWindow(const File& file, uint64_t offset, uint8_t* buffer, size_t size) {
  const uint32_t length = bars_.at(file.bdf)[file.bar].size;
  if (offset >= length) return 0;
  size = std::min<size_t>(size, length - offset);
  Window& window = windows_[{file.bdf, file.bar}];
  // The length is above zero here, as the offset test has passed, so an empty snapshot means a new
  // window. The 0xFF is filler: known decides whether a byte holds a value from the device.
  if (window.snapshot.empty()) {
    window.snapshot.assign(length, 0xFF);
    window.known.assign(length, false);
  }
  const uint32_t base = BarBase(file.bdf, file.bar);
  for (size_t i = 0; i < size; ++i) {
    const size_t at = static_cast<size_t>(offset) + i;
    // The page the kernel asks for is read once, as the mapping's first fault reads it;
    // these reads are not the program's cycles and stay out of the trace.
    if (!window.known[at]) {
      FollowRealTime();
      window.snapshot[at] = notebook_.RawBus().Read8(base + static_cast<uint32_t>(at));
      window.known[at] = true;
    }
    buffer[i] = window.snapshot[at];
  }
  return static_cast<long>(size);
}

// With a snapshot of 10 20 30 and a page coming back as 10 21 30, the second byte alone is
// written. A byte not yet known has nothing to be compared with and is written whatever its value.
long ServedRoot::WriteWindow(const File& file, uint64_t offset, const uint8_t* data,
                             size_t size) {
  const uint32_t length = bars_.at(file.bdf)[file.bar].size;
  if (offset >= length) return 0;
  size = std::min<size_t>(size, length - offset);
  Window& window = windows_[{file.bdf, file.bar}];
  if (window.snapshot.empty()) {
    window.snapshot.assign(length, 0xFF);
    window.known.assign(length, false);
  }
  // The base is taken once for the whole call, so all its bytes go to the same placement of the
  // BAR.
  const uint32_t base = BarBase(file.bdf, file.bar);
  PhysMem& mem = notebook_.Mem();
  for (size_t i = 0; i < size; ++i) {
    const size_t at = static_cast<size_t>(offset) + i;
    // The page comes back whole when the mapping goes: only the bytes the program changed
    // are its writes.
    if (window.known[at] && window.snapshot[at] == data[i]) continue;
    FollowRealTime();
    mem.Write8(base + static_cast<uint32_t>(at), data[i]);
    // The snapshot follows the write, so that the same page coming back a second time does not
    // repeat it.
    window.snapshot[at] = data[i];
    window.known[at] = true;
  }
  return static_cast<long>(size);
}

// A run of the machine's ports goes to its port file in one access; each of the notebook's
// ports is a byte cycle of its own on the notebook's bus. Where the run stops is decided
// before its access: the bridge's registers move only by a configuration write, which is a
// byte of its own.
long ServedRoot::PassThroughRead(uint16_t port, uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    const auto at = static_cast<uint16_t>(port + done);
    if (pass_through_->NotebookPort(at)) {
      FollowRealTime();
      buffer[done++] = notebook_.Io().In8(at);
      continue;
    }
    size_t run = 1;
    while (done + run < size && !pass_through_->NotebookPort(static_cast<uint16_t>(at + run)))
      ++run;
    const long got = pass_through_->MachineRead(at, buffer + done, run);
    // An error is returned when nothing has been read yet; after that the bytes already in the
    // buffer are reported instead.
    if (got < 0) return done > 0 ? static_cast<long>(done) : got;
    done += static_cast<size_t>(got);
    // A short run ends the call with what there is. Without this a count of 0 would leave done
    // unchanged and the loop would not end.
    if (static_cast<size_t>(got) < run) break;
  }
  return static_cast<long>(done);
}

// Splits and counts as PassThroughRead does. Each port's owner is asked for when the loop reaches
// it, after the notebook bytes before it have been written, so a change they made is taken into
// account.
long ServedRoot::PassThroughWrite(uint16_t port, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const auto at = static_cast<uint16_t>(port + done);
    if (pass_through_->NotebookPort(at)) {
      FollowRealTime();
      notebook_.Io().Out8(at, data[done++]);
      continue;
    }
    size_t run = 1;
    while (done + run < size && !pass_through_->NotebookPort(static_cast<uint16_t>(at + run)))
      ++run;
    const long put = pass_through_->MachineWrite(at, data + done, run);
    if (put < 0) return done > 0 ? static_cast<long>(done) : put;
    done += static_cast<size_t>(put);
    if (static_cast<size_t>(put) < run) break;
  }
  return static_cast<long>(done);
}

// Returns the bytes read, 0 from the end of the file on, or a negative errno value, with
// directories told apart from unknown paths.
long ServedRoot::Read(const std::string& path, uint64_t offset, uint8_t* buffer, size_t size) {
  const File* file = Find(path);
  if (file == nullptr) return directories_.count(path) > 0 ? -EISDIR : -ENOENT;
  auto from_text = [&](const std::string& text) -> long {
    if (offset >= text.size()) return 0;
    const size_t n = std::min<size_t>(size, text.size() - offset);
    std::memcpy(buffer, text.data() + offset, n);
    return static_cast<long>(n);
  };
  switch (file->kind) {
    case Kind::kText:
      return from_text(file->text);
    case Kind::kIdentity:
      // The text is composed anew on each call, so a file read in two parts is composed twice, and
      // the offset applies to the later text.
      return from_text(IdentityText(*file));
    case Kind::kResource:
      return from_text(ResourceText(file->bdf));
    case Kind::kPort: {
      if (offset >= kPortSpace) return 0;
      // At port 0xFFFE a request for 8 bytes becomes 2, which keeps the port number below from
      // wrapping round to 0.
      size = std::min<size_t>(size, kPortSpace - offset);
      if (pass_through_ != nullptr)
        return PassThroughRead(static_cast<uint16_t>(offset), buffer, size);
      PortIo& io = notebook_.Io();
      // One byte cycle for each port in ascending order, with the clock brought up before each, so
      // time-dependent devices see the time pass within a long read.
      for (size_t i = 0; i < size; ++i) {
        FollowRealTime();
        buffer[i] = io.In8(static_cast<uint16_t>(offset + i));
      }
      return static_cast<long>(size);
    }
    case Kind::kConfig:
      return ReadConfig(file->bdf, offset, buffer, size);
    case Kind::kWindow:
      return ReadWindow(*file, offset, buffer, size);
  }
  return -EIO;
}

// The composed and fixed texts refuse writing here as well as in Open. The other kinds return the
// bytes taken, which is 0 from the end of the file on.
long ServedRoot::Write(const std::string& path, uint64_t offset, const uint8_t* data,
                       size_t size) {
  const File* file = Find(path);
  if (file == nullptr) return directories_.count(path) > 0 ? -EISDIR : -ENOENT;
  switch (file->kind) {
    case Kind::kText:
    case Kind::kIdentity:
    case Kind::kResource:
      return -EACCES;
    case Kind::kPort: {
      if (offset >= kPortSpace) return 0;
      size = std::min<size_t>(size, kPortSpace - offset);
      if (pass_through_ != nullptr)
        return PassThroughWrite(static_cast<uint16_t>(offset), data, size);
      PortIo& io = notebook_.Io();
      for (size_t i = 0; i < size; ++i) {
        FollowRealTime();
        io.Out8(static_cast<uint16_t>(offset + i), data[i]);
      }
      return static_cast<long>(size);
    }
    case Kind::kConfig:
      return WriteConfig(file->bdf, offset, data, size);
    case Kind::kWindow:
      return WriteWindow(*file, offset, data, size);
  }
  return -EIO;
}

// ---- the FUSE file system ----

namespace {

// The pointer is the one ServeRoot gives to fuse_new, so the ServedRoot must outlive the FUSE
// handle.
ServedRoot& Served() { return *static_cast<ServedRoot*>(fuse_get_context()->private_data); }

// Gives the form of the keys in files_ and directories_: /dev/port becomes dev/port, and a lone
// slash the empty string.
std::string Relative(const char* path) {
  while (*path == '/') ++path;
  return path;
}

int GetAttr(const char* path, struct stat* info, fuse_file_info*) {
  const std::optional<ServedRoot::Entry> entry = Served().Stat(Relative(path));
  if (!entry) return -ENOENT;
  std::memset(info, 0, sizeof *info);
  info->st_mode = (entry->directory ? S_IFDIR : S_IFREG) | entry->mode;
  info->st_nlink = entry->directory ? 2 : 1;
  info->st_size = static_cast<off_t>(entry->size);
  // The entries belong to whoever runs the server, so the 0600 modes speak of that user.
  info->st_uid = ::getuid();
  info->st_gid = ::getgid();
  return 0;
}

int ReadDir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags) {
  const auto names = Served().List(Relative(path));
  // List cannot tell a file from a missing path, so both end in this error.
  if (!names) return -ENOTDIR;
  // An offset of 0 with each name tells libfuse to gather the whole listing in one call, which is
  // why the offset passed in can be ignored.
  fill(buffer, ".", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  fill(buffer, "..", nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  for (const std::string& name : *names)
    fill(buffer, name.c_str(), nullptr, 0, static_cast<fuse_fill_dir_flags>(0));
  return 0;
}

int Open(const char* path, fuse_file_info* fi) {
  const std::string relative = Relative(path);
  const std::optional<ServedRoot::Entry> entry = Served().Stat(relative);
  if (!entry) return -ENOENT;
  if (entry->directory) return -EISDIR;
  // Both write-only and read-write opens need the owner's write bit. The mount options do not ask
  // the kernel to check modes, so the refusal has to come from here.
  if ((fi->flags & O_ACCMODE) != O_RDONLY && (entry->mode & 0200) == 0) return -EACCES;
  fi->direct_io = entry->direct_io ? 1 : 0;
  // The kernel drops its cached pages at this open while Opened drops the snapshot. Both must go,
  // or a new open of a window would still show old bytes.
  fi->keep_cache = 0;
  // Comes after all the refusals, so a failed open leaves a window's snapshot alone.
  Served().Opened(relative);
  return 0;
}

int Read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info*) {
  if (offset < 0) return -EINVAL;
  const long done = Served().Read(Relative(path), static_cast<uint64_t>(offset),
                                  reinterpret_cast<uint8_t*>(buffer), size);
  // The result is a byte count or a negative errno value, which is what FUSE expects back, so it
  // passes through unchanged.
  return static_cast<int>(done);
}

int Write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
  if (offset < 0) return -EINVAL;
  const long done = Served().Write(Relative(path), static_cast<uint64_t>(offset),
                                   reinterpret_cast<const uint8_t*>(data), size);
  return static_cast<int>(done);
}

// A truncation (an open for writing with O_TRUNC) changes nothing a device holds.
int Truncate(const char* path, off_t, fuse_file_info*) {
  // Success lets a shell redirection to a device file go on to its write.
  return Served().Stat(Relative(path)) ? 0 : -ENOENT;
}

void* Init(fuse_conn_info*, fuse_config* config) {
  config->use_ino = 0;
  config->kernel_cache = 0;
  config->attr_timeout = 1.0;
  config->entry_timeout = 1.0;
  // An unknown name is not remembered, so each lookup of it is asked again.
  config->negative_timeout = 0.0;
  // libfuse takes this return value as the new private_data; returning null would leave Served
  // without its root.
  return fuse_get_context()->private_data;
}

// Operations not named here stay null, and libfuse answers those itself.
fuse_operations Operations() {
  fuse_operations ops{};
  ops.getattr = GetAttr;
  ops.readdir = ReadDir;
  ops.open = Open;
  ops.read = Read;
  ops.write = Write;
  ops.truncate = Truncate;
  ops.init = Init;
  return ops;
}

// Returns the exit code so that a caller can report and leave in one statement.
int Failed(std::ostream& err, const std::string& message) {
  err << "kestravo-sim: " << message << "\n";
  return kSimCliFailed;
}

// Whether path is a directory with nothing in it.
bool EmptyDirectory(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  // A path that cannot be opened as a directory counts as not empty, so the caller refuses it.
  if (dir == nullptr) return false;
  bool empty = true;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(dir);
  return empty;
}

// A mounted file system, unmounted and destroyed when it goes.
class Mounted {
 public:
  explicit Mounted(fuse* fs) : fs_(fs) {}
  // The order matters: the handlers are removed through the session, which fuse_destroy frees, and
  // the unmount needs the handle as well.
  ~Mounted() {
    if (fs_ == nullptr) return;
    if (signals_) fuse_remove_signal_handlers(fuse_get_session(fs_));
    Unmount();
    fuse_destroy(fs_);
  }
  // May be called again without effect, as ServeRoot unmounts early and the destructor then comes
  // here too.
  void Unmount() {
    if (mounted_) fuse_unmount(fs_);
    mounted_ = false;
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  fuse* Get() const { return fs_; }
  // To be called once the mount has succeeded, so that the destructor undoes just the steps that
  // were taken.
  void SetMounted() { mounted_ = true; }
  void SetSignals() { signals_ = true; }

 private:
  fuse* fs_;
  bool mounted_ = false;
  bool signals_ = false;
};


// The machine's port file of a pass-through root, open for reading and writing: a regular
// file or a character device, never a FIFO (which could wait for a writer) or a link.
class PortFile {
 public:
  PortFile() = default;
  ~PortFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortFile(const PortFile&) = delete;
  PortFile& operator=(const PortFile&) = delete;
  // For one call per object. When it fails after the open, the descriptor stays in fd_ for the
  // destructor to close.
  [[nodiscard]] bool Open(const std::string& path, std::string* error) {
    // O_NONBLOCK keeps the open itself from waiting, before the kind of file is known.
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd_ < 0) {
      *error = path + ": cannot be opened for reading and writing: " + std::strerror(errno);
      return false;
    }
    struct stat info{};
    // The check is made on the open descriptor and not on the path, so it holds for the very file
    // that will be used.
    if (::fstat(fd_, &info) != 0 || !(S_ISREG(info.st_mode) || S_ISCHR(info.st_mode))) {
      *error = path + ": not a port device or a regular file";
      return false;
    }
    device_ = S_ISCHR(info.st_mode);
    // Non-blocking mode was for the open alone; port accesses run in the ordinary mode.
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) != 0) {
      *error = path + ": cannot be used: " + std::strerror(errno);
      return false;
    }
    return true;
  }
  int Get() const { return fd_; }
  // The machine's port device, not a plain file.
  bool Device() const { return device_; }

 private:
  int fd_ = -1;
  bool device_ = false;
};

// Runs one serving from lock to save. A null port_path serves the simulated tree with its gates;
// otherwise ports are shared with the machine and failing goes unused. The locals are destroyed in
// reverse order, so the mount goes before the ServedRoot, that before the port objects, those
// before the notebook, and the lock last. Keep their declarations in this order.
int ServeRoot(const std::string& dir, const std::string& mount_point,
              const std::set<std::string>& failing, const std::string* port_path,
              int busy_wait_ms, std::ostream& out, std::ostream& err) {
  if (!EmptyDirectory(mount_point)) return Failed(err, mount_point + ": not an empty directory");
  // Serving the root is a run of the notebook: held alone, powered on, its trace started
  // anew unless it keeps every run.
  NotebookLock lock;
  std::string error;
  switch (lock.Take(dir, NotebookLock::Mode::kExclusive, busy_wait_ms, &error)) {
    // A missing directory is no failure of the lock, so it goes on to Notebook::Open, whose error
    // is reported below.
    case NotebookLock::Result::kHeld:
    case NotebookLock::Result::kNoDirectory:
      break;
    case NotebookLock::Result::kBusy:
    case NotebookLock::Result::kFailed:
      return Failed(err, error);
  }
  std::unique_ptr<Notebook> notebook = Notebook::Open(dir, /*power_on=*/true, &error);
  if (!notebook) return Failed(err, error);
  const Profile& profile = notebook->GetProfile();
  if (profile.trace && !profile.trace_all && !notebook->GetTrace().Clear())
    return Failed(err, notebook->Dir() + "/trace.log: cannot be emptied for the run");

  PortFile port_file;
  std::unique_ptr<DwordCycles> dword_cycles;
  std::optional<PassThroughPort> pass_through;
  if (port_path != nullptr) {
    if (!port_file.Open(*port_path, &error)) return Failed(err, error);
    // Doubleword cycles are set up for a real port device; with a plain file the pointer stays
    // null.
    if (port_file.Device()) dword_cycles = MachineDwordCycles();
    pass_through.emplace(*notebook, port_file.Get(), dword_cycles.get());
  }
  ServedRoot served = pass_through ? ServedRoot(*notebook, *pass_through, MonotonicUs)
                                   : ServedRoot(*notebook, failing, MonotonicUs);
  const fuse_operations ops = Operations();
  std::vector<std::string> words = {"kestravo-sim", "-o", "fsname=kestravo-sim,subtype=kestravo"};
  std::vector<char*> argv;
  // These pointers lead into words, which must stay unchanged until fuse_new has parsed them.
  for (std::string& word : words) argv.push_back(word.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  Mounted fs(fuse_new(&args, &ops, sizeof ops, &served));
  // Freed before the handle is tested, so both outcomes release what the parsing allocated.
  fuse_opt_free_args(&args);
  if (fs.Get() == nullptr) return Failed(err, "the FUSE file system cannot be made");
  // The stop signals end the serving from before the mount on, so that no signal can end
  // the process with the root left mounted.
  if (fuse_set_signal_handlers(fuse_get_session(fs.Get())) != 0)
    return Failed(err, "the signal handlers cannot be set");
  // Recorded at once, so that a mount failing below still has its handlers removed.
  fs.SetSignals();
  if (fuse_mount(fs.Get(), mount_point.c_str()) != 0)
    return Failed(err, mount_point + ": cannot be mounted (is /dev/fuse there and usable?)");
  fs.SetMounted();
  // Printed after the mount and flushed, so a process waiting for this line finds the root in
  // place.
  out << "kestravo-sim: serving " << dir << " at " << mount_point << "\n" << std::flush;
  // fuse_loop ends on an unmount (0) or a stop signal (its number); below 0 it failed. The
  // root goes before the notebook is saved: nothing can reach the notebook after its save.
  const int loop = fuse_loop(fs.Get());
  fs.Unmount();
  // A machine's EC takes the run's final command without being polled again; the
  // notebook's, whose time moves only with the cycles, is given the time since the last.
  if (pass_through) {
    served.CatchUp();
    pass_through->PutBack();
  }
  // The save comes before the loop's result is judged, so a serving that failed still keeps what
  // the notebook went through. If both fail, the save's error is the one reported.
  if (!notebook->Save(&error)) return Failed(err, error);
  if (loop < 0) return Failed(err, mount_point + ": serving failed: " + std::strerror(-loop));
  return kSimCliOk;
}

}  // namespace

int RunServeRoot(const std::string& dir, const std::string& mount_point,
                 const std::set<std::string>& failing, int busy_wait_ms, std::ostream& out,
                 std::ostream& err) {
  return ServeRoot(dir, mount_point, failing, nullptr, busy_wait_ms, out, err);
}

// No failing gates are passed, because a pass-through root lays out no gate files.
int RunServeRootPassThrough(const std::string& dir, const std::string& mount_point,
                            const std::string& port_file, int busy_wait_ms, std::ostream& out,
                            std::ostream& err) {
  return ServeRoot(dir, mount_point, {}, &port_file, busy_wait_ms, out, err);
}

}  // namespace sim
