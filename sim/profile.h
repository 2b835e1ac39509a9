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
// Keys of faults, trace and superio_alt may be missing (their defaults), the others not.
[[nodiscard]] bool ProfileFromJson(const nlohmann::json& json, Profile& profile, std::string* error);

}  // namespace sim
