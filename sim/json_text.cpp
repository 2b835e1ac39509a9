#include "sim/json_text.h"

#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

namespace sim {

namespace {

// Whether dump would write the string's bytes as they are: printable ASCII without the two
// characters it escapes. Control characters, DEL and bytes above 0x7F (UTF-8, which dump
// checks) are left to dump.
// The whole string is looked at, without stopping at the first such byte: a loop the
// compiler can run over many bytes at once.
bool PlainText(const std::string& text) {
  unsigned char escaped = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    escaped |= static_cast<unsigned char>((byte < 0x20) | (byte > 0x7E) | (byte == '"') |
                                          (byte == '\\'));
  }
  return escaped == 0;
}

void AppendString(const std::string& text, std::string& out) {
  if (!PlainText(text)) {
    out += nlohmann::json(text).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

template <typename Integer>
void AppendInteger(Integer number, std::string& out) {
  char digits[24];
  const std::to_chars_result end = std::to_chars(digits, digits + sizeof digits, number);
  out.append(digits, end.ptr);
}

void Append(const nlohmann::json& value, int indent, int depth, std::string& out) {
  using Type = nlohmann::json::value_t;
  switch (value.type()) {
    case Type::object:
    case Type::array: {
      const bool object = value.is_object();
      if (value.empty()) {
        out += object ? "{}" : "[]";
        return;
      }
      out += object ? "{\n" : "[\n";
      const std::string inner(static_cast<size_t>(indent) * static_cast<size_t>(depth + 1), ' ');
      bool first = true;
      for (auto member = value.begin(); member != value.end(); ++member) {
        if (!first) out += ",\n";
        first = false;
        out += inner;
        if (object) {
          AppendString(member.key(), out);
          out += ": ";
        }
        Append(member.value(), indent, depth + 1, out);
      }
      out += '\n';
      out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
      out += object ? '}' : ']';
      return;
    }
    case Type::string:
      AppendString(value.get_ref<const std::string&>(), out);
      return;
    case Type::number_unsigned:
      AppendInteger(value.get<uint64_t>(), out);
      return;
    case Type::number_integer:
      AppendInteger(value.get<int64_t>(), out);
      return;
    case Type::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Type::null:
      out += "null";
      return;
    case Type::number_float:
    case Type::binary:
    case Type::discarded:
      out += value.dump(indent);
      return;
  }
}

// nlohmann's document builder, which also notes a key given twice in one object.
class DocumentBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  DocumentBuilder(nlohmann::json& root, std::optional<std::string>& repeated)
      : root_(root), repeated_(repeated) {}

  bool null() override { return Place(nullptr); }
  bool boolean(bool value) override { return Place(value); }
  bool number_integer(number_integer_t value) override { return Place(value); }
  bool number_unsigned(number_unsigned_t value) override { return Place(value); }
  bool number_float(number_float_t value, const string_t&) override { return Place(value); }
  // The parser's token is not used again once handed over.
  bool string(string_t& value) override { return Place(std::move(value)); }
  bool binary(binary_t& value) override { return Place(std::move(value)); }
  bool start_object(std::size_t) override { return Open(nlohmann::json::object()); }
  bool key(string_t& name) override {
    auto& members = open_.back()->get_ref<nlohmann::json::object_t&>();
    const auto [member, added] = members.try_emplace(std::move(name));
    if (!added && !repeated_) repeated_ = member->first;
    member_ = &member->second;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(nlohmann::json::array()); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception&) override {
    return false;
  }

 private:
  // Where the next value goes: the document itself, the end of the open array, or the
  // member whose key came last (a repeated key's value replaces the earlier one).
  nlohmann::json* Put(nlohmann::json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    if (open_.back()->is_array()) {
      auto& elements = open_.back()->get_ref<nlohmann::json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  template <typename Value>
  bool Place(Value&& value) {
    (void)Put(nlohmann::json(std::forward<Value>(value)));
    return true;
  }
  bool Open(nlohmann::json&& container) {
    open_.push_back(Put(std::move(container)));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  nlohmann::json& root_;
  std::optional<std::string>& repeated_;
  std::vector<nlohmann::json*> open_;
  nlohmann::json* member_ = nullptr;
};

}  // namespace

bool ParseJsonText(const std::string& text, nlohmann::json& document,
                   std::optional<std::string>& repeated) {
  nlohmann::json built;
  std::optional<std::string> first_repeated;
  DocumentBuilder builder(built, first_repeated);
  if (!nlohmann::json::sax_parse(text, &builder)) return false;
  document = std::move(built);
  repeated = std::move(first_repeated);
  return true;
}

std::string JsonText(const nlohmann::json& value, int indent) {
  std::string out;
  out.reserve(16384);
  Append(value, indent, 0, out);
  return out;
}

}  // namespace sim
