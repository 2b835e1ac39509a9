#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// The DOS services the programs need besides the hardware: the image file, memory blocks
// and the child program. On Linux the child "PORTMUTE.EXE" is the portmute program beside
// kestravo.
class DosServices {
 public:
  virtual ~DosServices() = default;
  // Opens name for reading as raw bytes when it is a regular file; nullptr for anything
  // else (a directory, a pipe or FIFO, a device) and when it cannot be opened, with the
  // reason in *error when it is given ("Is a directory"). Never waits.
  virtual std::FILE* OpenRegularFile(const char* name, std::string* error = nullptr) = 0;
  // The length in bytes of the open file (the handle's length, by seeking to its end);
  // false when it cannot be known.
  virtual bool FileLength(std::FILE* file, uint64_t& length) = 0;
  // A block of at most 64 KB, or nullptr when none can be had.
  virtual uint8_t* AllocBlock(uint32_t bytes) = 0;
  virtual void FreeBlock(uint8_t* block) = 0;
  // Runs program and waits for it; its exit code, or -1 when it could not be started.
  virtual int RunProgram(const std::string& program) = 0;

  // Writes bytes to a new version of path so that it is either the old file or wholly the
  // new one, and on the disk when this returns true (a temporary file beside it, synced,
  // then renamed over it). False, with the reason in *error, when that cannot be done.
  virtual bool WriteFileDurably(const char* path, const uint8_t* bytes, uint32_t length,
                                std::string* error) = 0;

  // Whether switching the machine off ends more than this program. Under DOS nothing else
  // runs; under a running Linux a power-off loses the user's work and the system's.
  virtual bool PowerOffEndsOtherWork() const { return false; }
  // Writes every file system's pending data to its disk, before a power-off.
  virtual void FlushFileSystems() {}
  // Called on such a machine just before the command that switches it off, which is the
  // run's last write: everything the run owes the machine and its files is done here, since
  // nothing runs after it (the state the machine keeps for the end of the run put back, the
  // trace written out and on its disk, then every file system synced).
  virtual void BeforePowerOff() { FlushFileSystems(); }
  // Whether a run must be refused before the EC's flash-update mode when the EC answered
  // none of its identity reads with a text: on a machine the tool cannot be sure is the
  // notebook (a running Linux on whatever PC it was started on), an EC without an identity
  // means a controller that is not the one the tool is for, or none at all.
  virtual bool EcIdentityRequired() const { return false; }
  // One line for the user beside the screen (standard error).
  virtual void Report(const std::string& /*line*/) {}
};
