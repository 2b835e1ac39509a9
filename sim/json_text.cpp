#include "sim/json_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <system_error>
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

// A reader of JSON as the notebook writes it: objects, arrays, strings of printable ASCII
// without escapes, unsigned integers, true, false and null, between JSON's white space. It
// reads a string's bytes in one look and builds each value in its place. Anything else
// (an escape, a byte outside printable ASCII, a sign, a fraction or an exponent, a number
// too big for 64 bits, a BOM, nesting deeper than kMaxDepth) and any error make it give up
// (false): the text is then nlohmann's parser's, which reads all of JSON and refuses what
// is not. What this reader takes is JSON, which the parser reads into the same document
// with the same types of number.
class PlainJsonReader {
 public:
  PlainJsonReader(std::string_view text, std::optional<std::string>& repeated)
      : at_(text.data()), end_(text.data() + text.size()), repeated_(repeated) {}

  bool Document(nlohmann::json& document) {
    SkipSpace();
    if (!Value(document, 0)) return false;
    SkipSpace();
    return at_ == end_;
  }

 private:
  static constexpr int kMaxDepth = 32;

  void SkipSpace() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\t' || *at_ == '\r')) ++at_;
  }
  // Takes c, and the white space after it.
  bool Take(char c) {
    if (at_ == end_ || *at_ != c) return false;
    ++at_;
    SkipSpace();
    return true;
  }
  bool Literal(std::string_view word, const nlohmann::json& meaning, nlohmann::json& value) {
    if (static_cast<size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word)
      return false;
    at_ += word.size();
    value = meaning;
    return true;
  }

  bool Value(nlohmann::json& value, int depth) {
    if (at_ == end_) return false;
    switch (*at_) {
      case '{':
        return depth < kMaxDepth && Object(value, depth + 1);
      case '[':
        return depth < kMaxDepth && Array(value, depth + 1);
      case '"': {
        std::string text;
        if (!String(text)) return false;
        value = std::move(text);
        return true;
      }
      case 't':
        return Literal("true", true, value);
      case 'f':
        return Literal("false", false, value);
      case 'n':
        return Literal("null", nullptr, value);
      default:
        return Unsigned(value);
    }
  }

  // Members in text order: a key given again replaces the value before, and the first such
  // key is noted, as the document builder does.
  bool Object(nlohmann::json& value, int depth) {
    value = nlohmann::json::object();
    auto& members = value.get_ref<nlohmann::json::object_t&>();
    if (!Take('{')) return false;
    if (Take('}')) return true;
    do {
      std::string key;
      if (!String(key)) return false;
      SkipSpace();
      if (!Take(':')) return false;
      const auto [member, added] = members.try_emplace(std::move(key));
      if (!added && !repeated_) repeated_ = member->first;
      if (!Value(member->second, depth)) return false;
      SkipSpace();
    } while (Take(','));
    return Take('}');
  }

  bool Array(nlohmann::json& value, int depth) {
    value = nlohmann::json::array();
    auto& elements = value.get_ref<nlohmann::json::array_t&>();
    if (!Take('[')) return false;
    if (Take(']')) return true;
    do {
      if (!Value(elements.emplace_back(), depth)) return false;
      SkipSpace();
    } while (Take(','));
    return Take(']');
  }

  // A string whose bytes up to its closing quote are all printable ASCII (DEL too, which
  // JSON takes as it is), none of them a backslash.
  bool String(std::string& text) {
    if (at_ == end_ || *at_ != '"') return false;
    const char* first = at_ + 1;
    const auto* quote = static_cast<const char*>(
        std::memchr(first, '"', static_cast<size_t>(end_ - first)));
    if (quote == nullptr) return false;
    unsigned char outside = 0;
    for (const char* c = first; c != quote; ++c) {
      const auto byte = static_cast<unsigned char>(*c);
      outside |= static_cast<unsigned char>((byte < 0x20) | (byte > 0x7F) | (byte == '\\'));
    }
    if (outside != 0) return false;
    text.assign(first, quote);
    at_ = quote + 1;
    return true;
  }

  // Digits without a sign, fraction or exponent, with no leading zero, that fit 64 bits:
  // the parser's unsigned number.
  bool Unsigned(nlohmann::json& value) {
    const char* first = at_;
    const char* last = first;
    while (last != end_ && *last >= '0' && *last <= '9') ++last;
    if (last == first || (*first == '0' && last - first > 1)) return false;
    if (last != end_ && (*last == '.' || *last == 'e' || *last == 'E')) return false;
    uint64_t number = 0;
    const std::from_chars_result read = std::from_chars(first, last, number);
    if (read.ec != std::errc() || read.ptr != last) return false;
    value = number;
    at_ = last;
    return true;
  }

  const char* at_;
  const char* const end_;
  std::optional<std::string>& repeated_;
};

}  // namespace

bool ParseJsonText(const std::string& text, nlohmann::json& document,
                   std::optional<std::string>& repeated) {
  nlohmann::json built;
  std::optional<std::string> first_repeated;
  // Nearly every text a notebook reads is of the JSON the notebook writes itself.
  if (!PlainJsonReader(text, first_repeated).Document(built)) {
    built = nullptr;
    first_repeated.reset();
    DocumentBuilder builder(built, first_repeated);
    if (!nlohmann::json::sax_parse(text, &builder)) return false;
  }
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
