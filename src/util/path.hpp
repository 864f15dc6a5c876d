#pragma once

#include <string>
#include <string_view>

namespace util {

// `path` cleaned lexically, without looking at the file system: runs of
// slashes become one, "." elements go, a ".." element goes together with
// the element before it (at the top of a path that begins with a slash it
// just goes; at the top of one that does not, it stays), and a trailing
// slash goes. A path that began with a slash keeps it. Nothing left gives
// "/" or ".".
std::string CleanPath(std::string_view path);

// Whether the cleaned absolute path `path` lies strictly below the cleaned
// absolute directory `dir`.
bool IsBelow(std::string_view dir, std::string_view path);

}  // namespace util
