#include "util/root_dir.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace util {
namespace {

using platform::Error;
using platform::SystemError;

struct RootDir {
  std::filesystem::path path;
  Error error;
};

RootDir FindRootDir() {
  std::string buffer(256, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return {{}, SystemError("getcwd", errno)};
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(std::strlen(buffer.c_str()));
  // Older C libraries mark a directory outside the process's root this way
  // instead of failing.
  if (!buffer.starts_with('/')) {
    return {{}, Error("getcwd: not an absolute path")};
  }
  return {std::filesystem::path(buffer), {}};
}

}  // namespace

std::pair<std::filesystem::path, Error> getRootDir() {
  // A function-local static is initialised exactly once, also when the
  // first calls arrive together, and keeps a failure as well.
  static const RootDir root = FindRootDir();
  return {root.path, root.error};
}

}  // namespace util
