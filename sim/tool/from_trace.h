#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/profile.h"

namespace sim {

// What a trace shows of the machine it was written on: the answers the machine gave to the
// programs' identity reads, followed through the EC's host interface, the SPI bridge and
// configuration space as the programs ask them. Each value is the first complete answer in
// the trace; a value the trace does not hold (never asked, or not answered with OBF) stays
// empty.
struct TraceIdentity {
  std::optional<std::string> version;  // the EC's answer to 0x93, without its '$'
  std::optional<std::string> project;  // to 0x92
  std::optional<uint8_t> chip_byte;    // RD_EC of 0xde
  // The flash part through the bridge: 0x90 (maker, device) and 0x9F (three bytes).
  std::optional<std::array<uint8_t, 2>> maker_device;
  std::optional<std::array<uint8_t, 3>> jedec;
  std::optional<uint8_t> ec_flash_maker;  // the EC's answer to 0x04 in flash-update mode
  std::optional<bool> superio_alt;        // the pair the bridge was configured through
  std::optional<uint32_t> ehci_bar0[2];   // config reads of 0x8000d010 and 0x8000e810
  std::optional<uint32_t> pmbase;         // of 0x8000f840

  // Anything of the machine's identity: its bases alone make no notebook of it.
  bool Usable() const {
    return version || project || chip_byte || maker_device || superio_alt;
  }
};

// Follows a trace line by line, either machine's: notes, program events and lines that are
// not accesses pass by; a folded run of reads ("... +N") counts as its reads.
class TraceIdentityReader {
 public:
  void Line(std::string_view line);
  const TraceIdentity& Identity() const { return identity_; }

 private:
  void Access(std::string_view op, uint16_t port, uint32_t value);
  void EcCommand(uint8_t command);
  void EcData(uint8_t value);
  void EcAnswer(uint8_t value);
  void BridgeWrite(uint16_t reg, uint8_t value);
  void BridgeRead(uint8_t value);

  TraceIdentity identity_;
  // The EC's host interface.
  uint8_t last_status_ = 0;
  bool flash_mode_ = false;
  std::optional<uint8_t> command_;  // the command whose answers are read now
  std::optional<uint8_t> rd_ec_address_;
  std::string text_;
  bool text_lost_ = false;  // a byte of the answer came without OBF
  // The bridge.
  uint8_t bridge_select_ = 0;
  std::optional<uint8_t> spi_op_;
  std::vector<uint8_t> spi_answers_;
  // Configuration space.
  uint32_t config_address_ = 0;
};

// Reads the trace at path; false, with one line in *error, when it cannot be read.
[[nodiscard]] bool ReadTraceIdentity(const std::string& path, TraceIdentity& identity,
                                     std::string* error);

// The options of `kestravo-sim new` the trace fills in where they were not given, in the
// forms the options take ("0x42", "generic", "EF:05:EF:30:10").
struct NewIdentityOptions {
  std::optional<std::string> project;
  std::optional<std::string> version;
  std::optional<std::string> chip_byte;
  std::optional<std::string> flash;      // a preset
  std::optional<std::string> flash_ids;  // or custom IDs
  std::optional<bool> superio_alt;
  // The bases the trace shows, each one a profile takes (options do not give them).
  std::optional<uint32_t> ehci_base[2];
  std::optional<uint16_t> pm_base;
};

// Fills in what was not given (given: the options of the command line) from identity, and
// gives the lines that say where each value came from ("version: 02.15 (from the trace)",
// "ehci1 base: default (not in the trace)"), one per value, in a fixed order. A base the
// trace shows that no notebook can have (0, or a read nothing answered) keeps the default
// and says why.
std::vector<std::string> FillFromTrace(const TraceIdentity& identity,
                                       const NewIdentityOptions& given,
                                       NewIdentityOptions& filled);

}  // namespace sim
