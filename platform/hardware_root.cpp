#include "platform/hardware_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

namespace {

// Larger than any proc or sysfs file the gates read (proc/interrupts of a large machine is
// a few hundred kilobytes); a bound, so that a wrong root cannot make the read endless.
constexpr size_t kMaxTextBytes = 4u << 20;

}  // namespace

HardwareRoot::HardwareRoot(std::string dir) : dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
}

std::string HardwareRoot::Path(std::string_view relative) const {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string path = dir_ == "/" ? std::string() : dir_;
  path += '/';
  path += relative;
  return path;
}

std::optional<std::string> HardwareRoot::ReadText(std::string_view relative) const {
  const std::string path = Path(relative);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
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
  struct stat info {};
  return ::lstat(Path(relative).c_str(), &info) == 0;
}

std::optional<std::string> HardwareRoot::LinkName(std::string_view relative) const {
  char target[4096];
  const ssize_t length = ::readlink(Path(relative).c_str(), target, sizeof target - 1);
  if (length <= 0) return std::nullopt;
  std::string_view name(target, static_cast<size_t>(length));
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  const size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

std::vector<std::string> HardwareRoot::Entries(std::string_view relative) const {
  std::vector<std::string> names;
  DIR* dir = ::opendir(Path(relative).c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace platform
