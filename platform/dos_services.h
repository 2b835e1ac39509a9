#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

// The DOS services the flash utility needs beyond plain files: memory blocks and the child
// program. On Linux the child "PORTMUTE.EXE" is the portmute program beside kestravo.
class DosServices {
 public:
  virtual ~DosServices() = default;
  // A block of at most 64 KB, or nullptr when none can be had.
  virtual uint8_t* AllocBlock(uint32_t bytes) = 0;
  virtual void FreeBlock(uint8_t* block) = 0;
  // Runs program and waits for it; its exit code, or -1 when it could not be started.
  virtual int RunProgram(const std::string& program) = 0;
};

// Opens name for reading as raw bytes when it is a regular file; nullptr for anything
// else (a directory, a pipe or FIFO, a device) and when it cannot be opened. Never waits.
std::FILE* DosOpenRegularFile(const char* name);

// The length in bytes of the open file; false when it cannot be known.
bool DosFileLength(std::FILE* file, uint64_t& length);
