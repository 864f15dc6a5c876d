#pragma once

#include <string>
#include <vector>

namespace test_support {

// The lines of `text` (a last line without its newline included), each
// without the process logger's leading "YYYY/MM/DD HH:MM:SS " where it has
// one; a line without it stays whole, so a test that expects it fails.
std::vector<std::string> LogLines(const std::string& text);

}  // namespace test_support
