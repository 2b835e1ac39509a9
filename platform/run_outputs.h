#pragma once
#include <string>
#include <vector>

namespace platform {

// A file a run writes, as the command line named it: --report FILE, --backup FILE ...
struct NamedOutput {
  std::string option;  // "--report"
  std::string path;
};

// The files of a notebook a run must never write over: what a notebook is made of and the
// temporary files its saves go through.
extern const char* const kNotebookOwnFiles[];

// Looks at every output before the run reaches the machine. Each must be one the output
// rules take (outputs::ResolveOutput: not a directory, a socket, a link that is not safe to
// follow ...), none may be one of the notebook's own files in notebook_dir (empty: the real
// machine, which has none) or one of inputs (the image), and no two may be the same file
// (compared by device and inode, or by directory and name for a file not made yet). False
// and one line naming the option and its file when one is refused.
[[nodiscard]] bool CheckRunOutputs(const std::vector<NamedOutput>& outputs,
                                   const std::string& notebook_dir,
                                   const std::vector<std::string>& inputs, std::string* error);

}  // namespace platform
