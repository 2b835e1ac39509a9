#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/flash_storage.h"
#include "sim/profile.h"
#include "sim/stateful.h"
#include "sim/virtual_clock.h"

namespace sim {

// The SPI NOR flash part that the EC and the super-I/O bridge share: a 512 Kbit part whose
// cells are the notebook's flash storage (addresses wrap at 64 KiB). The preset decides
// which part it is: "sst" the SST25VF512A, "direct" the Macronix MX25L512, "generic" and
// "custom" IDs the Winbond W25X05. Each takes the instructions of its datasheet and no
// others; every other opcode is ignored.
//
// Instructions of all three: RDSR 0x05, WREN 0x06, WRDI 0x04, WRSR 0x01, read 0x03 (any
// length, the address increments and wraps), fast read 0x0B (the same after a dummy byte),
// 0x90 (three address bytes, then maker and device alternating, device first at an odd
// address), 4 KiB sector erase 0x20, chip erase 0x60 and programming 0x02. On top of them:
//   SST25VF512A  0x02 programs one byte (Byte-Program); byte auto-address-increment
//                programming 0xAF; 32 KiB block erase 0x52; EWSR 0x50; 0xAB answers as
//                0x90 does. It has no JEDEC ID (0x9F), no 64 KiB block erase (0xD8), no
//                chip erase 0xC7 and no power-down.
//   W25X05, MX25L512  page program 0x02 (up to 256 bytes, wrapping inside the page); 64
//                KiB block erase 0xD8; chip erase 0xC7 as well; JEDEC ID 0x9F (three
//                bytes); deep power-down 0xB9, after which the part takes only 0xAB, which
//                releases it (and, after three dummy bytes, answers the device byte).
// The dual-output reads of the W25X05 are not modelled (the bus here has one data line
// each way).
//
// Programming only clears bits (cell &= data); erasing sets 0xFF. Program, erase and WRSR
// need the write enable latch (WEL) and start when chip select is released; one sent
// without WEL, or one that touches a protected area, does nothing (and uses up WEL). While
// a program, erase or status write runs the part reads BUSY and WEL in its status and
// answers RDSR only; WEL clears when the operation ends.
//
// The status register follows the SST25VF512A on every part: bits 2 and 3 are BP0 and BP1,
// and any non-zero BP1:BP0 protects part of the array (01: 0xC000-0xFFFF, 10:
// 0x8000-0xFFFF, 11: all); a chip erase is refused while any area is protected. WRSR
// writes bits 2-7 and takes effect when chip select is released. On the SST part it has no
// busy period, and WEL or the EWSR just before it enables it; the W25X05 and MX25L512 are
// busy for their status write cycle time (tW) after it. Power-on status: 0x0C (BP1 and BP0
// set, the whole array protected) on the SST part, which powers up write-protected; 0x00
// on the others.
//
// Busy times, of the order of the datasheets (typical values where a datasheet gives them):
//   SST25VF512A  byte program 20 us, sector and block erase 25 ms, chip erase 100 ms, WRSR
//                none (the datasheet gives these as maxima only)
//   W25X05       page program 0.8 ms (a partial page takes as long), sector erase 100 ms,
//                block erase 400 ms, chip erase 1 s, status write (tW) 10 ms
//   MX25L512     byte program 10 us, a full page 1.4 ms (in proportion between), sector
//                erase 90 ms, block erase 700 ms, chip erase 1.5 s, status write (tW) 5 ms
//
// Faults from the profile: stuck_bit_address/stuck_bit (that bit no longer programs and
// stays 1; an erase still sets it), verify_fail=N (each of the first N read transactions
// that run past 32 KiB delivers its byte at offset 0x8000 inverted; the count used is
// kept in the state), never_blank (a chip erase leaves 0x00 in byte 0xFFFF; sector and
// block erases work).
class SpiFlashPart : public Stateful {
 public:
  // Opcodes, by the names of the datasheets.
  static constexpr uint8_t WRSR = 0x01;
  static constexpr uint8_t PP = 0x02;  // page program; the SST part's Byte-Program
  static constexpr uint8_t READ = 0x03;
  static constexpr uint8_t WRDI = 0x04;
  static constexpr uint8_t RDSR = 0x05;
  static constexpr uint8_t WREN = 0x06;
  static constexpr uint8_t FAST_READ = 0x0B;
  static constexpr uint8_t SE = 0x20;
  static constexpr uint8_t EWSR = 0x50;
  static constexpr uint8_t BE32 = 0x52;
  static constexpr uint8_t CE_60 = 0x60;
  static constexpr uint8_t REMS = 0x90;
  static constexpr uint8_t RDID = 0x9F;
  static constexpr uint8_t RES = 0xAB;
  static constexpr uint8_t AAI = 0xAF;
  static constexpr uint8_t DP = 0xB9;
  static constexpr uint8_t CE = 0xC7;
  static constexpr uint8_t BE = 0xD8;

