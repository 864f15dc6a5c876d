/*
 * Builds the whole start-up text in one string and returns it; writing it out is left to the
 * caller. The logo and version come first, then a rule of dashes and the INFO lines, and last the
 * child pids if there are some. Colour sequences are passed in as ordinary format arguments, so
 * the coloured and the plain text share one layout.
 */
#include "platform/http/banner.hpp"

#include <fmt/format.h>

#include "platform/http/colour.hpp"

namespace platform::http {

std::string BannerText(const BannerInfo& info, bool colour) {
  // Without colour every sequence becomes an empty view, so the format strings below need no
  // second, plain variant.
  auto c = [colour](std::string_view sequence) {
    return colour ? sequence : std::string_view();
  };
  const auto green = c(colour::kGreen);
  const auto blue = c(colour::kBlue);
  const auto reset = c(colour::kReset);

  std::string out;
  // The iterator appends through the string itself, so it stays usable when `out` grows or is
  // appended to directly between the format calls.
  auto it = std::back_inserter(out);
  out +=
      "            _        _                 _                            _   "
      "\n"
      "  ___ __ _ | |_ __ _| | ___   __ _    (_)_ __ ___  _ __   ___  _ __| |_ "
      "\n"
      " / __/ _` || __/ _` | |/ _ \\ / _` |___| | '_ ` _ \\| '_ \\ / _ \\| "
      "'__| __|\n"
      "| (_| (_| || || (_| | | (_) | (_| |___| | | | | | | |_) | (_) | |  | |_ "
      "\n"
      " \\___\\__,_| \\__\\__,_|_|\\___/ \\__, |   |_|_| |_| |_| .__/ "
      "\\___/|_|   \\__|\n"
      "                             |___/                |_|                   "
      "\n";
  fmt::format_to(it, "{}v{}{}\n", c(colour::kRed), CATALOG_VERSION, reset);
  out += std::string(50, '-');
  out += '\n';
  fmt::format_to(
      it,
      "{}INFO{} Server started on: \t{}{}://127.0.0.1:{}{} (bound on "
      "host 0.0.0.0 and port {})\n",
      green, reset, blue, "http", info.port, reset, info.port);
  fmt::format_to(it, "{}INFO{} Total handlers count: \t{}{}{}\n", green, reset,
                 blue, info.handler_count, reset);
  fmt::format_to(it, "{}INFO{} Prefork: \t\t\t{}{}{}\n", green, reset, blue,
                 "Enabled", reset);
  fmt::format_to(it, "{}INFO{} PID: \t\t\t{}{}{}\n", green, reset, blue,
                 info.pid, reset);
  fmt::format_to(it, "{}INFO{} Total process count: \t{}{}{}\n", green, reset,
                 blue, info.child_pids.size(), reset);
  if (!info.child_pids.empty()) {
    fmt::format_to(it, "{}INFO{} Child PIDs: \t\t{}", green, reset, blue);
    constexpr size_t kPerLine = 10;
    for (size_t i = 0; i < info.child_pids.size(); ++i) {
      out += fmt::to_string(info.child_pids[i]);
      // A line ends after every tenth pid and after the last one, so no comma trails: 12 pids give
      // a line of ten and a line of two, while exactly 10 give one line.
      bool line_ends =
          (i + 1) % kPerLine == 0 || i + 1 == info.child_pids.size();
      if (line_ends) {
        out += '\n';
        out += reset;
      } else {
        out += ", ";
      }
    }
  }
  out += '\n';
  out += reset;
  return out;
}

}  // namespace platform::http
