#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace sim {

// Every moment and every count of virtual time a notebook keeps (its clock, the moments
// devices have work due, the SMIs taken) is at most 2^62 microseconds, some 146,000 years:
// a run starting there cannot carry a 64-bit moment past its top and wrap it.
constexpr uint64_t kStateMaxUs = uint64_t{1} << 62;

// Registers in state.json and `kestravo-sim state` are hex strings ("0x00001007"), so a
// reader sees the bits; loading takes them back, and plain numbers too.
inline std::string RegisterToJson(uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

// A value as a message about it shows it: JSON on one line in ASCII, cut short when long.
inline std::string ShownJson(const nlohmann::json& value) {
  constexpr size_t kShownMax = 40;
  std::string text = value.dump(-1, ' ', /*ensure_ascii=*/true,
                                nlohmann::json::error_handler_t::replace);
  if (text.size() > kShownMax) text = text.substr(0, kShownMax - 3) + "...";
  return text;
}

// A whole number in 0..max. A number written with a fraction or an exponent is not one,
// even where its value is whole: state.json never holds one.
inline bool UnsignedFromJson(const nlohmann::json& json, uint64_t max, uint64_t& out) {
  if (json.is_number_unsigned()) {
    out = json.get<uint64_t>();
  } else if (json.is_number_integer()) {
    const auto value = json.get<int64_t>();
    if (value < 0) return false;
    out = static_cast<uint64_t>(value);
  } else {
    return false;
  }
  return out <= max;
}

// A register in 0..max: "0x" and hex digits in either case, or a plain whole number.
inline bool RegisterFromJson(const nlohmann::json& json, uint64_t max, uint64_t& out) {
  if (!json.is_string()) return UnsignedFromJson(json, max, out);
  const std::string& text = json.get_ref<const std::string&>();
  if (text.size() < 3 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  uint64_t value = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return false;
    if (value > max || value > std::numeric_limits<uint64_t>::max() >> 4) return false;
    value = value << 4 | digit;
  }
  out = value;
  return value <= max;
}

// What a register field expects, as its refusal says it: "a register 0x00 to 0xff".
inline std::string RegisterRange(int digits, uint32_t max) {
  return "a register " + RegisterToJson(0, digits) + " to " + RegisterToJson(max, digits);
}

// The largest value a register of digits hex digits can hold in a T.
template <typename T>
constexpr uint32_t RegisterMax(int digits) {
  const uint64_t width_max = digits >= 8 ? 0xFFFFFFFFu : (uint64_t{1} << (4 * digits)) - 1;
  return static_cast<uint32_t>(std::min<uint64_t>(width_max, std::numeric_limits<T>::max()));
}

// A device lists its registers once, in a walk that visits each under its state.json key:
//   visit("ibf", regs.ibf);                    a bool or an unsigned number as it is
//   visit("lpc_en", Hex(regs.lpc_en, 4));      a register as a hex string
//   visit.Section("host", [&](auto& host) {...});  a nested object
//   visit.When(running, "ends_us", ends_us);   saved only while running; loaded when there
//   visit.Shown("status", [&] { return ...; }); saved for a reader to see, never loaded
//                                               (what the profile or other fields decide)
//   visit.Refuse("count", "...");              a loaded value that does not go with another
// The same walk saves the state (StateWriter) and loads it back (StateReader), so the two
// cannot drift apart. On load a missing key keeps the field as it is; a value of the wrong
// kind, or out of the range the field can hold, is refused. A bool takes true or false; an
// unsigned number the range of its type, a 64-bit one up to kStateMaxUs (it is a moment or
// a count of virtual time). A field that is neither bool nor number says itself how it is
// written and read (ToJson; FromJson, false when refused; Expected, for the refusal).

// A register shown as a hex string of digits digits, in 0..max; only the writable bits
// load.
template <typename T>
struct HexField {
  T& value;
  int digits;
  uint32_t writable;
  uint32_t max;
  nlohmann::json ToJson() const { return RegisterToJson(value, digits); }
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    uint64_t loaded = 0;
    if (!RegisterFromJson(json, max, loaded)) return false;
    value = static_cast<std::remove_const_t<T>>(loaded & writable);
    return true;
  }
  std::string Expected() const { return RegisterRange(digits, max); }
};
template <typename T>
HexField<T> Hex(T& value, int digits, uint32_t writable = 0xFFFFFFFFu) {
  return {value, digits, writable, RegisterMax<std::remove_const_t<T>>(digits)};
}
// A register whose range ends short of its width (an address one past the top of an array).
template <typename T>
HexField<T> HexUpTo(T& value, int digits, uint32_t max) {
  return {value, digits, 0xFFFFFFFFu, max};
}

