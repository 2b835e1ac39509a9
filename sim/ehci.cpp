#include "sim/ehci.h"

#include "sim/register_json.h"

namespace sim {

namespace {

constexpr uint16_t kVendorIntel = 0x8086;
constexpr uint16_t kDeviceIds[2] = {0x1C2D, 0x1C26};  // EHCI #2 at 00:1A.0, #1 at 00:1D.0
constexpr uint32_t kDevices[2] = {0x1A, 0x1D};
constexpr uint8_t kInterruptLines[2] = {0x0B, 0x0A};

constexpr uint32_t kClassRevision = 0x0C032005;   // serial bus, USB, EHCI; revision 05
constexpr uint16_t kStatus = 0x0280;              // fast back-to-back, medium DEVSEL
constexpr uint16_t kCommandWritable = 0x0556;     // I/O, memory, bus master, MWI, parity, SERR, INTx
constexpr uint16_t kCommandMemorySpace = 0x0002;
constexpr uint32_t kBarWritable = 0xFFFFFC00u;    // 1 KiB, 32-bit, not prefetchable

// Capability registers.
constexpr uint32_t kCapLengthVersion = 0x01000020;  // HCIVERSION 1.00, CAPLENGTH 0x20
constexpr uint32_t kHcsParams = 0x00200002;         // debug port 2, no port power control, 2 ports
constexpr uint32_t kHccParams = 0x00000006;         // programmable frame list, async park

// Operational register offsets (from the memory base).
constexpr uint32_t kUsbCmd = 0x20;
constexpr uint32_t kUsbSts = 0x24;
constexpr uint32_t kUsbIntr = 0x28;
constexpr uint32_t kFrIndex = 0x2C;
constexpr uint32_t kPeriodicListBase = 0x34;
constexpr uint32_t kAsyncListAddr = 0x38;
constexpr uint32_t kConfigFlag = 0x60;
constexpr uint32_t kPortSc1 = 0x64;

constexpr uint32_t USBCMD_RS = 1u << 0;
constexpr uint32_t USBCMD_HCRESET = 1u << 1;
constexpr uint32_t USBCMD_PSE = 1u << 4;
constexpr uint32_t USBCMD_ASE = 1u << 5;
constexpr uint32_t kUsbCmdWritable = 0x00FF0B7Du;  // HCRESET self-clears; no light reset
constexpr uint32_t USBSTS_HCHALTED = 1u << 12;
constexpr uint32_t USBSTS_PSS = 1u << 14;
constexpr uint32_t USBSTS_ASS = 1u << 15;

// Running, periodic schedule on (the firmware polls the keyboard and mouse through
// interrupt transfers), interrupt threshold 8 micro-frames.
constexpr uint32_t kPowerOnUsbCmd = 0x00080011;
constexpr uint32_t kPowerOnPeriodicLists[2] = {0xDF8A1000u, 0xDF8A2000u};

// PORTSC bits that software reads and writes as they are: force resume, suspend, port
// owner, indicators, test control and the wake enables.
constexpr uint32_t kPortScReadWrite = 0x007FE0C0u;
constexpr uint32_t kPortScWriteClear = EhciController::PORTSC_CSC |
                                       EhciController::PORTSC_PEDC |
                                       EhciController::PORTSC_OCC;
// Port 1: the rate-matching hub, connected and enabled, its connect change not yet
// acknowledged. Port 2: powered, nothing attached.
constexpr uint32_t kPowerOnPortSc[EhciController::kRootPorts] = {
    EhciController::PORTSC_PP | EhciController::PORTSC_PED | EhciController::PORTSC_CSC |
        EhciController::PORTSC_CCS,
    EhciController::PORTSC_PP};

uint32_t Merge(uint32_t old_value, uint32_t value, uint32_t mask) {
  return (old_value & ~mask) | (value & mask);
}

}  // namespace

EhciController::EhciController(Bus& bus, VirtualClock& clock, PciHost& pci,
                               const Profile& profile, int index)
    : bus_(bus),
      clock_(clock),
      pci_(pci),
      index_(index),
      present_(!profile.Absent(index == 0 ? "ehci1" : "ehci2")),
      power_on_base_(profile.bases.ehci[index]) {
  if (present_) pci_.Attach(PciBdf(0, kDevices[index_], 0), *this);
}

EhciController::~EhciController() {
  if (present_) pci_.Detach(PciBdf(0, kDevices[index_], 0));
}

void EhciController::PowerOn() {
  const auto i = static_cast<size_t>(index_);
  command_ = 0x0006;  // memory space and bus master on
  bar0_ = power_on_base_;
  interrupt_line_ = kInterruptLines[i];
  usbcmd_ = kPowerOnUsbCmd;
  usbintr_ = 0x00000001;  // USB interrupt, which the firmware routes to SMI
  periodic_list_base_ = kPowerOnPeriodicLists[i];
  async_list_addr_ = 0;
  config_flag_ = 1;  // ports routed to this controller, not to companions
  for (size_t p = 0; p < portsc_.size(); ++p) portsc_[p] = kPowerOnPortSc[p];
  Remap();
}

bool EhciController::AnyPortEnabled() const {
  if (!present_) return false;
  for (uint32_t portsc : portsc_)
    if (portsc & PORTSC_PED) return true;
  return false;
}

void EhciController::Remap() {
  const bool decode = present_ && (command_ & kCommandMemorySpace) != 0 && MemBase() != 0;
  if (!decode) {
    mapping_.Reset();
    mapped_base_ = 0;
    return;
  }
  if (mapped_base_ == MemBase()) return;
  mapping_ = bus_.MapMem(MemBase(), kMemSize, *this);
  mapped_base_ = MemBase();
}

uint32_t EhciController::ConfigRead(uint8_t reg) {
  switch (reg) {
    case 0x00: return uint32_t{kDeviceIds[index_]} << 16 | kVendorIntel;
    case 0x04: return uint32_t{kStatus} << 16 | command_;
    case 0x08: return kClassRevision;
    case 0x10: return bar0_;
    case 0x3C: return 0x00000100u | interrupt_line_;  // INTA#
    default: return 0;
  }
}

void EhciController::ConfigWrite(uint8_t reg, uint32_t value, uint8_t byte_enables) {
  const uint32_t mask = ByteLaneMask(byte_enables);
  switch (reg) {
    case 0x04:
      command_ = static_cast<uint16_t>(Merge(command_, value, mask & kCommandWritable));
      Remap();
      break;
    case 0x10:
      bar0_ = Merge(bar0_, value, mask & kBarWritable);
      Remap();
      break;
    case 0x3C:
      interrupt_line_ = static_cast<uint8_t>(Merge(interrupt_line_, value, mask & 0xFF));
      break;
    default:
      break;
  }
}

uint32_t EhciController::RegRead(uint32_t offset) const {
  switch (offset) {
    case 0x00: return kCapLengthVersion;
    case 0x04: return kHcsParams;
    case 0x08: return kHccParams;
    case kUsbCmd: return usbcmd_;
    case kUsbSts: {
      uint32_t status = (usbcmd_ & USBCMD_RS) ? 0 : USBSTS_HCHALTED;
      if (usbcmd_ & USBCMD_PSE) status |= USBSTS_PSS;
      if (usbcmd_ & USBCMD_ASE) status |= USBSTS_ASS;
      return status;
    }
    case kUsbIntr: return usbintr_;
    case kFrIndex:
      // The micro-frame counter runs while the schedule does: one count per 125 us.
      return (usbcmd_ & USBCMD_RS) ? static_cast<uint32_t>(clock_.NowUs() / 125) & 0x3FFF
                                   : 0;
    case kPeriodicListBase: return periodic_list_base_;
    case kAsyncListAddr: return async_list_addr_;
    case kConfigFlag: return config_flag_;
    default:
      if (offset >= kPortSc1 && offset < kPortSc1 + 4 * kRootPorts)
        return portsc_[(offset - kPortSc1) / 4];
      return 0;
  }
}

void EhciController::RegWrite(uint32_t offset, uint32_t value, uint32_t mask) {
  switch (offset) {
    case kUsbCmd:
      usbcmd_ = Merge(usbcmd_, value, mask & kUsbCmdWritable) & ~USBCMD_HCRESET;
      break;
    case kUsbIntr: usbintr_ = Merge(usbintr_, value, mask & 0x3F); break;
    case kPeriodicListBase:
      periodic_list_base_ = Merge(periodic_list_base_, value, mask & 0xFFFFF000u);
      break;
    case kAsyncListAddr: async_list_addr_ = Merge(async_list_addr_, value, mask & 0xFFFFFFE0u); break;
    case kConfigFlag: config_flag_ = Merge(config_flag_, value, mask & 1u); break;
    default:
      if (offset >= kPortSc1 && offset < kPortSc1 + 4 * kRootPorts)
        PortScWrite(portsc_[(offset - kPortSc1) / 4], value, mask);
      break;
  }
}

// Only the bytes in mask are written. Port Enabled can be cleared by software but never
// set: a port is enabled by the controller when a reset of a port with a high-speed
// device on it completes.
void EhciController::PortScWrite(uint32_t& portsc, uint32_t value, uint32_t mask) {
  const uint32_t old_value = portsc;
  uint32_t next = Merge(old_value, value, mask & kPortScReadWrite);
  next &= ~(value & mask & kPortScWriteClear);
  if ((mask & PORTSC_PED) && !(value & PORTSC_PED)) next &= ~PORTSC_PED;
  if (mask & PORTSC_PR) {
    if (value & PORTSC_PR) {
      next |= PORTSC_PR;
      next &= ~PORTSC_PED;
    } else {
      next &= ~PORTSC_PR;
      if ((old_value & PORTSC_PR) && (old_value & PORTSC_CCS)) next |= PORTSC_PED;
    }
  }
  portsc = next;
}

uint8_t EhciController::MemRead8(uint32_t offset) {
  return static_cast<uint8_t>(RegRead(offset & ~3u) >> (8 * (offset & 3u)));
}

void EhciController::MemWrite8(uint32_t offset, uint8_t value) {
  const unsigned shift = 8 * (offset & 3u);
  RegWrite(offset & ~3u, uint32_t{value} << shift, 0xFFu << shift);
}

template <typename Self, typename Visit>
void EhciController::ForEachRegister(Self& self, Visit&& visit) {
  visit("command", Hex(self.command_, 4, kCommandWritable));
  visit("bar0", Hex(self.bar0_, 8, kBarWritable));
  visit("interrupt_line", Hex(self.interrupt_line_, 2));
  visit("usbcmd", Hex(self.usbcmd_, 8, kUsbCmdWritable));
  visit("usbintr", Hex(self.usbintr_, 8, 0x3Fu));
  visit("periodiclistbase", Hex(self.periodic_list_base_, 8, 0xFFFFF000u));
  visit("asynclistaddr", Hex(self.async_list_addr_, 8, 0xFFFFFFE0u));
  visit("configflag", Hex(self.config_flag_, 8, 1u));
  visit("portsc", HexArray(self.portsc_, 8));
}

nlohmann::json EhciController::SaveState() const {
  if (!present_) return {{"present", false}};
  nlohmann::json state = SaveFields([&](auto& visit) { ForEachRegister(*this, visit); });
  state["present"] = true;
  return state;
}

bool EhciController::LoadState(const nlohmann::json& state, std::string* error) {
  if (!present_) return true;  // nothing of an absent controller is kept
  const bool ok = LoadFields(state, error, [&](auto& visit) { ForEachRegister(*this, visit); });
  Remap();
  return ok;
}

}  // namespace sim
