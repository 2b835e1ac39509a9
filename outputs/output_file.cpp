/*
 * Decides where a named output goes and writes it there, replacing nothing but a regular file.
 * ResolveOutput is the common first step: it turns a name into a kind and a path with the links
 * already followed. WriteOutput and OpenOutputForAppend then branch on that kind. Because the path
 * can change after the first look, its kind is looked at again, on the opened descriptor or just
 * before the rename. IdentifyOutput and SameFile build on the same resolution to tell whether two
 * names lead to one file.
 */
#include "outputs/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace outputs {

namespace {

// As many links in a row as the kernel follows before it gives ELOOP.
constexpr int kMaxLinks = 40;

std::string Reason(int error) { return std::strerror(error); }

// Gives "." for "a", "/" for "/a" and "/tmp" for "/tmp/a". The root is a case of its own because
// substr(0, 0) would give an empty string.
std::string DirectoryOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string LastPart(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel's protected-symlinks rule (fs.protected_symlinks): a link in a sticky,
// world-writable directory is followed only by its owner or when the directory's owner
// owns it too.
bool MayFollow(const std::string& link, const struct stat& link_status, std::string* why) {
  struct stat dir {};
  // A directory that cannot be looked at refuses the link, since its owner and sticky bit are then
  // unknown.
  if (::stat(DirectoryOf(link).c_str(), &dir) != 0) {
    if (why != nullptr) *why = Reason(errno);
    return false;
  }
  const bool open_sticky = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
  if (!open_sticky || link_status.st_uid == ::geteuid() || link_status.st_uid == dir.st_uid)
    return true;
  if (why != nullptr)
    *why = "a symbolic link another user owns in a sticky world-writable directory: not followed";
  return false;
}

std::string KindRefused(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return "Is a directory";
  if (S_ISSOCK(status.st_mode)) return "a socket, not a file to write";
  if (S_ISBLK(status.st_mode)) return "a block device, not a file to write";
  return "not a file to write";
}

// Loops because write may take fewer bytes than asked: of 10 bytes with 4 taken, the next call
// starts at bytes + 4 with 6 left. error is set only on failure, and a length of 0 succeeds
// without a call.
bool WriteAll(int fd, const uint8_t* bytes, size_t length, int& error) {
  size_t written = 0;
  while (written < length) {
    const ssize_t got = ::write(fd, bytes + written, length - written);
    if (got < 0 && errno == EINTR) continue;
    // A write that returns 0 sets no errno, so it is reported as EIO; retrying it could loop for
    // ever.
    if (got <= 0) {
      error = got < 0 ? errno : EIO;
      return false;
    }
    written += static_cast<size_t>(got);
  }
  return true;
}

// A device or FIFO at path opened for writing, never made and never waited for.
int OpenThrough(const std::string& path, std::string* why) {
  // O_NONBLOCK makes the open of a FIFO without a reader fail at once with ENXIO instead of
  // blocking. O_NOCTTY keeps a terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (why != nullptr) *why = errno == ENXIO ? "a FIFO that nothing reads" : Reason(errno);
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !(S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode))) {
    ::close(fd);
    if (why != nullptr) *why = "was replaced while it was opened";
    return -1;
  }
  // The writes wait as they would for cp; only the open was not to.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// The target keeps its old content until the rename, which puts the complete new file in its place
// in one step. Each failure before that removes the temporary file.
bool WriteDurably(const std::string& target, const uint8_t* bytes, size_t length, mode_t mode,
                  std::string* why) {
  auto fail = [why](const std::string& reason) {
    if (why != nullptr) *why = reason;
    return false;
  };
  // The temporary file lies beside the target because rename works only within one file system.
  const std::string temporary = target + ".kestravo-new";
  // The temporary file is made anew, never through a link someone left in its place.
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(Reason(errno));
  int error = 0;
  if (!WriteAll(fd, bytes, length, error)) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return fail(Reason(error));
  }
  // The data is synced before the rename, so that a crash cannot leave the target's name on a file
  // whose bytes never reached the disk.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    // Taken before unlink, which may change errno.
    const std::string reason = Reason(errno);
    ::unlink(temporary.c_str());
    return fail(reason);
  }
  // What was looked at may have been replaced since: only a regular file or nothing is
  // renamed over.
  struct stat status {};
  if (::lstat(target.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    ::unlink(temporary.c_str());
    return fail("was replaced by something that is not a regular file; left as it is");
  }
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string reason = Reason(errno);
    ::unlink(temporary.c_str());
    return fail(reason);
  }
  // The rename itself is on the disk once the directory is.
  const int dir_fd = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure here is not reported, since the new file already stands under the target's name.
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return true;
}

}  // namespace

