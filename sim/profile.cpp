#include "sim/profile.h"

#include <cstdlib>

namespace sim {

namespace {

bool ParseHexByte(const std::string& text, uint8_t& out) {
  if (text.empty() || text.size() > 4) return false;
  std::string digits = text;
  if (digits.size() > 2 && (digits.rfind("0x", 0) == 0 || digits.rfind("0X", 0) == 0))
    digits = digits.substr(2);
  if (digits.empty() || digits.size() > 2) return false;
  char* end = nullptr;
  unsigned long v = std::strtoul(digits.c_str(), &end, 16);
  if (*end != '\0') return false;
  out = static_cast<uint8_t>(v);
  return true;
}

bool ParseNumber(const std::string& text, unsigned long long& out) {
  if (text.empty()) return false;
  char* end = nullptr;
  out = std::strtoull(text.c_str(), &end, 0);
  return *end == '\0';
}

}  // namespace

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
    if ((i < 4) != (colon != std::string::npos)) return false;
    std::string part = text.substr(start, i < 4 ? colon - start : std::string::npos);
    if (!ParseHexByte(part, bytes[i])) return false;
    start = colon + 1;
  }
  ids = {"custom", bytes[0], bytes[1], {bytes[2], bytes[3], bytes[4]}};
  return true;
}

bool ParseFault(Faults& faults, const std::string& text) {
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
    std::string bit;
    size_t colon = value.find(':');
    if (colon != std::string::npos) {
      bit = value.substr(colon + 1);
      value = value.substr(0, colon);
    }
    unsigned long long address = 0, bit_number = 0;
    if (!ParseNumber(value, address) || address > 0xFFFF) return false;
    if (!bit.empty() && (!ParseNumber(bit, bit_number) || bit_number > 7)) return false;
    faults.stuck_bit_address = static_cast<uint32_t>(address);
    faults.stuck_bit = static_cast<uint8_t>(bit_number);
  } else if (text.rfind("bridge-glitch=", 0) == 0) {
    const std::string value = text.substr(14);
    const size_t colon = value.find(':');
    if (colon == std::string::npos) return false;
    unsigned long long after = 0, ms = 0;
    if (!ParseNumber(value.substr(0, colon), after) || after == 0 || after > 0xFFFFFFFFull)
      return false;
    if (!ParseNumber(value.substr(colon + 1), ms) || ms == 0 || ms > 3'600'000) return false;
    faults.bridge_glitch_after = static_cast<uint32_t>(after);
    faults.bridge_glitch_ms = static_cast<uint32_t>(ms);
  } else if (text.rfind("verify-fail=", 0) == 0) {
    unsigned long long n = 0;
    if (!ParseNumber(text.substr(12), n) || n > 1000000) return false;
    faults.verify_fail = static_cast<uint32_t>(n);
  } else {
    return false;
  }
  return true;
}

nlohmann::json ProfileToJson(const Profile& p) {
  nlohmann::json faults = {{"ec_silent", p.faults.ec_silent},
                           {"ibf_stuck", p.faults.ibf_stuck},
                           {"kbc_silent", p.faults.kbc_silent},
                           {"kbc_stuck", p.faults.kbc_stuck},
                           {"never_blank", p.faults.never_blank},
                           {"verify_fail", p.faults.verify_fail}};
  if (p.faults.stuck_bit_address) {
    faults["stuck_bit_address"] = *p.faults.stuck_bit_address;
    faults["stuck_bit"] = p.faults.stuck_bit;
  }
  if (p.faults.bridge_glitch_after != 0) {
    faults["bridge_glitch_after"] = p.faults.bridge_glitch_after;
    faults["bridge_glitch_ms"] = p.faults.bridge_glitch_ms;
  }
  return {{"project", p.project},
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
}

bool ProfileFromJson(const nlohmann::json& j, Profile& p, std::string* error) {
  try {
    p = Profile{};
    p.project = j.at("project").get<std::string>();
    p.version = j.at("version").get<std::string>();
    p.chip_byte = j.at("chip_byte").get<uint8_t>();
    p.trace = j.value("trace", false);
    const auto& f = j.at("flash");
    p.flash.preset = f.at("preset").get<std::string>();
    p.flash.maker = f.at("maker").get<uint8_t>();
    p.flash.device = f.at("device").get<uint8_t>();
    for (int i = 0; i < 3; ++i) p.flash.jedec[i] = f.at("jedec").at(i).get<uint8_t>();
    p.superio_alt = j.value("superio_alt", false);
    if (j.contains("faults")) {
      const auto& x = j["faults"];
      p.faults.ec_silent = x.value("ec_silent", false);
      p.faults.ibf_stuck = x.value("ibf_stuck", false);
      p.faults.kbc_silent = x.value("kbc_silent", false);
      p.faults.kbc_stuck = x.value("kbc_stuck", false);
      p.faults.never_blank = x.value("never_blank", false);
      p.faults.verify_fail = x.value("verify_fail", uint32_t{0});
      if (x.contains("stuck_bit_address")) {
        p.faults.stuck_bit_address = x["stuck_bit_address"].get<uint32_t>();
        p.faults.stuck_bit = x.value("stuck_bit", uint8_t{0});
      }
      p.faults.bridge_glitch_after = x.value("bridge_glitch_after", uint32_t{0});
      p.faults.bridge_glitch_ms = x.value("bridge_glitch_ms", uint32_t{0});
    }
    if (j.contains("absent")) p.absent = j["absent"].get<std::set<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    if (error) *error = std::string("not a notebook profile (") + e.what() + ")";
    return false;
  }
  return true;
}

}  // namespace sim
