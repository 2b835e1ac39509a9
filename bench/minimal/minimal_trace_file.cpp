// The least writing a trace of a given size can cost: the file's part of a traced run and
// nothing of making its lines. It creates FILE and appends BYTES of ready-made trace lines
// to it in appends of 1 MiB, reserving the file's blocks 32 MiB ahead as the trace writer
// does, and gives back the reservation at the end. What it costs is the kernel's taking of
// the bytes (page cache, the file system's blocks), which a traced run pays besides.
//
//   minimal-trace-file FILE BYTES
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr size_t kAppendBytes = 1024 * 1024;
constexpr off_t kReserveBytes = 32 * 1024 * 1024;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: minimal-trace-file FILE BYTES\n");
    return 2;
  }
  char* end = nullptr;
  errno = 0;
  const unsigned long long bytes = std::strtoull(argv[2], &end, 10);
  if (errno != 0 || end == argv[2] || *end != '\0') {
    std::fprintf(stderr, "minimal-trace-file: BYTES is a count of bytes: %s\n", argv[2]);
    return 2;
  }
  const int fd = ::open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  // Lines as a direct run's are, a microsecond apart.
  std::string lines;
  lines.reserve(kAppendBytes + 64);
  for (unsigned long us = 2307960; lines.size() < kAppendBytes; ++us)
    lines += std::to_string(us) + " out8 03f2 ff\n";
  unsigned long long written = 0;
  unsigned long long reserved = 0;
  while (written < bytes) {
    const size_t length =
        static_cast<size_t>(std::min<unsigned long long>(kAppendBytes, bytes - written));
    if (written + length > reserved) {
      if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(written), kReserveBytes) == 0)
        reserved = written + kReserveBytes;
      else
        reserved = ~0ULL;  // the file system does not reserve: the appends allocate
    }
    if (::write(fd, lines.data(), length) != static_cast<ssize_t>(length)) {
      std::perror(argv[1]);
      ::close(fd);
      return 1;
    }
    written += length;
  }
  if (::ftruncate(fd, static_cast<off_t>(written)) != 0 || ::close(fd) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