bool ResolveOutput(const std::string& name, OutputPlace& place, std::string* why) {
  place = OutputPlace{};
  if (name == "-") {
    place.kind = OutputKind::kStandardOutput;
    place.path = name;
    return true;
  }
  if (name.empty()) {
    if (why != nullptr) *why = "an empty name";
    return false;
  }
  std::string path = name;
  // Each pass looks at one path with lstat, which sees a link itself and not its target, and
  // either settles the kind, refuses, or moves path one link further.
  for (int links = 0;; ++links) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      // Only ENOENT means that the name is free; after another error, such as EACCES, the kind is
      // unknown. A dangling link also ends up here, with path already its target, so the file is
      // made where the link points.
      if (errno != ENOENT) {
        if (why != nullptr) *why = Reason(errno);
        return false;
      }
      place.kind = OutputKind::kFile;  // made
      place.path = path;
      return true;
    }
    if (S_ISREG(status.st_mode)) {
      place.kind = OutputKind::kFile;
      place.path = path;
      return true;
    }
    if (S_ISCHR(status.st_mode) || S_ISFIFO(status.st_mode)) {
      place.kind = OutputKind::kWriteThrough;
      place.path = path;
      return true;
    }
    if (!S_ISLNK(status.st_mode)) {
      if (why != nullptr) *why = KindRefused(status);
      return false;
    }
    // links counts those already followed: at 40 the path is a 41st link, which is refused. This
    // also ends a loop of links.
    if (links == kMaxLinks) {
      if (why != nullptr) *why = Reason(ELOOP);
      return false;
    }
    if (!MayFollow(path, status, why)) return false;
    char target[PATH_MAX];
    // readlink adds no terminator, so one byte of the buffer is kept free for it.
    const ssize_t got = ::readlink(path.c_str(), target, sizeof target - 1);
    if (got < 0) {
      if (why != nullptr) *why = Reason(errno);
      return false;
    }
    target[got] = '\0';
    // A relative link is read from the link's own directory.
    path = target[0] == '/' ? std::string(target) : DirectoryOf(path) + "/" + target;
  }
}

bool WriteOutput(const std::string& name, const uint8_t* bytes, size_t length, mode_t mode,
                 std::string* why) {
  OutputPlace place;
  if (!ResolveOutput(name, place, why)) return false;
  int fd = -1;
  switch (place.kind) {
    case OutputKind::kFile:
      return WriteDurably(place.path, bytes, length, mode, why);
    case OutputKind::kStandardOutput:
      std::fflush(stdout);
      // The descriptor is a duplicate, so that the close below can report a late error while
      // standard output stays open. The flush before it puts text already buffered by stdio ahead
      // of these bytes.
      fd = ::dup(STDOUT_FILENO);
      if (fd < 0 && why != nullptr) *why = Reason(errno);
      break;
    case OutputKind::kWriteThrough:
      fd = OpenThrough(place.path, why);
      break;
  }
  // The branch that failed has already filled in the reason.
  if (fd < 0) return false;
  int error = 0;
  const bool written = WriteAll(fd, bytes, length, error);
  // A close error counts only when the writing succeeded, so that the first error is the one
  // reported.
  if (::close(fd) != 0 && written) error = errno;
  if (!written || error != 0) {
    if (why != nullptr) *why = Reason(error);
    return false;
  }
  return true;
}

int OpenOutputForAppend(const std::string& name, std::string* why) {
  OutputPlace place;
  if (!ResolveOutput(name, place, why)) return -1;
  switch (place.kind) {
    case OutputKind::kStandardOutput: {
      // The caller owns a duplicate and can close it without closing standard output.
      const int fd = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
      if (fd < 0 && why != nullptr) *why = Reason(errno);
      return fd;
    }
    case OutputKind::kWriteThrough:
      return OpenThrough(place.path, why);
    // A regular file is opened in place below rather than through a temporary file, so its earlier
    // content stays.
    case OutputKind::kFile:
      break;
  }
  // O_NONBLOCK: a FIFO put there since it was looked at is not waited for; the kind is
  // looked at again on what was opened.
  const int fd = ::open(place.path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC,
                        0644);
  if (fd < 0) {
    if (why != nullptr) *why = Reason(errno);
    return -1;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    if (why != nullptr) *why = "was replaced while it was opened";
    return -1;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

bool IdentifyOutput(const std::string& name, OutputIdentity& identity) {
  identity = OutputIdentity{};
  if (name == "-") {
    identity.standard_output = true;
    return true;
  }
  OutputPlace place;
  // A name that ResolveOutput refuses, such as a directory, can still be identified by the name as
  // given.
  const std::string path = ResolveOutput(name, place, nullptr) ? place.path : name;
  struct stat status {};
  // For an existing file, name stays empty, so two hard links to it compare equal. For one not
  // made yet, device and inode are its directory's and name tells it from others there.
  if (::stat(path.c_str(), &status) == 0) {
    identity.exists = true;
  } else if (::stat(DirectoryOf(path).c_str(), &status) == 0) {
    identity.name = LastPart(path);
  } else {
    return false;
  }
  identity.device = status.st_dev;
  identity.inode = status.st_ino;
  return true;
}

bool SameFile(const OutputIdentity& a, const OutputIdentity& b) {
  // Standard output equals only standard output; its device and inode are never filled in, so they
  // must not be compared.
  if (a.standard_output || b.standard_output) return a.standard_output && b.standard_output;
  return a.exists == b.exists && a.device == b.device && a.inode == b.inode && a.name == b.name;
}

}  // namespace outputs
