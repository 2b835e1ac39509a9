/*
 * Builds notebook profiles from preset names, command-line texts and profile.json, and writes them
 * back as JSON. The text parsers check a whole text before they change their target, so a refused
 * one leaves no trace. The JSON side reads into a fresh Profile through small field adapters:
 * FromJson checks and stores one value, Expected words the refusal. Rules that span several keys
 * are checked after the keys themselves have been read. The fault limits and the identity and base
 * checks are single definitions, so that a rule is changed in one place.
 */
#include "sim/profile.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <utility>

#include "sim/register_json.h"

namespace sim {

namespace {

// The limits `--fault` and profile.json share: a stuck bit inside the 64 KiB part, up to a
// million bad read-backs, a glitch of up to an hour.
constexpr uint32_t kStuckBitAddressMax = 0xFFFF;
constexpr uint32_t kVerifyFailMax = 1'000'000;
constexpr uint32_t kBridgeGlitchMsMax = 3'600'000;

// Takes one or two hex digits with an optional 0x: "5", "0x5" and "BF" pass, "123" and "0x123" do
// not. out is written only on success.
bool ParseHexByte(const std::string& text, uint8_t& out) {
  if (text.empty() || text.size() > 4) return false;
  std::string digits = text;
  // Only a text longer than two characters loses its prefix; a bare "0x" stays whole and is
  // refused below, where strtoul stops at the 'x'.
  if (digits.size() > 2 && (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0))
    digits = digits.substr(2);
  if (digits.empty() || digits.size() > 2) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(digits.c_str(), &end, 16);
  if (*end != '\0') return false;
  out = static_cast<uint8_t>(v);
  return true;
}

// Base 0 lets the text choose its notation: "16", "0x10" and "020" all give 16. out is written
// even when trailing characters make the text invalid, so callers pass a local and copy it after
// their checks. A number too large for the type comes back as the type's maximum, which the
// callers' upper limits refuse.
bool ParseNumber(const std::string& text, unsigned long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtoull(text.c_str(), &end, 0);
  return *end == '\0';
}

}  // namespace

// ids is replaced whole, preset name included, so nothing of earlier IDs remains. An unknown name
// leaves it alone, and "custom" counts as unknown here because it has no IDs of its own.
bool ApplyFlashPreset(FlashIds& ids, const std::string& preset) {
  if (preset == "sst") {
    // SST 25-series 512 Kbit: 0x90 answers BF 48; the EC programs it with AAI (0xAD).
    ids = {"sst", 0xBF, 0x48, {0xBF, 0x25, 0x48}};
  } else if (preset == "generic") {
    // A Winbond-style 512 Kbit part: EC path, page program.
    ids = {"generic", 0xEF, 0x05, {0xEF, 0x30, 0x10}};
  } else if (preset == "direct") {
    // A Macronix part whose JEDEC ID begins C2 22: the direct SPI path.
    ids = {"direct", 0xC2, 0x05, {0xC2, 0x22, 0x10}};
  } else {
    return false;
  }
  return true;
}

bool ParseFlashIds(FlashIds& ids, const std::string& text) {
  uint8_t bytes[5];
  size_t start = 0;
  for (int i = 0; i < 5; ++i) {
    size_t colon = text.find(':', start);
    // The first four parts must each end at a colon and the fifth must not, so four parts, six
    // parts and a trailing colon are all refused.
    if ((i < 4) != (colon != std::string::npos)) return false;
    std::string part = text.substr(start, i < 4 ? colon - start : std::string::npos);
    if (!ParseHexByte(part, bytes[i])) return false;
    // After the fifth part colon is npos and this wraps to 0, but the loop ends there and start is
    // not used again.
    start = colon + 1;
  }
  // "BF:48:BF:25:48" gives the same IDs as preset "sst" but the name "custom", which frees them
  // from the comparison in ReadFlashIds.
  ids = {"custom", bytes[0], bytes[1], {bytes[2], bytes[3], bytes[4]}};
  return true;
}

bool ParseFault(Faults& faults, const std::string& text) {
  return ParseFault(faults, text, nullptr);
}

// Sets one fault and leaves the others as they are, so calls for several --fault values add up;
// the same kind given again replaces its earlier numbers. Numbers go to locals first and reach
// faults only when all of them have passed.
bool ParseFault(Faults& faults, const std::string& text, std::string* error) {
  auto refuse = [error](const std::string& rule) {
    if (error != nullptr) *error = rule;
    return false;
  };
  if (text == "ec-silent") {
    faults.ec_silent = true;
  } else if (text == "ibf-stuck") {
    faults.ibf_stuck = true;
  } else if (text == "kbc-silent") {
    faults.kbc_silent = true;
  } else if (text == "kbc-stuck") {
    faults.kbc_stuck = true;
  } else if (text == "never-blank") {
    faults.never_blank = true;
  } else if (text.rfind("stuck-bit=", 0) == 0) {
    std::string value = text.substr(10);
    // Stays empty when no BIT is given, and bit_number then keeps its 0: "stuck-bit=0x10" means
    // bit 0 of address 16, "stuck-bit=0x10:3" bit 3.
    std::string bit;
    size_t colon = value.find(':');
    if (colon != std::string::npos) {
      bit = value.substr(colon + 1);
      value = value.substr(0, colon);
    }
    unsigned long long address = 0, bit_number = 0;
    if (!ParseNumber(value, address) || address > kStuckBitAddressMax)
      return refuse("ADDR must be a flash address from 0 to 0xFFFF");
    if (!bit.empty() && (!ParseNumber(bit, bit_number) || bit_number > 7))
      return refuse("BIT must be a bit number from 0 to 7");
    faults.stuck_bit_address = static_cast<uint32_t>(address);
    faults.stuck_bit = static_cast<uint8_t>(bit_number);
  } else if (text.rfind("bridge-glitch=", 0) == 0) {
    const std::string value = text.substr(14);
    const size_t colon = value.find(':');
    if (colon == std::string::npos) return refuse("it needs N:MS, as in bridge-glitch=100:20");
    unsigned long long after = 0, ms = 0;
    if (!ParseNumber(value.substr(0, colon), after) || after > 0xFFFFFFFFull)
      return refuse("N must be a number of bridge writes from 1 to 4294967295");
    // 0 gets its own refusal because in bridge_glitch_after it means that no glitch happens.
    if (after == 0) return refuse("N must be at least 1");
    if (!ParseNumber(value.substr(colon + 1), ms) || ms > kBridgeGlitchMsMax)
      return refuse("MS must be a number of milliseconds from 1 to 3600000");
    if (ms == 0) return refuse("MS must be at least 1");
    faults.bridge_glitch_after = static_cast<uint32_t>(after);
    faults.bridge_glitch_ms = static_cast<uint32_t>(ms);
  } else if (text.rfind("verify-fail=", 0) == 0) {
    unsigned long long n = 0;
    if (!ParseNumber(text.substr(12), n) || n > kVerifyFailMax)
      return refuse("N must be a number of read-backs from 0 to 1000000");
    faults.verify_fail = static_cast<uint32_t>(n);
  } else {
    return refuse("is not one of ec-silent, ibf-stuck, kbc-silent, kbc-stuck, "
                  "stuck-bit=ADDR[:BIT], verify-fail=N, never-blank, bridge-glitch=N:MS");
  }
  return true;
}

// Without '=' find returns npos, and substr then gives the whole text: "ec-silent" is its own
// kind.
std::string FaultKind(const std::string& text) { return text.substr(0, text.find('=')); }

std::string EhciBaseRefusal(uint32_t base) {
  if (base == 0) return "0 decodes nothing";
  if (base % Bases::kEhciAlignment != 0) return "not a multiple of 0x400 (a 1 KiB window)";
  return "";
}

std::string PmBaseRefusal(uint32_t base) {
  // Ports the notebook's devices answer at whatever the profile says.
  constexpr uint32_t kFixed[][2] = {{0xCF8, 0xCFF}, {0x3322, 0x3323}};
  if (base % Bases::kPmLength != 0) return "not a multiple of 0x80 (a 128-byte block)";
  // This also refuses 0, the base at which PmIoBlock maps no ports.
  if (base < 0x400) return "below 0x400, among the legacy devices' ports";
  if (base > 0xFF80) return "past 0xff80, the last block of the port space";
  // Two ranges overlap when each starts no later than the other ends. Base 0xC80 covers
  // 0xC80-0xCFF and so holds 0xCF8, and base 0x3300 holds 0x3322; base 0xD00 starts just past the
  // first range and passes.
  for (const auto& range : kFixed)
    if (base <= range[1] && range[0] < base + Bases::kPmLength)
      return "its block would hold the ports 0xcf8-0xcff or 0x3322-0x3323";
  return "";
}

nlohmann::json ProfileToJson(const Profile& p) {
  nlohmann::json faults = {{"ec_silent", p.faults.ec_silent},
                           {"ibf_stuck", p.faults.ibf_stuck},
                           {"kbc_silent", p.faults.kbc_silent},
                           {"kbc_stuck", p.faults.kbc_stuck},
                           {"never_blank", p.faults.never_blank},
                           {"verify_fail", p.faults.verify_fail}};
  // The stuck-bit keys are written together or not at all, and so are the glitch keys below:
  // ReadFaults refuses a nonzero stuck_bit without its address and a glitch length without its
  // count.
  if (p.faults.stuck_bit_address) {
    faults["stuck_bit_address"] = *p.faults.stuck_bit_address;
    faults["stuck_bit"] = p.faults.stuck_bit;
  }
  if (p.faults.bridge_glitch_after != 0) {
    faults["bridge_glitch_after"] = p.faults.bridge_glitch_after;
    faults["bridge_glitch_ms"] = p.faults.bridge_glitch_ms;
  }
  nlohmann::json profile = {{"project", p.project},
          {"version", p.version},
          {"chip_byte", p.chip_byte},
          {"trace", p.trace},
          {"flash",
           {{"preset", p.flash.preset},
            {"maker", p.flash.maker},
            {"device", p.flash.device},
            {"jedec", {p.flash.jedec[0], p.flash.jedec[1], p.flash.jedec[2]}}}},
          {"superio_alt", p.superio_alt},
          {"faults", faults},
          {"absent", p.absent}};
  // Written only when set, so that a notebook that keeps the last run reads as before.
  if (p.trace_all) profile["trace_all"] = true;
  // The same for the bases: each only where it is not the default.
  const Bases defaults;
  nlohmann::json bases = nlohmann::json::object();
  for (size_t i = 0; i < 2; ++i)
    if (p.bases.ehci[i] != defaults.ehci[i])
      bases[i == 0 ? "ehci1" : "ehci2"] = RegisterToJson(p.bases.ehci[i], 8);
  if (p.bases.pm != defaults.pm) bases["pm"] = RegisterToJson(p.bases.pm, 4);
  if (!bases.empty()) profile["bases"] = bases;
  return profile;
}

namespace {

// "custom" is a valid word in profile.json although ApplyFlashPreset does not know it;
// ReadFlashIds has to handle it before it looks up a part.
constexpr const char* kPresetNames[] = {"sst", "generic", "direct", "custom"};
constexpr const char* kFunctionNames[] = {"ehci1", "ehci2", "bus6", "lpc"};

// project and version as the EC can answer them.
struct IdentityTextField {
  // A reference into the Profile being loaded. Like the other adapters below, this one is built as
  // a temporary for a single read call.
  std::string& text;
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    // The type test must come first, since get_ref throws when the JSON value is not a string.
    if (!json.is_string() || !IdentityTextFits(json.get_ref<const std::string&>())) return false;
    text = json.get<std::string>();
    return true;
  }
  std::string Expected() const {
    return "a text of at most " + std::to_string(kIdentityTextMaxLength) +
           " printable ASCII characters without '$'";
  }
};

// A word of a list, kept as the word.
struct WordField {
  std::string& word;
  const char* const* words;
  size_t count;
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    // The list holds C strings, but comparing them with a std::string compares the text and not
    // the pointers.
    if (!json.is_string() || !std::count(words, words + count, json.get_ref<const std::string&>()))
      return false;
    word = json.get<std::string>();
    return true;
  }
  std::string Expected() const { return "one of " + ChoiceList(words, count); }
};

