#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/dos_services.h"

namespace {

bool IsRegular(const struct stat& status) { return S_ISREG(status.st_mode); }

}  // namespace

// A DOS open of a character device or a pipe has no counterpart worth keeping: only a
// regular file is opened. Its kind is looked at before the open, since opening a FIFO
// waits for a writer, and the open itself does not block; what was opened is looked at
// again, in case the name was replaced in between.
std::FILE* DosOpenRegularFile(const char* name) {
  struct stat status {};
  if (::stat(name, &status) != 0 || !IsRegular(status)) return nullptr;
  const int handle = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (handle < 0) return nullptr;
  if (::fstat(handle, &status) != 0 || !IsRegular(status)) {
    ::close(handle);
    return nullptr;
  }
  // Reads of a regular file never wait; the flag is dropped only to leave the stream plain.
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags >= 0) (void)::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(handle, "rb");
  if (file == nullptr) ::close(handle);
  return file;
}

// The DOS handle's length by seeking to its end (42h), as fstat of the open file.
bool DosFileLength(std::FILE* file, uint64_t& length) {
  struct stat status {};
  if (file == nullptr || ::fstat(::fileno(file), &status) != 0) return false;
  length = static_cast<uint64_t>(status.st_size);
  return true;
}
