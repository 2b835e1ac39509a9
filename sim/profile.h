#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

// The identity of the notebook's flash part: its answers to 0x90 (maker, device) and to
// 0x9F (three JEDEC bytes), and the preset it came from ("sst", "generic", "direct" or
// "custom" for raw IDs).
struct FlashIds {
  std::string preset = "sst";
  uint8_t maker = 0xBF;
  uint8_t device = 0x48;
  uint8_t jedec[3] = {0xBF, 0x25, 0x48};
};

// Hardware faults a notebook can be made with. Each is a property of a device.
struct Faults {
  bool ec_silent = false;     // the EC takes bytes but never answers
  bool ibf_stuck = false;     // the EC stops taking bytes once in flash-update mode
  bool kbc_silent = false;    // no PS/2 device acknowledges
  bool kbc_stuck = false;     // the controller's input buffer never empties
  bool never_blank = false;   // a chip erase leaves one byte unerased
  std::optional<uint32_t> stuck_bit_address;  // a flash bit there no longer programs
  uint8_t stuck_bit = 0;                      // which bit of that byte (0-7)
  uint32_t verify_fail = 0;   // the first N read-backs carry a wrong byte
  // Once per power-on, after the SPI bridge has carried its N-th page-program transaction
  // it loses the flash part for bridge_glitch_ms (N of 0: never).
  uint32_t bridge_glitch_after = 0;
  uint32_t bridge_glitch_ms = 0;
};

// Where the firmware put the chipset's register blocks, as the programs find them in
// configuration space: BAR0 (register 0x10) of the EHCI controllers at 00:1a.0 and 00:1d.0,
// and PMBASE (register 0x40) of the LPC bridge at 00:1f.0. A traced machine's values make
// the notebook answer where that machine did.
struct Bases {
  static constexpr uint32_t kEhciDefaults[2] = {0xF7D06000u, 0xF7D07000u};
  static constexpr uint16_t kPmDefault = 0x0400;
  static constexpr uint32_t kEhciAlignment = 0x400;  // a 1 KiB memory window
  static constexpr uint32_t kPmLength = 0x80;        // a 128-byte I/O block

  uint32_t ehci[2] = {kEhciDefaults[0], kEhciDefaults[1]};
  uint16_t pm = kPmDefault;

  bool operator==(const Bases&) const = default;
};

// Why base cannot be an EHCI controller's register window ("" when it can): it must be a
// 1 KiB aligned 32-bit memory address other than 0.
std::string EhciBaseRefusal(uint32_t base);
// Why base cannot be the PM I/O block's ("" when it can): it must be 128-byte aligned,
// from 0x400 (the ports below are the legacy devices') to 0xFF80, and clear of the
// notebook's fixed ports (configuration space at 0xCF8-0xCFF, the alternative
// configuration pair 0x3322-0x3323).
std::string PmBaseRefusal(uint32_t base);

// Everything `kestravo-sim new` decides about a notebook. Stored as profile.json.
struct Profile {
  std::string project = "KV630";   // what the EC answers to 0x92
  std::string version = "02.15";   // what the EC answers to 0x93
  uint8_t chip_byte = 0x42;        // EC RAM 0xDE
  bool trace = false;
  bool trace_all = false;  // the trace keeps every run; else each run starts it anew
  FlashIds flash;
  bool superio_alt = false;        // configuration only at 0x3322/0x3323
  Faults faults;
  std::set<std::string> absent;    // "ehci1", "ehci2", "bus6", "lpc"
  Bases bases;                     // in profile.json only where they are not the defaults

  bool Absent(const std::string& function) const { return absent.count(function) != 0; }
};

// What the EC keeps for its project and version: at most 16 printable ASCII characters,
// none of them '$', which ends the EC's answer.
constexpr size_t kIdentityTextMaxLength = 16;
bool IdentityTextFits(const std::string& text);

// Applies a preset name ("sst", "generic", "direct"); false for an unknown name.
bool ApplyFlashPreset(FlashIds& ids, const std::string& preset);
// Parses "M:D:J1:J2:J3" (hex bytes); false when malformed.
bool ParseFlashIds(FlashIds& ids, const std::string& text);
// Parses one --fault value ("ec-silent", "stuck-bit=ADDR[:BIT]", "verify-fail=N",
// "bridge-glitch=N:MS", ...).
bool ParseFault(Faults& faults, const std::string& text);
// The same, with the rule the text breaks in *error when it is refused ("N must be at least
// 1", "is not one of ...").
bool ParseFault(Faults& faults, const std::string& text, std::string* error);
// The kind a --fault text names: the part before '=' ("stuck-bit" of "stuck-bit=0x10").
std::string FaultKind(const std::string& text);

nlohmann::json ProfileToJson(const Profile& profile);
// Takes profile.json back. Every value is checked for its type and range (a preset among
// the presets, carrying its own IDs; a byte 0..255; the limits of --fault): the first one
// that is not gives false and one line in *error, the field's path and what was expected
// ("flash.preset: expected one of ..., found \"bogus\""); profile is then left as it was.
// Keys of faults, trace, superio_alt and bases may be missing (their defaults), the others
// not; the two EHCI bases differ.
[[nodiscard]] bool ProfileFromJson(const nlohmann::json& json, Profile& profile, std::string* error);

}  // namespace sim
