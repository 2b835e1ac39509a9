#include "platform/hardware_backend.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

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

HardwareBackend::~HardwareBackend() { PutBackKept(); }

void HardwareBackend::Release() {
  PutBackKept();
  trace_.Flush();
}

void HardwareBackend::PutBackKept() {
  while (!put_backs_.empty()) {
    const std::function<void()> put_back = std::move(put_backs_.back());
    put_backs_.pop_back();
    put_back();
  }
  if (kept_) kept_->PutBack();
  if (kept_config_) kept_config_->PutBack();
  if (gpe_mask_) gpe_mask_->PutBack();
}

bool HardwareBackend::BeforeConfigWrite(const PciFunction& function, uint32_t offset,
                                        unsigned width_bytes) {
  if (!machine_check_.Usable(function)) {
    if (std::find(dropped_writes_noted_.begin(), dropped_writes_noted_.end(), function) ==
        dropped_writes_noted_.end()) {
      dropped_writes_noted_.push_back(function);
      trace_.Note("a configuration write to " + PciFunctionName(function).substr(5) +
                  " went nowhere: it is left alone");
    }
    return false;
  }
  if (kept_config_) kept_config_->BeforeWrite(function, offset, width_bytes);
  return true;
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

// The PM block's bytes from offset on, from PMBASE read through the kernel; none when the
// LPC bridge is not there (all ones), gives no base, or is left alone.
std::vector<PortRange> PmBlockPorts(const HardwareRoot& root, const MachineCheck& check,
                                    uint16_t offset, uint16_t bytes) {
  if (bytes == 0 || !check.Usable(PciFunctionOf(kPmBaseAddress))) return {};
  NoPorts no_ports;
  KernelPciConfigIo config(no_ports, root);
  config.Out32(kConfigAddress, kPmBaseAddress);
  const uint32_t pmbase = config.In32(kConfigData);
  if (pmbase == 0xFFFFFFFFu || (pmbase & 0xFFFEu) == 0) return {};
  const auto first = static_cast<uint16_t>((pmbase & 0xFFFEu) + offset);
  return {{first, static_cast<uint16_t>(first + bytes - 1)}};
}

}  // namespace

std::unique_ptr<HardwareBackend> HardwareBackend::Open(const HardwareChoice& choice,
                                                       const HardwareNeeds& needs,
                                                       std::string* error, ::Delay* clock,
                                                       DwordPorts* dword_ports,
                                                       PortFile* port_file,
                                                       const GpeControlMaker& gpe_control) {
  HardwareRefusal refusal;
  std::unique_ptr<HardwareBackend> backend =
      Open(choice, needs, &refusal, clock, dword_ports, port_file, gpe_control);
  if (!backend && error != nullptr) *error = refusal.message;
  return backend;
}

