#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

namespace test_support {

// A character device node at dir/name with the numbers of the null device (1:3), so that
// tests can offer a device without naming one of the system's. Only root can make one,
// and only a file system without nodev opens it: "" when the node cannot be made or
// opened (a node that cannot be opened would be refused for the wrong reason).
inline std::string MakeCharacterDevice(const std::string& dir, const std::string& name) {
  if (::geteuid() != 0) return "";
  const std::string path = dir + "/" + name;
  if (::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0) return "";
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) {
    ::unlink(path.c_str());
    return "";
  }
  ::close(fd);
  return path;
}

}  // namespace test_support
