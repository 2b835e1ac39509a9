/*
 * Finds and runs another program as a child and waits for its end. LinuxProgramName and
 * OwnProgramDir give the pieces of a path, and RunChildProgram takes a complete one, with the
 * environment, arguments and descriptors to hand over.
 */
#include "platform/child_runner.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace platform {

// "FLASH.EXE" becomes "flash". A name that is only ".EXE" has no more than 4 characters, so it
// keeps its extension and becomes ".exe".
std::string LinuxProgramName(const std::string& dos_name) {
  std::string name = dos_name;
  if (name.size() > 4) {
    std::string extension = name.substr(name.size() - 4);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".exe") name.resize(name.size() - 4);
  }
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string OwnProgramDir() {
  // The link's target is read at once, with no look at the link first: its length is known
  // only from the read, so a buffer that it fills is taken as too small and grown.
  std::string self(256, '\0');
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", self.data(), self.size());
    if (length <= 0) return {};
    if (static_cast<size_t>(length) < self.size()) {
      self.resize(static_cast<size_t>(length));
      break;
    }
    self.resize(self.size() * 2);
  }
  const size_t slash = self.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? "/" : self.substr(0, slash);
}

// Returns the child's exit status, 128 plus the signal number when a signal ended it, or -1 when
// it could not be started or waited for.
int RunChildProgram(const std::string& path, const std::vector<std::string>& extra_env,
                    const std::vector<std::string>& args, const std::vector<int>& inherited) {
  // posix_spawn does not search PATH, so a relative path would depend on the current directory.
  if (path.empty() || path[0] != '/') return -1;

  std::vector<std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    size_t name_length = equals != nullptr ? static_cast<size_t>(equals - *entry) : std::strlen(*entry);
    bool replaced = false;
    for (const std::string& extra : extra_env)
      if (extra.compare(0, name_length + 1, std::string(*entry, name_length) + "=") == 0)
        replaced = true;
    if (!replaced) environment.emplace_back(*entry);
  }
  for (const std::string& extra : extra_env) environment.push_back(extra);
  std::vector<char*> envp;
  // These pointers lead into the strings of environment, which must stay unchanged until the
  // spawn; the same holds for argv and arguments.
  for (std::string& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<std::string> arguments = {path};
  arguments.insert(arguments.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  // A descriptor duplicated onto itself loses close-on-exec in the child only.
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  for (int fd : inherited) {
    if (posix_spawn_file_actions_adddup2(&actions, fd, fd) != 0) {
      posix_spawn_file_actions_destroy(&actions);
      return -1;
    }
  }
  posix_spawnattr_t attributes;
  if (posix_spawnattr_init(&attributes) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  // A signal mask is inherited across a spawn, so it is emptied here; otherwise signals blocked in
  // this process would stay blocked in the child.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Group 0 makes the child the leader of a new process group, so a Ctrl-C sent to this process's
  // group does not reach it.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t child = -1;
  int failed = posix_spawn(&child, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return -1;

  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    // A signal handled here can interrupt the wait while the child still runs, so EINTR waits
    // again.
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGTERM, 15, gives 143, as a shell would report it.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace platform
