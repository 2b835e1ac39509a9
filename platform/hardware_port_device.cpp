/*
 * Gives access to I/O ports through the port device under a root, limited to ranges claimed
 * beforehand. Open or OpenHandedDown yields the object, Claim and ClaimDwordRegister lock ranges
 * and record them, and only then do Read and Write let accesses through. An access inside a
 * doubleword register goes to DwordPorts as one 32-bit cycle, or a read and a write; other claimed
 * accesses go to PortFile byte by byte. The locks and the default backends all work on the one
 * descriptor fd_, which the destructor closes.
 */
#include "platform/hardware_port_device.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <sys/io.h>
#endif

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/hardware_dword.h"

namespace platform {

namespace {

constexpr const char* kPortDevice = "dev/port";

// The machine's doubleword cycles: the ports opened to the process with ioperm, then one
// inl or outl each.
class MachineDwordPorts : public DwordPorts {
 public:
  bool Permit(uint16_t first, std::string* error) override {
#if defined(__x86_64__) || defined(__i386__)
    // Without this grant, inl and outl fault in an ordinary process, so it has to come before the
    // first cycle on these ports.
    if (::ioperm(first, 4, 1) == 0) return true;
    if (error)
      *error = PortRangeText({first, static_cast<uint16_t>(first + 3)}) +
               " cannot be opened to this process (ioperm: " + std::strerror(errno) + ")";
#else
    if (error) *error = "doubleword port cycles need an x86 machine";
    (void)first;
#endif
    return false;
  }
#if defined(__x86_64__) || defined(__i386__)
  uint32_t In32(uint16_t port) override { return inl(port); }
  // outl takes the value first and the port second, the reverse of Out32.
  void Out32(uint16_t port, uint32_t value) override { outl(value, port); }
#else
  // Permit refuses on these machines, so ClaimDwordRegister lists no register and these stubs are
  // not reached through PortDeviceIo.
  uint32_t In32(uint16_t) override { return 0xFFFFFFFFu; }
  void Out32(uint16_t, uint32_t) override {}
#endif
};

// A fake root's doubleword cycles: the register's four bytes of its port file, read and
// written with one call each.
class PortFileDwordPorts : public DwordPorts {
 public:
  // The descriptor is borrowed: PortDeviceIo owns it and closes it.
  explicit PortFileDwordPorts(int fd) : fd_(fd) {}
  bool Permit(uint16_t, std::string*) override { return true; }
  uint32_t In32(uint16_t port) override {
    uint8_t bytes[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // A short read counts as a failure too, so a port file that ends inside the register gives all
    // ones rather than a partly filled value.
    if (::pread(fd_, bytes, sizeof bytes, port) != static_cast<ssize_t>(sizeof bytes))
      return 0xFFFFFFFFu;
    return uint32_t{bytes[0]} | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 |
           uint32_t{bytes[3]} << 24;
  }
  void Out32(uint16_t port, uint32_t value) override {
    const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                              static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
    (void)!::pwrite(fd_, bytes, sizeof bytes, port);
  }

 private:
  int fd_;
};

// The port device file's byte cycles: a 1-byte pread or pwrite at the port's offset, which
// the kernel turns into one inb or outb. A failure reads all ones and is reported.
class DevicePortFile final : public PortFile {
 public:
  // failed is called without a check for emptiness, so it must hold a function.
  DevicePortFile(int fd, std::function<void(const std::string&)> failed)
      : fd_(fd), failed_(std::move(failed)) {}
  uint8_t In8(uint16_t port) override {
    uint8_t value = 0xFF;
    ssize_t done;
    do {
      done = ::pread(fd_, &value, 1, static_cast<off_t>(port));
    } while (done < 0 && errno == EINTR);
    // pread gives 0 at the end of the file without setting errno, hence the separate text for that
    // case.
    if (done != 1) {
      failed_("reading port " + PortText(port) +
              " failed: " + (done < 0 ? std::strerror(errno) : "no byte"));
      return 0xFF;
    }
    return value;
  }
  void Out8(uint16_t port, uint8_t value) override {
    ssize_t done;
    do {
      done = ::pwrite(fd_, &value, 1, static_cast<off_t>(port));
    } while (done < 0 && errno == EINTR);
    if (done != 1)
      failed_("writing port " + PortText(port) +
              " failed: " + (done < 0 ? std::strerror(errno) : "no byte"));
  }

