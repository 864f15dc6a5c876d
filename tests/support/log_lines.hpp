#pragma once

#include <regex>
#include <string>
#include <vector>

namespace test_support {

// The process logger's leading "YYYY/MM/DD HH:MM:SS ", as a regular
// expression.
inline constexpr const char* kLogStamp =
    R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

// The lines of `text`, each without its newline; a last line without one is
// included, an empty text has none.
std::vector<std::string> SplitLines(const std::string& text);

// The lines of `text` (a last line without its newline included), each
// without the process logger's leading "YYYY/MM/DD HH:MM:SS " where it has
// one; a line without it stays whole, so a test that expects it fails.
std::vector<std::string> LogLines(const std::string& text);

// Matches a text that is exactly one line of the process logger: the stamp,
// `line` character for character, and a newline.
std::regex StampedLine(const std::string& line);

}  // namespace test_support
