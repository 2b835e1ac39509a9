// The least a run's fixed cost can be: what every kestravo run on a notebook does besides
// flashing, and nothing more. It locks the notebook directory, reads its three files
// (profile.json, state.json, flash.bin), saves state.json durably (written beside, synced,
// renamed), starts itself as the child run, which holds the notebook through the lock it
// is handed, reads the files and saves in its turn, and reloads what the child saved.
//
//   minimal-notebook DIR
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

bool ReadFile(int dir_fd, const char* name, std::string& out) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return false;
  }
  out.resize(static_cast<size_t>(st.st_size));
  size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == out.size();
}

bool Load(int dir_fd, std::string files[3]) {
  return ReadFile(dir_fd, "profile.json", files[0]) && ReadFile(dir_fd, "state.json", files[1]) &&
         ReadFile(dir_fd, "flash.bin", files[2]);
}

bool Save(int dir_fd, const std::string& state) {
  const int fd = ::openat(dir_fd, "state.json.new", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = ::write(fd, state.data(), state.size()) == static_cast<ssize_t>(state.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return written && synced && ::renameat(dir_fd, "state.json.new", dir_fd, "state.json") == 0 &&
         ::fsync(dir_fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: minimal-notebook DIR\n");
    return 2;
  }
  const char* lock_text = std::getenv("MINIMAL_NOTEBOOK_LOCK");
  const bool child = lock_text != nullptr;
  const int dir_fd = child ? std::atoi(lock_text) : ::open(argv[1], O_RDONLY | O_DIRECTORY);
  if (dir_fd < 0 || (!child && ::flock(dir_fd, LOCK_EX) != 0)) {
    std::perror(argv[1]);
    return 1;
  }
  std::string files[3];
  if (!Load(dir_fd, files) || !Save(dir_fd, files[1])) {
    std::perror("minimal-notebook");
    return 1;
  }
  if (child) return 0;
  // The child inherits the locked descriptor and the variable naming it.
  const std::string variable = "MINIMAL_NOTEBOOK_LOCK=" + std::to_string(dir_fd);
  char* child_env[] = {const_cast<char*>(variable.c_str()), nullptr};
  pid_t pid = 0;
  if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, child_env) != 0) return 1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
  if (!Load(dir_fd, files) || !Save(dir_fd, files[1])) return 1;
  return 0;
}
