/*
 * The cleaner splits the path into views of the caller's text and keeps them as a stack that ".."
 * pops; the prefix test relies on the form this gives, with no trailing slash except for the root.
 */
#include "util/path.hpp"

#include <vector>

namespace util {

std::string CleanPath(std::string_view path) {
  bool rooted = path.starts_with('/');
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(part);  // nothing left to go up from
    }
  }
  std::string clean = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) clean += '/';
    clean += parts[i];
  }
  return clean.empty() ? "." : clean;
}

bool IsBelow(std::string_view dir, std::string_view path) {
  // The root already ends in its slash, so the general test would look for a second one and refuse
  // "/ab".
  if (dir == "/") return path.size() > 1 && path.starts_with('/');
  return path.size() > dir.size() + 1 && path.starts_with(dir) &&
         path[dir.size()] == '/';
}

}  // namespace util
