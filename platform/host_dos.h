#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/dos_services.h"

namespace platform {

// DOS on Linux, the same on every machine: files from the host's file system, memory
// blocks from the heap (with an optional limit, to test running out) and the child program
// through a runner the platform supplies.
class HostDos : public DosServices {
 public:
  std::FILE* OpenRegularFile(const char* name, std::string* error = nullptr) override;
  bool FileLength(std::FILE* file, uint64_t& length) override;
  bool WriteFileDurably(const char* path, const uint8_t* bytes, uint32_t length,
                        std::string* error) override;
  uint8_t* AllocBlock(uint32_t bytes) override;
  void FreeBlock(uint8_t* block) override;
  int RunProgram(const std::string& program) override;

  // At most this many blocks may be held at once (none: no limit).
  void SetBlockLimit(std::optional<int> limit) { block_limit_ = limit; }
  void SetProgramRunner(std::function<int(const std::string&)> runner) {
    runner_ = std::move(runner);
  }
  int BlocksHeld() const { return static_cast<int>(blocks_.size()); }

  bool PowerOffEndsOtherWork() const override { return under_operating_system_; }
  void FlushFileSystems() override;
  // What the platform set with SetBeforePowerOff, then FlushFileSystems.
  void BeforePowerOff() override;
  bool EcIdentityRequired() const override { return ec_identity_required_; }
  void Report(const std::string& line) override;
  // The programs run on the real machine, under Linux; name is how Report signs its lines.
  void SetUnderOperatingSystem(bool under) { under_operating_system_ = under; }
  void SetProgramName(std::string name) { program_name_ = std::move(name); }
  // What the session does before a power-off, before the file systems are synced (the
  // machine's kept state put back, the trace on its disk).
  void SetBeforePowerOff(std::function<void()> before) { before_power_off_ = std::move(before); }
  // How FlushFileSystems syncs (tests record it); nothing set: sync(2).
  void SetFileSystemSync(std::function<void()> sync) { sync_ = std::move(sync); }
  void SetEcIdentityRequired(bool required) { ec_identity_required_ = required; }

 private:
  std::optional<int> block_limit_;
  // What a program leaves allocated is released when it ends, as DOS does.
  std::vector<std::unique_ptr<uint8_t[]>> blocks_;
  std::function<int(const std::string&)> runner_;
  bool under_operating_system_ = false;
  bool ec_identity_required_ = false;
  std::function<void()> before_power_off_;
  std::function<void()> sync_;
  std::string program_name_ = "kestravo";
};

}  // namespace platform
