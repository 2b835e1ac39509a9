// The least a simulator of the direct flash path can cost: the same port protocol kestravo
// drives on the SPI bridge (the write-enable with its status write before every command,
// the chip erase and its 64 KB blank check, one page program per byte, one read of the
// whole part), each port access one virtual call into a paged port table, a bridge of five
// byte registers and a part with the MX25L512's busy times and write-enable latch. Nothing
// else: no LPC decode, no EC, no screen, no state, no trace. Time is virtual, 1 us an
// access, as on the notebook.
//
//   minimal-flash-sim [REPEATS]
//
// Prints the accesses and the virtual time of each phase, which match a kestravo run's on
// the direct preset (its report's erase, program and verify times), so that the CPU the
// two take is for the same work.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

uint64_t now_us = 0;
uint64_t accesses = 0;

class Device {
 public:
  virtual ~Device() = default;
  virtual uint8_t Read(uint16_t offset) = 0;
  virtual void Write(uint16_t offset, uint8_t value) = 0;
};

// 64-port pages; pages nothing is mapped in share an empty one.
class PortTable {
 public:
  PortTable() : pages_(1) {}
  void Map(uint16_t base, uint16_t length, Device& device) {
    for (uint32_t port = base; port < uint32_t{base} + length; ++port) {
      uint16_t& page = page_of_[port >> 6];
      if (page == 0) {
        page = static_cast<uint16_t>(pages_.size());
        pages_.emplace_back();
      }
      pages_[page][port & 63] = {&device, static_cast<uint16_t>(port - base)};
    }
  }
  uint8_t In8(uint16_t port) {
    ++accesses;
    ++now_us;
    const Slot& slot = pages_[page_of_[port >> 6]][port & 63];
    return slot.device != nullptr ? slot.device->Read(slot.offset) : 0xFF;
  }
  void Out8(uint16_t port, uint8_t value) {
    ++accesses;
    ++now_us;
    const Slot& slot = pages_[page_of_[port >> 6]][port & 63];
    if (slot.device != nullptr) slot.device->Write(slot.offset, value);
  }

 private:
  struct Slot {
    Device* device = nullptr;
    uint16_t offset = 0;
  };
  std::array<uint16_t, 1024> page_of_{};
  std::vector<std::array<Slot, 64>> pages_;
};

// The MX25L512 as the direct path uses it.
class Part {
 public:
  static constexpr uint8_t WRSR = 0x01, PP = 0x02, READ = 0x03, WRDI = 0x04, RDSR = 0x05,
                           WREN = 0x06, CE = 0x60;
  static constexpr uint64_t kByteProgramUs = 10, kChipEraseUs = 1'500'000, kStatusWriteUs = 5'000;

  std::vector<uint8_t> cells = std::vector<uint8_t>(65536, 0x5A);

  void Select() {
    if (selected_) Deselect();
    selected_ = true;
    count_ = 0;
  }
  uint8_t Transfer(uint8_t mosi) {
    if (!selected_) return 0xFF;
    if (count_++ == 0) {
      opcode_ = mosi;
      ignored_ = opcode_ != RDSR && Busy();
      return 0xFF;
    }
    if (ignored_) return 0xFF;
    switch (opcode_) {
      case RDSR: return Status();
      case READ:
        if (count_ <= 4) {
          address_ = (address_ << 8 | mosi) & 0xFFFF;
          return 0xFF;
        }
        return cells[(address_ + count_ - 5) & 0xFFFF];
      case PP:
      case WRSR:
        if (count_ <= 4) operand_[count_ - 2] = mosi;
        return 0xFF;
      default: return 0xFF;
    }
  }
  void Deselect() {
    if (!selected_) return;
    selected_ = false;
    Settle();
    if (count_ == 0 || ignored_) return;
    switch (opcode_) {
      case WREN: wel_ = true; break;
      case WRDI: wel_ = false; break;
      case WRSR:
        if (wel_ && count_ >= 2) StartWrite(kStatusWriteUs);
        break;
      case CE:
        if (wel_) {
          std::fill(cells.begin(), cells.end(), 0xFF);
          StartWrite(kChipEraseUs);
        }
        break;
      case PP:
        if (wel_ && count_ >= 5) {
          const uint32_t address = uint32_t{operand_[0]} << 16 | operand_[1] << 8 | operand_[2];
          cells[address & 0xFFFF] &= last_data_;
          StartWrite(kByteProgramUs);
        }
        break;
      default: break;
    }
  }
  void Data(uint8_t value) { last_data_ = value; }

 private:
  bool Busy() const { return now_us < busy_until_us_; }
  uint8_t Status() const { return static_cast<uint8_t>((Busy() ? 3 : 0) | (wel_ && !Busy() ? 2 : 0) | (wel_ && Busy() ? 2 : 0)); }
  void StartWrite(uint64_t us) {
    busy_until_us_ = now_us + us;
    wel_clears_ = true;
  }
  void Settle() {
    if (wel_clears_ && !Busy()) wel_ = wel_clears_ = false;
  }

