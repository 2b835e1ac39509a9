#include "platform/hardware_phys_mem.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "platform/hardware_dword.h"

namespace platform {

namespace {

// The kernel's resource flags (linux/ioport.h): the BAR decodes memory cycles.
constexpr uint64_t IORESOURCE_MEM = 0x00000200u;
// Lines 0-5 of a function's resource file are its six BARs (the ROM and bridge windows
// follow, without resourceN files).
constexpr unsigned kBarCount = 6;

std::string HexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08" PRIx64, value);
  return text;
}

// Why the kernel may refuse a function's registers, and what frees them. A kernel built
// with CONFIG_IO_STRICT_DEVMEM (Debian's and most distributions') refuses to map the
// registers that a bound driver has claimed, to root as to anyone: acknowledging the
// driver cannot get past that, only unbinding it or booting with iomem=relaxed can.
std::string HeldRegistersText(const HardwareRoot& root, const PciFunction& function) {
  const std::optional<std::string> driver = root.LinkName(PciFunctionPath(function, "driver"));
  if (!driver) return "";
  return "; the driver " + *driver + " holds these registers, and a kernel built with " +
         "CONFIG_IO_STRICT_DEVMEM keeps a driver's registers from user space even when the " +
         "driver is acknowledged: unbind it (echo " + PciFunctionName(function) + " > " +
         root.Path("sys/bus/pci/drivers/" + *driver + "/unbind") +
         "), or boot with iomem=relaxed";
}

}  // namespace

std::unique_ptr<PciWindowMem> PciWindowMem::Open(const HardwareRoot& root,
                                                 const std::vector<PciFunction>& functions,
                                                 HardwareNotice notice, std::string* error) {
  std::unique_ptr<PciWindowMem> mem(new PciWindowMem(std::move(notice)));
  const size_t page_size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (const PciFunction& function : functions) {
    const std::optional<std::string> resources =
        root.ReadText(PciFunctionPath(function, "resource"));
    if (!resources) continue;  // no such function
    std::string_view lines = *resources;
    for (unsigned bar = 0; bar < kBarCount && !lines.empty(); ++bar) {
      const size_t end = std::min(lines.find('\n'), lines.size());
      const std::string line(lines.substr(0, end));
      lines.remove_prefix(std::min(end + 1, lines.size()));
      // "0x00000000fed1c000 0x00000000fed1c3ff 0x0000000000040200": start, end, flags.
      uint64_t start = 0, last = 0, flags = 0;
      if (std::sscanf(line.c_str(), "%" SCNx64 " %" SCNx64 " %" SCNx64, &start, &last, &flags) != 3)
        continue;
      // A BAR the firmware and the kernel left unassigned starts at 0 and decodes nothing.
      if ((flags & IORESOURCE_MEM) == 0 || start == 0 || last <= start) continue;
      if (last > UINT32_MAX) {
        if (mem->notice_)
          mem->notice_(PciFunctionName(function) + " BAR " + std::to_string(bar) + " at " +
                       HexText(start) + " lies above 4 GiB, out of reach of 32-bit addresses");
        continue;
      }
      const std::string bar_file = PciFunctionPath(function, "resource" + std::to_string(bar));
      const std::string path = root.Path(bar_file);
      // The kernel maps the BAR's file from the page that holds the BAR's start.
      const size_t in_page = static_cast<size_t>(start) & (page_size - 1);
      const size_t size = static_cast<size_t>(last - start + 1);
      const size_t map_length = (in_page + size + page_size - 1) / page_size * page_size;
      const int fd = root.Open(bar_file, O_RDWR);
      void* map = fd < 0 ? MAP_FAILED
                         : ::mmap(nullptr, map_length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      const int map_error = errno;
      if (fd >= 0) ::close(fd);
      if (map == MAP_FAILED) {
        if (error)
          *error = "BAR " + std::to_string(bar) + " of " + PciFunctionName(function) + " (" +
                   path + ") cannot be mapped: " + std::strerror(map_error) +
                   HeldRegistersText(root, function);
        return nullptr;
      }
      const Window window{function, bar, static_cast<uint32_t>(start), static_cast<uint32_t>(size)};
      mem->mappings_.push_back(
          {window, map, map_length, static_cast<volatile uint8_t*>(map) + in_page});
    }
  }
  return mem;
}

PciWindowMem::~PciWindowMem() {
  for (const Mapping& mapping : mappings_) ::munmap(mapping.map, mapping.map_length);
}

std::vector<PciWindowMem::Window> PciWindowMem::Windows() const {
  std::vector<Window> windows;
  for (const Mapping& mapping : mappings_) windows.push_back(mapping.window);
  return windows;
}

volatile uint8_t* PciWindowMem::Locate(uint32_t address, unsigned width_bytes, bool write) {
  if (address % width_bytes == 0) {
    for (const Mapping& mapping : mappings_) {
      const Window& window = mapping.window;
      if (window.size >= width_bytes && address >= window.base &&
          address - window.base <= window.size - width_bytes)
        return mapping.registers + (address - window.base);
    }
  }
  if (!refusal_reported_) {
    refusal_reported_ = true;
    if (notice_)
      notice_(std::string(write ? "a write of " : "a read of ") + std::to_string(width_bytes * 8) +
              " bits at physical address " + HexText(address) +
              " lies in no PCI register window of this run; it went nowhere");
  }
  return nullptr;
}

// Windows start on a 16-byte boundary at least (a memory BAR's size is a power of two of
// 16 bytes or more) and are mapped from their page's start, so an address's low two bits
// are its byte lane in the mapped doubleword too.
template <typename T>
T PciWindowMem::Read(uint32_t address) {
  volatile uint8_t* at = Locate(address, sizeof(T), false);
  if (at == nullptr) return static_cast<T>(~T{0});
  const unsigned lane = address & 3u;
  return DwordBytes<T>(*reinterpret_cast<volatile uint32_t*>(at - lane), lane);
}

template <typename T>
void PciWindowMem::Write(uint32_t address, T value) {
  volatile uint8_t* at = Locate(address, sizeof(T), true);
  if (at == nullptr) return;
  const unsigned lane = address & 3u;
  auto* dword = reinterpret_cast<volatile uint32_t*>(at - lane);
  *dword = sizeof(T) == 4 ? uint32_t{value} : DwordWithBytes<T>(*dword, lane, value);
}

uint8_t PciWindowMem::Read8(uint32_t address) { return Read<uint8_t>(address); }
uint16_t PciWindowMem::Read16(uint32_t address) { return Read<uint16_t>(address); }
uint32_t PciWindowMem::Read32(uint32_t address) { return Read<uint32_t>(address); }
void PciWindowMem::Write8(uint32_t address, uint8_t value) { Write(address, value); }
void PciWindowMem::Write16(uint32_t address, uint16_t value) { Write(address, value); }
void PciWindowMem::Write32(uint32_t address, uint32_t value) { Write(address, value); }

}  // namespace platform
