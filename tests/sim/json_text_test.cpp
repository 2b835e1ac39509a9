// The notebook's JSON text: written byte for byte as nlohmann's dump writes it, read as its
// parse reads it, and a key given twice in one object found and named.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "sim/json_text.h"
#include "sim/notebook.h"
#include "sim/profile.h"
#include "tests/support/image_files.h"

namespace {

// Documents of every kind of value, nested, with strings that need escaping and ones that
// do not, in keys too.
const char* const kDocuments[] = {
    "{}",
    "[]",
    "0",
    "\"plain\"",
    "null",
    R"({"a": {}, "b": [], "c": [[], {}], "d": [{}]})",
    R"({"unsigned": 18446744073709551615, "negative": -9223372036854775808, "zero": 0,
        "minus one": -1, "float": 1.5, "big float": 1e300, "negative zero": -0.0,
        "fraction": 0.1, "yes": true, "no": false, "nothing": null})",
    R"({"quote\"key": "a \"quoted\" word", "back\\slash": "C:\\dos", "tab": "a\tb",
        "newline": "line\n", "control": "\u0001\u001f", "del": "\u007f", "utf8": "caf\u00e9 \u2550",
        "slash": "a/b", "empty": "", "hex": "0720074b0720"})",
    R"([1, "two", [3, [4, [5]]], {"six": {"seven": [8, {"nine": 9}]}}, true, null, -10])",
    // Plain values until one that is not: a number past 64 bits, a sign, an exponent, an
    // escape, a byte beyond ASCII, a BOM; and white space of every kind, DEL as it is.
    R"({"a": [1, 2, {"b": "c"}], "d": 18446744073709551616})",
    R"({"a": [1, 2, {"b": "c"}], "d": -3, "e": 4})",
    R"({"a": [1, 2, {"b": "c"}], "d": 2E3, "e": 0})",
    R"({"a": [1, 2, {"b": "c"}], "d": "A", "e": "f"})",
    "{\"a\": \"plain\", \"b\": \"caf\xc3\xa9\"}",
    "\xEF\xBB\xBF{\"a\": 1}",
    " \r\n\t{\"a\"\t:\r[ 1 ,2 ] ,\"b\" : {} }\n",
    "[\"\x7f\", \"~ !#\"]",
};

TEST(JsonText, WritesWhatDumpWrites) {
  for (const char* text : kDocuments) {
    const nlohmann::json document = nlohmann::json::parse(text);
    for (int indent : {0, 1, 2, 4}) {
      SCOPED_TRACE(std::string(text) + " at indent " + std::to_string(indent));
      EXPECT_EQ(sim::JsonText(document, indent), document.dump(indent));
    }
  }
  // A notebook's whole state, its text page's cells among it.
  sim::Notebook notebook{sim::Profile{}};
  notebook.Page().cells[0] = {'K', 0x1F};
  const nlohmann::json state = notebook.StateJson();
  EXPECT_EQ(sim::JsonText(state, 1), state.dump(1));
}

TEST(JsonText, ReadsWhatParseReads) {
  for (const char* text : kDocuments) {
    SCOPED_TRACE(text);
    nlohmann::json document;
    std::optional<std::string> repeated;
    ASSERT_TRUE(sim::ParseJsonText(text, document, repeated));
    EXPECT_FALSE(repeated);
    const nlohmann::json expected = nlohmann::json::parse(text);
    EXPECT_EQ(document, expected);
    EXPECT_EQ(document.dump(), expected.dump()) << "the same types of number";
  }
  // Nested deeper than the notebook ever writes.
  std::string deep = "1";
  for (int i = 0; i < 100; ++i) deep = (i % 2 == 0 ? "[" : "{\"k\": ") + deep + (i % 2 == 0 ? "]" : "}");
  {
    nlohmann::json document;
    std::optional<std::string> repeated;
    ASSERT_TRUE(sim::ParseJsonText(deep, document, repeated));
    EXPECT_EQ(document, nlohmann::json::parse(deep));
  }
  // What parse refuses is refused, and the document is left as it was.
  const std::string refused[] = {
      "", " ", "{", "}", R"({"a": 1,})", "[1,]", R"({"a" 1})", "01", "1 2", "{} x",
      R"("\x")", "\"\x01\"", "\"\xff\"", "nul", "// note\n{}", R"({"a": 1, "a": })",
      "\xEF\xBB", R"({"a": [1, 2}})", R"({"a": 1, "a": 2,})", R"({"a": 1, "b": 01})",
      R"({"a": 1} {})", R"({"a": tru})", R"({"a": nulll})", R"(["a" "b"])", R"({"a": "b)",
      R"({a: 1})", R"({"a": 1 "b": 2})", "[1, 2", "{\"a\": \"\x01\"}", "[0x10]",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false).is_discarded());
    nlohmann::json document = "untouched";
    std::optional<std::string> repeated;
    EXPECT_FALSE(sim::ParseJsonText(text, document, repeated));
    EXPECT_EQ(document, "untouched");
  }
}

