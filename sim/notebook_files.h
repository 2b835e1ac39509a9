#pragma once
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>

namespace sim {

// The modes a notebook's files and directories are made with (the umask may take more
// away). Nothing in a notebook is secret, so its files and a named notebook's directory
// are readable by all; the default notebook's directory, made on a first run in the
// user's own state directory, is the user's alone.
constexpr mode_t kNotebookFileMode = 0644;
constexpr mode_t kNotebookDirMode = 0755;
constexpr mode_t kPrivateNotebookDirMode = 0700;

// The largest profile.json or state.json a notebook is read with; a real one is a few
// kilobytes.
constexpr size_t kNotebookTextMaxBytes = size_t{4} << 20;

// A descriptor the object owns and closes when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() { Reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) Reset(std::exchange(other.fd_, -1));
    return *this;
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// dir as it is opened and shown: without the slashes and "/." at its end ("/" stays "/").
std::string NotebookPath(const std::string& dir);

enum class DirOpen {
  kOpened,
  kMissing,       // nothing by that name
  kNotDirectory,  // a file in the way, at the end or on the way there
  kFailed,        // refused or unreachable: *error says why
};

// Opens the notebook directory dir itself, for the notebook's files to be opened relative
// to it and for its lock. A symbolic link at dir's end is refused rather than followed. So
// is, while we run as root, a directory that another user may write to: whoever can write
// there can plant a link where root would write a file. For kFailed a one-line reason
// goes to *error.
[[nodiscard]] DirOpen OpenNotebookDir(const std::string& dir, FileDescriptor& fd,
                                      std::string* error);

// Whether dir still names the directory open on fd (a replaced notebook does not).
bool StillNamesDirectory(const std::string& dir, int fd);

// Whether name is there in the directory dir_fd (a link counts: it is refused when read).
enum class Presence { kPresent, kAbsent, kUnknown };
[[nodiscard]] Presence FilePresence(int dir_fd, const char* name, std::string* error);

enum class FileRead { kRead, kMissing, kFailed };

// Reads the regular file name in dir_fd whole, at most max_bytes. Never follows a link and
// never waits on a FIFO. For kFailed a one-line reason naming dir/name goes to *error.
[[nodiscard]] FileRead ReadNotebookFile(int dir_fd, const std::string& dir, const char* name,
                                        size_t max_bytes, std::string& text, std::string* error);

// Opens the regular file name in dir_fd with flags (O_RDONLY, O_RDWR or O_WRONLY, perhaps
// O_APPEND or O_CREAT), never through a link and never waiting on a FIFO; a file it makes
// gets kNotebookFileMode. -1 and a one-line reason naming dir/name when it cannot.
[[nodiscard]] int OpenNotebookFile(int dir_fd, const std::string& dir, const char* name, int flags,
                                   std::string* error);

// How far a write must get before it returns. kDurable syncs the file to the disk before
// it is renamed into place, so that it survives the machine's power going. kHandOff (a
// state another process of this run takes at once, and which the run saves durably again
// at its end) leaves the syncing to the system: the rename alone keeps the file whole for
// any reader and across the writer being killed, and costs no wait for the disk.
enum class Durability { kDurable, kHandOff };

// Writes data as the file name in dir_fd so that a reader finds the old file or the new one
// whole, never a part: into name.new, made anew (whatever was left there is removed, a link
// there never followed), synced to the disk unless it is a hand-off, then renamed over
// name. On any failure name.new is removed again and name is as it was.
[[nodiscard]] bool WriteNotebookFile(int dir_fd, const std::string& dir, const char* name,
                                     const void* data, size_t size, std::string* error,
                                     Durability durability = Durability::kDurable);

// Makes the directories of path that are missing, each with mode.
[[nodiscard]] bool MakeDirectories(const std::string& path, mode_t mode, std::string* error);

// Removes the directory name in parent_fd and everything in it, never following a link.
bool RemoveTree(int parent_fd, const char* name);

// One line for a message: bytes that are not printable ASCII as \xNN.
std::string Printable(const std::string& text);

}  // namespace sim
