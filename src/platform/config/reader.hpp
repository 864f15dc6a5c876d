#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/error.hpp"

// Reads one table of a TOML settings file into plain variables. Settings
// files are written by hand, so the reader is lenient about scalar types
// (a port may be quoted, a password may be a bare number) and ignores the
// letter case of table and key names.
namespace platform::config {

// How one settings key converts the TOML value it finds.
enum class Kind {
  // Text. A bare integer or float is taken as its decimal text, true/false
  // as "1"/"0".
  kText,
  // A signed 64-bit whole number. A float is cut toward zero, true/false
  // give 1/0, and a number written as text is read as decimal, 0x.. base 16,
  // 0.. or 0o.. base 8, 0b.. base 2 (sign allowed); "" gives 0.
  kWholeNumber,
  // Like kWholeNumber, but a text value is refused: these keys hold counts
  // in a unit the caller applies, and a text such as "2h" would suggest a
  // unit of its own.
  kCount,
};

// One key to read and where its value goes: a std::string* for kText, an
// std::int64_t* for the other kinds.
struct Binding {
  std::string_view key;  // lower case, e.g. "max_open_conns"
  Kind kind;
  std::variant<std::string*, std::int64_t*> target;
};

// Reads the TOML file at `path` and fills each binding from its table
// `table`. Table and keys are matched ignoring letter case; keys that no
// binding names, and every other table, are ignored; a missing key or a
// missing table leaves the target as it is. A table, or a bound key, that
// appears under two spellings differing only in case is refused rather than
// picking one of them silently. On any error no target is changed.
//
// Error texts name the file for read failures ("open ./config/config.toml:
// no such file or directory"), start with "While parsing config: toml: " for
// a file that is not TOML, and name the key as "table.key" for values that
// cannot be converted. Text values are never quoted back in an error, since
// a text key may hold a password.
//
// Thread-safe as long as no two calls share a target.
Error ReadTable(const std::filesystem::path& path, std::string_view table,
                std::span<const Binding> bindings);

}  // namespace platform::config