// Registers of one kind side by side, each a hex string, as a JSON array; a shorter array
// loads the registers it has.
template <typename Array>
struct HexArrayField {
  Array& values;
  int digits;
  using Value = std::remove_cvref_t<decltype(std::declval<Array&>()[0])>;
  nlohmann::json ToJson() const {
    nlohmann::json json = nlohmann::json::array();
    for (const auto& value : values) json.push_back(RegisterToJson(value, digits));
    return json;
  }
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    if (!json.is_array() || json.size() > values.size()) return false;
    auto loaded = values;
    for (size_t i = 0; i < json.size(); ++i) {
      uint64_t value = 0;
      if (!RegisterFromJson(json[i], RegisterMax<Value>(digits), value)) return false;
      loaded[i] = static_cast<Value>(value);
    }
    values = loaded;
    return true;
  }
  std::string Expected() const {
    return "an array of at most " + std::to_string(values.size()) + " registers " +
           RegisterToJson(0, digits) + " to " + RegisterToJson(RegisterMax<Value>(digits), digits);
  }
};
template <typename Array>
HexArrayField<Array> HexArray(Array& values, int digits) {
  return {values, digits};
}

// An unsigned number whose range is narrower than its type's.
template <typename T>
struct RangeField {
  T& value;
  uint64_t min;
  uint64_t max;
  nlohmann::json ToJson() const { return value; }
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    uint64_t loaded = 0;
    if (!UnsignedFromJson(json, max, loaded) || loaded < min) return false;
    value = static_cast<std::remove_const_t<T>>(loaded);
    return true;
  }
  std::string Expected() const {
    return "a whole number " + std::to_string(min) + " to " + std::to_string(max);
  }
};
template <typename T>
RangeField<T> InRange(T& value, uint64_t min, uint64_t max) {
  return {value, min, max};
}

// The words of a list, for a refusal: "\"a\", \"b\" or \"c\"".
inline std::string ChoiceList(const char* const* names, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    if (i != 0) text += i + 1 == count ? " or " : ", ";
    text += "\"" + std::string(names[i]) + "\"";
  }
  return text;
}

// A state that a reader sees by its name: an enumeration whose values index names.
template <typename E>
struct NamedField {
  E& value;
  const char* const* names;
  size_t count;
  nlohmann::json ToJson() const { return names[static_cast<size_t>(value)]; }
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    if (!json.is_string()) return false;
    for (size_t i = 0; i < count; ++i) {
      if (json == names[i]) {
        value = static_cast<std::remove_const_t<E>>(i);
        return true;
      }
    }
    return false;
  }
  std::string Expected() const { return ChoiceList(names, count); }
};
template <typename E, size_t N>
NamedField<E> Named(E& value, const char* const (&names)[N]) {
  return {value, names, N};
}

// A flag shown as one of two words.
template <typename B>
struct ChoiceField {
  B& value;
  const char* if_false;
  const char* if_true;
  nlohmann::json ToJson() const { return value ? if_true : if_false; }
  [[nodiscard]] bool FromJson(const nlohmann::json& json) {
    if (json != if_false && json != if_true) return false;
    value = json == if_true;
    return true;
  }
  std::string Expected() const {
    const char* const names[] = {if_false, if_true};
    return ChoiceList(names, 2);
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
  template <typename Field>
  void When(bool saved, const char* key, Field&& field) {
    if (saved) (*this)(key, std::forward<Field>(field));
  }
  template <typename Produce>
  void Shown(const char* key, Produce&& produce) {
    out_[key] = produce();
  }
  template <typename Body>
  void Section(const char* key, Body&& body) {
    StateWriter section(out_[key]);
    body(section);
  }
  void Refuse(const char* /*key*/, const std::string& /*expected*/) {}
  bool Has(const char* key) const { return out_.contains(key); }

 private:
  nlohmann::json& out_;
};

// Reads the fields of one JSON object. The first field it refuses ends the reading: error
// then holds one line, the field's path from the top of the file and what was expected
// ("host.ibf: expected true or false, found \"yes\""), and nothing more is read.
class StateReader {
 public:
  // path is where in is found ("devices.ec"; "" for the top).
  StateReader(const nlohmann::json& in, std::string path, std::string& error)
      : in_(in), path_(std::move(path)), error_(error) {}

