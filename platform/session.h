#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "platform/backend.h"
#include "platform/hardware_backend.h"
#include "platform/hardware_wait_bound.h"
#include "platform/machine_choice.h"
#include "platform/notebook_backend.h"
#include "platform/pacer.h"
#include "platform/signals.h"
#include "platform/host_dos.h"
#include "platform/bios_services.h"
#include "platform/terminal_display.h"
#include "platform/terminal_keys.h"
#include "sim/notebook.h"
#include "sim/notebook_lock.h"

namespace platform {

// Exit status of either program when its machine cannot be reached (kestravo's
// kExitNoMachine).
constexpr int kExitNoMachine = 3;

// The flash utility's name, as its session's trace begin line gives it.
constexpr const char* kKestravoProgram = "KESTRAVO";

struct SessionOptions {
  const char* program = kKestravoProgram;  // as the trace's begin line names it
  MachineChoice machine;
  bool fast = false;   // never paced, even on a terminal
  // Started by kestravo: draws nothing, prints nothing, takes neither the terminal nor the
  // notebook's lock (its parent holds both while it waits for the child).
  bool child = false;
  // Where the child programs are; empty: beside the running executable.
  std::string program_dir;
  // False keeps the session off the terminal even when stdout or stdin is one (tests).
  bool use_terminal = true;
  // Where keys are typed when no live screen holds the terminal: a terminal on this
  // descriptor (tests hand in a pseudo-terminal); -1: standard input, when use_terminal.
  int key_terminal_fd = -1;
  // Where the final page is printed; nullptr: stdout.
  std::FILE* page_output = nullptr;
  // False: the final page is not printed (a probe prints its own report).
  bool print_page = true;
  // --trace FILE: every access of the run traced to FILE as well.
  std::optional<std::string> trace_file;
  // --yes / --no: the answer to every mismatch prompt.
  std::optional<bool> answer;
  // The key queue is for this run: what it leaves unread is dropped when it ends, so that
  // a key queued for one prompt never answers the next run's. kestravo's own run; not the
  // child, which reads no keys and must leave its parent's queue as it found it.
  bool drop_unread_keys = false;
  // The exit status that takes the place of 0 when the --trace file could not be written
  // whole (kestravo's 4); none: the status stays.
  std::optional<int> lost_trace_status;
  // How long Open waits for a notebook that another run holds before it gives up.
  int busy_wait_ms = sim::kNotebookBusyWaitMs;
};

// One program run on a notebook: it opens the notebook and holds it until the end (locked
// against other runs and kestravo-sim, except for the child, whose parent holds it), shows
// the text page on the terminal (live and paced to the virtual clock when a person
// watches, as plain text at the end otherwise), answers the BIOS keyboard from queued keys
// and the terminal on standard input, runs the child program, and ends the run on SIGINT,
// SIGTERM, SIGHUP and SIGQUIT outside the windows the run holds. Whatever way the run ends, the
// notebook is saved and released and the terminal given back.
class Session {
 public:
  // Opens (or, for the default notebook, first makes) the notebook. Nothing and a one-line
  // reason when it cannot be had, or when another run still holds it after
  // options.busy_wait_ms.
  static std::unique_ptr<Session> Open(const SessionOptions& options, std::string* error);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A session on a backend already opened (the real machine, or a test's).
  static std::unique_ptr<Session> Start(const SessionOptions& options,
                                        std::unique_ptr<Backend> backend);

  // The virtual notebook the session runs on, for tests: only a session Open made has one.
  sim::Notebook& Notebook() { return notebook_->Notebook(); }
  // The machine as the programs reach it.
  PortIo& Io() { return backend_->Io(); }
  PhysMem& Mem() { return backend_->Mem(); }
  TextPage& Page() { return backend_->Page(); }
  ::Delay& Delay() { return backend_->Delay(); }
  tracing::Trace& Trace() { return backend_->GetTrace(); }
  // What a child program of the run is given in its environment.
  std::vector<std::string> ChildEnvironment() { return backend_->ChildEnvironment(); }
  KeyInput& Keys() { return keys_; }
  BiosVideo& Video() { return video_; }
  DosServices& Dos() { return dos_; }
  SignalGate& Signals() { return signals_; }

  bool Live() const { return display_.Active(); }
  bool Paced() const { return pacer_ != nullptr; }

  // Runs a DOS program name as the child: the notebook saved first, so that the child sees
  // everything so far, and read back after, so that this run sees the child's register
  // writes, its text on the page and the time it took. "exec" and "exit" trace lines
  // around it. The child's exit code, -1 when it could not be started.
  int RunChild(const std::string& program);

  // Saves the notebook (its key queue emptied first when the queue was for this run),
  // releases it, gives the terminal back and shows the final page (printed as text unless
  // this is the child); returns status, the program's exit status.
  int Finish(int status);
  // Whether the --trace file could not be opened, or lost lines (a write that failed, a
  // full disk); either is said in one line on standard error.
  bool TraceLost() const;

  // Virtual time between two looks at signals, pacing and the screen.
  static constexpr uint64_t kTickUs = 2000;
  // On the real machine: how long the put-backs of a run ended early (by a signal, or by a
  // wait on ports that never answer) may take before the rest are left as they are. The
  // state the backend keeps is put back after, within its own short bounds.
  static constexpr uint64_t kEndingBoundUs = 1'500'000;
  // On the real machine: how long a poll of ports that keep giving the same answer may last
  // before the run is ended (HardwareWaitBound).
  static constexpr uint64_t kWaitBoundUs = HardwareWaitBound::kDefaultBoundUs;

 private:
  // What the clock listener does once per tick.
  void Tick(uint64_t now_us);
  Session(const SessionOptions& options, std::unique_ptr<Backend> backend);
  void Attach();
  void RefreshIfDue(bool force);
  // One line for the person at the terminal (on the live screen when it holds it).
  void Say(const std::string& line);
  // The ending of a run ended early: the enlisted guards are put back (by the signal
  // watch), then this saves, releases and exits with status.
  [[noreturn]] void EndRun(int status);
  // The real machine: what is done before the EC's final command (DosServices).
  void BeforePowerOff();
  // A poll on the ports passed its bound.
  void EndOnStuckPorts();
  void SaveAndRelease();
  // Flushes the --trace file and says, once, when it lost lines.
  void CheckTrace();

  SessionOptions options_;
  std::unique_ptr<Backend> backend_;
  NotebookBackend* notebook_ = nullptr;  // backend_, when Open made it on a notebook
  SessionKeyInput keys_;
  TextPageVideo video_;
  HostDos dos_;
  SignalWatch signals_;
  SteadyWallClock wall_;
  std::unique_ptr<Pacer> pacer_;
  TerminalDisplay display_;
  std::unique_ptr<TerminalKeyReader> key_reader_;
  std::unique_ptr<TermiosKeyReader> plain_key_reader_;  // when no live screen holds the terminal
  uint64_t next_tick_us_ = 0;
  HardwareWaitBound wait_bound_;
  // The real machine, once an early ending began: when its put-backs are given up.
  std::optional<uint64_t> ending_deadline_us_;
  int ending_status_ = 0;
  uint64_t last_refresh_wall_us_ = 0;
  bool finished_ = false;
  bool trace_unopened_ = false;
  bool trace_lost_ = false;
};

// The session a program's main opens: the machine chosen from the environment, the
// option and the default, in that order. kestravo's own run (program kKestravoProgram, not
// a child) drops the keys it leaves unread.
// The same with the options given (program, fast, child, terminal use, page printing); the
// machine is chosen as above.
std::unique_ptr<Session> OpenProgramSession(SessionOptions options,
                                            const std::optional<std::string>& option_dir,
                                            std::string* error);
// The session of a program on the real machine (--hardware): its gates checked and its
// ports claimed first. A gate that passed on a choice is said on standard error and in the
// trace.
std::unique_ptr<Session> OpenHardwareSession(const SessionOptions& options,
                                             const HardwareChoice& choice,
                                             const HardwareNeeds& needs, std::string* error);
// The same, with the refusal's kind beside its line.
std::unique_ptr<Session> OpenHardwareSession(const SessionOptions& options,
                                             const HardwareChoice& choice,
                                             const HardwareNeeds& needs,
                                             HardwareRefusal* refusal);
std::unique_ptr<Session> OpenProgramSession(const char* program,
                                            const std::optional<std::string>& option_dir,
                                            bool fast, bool child, std::string* error);

}  // namespace platform
