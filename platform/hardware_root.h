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
class HardwareRoot {
 public:
  explicit HardwareRoot(std::string dir);

  const std::string& Dir() const { return dir_; }
  // The full path of a file named relative to the root ("proc/ioports").
  std::string Path(std::string_view relative) const;

  // The whole of a small text file (proc and sysfs files say no size, so it is read to its
  // end); nothing when it is absent or cannot be read.
  [[nodiscard]] std::optional<std::string> ReadText(std::string_view relative) const;
  [[nodiscard]] bool Exists(std::string_view relative) const;
  // The last part of a symbolic link's target: "ehci-pci" for a device's driver link to
  // ../../../bus/pci/drivers/ehci-pci. Nothing when there is no link.
  [[nodiscard]] std::optional<std::string> LinkName(std::string_view relative) const;
  // The names in a directory, sorted; none when it is absent.
  [[nodiscard]] std::vector<std::string> Entries(std::string_view relative) const;

 private:
  std::string dir_;
};

}  // namespace platform
