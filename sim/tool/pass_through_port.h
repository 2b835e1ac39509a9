#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace sim {

class Notebook;

// Doubleword cycles on the machine's ports. The kernel's port device makes a byte cycle of
// every byte, and some registers take only whole doublewords (the ICH9's SMI_EN drops a
// byte cycle); the real-machine backend asks for such a register as four bytes of the port
// file at its doubleword, in one access, and that access is carried out as one cycle.
class DwordCycles {
 public:
  virtual ~DwordCycles() = default;
  // 0, or a negative errno when the cycle cannot be made.
  [[nodiscard]] virtual int In32(uint16_t port, uint32_t& value) = 0;
  [[nodiscard]] virtual int Out32(uint16_t port, uint32_t value) = 0;
};

// The machine's own doubleword cycles (inl and outl on ports opened with ioperm), for a
// port file that is the machine's port device.
std::unique_ptr<DwordCycles> MachineDwordCycles();

// The port space of a machine that has no EC of its own, with the notebook's EC and
// super-I/O standing in on it: `serve-root --pass-through PORTFILE`. The notebook's ports
// are those of its devices behind the LPC bus that the flash run speaks to:
//   0x62, 0x66             the EC's data and command/status ports;
//   0x2E, 0x2F             the super-I/O's configuration index/data pair (0x3322, 0x3323
//                          on a notebook made with --superio-alt, where 0x2E is not its);
//   BASE .. BASE+4         the SPI bridge's five registers, wherever the configuration has
//                          put them at that moment (kestravo puts them at 0x3F0), and only
//                          while they are mapped.
// Every other port is the machine's own: its byte cycles are reads and writes of PORTFILE
// at the port's offset (on the machine, its /dev/port), and an access of four bytes at a
// doubleword boundary is one doubleword cycle where the machine's DwordCycles are given
// (else four bytes of the file, as for a plain file in a test). So the 8042, the 8259 pair, the
// power-management block and everything else are the machine's, and so are the PCI
// functions, which the backend reaches through the machine's sysfs.
//
// The machine's chipset then does what the notebook's chipset models do on the notebook:
// it decodes LPC cycles, and portmute switches off legacy USB on it. For as long as the
// port is served the notebook's own LPC bridge therefore forwards every range to its
// devices (the run opens the machine's decoding, never the notebook's), and the notebook's
// legacy-USB SMI is off (portmute switches off the machine's, never the notebook's: left
// on, its handler would take the EC's answers during every read-back). Both are put back
// as they were found before the notebook is saved, so that its state holds only what its
// devices did.
class PassThroughPort {
 public:
  // port_fd is the machine's port file, used for every port that is not the notebook's;
  // dword, when given, makes its doubleword cycles. Both stay the caller's.
  PassThroughPort(Notebook& notebook, int port_fd, DwordCycles* dword = nullptr);
  ~PassThroughPort();
  PassThroughPort(const PassThroughPort&) = delete;
  PassThroughPort& operator=(const PassThroughPort&) = delete;

  // Whether a cycle at port goes to the notebook's devices now.
  [[nodiscard]] bool NotebookPort(uint16_t port) const;

  // The size bytes from port on, all of them the machine's: one pread or pwrite of the
  // port file at that offset, or one doubleword cycle. Bytes done, or a negative errno.
  [[nodiscard]] long MachineRead(uint16_t port, uint8_t* buffer, size_t size) const;
  [[nodiscard]] long MachineWrite(uint16_t port, const uint8_t* data, size_t size) const;

  // The notebook's LPC decoding and SMI_EN as they were found; later calls do nothing.
  void PutBack();

 private:
  Notebook& notebook_;
  int port_fd_;
  DwordCycles* dword_;
  bool put_back_ = false;
  bool lpc_present_ = false;
  uint32_t saved_io_dec_ = 0;    // 0x80-0x83: range selectors and enables
  uint32_t saved_gen1_dec_ = 0;  // 0x84-0x87: generic range 1
  bool pm_present_ = false;
  uint32_t saved_smi_en_ = 0;
};

}  // namespace sim
