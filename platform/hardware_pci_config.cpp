/*
 * Carries out PCI configuration accesses made through the address and data ports, and hands other
 * port accesses to ports_. A doubleword write to CONFIG_ADDRESS only stores the value in
 * config_address_. A later data port access combines that latch with its port: DataOffset gives
 * the file offset, ConfigFile the descriptor, and a single pread or pwrite of the access's width
 * does the work. The address must therefore be latched before the data access, and stays in force
 * until it is written again.
 */
#include "platform/hardware_pci_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/pci_config.h"

namespace platform {

namespace {

constexpr uint32_t PCI_CONFIG_ENABLE = 0x80000000u;
// Drops the low two bits of the register number, since the byte within the doubleword comes from
// the data port used.
constexpr uint32_t PCI_CONFIG_REGISTER_MASK = 0xFCu;
constexpr unsigned kConfigDataPorts = 4;

// Overlap of any byte counts: four bytes at 0xCF6 end at 0xCF9 and are kept here. The sum is 32
// bits wide so that an access at port 0xFFFF does not wrap round to 0.
bool TouchesConfigPorts(uint16_t port, unsigned width_bytes) {
  const uint32_t last = static_cast<uint32_t>(port) + width_bytes - 1;
  return port <= PCI_CONFIG_PORTS.last && last >= PCI_CONFIG_PORTS.first;
}

// Takes 0x8000FA44 apart as bus 0x00, device 0x1F, function 2; the register, 0x44, is left to
// DataOffset.
PciFunction LatchedFunction(uint32_t address) {
  return {static_cast<uint8_t>(address >> 16), static_cast<uint8_t>((address >> 11) & 0x1Fu),
          static_cast<uint8_t>((address >> 8) & 0x7u)};
}

}  // namespace

// ports is kept by reference and must outlive this object.
KernelPciConfigIo::KernelPciConfigIo(PortIo& ports, HardwareRoot root, HardwareNotice notice)
    : ports_(ports), root_(std::move(root)), notice_(std::move(notice)) {}

KernelPciConfigIo::~KernelPciConfigIo() {
  // A negative entry records a failed open and has nothing to close.
  for (const auto& [function, fd] : config_files_)
    if (fd >= 0) ::close(fd);
}

std::optional<uint32_t> KernelPciConfigIo::DataOffset(uint16_t port, unsigned width_bytes) const {
  if ((config_address_ & PCI_CONFIG_ENABLE) == 0) return std::nullopt;
  // Must come before the subtraction: port 0xCF9 would give lane 0xFFFFFFFD, and with a width of 4
  // the sum below would wrap to 1 and pass.
  if (port < CONFIG_DATA) return std::nullopt;
  const uint32_t lane = port - CONFIG_DATA;
  if (lane + width_bytes > kConfigDataPorts) return std::nullopt;
  // With register 0x44 latched, two bytes at 0xCFE have lane 2 and reach offset 0x46; four bytes
  // there would have been refused above.
  return (config_address_ & PCI_CONFIG_REGISTER_MASK) + lane;
}

int KernelPciConfigIo::ConfigFile() {
  const PciFunction function = LatchedFunction(config_address_);
  // Failures are remembered too, so a function whose file did not open is not tried again by this
  // object.
  const auto known = config_files_.find(function);
  if (known != config_files_.end()) return known->second;
  const std::string config = PciFunctionPath(function, "config");
  const std::string path = root_.Path(config);
  int fd = root_.Open(config, O_RDWR);
  // Without the right to write configuration space the registers can still be read.
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS))
    fd = root_.Open(config, O_RDONLY);
  // A missing file means a missing function, which is an ordinary answer to a bus scan and gets no
  // notice.
  if (fd < 0 && errno != ENOENT) ReportFailure(path + " cannot be opened: " + std::strerror(errno));
  config_files_.emplace(function, fd);
  return fd;
}

