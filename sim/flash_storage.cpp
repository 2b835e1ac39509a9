#include "sim/flash_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

// Reads size bytes from offset 0 of fd into data; false on an error or a file cut short.
bool ReadWhole(int fd, uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::pread(fd, data + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

FlashStorage::FlashStorage() { memory_.fill(0xFF); }

FlashStorage::~FlashStorage() { Flush(); }

bool FlashStorage::OpenFile(int dir_fd, const std::string& dir, const char* name, Access access,
                            std::string* error) {
  Flush();
  file_.Reset();
  writing_through_ = false;
  write_failure_.clear();
  dirty_.fill(false);
  held_cells_ = 0;
  path_ = NotebookPath(dir) + "/" + name;
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
  };
  std::string reason;
  const Presence presence = FilePresence(dir_fd, name, &reason);
  if (presence == Presence::kUnknown) return fail(path_ + ": " + reason);

  FileDescriptor fd;
  off_t size = 0;
  if (access != Access::kMakeAnew && presence == Presence::kPresent) {
    fd.Reset(OpenNotebookFile(dir_fd, dir, name,
                              access == Access::kReadOnly ? O_RDONLY : O_RDWR, error));
    if (!fd.Valid()) return false;
    struct stat st{};
    if (::fstat(fd.Get(), &st) != 0) return fail(path_ + ": " + std::strerror(errno));
    size = st.st_size;
    if (size != 0 && size != off_t{kSize})
      return fail(path_ + ": not a flash image of 65536 bytes");
  }
  if (access == Access::kReadOnly) {
    // Never filled (made by a run that was cut off at once) or not there: an erased part.
    if (size == 0) {
      std::fill(memory_.begin(), memory_.end(), uint8_t{0xFF});
      return true;
    }
    if (!ReadWhole(fd.Get(), memory_.data(), kSize)) return fail(path_ + ": cannot be read");
    return true;
  }
  if (size == 0) {
    // Made anew from the cells as they are (a notebook being made has set them); a file
    // that is missing or was never filled is an erased part.
    if (access != Access::kMakeAnew) std::fill(memory_.begin(), memory_.end(), uint8_t{0xFF});
    if (!WriteNotebookFile(dir_fd, dir, name, memory_.data(), memory_.size(), error)) return false;
    fd.Reset(OpenNotebookFile(dir_fd, dir, name, O_RDWR, error));
    if (!fd.Valid()) return false;
  }
  // A file with holes (cut to its size, or copied sparse) gets its blocks now, while
  // failing changes nothing. A file system that cannot allocate ahead still gets every
  // write through write(2), whose failure is an error, not a signal.
  const int allocated = ::posix_fallocate(fd.Get(), 0, kSize);
  if (allocated != 0 && allocated != EOPNOTSUPP && allocated != ENOSYS)
    return fail(path_ + ": " + std::strerror(allocated));
  if (!ReadWhole(fd.Get(), memory_.data(), kSize)) return fail(path_ + ": cannot be read");
  file_ = std::move(fd);
  writing_through_ = true;
  return true;
}

void FlashStorage::Flush() {
  held_cells_ = 0;
  if (!file_.Valid()) return;
  for (uint32_t page = 0; page < kPages; ++page) {
    if (!dirty_[page]) continue;
    dirty_[page] = false;
    if (!write_failure_.empty()) continue;
    const uint8_t* data = memory_.data() + page * kPageSize;
    const auto offset = static_cast<off_t>(page * kPageSize);
    size_t done = 0;
    while (done < kPageSize) {
      const ssize_t written = ::pwrite(file_.Get(), data + done, kPageSize - done,
                                       offset + static_cast<off_t>(done));
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        write_failure_ = path_ + ": " + (written < 0 ? std::strerror(errno) : "nothing written");
        writing_through_ = false;
        break;
      }
      done += static_cast<size_t>(written);
    }
  }
}

}  // namespace sim
