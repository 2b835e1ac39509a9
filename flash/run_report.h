#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/delay.h"
#include "common/dos_services.h"
#include "flash/flash_engine.h"
#include "flash/machine.h"
#include "flash/run_guards.h"
#include "flash/run_state.h"
#include "flash/spi_bridge.h"

namespace kestravo {

// The phases of a run, numbered as its outline numbers them. A --read or --verify run has
// the opening phases of a flash, then its own phase 11 (the read, or the read and the
// comparison), phase 12 and a shorter ending (no pause, no final EC command).
enum class RunPhase : uint8_t {
  kStart = 1,
  kLpcDecode = 2,
  kUsage = 3,
  kHideCursor = 4,
  kLogoScreen = 5,
  kSystemIdentity = 6,
  kOpenImage = 7,
  kIdentifyImage = 8,
  kSizeCheck = 9,
  kValidate = 10,
  kFlash = 11,
  kReleaseAndClose = 12,
  kOutcomeEnding = 13,
  kCommonEnding = 14,
};

// The mismatch prompts of the validation.
enum class RunPrompt : uint8_t { kChip, kProject };

// kestravo --verify: how the flash compared with the block a flash of the image would
// program.
struct FlashComparison {
  // The first address whose flash byte differs from the image's, with both bytes; nothing
  // when the flash holds the image.
  std::optional<uint32_t> first_difference;
  uint8_t flash_byte = 0;
  uint8_t image_byte = 0;
  uint32_t differing_bytes = 0;
};

// What a run tells whoever keeps its report, at the moment it happens: the run keeps no
// record of its own and calls this along its outline. Every call does nothing unless a
// report overrides it, so a run without a report is handed a plain ReportRecorder
// (NoReport).
class ReportRecorder {
 public:
  virtual ~ReportRecorder() = default;
  virtual void PhaseBegins(RunPhase /*phase*/) {}
  // The system's identity has been read from the EC into the run state.
  virtual void SystemIdentified(const RunState& /*run*/) {}
  // The image has been scanned: its identity and length are in the run state.
  virtual void ImageIdentified(const RunState& /*run*/) {}
  // A mismatch prompt was shown and answered with the key of scan_code.
  virtual void PromptAnswered(RunPrompt /*prompt*/, uint8_t /*scan_code*/, bool /*yes*/) {}
  // The flash part answered its identification, which chose the path.
  virtual void FlashPartIdentified(bool /*direct_spi_path*/, const SpiPartId& /*part*/) {}
  // EC path: the maker code the EC gave for its flash.
  virtual void FlashMakerRead(uint8_t /*maker*/) {}
  // An erase of block ended: the block's first one, or the one after a failed attempt.
  virtual void BlockErased(uint16_t /*block*/, EngineResult /*result*/, uint64_t /*erase_us*/) {}
  virtual void AttemptEnded(uint16_t /*block*/, const AttemptSteps& /*steps*/) {}
  virtual void FlashCompared(const FlashComparison& /*comparison*/) {}
  // The flash was given up (FlashError), or could not be read whole, for this cause.
  virtual void FlashGivenUp(EngineResult /*cause*/) {}
  // The outcome is settled and the ending begins: the record is complete, and is kept now,
  // before an ending that may switch the machine off. False when it could not be kept (the
  // reason has been said on standard error).
  [[nodiscard]] virtual bool RunEnds(const RunState& /*run*/, int /*exit_status*/) {
    return true;
  }
  // A signal ends the run on a way out that skips its ending: the record as far as it got.
  virtual void RunEndedBySignal(const RunState& /*run*/) {}
};

// The recorder of a run that keeps no report: a plain ReportRecorder, which keeps nothing,
// shared by every such run.
[[nodiscard]] ReportRecorder& NoReport();

// The status a run ends with once it knows whether its report was kept. Only a run that
// would have ended with status 0 gets kExitReportLost, a status of its own, so that a
// script can tell that the flash was done although its report is missing; a flash that
// failed or was refused keeps the status that says so, which matters more.
[[nodiscard]] constexpr int StatusWithReport(int status, bool reported) {
  return reported || status != kExitCompleted ? status : kExitReportLost;
}

// A run ended by a signal skips its ending, where the report is kept; this guard keeps it
// on that way out. Enlisted before every other guard of the run, it is put back last, once
// the machine has been put back. A run that ends normally closes it after its ending.
class ReportGuard final : public EnlistedGuard {
 public:
  ReportGuard(Machine& machine, const RunState& run, ReportRecorder& recorder)
      : EnlistedGuard(machine), run_(run), recorder_(recorder) {}
  ~ReportGuard() { Close(); }
  void Close() {
    if (Open()) MarkClosed();
  }
  void Restore() override;

