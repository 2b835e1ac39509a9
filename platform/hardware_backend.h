#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/hardware_delay.h"
#include "platform/hardware_ec_gpe.h"
#include "platform/hardware_kept_config.h"
#include "platform/hardware_kept_state.h"
#include "platform/hardware_machine_check.h"
#include "platform/hardware_pci_config.h"
#include "platform/hardware_phys_mem.h"
#include "platform/hardware_port_device.h"
#include "platform/hardware_resources.h"
#include "platform/hardware_root.h"
#include "platform/machine_choice.h"
#include "tracing/trace.h"
#include "tracing/traced_io.h"

namespace platform {

// The real machine under Linux: its ports through the port device, configuration space
// through the kernel, the EHCI registers through their BAR files, time on the monotonic
// clock, the screen a text page the terminal shows. Every access can be traced in the
// notebook's format, timed from the start of the run.
class HardwareBackend : public Backend {
 public:
  // Checks the gates and claims what needs names. Nothing and one line naming the cause
  // and what to do when a gate refuses the run or the machine cannot be reached; nothing
  // has been touched then. In this order, all before the run's first write:
  //  - the expected functions, from their sysfs headers (MachineCheck): a required one
  //    absent or of another class refuses the run; another that is not usable is left
  //    alone (never mapped, configuration writes to it go nowhere), and its finding is one
  //    of Notes() and of Findings();
  //  - the gates, on the usable functions;
  //  - the port device (under a parent: the descriptor it handed down, none refusing the
  //    run), locked on 0xCF8-0xCFF and the child's PM bytes (lock only) and on the claimed
  //    ports;
  //  - the present ports, each read once: one that reads 0xFF refuses the run;
  //  - the EC's event GPE masked when the gates say the ACPI EC driver shares the EC
  //    (refused when it cannot be); unmasked again by PutBackKept.
  // clock: where time comes from; nullptr, the monotonic clock (tests give their own, so
  // that a run against a fake root needs no real waiting). dword_ports: the doubleword
  // registers' cycles (PortDeviceIo::Open); nullptr, the root's own. port_file: the byte
  // cycles (PortDeviceIo::Open); nullptr, the root's dev/port. gpe_control: the kernel's
  // control of a GPE (a test's stand-in for the kernel); empty, the root's sysfs file.
  // refusal: the cause's kind and its line (kNone when opened).
  static std::unique_ptr<HardwareBackend> Open(const HardwareChoice& choice,
                                               const HardwareNeeds& needs,
                                               HardwareRefusal* refusal,
                                               ::Delay* clock = nullptr,
                                               DwordPorts* dword_ports = nullptr,
                                               PortFile* port_file = nullptr,
                                               const GpeControlMaker& gpe_control = {});
  // The same, with only the refusal's line in error.
  static std::unique_ptr<HardwareBackend> Open(const HardwareChoice& choice,
                                               const HardwareNeeds& needs, std::string* error,
                                               ::Delay* clock = nullptr,
                                               DwordPorts* dword_ports = nullptr,
                                               PortFile* port_file = nullptr,
                                               const GpeControlMaker& gpe_control = {});
  ~HardwareBackend() override;

  PortIo& Io() override { return traced_; }
  PhysMem& Mem() override { return traced_; }
  ::Delay& Delay() override { return delay_; }
  TextPage& Page() override { return page_; }
  tracing::Trace& GetTrace() override { return trace_; }
  std::deque<uint16_t>* KeyQueue() override { return nullptr; }
  bool VirtualTime() const override { return false; }
  // Every access and wait calls it; the session's tick compares the time itself.
  void SetTick(uint64_t /*interval_us*/, std::function<void(uint64_t now_us)> tick) override {
    tick_ = std::move(tick);
  }
  bool Save(std::string* error) override;
  bool Reload(std::string* /*error*/) override { return true; }
  std::vector<std::string> ChildEnvironment() override;
  std::vector<std::string> ChildArguments() override;
  // The port device's descriptor, named in the child's environment (kPortDeviceVariable):
  // the child's accesses are made through this open, under its locks.
  std::vector<int> ChildDescriptors() override;
  // Puts back everything (PutBackKept), then flushes the trace.
  void Release() override;
  // Puts back now what the run changed and keeps: the put-backs registered with
  // AddPutBack, the latest first; the legacy devices' state (HardwareNeeds::kept_bits,
  // keep_kbc_command_byte); then the chipset's configuration registers (kept_config; after
  // the 8042's command byte, which needs its ports decoded); then the EC's event GPE
  // unmasked. Once: later calls, Release and the destructor do nothing more, and later
  // writes are not followed.
  void PutBackKept() override;
  // Something to put back at the end of the run, with the kept state, before a power-off.
  void AddPutBack(std::function<void()> put_back) { put_backs_.push_back(std::move(put_back)); }
  void SetPortWatch(std::function<void(const PortAccess&)> watch) override {
    port_watch_ = std::move(watch);
  }

