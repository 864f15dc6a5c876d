/*
 * Combines a live check of standard output with two values the caller passes.
 */
#include "platform/http/colour.hpp"

#include <unistd.h>

namespace platform::http {

bool ColourWanted(std::string_view term, std::string_view no_color) {
  return ::isatty(STDOUT_FILENO) == 1 && term != "dumb" && no_color != "1";
}

}  // namespace platform::http