 private:
  int fd_;
  std::function<void(const std::string&)> failed_;
};

// Whether root names this machine's own system ("/" however it is written).
bool IsMachineRoot(const HardwareRoot& root) {
  char resolved[PATH_MAX];
  // A root that cannot be resolved counts as not the machine's, so it gets file-backed doubleword
  // cycles and no real ones.
  return ::realpath(root.Dir().c_str(), resolved) != nullptr && std::strcmp(resolved, "/") == 0;
}

}  // namespace

std::unique_ptr<DwordPorts> MakeMachineDwordPorts() { return std::make_unique<MachineDwordPorts>(); }

// Seams passed in by the caller are only borrowed and must outlive the returned object; a null one
// is replaced by a default in UseSeams.
std::unique_ptr<PortDeviceIo> PortDeviceIo::Open(const HardwareRoot& root, Locking locking,
                                                 HardwareNotice notice, std::string* error,
                                                 DwordPorts* dword_ports, PortFile* port_file) {
  const std::string path = root.Path(kPortDevice);
  const int fd = root.Open(kPortDevice, O_RDWR);
  if (fd < 0) {
    if (error) *error = path + " cannot be opened for reading and writing: " + std::strerror(errno);
    return nullptr;
  }
  // From here the object owns fd and closes it on destruction.
  std::unique_ptr<PortDeviceIo> io(new PortDeviceIo(fd, locking, std::move(notice)));
  io->UseSeams(root, dword_ports, port_file);
  return io;
}

// Takes the descriptor number as text and accepts it only after checking that it really is the
// port device, open for reading and writing. The handed descriptor itself stays open whatever the
// outcome, since the object works on a duplicate.
std::unique_ptr<PortDeviceIo> PortDeviceIo::OpenHandedDown(const HardwareRoot& root,
                                                           const char* fd_text,
                                                           HardwareNotice notice,
                                                           std::string* error,
                                                           DwordPorts* dword_ports,
                                                           PortFile* port_file) {
  const std::string path = root.Path(kPortDevice);
  const std::string none = std::string("--under-parent runs only on the port device its parent "
                                       "hands down (") + kPortDeviceVariable + "), ";
  long fd = -1;
  if (fd_text != nullptr && fd_text[0] != '\0') {
    char* end = nullptr;
    errno = 0;
    fd = std::strtol(fd_text, &end, 10);
    // Rejects trailing characters ("7x"), numbers out of range, and 0 to 2, which are the standard
    // streams. "7" passes.
    if (errno != 0 || *end != '\0' || fd <= STDERR_FILENO || fd > INT_MAX) fd = -1;
  }
  if (fd < 0) {
    if (error) *error = none + "and none was handed down: it is run by kestravo, not on its own";
    return nullptr;
  }
  const int handed = static_cast<int>(fd);
  struct stat handed_stat {};
  struct stat device_stat {};
  const int flags = ::fcntl(handed, F_GETFL);
  // Device and inode number are compared together because an inode number is unique only within
  // its file system. This recognises the port device even if it was opened under another path.
  if (flags < 0 || (flags & O_ACCMODE) != O_RDWR || ::fstat(handed, &handed_stat) != 0 ||
      ::stat(path.c_str(), &device_stat) != 0 || handed_stat.st_dev != device_stat.st_dev ||
      handed_stat.st_ino != device_stat.st_ino) {
    if (error)
      *error = none + "and descriptor " + std::to_string(handed) + " is not " + path +
               " open for reading and writing";
    return nullptr;
  }
  // A duplicate shares the open and its locks; closing it leaves the handed one as it was.
  const int own = ::fcntl(handed, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (own < 0) {
    if (error) *error = "descriptor " + std::to_string(handed) + " cannot be duplicated: " + std::strerror(errno);
    return nullptr;
  }
  // kHeldByParent makes Lock succeed without locking, as the parent's locks already belong to the
  // shared open.
  std::unique_ptr<PortDeviceIo> io(new PortDeviceIo(own, Locking::kHeldByParent, std::move(notice)));
  io->UseSeams(root, dword_ports, port_file);
  return io;
}

// Must run before the object is used: it sets the two pointers through which Read, Write and
// ClaimDwordRegister reach the ports. Defaults are owned by the object, while given seams are not.
void PortDeviceIo::UseSeams(const HardwareRoot& root, DwordPorts* dword_ports, PortFile* port_file) {
  if (dword_ports == nullptr) {
    if (IsMachineRoot(root))
      own_dword_ports_ = MakeMachineDwordPorts();
    else
      own_dword_ports_ = std::make_unique<PortFileDwordPorts>(fd_);
    dword_ports = own_dword_ports_.get();
  }
  dword_ports_ = dword_ports;
  if (port_file == nullptr) {
    // The callback captures this, so the object must stay at its address; both factories keep it
    // on the heap.
    own_port_file_ = std::make_unique<DevicePortFile>(
        fd_, [this](const std::string& line) { Report(failure_reported_, line); });
    port_file = own_port_file_.get();
  }
  port_file_ = port_file;
}

PortDeviceIo::PortDeviceIo(int fd, Locking locking, HardwareNotice notice)
    : fd_(fd), locking_(locking), notice_(std::move(notice)) {}

PortDeviceIo::~PortDeviceIo() {
  // Closing the only descriptor of this open lets its locks go.
  ::close(fd_);
}

bool PortDeviceIo::Claim(const std::vector<PortRange>& ranges, std::string* refusal) {
  // Every range is checked before the first lock is taken, so an unacceptable range leaves nothing
  // locked or claimed by this call.
  for (const PortRange& range : ranges) {
    if (range.first > range.last || range.Overlaps(PCI_CONFIG_PORTS)) {
      if (refusal)
        *refusal = PortRangeText(range) +
                   " cannot be claimed: the PCI configuration ports are reached through the "
                   "kernel, never directly";
      return false;
    }
  }
  for (const PortRange& range : ranges) {
    // If a lock fails here, the ranges before it stay claimed, and their locks last until the
    // descriptor is closed.
    if (!Lock(range, refusal)) return false;
    claimed_.push_back(range);
  }
  return true;
}

// Locks ranges against other runs without adding them to claimed_, so Reaches still refuses
// accesses to them. The PCI configuration ports are not excluded here, as nothing is accessed
// through this call.
bool PortDeviceIo::LockOnly(const std::vector<PortRange>& ranges, std::string* refusal) {
  for (const PortRange& range : ranges) {
    if (range.first > range.last) {
      if (refusal) *refusal = PortRangeText(range) + " cannot be locked: an empty range";
      return false;
    }
    if (!Lock(range, refusal)) return false;
  }
  return true;
}

bool PortDeviceIo::Lock(const PortRange& range, std::string* refusal) {
  if (locking_ != Locking::kTake) return true;
  // Zeroing matters: open file description locks require l_pid to be 0.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = range.first;
  // Each port is locked as the byte at its own offset: 0x60-0x64 gives start 0x60 and length 5.
  // Callers have already refused empty ranges, which matters because a length of 0 would mean
  // everything up to the end of the file.
  lock.l_len = range.last - range.first + 1;
  int result;
  do {
    // This lock belongs to the open rather than the process, so duplicated and inherited
    // descriptors share it. It does not wait: a conflicting lock fails at once.
    result = ::fcntl(fd_, F_OFD_SETLK, &lock);
  } while (result < 0 && errno == EINTR);
  if (result == 0) return true;
  // Saved first, because building the text below may change errno.
  const int error = errno;
  if (refusal) {
    if (error == EAGAIN || error == EACCES)
      *refusal = PortRangeText(range) + (range.first == range.last ? " is" : " are") +
                 " held by another run";
    else
      *refusal = PortRangeText(range) + " cannot be locked: " + std::strerror(error);
  }
  return false;
}

bool PortDeviceIo::ClaimDwordRegister(uint16_t first, std::string* refusal) {
  const PortRange range{first, static_cast<uint16_t>(first + 3)};
  if (first % 4 != 0 || first > 0xFFFC) {
    if (refusal) *refusal = PortRangeText(range) + " is no doubleword register";
    return false;
  }
  // Claim comes first so that Reaches lets the register's ports through. The register is listed
  // only after Permit succeeds, which keeps In32 and Out32 off ports that were not opened.
  if (!Claim({range}, refusal)) return false;
  if (!dword_ports_->Permit(first, refusal)) return false;
  dword_registers_.push_back(range);
  return true;
}

// Finds the register that holds the whole access; one that runs past its end gets nullptr. The
// pointer refers into dword_registers_ and is good only until the next register is added.
const PortRange* PortDeviceIo::DwordRegister(uint32_t port, unsigned width_bytes) const {
  for (const PortRange& range : dword_registers_)
    if (range.Contains(port) && range.Contains(port + width_bytes - 1)) return &range;
  return nullptr;
}

// The caller passes the flag, so refused accesses and failed cycles each get one notice of their
// own.
void PortDeviceIo::Report(bool& reported, const std::string& line) {
  if (reported) return;
  reported = true;
  if (notice_) notice_(line);
}

bool PortDeviceIo::Reaches(uint32_t port, unsigned width_bytes, bool write) {
  // Kept in 32 bits: two bytes at port 0xFFFF end at 0x10000 instead of wrapping to 0.
  const uint32_t last = port + width_bytes - 1;
  // One range must hold both ends. With 0x60-0x61 and 0x62-0x63 claimed separately, two bytes at
  // 0x61 are refused.
  for (const PortRange& range : claimed_)
    if (range.Contains(port) && range.Contains(last)) return true;
  Report(refusal_reported_, std::string(write ? "a write of " : "a read of ") +
                                std::to_string(width_bytes * 8) + " bits at port " +
                                PortText(port) + " was not claimed by this run; it went nowhere");
  return false;
}

template <typename T>
T PortDeviceIo::Read(uint16_t port) {
  if (!Reaches(port, sizeof(T), false)) return static_cast<T>(~T{0});
  // Reading one byte at 0x1005 of a register at 0x1004 loads the whole doubleword and picks out
  // byte 1.
  if (const PortRange* dword = DwordRegister(port, sizeof(T)))
    return DwordBytes<T>(dword_ports_->In32(dword->first), port - dword->first);
  T value = 0;
  // Wider reads are put together from byte cycles at rising ports, low byte first. A byte that
  // fails adds 0xFF while the others keep their values.
  for (unsigned i = 0; i < sizeof(T); ++i)
    value = static_cast<T>(value | static_cast<T>(port_file_->In8(static_cast<uint16_t>(port + i))) << (8 * i));
  return value;
}

template <typename T>
void PortDeviceIo::Write(uint16_t port, T value) {
  if (!Reaches(port, sizeof(T), true)) return;
  if (const PortRange* dword = DwordRegister(port, sizeof(T))) {
    // A narrower write first reads the register and then stores all four bytes, the neighbours as
    // just read. A full doubleword skips that read, which could have side effects on a device
    // register.
    const uint32_t merged =
        sizeof(T) == 4 ? uint32_t{value}
                       : DwordWithBytes<T>(dword_ports_->In32(dword->first), port - dword->first, value);
    dword_ports_->Out32(dword->first, merged);
    return;
  }
  // The low byte goes out first, so a 16-bit write to an index and data port pair sets the index
  // before the data.
  for (unsigned i = 0; i < sizeof(T); ++i)
    port_file_->Out8(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)));
}


}  // namespace platform

// The overrides, made here where Read and Write are, with Read and Write of each width.
template uint8_t platform::PortDeviceIo::Read<uint8_t>(uint16_t);
template uint16_t platform::PortDeviceIo::Read<uint16_t>(uint16_t);
template uint32_t platform::PortDeviceIo::Read<uint32_t>(uint16_t);
template void platform::PortDeviceIo::Write<uint8_t>(uint16_t, uint8_t);
template void platform::PortDeviceIo::Write<uint16_t>(uint16_t, uint16_t);
template void platform::PortDeviceIo::Write<uint32_t>(uint16_t, uint32_t);
// Has to follow the definitions of Read and Write above, which the forwarding overrides call.
template class PortForwarding<platform::PortDeviceIo>;
