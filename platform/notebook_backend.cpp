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
  // The directory is opened once, by its name; the lock and every file of the notebook go
  // through that descriptor, so that all of the run is on one directory.
  sim::FileDescriptor dir_fd;
  sim::DirOpen opened = sim::OpenNotebookDir(dir, dir_fd, error);
  // The default notebook's directory is made before it is locked, so that two first runs
  // cannot both make the notebook; whether it can be made is for Create to say. It is in
  // the user's own state directory and is the user's alone, as are the parents made here.
  if (machine.default_notebook && opened == sim::DirOpen::kMissing &&
      sim::MakeDirectories(dir, sim::kPrivateNotebookDirMode, nullptr))
    opened = sim::OpenNotebookDir(dir, dir_fd, error);
  if (opened == sim::DirOpen::kFailed) return nullptr;
  std::unique_ptr<sim::Notebook> notebook;
  bool opening = false;  // an existing notebook is opened (rather than the default one made)
  // Nothing to hold or load through a descriptor: the notebook's own opening, by the
  // name, says why.
  auto by_name = [&] {
    opening = !machine.default_notebook;
    notebook = machine.default_notebook
                   ? sim::Notebook::Create(dir, sim::Profile{}, /*force=*/false, error)
                   : sim::Notebook::Open(dir, /*power_on=*/true, error);
  };
  sim::NotebookLock lock;
  if (opened != sim::DirOpen::kOpened) {
    by_name();
  } else {
    // The child holds the notebook through the lock its parent handed down; a run that
    // only says it is a child, without that hold, waits for the notebook as any run does.
    if (!child ||
        lock.Adopt(machine.inherited_lock_fd, dir_fd.Get()) != sim::NotebookLock::Result::kHeld) {
      switch (lock.Take(dir_fd, dir, sim::NotebookLock::Mode::kExclusive, busy_wait_ms, error)) {
        case sim::NotebookLock::Result::kHeld:
          break;
        case sim::NotebookLock::Result::kNoDirectory:  // replaced by nothing meanwhile
          by_name();
          break;
        case sim::NotebookLock::Result::kBusy:
        case sim::NotebookLock::Result::kFailed:
          return nullptr;
      }
    }
    if (lock.Held()) {
      opening = !machine.default_notebook || sim::Notebook::Exists(dir_fd.Get());
      notebook = opening ? sim::Notebook::Open(std::move(dir_fd), dir, /*power_on=*/true, error)
                         : sim::Notebook::Create(std::move(dir_fd), dir, sim::Profile{},
                                                 /*force=*/false, error);
    }
  }
  if (!notebook && opening && error != nullptr && error->ends_with(": no notebook there"))
    *error += " (make one with: kestravo-sim new " + dir + ")";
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