  // Status register bits.
  static constexpr uint8_t STATUS_BUSY = 0x01;
  static constexpr uint8_t STATUS_WEL = 0x02;
  static constexpr uint8_t STATUS_BP0 = 0x04;
  static constexpr uint8_t STATUS_BP1 = 0x08;

  static constexpr uint32_t kPageBytes = 256;  // a page program's page
  static constexpr uint8_t kMisoUndriven = 0xFF;  // MISO is pulled up while the part is silent

  // The datasheet part a preset stands for.
  enum class Model : uint8_t { kSst25vf512a, kW25x05, kMx25l512 };

  // Times of one part, in microseconds; 0 for an operation the part does not have or that
  // takes no time.
  struct Timing {
    uint32_t byte_program_us;  // the shortest program (one byte)
    uint32_t page_program_us;  // a full 256-byte page (one byte on the SST part)
    uint32_t sector_erase_us;  // 4 KiB
    uint32_t block32_erase_us;
    uint32_t block_erase_us;   // 64 KiB
    uint32_t chip_erase_us;
    uint32_t status_write_us;  // WRSR (tW)
  };

  // The part keeps its cells in storage; its preset, IDs and faults come from the profile.
  SpiFlashPart(VirtualClock& clock, FlashStorage& storage, const Profile& profile);

  const char* StateName() const override { return "flash_part"; }
  nlohmann::json SaveState() const override;
  using Stateful::LoadState;
  [[nodiscard]] bool LoadState(const nlohmann::json& state, std::string* error) override;
  void PowerOn() override;

  // The SPI bus as its two masters (the EC and the super-I/O bridge) drive it: chip select
  // asserted, one byte clocked each way per Transfer, chip select released. A program,
  // erase or status write starts when chip select is released after it. Selecting a part
  // that is still selected (a transaction the other master left open) releases it first.
  void Select();
  // Inline, with the data bytes of a read and of a page program first: they are nearly all
  // the bytes a run clocks, and have nothing else to do.
  uint8_t Transfer(uint8_t mosi) {
    if (clocking_ == Clocking::kReadData) {
      const uint8_t miso = NextReadByte();
      CountByte();
      return miso;
    }
    if (clocking_ == Clocking::kPageData) {
      // The page buffer holds 256 bytes: of a longer burst the last 256 are programmed.
      operand_.PushData(mosi);
      CountByte();
      return kMisoUndriven;
    }
    return ControlByte(mosi);
  }
  void Deselect();
  // count Transfers of a read's data in one call, their bytes in out, where the part is
  // clocking a read's data (a read past its address, a fast read past its dummy byte):
  // the same bytes, wrap-around and faulty byte, and the part left as they leave it. False
  // (nothing clocked) otherwise, and where the run would count past the top of the count.
  // None of it depends on the time: the data of a read that has begun is clocked out
  // whatever the part does meanwhile.
  [[nodiscard]] bool TransferReadData(uint8_t* out, size_t count);

