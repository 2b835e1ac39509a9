#include "sim/notebook_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

std::string Reason(const std::string& path, int error_number) {
  return path + ": " + std::strerror(error_number);
}

void Say(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

// Writes all of data, going on after a short write and an interrupted one.
bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

void FileDescriptor::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string NotebookPath(const std::string& dir) {
  std::string path = dir;
  // "nb/" and "nb/." name nb itself, and must not pass a link named nb unnoticed.
  for (;;) {
    if (path.size() > 1 && path.back() == '/') {
      path.pop_back();
    } else if (path.size() > 2 && path.compare(path.size() - 2, 2, "/.") == 0) {
      path.resize(path.size() - 2);
    } else {
      return path;
    }
  }
}

DirOpen OpenNotebookDir(const std::string& dir, FileDescriptor& fd, std::string* error) {
  fd.Reset();
  const std::string path = NotebookPath(dir);
  if (path.empty()) return DirOpen::kMissing;
  const int raw = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    const int open_error = errno;
    if (open_error == ENOENT) return DirOpen::kMissing;
    if (open_error == ELOOP || open_error == ENOTDIR) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        Say(error, path + ": refused: the notebook directory is a symbolic link");
        return DirOpen::kFailed;
      }
      if (open_error == ENOTDIR) return DirOpen::kNotDirectory;
    }
    Say(error, Reason(path, open_error));
    return DirOpen::kFailed;
  }
  FileDescriptor opened(raw);
  struct stat st {};
  if (::fstat(opened.Get(), &st) != 0) {
    Say(error, Reason(path, errno));
    return DirOpen::kFailed;
  }
  // Root writes the notebook's files wherever the directory's writers point them, so the
  // directory must be one only root can write to: root's own, and writable by no group or
  // others. Another user's directory is refused whatever its mode, which its owner may
  // change at any moment.
  if (::geteuid() == 0) {
    if (st.st_uid != 0) {
      Say(error, path + ": refused as root: the notebook directory belongs to user " +
                     std::to_string(st.st_uid) + ", who could plant links in it");
      return DirOpen::kFailed;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      Say(error, path +
                     ": refused as root: the notebook directory is writable by its group or by "
                     "others");
      return DirOpen::kFailed;
    }
  }
  fd = std::move(opened);
  return DirOpen::kOpened;
}

bool StillNamesDirectory(const std::string& dir, int fd) {
  struct stat named {
  }, held{};
  if (::lstat(NotebookPath(dir).c_str(), &named) != 0 || ::fstat(fd, &held) != 0) return false;
  return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

Presence FilePresence(int dir_fd, const char* name, std::string* error) {
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) return Presence::kPresent;
  if (errno == ENOENT) return Presence::kAbsent;
  Say(error, std::strerror(errno));
  return Presence::kUnknown;
}

int OpenNotebookFile(int dir_fd, const std::string& dir, const char* name, int flags,
                     std::string* error) {
  const std::string path = NotebookPath(dir) + "/" + name;
  // O_NONBLOCK: a FIFO planted under a notebook name must not stop the run waiting for a
  // peer; it is refused below like any file that is not a regular one.
  const int fd = ::openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                          kNotebookFileMode);
  if (fd < 0) {
    if (errno == ELOOP) {
      Say(error, path + ": refused: a symbolic link, which a notebook file may not be");
    } else if (errno == ENXIO) {
      Say(error, path + ": not a regular file");
    } else {
      Say(error, Reason(path, errno));
    }
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    Say(error, path + ": not a regular file");
    ::close(fd);
    return -1;
  }
  const int status = ::fcntl(fd, F_GETFL);
  if (status >= 0) (void)::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  return fd;
}

FileRead ReadNotebookFile(int dir_fd, const std::string& dir, const char* name, size_t max_bytes,
                          std::string& text, std::string* error) {
  text.clear();
  struct stat st {};
  if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
    return FileRead::kMissing;
  FileDescriptor fd(OpenNotebookFile(dir_fd, dir, name, O_RDONLY, error));
  if (!fd.Valid()) return FileRead::kFailed;
  const std::string path = NotebookPath(dir) + "/" + name;
  char buffer[1 << 14];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      Say(error, Reason(path, errno));
      return FileRead::kFailed;
    }
    if (got == 0) break;
    if (text.size() + static_cast<size_t>(got) > max_bytes) {
      Say(error, path + ": larger than " + std::to_string(max_bytes) + " bytes");
      return FileRead::kFailed;
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  return FileRead::kRead;
}

bool WriteNotebookFile(int dir_fd, const std::string& dir, const char* name, const void* data,
                       size_t size, std::string* error, Durability durability) {
  const std::string temp = std::string(name) + ".new";
  const std::string shown = NotebookPath(dir) + "/" + temp;
  // What an earlier run left half-written, or a link someone placed there, goes; anything
  // that cannot be removed (a directory) stops the save before a byte is written.
  if (::unlinkat(dir_fd, temp.c_str(), 0) != 0 && errno != ENOENT) {
    Say(error, Reason(shown, errno));
    return false;
  }
  const int fd =
      ::openat(dir_fd, temp.c_str(),
               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, kNotebookFileMode);
  if (fd < 0) {
    Say(error, Reason(shown, errno));
    return false;
  }
  bool written = WriteAll(fd, data, size) &&
                 (durability == Durability::kHandOff || ::fsync(fd) == 0);
  int failure = errno;
  if (::close(fd) != 0 && written) {
    written = false;
    failure = errno;
  }
  if (written && ::renameat(dir_fd, temp.c_str(), dir_fd, name) == 0) return true;
  if (written) {
    failure = errno;
    Say(error, Reason(NotebookPath(dir) + "/" + name, failure));
  } else {
    Say(error, Reason(shown, failure));
  }
  (void)::unlinkat(dir_fd, temp.c_str(), 0);
  return false;
}

bool MakeDirectories(const std::string& path, mode_t mode, std::string* error) {
  const std::string full = NotebookPath(path);
  // A path the system cannot take is refused before its first directories are made.
  bool too_long = full.size() >= PATH_MAX;
  for (size_t start = 0; !too_long && start < full.size();) {
    const size_t end = std::min(full.find('/', start), full.size());
    too_long = end - start > NAME_MAX;
    start = end + 1;
  }
  if (too_long) {
    Say(error, Reason(full, ENAMETOOLONG));
    return false;
  }
  for (size_t slash = full.find('/', 1);; slash = full.find('/', slash + 1)) {
    const std::string prefix = slash == std::string::npos ? full : full.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      Say(error, Reason(prefix, errno));
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

bool RemoveTree(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return false;
  }
  // Whether a listing still shows an entry after it was removed is left open by POSIX:
  // the directory is read again until a pass removes nothing more.
  for (bool removed = true; removed;) {
    removed = false;
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      if (::unlinkat(fd, entry->d_name, 0) == 0 ||
          (errno == EISDIR && RemoveTree(fd, entry->d_name)))
        removed = true;
    }
  }
  ::closedir(listing);
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
}

std::string Printable(const std::string& text) {
  std::string shown;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      shown.push_back(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      shown += escaped;
    }
  }
  return shown;
}

}  // namespace sim
