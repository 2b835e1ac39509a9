#pragma once
#include <string>

#include "sim/notebook_files.h"

namespace sim {

// How long a program run or a kestravo-sim command waits for a notebook that another run
// holds before it says the notebook is busy. A run on a terminal lasts minutes, so waiting
// longer would only look like a hang; this covers a command that is just finishing.
constexpr int kNotebookBusyWaitMs = 2000;

// A hold on a notebook directory for as long as the object lives (or until Release): an
// advisory lock (flock) on the directory itself. A program run and the commands that change
// a notebook hold it alone; the commands that only read one share it with each other. Two
// holds conflict even within one process, as flock locks taken through separate opens do.
// The descriptor is not inherited by child programs unless handed to one (Fd), which then
// holds the notebook through it (Adopt). The directory is opened as the notebook opens it
// (never through a link at its end, and not, as root, one that others may write to), once,
// and the notebook is then loaded through the same descriptor; a hold is on the directory
// the name gives when the hold is taken.
class NotebookLock {
 public:
  enum class Mode { kShared, kExclusive };
  enum class Result {
    kHeld,
    kBusy,         // another holder kept it for the whole wait
    kNoDirectory,  // nothing to hold: the notebook's own opening says why
    kFailed,       // the directory is there but cannot be locked, or is refused
  };

  NotebookLock() = default;
  ~NotebookLock() { Release(); }
  NotebookLock(NotebookLock&& other) noexcept;
  NotebookLock& operator=(NotebookLock&& other) noexcept;
  NotebookLock(const NotebookLock&) = delete;
  NotebookLock& operator=(const NotebookLock&) = delete;

  // Takes the lock on the notebook directory open on dir_fd (opened from the name dir by
  // OpenNotebookDir), through an open of the lock's own made from dir_fd, trying again while
  // another holder has it for at most wait_ms of wall time (0: one try). Should dir name
  // another directory once the lock is granted (the notebook was replaced meanwhile), dir
  // is opened anew into dir_fd and that one is taken. For kBusy and kFailed a one-line
  // reason goes to *error.
  [[nodiscard]] Result Take(FileDescriptor& dir_fd, const std::string& dir, Mode mode,
                            int wait_ms, std::string* error);
  // The same on dir, opened here.
  [[nodiscard]] Result Take(const std::string& dir, Mode mode, int wait_ms, std::string* error);
  // Holds the directory open on dir_fd through fd, a descriptor a parent handed down: kHeld
  // when fd is open on that directory and the exclusive lock taken through it is granted
  // at once, which only the holder's own open gets while the notebook is held. The hold
  // keeps a copy of fd (fd itself is made close-on-exec). Otherwise kFailed, and the caller
  // takes the lock itself.
  [[nodiscard]] Result Adopt(int fd, int dir_fd);
  // The same on the directory dir names, opened here.
  [[nodiscard]] Result Adopt(int fd, const std::string& dir);
  void Release();
  bool Held() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
};

}  // namespace sim