 private:
  const RunState& run_;
  ReportRecorder& recorder_;
};

// What kind of run a report tells of.
enum class RunMode : uint8_t { kFlash, kRead, kVerify };

// The clock a report's times are measured on: the virtual notebook's, or the machine's
// monotonic clock.
enum class ReportClock : uint8_t { kVirtual, kWall };

// The report of one run (--report FILE): one JSON object, written durably (a temporary file
// beside FILE, never through a link found at its name, synced, renamed over FILE) when the
// run ends, also when it was refused or failed, and again if a signal then ends it.
class RunReport final : public ReportRecorder {
 public:
  RunReport(RunMode mode, std::string path, ReportClock clock_kind, Delay& clock,
            DosServices& dos);

  void PhaseBegins(RunPhase phase) override;
  void SystemIdentified(const RunState& run) override;
  void ImageIdentified(const RunState& run) override;
  void PromptAnswered(RunPrompt prompt, uint8_t scan_code, bool yes) override;
  void FlashPartIdentified(bool direct_spi_path, const SpiPartId& part) override;
  void FlashMakerRead(uint8_t maker) override;
  void BlockErased(uint16_t block, EngineResult result, uint64_t erase_us) override;
  void AttemptEnded(uint16_t block, const AttemptSteps& steps) override;
  void FlashCompared(const FlashComparison& comparison) override;
  void FlashGivenUp(EngineResult cause) override;
  [[nodiscard]] bool RunEnds(const RunState& run, int exit_status) override;
  void RunEndedBySignal(const RunState& run) override;

  // The report of a run that never reached its machine (the notebook busy or unusable, a
  // gate of the real machine refused): what the run was asked to do, why it could not, and
  // the status it ends with. False (and a line on standard error) when it cannot be written.
  [[nodiscard]] static bool WriteUnreached(DosServices& dos, RunMode mode, const std::string& path,
                                           const std::string& reason, int exit_status);

 private:
  struct Erase {
    EngineResult result;
    uint64_t us;
  };
  struct Attempt {
    AttemptSteps steps;
    std::optional<Erase> erase_after;  // the erase every failed attempt is followed by
  };
  struct Block {
    uint16_t block;
    Erase erase;
    std::vector<Attempt> attempts;
  };
  struct Prompt {
    RunPrompt prompt;
    uint8_t scan_code;
    bool yes;
  };
  struct Phase {
    RunPhase phase;
    uint64_t start_us;
  };
  struct Image {
    std::string file;
    FirmwareIdentity identity;
    uint16_t checksum;
    uint32_t length;
  };

  // The report's JSON text as it stands now, for a run that ends with exit_status (nothing:
  // ended by a signal, whose number the run is not told).
  [[nodiscard]] std::string Render(const RunState& run, std::optional<int> exit_status,
                                   bool signalled);
  [[nodiscard]] bool Keep(const RunState& run, std::optional<int> exit_status, bool signalled);
  [[nodiscard]] static const char* BlockEnd(const Block& block);

  RunMode mode_;
  std::string path_;
  ReportClock clock_kind_;
  Delay& clock_;
  DosServices& dos_;
  std::vector<Phase> phases_;
  std::optional<FirmwareIdentity> system_;
  std::optional<Image> image_;
  std::vector<Prompt> prompts_;
  std::optional<bool> direct_spi_path_;
  SpiPartId part_;
  std::optional<uint8_t> ec_maker_;
  std::vector<Block> blocks_;
  std::optional<FlashComparison> comparison_;
  std::optional<EngineResult> cause_;
};

}  // namespace kestravo
