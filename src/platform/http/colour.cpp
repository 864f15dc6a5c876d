/*
 * Decides whether colour is written, reading the terminal state and environment afresh on each
 * call; an unset variable never prevents colour.
 */
#include "platform/http/colour.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace platform::http {

bool ColourWanted() {
  const char* term = std::getenv("TERM");
  const char* no_colour = std::getenv("NO_COLOR");
  return ::isatty(STDOUT_FILENO) == 1 &&
         !(term != nullptr && std::strcmp(term, "dumb") == 0) &&
         !(no_colour != nullptr && std::strcmp(no_colour, "1") == 0);
}

}  // namespace platform::http
