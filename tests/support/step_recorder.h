#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/bios_video.h"
#include "common/key_input.h"
#include "common/phys_mem.h"
#include "common/port_forwarding.h"
#include "flash/machine.h"
#include "sim/profile.h"
#include "tests/support/image_files.h"
#include "tests/support/sim_machine.h"

namespace test_support {

// One thing a program asked of the notebook, with the virtual time on either side of it.
struct Access {
  enum Op : uint8_t {
    kIn,          // port read (where: port; value: what was read)
    kOut,         // port write (where: port; value: what was written)
    kMemRead,     // physical memory read (where: address)
    kMemWrite,    // physical memory write (where: address)
    kCursorType,  // int 10h function 01h (value: start << 8 | end)
    kCursorAt,    // int 10h function 02h (value: row << 8 | column)
    kCell,        // int 10h function 09h (value: character << 8 | attribute)
    kKey,         // int 16h function 00h (value: AX)
    kExec,        // the child program is started (text: its name)
    kExit,        // the child program ended (value: its return code)
  };
  Op op;
  uint8_t width_bytes = 1;
  uint32_t where = 0;
  uint32_t value = 0;
  uint64_t start_us = 0;
  uint64_t end_us = 0;
  const char* text = nullptr;
};

// The accesses of a run as the steps a reader of the program sees, one text each, in the
// notation of the notebook's trace without its times and without the values read:
//   "out8 0066 dc"  "in8 0062"  "out32 0cf8 8000f880"  "mw8 f7f00064 a0"  "int10 01 2b0c"
//   "int16 00 1579"  "exec PORTMUTE.EXE"  "exit 0"
// What depends on how fast a device is, rather than on what the program does, is folded:
//   "wait 100ms"       virtual time the program itself let pass between two accesses
//                      (1 ms or more, in whole milliseconds)
//   "poll 0066"        one or more reads in a row of a status port (EC 0x66, 8042 0x64),
//                      with whatever waits lie between them
// The bridge's registers (0x3F0-0x3F4) are read as the SPI transactions they carry:
//   "spi 90 <00 <00 <00 >bf >48"   opcode, the bytes sent after it, the bytes answered
//   "spi 03 <00 <00 <00 >65536 bytes"   a read answered by more than four bytes
//   "poll spi 05 >00"  one or more RDSR transactions in a row, each reading one status
//                      byte; the BUSY and WEL bits of the last status read are shown
//   "blank check 0000-ffff >00"   one-byte reads at ascending addresses, each its own
//                      transaction, every byte 0xFF but the last, whose value is shown
//   "bridge 3=ff 2=ff 0=00"   register writes (and stray reads, "4>xx") that are not the
//                      opening every transaction has (3 <- 0f, 2 <- ff, 0 <- 00, 1 <- fe,
//                      4 <- 00, 1 <- fd); a new group starts at each write of register 3
class StepLog {
 public:
  void Add(const Access& access);
  // Notes the time of an access that is not kept, so that no wait is seen across it.
  void Pass(const Access& access) { last_end_us_ = access.end_us; }
  // Ends an open transaction or group, so that Steps() is complete.
  void Flush();
  const std::vector<std::string>& Steps() const { return steps_; }

 private:
  enum class Fold : uint8_t { kNone, kStatusPoll, kSpiPoll, kBlankCheck };

  void Emit(std::string step);
  void AddBridge(const Access& access);
  void EndTransaction();
  void EndGroup();

  std::vector<std::string> steps_;
  Fold fold_ = Fold::kNone;
  uint32_t poll_port_ = 0;
  uint32_t first_address_ = 0;
  uint32_t next_address_ = 0;
  bool have_time_ = false;
  uint64_t last_end_us_ = 0;

  bool carrying_ = false;  // register 1 set to carry bytes
  bool in_transaction_ = false;
  uint8_t opcode_ = 0;
  std::vector<uint8_t> sent_;
  std::vector<uint8_t> answered_;
  std::vector<std::string> group_;
};

// kestravo or PORTMUTE over a fresh in-memory notebook, every port and memory access and
// every BIOS call of the program (and of the child it starts) made through one recorder
// and folded into a StepLog.
class StepRecorder {
 public:
  explicit StepRecorder(const sim::Profile& profile = sim::Profile{});
  StepRecorder(const StepRecorder&) = delete;
  StepRecorder& operator=(const StepRecorder&) = delete;

  // kestravo on image, written to a file of its own; its exit status.
  int Run(const std::vector<uint8_t>& image);
  // kestravo without an argument.
  int RunWithoutArgument();
  // PORTMUTE on its own; its return code.
  int RunPortmute();

  // The steps kept so far.
  const std::vector<std::string>& Steps();
  // While off, accesses still reach the notebook and on_access, but no step is kept.
  void Keep(bool keep);

  // Called after each access reached the notebook and the steps.
  std::function<void(const Access&)> on_access;
  // Called when the bridge is sent an SPI opcode (the first byte after register 1 was set
  // to carry bytes), before it reaches the notebook.
  std::function<void(uint8_t opcode)> on_spi_opcode;

  sim::Notebook& nb() { return sim_.nb; }
  const TextPage& page() { return sim_.nb.Page(); }

 private:
  class Recorded : public PortForwarding<Recorded>, public PhysMem, public BiosVideo,
                   public KeyInput {
   public:
    explicit Recorded(StepRecorder& owner) : owner_(owner) {}
    template <typename T>
    T Read(uint16_t port);
    template <typename T>
    void Write(uint16_t port, T value);
    uint8_t Read8(uint32_t address) override;
    void Write8(uint32_t address, uint8_t value) override;
    void SetCursorType(uint8_t start, uint8_t end) override;
    void SetCursorPosition(uint8_t column, uint8_t row) override;
    void WriteCharAttr(uint8_t character, uint8_t attribute) override;
    uint16_t ReadKey() override;

   private:
    void NoteBridge(uint16_t port, uint32_t value);
    StepRecorder& owner_;
    bool carrying_ = false;
  };

  uint64_t Now() { return sim_.nb.Clock().NowUs(); }
  void Note(const Access& access);

  SimMachine sim_;
  StepLog log_;
  bool keep_ = true;
  Recorded recorded_{*this};
  kestravo::Machine machine_;
  TempDirectory dir_;
};

}  // namespace test_support

// Its overrides are made in its .cpp, where Read and Write are: other files use those.
extern template class PortForwarding<test_support::StepRecorder::Recorded>;
