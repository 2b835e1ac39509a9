#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

// Registers in state.json and `kestravo-sim state` are hex strings ("0x00001007"), so a
// reader sees the bits; loading takes them back, and plain numbers too.
inline std::string RegisterToJson(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

inline uint32_t RegisterFromJson(const nlohmann::json& value, uint32_t fallback) {
  if (value.is_number_integer() && value.get<int64_t>() >= 0) return value.get<uint32_t>();
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 0);
    if (!text.empty() && *end == '\0') return static_cast<uint32_t>(parsed);
  }
  return fallback;
}

inline uint32_t RegisterFromJson(const nlohmann::json& state, const char* key,
                                 uint32_t fallback) {
  if (!state.is_object() || !state.contains(key)) return fallback;
  return RegisterFromJson(state[key], fallback);
}

}  // namespace sim