  // The cells themselves, as the EC's firmware finds its own image at boot.
  const FlashStorage& Cells() const { return storage_; }
  // Whether opcode is one of the part's instructions at all.
  bool Has(uint8_t opcode) const;
  // The most bytes one 0x02 programs: a page, or the SST part's one byte. Inline: the EC's
  // firmware asks it for every byte it sends.
  uint32_t ProgramBytes() const { return model_ == Model::kSst25vf512a ? 1 : kPageBytes; }

  // Busy (status bit 0) at this moment of virtual time.
  bool Busy() const;
  // The status register as RDSR reads it now.
  uint8_t Status() const;
  bool WriteEnabled() const;
  bool Selected() const { return selected_; }
  bool InAai() const { return aai_; }
  bool PoweredDown() const { return powered_down_; }
  uint64_t BusyUntilUs() const { return busy_until_us_; }
  // The first moment after now at which the part changes of itself (its busy time or WEL's
  // hold ends); kNever when nothing of it is running.
  uint64_t SteadyUntilUs() const;
  uint32_t VerifyFailUsed() const { return verify_fail_used_; }
  const Timing& Times() const { return timing_; }

 private:
  bool Accepts(uint8_t opcode) const;
  uint32_t Address() const;
  static constexpr uint32_t kVerifyFaultOffset = 0x8000;  // the first byte past 32 KiB

  // The next byte of a read, the count_-th clocked after its opcode.
  uint8_t NextReadByte() {
    const uint32_t offset = count_ - read_data_from_;
    const uint8_t value = storage_.Read((read_address_ + offset) % FlashStorage::kSize);
    return offset == kVerifyFaultOffset ? VerifyFault(value) : value;
  }
  // The byte at offset 0x8000 of a read: inverted by each of the first verify_fail reads.
  uint8_t VerifyFault(uint8_t value);
  // How the part takes the next byte clocked, worked out from the transaction's registers
  // whenever they change (Reclock), so that a byte finds its way with one test. The data
  // bytes of a read and of a page program, nearly all the bytes a run clocks, each have a
  // way of their own, which looks at neither the opcode nor the count.
  enum class Clocking : uint8_t {
    kUndriven,  // not selected, or an instruction the part does not take now: MISO stays high
    kOpcode,    // selected: the next byte is the opcode
    kStatus,    // RDSR: the status, up to date, for as long as the master clocks
    kReadData,  // a read past its address (and a fast read's dummy byte): the cells, in turn
    kPageData,  // a page program past its address: a byte for the page buffer
    kOperand,   // any other byte after an opcode: its address, data or answers, by opcode
  };
  Clocking ClockingNow() const {
    if (!selected_) return Clocking::kUndriven;
    if (!have_opcode_) return Clocking::kOpcode;
    if (ignored_) return Clocking::kUndriven;
    if (opcode_ == RDSR) return Clocking::kStatus;
    // Data comes only after the three address bytes (and a fast read's dummy byte).
    if (count_ < 3) return Clocking::kOperand;
    if (opcode_ == READ || (opcode_ == FAST_READ && count_ >= 4)) return Clocking::kReadData;
    // A page program's data, once its three address bytes are held (a state may be loaded
    // with fewer). Byte-Program's one data byte is OperandByte's.
    if (opcode_ == PP && operand_.size() >= 3 && ProgramBytes() > 1) return Clocking::kPageData;
    return Clocking::kOperand;
  }
  // A byte clocked in any other way than as read or page program data: the opcode, the
  // status, an address, an answer. Out of line, so that a data byte costs little.
  [[gnu::noinline]] uint8_t ControlByte(uint8_t mosi);
  // Sets the clocking for the transaction's registers as they are now, and a read's start.
  void Reclock() {
    clocking_ = ClockingNow();
    if (clocking_ == Clocking::kReadData) StartReadData();
  }
  // Holds where the read's data starts: the operand keeps its address until the read ends.
  void StartReadData();
  void TakeOpcode(uint8_t opcode);
  uint8_t OperandByte(uint8_t mosi);
  // A byte clocked after the opcode (the count stops at its top).
  void CountByte() {
    if (count_ != UINT32_MAX) ++count_;
  }
  // What the release of chip select does; the write commands go on in ExecuteWrite, out of
  // line, so that a transaction that changes nothing costs its release little.
  void Execute();
  [[gnu::noinline]] void ExecuteWrite(bool status_opened);
  void ExecuteAai();
  bool Protected(uint32_t first, uint32_t last) const;
  void Program(uint32_t address, uint8_t data);
  void Erase(uint32_t first, uint32_t length);
  // A write operation that runs for duration_us; WEL clears when it ends.
  void StartWrite(uint64_t duration_us);
  // WEL as the end of the last operation left it.
  void SettleWel();
  void ResetTransaction();
  // Visits every register under its state.json key, to save (Self const) or to load.
  template <typename Self, typename Visit>
  static void ForEachRegister(Self& self, Visit& visit);
  template <typename Self>
  struct WelField;

