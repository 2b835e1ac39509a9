#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/port_forwarding.h"
#include "platform/hardware_resources.h"
#include "platform/hardware_root.h"

namespace platform {

// Doubleword cycles at I/O ports, which the port device cannot make (it moves one byte a
// read or write): for registers that take only whole doublewords (hardware_dword.h).
class DwordPorts {
 public:
  virtual ~DwordPorts() = default;
  // Opens the four ports from first to this process; false and one line when it cannot.
  [[nodiscard]] virtual bool Permit(uint16_t first, std::string* error) = 0;
  virtual uint32_t In32(uint16_t port) = 0;
  virtual void Out32(uint16_t port, uint32_t value) = 0;
};

// The machine's own doubleword cycles: the four ports opened with ioperm, then inl or outl.
// Only for a run on the machine itself (or a tool standing in for part of it there).
[[nodiscard]] std::unique_ptr<DwordPorts> MakeMachineDwordPorts();

// Byte cycles at I/O ports: where PortDeviceIo's byte accesses go once it has let them
// through (claimed, not in a doubleword register). The machine's is its port device file;
// a test gives its own to answer them from a model of the machine.
class PortFile {
 public:
  virtual ~PortFile() = default;
  virtual uint8_t In8(uint16_t port) = 0;
  virtual void Out8(uint16_t port, uint8_t value) = 0;
};

// The machine's I/O ports through the kernel's port device (ROOT/dev/port): a byte access
// is a 1-byte pread or pwrite at the port's offset, which the kernel turns into one inb or
// outb (or a byte cycle of the PortFile given in its place); a wider access is its bytes
// in ascending port order (In16 at p: p, then p + 1,
// little-endian). A register claimed as a doubleword register is the exception: every
// access inside it is made on the whole doubleword (ClaimDwordRegister).
//
// Only ports the run has claimed are reached; any other access reads all ones and writes
// nowhere, as an unanswered port on a PC, and the first such access is reported through
// the notice. The PCI configuration ports are never claimed (see KernelPciConfigIo).
//
// Claiming takes advisory write locks on the port device's bytes (fcntl F_OFD_SETLK, the
// byte range being the port range), so that a second run on the same machine is refused
// before its first access. The locks belong to this open of the device: they conflict with
// any other open, also within this process, and go when the object does. A child program
// that a run starts opens the device afresh and would conflict with its parent's locks; it
// is started with kHeldByParent and claims its ports without locking them; it works on the
// descriptor its parent hands down (OpenHandedDown), so that its accesses are made through
// the very open that holds the locks.
//
// The environment variable naming the handed-down descriptor's number.
constexpr const char* kPortDeviceVariable = "KESTRAVO_PORT_DEVICE";

class PortDeviceIo : public PortForwarding<PortDeviceIo> {
 public:
  enum class Locking {
    kTake,          // a run of its own: claims take the locks
    kHeldByParent,  // the child of a run that holds the locks and waits for it
  };

  // Opens ROOT/dev/port for reading and writing. Nothing and a one-line reason when it
  // cannot be opened.
  // dword_ports: where the doubleword registers' cycles go. nullptr: on the machine's own
  // root, inl and outl after ioperm (the gates have checked CAP_SYS_RAWIO and lockdown,
  // which ioperm asks as the port device does); on any other root its port file, whose
  // four bytes a doubleword reads and writes at once, so that no test reaches a real port.
  // port_file: where the byte cycles go. nullptr: ROOT/dev/port, a 1-byte pread or pwrite
  // each. Given or not, ROOT/dev/port is opened and the claims lock its bytes.
  [[nodiscard]] static std::unique_ptr<PortDeviceIo> Open(const HardwareRoot& root, Locking locking,
                                                          HardwareNotice notice,
                                                          std::string* error,
                                                          DwordPorts* dword_ports = nullptr,
                                                          PortFile* port_file = nullptr);
  // The child's port device: descriptor fd that the parent handed down (the number in
  // kPortDeviceVariable), which must be open for reading and writing on ROOT/dev/port;
  // used through a duplicate, which shares the open and so its locks. Claims take no locks
  // (the parent's cover them). Nothing and one line when there is none.
  [[nodiscard]] static std::unique_ptr<PortDeviceIo> OpenHandedDown(const HardwareRoot& root,
                                                                    const char* fd_text,
                                                                    HardwareNotice notice,
                                                                    std::string* error,
                                                                    DwordPorts* dword_ports = nullptr,
                                                                    PortFile* port_file = nullptr);
  ~PortDeviceIo() override;
  PortDeviceIo(const PortDeviceIo&) = delete;
  PortDeviceIo& operator=(const PortDeviceIo&) = delete;

  // Lets accesses reach ranges, locking them first (kTake). False and one line
  // ("ports 0x62-0x66 are held by another run") when another run holds one of them, when
  // one overlaps the PCI configuration ports, or when the lock cannot be taken; ranges of
  // this call locked before the refusal stay locked until the device is closed, which a
  // refused run does as it ends.
  [[nodiscard]] bool Claim(const std::vector<PortRange>& ranges, std::string* refusal);
  // Claims the four ports from first (a multiple of 4) as one 32-bit register that takes
  // only doubleword cycles: an access inside it is carried out on the whole register, as
  // hardware_dword.h says, through dword_ports; never a byte of it through the port
  // device. False and one line as Claim, or when the ports cannot be opened to the process.
  [[nodiscard]] bool ClaimDwordRegister(uint16_t first, std::string* refusal);
  // Locks ranges that this run never reaches through the device but that its child
  // writes by other means (the PCI configuration ports, which the kernel drives, a
  // doubleword register of the PM block), so that no other run writes them meanwhile. The
  // ranges may overlap the PCI configuration ports; accesses to them still go nowhere.
  // Nothing to do under a parent. False and one line as Claim.
  [[nodiscard]] bool LockOnly(const std::vector<PortRange>& ranges, std::string* refusal);
  const std::vector<PortRange>& Claimed() const { return claimed_; }
  // The descriptor of the open, for the child to inherit.
  int Fd() const { return fd_; }


 private:
  friend PortForwarding<PortDeviceIo>;
  PortDeviceIo(int fd, Locking locking, HardwareNotice notice);
  // The doubleword registers' cycles and the byte cycles: the given seams, else the root's own.
  void UseSeams(const HardwareRoot& root, DwordPorts* dword_ports, PortFile* port_file);
  [[nodiscard]] bool Lock(const PortRange& range, std::string* refusal);
  // The doubleword register that holds every byte of an access, if one does.
  const PortRange* DwordRegister(uint32_t port, unsigned width_bytes) const;

  template <typename T>
  T Read(uint16_t port);
  template <typename T>
  void Write(uint16_t port, T value);
  // Whether every byte of an access of width_bytes at port lies in one claimed range;
  // reports the first access that does not.
  bool Reaches(uint32_t port, unsigned width_bytes, bool write);
  void Report(bool& reported, const std::string& line);

  int fd_;
  Locking locking_;
  HardwareNotice notice_;
  std::unique_ptr<DwordPorts> own_dword_ports_;
  DwordPorts* dword_ports_ = nullptr;
  std::unique_ptr<PortFile> own_port_file_;
  PortFile* port_file_ = nullptr;
  std::vector<PortRange> claimed_;
  std::vector<PortRange> dword_registers_;
  bool refusal_reported_ = false;
  bool failure_reported_ = false;
};

}  // namespace platform

// Its overrides are made in its .cpp, where Read and Write are: other files use those.
extern template class PortForwarding<platform::PortDeviceIo>;
