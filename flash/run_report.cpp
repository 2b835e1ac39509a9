#include "flash/run_report.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <utility>

#include "flash/image_identification.h"
#include "flash/screens.h"

namespace kestravo {

namespace {

using Json = nlohmann::ordered_json;

// A text of the image or of the EC, whose bytes need not be UTF-8: each byte stands for the
// code point of its value, so that the JSON writer escapes it as \u00NN, as --info does.
std::string Text(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// A file name or a system's reason, which are UTF-8 when the system's locale is: kept as
// they are when they are, otherwise taken byte by byte as Text does.
bool IsUtf8(const std::string& bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                       : (lead >> 3) == 0x1E    ? 4 : 0;
    if (length == 0 || i + length > bytes.size()) return false;
    for (size_t k = 1; k < length; ++k)
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xC0) != 0x80) return false;
    i += length;
  }
  return true;
}

// A file name as text: the name itself when it is UTF-8; otherwise each byte that is no
// part of a UTF-8 character stands as U+FFFD, so that no reader takes the text for the
// name (the name's bytes go beside it, in hex: NameBytes).
std::string NameText(const std::string& bytes) {
  if (IsUtf8(bytes)) return bytes;
  std::string out;
  for (size_t i = 0; i < bytes.size();) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    const size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                       : (lead >> 3) == 0x1E    ? 4 : 0;
    if (length != 0 && i + length <= bytes.size() && IsUtf8(bytes.substr(i, length))) {
      out.append(bytes, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// The bytes of a name that is not UTF-8, two lower-case hex digits each.
std::string NameBytes(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

template <typename T>
Json OrNull(bool present, const T& value) {
  return present ? Json(value) : Json(nullptr);
}

// A marker's text, or null when the image has no such marker.
Json MarkerText(bool found, const char* text) { return OrNull(found, Text(text)); }

std::string Hex(const uint8_t* bytes, int count) {
  std::string out;
  char digits[3];
  for (int i = 0; i < count; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[i]);
    out += digits;
  }
  return out;
}

std::string Hex(uint8_t byte) { return Hex(&byte, 1); }

const char* ResultName(EngineResult result) {
  switch (result) {
    case EngineResult::kOk: return "ok";
    case EngineResult::kMismatch: return "mismatch";
    case EngineResult::kEcTimeout: return "ec_timeout";
    case EngineResult::kSpiTimeout: return "spi_timeout";
    case EngineResult::kNotBlank: return "not_blank";
  }
  return "unknown";
}

const char* OutcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Completed: return "Completed";
    case RunOutcome::FlashError: return "FlashError";
    case RunOutcome::Refused: return "Refused";
  }
  return "unknown";
}

const char* ModeName(RunMode mode) {
  switch (mode) {
    case RunMode::kFlash: return "flash";
    case RunMode::kRead: return "read";
    case RunMode::kVerify: return "verify";
  }
  return "unknown";
}

const char* PhaseName(RunPhase phase, RunMode mode) {
  switch (phase) {
    case RunPhase::kStart: return "start";
    case RunPhase::kLpcDecode: return "lpc_decode";
    case RunPhase::kUsage: return "usage";
    case RunPhase::kHideCursor: return "hide_cursor";
    case RunPhase::kLogoScreen: return "logo_screen";
    case RunPhase::kSystemIdentity: return "system_identity";
    case RunPhase::kOpenImage: return "open_image";
    case RunPhase::kIdentifyImage: return "identify_image";
    case RunPhase::kSizeCheck: return "size_check";
    case RunPhase::kValidate: return "validate";
    case RunPhase::kFlash: return ModeName(mode);
    case RunPhase::kReleaseAndClose: return "release";
    case RunPhase::kOutcomeEnding: return "outcome_ending";
    case RunPhase::kCommonEnding: return "ending";
  }
  return "unknown";
}

Json Step(EngineResult result, uint64_t us) {
  return Json{{"result", ResultName(result)}, {"us", us}};
}

// ASCII only: every other character is written as \uNNNN. The texts put in are UTF-8; should
// one not be after all, the writer replaces what is not rather than fail the report.
std::string Dumped(const Json& report) {
  return report.dump(2, ' ', true, Json::error_handler_t::replace) + "\n";
}

bool WriteReport(DosServices& dos, const std::string& path, const std::string& text) {
  std::string why;
  if (dos.WriteFileDurably(path.c_str(), reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<uint32_t>(text.size()), &why))
    return true;
  dos.Report(path + ": " + why + "; the run's report was not written");
  return false;
}

// The fields every report begins with.
Json Heading(RunMode mode) {
  return Json{{"program", "kestravo"}, {"version", KESTRAVO_VERSION}, {"mode", ModeName(mode)}};
}

}  // namespace

