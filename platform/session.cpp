#include "platform/session.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/child_runner.h"
#include "platform/notebook_backend.h"

namespace platform {

namespace {

// The screen is drawn at most this often: faster than the eye, slower than the ticks.
constexpr uint64_t kRefreshUs = 33000;
// A long pacing sleep is cut into slices, so that a signal or the screen is seen to.
constexpr uint64_t kSleepSliceUs = 20000;

// The message row of the main screen (row 13, from column 4), without trailing blanks.
std::string MessageRowText(const TextPage& page) {
  std::string text;
  for (int column = 3; column < TextPage::kColumns - 2; ++column)
    text.push_back(static_cast<char>(page.At(column, 12).character));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// Whether the notebook's last save failed (the real machine keeps its own state).
bool NotebookUnsaved(Backend& backend) {
  const auto* notebook = dynamic_cast<const NotebookBackend*>(&backend);
  return notebook != nullptr && notebook->LastSaveFailed();
}

std::string LowerCase(const char* text) {
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

}  // namespace

std::unique_ptr<Session> Session::Open(const SessionOptions& options, std::string* error) {
  std::unique_ptr<NotebookBackend> backend = NotebookBackend::Open(options.machine, options.child,
                                                                   options.busy_wait_ms, error);
  if (!backend) return nullptr;
  NotebookBackend& notebook = *backend;
  std::unique_ptr<Session> session = Start(options, std::move(backend));
  session->notebook_ = &notebook;
  return session;
}

std::unique_ptr<Session> Session::Start(const SessionOptions& options,
                                        std::unique_ptr<Backend> backend) {
  // A trace asked for on the command line goes to its file, whatever the machine's own.
  bool trace_unopened = false;
  if (options.trace_file) {
    backend->GetTrace().Close();
    std::string why;
    // The child's trace is its parent's file: the parent says what became of it.
    if (!backend->GetTrace().Open(*options.trace_file, &why) && !options.child) {
      std::fprintf(stderr, "%s: cannot write the trace to %s: %s\n",
                   LowerCase(options.program).c_str(), options.trace_file->c_str(), why.c_str());
      trace_unopened = true;
    }
  }
  std::unique_ptr<Session> session(new Session(options, std::move(backend)));
  session->trace_unopened_ = trace_unopened;
  session->Attach();
  return session;
}

Session::Session(const SessionOptions& options, std::unique_ptr<Backend> backend)
    : options_(options),
      backend_(std::move(backend)),
      keys_(backend_->KeyQueue(), backend_->GetTrace()),
      video_(backend_->Page(), backend_->GetTrace()),
      wait_bound_(kWaitBoundUs) {}

Session::~Session() { SaveAndRelease(); }

void Session::Say(const std::string& line) {
  const std::string said = LowerCase(options_.program) + ": " + line;
  // Standard error on the terminal the live screen holds would be drawn over at once.
  if (display_.Active() && isatty(STDERR_FILENO)) {
    display_.Note(said);
    RefreshIfDue(true);
  } else {
    std::fprintf(stderr, "%s\n", said.c_str());
  }
}

void Session::Attach() {
  // On the real machine a power-off ends the user's system, not only the run: a run whose
  // flash-update window closed with a signal pending ends there, its put-backs bounded in
  // time, and a poll of ports that never answer ends it too.
  const bool real_machine = !backend_->VirtualTime();
  signals_.SetEndHandler([this](int signal) {
    EndRun(signal != 0 ? 128 + signal : signals_.RequestedStatus());
  });
  signals_.SetEndBeginsHandler([this, real_machine](int signal) {
    ending_status_ = signal != 0 ? 128 + signal : signals_.RequestedStatus();
    if (real_machine) ending_deadline_us_ = backend_->Delay().NowUs() + kEndingBoundUs;
  });
  signals_.SetEndAfterHeldWindow(real_machine);
  signals_.SetHeldHandler(
      [this](int signal) { Say(HeldSignalText(signal, signals_.Work())); });
  if (real_machine) {
    backend_->SetPortWatch([this](const PortAccess& access) {
      if (wait_bound_.Saw(access)) EndOnStuckPorts();
    });
  }
  dos_.SetEcIdentityRequired(real_machine);
  dos_.SetBeforePowerOff([this] { BeforePowerOff(); });
  // Before curses starts: it then leaves SIGINT and SIGTERM to us.
  signals_.Install();
  // The pacing sleep and the key waits end when a signal arrives, whenever it arrives.
  wall_.SetWakeFd(SignalWatch::WakeFd());

  display_.SetProgramName(LowerCase(options_.program));
  const bool live = !options_.child && options_.use_terminal && isatty(STDOUT_FILENO) &&
                    display_.Start();
  if (!display_.Off().empty()) {
    std::fprintf(stderr, "%s: the live screen is off: %s: the plain output instead\n",
                 LowerCase(options_.program).c_str(), display_.Off().c_str());
  }
  if (live) {
    if (isatty(STDIN_FILENO)) {
      key_reader_ = std::make_unique<TerminalKeyReader>([this] {
        signals_.Check();
        RefreshIfDue(false);
      });
      key_reader_->SetWakeFd(SignalWatch::WakeFd());
      key_reader_->SetResizeHandler([this] {
        display_.Invalidate();
        RefreshIfDue(true);
      });
      keys_.SetTerminalReader([this]() -> std::optional<uint16_t> {
        // The prompt must be on the screen before the run waits for its answer.
        RefreshIfDue(true);
        return key_reader_->WaitForKey();
      });
    }
    if (!options_.fast && backend_->VirtualTime())
      pacer_ = std::make_unique<Pacer>(wall_, backend_->Delay().NowUs());
  } else if (!options_.child) {
    // A person at the terminal answers the prompts although the output goes elsewhere
    // (`kestravo img.bin | tee log`).
    int fd = options_.key_terminal_fd >= 0 ? options_.key_terminal_fd
             : options_.use_terminal       ? STDIN_FILENO
                                           : -1;
    if (fd >= 0) {
      auto reader = std::make_unique<TermiosKeyReader>(fd, [this] { signals_.Check(); });
      reader->SetWakeFd(SignalWatch::WakeFd());
      if (reader->Start()) {
        plain_key_reader_ = std::move(reader);
        keys_.SetTerminalReader([this] {
          // Without the live screen the person at the terminal would not see what is
          // asked: the message row goes to standard error when that is a terminal.
          if (isatty(STDERR_FILENO)) {
            std::fprintf(stderr, "%s: %s\n", LowerCase(options_.program).c_str(),
                         MessageRowText(backend_->Page()).c_str());
          }
          return plain_key_reader_->WaitForKey();
        });
      }
    }
  }

  dos_.SetProgramRunner([this](const std::string& program) { return RunChild(program); });
  dos_.SetProgramName(LowerCase(options_.program));
  keys_.SetAnswer(options_.answer);
  dos_.SetUnderOperatingSystem(!backend_->VirtualTime());

  next_tick_us_ = backend_->Delay().NowUs() + kTickUs;
  backend_->SetTick(kTickUs, [this](uint64_t now_us) {
    // On the real machine this runs at every access: one comparison unless a tick is due.
    if (now_us >= next_tick_us_) Tick(now_us);
  });

  backend_->GetTrace().Begin(options_.program);
  RefreshIfDue(true);
}

void Session::Tick(uint64_t now_us) {
  next_tick_us_ = now_us + kTickUs;
  if (finished_) return;
  if (ending_deadline_us_ && now_us >= *ending_deadline_us_) {
    // A put-back that waits on a device that no longer answers would hold the user's
    // machine; what is not put back by now is left as it is.
    const std::string line = "putting the machine back took longer than " +
                             std::to_string(kEndingBoundUs / 1000) +
                             " ms: the rest is left as it is";
    backend_->GetTrace().Note(line);
    Say(line);
    EndRun(ending_status_);
  }
  signals_.Check();
  // What a signal's end puts back is not paced: the run ends at once.
  if (pacer_ && !signals_.Ending()) {
    for (;;) {
      uint64_t sleep_us = pacer_->SleepNeeded(now_us);
      if (sleep_us == 0) break;
      RefreshIfDue(false);
      wall_.SleepUs(sleep_us < kSleepSliceUs ? sleep_us : kSleepSliceUs);
      signals_.Check();
    }
  }
  RefreshIfDue(false);
}

void Session::RefreshIfDue(bool force) {
  if (!display_.Active()) return;
  uint64_t now_us = wall_.NowUs();
  if (!force && now_us - last_refresh_wall_us_ < kRefreshUs) return;
  display_.Show(backend_->Page());
  last_refresh_wall_us_ = now_us;
}

int Session::RunChild(const std::string& program) {
  std::string dir = options_.program_dir.empty() ? OwnProgramDir() : options_.program_dir;
  std::string path = dir.empty() ? std::string() : dir + "/" + LinuxProgramName(program);
  tracing::Trace& trace = backend_->GetTrace();
  trace.Exec(program);
  int code = -1;
  std::string error;
  // The child sees this run's machine only through what is saved: saving also flushes the
  // trace, so that the child's lines follow the "exec" line.
  if (backend_->SaveForHandOff(&error)) {
    std::vector<std::string> args = backend_->ChildArguments();
    if (options_.trace_file) args.insert(args.end(), {"--trace", *options_.trace_file});
    code = RunChildProgram(path, backend_->ChildEnvironment(), args,
                           backend_->ChildDescriptors());
    // A child that could not save leaves the state as it was: this run carries on with
    // what it has either way.
    (void)backend_->Reload(&error);
  } else {
    // The child is not started on a notebook that does not hold this run's state; the run
    // ends with status 3 unless a later save succeeds.
    trace.Note("the notebook could not be saved for the child: " + error);
  }
  trace.Exit(code);
  // On a real machine a child that could not switch everything off leaves legacy USB
  // emulation free to take the EC's answers during the flash. The run goes on as on the
  // notebook, and says so (the child's own lines name what was left).
  if (!backend_->VirtualTime() && code != 0) {
    const std::string child = LinuxProgramName(program);
    const std::string line =
        LowerCase(options_.program) + ": " +
        (code < 0 ? child + " could not be started: nothing was switched off"
                  : child + " could not switch everything off (exit status " +
                        std::to_string(code) + ")") +
        "; the run goes on";
    if (display_.Active() && isatty(STDERR_FILENO))
      display_.Note(line);
    else
      std::fprintf(stderr, "%s\n", line.c_str());
  }
  return code;
}

void Session::SaveAndRelease() {
  if (finished_) return;
  finished_ = true;
  if (options_.drop_unread_keys && backend_->KeyQueue() != nullptr) backend_->KeyQueue()->clear();
  std::string error;
  // A child hands its state back to the run that started it, which saves it durably at
  // its own end.
  bool saved = options_.child ? backend_->SaveForHandOff(&error) : backend_->Save(&error);
  CheckTrace();
  backend_->Release();
  RefreshIfDue(true);
  display_.Stop();
  if (plain_key_reader_) plain_key_reader_->Stop();
  signals_.Uninstall();
  if (!options_.child && options_.print_page) {
    std::FILE* out = options_.page_output != nullptr ? options_.page_output : stdout;
    std::string text = PageText(backend_->Page(), /*trailing_rows=*/false);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fflush(out);
  }
  if (!saved)
    std::fprintf(stderr, "%s: %s\n", LowerCase(options_.program).c_str(), error.c_str());
}

int Session::Finish(int status) {
  SaveAndRelease();
  // The outcome is on the screen, but a notebook that could not keep it is a machine that
  // failed the run: the next run would start from a state this one never left.
  if (NotebookUnsaved(*backend_)) return kExitNoMachine;
  return TraceLost() && status == 0 && options_.lost_trace_status ? *options_.lost_trace_status
                                                                   : status;
}

bool Session::TraceLost() const { return trace_unopened_ || trace_lost_; }

void Session::CheckTrace() {
  if (!options_.trace_file || trace_unopened_ || trace_lost_) return;
  tracing::Trace& trace = backend_->GetTrace();
  trace.Flush();
  if (trace.Failure().empty()) return;
  trace_lost_ = true;
  if (!options_.child)
    std::fprintf(stderr, "%s: the trace %s is not whole: %s\n", LowerCase(options_.program).c_str(),
               options_.trace_file->c_str(), trace.Failure().c_str());
}

void Session::EndRun(int status) {
  SaveAndRelease();
  std::exit(status);
}

void Session::BeforePowerOff() {
  // The backend's put-backs write to the ports, which nothing may do after the final
  // command; the trace's lines so far are made safe with them.
  backend_->PutBackKept();
  tracing::Trace& trace = backend_->GetTrace();
  trace.Note("the machine is put back and its files synced: the EC's final command follows");
  trace.Sync();
}

void Session::EndOnStuckPorts() {
  // Once an ending is under way its own deadline bounds it.
  if (signals_.Ending() || finished_) return;
  const std::string line = wait_bound_.Line();
  backend_->GetTrace().Note(line);
  Say(line);
  signals_.RequestEnd(kExitNoMachine);
}

std::unique_ptr<Session> OpenProgramSession(const char* program,
                                            const std::optional<std::string>& option_dir,
                                            bool fast, bool child, std::string* error) {
  SessionOptions options;
  options.program = program;
  options.fast = fast;
  options.child = child;
  options.drop_unread_keys = !child && std::strcmp(program, kKestravoProgram) == 0;
  return OpenProgramSession(options, option_dir, error);
}

std::unique_ptr<Session> OpenProgramSession(SessionOptions options,
                                            const std::optional<std::string>& option_dir,
                                            std::string* error) {
  if (!ChooseMachine(option_dir, ProcessEnvironment(), options.machine, error)) return nullptr;
  return Session::Open(options, error);
}

std::unique_ptr<Session> OpenHardwareSession(const SessionOptions& options,
                                             const HardwareChoice& choice,
                                             const HardwareNeeds& needs, std::string* error) {
  HardwareRefusal refusal;
  std::unique_ptr<Session> session = OpenHardwareSession(options, choice, needs, &refusal);
  if (!session && error != nullptr) *error = refusal.message;
  return session;
}

std::unique_ptr<Session> OpenHardwareSession(const SessionOptions& options,
                                             const HardwareChoice& choice,
                                             const HardwareNeeds& needs,
                                             HardwareRefusal* refusal) {
  std::unique_ptr<HardwareBackend> backend = HardwareBackend::Open(choice, needs, refusal);
  if (!backend) return nullptr;
  const std::vector<std::string> notes = backend->Notes();
  const std::string program = LowerCase(options.program);
  for (const std::string& note : notes) std::fprintf(stderr, "%s: %s\n", program.c_str(), note.c_str());
  std::unique_ptr<Session> session = Session::Start(options, std::move(backend));
  for (const std::string& note : notes) session->Trace().Note(note);
  return session;
}

}  // namespace platform
