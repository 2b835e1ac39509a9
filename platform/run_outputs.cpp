/*
 * Takes the outputs in list order and stops at the first one refused, so the error tells of one
 * output only. Each path is resolved, then turned into an identity that is compared with the
 * notebook's files, the inputs and the outputs before it, which covers every pair once.
 */
#include "platform/run_outputs.h"

#include "outputs/output_file.h"

namespace platform {

// The closing nullptr is what ends the loop over these names; a new name goes before it.
const char* const kNotebookOwnFiles[] = {"profile.json",     "state.json", "flash.bin",
                                         "trace.log",        "profile.json.new",
                                         "state.json.new",   "flash.bin.new",
                                         "trace.log.new",    nullptr};

bool CheckRunOutputs(const std::vector<NamedOutput>& outputs, const std::string& notebook_dir,
                     const std::vector<std::string>& inputs, std::string* error) {
  auto refuse = [error](const NamedOutput& output, const std::string& why) {
    if (error != nullptr) *error = output.option + " " + output.path + ": " + why;
    return false;
  };
  std::vector<outputs::OutputIdentity> seen;
  for (const NamedOutput& output : outputs) {
    outputs::OutputPlace place;
    std::string why;
    if (!outputs::ResolveOutput(output.path, place, &why)) return refuse(output, why);
    outputs::OutputIdentity identity;
    // A name whose directory cannot be looked at is no file of anyone's: its write fails
    // and says why.
    if (!outputs::IdentifyOutput(output.path, identity)) {
      // The blank entry keeps seen[i] in step with outputs[i]. If output 0 is skipped here and
      // outputs 1 and 2 are one file, the match is found at i = 1 and names output 1's option;
      // without the entry it would name output 0's.
      seen.emplace_back();
      continue;
    }
    if (!notebook_dir.empty()) {
      for (const char* const* name = kNotebookOwnFiles; *name != nullptr; ++name) {
        outputs::OutputIdentity own;
        if (outputs::IdentifyOutput(notebook_dir + "/" + *name, own) && SameFile(identity, own))
          return refuse(output, std::string("the notebook's own ") + *name +
                                    ", which a run never writes over");
      }
    }
    for (const std::string& input : inputs) {
      outputs::OutputIdentity read;
      // An output that does not exist yet cannot be an image being read.
      if (identity.exists && outputs::IdentifyOutput(input, read) && SameFile(identity, read))
        return refuse(output, "the image the run reads");
    }
    for (size_t i = 0; i < seen.size(); ++i) {
      if (!seen[i].standard_output && !seen[i].exists && seen[i].name.empty()) continue;
      if (SameFile(identity, seen[i]))
        return refuse(output, "also the file of " + outputs[i].option + "; each output needs its own");
    }
    seen.push_back(identity);
  }
  return true;
}

}  // namespace platform
