#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/host_dos.h"

#include "outputs/output_file.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

namespace {

bool IsRegular(const struct stat& status) { return S_ISREG(status.st_mode); }

// Why a name that exists is no image, as the user is told.
std::string KindOf(const struct stat& status) {
  if (S_ISDIR(status.st_mode)) return "Is a directory";
  if (S_ISFIFO(status.st_mode)) return "not a regular file (a pipe or FIFO)";
  if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "not a regular file (a device)";
  return "not a regular file";
}

}  // namespace

namespace platform {

// A DOS open of a character device or a pipe has no counterpart worth keeping: only a
// regular file is opened. Its kind is looked at before the open, since opening a FIFO
// waits for a writer, and the open itself does not block; what was opened is looked at
// again, in case the name was replaced in between.
std::FILE* HostDos::OpenRegularFile(const char* name, std::string* error) {
  auto refuse = [error](const std::string& reason) -> std::FILE* {
    if (error != nullptr) *error = reason;
    return nullptr;
  };
  struct stat status {};
  if (::stat(name, &status) != 0) return refuse(std::strerror(errno));
  if (!IsRegular(status)) return refuse(KindOf(status));
  const int handle = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (handle < 0) return refuse(std::strerror(errno));
  if (::fstat(handle, &status) != 0 || !IsRegular(status)) {
    ::close(handle);
    return refuse("not a regular file");
  }
  // Reads of a regular file never wait; the flag is dropped only to leave the stream plain.
  const int flags = ::fcntl(handle, F_GETFL);
  if (flags >= 0) (void)::fcntl(handle, F_SETFL, flags & ~O_NONBLOCK);
  std::FILE* file = ::fdopen(handle, "rb");
  if (file == nullptr) {
    ::close(handle);
    return refuse(std::strerror(errno));
  }
  return file;
}

// The DOS handle's length by seeking to its end (42h), as fstat of the open file.
bool HostDos::FileLength(std::FILE* file, uint64_t& length) {
  struct stat status {};
  if (file == nullptr || ::fstat(::fileno(file), &status) != 0) return false;
  length = static_cast<uint64_t>(status.st_size);
  return true;
}

uint8_t* HostDos::AllocBlock(uint32_t bytes) {
  if (bytes > 65536 || (block_limit_ && BlocksHeld() >= *block_limit_)) return nullptr;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[bytes]);
  if (block == nullptr) return nullptr;
  blocks_.push_back(std::move(block));
  return blocks_.back().get();
}

void HostDos::FreeBlock(uint8_t* block) {
  std::erase_if(blocks_, [block](const std::unique_ptr<uint8_t[]>& held) { return held.get() == block; });
}

// The rules every output of the programs keeps: a regular file is replaced durably, a
// device or FIFO written through, a link followed only where that is safe, the rest refused.
bool HostDos::WriteFileDurably(const char* path, const uint8_t* bytes, uint32_t length,
                               std::string* error) {
  return outputs::WriteOutput(path, bytes, length, 0600, error);
}

void HostDos::FlushFileSystems() {
  if (sync_) {
    sync_();
    return;
  }
  ::sync();
}

void HostDos::BeforePowerOff() {
  if (before_power_off_) before_power_off_();
  FlushFileSystems();
}

void HostDos::Report(const std::string& line) {
  std::fprintf(stderr, "%s: %s\n", program_name_.c_str(), line.c_str());
}

int HostDos::RunProgram(const std::string& program) { return runner_ ? runner_(program) : -1; }

}  // namespace platform