ReportRecorder& NoReport() {
  // Every call of a plain recorder does nothing and keeps nothing, so one serves all runs.
  static ReportRecorder none;
  return none;
}

void ReportGuard::Restore() {
  if (!Open()) return;
  MarkClosed();
  recorder_.RunEndedBySignal(run_);
}

RunReport::RunReport(RunMode mode, std::string path, ReportClock clock_kind, Delay& clock,
                     DosServices& dos)
    : mode_(mode), path_(std::move(path)), clock_kind_(clock_kind), clock_(clock), dos_(dos) {}

void RunReport::PhaseBegins(RunPhase phase) { phases_.push_back({phase, clock_.NowUs()}); }

void RunReport::SystemIdentified(const RunState& run) {
  system_ = run.SystemIdentity;
}

void RunReport::ImageIdentified(const RunState& run) {
  image_ = Image{run.FilePath != nullptr ? run.FilePath : run.FileName, run.ImageIdentity,
                 run.ImageChecksum, run.ImageLength};
}

void RunReport::PromptAnswered(RunPrompt prompt, uint8_t scan_code, bool yes) {
  prompts_.push_back({prompt, scan_code, yes});
}

void RunReport::FlashPartIdentified(bool direct_spi_path, const SpiPartId& part) {
  direct_spi_path_ = direct_spi_path;
  part_ = part;
}

void RunReport::FlashMakerRead(uint8_t maker) { ec_maker_ = maker; }

void RunReport::BlockErased(uint16_t block, EngineResult result, uint64_t erase_us) {
  if (blocks_.empty() || blocks_.back().block != block) {
    blocks_.push_back({block, {result, erase_us}, {}});
    return;
  }
  Block& current = blocks_.back();
  if (!current.attempts.empty()) current.attempts.back().erase_after = Erase{result, erase_us};
}

void RunReport::AttemptEnded(uint16_t block, const AttemptSteps& steps) {
  if (blocks_.empty() || blocks_.back().block != block) return;  // no erase came first
  blocks_.back().attempts.push_back({steps, std::nullopt});
}

void RunReport::FlashCompared(const FlashComparison& comparison) { comparison_ = comparison; }

void RunReport::FlashGivenUp(EngineResult cause) { cause_ = cause; }

