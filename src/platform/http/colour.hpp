#pragma once

#include <string_view>

namespace platform::http {

// ANSI select-graphic-rendition sequences of the banner and the request log.
namespace colour {
inline constexpr std::string_view kRed = "\x1b[91m";
inline constexpr std::string_view kGreen = "\x1b[92m";
inline constexpr std::string_view kYellow = "\x1b[93m";
inline constexpr std::string_view kBlue = "\x1b[94m";
inline constexpr std::string_view kMagenta = "\x1b[95m";
inline constexpr std::string_view kCyan = "\x1b[96m";
inline constexpr std::string_view kWhite = "\x1b[97m";
inline constexpr std::string_view kReset = "\x1b[0m";
}  // namespace colour

// Whether the banner and the request log are coloured: only when standard
// output is a terminal, `term` (TERM) is not "dumb" and `no_color`
// (NO_COLOR) is not "1".
bool ColourWanted(std::string_view term, std::string_view no_color);

}  // namespace platform::http