std::unique_ptr<HardwareBackend> HardwareBackend::Open(const HardwareChoice& choice,
                                                       const HardwareNeeds& needs,
                                                       HardwareRefusal* refusal,
                                                       ::Delay* clock, DwordPorts* dword_ports,
                                                       PortFile* port_file,
                                                       const GpeControlMaker& gpe_control) {
  HardwareRefusal unread;
  HardwareRefusal& refused = refusal != nullptr ? *refusal : unread;
  // Until the run is opened, a refusal of its gates' kind: what the port device, its locks
  // and the GPE's mask say when they cannot be had goes into its line.
  refused = {HardwareRefusalKind::kGate, {}, 0};
  std::string* error = &refused.message;
  std::unique_ptr<HardwareBackend> backend(new HardwareBackend(choice, clock));
  HardwareBackend& b = *backend;
  HardwareNotice notice = [&b](const std::string& line) { b.trace_.Note(line); };
  const auto refuse = [&refused](HardwareRefusal why) {
    refused = std::move(why);
    return nullptr;
  };
  // What sits at the functions the run expects, read only; a function left alone is
  // neither mapped nor written, and its driver is no concern of the gates.
  b.machine_check_ = CheckExpectedFunctions(b.root_, needs.expected_functions, needs.functions);
  std::vector<PciFunction> functions;
  for (const PciFunction& function : needs.functions)
    if (b.machine_check_.Usable(function)) functions.push_back(function);
  std::vector<PortRange> ports = needs.ports;
  std::vector<PortRange> checked = needs.checked_ports;
  std::vector<PortRange> dword_registers;
  for (const PortRange& pm : PmBlockPorts(b.root_, b.machine_check_, needs.pm_offset, needs.pm_bytes)) {
    (needs.pm_dword_register ? dword_registers : ports).push_back(pm);
    checked.push_back(pm);
  }
  // Locked for the whole run and never reached: the configuration ports, which every run
  // writes through the kernel, and what the child writes in the PM block.
  std::vector<PortRange> lock_only = {PCI_CONFIG_PORTS};
  for (const PortRange& pm :
       PmBlockPorts(b.root_, b.machine_check_, needs.child_pm_offset, needs.child_pm_bytes))
    lock_only.push_back(pm);
  // The gates, also in the child, for what it touches itself; the child runs under its
  // parent's port locks.
  HardwareGateOptions gates;
  gates.ports = checked;
  gates.functions = functions;
  // The config files the run writes must open for writing.
  for (const KeptConfig& kept : needs.kept_config)
    gates.written_config_functions.push_back(kept.function);
  for (const ExpectedFunction& expected : needs.expected_functions)
    gates.written_config_functions.push_back(expected.function);
  std::sort(gates.written_config_functions.begin(), gates.written_config_functions.end());
  gates.written_config_functions.erase(
      std::unique(gates.written_config_functions.begin(), gates.written_config_functions.end()),
      gates.written_config_functions.end());
  gates.allowed_drivers = choice.allowed_drivers;
  gates.share_acpi_ec = choice.share_acpi_ec;
  gates.ec_gpe = choice.ec_gpe;
  gates.battery_allowed = choice.allow_battery;
  gates.mains_connected = choice.mains_connected;
  const HardwareGateVerdict verdict = CheckHardwareGates(b.root_, gates);
  if (!verdict.Passed()) return refuse({HardwareRefusalKind::kGate, verdict.refusal, 0});
  if (!b.machine_check_.refusal.empty())
    return refuse({HardwareRefusalKind::kNotTheMachine, b.machine_check_.refusal, 0});
  b.notes_ = verdict.notes;
  for (const std::string& finding : b.machine_check_.Findings()) b.notes_.push_back(finding);
  if (choice.under_parent)
    b.ports_ = PortDeviceIo::OpenHandedDown(b.root_, std::getenv(kPortDeviceVariable), notice,
                                            error, dword_ports, port_file);
  else
    b.ports_ = PortDeviceIo::Open(b.root_, PortDeviceIo::Locking::kTake, notice, error,
                                  dword_ports, port_file);
  if (!b.ports_) return nullptr;
  b.config_ = std::make_unique<KernelPciConfigIo>(*b.ports_, b.root_, notice);
  b.config_->SetBeforeWrite([&b](const PciFunction& function, uint32_t offset, unsigned width) {
    return b.BeforeConfigWrite(function, offset, width);
  });
  if (!b.ports_->LockOnly(lock_only, error)) return nullptr;
  if (!b.ports_->Claim(ports, error)) return nullptr;
  for (const PortRange& dword : dword_registers)
    if (!b.ports_->ClaimDwordRegister(dword.first, error)) return nullptr;
  // A look at the devices the run speaks to, read only, before its first write and before
  // anything of the kernel's is changed.
  HardwareRefusal absent = CheckPresentPorts(*b.ports_, needs.present_ports);
  if (absent.Refused()) return refuse(std::move(absent));
  // The kernel's EC driver goes on talking to the EC; with its event GPE masked it sends
  // no queries in the middle of the run's commands. Masked after the locks, so that a run
  // refused for another one's locks leaves that run's mask alone.
  if (verdict.acpi_ec_shared) {
    if (!verdict.ec_gpe)
      return refuse({HardwareRefusalKind::kGate,
                     "the kernel's ACPI EC driver shares the EC and its GPE is not known: give "
                     "it with --ec-gpe N (the kernel logs \"ACPI: EC: GPE=0x..\" at boot)",
                     0});
    b.gpe_mask_ = EcGpeMask::Mask(gpe_control ? gpe_control(*verdict.ec_gpe)
                                              : std::make_unique<SysfsGpeControl>(b.root_, *verdict.ec_gpe),
                                  *verdict.ec_gpe, notice, error);
    if (!b.gpe_mask_) return nullptr;
    b.notes_.push_back(b.gpe_mask_->Note());
  }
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
  if (!needs.kept_config.empty())
    b.kept_config_ = std::make_unique<KeptConfigState>(b.root_, needs.kept_config, notice);
  if (!functions.empty()) {
    b.windows_ = PciWindowMem::Open(b.root_, functions, notice, error);
    if (!b.windows_) return nullptr;
  }
  refused = {};
  return backend;
}

bool HardwareBackend::Save(std::string* /*error*/) {
  // The machine keeps its own state; the trace is flushed, so that a child's lines follow.
  trace_.Flush();
  return true;
}

std::vector<std::string> HardwareBackend::ChildEnvironment() {
  std::vector<std::string> environment = {std::string(kChildVariable) + "=1"};
  if (ports_) environment.push_back(std::string(kPortDeviceVariable) + "=" + std::to_string(ports_->Fd()));
  return environment;
}

std::vector<int> HardwareBackend::ChildDescriptors() {
  if (!ports_) return {};
  return {ports_->Fd()};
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

template <typename T>
T HardwareBackend::TickingIo::Read(uint16_t port) {
  Before(port, sizeof(T), false);
  const T value = PortIn<T>(*backend_.config_, port);
  After(port, sizeof(T), false, value);
  return value;
}
template <typename T>
void HardwareBackend::TickingIo::Write(uint16_t port, T value) {
  Before(port, sizeof(T), true);
  PortOut<T>(*backend_.config_, port, value);
  After(port, sizeof(T), true, value);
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

// The overrides, made here where Read and Write are, with Read and Write of each width.
template uint8_t platform::HardwareBackend::TickingIo::Read<uint8_t>(uint16_t);
template uint16_t platform::HardwareBackend::TickingIo::Read<uint16_t>(uint16_t);
template uint32_t platform::HardwareBackend::TickingIo::Read<uint32_t>(uint16_t);
template void platform::HardwareBackend::TickingIo::Write<uint8_t>(uint16_t, uint8_t);
template void platform::HardwareBackend::TickingIo::Write<uint16_t>(uint16_t, uint16_t);
template void platform::HardwareBackend::TickingIo::Write<uint32_t>(uint16_t, uint32_t);
template class PortForwarding<platform::HardwareBackend::TickingIo>;
