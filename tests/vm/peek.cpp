// kv-vm-peek: reads back, inside the test machine, what the programs under test change,
// through paths of its own rather than the programs' backend: I/O ports through the
// kernel's port device, or a doubleword through ioperm for a register that takes only
// whole doublewords; a PCI function's configuration and memory registers through its sysfs
// files; the 8042's command byte through the controller's own command. And it folds a
// program's trace, millions of lines of polling, into the sequence of its accesses.
//
//   kv-vm-peek port8 PORT...         a byte of each port, through /dev/port
//   kv-vm-peek port32 PORT [VALUE]   the doubleword at PORT, one inl; or one outl of VALUE
//   kv-vm-peek config32 FILE OFFSET  a doubleword of a sysfs config file
//   kv-vm-peek mmio32 FILE OFFSET    a doubleword of the window a sysfs resource file maps
//   kv-vm-peek kbc-command-byte      the 8042's command byte (controller command 0x20)
//   kv-vm-peek fold-trace FILE       the trace without its times, each run of identical
//                                    lines as one, followed by " xN" when N > 1
//
// Each value read is printed as a hexadecimal number on a line of its own. Exit status 0, or 1
// with one line on standard error when something could not be read.
#include <fcntl.h>
#include <sys/io.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr uint16_t KBC_DATA = 0x60;
constexpr uint16_t KBC_STATUS = 0x64;  // write: controller command
constexpr uint8_t KBC_STATUS_OBF = 0x01;
constexpr uint8_t KBC_STATUS_IBF = 0x02;
constexpr uint8_t KBC_CMD_READ_COMMAND_BYTE = 0x20;
// A working 8042 answers a controller command within a millisecond or so.
constexpr long KBC_ANSWER_TIMEOUT_US = 100'000;

int Fail(const std::string& line) {
  std::fprintf(stderr, "kv-vm-peek: %s\n", line.c_str());
  return 1;
}

std::string ErrnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::optional<unsigned long> Number(const char* text) {
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 0);
  if (errno != 0 || end == text || *end != '\0') return std::nullopt;
  return value;
}

long NowUs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000L + now.tv_nsec / 1000L;
}

class PortDevice {
 public:
  PortDevice() : fd_(::open("/dev/port", O_RDWR | O_CLOEXEC)) {}
  ~PortDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortDevice(const PortDevice&) = delete;
  PortDevice& operator=(const PortDevice&) = delete;

  bool Opened() const { return fd_ >= 0; }
  [[nodiscard]] bool Read(unsigned port, uint8_t& value) const {
    return ::pread(fd_, &value, 1, static_cast<off_t>(port)) == 1;
  }
  [[nodiscard]] bool Write(unsigned port, uint8_t value) const {
    return ::pwrite(fd_, &value, 1, static_cast<off_t>(port)) == 1;
  }

 private:
  int fd_;
};

int Port8(int count, char** ports) {
  PortDevice device;
  if (!device.Opened()) return Fail(ErrnoText("/dev/port"));
  for (int i = 0; i < count; ++i) {
    const std::optional<unsigned long> port = Number(ports[i]);
    if (!port || *port > 0xFFFF) return Fail(std::string("not a port: ") + ports[i]);
    uint8_t value = 0;
    if (!device.Read(static_cast<unsigned>(*port), value))
      return Fail(ErrnoText(std::string("reading port ") + ports[i]));
    std::printf("0x%02x\n", value);
  }
  return 0;
}

int Port32(const char* text, const char* value_text) {
  const std::optional<unsigned long> port = Number(text);
  if (!port || *port > 0xFFFC || *port % 4 != 0) return Fail(std::string("not a doubleword port: ") + text);
  std::optional<unsigned long> value;
  if (value_text != nullptr) {
    value = Number(value_text);
    if (!value || *value > 0xFFFFFFFFul) return Fail(std::string("not a doubleword: ") + value_text);
  }
  if (::ioperm(*port, 4, 1) != 0) return Fail(ErrnoText(std::string("ioperm ") + text));
  if (value)
    outl(static_cast<unsigned>(*value), static_cast<unsigned short>(*port));
  else
    std::printf("0x%08x\n", inl(static_cast<unsigned short>(*port)));
  return 0;
}

int Config32(const char* path, const char* offset_text) {
  const std::optional<unsigned long> offset = Number(offset_text);
  if (!offset || *offset % 4 != 0 || *offset > 0xFFC)
    return Fail(std::string("not a register offset: ") + offset_text);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText(path));
  uint8_t bytes[4];
  const ssize_t got = ::pread(fd, bytes, sizeof bytes, static_cast<off_t>(*offset));
  ::close(fd);
  if (got != static_cast<ssize_t>(sizeof bytes)) return Fail(std::string(path) + ": a short read");
  std::printf("0x%08x\n", uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
                              uint32_t{bytes[3]} << 24);
  return 0;
}