  VirtualClock& clock_;
  FlashStorage& storage_;
  const Profile& profile_;
  const Model model_;
  const Timing timing_;

  uint8_t status_bits_ = 0;  // bits 2-7 as WRSR left them
  bool wel_ = false;
  uint64_t wel_clears_at_us_ = UINT64_MAX;  // the end of the write operation that uses WEL
  bool ewsr_armed_ = false;                 // SST: EWSR came, a WRSR may follow it
  uint64_t busy_until_us_ = 0;
  bool aai_ = false;
  uint32_t aai_address_ = 0;
  bool powered_down_ = false;
  uint32_t verify_fail_used_ = 0;

  // The transaction in progress.
  bool selected_ = false;
  bool have_opcode_ = false;
  bool ignored_ = false;  // the opcode is one the part does not take now
  uint8_t opcode_ = 0;
  uint32_t count_ = 0;            // bytes clocked after the opcode
  Clocking clocking_ = Clocking::kUndriven;
  // While a read clocks its data (kReadData): the address it started at, held so that a byte
  // need not gather it from the operand, and the count of its first data byte.
  uint32_t read_address_ = 0;
  uint32_t read_data_from_ = 0;
  // The bytes clocked in after the opcode, held without allocating: the three address bytes,
  // then up to a page of data. A page program's data is a ring, so that keeping the last
  // 256 bytes of a longer burst drops the oldest in place.
  class OperandBytes {
   public:
    static constexpr size_t kAddressBytes = 3;
    static constexpr size_t kDataBytes = kPageBytes;
    static constexpr size_t kMax = kAddressBytes + kDataBytes;
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    bool full() const { return size_ == kMax; }
    void clear() {
      size_ = 0;
      first_ = 0;
    }
    uint8_t operator[](size_t i) const {
      return i < kAddressBytes ? address_[i] : data_[(first_ + i - kAddressBytes) % kDataBytes];
    }
    void push_back(uint8_t byte) {
      if (size_ < kAddressBytes) {
        address_[size_++] = byte;
      } else {
        PushData(byte);
      }
    }
    // push_back of a byte once the address bytes are held.
    void PushData(uint8_t byte) {
      if (size_ < kMax) {
        data_[(first_ + size_ - kAddressBytes) % kDataBytes] = byte;
        ++size_;
      } else {  // full: the oldest data byte gives way
        data_[first_] = byte;
        first_ = (first_ + 1) % kDataBytes;
      }
    }

   private:
    uint8_t address_[kAddressBytes] = {};
    uint8_t data_[kDataBytes] = {};
    size_t size_ = 0;
    size_t first_ = 0;  // where the oldest data byte is
  };
  OperandBytes operand_;  // address and data bytes (a page program keeps its last 256)
};

}  // namespace sim
