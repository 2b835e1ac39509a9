#include "sim/register_json.h"
#include "sim/spi_flash_part.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

namespace sim {

namespace {

constexpr uint32_t kPartSize = FlashStorage::kSize;
constexpr uint32_t kPageSize = SpiFlashPart::kPageBytes;
constexpr size_t kOperandMax = 3 + kPageSize;  // an address and a page buffer
constexpr uint32_t kSectorSize = 0x1000;
constexpr uint32_t kBlock32Size = 0x8000;
constexpr uint8_t kUndriven = SpiFlashPart::kMisoUndriven;
constexpr uint8_t kPowerOnStatusSst = SpiFlashPart::STATUS_BP1 | SpiFlashPart::STATUS_BP0;
constexpr uint64_t kNever = UINT64_MAX;

using Part = SpiFlashPart;

// The instruction tables of the datasheets.
constexpr uint8_t kSstInstructions[] = {
    Part::WRSR, Part::PP,   Part::READ,  Part::WRDI, Part::RDSR, Part::WREN, Part::FAST_READ,
    Part::SE,   Part::EWSR, Part::BE32,  Part::CE_60, Part::REMS, Part::RES, Part::AAI};
constexpr uint8_t kPageInstructions[] = {
    Part::WRSR, Part::PP,    Part::READ, Part::WRDI, Part::RDSR, Part::WREN, Part::FAST_READ,
    Part::SE,   Part::CE_60, Part::REMS, Part::RDID, Part::RES,  Part::DP,   Part::CE,
    Part::BE};

SpiFlashPart::Model ModelFor(const std::string& preset) {
  if (preset == "sst") return SpiFlashPart::Model::kSst25vf512a;
  if (preset == "direct") return SpiFlashPart::Model::kMx25l512;
  return SpiFlashPart::Model::kW25x05;  // generic and custom IDs
}

SpiFlashPart::Timing TimingFor(SpiFlashPart::Model model) {
  switch (model) {
    case SpiFlashPart::Model::kSst25vf512a:
      return {20, 20, 25'000, 25'000, 0, 100'000, 0};
    case SpiFlashPart::Model::kMx25l512:
      return {10, 1'400, 90'000, 0, 700'000, 1'500'000, 5'000};
    case SpiFlashPart::Model::kW25x05:
      break;
  }
  return {800, 800, 100'000, 0, 400'000, 1'000'000, 10'000};
}

const char* ModelName(SpiFlashPart::Model model) {
  switch (model) {
    case SpiFlashPart::Model::kSst25vf512a: return "SST25VF512A";
    case SpiFlashPart::Model::kMx25l512: return "MX25L512";
    case SpiFlashPart::Model::kW25x05: break;
  }
  return "W25X05";
}

template <typename Bytes>
std::string HexBytes(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t b = bytes[i];
    text.push_back(digits[b >> 4]);
    text.push_back(digits[b & 0x0F]);
  }
  return text;
}

std::vector<uint8_t> ParseHexBytes(const std::string& text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nibble(text[i]);
    int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return {};
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

}  // namespace

SpiFlashPart::SpiFlashPart(VirtualClock& clock, FlashStorage& storage, const Profile& profile)
    : clock_(clock),
      storage_(storage),
      profile_(profile),
      model_(ModelFor(profile.flash.preset)),
      timing_(TimingFor(model_)) {}

void SpiFlashPart::PowerOn() {
  status_bits_ = model_ == Model::kSst25vf512a ? kPowerOnStatusSst : 0x00;
  wel_ = false;
  wel_clears_at_us_ = kNever;
  ewsr_armed_ = false;
  busy_until_us_ = 0;
  aai_ = false;
  aai_address_ = 0;
  powered_down_ = false;
  selected_ = false;
  ResetTransaction();
  // verify_fail_used_ is not a register: the faulty reads stay used across power cycles.
}

void SpiFlashPart::ResetTransaction() {
  have_opcode_ = false;
  ignored_ = false;
  opcode_ = 0;
  count_ = 0;
  operand_.clear();
  Reclock();
}

void SpiFlashPart::StartReadData() {
  read_address_ = Address();
  read_data_from_ = opcode_ == FAST_READ ? 4 : 3;
}

namespace {

// Which opcodes a table holds, by opcode: one look-up per transaction.
template <size_t N>
constexpr std::array<bool, 256> OpcodeSet(const uint8_t (&table)[N]) {
  std::array<bool, 256> set{};
  for (uint8_t opcode : table) set[opcode] = true;
  return set;
}
constexpr std::array<bool, 256> kSstOpcodes = OpcodeSet(kSstInstructions);
constexpr std::array<bool, 256> kPageOpcodes = OpcodeSet(kPageInstructions);

}  // namespace

bool SpiFlashPart::Has(uint8_t opcode) const {
  return model_ == Model::kSst25vf512a ? kSstOpcodes[opcode] : kPageOpcodes[opcode];
}

bool SpiFlashPart::Busy() const { return clock_.NowUs() < busy_until_us_; }

uint64_t SpiFlashPart::SteadyUntilUs() const {
  const uint64_t now_us = clock_.NowUs();
  uint64_t until_us = kNever;
  if (busy_until_us_ > now_us) until_us = busy_until_us_;
  if (wel_clears_at_us_ > now_us) until_us = std::min(until_us, wel_clears_at_us_);
  return until_us;
}

bool SpiFlashPart::WriteEnabled() const {
  return wel_ && clock_.NowUs() < wel_clears_at_us_;
}

uint8_t SpiFlashPart::Status() const {
  return static_cast<uint8_t>((status_bits_ & 0xFC) | (WriteEnabled() ? STATUS_WEL : 0) |
                              (Busy() ? STATUS_BUSY : 0));
}

void SpiFlashPart::SettleWel() {
  if (wel_clears_at_us_ == kNever || clock_.NowUs() < wel_clears_at_us_) return;
  wel_ = false;
  wel_clears_at_us_ = kNever;
}

void SpiFlashPart::StartWrite(uint64_t duration_us) {
  busy_until_us_ = clock_.NowUs() + duration_us;
  wel_clears_at_us_ = busy_until_us_;
  SettleWel();
}

// The part's one chip select is shared by its two masters. A master that selects the part
// while the other left a transaction open raises chip select first, which ends (and, for a
// write command, starts) that transaction.
void SpiFlashPart::Select() {
  if (selected_) Deselect();
  SettleWel();
  selected_ = true;
  ResetTransaction();  // clocking for the opcode
}

bool SpiFlashPart::Accepts(uint8_t opcode) const {
  if (!Has(opcode)) return false;
  // In deep power-down the part listens for the release and nothing else.
  if (powered_down_) return opcode == RES;
  if (opcode == RDSR) return true;
  if (Busy()) return false;
  // In AAI mode the SST part takes only further AAI bytes, RDSR and the WRDI that ends it.
  if (aai_) return opcode == AAI || opcode == WRDI;
  return true;
}

uint32_t SpiFlashPart::Address() const {
  if (operand_.size() < 3) return 0;
  return (uint32_t{operand_[0]} << 16 | uint32_t{operand_[1]} << 8 | operand_[2]) & 0xFFFFFFu;
}

bool SpiFlashPart::TransferReadData(uint8_t* out, size_t count) {
  // A count that stops at its top holds the read at one address, which NextReadByte's
  // bytes follow and a copy of the cells does not.
  if (clocking_ != Clocking::kReadData || count > UINT32_MAX - count_) return false;
  const uint32_t first = count_ - read_data_from_;
  // The cells from the read's next address on, wrapping at the top of the part.
  uint32_t address = (read_address_ + first) % kPartSize;
  for (size_t done = 0; done < count;) {
    const size_t piece = std::min<size_t>(count - done, kPartSize - address);
    std::copy_n(Cells().Data() + address, piece, out + done);
    done += piece;
    address = 0;
  }
  // The one byte a verify fault may invert, if the run clocks it.
  if (first <= kVerifyFaultOffset && kVerifyFaultOffset - first < count) {
    uint8_t& byte = out[kVerifyFaultOffset - first];
    byte = VerifyFault(byte);
  }
  count_ += static_cast<uint32_t>(count);
  return true;
}

uint8_t SpiFlashPart::VerifyFault(uint8_t value) {
  if (verify_fail_used_ >= profile_.faults.verify_fail) return value;
  ++verify_fail_used_;
  return static_cast<uint8_t>(~value);
}

uint8_t SpiFlashPart::ControlByte(uint8_t mosi) {
  switch (clocking_) {
    case Clocking::kUndriven:
      return kUndriven;
    case Clocking::kOpcode:
      TakeOpcode(mosi);
      return kUndriven;
    case Clocking::kStatus:
      CountByte();
      return Status();
    case Clocking::kReadData:
    case Clocking::kPageData:  // Transfer's own
    case Clocking::kOperand:
      break;
  }
  const uint8_t miso = OperandByte(mosi);
  CountByte();
  // Past its address, a read or a page program clocks its data its own way.
  if (count_ >= 3 && (opcode_ == READ || opcode_ == FAST_READ || opcode_ == PP)) Reclock();
  return miso;
}

void SpiFlashPart::TakeOpcode(uint8_t opcode) {
  have_opcode_ = true;
  opcode_ = opcode;
  ignored_ = !Accepts(opcode);
  // EWSR opens the status register for the instruction right after it only.
  if (opcode != WRSR) ewsr_armed_ = false;
  Reclock();
}

// The answer to a byte after the opcode, with the count of those before it.
uint8_t SpiFlashPart::OperandByte(uint8_t mosi) {
  uint8_t miso = kUndriven;
  switch (opcode_) {
    case RDSR:
      miso = Status();  // repeated, and up to date, for as long as the master clocks
      break;
    case READ:
    case FAST_READ:
      // The address; a fast read's dummy byte is ignored. The data is NextReadByte's.
      if (count_ < 3) operand_.push_back(mosi);
      break;
    case RES:
      if (model_ != Model::kSst25vf512a) {
        if (count_ >= 3) miso = profile_.flash.device;  // after three dummy bytes
        break;
      }
      [[fallthrough]];  // the SST part's second Read-ID opcode
    case REMS:
      if (count_ < 3) {
        operand_.push_back(mosi);
      } else {
        const bool device_byte = ((count_ - 3) + (Address() & 1)) & 1;
        miso = device_byte ? profile_.flash.device : profile_.flash.maker;
      }
      break;
    case RDID:
      if (count_ < 3) miso = profile_.flash.jedec[count_];
      break;
    case PP:
      if (count_ < 3) {
        operand_.push_back(mosi);
      } else if (ProgramBytes() == 1) {
        if (count_ == 3) operand_.push_back(mosi);  // Byte-Program takes one byte
      } else {
        // The page buffer holds 256 bytes: of a longer burst the last 256 are programmed.
        operand_.push_back(mosi);
      }
      break;
    default:
      if (operand_.size() < 8) operand_.push_back(mosi);
      break;
  }
  return miso;
}

// What the transaction held is left to the next Select to clear: nothing reads it while
// the part is released, and a state saved then keeps none of it.
void SpiFlashPart::Deselect() {
  if (!selected_) return;
  selected_ = false;
  clocking_ = Clocking::kUndriven;
  SettleWel();
  if (have_opcode_ && !ignored_) Execute();
}

// BP1:BP0 protect the top quarter, the top half or all of the array.
bool SpiFlashPart::Protected(uint32_t first, uint32_t last) const {
  switch ((status_bits_ >> 2) & 0x3) {
    case 0: return false;
    case 1: return last % kPartSize >= 0xC000 || first % kPartSize >= 0xC000;
    case 2: return last % kPartSize >= 0x8000 || first % kPartSize >= 0x8000;
    default: return true;
  }
}

void SpiFlashPart::Program(uint32_t address, uint8_t data) {
  const auto& faults = profile_.faults;
  uint8_t keep = data;
  if (faults.stuck_bit_address && *faults.stuck_bit_address % kPartSize == address % kPartSize)
    keep = static_cast<uint8_t>(keep | (1u << faults.stuck_bit));
  storage_.Write(address, static_cast<uint8_t>(storage_.Read(address) & keep));
}

void SpiFlashPart::Erase(uint32_t first, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) storage_.Write(first + i, 0xFF);
}

void SpiFlashPart::Execute() {
  const bool status_opened = std::exchange(ewsr_armed_, false);
  switch (opcode_) {
    case WREN:
      wel_ = true;
      wel_clears_at_us_ = kNever;
      return;
    case WRDI:
      wel_ = false;
      aai_ = false;
      return;
    case EWSR:
      ewsr_armed_ = true;
      return;
    case DP:
      powered_down_ = true;
      return;
    case RES:
      powered_down_ = false;
      return;
    case AAI:
      ExecuteAai();
      return;
    case WRSR:
      if (operand_.empty()) return;
      break;
    case PP:
      if (operand_.size() < 4) return;
      break;
    case SE:
    case BE32:
    case BE:
      if (operand_.size() < 3) return;
      break;
    case CE:
    case CE_60:
      break;
    default:
      return;  // reads and IDs change nothing
  }
  ExecuteWrite(status_opened);
}

// The write commands: each needs WEL and uses it up, also when protection refuses it. A
// status write of the SST part may have been opened by EWSR instead.
void SpiFlashPart::ExecuteWrite(bool status_opened) {
  if (!wel_ && !(opcode_ == WRSR && status_opened)) return;
  const uint32_t address = Address() % kPartSize;
  switch (opcode_) {
    case WRSR:
      status_bits_ = static_cast<uint8_t>(operand_[0] & 0xFC);
      StartWrite(timing_.status_write_us);
      return;
    case PP: {
      if (ProgramBytes() == 1) {
        if (Protected(address, address)) break;
        Program(address, operand_[3]);
        StartWrite(timing_.byte_program_us);
        return;
      }
      const uint32_t page = address & ~(kPageSize - 1);
      const auto kept = static_cast<uint32_t>(operand_.size() - 3);
      const uint32_t first_kept = (count_ - 3) - kept;
      if (Protected(page, page + kPageSize - 1)) break;
      for (uint32_t i = 0; i < kept; ++i)
        Program(page + ((address + first_kept + i) & (kPageSize - 1)), operand_[3 + i]);
      StartWrite(std::max<uint64_t>(timing_.byte_program_us,
                                    uint64_t{timing_.page_program_us} * kept / kPageSize));
      return;
    }
    case SE: {
      const uint32_t sector = address & ~(kSectorSize - 1);
      if (Protected(sector, sector + kSectorSize - 1)) break;
      Erase(sector, kSectorSize);
      StartWrite(timing_.sector_erase_us);
      return;
    }
    case BE32: {
      const uint32_t block = address & ~(kBlock32Size - 1);
      if (Protected(block, block + kBlock32Size - 1)) break;
      Erase(block, kBlock32Size);
      StartWrite(timing_.block32_erase_us);
      return;
    }
    case BE:
      if (Protected(0, kPartSize - 1)) break;
      Erase(0, kPartSize);
      StartWrite(timing_.block_erase_us);
      return;
    default:  // chip erase, refused while any area is protected
      if ((status_bits_ & (STATUS_BP0 | STATUS_BP1)) != 0) break;
      Erase(0, kPartSize);
      if (profile_.faults.never_blank) storage_.Write(0xFFFF, 0x00);
      StartWrite(timing_.chip_erase_us);
      return;
  }
  wel_ = false;  // refused by the protection
}

// SST byte AAI: "AF A2 A1 A0 D" programs the first byte and enters AAI mode with WEL kept
// set; each "AF D" programs the next byte; WRDI ends the mode. Reaching the top of the
// array ends it too, and clears WEL.
void SpiFlashPart::ExecuteAai() {
  if (!aai_) {
    if (!wel_ || operand_.size() < 4) return;
    const uint32_t address = Address() % kPartSize;
    if (Protected(address, address)) {
      wel_ = false;
      return;
    }
    Program(address, operand_[3]);
    aai_ = true;
    aai_address_ = address + 1;
  } else {
    if (operand_.empty()) return;
    if (Protected(aai_address_, aai_address_)) {
      aai_ = false;
      wel_ = false;
      return;
    }
    Program(aai_address_, operand_[0]);
    ++aai_address_;
  }
  busy_until_us_ = clock_.NowUs() + timing_.byte_program_us;
  if (aai_address_ >= kPartSize) {
    aai_ = false;
    wel_clears_at_us_ = busy_until_us_;
  }
}

namespace {

// The bytes clocked in after the opcode, as a hex string: at most the address and a page.
template <typename Bytes>
struct OperandField {
  Bytes& operand;
  nlohmann::json ToJson() const { return HexBytes(operand); }
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    if (!json.is_string()) return false;
    const std::string& text = json.get_ref<const std::string&>();
    if (text.size() % 2 != 0 || text.size() > 2 * kOperandMax) return false;
    std::vector<uint8_t> bytes = ParseHexBytes(text);
    if (bytes.size() * 2 != text.size()) return false;
    operand.clear();
    for (uint8_t b : bytes) operand.push_back(b);
    return true;
  }
  std::string Expected() const {
    return "an even number of hex digits, at most " + std::to_string(2 * kOperandMax);
  }
};
template <typename Bytes>
OperandField<Bytes> Operand(Bytes& operand) {
  return {operand};
}

}  // namespace

// WEL is saved as RDSR reads it at that moment (an operation that has ended has cleared it)
// and loads as the latch itself.
template <typename Self>
struct SpiFlashPart::WelField {
  Self& part;
  nlohmann::json ToJson() const { return part.WriteEnabled(); }
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    if (!json.is_boolean()) return false;
    part.wel_ = json.template get<bool>();
    return true;
  }
  std::string Expected() const { return "true or false"; }
};

