#pragma once
#include <string>

namespace kestravo {

// A text of the image or of the EC as a report prints it: printable ASCII as it is, every
// other byte as \xNN (text) or \u00NN (JSON, where '"' and '\' are escaped as well).
std::string ReportText(const std::string& text, bool json);

}  // namespace kestravo
