#include "platform/hardware_port_device.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr const char* kPortDevice = "dev/port";

}  // namespace

std::unique_ptr<PortDeviceIo> PortDeviceIo::Open(const HardwareRoot& root, Locking locking,
                                                 HardwareNotice notice, std::string* error) {
  const std::string path = root.Path(kPortDevice);
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    if (error) *error = path + " cannot be opened for reading and writing: " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<PortDeviceIo>(new PortDeviceIo(fd, locking, std::move(notice)));
}

PortDeviceIo::PortDeviceIo(int fd, Locking locking, HardwareNotice notice)
    : fd_(fd), locking_(locking), notice_(std::move(notice)) {}

PortDeviceIo::~PortDeviceIo() {
  // Closing the only descriptor of this open lets its locks go.
  ::close(fd_);
}

bool PortDeviceIo::Claim(const std::vector<PortRange>& ranges, std::string* refusal) {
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
    if (locking_ == Locking::kTake) {
      struct flock lock {};
      lock.l_type = F_WRLCK;
      lock.l_whence = SEEK_SET;
      lock.l_start = range.first;
      lock.l_len = range.last - range.first + 1;
      int result;
      do {
        result = ::fcntl(fd_, F_OFD_SETLK, &lock);
      } while (result < 0 && errno == EINTR);
      if (result < 0) {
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
    }
    claimed_.push_back(range);
  }
  return true;
}

void PortDeviceIo::Report(bool& reported, const std::string& line) {
  if (reported) return;
  reported = true;
  if (notice_) notice_(line);
}

bool PortDeviceIo::Reaches(uint32_t port, unsigned width_bytes, bool write) {
  const uint32_t last = port + width_bytes - 1;
  for (const PortRange& range : claimed_)
    if (range.Contains(port) && range.Contains(last)) return true;
  Report(refusal_reported_, std::string(write ? "a write of " : "a read of ") +
                                std::to_string(width_bytes * 8) + " bits at port " +
                                PortText(port) + " was not claimed by this run; it went nowhere");
  return false;
}

uint8_t PortDeviceIo::ReadByte(uint32_t port) {
  uint8_t value = 0xFF;
  ssize_t done;
  do {
    done = ::pread(fd_, &value, 1, static_cast<off_t>(port));
  } while (done < 0 && errno == EINTR);
  if (done != 1) {
    Report(failure_reported_, "reading port " + PortText(port) +
                                  " failed: " + (done < 0 ? std::strerror(errno) : "no byte"));
    return 0xFF;
  }
  return value;
}

void PortDeviceIo::WriteByte(uint32_t port, uint8_t value) {
  ssize_t done;
  do {
    done = ::pwrite(fd_, &value, 1, static_cast<off_t>(port));
  } while (done < 0 && errno == EINTR);
  if (done != 1)
    Report(failure_reported_, "writing port " + PortText(port) +
                                  " failed: " + (done < 0 ? std::strerror(errno) : "no byte"));
}

template <typename T>
T PortDeviceIo::Read(uint16_t port) {
  if (!Reaches(port, sizeof(T), false)) return static_cast<T>(~T{0});
  T value = 0;
  for (unsigned i = 0; i < sizeof(T); ++i)
    value = static_cast<T>(value | static_cast<T>(ReadByte(port + i)) << (8 * i));
  return value;
}

template <typename T>
void PortDeviceIo::Write(uint16_t port, T value) {
  if (!Reaches(port, sizeof(T), true)) return;
  for (unsigned i = 0; i < sizeof(T); ++i)
    WriteByte(port + i, static_cast<uint8_t>(value >> (8 * i)));
}

uint8_t PortDeviceIo::In8(uint16_t port) { return Read<uint8_t>(port); }
uint16_t PortDeviceIo::In16(uint16_t port) { return Read<uint16_t>(port); }
uint32_t PortDeviceIo::In32(uint16_t port) { return Read<uint32_t>(port); }
void PortDeviceIo::Out8(uint16_t port, uint8_t value) { Write(port, value); }
void PortDeviceIo::Out16(uint16_t port, uint16_t value) { Write(port, value); }
void PortDeviceIo::Out32(uint16_t port, uint32_t value) { Write(port, value); }

}  // namespace platform
