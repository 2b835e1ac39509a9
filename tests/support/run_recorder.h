#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/key_input.h"
#include "common/port_forwarding.h"
#include "flash/machine.h"
#include "common/signal_gate.h"
#include "sim/profile.h"
#include "tests/support/image_files.h"
#include "tests/support/sim_machine.h"

namespace test_support {

// One thing a run did, in the order it did it.
struct RunEvent {
  enum Kind : uint8_t {
    kOut,      // a port write of the program (port, value)
    kKey,      // a BIOS key read (value: AX)
    kExec,     // the child program was started
    kHold,     // SignalGate::Hold
    kRelease,  // SignalGate::Release
  };
  Kind kind;
  uint16_t port = 0;
  uint32_t value = 0;
  uint64_t at_us = 0;  // virtual time
};

// One EC request as the command port saw it: its command byte and the parameter bytes
// that followed on the same port.
struct EcRequest {
  char letter;  // see RunRecorder::EcOutline
  std::vector<uint8_t> bytes;
};

// The ports whose writes a RunRecorder keeps: the EC host interface, the 8042 and the 8259
// masks. Every write elsewhere (bridge, configuration ports, PCI) is only counted.
bool IsRecordedPort(uint16_t port);

// A SignalGate that records Hold and Release and, once armed, reports a signal as pending
// from the first Hold on, as a Ctrl-C pressed the moment the EC entered flash-update mode.
class RecordingSignalGate : public SignalGate {
 public:
  explicit RecordingSignalGate(std::function<void(RunEvent::Kind)> note) : note_(std::move(note)) {}
  void Hold(HeldWork work) override;
  void Release() override;
  bool Pending() const override { return signal_after_first_hold_ && holds_ > 0; }

  void SignalAfterFirstHold() { signal_after_first_hold_ = true; }
  int Holds() const { return holds_; }
  int Releases() const { return releases_; }

 private:
  std::function<void(RunEvent::Kind)> note_;
  bool signal_after_first_hold_ = false;
  int holds_ = 0;
  int releases_ = 0;
};

// What RunProgram does in a test: the real PORTMUTE on the same notebook, a child that
// cannot be started, or nothing set (the platform default, which also cannot start one).
enum class Child : uint8_t { kPortmute, kCannotStart, kUnset };

// A kestravo::Machine over a fresh in-memory notebook whose port writes, key reads, child
// runs and signal-gate calls go into one ordered log, with the image written to a file of
// its own. The child runs in-process on the same notebook, outside the log.
class RunRecorder {
 public:
  explicit RunRecorder(const sim::Profile& profile = sim::Profile{}, Child child = Child::kPortmute);
  RunRecorder(const RunRecorder&) = delete;
  RunRecorder& operator=(const RunRecorder&) = delete;

  // Writes image to a file and runs kestravo on it; the exit status, or -1 (and a test
  // failure) when the run was stopped for passing the virtual time limit.
  int Run(const std::vector<uint8_t>& image);
  // Runs kestravo on whatever path names (a directory, a FIFO, a device...).
  int RunPath(const std::string& path);
  // --backup FILE for the runs, when not empty.
  std::string backup_path;
  // Where Run writes the image.
  std::string ImagePath() const { return dir_.Path() + "/image.bin"; }
  // A run whose virtual clock passes limit_us is stopped at its next port access, so that
  // a run that would take hours fails its test instead of stalling it.
  void LimitVirtualTime(uint64_t limit_us) { limit_us_ = limit_us; }

  kestravo::Machine& machine() { return machine_; }
  SimMachine& sim() { return sim_; }
  sim::Notebook& nb() { return sim_.nb; }
  const TextPage& page() { return sim_.nb.Page(); }
  RecordingSignalGate& signals() { return signals_; }
  const std::vector<RunEvent>& Log() const { return log_; }
  void ClearLog() { log_.clear(); }
  std::size_t OtherWrites() const { return other_writes_; }
  // From now on, note the SPI opcodes the bridge is sent (a direct-path flash sends
  // millions of bridge writes, so they are not kept as events).
  void RecordSpiOpcodes() { record_spi_ = true; }

