#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The system the real-machine backend looks at, as a directory: "/" on the machine, a
// directory that a test builds anywhere else. Every file of the backend (dev/port, proc/...,
// sys/...) is named relative to it, so nothing reaches this machine's own devices, proc or
// sysfs unless the root given is "/".
//
// A root other than the machine's own (its real path is not "/") stays fake: every file
// is opened beneath a descriptor of the root directory with openat2 and RESOLVE_IN_ROOT |
// RESOLVE_NO_MAGICLINKS, so a relative link inside it works as in sysfs
// (sys/bus/pci/devices/0000:00:1f.0 -> ../../../devices/pci0000:00/0000:00:1f.0), an
// absolute link and a ".." resolve inside the root and never outside, and the
// /proc/self/fd kind of link is refused. Beneath such a root no device node is ever
// opened either (the open fails with ENXIO): its devices are plain files. On "/" files are
// opened plainly.
class HardwareRoot {
 public:
  explicit HardwareRoot(std::string dir);

  const std::string& Dir() const { return dir_; }
  // The full path of a file named relative to the root ("proc/ioports"), for messages.
  std::string Path(std::string_view relative) const;
  // Whether this is the machine's own root: the directory's real path is "/".
  [[nodiscard]] bool IsMachine() const;

  // Opens a file named relative to the root, as open(2) does with flags (O_CLOEXEC is
  // always added): the descriptor, or -1 with errno set.
  [[nodiscard]] int Open(std::string_view relative, int flags) const;
  // The whole of a small text file (proc and sysfs files say no size, so it is read to its
  // end); nothing when it is absent or cannot be read.
  [[nodiscard]] std::optional<std::string> ReadText(std::string_view relative) const;
  // Whether the name is there, a link counting as there whatever it points to.
  [[nodiscard]] bool Exists(std::string_view relative) const;
  // Whether the name leads (through links) to a regular file.
  [[nodiscard]] bool IsRegularFile(std::string_view relative) const;
  // The last part of a symbolic link's target: "ehci-pci" for a device's driver link to
  // ../../../bus/pci/drivers/ehci-pci. Nothing when there is no link.
  [[nodiscard]] std::optional<std::string> LinkName(std::string_view relative) const;
  // The names in a directory, sorted; none when it is absent.
  [[nodiscard]] std::vector<std::string> Entries(std::string_view relative) const;

 private:
  // The directory that holds the last part of relative, opened as a path descriptor, and
  // that last part; -1 when the directory cannot be reached.
  int OpenParent(std::string_view relative, std::string& name) const;

  std::string dir_;
};

}  // namespace platform
