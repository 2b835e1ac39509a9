#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace outputs {

// The files the programs write for the user (a report, a flash copy, a trace, a picture of
// the screen) never replace what is not theirs. The name given is looked at first:
//   "-"                       standard output;
//   nothing, a regular file   written durably: a new file beside it, synced, renamed over
//                             it (a trace is appended to it instead);
//   a character device, FIFO  written through, as cp would: opened without O_CREAT, never
//                             renamed over; a FIFO without a reader is refused, not waited
//                             for;
//   a symbolic link           never replaced: followed to what it names only where the
//                             kernel's protected-symlinks rule would follow it (the link is
//                             the caller's, or its directory's owner's, or its directory is
//                             not sticky and world-writable), which is then looked at by
//                             these rules; refused otherwise;
//   anything else             (a directory, a socket, a block device) refused.
enum class OutputKind : uint8_t { kStandardOutput, kFile, kWriteThrough };

struct OutputPlace {
  OutputKind kind = OutputKind::kFile;
  // What is written: the name given, or where its links lead.
  std::string path;
};

// Where name's output goes; false and a one-line reason (without the name) when it is
// refused. Opens nothing.
[[nodiscard]] bool ResolveOutput(const std::string& name, OutputPlace& place, std::string* why);

// Writes bytes to name by the rules above; a new file gets mode (less the umask). False and
// a one-line reason (without the name) when refused or when it could not be written whole.
[[nodiscard]] bool WriteOutput(const std::string& name, const uint8_t* bytes, size_t length,
                               mode_t mode, std::string* why);

// Opens name to append to it by the rules above (a new regular file gets mode 0644 less
// the umask): a descriptor opened for writing, close-on-exec, or -1 and a one-line reason.
[[nodiscard]] int OpenOutputForAppend(const std::string& name, std::string* why);

// What an output name comes to on the disk, to tell when two names are one file: the file
// itself when it exists (device and inode), else its directory and the name in it.
struct OutputIdentity {
  bool standard_output = false;
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  std::string name;  // the last part of the path, for a file that does not exist yet
};
// False when name can be given no identity (its directory cannot be looked at either).
[[nodiscard]] bool IdentifyOutput(const std::string& name, OutputIdentity& identity);
bool SameFile(const OutputIdentity& a, const OutputIdentity& b);

}  // namespace outputs
