#pragma once

#include <filesystem>
#include <utility>

#include "platform/error.hpp"

namespace util {

// The service's working directory as an absolute path, determined on the
// first call and kept, together with the failure to determine it: once
// that failed, every later call reports the same failure.
//
// Thread-safe: simultaneous first calls determine it once.
std::pair<std::filesystem::path, platform::Error> getRootDir();

}  // namespace util
