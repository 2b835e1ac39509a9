#include "sim/bus6_function.h"

#include "sim/register_json.h"

namespace sim {

namespace {

constexpr uint32_t kBdf = PciBdf(6, 0, 0);
constexpr uint32_t kVendorDevice = 0x01941033;   // a NEC/Renesas USB 3.0 controller
constexpr uint32_t kClassRevision = 0x0C033003;  // serial bus, USB, xHCI; revision 03
constexpr uint16_t kStatus = 0x0010;
constexpr uint16_t kCommandWritable = 0x0547;
// What the firmware leaves in register 0xE0: the field in bits 12-15 all set, the one in
// bits 8-11 clear, and other bits in use around them.
constexpr uint32_t kPowerOnRegE0 = 0x2810F036u;

}  // namespace

Bus6Function::Bus6Function(PciHost& pci, const Profile& profile)
    : pci_(pci), present_(!profile.Absent("bus6")) {
  if (present_) pci_.Attach(kBdf, *this);
}

Bus6Function::~Bus6Function() {
  if (present_) pci_.Detach(kBdf);
}

void Bus6Function::PowerOn() {
  command_ = 0x0006;
  reg_e0_ = kPowerOnRegE0;
}

uint32_t Bus6Function::ConfigRead(uint8_t reg) {
  switch (reg) {
    case 0x00: return kVendorDevice;
    case 0x04: return uint32_t{kStatus} << 16 | command_;
    case 0x08: return kClassRevision;
    case 0x3C: return 0x00000100u;  // INTA#, line not assigned
    case 0xE0: return reg_e0_;
    default: return 0;
  }
}

void Bus6Function::ConfigWrite(uint8_t reg, uint32_t value, uint8_t byte_enables) {
  const uint32_t mask = ByteLaneMask(byte_enables);
  if (reg == 0x04) {
    const uint32_t writable = mask & kCommandWritable;
    command_ = static_cast<uint16_t>((command_ & ~writable) | (value & writable));
  } else if (reg == 0xE0) {
    reg_e0_ = (reg_e0_ & ~mask) | (value & mask);
  }
}

template <typename Self, typename Visit>
void Bus6Function::ForEachRegister(Self& self, Visit&& visit) {
  visit("command", Hex(self.command_, 4, kCommandWritable));
  visit("reg_e0", Hex(self.reg_e0_, 8));
}

nlohmann::json Bus6Function::SaveState() const {
  if (!present_) return {{"present", false}};
  nlohmann::json state = SaveFields([&](auto& visit) { ForEachRegister(*this, visit); });
  state["present"] = true;
  return state;
}

bool Bus6Function::LoadState(const nlohmann::json& state, std::string* error) {
  if (!present_) return true;  // nothing of an absent function is kept
  return LoadFields(state, error, [&](auto& visit) { ForEachRegister(*this, visit); });
}

}  // namespace sim