void KernelPciConfigIo::ReportFailure(const std::string& line) {
  // Open, read and write failures share this flag, so the first of them silences the rest.
  if (failure_reported_) return;
  failure_reported_ = true;
  if (notice_) notice_(line);
}

template <typename T>
T KernelPciConfigIo::Read(uint16_t port) {
  constexpr T kAllOnes = static_cast<T>(~T{0});
  if (!TouchesConfigPorts(port, sizeof(T))) return PortIn<T>(ports_, port);
  // Narrower reads of CONFIG_ADDRESS fall through to DataOffset, which refuses them.
  if constexpr (sizeof(T) == 4)
    if (port == CONFIG_ADDRESS) return config_address_;
  const std::optional<uint32_t> offset = DataOffset(port, sizeof(T));
  if (!offset) return kAllOnes;
  const int fd = ConfigFile();
  if (fd < 0) return kAllOnes;
  uint8_t bytes[sizeof(T)];
  ssize_t done;
  do {
    done = ::pread(fd, bytes, sizeof bytes, static_cast<off_t>(*offset));
  } while (done < 0 && errno == EINTR);
  // A short read, as past the part of the file the kernel lets this user see, gives all ones
  // without a notice; only an error is reported.
  if (done != static_cast<ssize_t>(sizeof bytes)) {
    if (done < 0)
      ReportFailure("reading PCI configuration of " +
                    PciFunctionName(LatchedFunction(config_address_)) +
                    " failed: " + std::strerror(errno));
    return kAllOnes;
  }
  T value = 0;
  for (unsigned i = 0; i < sizeof(T); ++i) value = static_cast<T>(value | T(bytes[i]) << (8 * i));
  return value;
}

template <typename T>
void KernelPciConfigIo::Write(uint16_t port, T value) {
  if (!TouchesConfigPorts(port, sizeof(T))) {
    PortOut<T>(ports_, port, value);
    return;
  }
  if constexpr (sizeof(T) == 4) {
    if (port == CONFIG_ADDRESS) {
      config_address_ = value;
      return;
    }
  }
  const std::optional<uint32_t> offset = DataOffset(port, sizeof(T));
  if (!offset) return;
  // Asked before ConfigFile, so a write that the hook drops does not even open the file. Without a
  // hook the write goes ahead.
  if (before_write_ && !before_write_(LatchedFunction(config_address_), *offset, sizeof(T))) return;
  const int fd = ConfigFile();
  if (fd < 0) return;
  uint8_t bytes[sizeof(T)];
  for (unsigned i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<uint8_t>(value >> (8 * i));
  // One write of the access's width: the kernel makes a configuration cycle of that width,
  // so that bytes beside it (write-1-to-clear status bits among them) are not written.
  ssize_t done;
  do {
    done = ::pwrite(fd, bytes, sizeof bytes, static_cast<off_t>(*offset));
  } while (done < 0 && errno == EINTR);
  if (done != static_cast<ssize_t>(sizeof bytes))
    ReportFailure("writing PCI configuration of " +
                  PciFunctionName(LatchedFunction(config_address_)) +
                  " failed: " + (done < 0 ? std::strerror(errno) : "short write"));
}

}  // namespace platform

// The overrides, made here where Read and Write are, with Read and Write of each width.
template uint8_t platform::KernelPciConfigIo::Read<uint8_t>(uint16_t);
template uint16_t platform::KernelPciConfigIo::Read<uint16_t>(uint16_t);
template uint32_t platform::KernelPciConfigIo::Read<uint32_t>(uint16_t);
template void platform::KernelPciConfigIo::Write<uint8_t>(uint16_t, uint8_t);
template void platform::KernelPciConfigIo::Write<uint16_t>(uint16_t, uint16_t);
template void platform::KernelPciConfigIo::Write<uint32_t>(uint16_t, uint32_t);
template class PortForwarding<platform::KernelPciConfigIo>;
