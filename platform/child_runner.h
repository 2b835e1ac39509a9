#pragma once
#include <string>
#include <vector>

namespace platform {

// The Linux program that stands for a DOS program name: the name in lower case without
// its ".EXE" ("PORTMUTE.EXE" is "portmute").
std::string LinuxProgramName(const std::string& dos_name);

// The directory the running executable was started from (by /proc/self/exe), where the
// programs' siblings are installed; empty when the kernel does not say.
std::string OwnProgramDir();

// Starts the program at the absolute path directly (argument vector {path, args...}: no shell, no
// PATH search, no command interpreter) with this process's environment plus the
// NAME=VALUE pairs of extra_env (replacing variables of the same name), in a process group
// of its own, so that a Ctrl-C on the terminal does not stop it halfway through its
// register sequence; then waits for it. Its exit code, 128 + N when signal N ended it, or
// -1 when it could not be started. The descriptors in inherited stay open in the child,
// under their numbers; every other one opened close-on-exec is closed.
int RunChildProgram(const std::string& path, const std::vector<std::string>& extra_env,
                    const std::vector<std::string>& args = {},
                    const std::vector<int>& inherited = {});

}  // namespace platform
