#include "platform/notebook_backend.h"

#include <csignal>
#include <filesystem>

#include "sim/notebook_files.h"

namespace platform {

std::unique_ptr<NotebookBackend> NotebookBackend::Open(const MachineChoice& machine, bool child,
                                                       int busy_wait_ms, std::string* error) {
  // A file-size limit is a storage condition like a full disk: a write past it fails and
  // the run reports it, rather than being ended by the signal.
  std::signal(SIGXFSZ, SIG_IGN);
  const std::string& dir = machine.notebook_dir;
  // The default notebook's directory is made before it is locked, so that two first runs
  // cannot both make the notebook; whether it can be made is for Create to say. It is in
  // the user's own state directory and is the user's alone, as are the parents made here.
  if (machine.default_notebook && !sim::Notebook::Exists(dir))
    (void)sim::MakeDirectories(dir, sim::kPrivateNotebookDirMode, nullptr);
  // The child holds the notebook through the lock its parent handed down; a run that
  // only says it is a child, without that hold, waits for the notebook as any run does.
  sim::NotebookLock lock;
  if (!child || lock.Adopt(machine.inherited_lock_fd, dir) != sim::NotebookLock::Result::kHeld) {
    switch (lock.Take(dir, sim::NotebookLock::Mode::kExclusive, busy_wait_ms, error)) {
      case sim::NotebookLock::Result::kHeld:
      case sim::NotebookLock::Result::kNoDirectory:
        break;
      case sim::NotebookLock::Result::kBusy:
      case sim::NotebookLock::Result::kFailed:
        return nullptr;
    }
  }
  std::unique_ptr<sim::Notebook> notebook;
  if (machine.default_notebook && !sim::Notebook::Exists(dir)) {
    notebook = sim::Notebook::Create(dir, sim::Profile{}, /*force=*/false, error);
  } else {
    notebook = sim::Notebook::Open(dir, /*power_on=*/true, error);
    if (!notebook && error != nullptr && error->ends_with(": no notebook there"))
      *error += " (make one with: kestravo-sim new " + dir + ")";
  }
  if (!notebook) return nullptr;
  // The trace keeps the last run, unless the notebook keeps them all: a program run of
  // its own starts it anew, the child it runs carries on its parent's.
  const sim::Profile& profile = notebook->GetProfile();
  if (!child && profile.trace && !profile.trace_all && !notebook->GetTrace().Clear()) {
    if (error) *error = notebook->Dir() + "/trace.log: cannot be emptied for the run";
    return nullptr;
  }
  return std::unique_ptr<NotebookBackend>(new NotebookBackend(std::move(notebook), std::move(lock)));
}

void NotebookBackend::SetTick(uint64_t interval_us, std::function<void(uint64_t now_us)> tick) {
  notebook_->Clock().AddListener(std::move(tick), interval_us);
}

std::vector<std::string> NotebookBackend::ChildEnvironment() {
  // The child opens the notebook from its directory: it shares this run's notebook only
  // through what is saved there.
  std::error_code ec;
  std::string machine = std::filesystem::absolute(notebook_->Dir(), ec).string();
  if (ec) machine = notebook_->Dir();
  std::vector<std::string> environment = {std::string(kMachineVariable) + "=" + machine,
                                          std::string(kChildVariable) + "=1"};
  if (lock_.Held()) environment.push_back(std::string(kLockVariable) + "=" + std::to_string(lock_.Fd()));
  return environment;
}

}  // namespace platform
