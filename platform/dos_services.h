#pragma once
#include <cstdint>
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

// Opens name a second time, as a handle, and gives its length in bytes; false when it
// cannot be opened.
bool DosHandleLength(const char* name, uint64_t& length);