  template <typename Field>
  void operator()(const char* key, Field&& field) {
    if (Failed()) return;
    const auto it = in_.find(key);
    if (it == in_.end()) return;
    if (!Read(*it, field)) Refuse(key, Expected(field));
  }
  template <typename Field>
  void When(bool /*saved*/, const char* key, Field&& field) {
    (*this)(key, std::forward<Field>(field));
  }
  template <typename Produce>
  void Shown(const char* /*key*/, Produce&& /*produce*/) {}
  // As operator(), for a key the object must have.
  template <typename Field>
  void Required(const char* key, Field&& field) {
    if (Failed()) return;
    if (!Has(key)) error_ = Path(key) + ": missing; expected " + Expected(field);
    else (*this)(key, field);
  }
  // A nested object; a missing one leaves its fields as they are.
  template <typename Body>
  void Section(const char* key, Body&& body) {
    static const nlohmann::json empty = nlohmann::json::object();
    if (Failed()) return;
    const auto it = in_.find(key);
    if (it != in_.end() && !it->is_object()) return Refuse(key, "an object");
    StateReader section(it != in_.end() ? *it : empty, Path(key), error_);
    body(section);
  }
  template <typename Body>
  void RequiredSection(const char* key, Body&& body) {
    if (Failed()) return;
    if (!Has(key)) error_ = Path(key) + ": missing; expected an object";
    else Section(key, body);
  }
  // A nested object whose owner reads it: load(json, &error) gives false and the refused
  // field's path inside it with what was expected.
  template <typename Load>
  void Nested(const char* key, Load&& load) {
    if (Failed()) return;
    const auto it = in_.find(key);
    if (it == in_.end()) return;
    if (!it->is_object()) return Refuse(key, "an object");
    std::string refused;
    if (!load(*it, &refused)) error_ = Path(key) + "." + refused;
  }

  // Refuses key for a reason of the walk's own (a value that does not go with another).
  void Refuse(const char* key, const std::string& expected) {
    if (Failed()) return;
    error_ = Path(key) + ": expected " + expected;
    const auto it = in_.find(key);
    if (it != in_.end()) error_ += ", found " + ShownJson(*it);
  }
  bool Has(const char* key) const { return in_.contains(key); }
  bool Failed() const { return !error_.empty(); }

 private:
  template <typename Field>
  static bool Read(const nlohmann::json& json, Field& field) {
    using F = std::remove_cvref_t<Field>;
    if constexpr (std::is_same_v<F, bool>) {
      if (!json.is_boolean()) return false;
      field = json.template get<bool>();
      return true;
    } else if constexpr (std::is_integral_v<F>) {
      uint64_t value = 0;
      if (!UnsignedFromJson(json, MaxOf<F>(), value)) return false;
      field = static_cast<F>(value);
      return true;
    } else {
      return field.FromJson(json);
    }
  }
  template <typename Field>
  static std::string Expected(const Field& field) {
    using F = std::remove_cvref_t<Field>;
    if constexpr (std::is_same_v<F, bool>) return "true or false";
    else if constexpr (std::is_integral_v<F>) return "a whole number 0 to " + std::to_string(MaxOf<F>());
    else return field.Expected();
  }
  template <typename F>
  static constexpr uint64_t MaxOf() {
    static_assert(std::is_unsigned_v<F>, "state.json holds no negative numbers");
    return sizeof(F) == 8 ? kStateMaxUs : std::numeric_limits<F>::max();
  }
  std::string Path(const char* key) const { return path_.empty() ? key : path_ + "." + key; }

  const nlohmann::json& in_;
  std::string path_;
  std::string& error_;
};

// The state a walk writes: walk(visit) visits every field.
template <typename Walk>
nlohmann::json SaveFields(Walk&& walk) {
  nlohmann::json state = nlohmann::json::object();
  StateWriter writer(state);
  walk(writer);
  return state;
}

// Loads state through walk; false, with the first field refused (its path inside state
// and what was expected) in *error.
template <typename Walk>
[[nodiscard]] bool LoadFields(const nlohmann::json& state, std::string* error, Walk&& walk) {
  std::string refused;
  if (!state.is_object()) {
    refused = "expected an object, found " + ShownJson(state);
  } else {
    StateReader reader(state, "", refused);
    walk(reader);
  }
  if (refused.empty()) return true;
  if (error) *error = refused;
  return false;
}

}  // namespace sim