// The three bytes the part answers to 0x9F.
struct JedecField {
  uint8_t (&jedec)[3];
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    if (!json.is_array() || json.size() != 3) return false;
    // All three bytes are parsed before one is stored, so a bad third byte does not leave jedec
    // half changed.
    uint64_t bytes[3] = {};
    for (size_t i = 0; i < 3; ++i)
      if (!UnsignedFromJson(json[i], 0xFF, bytes[i])) return false;
    for (size_t i = 0; i < 3; ++i) jedec[i] = static_cast<uint8_t>(bytes[i]);
    return true;
  }
  std::string Expected() const { return "an array of 3 bytes 0 to 255"; }
};

// The functions a notebook is made without.
struct AbsentField {
  std::set<std::string>& absent;
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    if (!json.is_array()) return false;
    // Collected apart so that a bad name late in the array leaves absent as it was. An empty array
    // is valid and repeated names collapse into one. Unknown names are refused because Absent
    // compares plain text, and a misspelt one would leave its function present without a word.
    std::set<std::string> loaded;
    for (const auto& name : json) {
      if (!name.is_string() ||
          !std::count(std::begin(kFunctionNames), std::end(kFunctionNames), name.get_ref<const std::string&>()))
        return false;
      loaded.insert(name.get<std::string>());
    }
    absent = std::move(loaded);
    return true;
  }
  std::string Expected() const {
    return "an array of " + ChoiceList(kFunctionNames, std::size(kFunctionNames));
  }
};

