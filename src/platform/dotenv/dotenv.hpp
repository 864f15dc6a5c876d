#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace platform::dotenv {

// The assignments of a .env text, in the order of the file. A key that the
// file assigns twice is listed twice; the later assignment wins.
using Assignments = std::vector<std::pair<std::string, std::string>>;

// Parses .env syntax: `[export] KEY=value` or `KEY: value`, one to a line,
// with `#` comments, single quotes (taken as written), double quotes
// (\n, \r and other backslash escapes) and $NAME / ${NAME} expansion from
// keys assigned earlier in the same text.
Error Parse(std::string_view text, Assignments& out);

// Reads and parses `path`, then puts every key into the process environment
// unless a variable of that name exists there already.
Error Load(const std::filesystem::path& path);

}  // namespace platform::dotenv
