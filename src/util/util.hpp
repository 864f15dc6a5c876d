#pragma once

// The helpers of the util package in one include.
#include "util/image.hpp"  // IWYU pragma: export
#include "util/path.hpp"   // IWYU pragma: export
#include "util/tags.hpp"   // IWYU pragma: export