std::string RunReport::Render(const RunState& run, std::optional<int> exit_status, bool signalled) {
  const uint64_t end_us = clock_.NowUs();
  Json report = Heading(mode_);
  report["clock"] = clock_kind_ == ReportClock::kVirtual ? "virtual" : "wall";

  report["image"] = nullptr;
  if (image_) {
    const FirmwareIdentity& identity = image_->identity;
    report["image"] = {{"file", NameText(image_->file)}};
    for (const IdentityPart part : kIdentityParts)
      report["image"][IdentityKey(part)] = MarkerText(identity.Given(part), identity.Text(part));
    report["image"]["checksum"] = ChecksumText(image_->checksum);
    report["image"]["length"] = image_->length;
    // A name that is not UTF-8 has its bytes beside its text, which cannot give them.
    if (!IsUtf8(image_->file)) report["image"]["file_hex"] = NameBytes(image_->file);
  }
  report["system"] = nullptr;
  if (system_) {
    // The texts as the EC gave them, answered or not: what the run compared and showed.
    report["system"] = Json::object();
    for (const IdentityPart part : kIdentityParts)
      report["system"][IdentityKey(part)] = Text(system_->Text(part));
  }

  report["prompts"] = Json::array();
  for (const Prompt& p : prompts_) {
    const bool chip = p.prompt == RunPrompt::kChip;
    report["prompts"].push_back({{"prompt", chip ? "chip" : "project"},
                                 {"text", chip ? kMsgChipPrompt : kMsgProjectPrompt},
                                 {"scan_code", p.scan_code},
                                 {"answer", p.yes ? "yes" : "no"}});
  }

  report["flash"] = nullptr;
  if (direct_spi_path_) {
    report["flash"] = {
        {"path", *direct_spi_path_ ? "direct" : "ec"},
        {"part", {{"maker", Hex(part_.maker)},
                  {"device", Hex(part_.device)},
                  {"jedec_id", OrNull(part_.jedec_read, Hex(part_.jedec, 3))}}},
        {"ec_maker_id", OrNull(ec_maker_.has_value(), Hex(ec_maker_.value_or(0)))}};
  }

  report["blocks"] = Json::array();
  for (const Block& b : blocks_) {
    Json attempts = Json::array();
    for (const Attempt& a : b.attempts) {
      const AttemptSteps& s = a.steps;
      const bool mismatch = s.first_mismatch.has_value();
      attempts.push_back(
          {{"attempt", attempts.size() + 1},
           {"program", Step(s.program, s.program_us)},
           {"verify", s.verify ? Step(*s.verify, s.verify_us) : Json(nullptr)},
           {"first_mismatch", OrNull(mismatch, s.first_mismatch.value_or(0))},
           {"flash_byte", OrNull(mismatch, s.flash_byte)},
           {"image_byte", OrNull(mismatch, s.image_byte)},
           {"erase_after", a.erase_after ? Step(a.erase_after->result, a.erase_after->us)
                                         : Json(nullptr)}});
    }
    report["blocks"].push_back({{"block", b.block},
                                {"erase", Step(b.erase.result, b.erase.us)},
                                {"attempts", attempts},
                                {"result", BlockEnd(b)}});
  }

  if (mode_ == RunMode::kVerify) {
    report["verify"] = nullptr;
    if (comparison_) {
      const FlashComparison& c = *comparison_;
      const bool differs = c.first_difference.has_value();
      report["verify"] = {{"equal", !differs},
                          {"first_difference", OrNull(differs, c.first_difference.value_or(0))},
                          {"flash_byte", OrNull(differs, c.flash_byte)},
                          {"image_byte", OrNull(differs, c.image_byte)},
                          {"differing_bytes", c.differing_bytes}};
    }
  }

  // A run that a signal ends before its outcome is settled has none: RunOutcome still holds
  // the Completed it started with. A refusal or a failure settles it when it happens; a run
  // that gets to phase 12 has done its work.
  bool settled = !signalled || run.RunOutcome != RunOutcome::Completed;
  for (const Phase& p : phases_)
    if (p.phase >= RunPhase::kReleaseAndClose) settled = true;
  report["outcome"] = OrNull(settled, OutcomeName(run.RunOutcome));
  // Why a flash was given up, or a flash could not be read whole: the step result that
  // ended it ("mismatch", "ec_timeout", "spi_timeout", "not_blank"); null otherwise.
  report["cause"] = OrNull(cause_.has_value(), ResultName(cause_.value_or(EngineResult::kOk)));
  report["exit_status"] = OrNull(exit_status.has_value(), exit_status.value_or(0));
  report["ended_by_signal"] = signalled;

  // Each phase lasts until the next one begins; the last one begun, until now.
  report["phases"] = Json::array();
  const uint64_t run_start_us = phases_.empty() ? end_us : phases_.front().start_us;
  for (size_t i = 0; i < phases_.size(); ++i) {
    const uint64_t until_us = i + 1 < phases_.size() ? phases_[i + 1].start_us : end_us;
    report["phases"].push_back({{"phase", static_cast<int>(phases_[i].phase)},
                                {"name", PhaseName(phases_[i].phase, mode_)},
                                {"start_us", phases_[i].start_us - run_start_us},
                                {"us", until_us - phases_[i].start_us}});
  }
  return Dumped(report);
}

const char* RunReport::BlockEnd(const Block& block) {
  // As the block loop decides it: an erase that failed ends the block, so does the first
  // attempt that verified, or the erase after the last attempt allowed.
  const Attempt* last = block.attempts.empty() ? nullptr : &block.attempts.back();
  if (block.erase.result != EngineResult::kOk ||
      (last != nullptr && last->erase_after && last->erase_after->result != EngineResult::kOk))
    return "erase_failed";
  if (last != nullptr && last->steps.verify == EngineResult::kOk) return "verified";
  if (last != nullptr && last->erase_after && block.attempts.size() == size_t{kMaxAttempts})
    return "given_up";
  return "unfinished";
}

bool RunReport::Keep(const RunState& run, std::optional<int> exit_status, bool signalled) {
  return WriteReport(dos_, path_, Render(run, exit_status, signalled));
}

bool RunReport::RunEnds(const RunState& run, int exit_status) {
  return Keep(run, exit_status, false);
}

void RunReport::RunEndedBySignal(const RunState& run) { (void)Keep(run, std::nullopt, true); }

bool RunReport::WriteUnreached(DosServices& dos, RunMode mode, const std::string& path,
                               const std::string& reason, int exit_status) {
  Json report = Heading(mode);
  report["machine_reached"] = false;
  report["reason"] = NameText(reason);
  report["outcome"] = nullptr;
  report["exit_status"] = exit_status;
  report["ended_by_signal"] = false;
  return WriteReport(dos, path, Dumped(report));
}

}  // namespace kestravo