  // Called after each recorded port write, and when the child is started (before it runs).
  std::function<void(uint16_t port, uint32_t value)> on_out;
  std::function<void()> on_exec;
  // Called with each byte a port read gave the program, after the device answered; gives
  // what the program reads instead (a test standing a fault in front of a device).
  std::function<uint8_t(uint16_t port, uint8_t value)> on_in8;

  // The EC requests in the order sent, parsed from the command-port bytes: V firmware
  // version, N project name, C chip byte (RD_EC), D flash enter, X flash exit, M flash
  // maker, E erase (4 parameters), P program (4), R read (1), F final, ? anything else.
  std::vector<EcRequest> EcRequests() const;
  // Their letters as one string, e.g. "VNCDXDMEPRXF" for a flash of one block.
  std::string EcOutline() const;
  // Log index of the first byte of each EC request.
  std::vector<std::size_t> EcRequestIndices() const;
  // The SPI opcodes the bridge was sent since RecordSpiOpcodes, in order: each byte written
  // to register 4 right after register 1 was set to carry bytes.
  const std::vector<uint8_t>& SpiOpcodes() const { return spi_opcodes_; }
  // Log index of the first (or last) event of kind, port and value; Log().size() if none.
  std::size_t First(RunEvent::Kind kind, uint16_t port = 0, uint32_t value = 0) const;
  std::size_t Last(RunEvent::Kind kind, uint16_t port = 0, uint32_t value = 0) const;
  std::size_t Count(RunEvent::Kind kind, uint16_t port = 0, uint32_t value = 0) const;
  // The flash cells as they are now.
  std::vector<uint8_t> FlashCells();

 private:
  class Io : public PortForwarding<Io> {
   public:
    explicit Io(RunRecorder& owner) : owner_(owner) {}
    template <typename T>
    T Read(uint16_t port) {
      Watch();
      const T value = PortIn<T>(owner_.sim_.nb.Io(), port);
      if constexpr (sizeof(T) == 1) {
        if (owner_.on_in8) return owner_.on_in8(port, value);
      }
      return value;
    }
    template <typename T>
    void Write(uint16_t port, T value) {
      Watch();
      PortOut<T>(owner_.sim_.nb.Io(), port, value);
      Keep(port, value);
    }

   private:
    void Keep(uint16_t port, uint32_t value);
    void Watch();
    void NoteBridge(uint16_t port, uint32_t value);
    RunRecorder& owner_;
  };
  class Keys : public KeyInput {
   public:
    explicit Keys(RunRecorder& owner) : owner_(owner) {}
    uint16_t ReadKey() override;
    bool NobodyWasAsked() const override { return owner_.sim_.keys.NobodyWasAsked(); }

   private:
    RunRecorder& owner_;
  };
  void Note(RunEvent::Kind kind, uint16_t port = 0, uint32_t value = 0);
  static bool Matches(const RunEvent& e, RunEvent::Kind kind, uint16_t port, uint32_t value);

  SimMachine sim_;
  std::vector<RunEvent> log_;
  std::size_t other_writes_ = 0;
  uint64_t limit_us_ = 0;  // 0: none
  bool record_spi_ = false;
  bool bridge_carrying_ = false;
  std::vector<uint8_t> spi_opcodes_;
  Io io_{*this};
  Keys keys_{*this};
  RecordingSignalGate signals_{[this](RunEvent::Kind kind) { Note(kind); }};
  kestravo::Machine machine_;
  TempDirectory dir_;
};

// An image of size bytes (kImageFill, with a pattern so that no two halves are alike)
// carrying the markers given; an empty text leaves that marker out. The defaults match a
// notebook of the default profile (project "KV630", chip byte 0x42).
struct Markers {
  std::string version = "1.23";
  std::string project = "KV630";
  std::string chip = "QV6342";
};
std::vector<uint8_t> MarkedImage(std::size_t size = 65536, const Markers& markers = Markers{});

// The image as the flash must hold it: padded with 0xFF to 64 KB.
std::vector<uint8_t> PaddedImage(const std::vector<uint8_t>& image);

// A profile with the flash preset applied and the faults parsed.
sim::Profile MakeProfile(const std::string& preset, const std::vector<std::string>& faults = {});

}  // namespace test_support
