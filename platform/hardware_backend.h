#pragma once
#include <memory>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/hardware_delay.h"
#include "platform/hardware_kept_state.h"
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
  // has been touched then.
  // clock: where time comes from; nullptr, the monotonic clock (tests give their own, so
  // that a run against a fake root needs no real waiting). dword_ports: the doubleword
  // registers' cycles (PortDeviceIo::Open); nullptr, the root's own. port_file: the byte
  // cycles (PortDeviceIo::Open); nullptr, the root's dev/port.
  static std::unique_ptr<HardwareBackend> Open(const HardwareChoice& choice,
                                               const HardwareNeeds& needs, std::string* error,
                                               ::Delay* clock = nullptr,
                                               DwordPorts* dword_ports = nullptr,
                                               PortFile* port_file = nullptr);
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
  // Puts back the kept state (HardwareNeeds::kept_bits, keep_kbc_command_byte).
  void Release() override;

  // Gates that passed on a choice (drivers acknowledged, battery allowed, no power-supply
  // information), one line each, for standard error and the trace.
  const std::vector<std::string>& Notes() const { return notes_; }

 private:
  // Every access and wait passes the machine's time to the session's tick, and dates the
  // trace's lines. own: the backend's own accesses (the kept state's), dated for the trace
  // but neither ticking the session nor taken for the program's writes.
  class TickingIo : public PortIo, public PhysMem {
   public:
    explicit TickingIo(HardwareBackend& backend, bool own = false)
        : backend_(backend), own_(own) {}
    uint8_t In8(uint16_t port) override;
    uint16_t In16(uint16_t port) override;
    uint32_t In32(uint16_t port) override;
    void Out8(uint16_t port, uint8_t value) override;
    void Out16(uint16_t port, uint16_t value) override;
    void Out32(uint16_t port, uint32_t value) override;
    uint8_t Read8(uint32_t address) override;
    void Write8(uint32_t address, uint8_t value) override;

   private:
    void Before(uint16_t port, unsigned width_bytes, bool write);
    HardwareBackend& backend_;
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
  std::vector<std::string> notes_;
  // Last, so that it puts the state back while the ports and the trace are still open.
  std::unique_ptr<KeptLegacyState> kept_;
};

}  // namespace platform
