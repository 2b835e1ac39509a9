/*
 * Emulates the configuration registers of a PCI-to-LPC bridge and answers, port by port, whether
 * an I/O cycle is passed on to the devices behind it. Configuration writes are merged by byte lane
 * and stripped of reserved bits before they are stored. A moved PMBASE relocates the PM block,
 * while changed decode registers go through SetDecode, which announces them with DecodeChanged.
 * Decodes then works from the stored registers alone, so its answer always follows the latest
 * write, power-on or loaded state.
 */
#include "sim/register_json.h"
#include "sim/lpc_bridge.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/pm_io_block.h"

namespace sim {

namespace {

constexpr uint32_t kIdentity = uint32_t{LpcBridge::kDeviceId} << 16 | LpcBridge::kVendorId;
constexpr uint32_t kStatusCommand = 0x02100007u;  // I/O, memory and bus master enabled
constexpr uint32_t kClassRevision = 0x06010003u;  // ISA bridge, revision 3
constexpr uint32_t kHeaderType = 0x00800000u;     // multi-function device

// Writable bits; reserved bits read 0.
constexpr uint32_t kPmBaseWritable = 0x0000FF80u;   // 128-byte aligned I/O base
constexpr uint16_t kIoDecWritable = 0x1377u;        // COMA 2:0, COMB 6:4, LPT 9:8, FDD 12
constexpr uint16_t kLpcEnWritable = 0x3F0Fu;
constexpr uint32_t kGen1DecWritable = 0x00FCFFFDu;  // mask 23:18, base 15:2, enable 0

// The eight ranges a COM port decode selector chooses from.
constexpr uint16_t kComBases[8] = {0x3F8, 0x2F8, 0x220, 0x228, 0x238, 0x2E8, 0x338, 0x3E8};

// Half-open test: base 0x3F8 with length 8 accepts 0x3F8 to 0x3FF. The subtraction is done in int,
// so without the first comparison a port below base would give a negative difference and pass.
bool InRange(uint16_t port, uint16_t base, uint16_t length) {
  return port >= base && port - base < length;
}

uint32_t MergeBytes(uint32_t old_value, uint32_t new_value, uint8_t byte_enables) {
  const uint32_t lanes = ByteLaneMask(byte_enables);
  return (old_value & ~lanes) | (new_value & lanes);
}

}  // namespace

LpcBridge::LpcBridge(PciHost& pci, PmIoBlock& pm, const Profile& profile)
    : pci_(pci),
      pm_(pm),
      present_(!profile.Absent("lpc")),
      power_on_pmbase_(uint32_t{profile.bases.pm} | kPmBaseIoSpace) {
  // present_ is const, so the destructor detaches exactly when this attached.
  if (present_) pci_.Attach(PciBdf(0, 0x1F, 0), *this);
}

LpcBridge::~LpcBridge() {
  if (present_) pci_.Detach(PciBdf(0, 0x1F, 0));
}

void LpcBridge::PowerOn() {
  pmbase_ = power_on_pmbase_;
  SetDecode(kPowerOnIoDec, kPowerOnLpcEn, kPowerOnGen1Dec);
}

// Rewriting the same values returns early and announces nothing. The fields are stored before
// DecodeChanged, so a listener that queries Decodes from it sees the new ranges.
void LpcBridge::SetDecode(uint16_t io_dec, uint16_t lpc_en, uint32_t gen1_dec) {
  if (io_dec == io_dec_ && lpc_en == lpc_en_ && gen1_dec == gen1_dec_) return;
  io_dec_ = io_dec;
  lpc_en_ = lpc_en;
  gen1_dec_ = gen1_dec;
  DecodeChanged();
}

uint32_t LpcBridge::ConfigRead(uint8_t reg) {
  switch (reg) {
    case 0x00: return kIdentity;
    case 0x04: return kStatusCommand;
    case 0x08: return kClassRevision;
    case 0x0C: return kHeaderType;
    case PMBASE: return pmbase_;
    case LPC_IO_DEC: return uint32_t{lpc_en_} << 16 | io_dec_;
    case GEN1_DEC: return gen1_dec_;
    default: return 0;
  }
}

void LpcBridge::ConfigWrite(uint8_t reg, uint32_t value, uint8_t byte_enables) {
  switch (reg) {
    case PMBASE: {
      const uint16_t old_base = PmBase();
      // Bit 0 is masked out of the written value and then forced on, so it reads 1 whatever is
      // written: a full write of 0x1234 stores 0x1201, a base of 0x1200.
      pmbase_ = (MergeBytes(pmbase_, value, byte_enables) & kPmBaseWritable) | kPmBaseIoSpace;
      // A write that touches only the low seven bits leaves the base as it was and does not move
      // the PM block.
      if (PmBase() != old_base) pm_.Relocate(PmBase());
      break;
    }
    case LPC_IO_DEC: {
      // Both registers share this dword, so they are merged as one value; a write enabling only
      // the upper two bytes changes LPC_EN and keeps LPC_IO_DEC.
      const uint32_t merged =
          MergeBytes(uint32_t{lpc_en_} << 16 | io_dec_, value, byte_enables);
      SetDecode(static_cast<uint16_t>(merged & kIoDecWritable),
                static_cast<uint16_t>((merged >> 16) & kLpcEnWritable), gen1_dec_);
      break;
    }
    case GEN1_DEC:
      SetDecode(io_dec_, lpc_en_,
                MergeBytes(gen1_dec_, value, byte_enables) & kGen1DecWritable);
      break;
    default:
      break;  // identity and unmodelled registers are read-only here
  }
}

// Ranges may overlap, so a miss in one must fall through to the next test; only the end of the
// function may answer false.
bool LpcBridge::FixedRangeDecodes(uint16_t port) const {
  // The three-bit mask keeps the index inside the table. With io_dec_ at 0x0010, COMA selects
  // entry 0 (0x3F8) and COMB entry 1 (0x2F8).
  if ((lpc_en_ & COMA_LPC_EN) && InRange(port, kComBases[io_dec_ & 0x7], 8)) return true;
  if ((lpc_en_ & COMB_LPC_EN) && InRange(port, kComBases[(io_dec_ >> 4) & 0x7], 8))
    return true;
  if (lpc_en_ & LPT_LPC_EN) {
    // The ECP registers of each parallel port range sit 0x400 above it.
    switch ((io_dec_ >> 8) & 0x3) {
      case 0:
        if (InRange(port, 0x378, 8) || InRange(port, 0x778, 8)) return true;
        break;
      case 1:
        if (InRange(port, 0x278, 8) || InRange(port, 0x678, 8)) return true;
        break;
      case 2:
        if (InRange(port, 0x3BC, 3) || InRange(port, 0x7BC, 3)) return true;
        break;
      default:
        break;  // reserved selector: nothing decodes
    }
  }
  if (lpc_en_ & FDD_LPC_EN) {
    // 0x3F6 (0x376) belongs to the IDE controller, not to the floppy range.
    const uint16_t base = (io_dec_ & (1u << 12)) ? 0x370 : 0x3F0;
    if (InRange(port, base, 6) || port == base + 7) return true;
  }
  if ((lpc_en_ & GAMEL_LPC_EN) && InRange(port, 0x200, 8)) return true;
  if ((lpc_en_ & GAMEH_LPC_EN) && InRange(port, 0x208, 8)) return true;
  if ((lpc_en_ & KBC_LPC_EN) && (port == 0x60 || port == 0x64)) return true;
  if ((lpc_en_ & MC_LPC_EN) && (port == 0x62 || port == 0x66)) return true;
  if ((lpc_en_ & CNF1_LPC_EN) && (port == 0x2E || port == 0x2F)) return true;
  if ((lpc_en_ & CNF2_LPC_EN) && (port == 0x4E || port == 0x4F)) return true;
  return false;
}

// Generic range 1 compares address bits 15:2 with its base, except the bits 7:2 that its
// mask (bits 23:18) sets: a mask of 0x0C makes a 16-byte window.
bool LpcBridge::Gen1Decodes(uint16_t port) const {
  if ((gen1_dec_ & 1u) == 0) return false;
  const uint32_t base = gen1_dec_ & 0xFFFCu;
  // Bits 1:0 are ignored too, since the range works in dwords. With 0x000C1601 the base is 0x1600
  // and ignored is 0x0F: port 0x160A matches, 0x1610 differs in bit 4 and does not. A mask with
  // gaps gives separate blocks: 0x08 would match 0x1600-0x1603 and 0x1608-0x160B.
  const uint32_t ignored = ((gen1_dec_ >> 16) & 0xFCu) | 0x3u;
  return ((port ^ base) & ~ignored & 0xFFFFu) == 0;
}

bool LpcBridge::Decodes(uint16_t port) const {
  return FixedRangeDecodes(port) || Gen1Decodes(port);
}

nlohmann::json LpcBridge::SaveState() const {
  return {{"present", present_},
          {"pmbase", RegisterToJson(pmbase_, 8)},
          {"lpc_io_dec", RegisterToJson(io_dec_, 4)},
          {"lpc_en", RegisterToJson(lpc_en_, 4)},
          {"gen1_dec", RegisterToJson(gen1_dec_, 8)}};
}

bool LpcBridge::LoadState(const nlohmann::json& state, std::string* error) {
  // Fields are read into copies, so a refused state leaves the registers untouched and announces
  // nothing.
  uint32_t pmbase = pmbase_;
  uint16_t io_dec = io_dec_;
  uint16_t lpc_en = lpc_en_;
  uint32_t gen1_dec = gen1_dec_;
  const bool ok = LoadFields(state, error, [&](auto& visit) {
    visit("pmbase", Hex(pmbase, 8, kPmBaseWritable));
    visit("lpc_io_dec", Hex(io_dec, 4, kIoDecWritable));
    visit("lpc_en", Hex(lpc_en, 4, kLpcEnWritable));
    visit("gen1_dec", Hex(gen1_dec, 8, kGen1DecWritable));
  });
  if (!ok) return false;
  pmbase_ = pmbase | kPmBaseIoSpace;
  // Going through SetDecode announces the loaded ranges if they differ from the current ones.
  SetDecode(io_dec, lpc_en, gen1_dec);
  return true;
}

}  // namespace sim
