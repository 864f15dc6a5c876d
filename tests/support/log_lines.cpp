#include "support/log_lines.hpp"

#include <regex>

namespace test_support {

std::vector<std::string> LogLines(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (.*)$)");
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    std::string line = text.substr(at, eol - at);
    std::smatch m;
    lines.push_back(std::regex_match(line, m, stamp) ? m[1].str() : line);
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return lines;
}

}  // namespace test_support
