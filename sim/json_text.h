#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace sim {

// The text value.dump(indent) gives (indent >= 0: indent spaces a level, one value or
// member a line), byte for byte, written more cheaply: a string with nothing to escape, as
// most of a notebook's state is (the text page's cells are some 8000 hex digits), is copied
// whole rather than looked at character by character, and integers, booleans and null are
// written directly. A string to escape and a float are written by nlohmann's own dump, so
// that escapes and number forms stay exactly its own. (Binary values, which no JSON text
// holds, are not laid out for their depth.)
std::string JsonText(const nlohmann::json& value, int indent);

// Reads text as nlohmann::json::parse(text) reads it (strict JSON, nothing but white space
// after the value) into document: false when the text is not JSON. A key given twice in one
// object keeps its later value, as parse keeps it; the first such key in the text is put in
// *repeated. Keys are checked where the document is built, without the per-event callback
// parse would need for it. The JSON a notebook writes is read by a reader of its own, which
// copies each string whole; any other text is parse's.
[[nodiscard]] bool ParseJsonText(const std::string& text, nlohmann::json& document,
                                 std::optional<std::string>& repeated);

}  // namespace sim