template <typename Self, typename Visit>
void SpiFlashPart::ForEachRegister(Self& self, Visit& visit) {
  const FlashIds& ids = self.profile_.flash;
  // What the part is comes from the profile; the state shows it beside the registers.
  visit.Shown("preset", [&] { return ids.preset; });
  visit.Shown("part", [&] { return ModelName(self.model_); });
  visit.Shown("maker", [&] { return RegisterToJson(ids.maker, 2); });
  visit.Shown("device", [&] { return RegisterToJson(ids.device, 2); });
  visit.Shown("jedec", [&] {
    return nlohmann::json{RegisterToJson(ids.jedec[0], 2), RegisterToJson(ids.jedec[1], 2),
                          RegisterToJson(ids.jedec[2], 2)};
  });
  visit.Shown("status", [&] { return RegisterToJson(self.Status(), 2); });
  visit("status_bits", Hex(self.status_bits_, 2, 0xFC));
  visit("wel", WelField<Self>{self});
  // WEL set for a write operation that is still running clears when that operation ends;
  // WEL set outside one stays set, and a state that gives no end keeps it.
  visit.When(self.WriteEnabled() && self.wel_clears_at_us_ != kNever, "wel_clears_at_us",
             self.wel_clears_at_us_);
  visit("ewsr_armed", self.ewsr_armed_);
  visit("busy_until_us", self.busy_until_us_);
  visit("powered_down", self.powered_down_);
  visit.Section("aai", [&](auto& aai) {
    aai("active", self.aai_);
    // One past the top of the array is where auto-address-increment programming stops.
    aai("address", HexUpTo(self.aai_address_, 4, kPartSize));
    if (self.aai_ && self.aai_address_ >= kPartSize)
      aai.Refuse("address", RegisterRange(4, kPartSize - 1) + " while the mode is active");
  });
  visit("verify_fail_used", self.verify_fail_used_);
  visit.Section("transaction", [&](auto& transaction) {
    transaction("selected", self.selected_);
    if (!self.selected_) return;
    // A transaction whose opcode has not been clocked in yet has nothing more.
    transaction.When(self.have_opcode_, "opcode", Hex(self.opcode_, 2));
    if constexpr (!std::is_const_v<Self>) self.have_opcode_ = transaction.Has("opcode");
    if (!self.have_opcode_) return;
    transaction("ignored", self.ignored_);
    transaction("count", self.count_);
    transaction("operand", Operand(self.operand_));
    if (self.count_ < self.operand_.size())
      transaction.Refuse("count", "at least the " + std::to_string(self.operand_.size()) +
                                      " bytes of the operand");
  });
}

nlohmann::json SpiFlashPart::SaveState() const {
  return SaveFields([&](auto& visit) { ForEachRegister(*this, visit); });
}

bool SpiFlashPart::LoadState(const nlohmann::json& state, std::string* error) {
  wel_clears_at_us_ = kNever;
  ResetTransaction();
  selected_ = false;
  const bool ok = LoadFields(state, error, [&](auto& visit) { ForEachRegister(*this, visit); });
  if (!ok) {
    selected_ = false;
    ResetTransaction();
  }
  Reclock();
  return ok;
}

}  // namespace sim
