#pragma once

// The helpers of the util package in one include.
#include "util/image.hpp"            // IWYU pragma: export
#include "util/journal.hpp"          // IWYU pragma: export
#include "util/part_file.hpp"        // IWYU pragma: export
#include "util/parts_dir.hpp"        // IWYU pragma: export
#include "util/path.hpp"             // IWYU pragma: export
#include "util/placed_pictures.hpp"  // IWYU pragma: export
#include "util/root_dir.hpp"         // IWYU pragma: export
#include "util/tags.hpp"             // IWYU pragma: export
