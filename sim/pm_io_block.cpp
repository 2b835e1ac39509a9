/*
 * Answers a relocatable block of I/O ports one byte at a time: IoRead and IoWrite split a cycle
 * into bytes, so partial and unaligned cycles need no cases of their own. Power-on, relocation and
 * loading change base_ first and then call Remap, which makes the bus mapping follow it.
 */
#include "sim/pm_io_block.h"

#include "sim/register_json.h"

namespace sim {

namespace {

// GBL_SMI_EN, EOS, LEGACY_USB_EN, SLP_SMI_EN, APMC_EN, TCO_EN, LEGACY_USB2_EN and the
// enables in bits 24-27.
constexpr uint32_t kPowerOnSmiEn = 0x0F02203Bu;
// 64 bits wide because ReadByte multiplies it by microseconds: in 32 bits the product would wrap
// after about 1200 us.
constexpr uint64_t kAcpiTimerHz = 3579545;

}  // namespace

PmIoBlock::PmIoBlock(Bus& bus, VirtualClock& clock, const Profile& profile)
    : bus_(bus),
      clock_(clock),
      present_(!profile.Absent("lpc")),
      power_on_base_(profile.bases.pm) {}

void PmIoBlock::PowerOn() {
  smi_en_ = kPowerOnSmiEn;
  base_ = power_on_base_;
  Remap();
}

void PmIoBlock::Relocate(uint16_t base) {
  base_ = static_cast<uint16_t>(base & 0xFF80u);
  Remap();
}

void PmIoBlock::Remap() {
  if (!present_ || base_ == 0) {
    mapping_.Reset();
    return;
  }
  mapping_ = bus_.MapIo(base_, kLength, *this);
}

uint8_t PmIoBlock::ReadByte(uint16_t offset) const {
  if (offset >= PM1_TMR && offset < PM1_TMR + 4) {
    const uint64_t ticks = clock_.NowUs() * kAcpiTimerHz / 1000000u;
    // The count wraps at 24 bits, about every 4.69 s. One second gives 3579545 = 0x369E99, so port
    // +0x08 reads 0x99.
    const auto timer = static_cast<uint32_t>(ticks & 0xFFFFFFu);
    return static_cast<uint8_t>(timer >> (8 * (offset - PM1_TMR)));
  }
  if (offset >= SMI_EN && offset < SMI_EN + 4) {
    const uint32_t readable = smi_en_ & ~SMI_EN_BIOS_RLS;
    return static_cast<uint8_t>(readable >> (8 * (offset - SMI_EN)));
  }
  return 0;
}

void PmIoBlock::WriteByte(uint16_t offset, uint8_t value) {
  if (offset >= SMI_EN && offset < SMI_EN + 4) {
    const unsigned shift = 8 * (offset - SMI_EN);
    // Only the addressed byte changes: 0x12 written at +0x32 replaces bits 16-23.
    smi_en_ = (smi_en_ & ~(0xFFu << shift)) | (uint32_t{value} << shift);
    smi_en_ &= ~SMI_EN_BIOS_RLS;
  }
}

uint32_t PmIoBlock::IoRead(uint16_t offset, unsigned width_bytes) {
  uint32_t value = 0;
  for (unsigned i = 0; i < width_bytes; ++i)
    value |= uint32_t{ReadByte(static_cast<uint16_t>(offset + i))} << (8 * i);
  return value;
}

void PmIoBlock::IoWrite(uint16_t offset, unsigned width_bytes, uint32_t value) {
  for (unsigned i = 0; i < width_bytes; ++i)
    WriteByte(static_cast<uint16_t>(offset + i), static_cast<uint8_t>(value >> (8 * i)));
}

template <typename Self, typename Visit>
void PmIoBlock::ForEachRegister(Self& self, Visit&& visit) {
  // The masks match the bits that Relocate and WriteByte keep.
  visit("pmbase", Hex(self.base_, 4, 0xFF80u));
  visit("smi_en", Hex(self.smi_en_, 8, ~SMI_EN_BIOS_RLS));
}

nlohmann::json PmIoBlock::SaveState() const {
  if (!present_) return {{"present", false}};
  nlohmann::json state = SaveFields([&](auto& visit) { ForEachRegister(*this, visit); });
  state["present"] = true;
  return state;
}

bool PmIoBlock::LoadState(const nlohmann::json& state, std::string* error) {
  if (!present_) return true;  // nothing of an absent block is kept
  const bool ok = LoadFields(state, error, [&](auto& visit) { ForEachRegister(*this, visit); });
  // Runs even after a failed load, so that the ports match whatever base_ now holds.
  Remap();
  return ok;
}

}  // namespace sim
