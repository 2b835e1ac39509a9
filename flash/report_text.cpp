/*
 * Makes any byte string printable, one byte at a time, for text and JSON reports.
 */
#include "flash/report_text.h"

#include <cstdio>

namespace kestravo {

std::string ReportText(const std::string& text, bool json) {
  std::string out;
  for (unsigned char c : text) {
    if (json && (c == '"' || c == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char code[8];
      std::snprintf(code, sizeof code, json ? "\\u%04x" : "\\x%02x", c);
      out += code;
    }
  }
  return out;
}

}  // namespace kestravo
