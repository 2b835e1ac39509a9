#include "sim/notebook_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace sim {

namespace {

// Between two tries: short beside the wait, long beside a lock call.
constexpr int kRetryMs = 20;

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
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Result::kNoDirectory;
    if (error) *error = dir + ": cannot lock the notebook: " + std::strerror(errno);
    return Result::kFailed;
  }
  const int operation = (mode == Mode::kExclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms > 0 ? wait_ms : 0);
  for (;;) {
    if (::flock(fd, operation) == 0) {
      fd_ = fd;
      return Result::kHeld;
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      if (error) *error = dir + ": cannot lock the notebook: " + std::strerror(errno);
      ::close(fd);
      return Result::kFailed;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(deadline - now,
                                                      std::chrono::milliseconds(kRetryMs)));
  }
  ::close(fd);
  if (error) *error = dir + ": the notebook is busy (another run or command is using it)";
  return Result::kBusy;
}

void NotebookLock::Release() {
  // Closing the only descriptor of the open lets the lock go.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace sim