  bool selected_ = false, ignored_ = false, wel_ = false, wel_clears_ = false;
  uint8_t opcode_ = 0, last_data_ = 0xFF;
  uint32_t count_ = 0, address_ = 0;
  uint8_t operand_[3] = {};
  uint64_t busy_until_us_ = 0;
};

// The super-I/O's SPI bridge: registers 0-3 latch, register 4 carries the bytes.
class Bridge final : public Device {
 public:
  explicit Bridge(Part& part) : part_(part) {}
  uint8_t Read(uint16_t offset) override {
    if (offset != 4) return regs_[offset & 3];
    if (!Spi() || regs_[1] != 0xFD || opcode_next_) return 0xFF;
    return part_.Transfer(0x00);
  }
  void Write(uint16_t offset, uint8_t value) override {
    if (offset != 4) {
      regs_[offset & 3] = value;
      return;
    }
    if (!Spi()) return;
    if (regs_[1] == 0xFE) {
      if (value != 0) return;
      opcode_next_ = true;
      part_.Deselect();
    } else if (regs_[1] == 0xFD) {
      if (opcode_next_) {
        opcode_next_ = false;
        part_.Select();
      } else {
        part_.Data(value);
      }
      part_.Transfer(value);
    }
  }

 private:
  bool Spi() const { return regs_[3] == 0x0F && regs_[2] == 0xFF && regs_[0] == 0x00; }
  Part& part_;
  std::array<uint8_t, 4> regs_{};
  bool opcode_next_ = true;
};

// The host side: kestravo's direct-path protocol, step for step.
class Host {
 public:
  explicit Host(PortTable& io) : io_(io) {}
  void W(uint8_t reg, uint8_t value) { io_.Out8(static_cast<uint16_t>(0x3F0 + reg), value); }
  uint8_t R() { return io_.In8(0x3F4); }
  void Begin(uint8_t op) {
    W(3, 0x0F), W(2, 0xFF), W(0, 0x00), W(1, 0xFE), W(4, 0x00), W(1, 0xFD), W(4, op);
  }
  void End() {
    Begin(Part::WRDI);
    W(3, 0x00), W(2, 0x00);
  }
  bool Poll(uint8_t mask, uint8_t wanted, uint64_t timeout_us) {
    const uint64_t start = now_us;
    for (;;) {
      Begin(Part::RDSR);
      if ((R() & mask) == wanted) return true;
      if (now_us - start >= timeout_us) return false;
    }
  }
  bool WriteEnable() {
    W(3, 0xFF), W(2, 0xFF), W(0, 0x00);
    Begin(Part::WRSR);
    W(4, 0x00);
    Begin(Part::WREN);
    return Poll(2, 2, 5'000);
  }
  void ReadStart(uint16_t address) {
    Begin(Part::READ);
    W(4, 0x00), W(4, static_cast<uint8_t>(address >> 8)), W(4, static_cast<uint8_t>(address));
  }
  bool Erase() {
    Begin(Part::RDSR);
    if (!WriteEnable()) return false;
    Begin(Part::WRSR);
    W(4, 0x00);
    if (!Poll(1, 0, 20'000'000) || !WriteEnable()) return false;
    Begin(Part::CE);
    End();
    if (!Poll(1, 0, 20'000'000)) return false;
    for (uint32_t a = 0; a <= 0xFFFF; ++a) {
      ReadStart(static_cast<uint16_t>(a));
      if (R() != 0xFF) return false;
    }
    return true;
  }
  bool Program(const std::vector<uint8_t>& image) {
    for (uint32_t a = 0; a < image.size(); ++a) {
      if (!WriteEnable()) return false;
      Begin(Part::PP);
      W(4, 0x00), W(4, static_cast<uint8_t>(a >> 8)), W(4, static_cast<uint8_t>(a));
      W(4, image[a]);
      if (!Poll(1, 0, 20'000'000)) return false;
      End();
    }
    return true;
  }
  bool Verify(const std::vector<uint8_t>& image) {
    ReadStart(0);
    bool same = true;
    for (uint8_t byte : image) same &= R() == byte;
    return same;
  }

 private:
  PortTable& io_;
};

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 1;
  std::vector<uint8_t> image(65536);
  uint32_t seed = 7;
  for (uint8_t& byte : image) byte = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 16);
  uint64_t erase_us = 0, program_us = 0, verify_us = 0;
  bool ok = true;
  for (int i = 0; i < repeats; ++i) {
    now_us = accesses = 0;
    Part part;
    auto bridge = std::make_unique<Bridge>(part);
    PortTable table;
    table.Map(0x3F0, 5, *bridge);
    Host host(table);
    uint64_t t = now_us;
    ok &= host.Erase();
    erase_us = now_us - t;
    t = now_us;
    ok &= host.Program(image);
    program_us = now_us - t;
    t = now_us;
    ok &= host.Verify(image);
    verify_us = now_us - t;
  }
  std::printf("accesses %llu erase_us %llu program_us %llu verify_us %llu %s\n",
              static_cast<unsigned long long>(accesses), static_cast<unsigned long long>(erase_us),
              static_cast<unsigned long long>(program_us), static_cast<unsigned long long>(verify_us),
              ok ? "verified" : "FAILED");
  return ok ? 0 : 1;
}
