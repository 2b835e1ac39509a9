/*
 * Splits port accesses between a notebook's devices and a machine's port file. The constructor
 * saves the notebook's LPC decode registers and SMI_EN and changes them for the time of serving;
 * PutBack, called directly or by the destructor, restores them. A caller asks NotebookPort first,
 * because MachineRead and MachineWrite do not check whose port it is. Those two use DwordCycles
 * for an aligned four-byte access when it is given, and the port file otherwise.
 */
#include "sim/tool/pass_through_port.h"

#include <unistd.h>

#include <cerrno>

#include "platform/hardware_port_device.h"
#include "sim/lpc_bridge.h"
#include "sim/notebook.h"
#include "sim/pci_host.h"
#include "sim/pm_io_block.h"
#include "sim/super_io.h"

namespace sim {

namespace {

// The EC's host interface (ACPI-style: data, and status on read / command on write).
constexpr uint16_t kEcDataPort = 0x62;
constexpr uint16_t kEcCommandPort = 0x66;

constexpr uint32_t kLpcBdf = PciBdf(0, 0x1F, 0);
// Every fixed range forwarded (the selectors at 0: COM 0x3F8, LPT 0x378, floppy 0x3F0,
// where the SPI bridge sits) and generic range 1 as 16 ports at 0x3320, which hold the
// alternative configuration pair: what the flash run writes to the machine's bridge.
constexpr uint32_t kIoDecAll = 0xFFFF0000u;
constexpr uint32_t kGen1AltConfig = 0x000C3321u;

// Port 0xCF8 with size 4 passes; 0xCFA with size 4, or 0xCF8 with size 2, goes to the port file.
bool DwordAccess(uint16_t port, size_t size) { return size == 4 && (port & 3u) == 0; }

// The machine's doubleword cycles as the real-machine backend makes them.
class MachineDwordAdapter final : public DwordCycles {
 public:
  int In32(uint16_t port, uint32_t& value) override {
    // A refusal that leaves errno at 0 becomes -EPERM, since returning 0 would read as success.
    if (!ports_->Permit(port, nullptr)) return errno != 0 ? -errno : -EPERM;
    value = ports_->In32(port);
    return 0;
  }
  int Out32(uint16_t port, uint32_t value) override {
    if (!ports_->Permit(port, nullptr)) return errno != 0 ? -errno : -EPERM;
    ports_->Out32(port, value);
    return 0;
  }

 private:
  std::unique_ptr<platform::DwordPorts> ports_ = platform::MakeMachineDwordPorts();
};

}  // namespace

std::unique_ptr<DwordCycles> MachineDwordCycles() { return std::make_unique<MachineDwordAdapter>(); }

PassThroughPort::PassThroughPort(Notebook& notebook, int port_fd, DwordCycles* dword)
    : notebook_(notebook), port_fd_(port_fd), dword_(dword) {
  // A vendor ID of 0xFFFF means no function answers there; its decode registers are then neither
  // changed nor put back.
  lpc_present_ = (notebook_.Pci().QuietConfigRead(kLpcBdf, 0x00) & 0xFFFFu) != 0xFFFFu;
  if (lpc_present_) {
    saved_io_dec_ = notebook_.Pci().QuietConfigRead(kLpcBdf, LpcBridge::LPC_IO_DEC);
    saved_gen1_dec_ = notebook_.Pci().QuietConfigRead(kLpcBdf, LpcBridge::GEN1_DEC);
    notebook_.Pci().QuietConfigWrite(kLpcBdf, LpcBridge::LPC_IO_DEC, kIoDecAll);
    notebook_.Pci().QuietConfigWrite(kLpcBdf, LpcBridge::GEN1_DEC, kGen1AltConfig);
  }
  PmIoBlock& pm = notebook_.Pm();
  pm_present_ = pm.Present();
  if (pm_present_) {
    saved_smi_en_ = pm.SmiEn();
    // Clears the legacy-USB enable alone; the other bits go back as just read.
    pm.IoWrite(PmIoBlock::SMI_EN, 4, saved_smi_en_ & ~PmIoBlock::SMI_EN_LEGACY_USB_EN);
  }
}

PassThroughPort::~PassThroughPort() { PutBack(); }

void PassThroughPort::PutBack() {
  // A second pass would overwrite whatever was written to these registers after the first.
  if (put_back_) return;
  put_back_ = true;
  if (pm_present_) notebook_.Pm().IoWrite(PmIoBlock::SMI_EN, 4, saved_smi_en_);
  if (lpc_present_) {
    notebook_.Pci().QuietConfigWrite(kLpcBdf, LpcBridge::GEN1_DEC, saved_gen1_dec_);
    notebook_.Pci().QuietConfigWrite(kLpcBdf, LpcBridge::LPC_IO_DEC, saved_io_dec_);
  }
}

bool PassThroughPort::NotebookPort(uint16_t port) const {
  if (port == kEcDataPort || port == kEcCommandPort) return true;
  SuperIo& super_io = notebook_.SuperIoChip();
  const uint16_t index = super_io.IndexPort();
  if (port == index || port == index + 1) return true;
  const uint16_t bridge = super_io.BridgeMappedAt();
  // Looked up on each call because the mapping can move; 0 means unmapped. Mapped at 0x3F0 with
  // five registers, 0x3F4 matches and 0x3F5 does not.
  return bridge != 0 && port >= bridge && port < bridge + SuperIo::kBridgeRegisters;
}

long PassThroughPort::MachineRead(uint16_t port, uint8_t* buffer, size_t size) const {
  if (dword_ != nullptr && DwordAccess(port, size)) {
    uint32_t value = 0;
    if (const int failed = dword_->In32(port, value); failed != 0) return failed;
    // Lowest byte first, as on the ports: 0x12345678 fills the buffer with 78 56 34 12.
    for (unsigned i = 0; i < 4; ++i) buffer[i] = static_cast<uint8_t>(value >> (8 * i));
    return 4;
  }
  const ssize_t done = ::pread(port_fd_, buffer, size, static_cast<off_t>(port));
  // A short count is returned as it is, so the result can be less than size.
  return done < 0 ? -errno : static_cast<long>(done);
}

long PassThroughPort::MachineWrite(uint16_t port, const uint8_t* data, size_t size) const {
  if (dword_ != nullptr && DwordAccess(port, size)) {
    uint32_t value = 0;
    // Widened before the shift, since a byte promoted to int and shifted by 24 could run into the
    // sign bit.
    for (unsigned i = 0; i < 4; ++i) value |= uint32_t{data[i]} << (8 * i);
    if (const int failed = dword_->Out32(port, value); failed != 0) return failed;
    return 4;
  }
  const ssize_t done = ::pwrite(port_fd_, data, size, static_cast<off_t>(port));
  return done < 0 ? -errno : static_cast<long>(done);
}

}  // namespace sim