int Mmio32(const char* path, const char* offset_text) {
  const std::optional<unsigned long> offset = Number(offset_text);
  if (!offset || *offset % 4 != 0) return Fail(std::string("not an aligned offset: ") + offset_text);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText(path));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || static_cast<unsigned long>(info.st_size) < *offset + 4) {
    ::close(fd);
    return Fail(std::string(path) + ": offset " + offset_text + " lies past the window");
  }
  const size_t length = static_cast<size_t>(info.st_size);
  void* map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
  const int error = errno;
  ::close(fd);
  if (map == MAP_FAILED) return Fail("mapping " + std::string(path) + ": " + std::strerror(error));
  // One doubleword load: the registers behind take no narrower cycle.
  const uint32_t value = *reinterpret_cast<volatile uint32_t*>(static_cast<char*>(map) + *offset);
  ::munmap(map, length);
  std::printf("0x%08x\n", value);
  return 0;
}

[[nodiscard]] bool KbcWaitStatus(const PortDevice& device, uint8_t mask, uint8_t wanted) {
  const long deadline_us = NowUs() + KBC_ANSWER_TIMEOUT_US;
  uint8_t status = 0;
  while (device.Read(KBC_STATUS, status)) {
    if ((status & mask) == wanted) return true;
    if (NowUs() > deadline_us) return false;
  }
  return false;
}

int KbcCommandByte() {
  PortDevice device;
  if (!device.Opened()) return Fail(ErrnoText("/dev/port"));
  // A byte left waiting would be taken for the answer.
  if (!KbcWaitStatus(device, KBC_STATUS_OBF | KBC_STATUS_IBF, 0))
    return Fail("the 8042 holds a byte or does not take one");
  if (!device.Write(KBC_STATUS, KBC_CMD_READ_COMMAND_BYTE)) return Fail(ErrnoText("writing port 0x64"));
  if (!KbcWaitStatus(device, KBC_STATUS_OBF, KBC_STATUS_OBF))
    return Fail("the 8042 does not answer command 0x20 (does a kernel driver take its bytes?)");
  uint8_t value = 0;
  if (!device.Read(KBC_DATA, value)) return Fail(ErrnoText("reading port 0x60"));
  std::printf("0x%02x\n", value);
  return 0;
}

void PrintRun(const std::string& line, unsigned long count) {
  if (count == 0) return;
  if (count == 1)
    std::printf("%s\n", line.c_str());
  else
    std::printf("%s x%lu\n", line.c_str(), count);
}

int FoldTrace(const char* path) {
  std::FILE* file = std::fopen(path, "r");
  if (file == nullptr) return Fail(ErrnoText(path));
  std::string previous;
  unsigned long count = 0;
  char buffer[4096];
  while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
    std::string_view line(buffer);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // "<us> <op> <fields>": the time goes, the access stays.
    const size_t space = line.find(' ');
    if (space != std::string_view::npos) line.remove_prefix(space + 1);
    if (line == previous) {
      ++count;
      continue;
    }
    PrintRun(previous, count);
    previous.assign(line);
    count = 1;
  }
  PrintRun(previous, count);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  return failed ? Fail(std::string(path) + ": a read failed") : 0;
}

}  // namespace

// vm-test boots its machine with kv.boot= on the kernel command line. Anywhere else the
// port commands would reach a real machine's ports, so nothing but fold-trace runs there.
bool InsideTestMachine() {
  const int fd = ::open("/proc/cmdline", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[4096] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return false;
  const std::string_view line(text, static_cast<size_t>(got));
  return line.rfind("kv.boot=", 0) == 0 || line.find(" kv.boot=") != std::string_view::npos;
}

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command != "fold-trace" && !InsideTestMachine())
    return Fail("runs only inside vm-test's machine (no kv.boot= on the kernel command line)");
  if (command == "port8" && argc > 2) return Port8(argc - 2, argv + 2);
  if (command == "port32" && (argc == 3 || argc == 4)) return Port32(argv[2], argc == 4 ? argv[3] : nullptr);
  if (command == "config32" && argc == 4) return Config32(argv[2], argv[3]);
  if (command == "mmio32" && argc == 4) return Mmio32(argv[2], argv[3]);
  if (command == "kbc-command-byte" && argc == 2) return KbcCommandByte();
  if (command == "fold-trace" && argc == 3) return FoldTrace(argv[2]);
  return Fail(
      "usage: kv-vm-peek port8 PORT... | port32 PORT [VALUE] | config32 FILE OFFSET | mmio32 FILE OFFSET "
      "| kbc-command-byte | fold-trace FILE");
}