// A register block's base, as a hex string or a number, that refusal takes.
template <typename T>
struct BaseField {
  T& base;
  std::string (*refusal)(uint32_t);
  const char* expected;
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    uint64_t loaded = 0;
    // T's own maximum is the limit, so that the cast to T below drops no bits. The refusal
    // function runs only once a number has been read.
    if (!RegisterFromJson(json, std::numeric_limits<T>::max(), loaded) ||
        !refusal(static_cast<uint32_t>(loaded)).empty())
      return false;
    base = static_cast<T>(loaded);
    return true;
  }
  std::string Expected() const { return expected; }
};

void ReadBases(StateReader& read, Bases& bases) {
  constexpr const char* kEhci = "a memory base, a multiple of 0x400 from 0x00000400 to 0xfffffc00";
  read("ehci1", BaseField<uint32_t>{bases.ehci[0], &EhciBaseRefusal, kEhci});
  read("ehci2", BaseField<uint32_t>{bases.ehci[1], &EhciBaseRefusal, kEhci});
  read("pm", BaseField<uint16_t>{bases.pm, &PmBaseRefusal,
                                 "an I/O base, a multiple of 0x80 from 0x0400 to 0xff80, clear "
                                 "of 0xcf8-0xcff and 0x3322-0x3323"});
  // Compared after both reads, with defaults standing in for missing keys: a file that only moves
  // ehci1 to 0xF7D07000 meets the default ehci2 and is refused. Testing for equality is enough,
  // because the bases are multiples of the window size and different ones cannot overlap.
  if (bases.ehci[0] == bases.ehci[1])
    read.Refuse("ehci2", "a base other than ehci1's (the two windows would overlap)");
}

