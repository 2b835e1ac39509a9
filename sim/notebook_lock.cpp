#include "sim/notebook_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "sim/notebook_files.h"

namespace sim {

namespace {

// Between two tries: short beside the wait, long beside a lock call.
constexpr int kRetryMs = 20;
// Looks at a notebook found replaced under its name before it is called busy.
constexpr int kReplacedTries = 8;

// Opens dir for a take: kHeld when it is open on dir_fd, else what the take gives.
NotebookLock::Result OpenDir(const std::string& dir, FileDescriptor& dir_fd, std::string* error) {
  switch (OpenNotebookDir(dir, dir_fd, error)) {
    case DirOpen::kOpened:
      return NotebookLock::Result::kHeld;
    case DirOpen::kMissing:
    case DirOpen::kNotDirectory:
      return NotebookLock::Result::kNoDirectory;
    case DirOpen::kFailed:
      break;
  }
  return NotebookLock::Result::kFailed;
}

}  // namespace

NotebookLock::NotebookLock(NotebookLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NotebookLock& NotebookLock::operator=(NotebookLock&& other) noexcept {
  if (this != &other) {
    Release();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

NotebookLock::Result NotebookLock::Take(const std::string& dir, Mode mode, int wait_ms,
                                        std::string* error) {
  Release();
  FileDescriptor dir_fd;
  if (const Result opened = OpenDir(dir, dir_fd, error); opened != Result::kHeld) return opened;
  return Take(dir_fd, dir, mode, wait_ms, error);
}

NotebookLock::Result NotebookLock::Take(FileDescriptor& dir_fd, const std::string& dir, Mode mode,
                                        int wait_ms, std::string* error) {
  Release();
  const int operation = (mode == Mode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
  // A notebook replaced while this waited (kestravo-sim new --force) is a new directory
  // under the old name, and the hold just taken is on the old one: the new one is taken
  // instead. A replacement is one rename, so a few goes always find the name settled.
  for (int replaced = 0;; ++replaced) {
    // An open of the lock's own, so that its release lets the lock go while the notebook
    // still has the directory open; made from the descriptor, not from the name.
    FileDescriptor fd(::openat(dir_fd.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.Valid()) {
      if (error) *error = NotebookPath(dir) + ": cannot lock the notebook: " + std::strerror(errno);
      return Result::kFailed;
    }
    for (;;) {
      if (::flock(fd.Get(), operation) == 0) break;
      if (errno == EINTR) continue;
      if (errno != EWOULDBLOCK) {
        if (error)
          *error = NotebookPath(dir) + ": cannot lock the notebook: " + std::strerror(errno);
        return Result::kFailed;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        if (error) *error = dir + ": the notebook is busy (another run or command is using it)";
        return Result::kBusy;
      }
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                        std::chrono::milliseconds(kRetryMs)));
    }
    if (StillNamesDirectory(dir, dir_fd.Get())) {
      fd_ = fd.Release();
      return Result::kHeld;
    }
    if (replaced == kReplacedTries) {
      if (error) *error = dir + ": the notebook is busy (it is being replaced)";
      return Result::kBusy;
    }
    if (const Result opened = OpenDir(dir, dir_fd, error); opened != Result::kHeld) return opened;
  }
}

NotebookLock::Result NotebookLock::Adopt(int fd, const std::string& dir) {
  Release();
  FileDescriptor named;
  if (OpenNotebookDir(dir, named, nullptr) != DirOpen::kOpened) return Result::kFailed;
  return Adopt(fd, named.Get());
}

NotebookLock::Result NotebookLock::Adopt(int fd, int dir_fd) {
  Release();
  struct stat held{};
  if (fd < 0 || ::fstat(fd, &held) != 0 || !S_ISDIR(held.st_mode)) return Result::kFailed;
  struct stat now{};
  if (::fstat(dir_fd, &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino)
    return Result::kFailed;
  // A lock through the holder's open is granted at once (it is the holder's); any other
  // open waits while the notebook is held.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return Result::kFailed;
  // A copy of its own, so that its release leaves the handed descriptor to its owner; the
  // hold is not handed further down.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (own < 0) return Result::kFailed;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
  fd_ = own;
  return Result::kHeld;
}

void NotebookLock::Release() {
  // Closing the only descriptor of the open lets the lock go.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace sim
