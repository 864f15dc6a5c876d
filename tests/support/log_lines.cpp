/*
 * Cuts captured log text into lines and removes or matches the logger's time stamp, so tests can
 * compare messages without knowing the time.
 */
#include "support/log_lines.hpp"

namespace test_support {

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t eol = text.find('\n', at);
    // Without a further newline `eol` is npos and the count reaches past the end, so substr takes
    // the rest: "a\nb" gives "a" and "b", "a\n" only "a".
    lines.push_back(text.substr(at, eol - at));
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return lines;
}

std::vector<std::string> LogLines(const std::string& text) {
  static const std::regex stamp(std::string("^") + kLogStamp + "(.*)$");
  std::vector<std::string> lines;
  for (std::string& line : SplitLines(text)) {
    std::smatch m;
    lines.push_back(std::regex_match(line, m, stamp) ? m[1].str()
                                                     : std::move(line));
  }
  return lines;
}

std::regex StampedLine(const std::string& line) {
  static const std::regex special(R"([\\^$.|?*+()\[\]{}])");
  return std::regex(std::string(kLogStamp) +
                    std::regex_replace(line, special, R"(\$&)") + "\n");
}

}  // namespace test_support
