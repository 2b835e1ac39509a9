#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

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

// A device lists its registers once, in a walk that visits each under its state.json key:
//   visit("ibf", regs.ibf);                    a bool or an unsigned number as it is
//   visit("lpc_en", Hex(regs.lpc_en, 4));      a register as a hex string
//   visit.Section("host", [&](auto& host) {...});  a nested object
// The same walk saves the state (StateWriter) and loads it back (StateReader), so the two
// cannot drift apart. On load a missing key, or a value of the wrong kind, keeps the field
// as it is. A field that is neither bool nor number says itself how it is written and read
// (ToJson, FromJson).

// A register shown as a hex string of digits digits; only the writable bits load.
template <typename T>
struct HexField {
  T& value;
  int digits;
  uint32_t writable;
  nlohmann::json ToJson() const { return RegisterToJson(value, digits); }
  void FromJson(const nlohmann::json& json) {
    value = static_cast<std::remove_const_t<T>>(RegisterFromJson(json, value) & writable);
  }
};
template <typename T>
HexField<T> Hex(T& value, int digits, uint32_t writable = 0xFFFFFFFFu) {
  return {value, digits, writable};
}

// Registers of one kind side by side, each a hex string, as a JSON array; a shorter array
// loads the registers it has.
template <typename Array>
struct HexArrayField {
  Array& values;
  int digits;
  nlohmann::json ToJson() const {
    nlohmann::json json = nlohmann::json::array();
    for (const auto& value : values) json.push_back(RegisterToJson(value, digits));
    return json;
  }
  void FromJson(const nlohmann::json& json) {
    if (!json.is_array()) return;
    for (size_t i = 0; i < values.size() && i < json.size(); ++i)
      values[i] = static_cast<std::remove_cvref_t<decltype(values[i])>>(
          RegisterFromJson(json[i], values[i]));
  }
};
template <typename Array>
HexArrayField<Array> HexArray(Array& values, int digits) {
  return {values, digits};
}

// A state that a reader sees by its name: an enumeration whose values index names.
template <typename E>
struct NamedField {
  E& value;
  const char* const* names;
  size_t count;
  nlohmann::json ToJson() const { return names[static_cast<size_t>(value)]; }
  void FromJson(const nlohmann::json& json) {
    if (!json.is_string()) return;
    for (size_t i = 0; i < count; ++i)
      if (json == names[i]) value = static_cast<std::remove_const_t<E>>(i);
  }
};
template <typename E, size_t N>
NamedField<E> Named(E& value, const char* const (&names)[N]) {
  return {value, names, N};
}

// A flag shown as one of two words; any other word loads as the first.
template <typename B>
struct ChoiceField {
  B& value;
  const char* if_false;
  const char* if_true;
  nlohmann::json ToJson() const { return value ? if_true : if_false; }
  void FromJson(const nlohmann::json& json) {
    if (json.is_string()) value = json == if_true;
  }
};
template <typename B>
ChoiceField<B> Choice(B& value, const char* if_false, const char* if_true) {
  return {value, if_false, if_true};
}

class StateWriter {
 public:
  explicit StateWriter(nlohmann::json& out) : out_(out) {}
  template <typename Field>
  void operator()(const char* key, Field&& field) {
    if constexpr (std::is_arithmetic_v<std::remove_cvref_t<Field>>) out_[key] = field;
    else out_[key] = field.ToJson();
  }
  template <typename Body>
  void Section(const char* key, Body&& body) {
    StateWriter section(out_[key]);
    body(section);
  }

 private:
  nlohmann::json& out_;
};

class StateReader {
 public:
  explicit StateReader(const nlohmann::json& in) : in_(in) {}
  template <typename Field>
  void operator()(const char* key, Field&& field) {
    const auto it = in_.find(key);
    if (it == in_.end()) return;
    using F = std::remove_cvref_t<Field>;
    if constexpr (std::is_same_v<F, bool>) {
      if (it->is_boolean()) field = it->template get<bool>();
    } else if constexpr (std::is_integral_v<F>) {
      if (it->is_number_unsigned()) field = static_cast<F>(it->template get<uint64_t>());
    } else {
      field.FromJson(*it);
    }
  }
  template <typename Body>
  void Section(const char* key, Body&& body) {
    static const nlohmann::json empty = nlohmann::json::object();
    const auto it = in_.find(key);
    StateReader section(it != in_.end() && it->is_object() ? *it : empty);
    body(section);
  }

 private:
  const nlohmann::json& in_;
};

// The state a walk writes: walk(visit) visits every field.
template <typename Walk>
nlohmann::json SaveFields(Walk&& walk) {
  nlohmann::json state = nlohmann::json::object();
  StateWriter writer(state);
  walk(writer);
  return state;
}

template <typename Walk>
void LoadFields(const nlohmann::json& state, Walk&& walk) {
  StateReader reader(state);
  walk(reader);
}

}  // namespace sim