TEST(JsonText, NamesTheFirstKeyGivenTwiceInOneObject) {
  struct Case {
    const char* text;
    std::optional<std::string> repeated;
    const char* kept;  // the document, as parse keeps it
  };
  const Case cases[] = {
      {R"({"a": 1, "a": 2})", "a", R"({"a": 2})"},
      {R"({"x": {"b": 1, "b": [2]}, "a": 1, "a": 3})", "b", R"({"a": 3, "x": {"b": [2]}})"},
      {R"({"a": {"a": 1}, "b": {"a": 2}})", std::nullopt, R"({"a": {"a": 1}, "b": {"a": 2}})"},
      {R"([{"k": 1}, {"k": 2}])", std::nullopt, R"([{"k": 1}, {"k": 2}])"},
      {R"({"k": {"k": {"k": 1}}, "j": 0, "k": 5})", "k", R"({"j": 0, "k": 5})"},
      // Given twice before a value that only parse reads.
      {R"({"a": 1, "a": 2, "f": 1.5})", "a", R"({"a": 2, "f": 1.5})"},
      {R"({"a": {"b": 1, "b": 2}, "c": "\n", "c": 3})", "b", R"({"a": {"b": 2}, "c": 3})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    nlohmann::json document;
    std::optional<std::string> repeated = "left from before";
    ASSERT_TRUE(sim::ParseJsonText(c.text, document, repeated));
    EXPECT_EQ(repeated, c.repeated);
    EXPECT_EQ(document, nlohmann::json::parse(c.kept));
  }
}

TEST(JsonText, ANotebookStateWithAKeyGivenTwiceIsRefused) {
  test_support::TempDirectory temp;
  const std::string dir = temp.Path() + "/nb";
  std::string error;
  ASSERT_NE(sim::Notebook::Create(dir, sim::Profile{}, /*force=*/false, &error), nullptr) << error;
  const std::string state_file = dir + "/state.json";
  std::ifstream in(state_file);
  std::string state((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  ASSERT_EQ(state.front(), '{');
  state.insert(1, "\n \"powered_off\": true,");
  std::ofstream(state_file, std::ios::trunc) << state;
  EXPECT_EQ(sim::Notebook::Open(dir, /*power_on=*/true, &error), nullptr);
  EXPECT_EQ(error, state_file + ": the key \"powered_off\" is given twice in one object");
}

TEST(JsonText, TheTextPageIsSavedAsTwoHexDigitsABytePerCellAndComesBack) {
  test_support::TempDirectory temp;
  const std::string dir = temp.Path() + "/nb";
  std::string error;
  {
    std::unique_ptr<sim::Notebook> notebook =
        sim::Notebook::Create(dir, sim::Profile{}, /*force=*/false, &error);
    ASSERT_NE(notebook, nullptr) << error;
    notebook->Page().cells[0] = {'K', 0x1F};
    notebook->Page().cells[1] = {0xC9, 0x4E};
    notebook->Page().cells.back() = {0x00, 0xFF};
    ASSERT_TRUE(notebook->Save(&error)) << error;
  }
  std::ifstream in(dir + "/state.json");
  const nlohmann::json state = nlohmann::json::parse(in);
  const std::string cells = state["page"]["cells"];
  ASSERT_EQ(cells.size(), sim::Notebook{sim::Profile{}}.Page().cells.size() * 4);
  EXPECT_EQ(cells.substr(0, 12), "4b1fc94e2007") << "character then attribute, lower case";
  EXPECT_EQ(cells.substr(cells.size() - 8), "200700ff");
  std::unique_ptr<sim::Notebook> reopened = sim::Notebook::Open(dir, /*power_on=*/true, &error);
  ASSERT_NE(reopened, nullptr) << error;
  EXPECT_EQ(reopened->Page().cells[1].character, 0xC9);
  EXPECT_EQ(reopened->Page().cells[1].attribute, 0x4E);
  EXPECT_EQ(reopened->Page().cells.back().attribute, 0xFF);
  reopened.reset();

  // Upper-case digits read as the lower-case ones; any other character refuses the state.
  auto reopen_with_cells = [&](const std::string& text) {
    nlohmann::json patched = state;
    patched["page"]["cells"] = text;
    std::ofstream(dir + "/state.json", std::ios::trunc) << patched.dump(1) << "\n";
    return sim::Notebook::Open(dir, /*power_on=*/true, &error);
  };
  std::string upper = cells;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  reopened = reopen_with_cells(upper);
  ASSERT_NE(reopened, nullptr) << error;
  EXPECT_EQ(reopened->Page().cells[1].character, 0xC9);
  EXPECT_EQ(reopened->Page().cells.back().attribute, 0xFF);
  reopened.reset();
  for (const char bad : {'g', 'G', ' ', '/', ':', '@', '`'}) {
    SCOPED_TRACE(std::string("a cell digit ") + bad);
    std::string text = cells;
    text[text.size() - 3] = bad;
    EXPECT_EQ(reopen_with_cells(text), nullptr);
    EXPECT_NE(error.find("page.cells"), std::string::npos) << error;
  }
}

}  // namespace