void ReadFlashIds(StateReader& flash, FlashIds& ids) {
  flash.Required("preset", WordField{ids.preset, kPresetNames, std::size(kPresetNames)});
  flash.Required("maker", ids.maker);
  flash.Required("device", ids.device);
  flash.Required("jedec", JedecField{ids.jedec});
  // After a failed read ids may still hold defaults, and comparing those with a part would be
  // meaningless. Past this line the preset is one that ApplyFlashPreset knows, which is why its
  // result can be ignored.
  if (flash.Failed() || ids.preset == "custom") return;
  // A preset is a part: it answers its own IDs, and other IDs make a custom part.
  FlashIds part;
  (void)ApplyFlashPreset(part, ids.preset);
  const std::string of = " of preset \"" + ids.preset + "\" (other IDs need preset \"custom\")";
  // The IDs appear in decimal: a "generic" profile with another maker is told to expect 239, which
  // is 0xEF.
  if (ids.maker != part.maker) flash.Refuse("maker", std::to_string(part.maker) + ", the maker ID" + of);
  if (ids.device != part.device)
    flash.Refuse("device", std::to_string(part.device) + ", the device ID" + of);
  if (!std::equal(std::begin(ids.jedec), std::end(ids.jedec), std::begin(part.jedec)))
    flash.Refuse("jedec", nlohmann::json(part.jedec).dump() + ", the JEDEC ID" + of);
}

