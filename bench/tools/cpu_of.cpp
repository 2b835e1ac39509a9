// The CPU a command and its children use, to the microsecond: bash's `time` prints it to
// the millisecond, too coarse for runs of a few milliseconds. Starts COMMAND with this
// program's standard streams, waits for it, and writes to OUT one line: the user + system
// CPU of the command and every child it waited for, in microseconds, then its peak
// resident set in KiB.
//
//   cpu-of OUT COMMAND [ARGUMENT...]
//
// Exits with the command's status (128 + N when signal N ended it), or 127 when it could
// not be started or OUT not written.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

long long Microseconds(const timeval& t) { return t.tv_sec * 1'000'000LL + t.tv_usec; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: cpu-of OUT COMMAND [ARGUMENT...]\n");
    return 127;
  }
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ);
  if (spawned != 0) {
    std::fprintf(stderr, "cpu-of: %s: %s\n", argv[2], std::strerror(spawned));
    return 127;
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "cpu-of: wait: %s\n", std::strerror(errno));
      return 127;
    }
  }
  // wait4's usage is the child's own and that of the children it waited for.
  std::FILE* out = std::fopen(argv[1], "w");
  if (out == nullptr) {
    std::fprintf(stderr, "cpu-of: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
  }
  std::fprintf(out, "%lld %ld\n", Microseconds(usage.ru_utime) + Microseconds(usage.ru_stime),
               usage.ru_maxrss);
  if (std::fclose(out) != 0) return 127;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}