  // Gates that passed on a choice (drivers acknowledged, battery allowed, no power-supply
  // information), functions left alone, the EC's GPE masked: one line each, for standard
  // error and the trace.
  const std::vector<std::string>& Notes() const { return notes_; }
  // The expected functions that are left alone, one line each ("00:1d.0 is 8086:2934
  // (class 0c0300), not the first EHCI controller: it is left alone").
  std::vector<std::string> Findings() const { return machine_check_.Findings(); }
  // What was found at each expected function (present, expected, usable).
  const std::vector<FunctionCheck>& FunctionChecks() const { return machine_check_.functions; }
  // Whether the run writes to and maps function (true for one not expected).
  bool FunctionUsable(const PciFunction& function) const { return machine_check_.Usable(function); }

 private:
  // Every access and wait passes the machine's time to the session's tick, and dates the
  // trace's lines. own: the backend's own accesses (the kept state's), dated for the trace
  // but neither ticking the session nor taken for the program's writes.
  class TickingIo : public PortForwarding<TickingIo>, public PhysMem {
   public:
    explicit TickingIo(HardwareBackend& backend, bool own = false)
        : backend_(backend), own_(own) {}
    uint8_t Read8(uint32_t address) override;
    void Write8(uint32_t address, uint8_t value) override;

   private:
    friend PortForwarding<TickingIo>;
    template <typename T>
    T Read(uint16_t port);
    template <typename T>
    void Write(uint16_t port, T value);
    void Before(uint16_t port, unsigned width_bytes, bool write);
    HardwareBackend& backend_;
    // The program's accesses go to the port watch; the backend's own do not.
    void After(uint16_t port, uint8_t width_bytes, bool write, uint32_t value) {
      if (!own_) backend_.Watch(port, width_bytes, write, value);
    }
    bool own_;
  };
  class TickingDelay : public ::Delay {
   public:
    explicit TickingDelay(HardwareBackend& backend) : backend_(backend) {}
    void Wait(uint32_t delay_ms) override;
    uint64_t NowUs() override;

   private:
    HardwareBackend& backend_;
  };

  HardwareBackend(const HardwareChoice& choice, ::Delay* clock);
  void Tick();
  // The access just made, to the port watch.
  void Watch(uint16_t port, uint8_t width_bytes, bool write, uint32_t value) {
    if (port_watch_) port_watch_({port, width_bytes, write, value, trace_now_us_});
  }
  // KernelPciConfigIo's hook: keeps the kept registers, drops writes to functions left alone.
  bool BeforeConfigWrite(const PciFunction& function, uint32_t offset, unsigned width_bytes);

  HardwareChoice choice_;
  HardwareRoot root_;
  MonotonicDelay monotonic_;
  ::Delay& clock_;
  uint64_t start_us_ = 0;
  std::unique_ptr<PortDeviceIo> ports_;
  std::unique_ptr<KernelPciConfigIo> config_;
  std::unique_ptr<PciWindowMem> windows_;
  TickingIo ticking_{*this};
  TickingDelay delay_{*this};
  uint64_t trace_now_us_ = 0;  // the run's time, for the trace's lines
  tracing::Trace trace_{trace_now_us_};
  tracing::TracedIo<> traced_{ticking_, ticking_, trace_};
  // The kept state's accesses: in the trace, outside the program's path.
  TickingIo own_ticking_{*this, true};
  tracing::TracedIo<> own_traced_{own_ticking_, own_ticking_, trace_};
  TextPage page_;
  std::function<void(uint64_t)> tick_;
  std::function<void(const PortAccess&)> port_watch_;
  std::vector<std::function<void()>> put_backs_;
  std::vector<std::string> notes_;
  MachineCheck machine_check_;
  std::vector<PciFunction> dropped_writes_noted_;
  // Last, so that they put the state back while the ports and the trace are still open.
  std::unique_ptr<EcGpeMask> gpe_mask_;
  std::unique_ptr<KeptConfigState> kept_config_;
  std::unique_ptr<KeptLegacyState> kept_;
};

}  // namespace platform

// Its overrides are made in its .cpp, where Read and Write are: other files use those.
extern template class PortForwarding<platform::HardwareBackend::TickingIo>;