void ReadFaults(StateReader& read, Faults& faults) {
  read("ec_silent", faults.ec_silent);
  read("ibf_stuck", faults.ibf_stuck);
  read("kbc_silent", faults.kbc_silent);
  read("kbc_stuck", faults.kbc_stuck);
  read("never_blank", faults.never_blank);
  read("verify_fail", InRange(faults.verify_fail, 0, kVerifyFailMax));
  // A local, because the field is optional: only the key's presence gives it a value, so that a
  // stuck bit at address 0 stays distinct from no stuck bit.
  uint32_t address = 0;
  read("stuck_bit_address", InRange(address, 0, kStuckBitAddressMax));
  if (read.Has("stuck_bit_address")) faults.stuck_bit_address = address;
  read("stuck_bit", InRange(faults.stuck_bit, 0, 7));
  // A stuck_bit of 0 passes without an address, since it is also the default.
  if (faults.stuck_bit != 0 && !faults.stuck_bit_address)
    read.Refuse("stuck_bit", "none without faults.stuck_bit_address");
  read("bridge_glitch_after", faults.bridge_glitch_after);
  read("bridge_glitch_ms", InRange(faults.bridge_glitch_ms, 0, kBridgeGlitchMsMax));
  // Count and length must be both zero or both nonzero: 100 with 20 ms passes, while 100 with 0 ms
  // and 0 with 20 ms are refused.
  if (faults.bridge_glitch_after != 0 && faults.bridge_glitch_ms == 0)
    read.Refuse("bridge_glitch_ms", "1 to " + std::to_string(kBridgeGlitchMsMax) +
                                        " with faults.bridge_glitch_after");
  if (faults.bridge_glitch_after == 0 && faults.bridge_glitch_ms != 0)
    read.Refuse("bridge_glitch_ms", "none without faults.bridge_glitch_after");
}

}  // namespace

bool IdentityTextFits(const std::string& text) {
  // An empty text fits. Bytes above 0x7F fail whether char is signed or not: they are either
  // negative, below 0x20, or larger than 0x7E.
  return text.size() <= kIdentityTextMaxLength &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c <= 0x7E && c != '$'; });
}

bool ProfileFromJson(const nlohmann::json& j, Profile& p, std::string* error) {
  // Starts from the defaults and not from p, so a missing optional key means its default, whatever
  // p held before.
  Profile loaded;
  std::string refused;
  if (!j.is_object()) {
    refused = "not a notebook profile: expected an object, found " + ShownJson(j);
  } else {
    StateReader read(j, "", refused);
    read.Required("project", IdentityTextField{loaded.project});
    read.Required("version", IdentityTextField{loaded.version});
    read.Required("chip_byte", loaded.chip_byte);
    read("trace", loaded.trace);
    read("trace_all", loaded.trace_all);
    read.RequiredSection("flash", [&](StateReader& flash) { ReadFlashIds(flash, loaded.flash); });
    read("superio_alt", loaded.superio_alt);
    read.Section("faults", [&](StateReader& faults) { ReadFaults(faults, loaded.faults); });
    read("absent", AbsentField{loaded.absent});
    read.Section("bases", [&](StateReader& bases) { ReadBases(bases, loaded.bases); });
  }
  // The readers report through refused, so an empty string here means that nothing was turned
  // down. A caller that passes no error still gets the false.
  if (!refused.empty()) {
    if (error) *error = refused;
    return false;
  }
  p = std::move(loaded);
  return true;
}

}  // namespace sim
