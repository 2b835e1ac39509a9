#include "platform/hardware_backend.h"

#include <unistd.h>

#include <algorithm>

#include "platform/hardware_gates.h"

namespace platform {

namespace {

// Time between two looks at signals and the screen while a wait sleeps.
constexpr uint32_t kWaitSliceMs = 10;

// PMBASE of the LPC bridge (bus 0, device 0x1F), where the PM block's ports are found.
constexpr uint32_t kPmBaseAddress = 0x8000F840;
constexpr uint16_t kConfigAddress = 0xCF8;
constexpr uint16_t kConfigData = 0xCFC;

}  // namespace

HardwareBackend::HardwareBackend(const HardwareChoice& choice, ::Delay* clock)
    : choice_(choice), root_(choice.root), clock_(clock != nullptr ? *clock : monotonic_) {
  start_us_ = clock_.NowUs();
  // A status port polled for seconds is millions of alike reads: written folded.
  trace_.SetFoldReads(true);
}

HardwareBackend::~HardwareBackend() {
  if (kept_) kept_->PutBack();
}

void HardwareBackend::Release() {
  if (kept_) kept_->PutBack();
  trace_.Flush();
}

namespace {

// Ports nothing answers: what the configuration reader is given before the port device is
// opened, so that reading PMBASE reaches no port.
class NoPorts : public PortIo {
 public:
  uint8_t In8(uint16_t) override { return 0xFF; }
  uint16_t In16(uint16_t) override { return 0xFFFF; }
  uint32_t In32(uint16_t) override { return 0xFFFFFFFFu; }
  void Out8(uint16_t, uint8_t) override {}
  void Out16(uint16_t, uint16_t) override {}
  void Out32(uint16_t, uint32_t) override {}
};

// The ports of the PM block that needs names, from PMBASE read through the kernel; none
// when the LPC bridge is not there (all ones) or gives no base.
std::vector<PortRange> PmBlockPorts(const HardwareRoot& root, const HardwareNeeds& needs) {
  if (needs.pm_bytes == 0) return {};
  NoPorts no_ports;
  KernelPciConfigIo config(no_ports, root);
  config.Out32(kConfigAddress, kPmBaseAddress);
  const uint32_t pmbase = config.In32(kConfigData);
  if (pmbase == 0xFFFFFFFFu || (pmbase & 0xFFFEu) == 0) return {};
  const auto first = static_cast<uint16_t>((pmbase & 0xFFFEu) + needs.pm_offset);
  return {{first, static_cast<uint16_t>(first + needs.pm_bytes - 1)}};
}

}  // namespace

std::unique_ptr<HardwareBackend> HardwareBackend::Open(const HardwareChoice& choice,
                                                       const HardwareNeeds& needs,
                                                       std::string* error, ::Delay* clock,
                                                       DwordPorts* dword_ports,
                                                       PortFile* port_file) {
  std::unique_ptr<HardwareBackend> backend(new HardwareBackend(choice, clock));
  HardwareBackend& b = *backend;
  HardwareNotice notice = [&b](const std::string& line) { b.trace_.Note(line); };
  std::vector<PortRange> ports = needs.ports;
  std::vector<PortRange> checked = needs.checked_ports;
  std::vector<PortRange> dword_registers;
  for (const PortRange& pm : PmBlockPorts(b.root_, needs)) {
    (needs.pm_dword_register ? dword_registers : ports).push_back(pm);
    checked.push_back(pm);
  }
  // The gates, also in the child, for what it touches itself; the child runs under its
  // parent's port locks.
  HardwareGateOptions gates;
  gates.ports = checked;
  gates.functions = needs.functions;
  gates.drivers_acknowledged = false;  // per-driver acknowledgements: choice.allowed_drivers
  gates.battery_allowed = choice.allow_battery;
  gates.drivers_option = "--ignore-drivers";
  gates.battery_option = "--allow-battery";
  const HardwareGateVerdict verdict = CheckHardwareGates(b.root_, gates);
  if (!verdict.Passed()) {
    if (error != nullptr) *error = verdict.refusal;
    return nullptr;
  }
  b.notes_ = verdict.notes;
  b.ports_ = PortDeviceIo::Open(b.root_,
                                choice.under_parent ? PortDeviceIo::Locking::kHeldByParent
                                                    : PortDeviceIo::Locking::kTake,
                                notice, error, dword_ports, port_file);
  if (!b.ports_) return nullptr;
  b.config_ = std::make_unique<KernelPciConfigIo>(*b.ports_, b.root_, notice);
  if (!b.ports_->Claim(ports, error)) return nullptr;
  for (const PortRange& dword : dword_registers)
    if (!b.ports_->ClaimDwordRegister(dword.first, error)) return nullptr;
  // The kernel's i8042 driver takes every byte the controller offers, the answer to a
  // read of the command byte among them.
  const bool i8042_bound =
      std::find(verdict.acknowledged_drivers.begin(), verdict.acknowledged_drivers.end(),
                "i8042") != verdict.acknowledged_drivers.end();
  const bool keep_kbc = needs.keep_kbc_command_byte && !i8042_bound;
  if (needs.keep_kbc_command_byte && i8042_bound)
    b.notes_.push_back(
        "the i8042 driver takes the 8042's answers: the 8042's command byte is not put back at "
        "the end");
  if (!needs.kept_bits.empty() || keep_kbc)
    b.kept_ = std::make_unique<KeptLegacyState>(b.own_traced_, b.clock_, notice, needs.kept_bits, keep_kbc);
  if (!needs.functions.empty()) {
    b.windows_ = PciWindowMem::Open(b.root_, needs.functions, notice, error);
    if (!b.windows_) return nullptr;
  }
  return backend;
}

bool HardwareBackend::Save(std::string* /*error*/) {
  // The machine keeps its own state; the trace is flushed, so that a child's lines follow.
  trace_.Flush();
  return true;
}

std::vector<std::string> HardwareBackend::ChildEnvironment() {
  return {std::string(kChildVariable) + "=1"};
}

std::vector<std::string> HardwareBackend::ChildArguments() {
  return ChildHardwareArguments(choice_);
}

void HardwareBackend::Tick() {
  const uint64_t now_us = clock_.NowUs() - start_us_;
  trace_now_us_ = now_us;
  if (tick_) tick_(now_us);
}

void HardwareBackend::TickingIo::Before(uint16_t port, unsigned width_bytes, bool write) {
  if (own_) {
    backend_.trace_now_us_ = backend_.clock_.NowUs() - backend_.start_us_;
    return;
  }
  backend_.Tick();
  if (write && backend_.kept_) backend_.kept_->BeforeWrite(port, width_bytes);
}

uint8_t HardwareBackend::TickingIo::In8(uint16_t port) {
  Before(port, 1, false);
  return backend_.config_->In8(port);
}
uint16_t HardwareBackend::TickingIo::In16(uint16_t port) {
  Before(port, 2, false);
  return backend_.config_->In16(port);
}
uint32_t HardwareBackend::TickingIo::In32(uint16_t port) {
  Before(port, 4, false);
  return backend_.config_->In32(port);
}
void HardwareBackend::TickingIo::Out8(uint16_t port, uint8_t value) {
  Before(port, sizeof value, true);
  backend_.config_->Out8(port, value);
}
void HardwareBackend::TickingIo::Out16(uint16_t port, uint16_t value) {
  Before(port, sizeof value, true);
  backend_.config_->Out16(port, value);
}
void HardwareBackend::TickingIo::Out32(uint16_t port, uint32_t value) {
  Before(port, sizeof value, true);
  backend_.config_->Out32(port, value);
}
uint8_t HardwareBackend::TickingIo::Read8(uint32_t address) {
  backend_.Tick();
  return backend_.windows_ ? backend_.windows_->Read8(address) : 0xFF;
}
void HardwareBackend::TickingIo::Write8(uint32_t address, uint8_t value) {
  backend_.Tick();
  if (backend_.windows_) backend_.windows_->Write8(address, value);
}

void HardwareBackend::TickingDelay::Wait(uint32_t delay_ms) {
  // A long wait is slept in slices, so that a signal and the screen are seen to meanwhile.
  while (delay_ms > 0) {
    const uint32_t slice_ms = delay_ms < kWaitSliceMs ? delay_ms : kWaitSliceMs;
    backend_.clock_.Wait(slice_ms);
    delay_ms -= slice_ms;
    backend_.Tick();
  }
}

uint64_t HardwareBackend::TickingDelay::NowUs() { return backend_.clock_.NowUs() - backend_.start_us_; }

}  // namespace platform
