#include "platform/hardware_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// Larger than any proc or sysfs file the gates read (proc/interrupts of a large machine is
// a few hundred kilobytes); a bound, so that a wrong root cannot make the read endless.
constexpr size_t kMaxTextBytes = 4u << 20;

// openat2 answers EAGAIN when a rename elsewhere raced with a ".." of the resolution.
constexpr int kResolveAttempts = 4;

std::string_view WithoutLeadingSlashes(std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  return relative;
}

// Closes a descriptor keeping errno as the call before left it.
void CloseKeepingErrno(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
}

// relative opened beneath dir and never outside it: links and ".." resolve as if dir were
// "/", and the links of proc that lead anywhere are refused.
int OpenBeneath(const std::string& dir, std::string_view relative, int flags) {
  const int root_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return -1;
  relative = WithoutLeadingSlashes(relative);
  const std::string name = relative.empty() ? std::string(".") : std::string(relative);
  open_how how{};
  how.flags = static_cast<uint64_t>(static_cast<unsigned>(flags | O_CLOEXEC));
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  long fd = -1;
  for (int attempt = 0; attempt < kResolveAttempts; ++attempt) {
    fd = ::syscall(SYS_openat2, root_fd, name.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != EAGAIN && errno != EINTR)) break;
  }
  CloseKeepingErrno(root_fd);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

}  // namespace

HardwareRoot::HardwareRoot(std::string dir) : dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

std::string HardwareRoot::Path(std::string_view relative) const {
  relative = WithoutLeadingSlashes(relative);
  std::string path = dir_ == "/" ? std::string() : dir_;
  path += '/';
  path += relative;
  return path;
}

bool HardwareRoot::IsMachine() const {
  char resolved[PATH_MAX];
  return ::realpath(dir_.c_str(), resolved) != nullptr && std::strcmp(resolved, "/") == 0;
}

int HardwareRoot::Open(std::string_view relative, int flags) const {
  if (IsMachine()) return ::open(Path(relative).c_str(), flags | O_CLOEXEC);
  // Resolved first without opening (a path descriptor calls no driver's open), to see
  // what the name leads to.
  const int probe = OpenBeneath(dir_, relative, O_PATH | (flags & (O_NOFOLLOW | O_DIRECTORY)));
  if (probe < 0) return -1;
  struct stat info {};
  if (::fstat(probe, &info) != 0) {
    CloseKeepingErrno(probe);
    return -1;
  }
  if (S_ISCHR(info.st_mode) || S_ISBLK(info.st_mode)) {
    ::close(probe);
    errno = ENXIO;
    return -1;
  }
  if ((flags & O_PATH) != 0) return probe;
  ::close(probe);
  return OpenBeneath(dir_, relative, flags);
}

int HardwareRoot::OpenParent(std::string_view relative, std::string& name) const {
  relative = WithoutLeadingSlashes(relative);
  while (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  const size_t slash = relative.rfind('/');
  const std::string_view parent =
      slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  name = std::string(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
  // "." and ".." are no names within their directory: the whole is resolved instead, so
  // that a ".." never climbs above the root.
  if (name.empty() || name == "." || name == "..") {
    name.clear();
    return Open(relative, O_PATH | O_NOFOLLOW);
  }
  return Open(parent, O_PATH | O_DIRECTORY);
}

std::optional<std::string> HardwareRoot::ReadText(std::string_view relative) const {
  const int fd = Open(relative, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    if (text.size() > kMaxTextBytes) break;
  }
  ::close(fd);
  return text;
}

bool HardwareRoot::Exists(std::string_view relative) const {
  std::string name;
  const int parent = OpenParent(relative, name);
  if (parent < 0) return false;
  struct stat info {};
  const bool there =
      ::fstatat(parent, name.c_str(), &info,
                AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0)) == 0;
  ::close(parent);
  return there;
}

bool HardwareRoot::IsRegularFile(std::string_view relative) const {
  const int fd = Open(relative, O_PATH);
  if (fd < 0) return false;
  struct stat info {};
  const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
  ::close(fd);
  return regular;
}

std::optional<std::string> HardwareRoot::LinkName(std::string_view relative) const {
  std::string name;
  const int parent = OpenParent(relative, name);
  if (parent < 0) return std::nullopt;
  char target[4096];
  const ssize_t length = ::readlinkat(parent, name.c_str(), target, sizeof target - 1);
  ::close(parent);
  if (length <= 0) return std::nullopt;
  std::string_view link(target, static_cast<size_t>(length));
  while (!link.empty() && link.back() == '/') link.remove_suffix(1);
  const size_t slash = link.rfind('/');
  if (slash != std::string_view::npos) link.remove_prefix(slash + 1);
  if (link.empty()) return std::nullopt;
  return std::string(link);
}

std::vector<std::string> HardwareRoot::Entries(std::string_view relative) const {
  std::vector<std::string> names;
  const int fd = Open(relative, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform
