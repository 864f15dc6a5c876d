/*
 * Picks a unit from the size of the duration: whole nanoseconds, then microseconds or milliseconds
 * with a trimmed fraction, and from one second on hours, minutes and seconds. All arithmetic is on
 * integers, so no digit is lost to rounding.
 */
#include "platform/log/duration.hpp"

#include <cstdint>

#include "platform/text/text.hpp"

namespace platform::log {
namespace {

// The digits of `frac` (of `digits` places) after a decimal point, without
// trailing zeros; nothing at all for zero.
void AppendFraction(std::string& out, uint64_t frac, int digits) {
  if (frac == 0) return;
  char text[16];
  // Filled from the right, which keeps leading zeros: 42 of 3 places becomes "042".
  for (int i = digits - 1; i >= 0; --i, frac /= 10)
    text[i] = static_cast<char>('0' + frac % 10);
  // Ends at a nonzero digit, since zero returned above.
  int used = digits;
  while (text[used - 1] == '0') --used;
  out += '.';
  out.append(text, static_cast<size_t>(used));
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  std::string out;
  int64_t ns = d.count();
  // Negated as unsigned, because the lowest int64_t has no positive counterpart.
  uint64_t u =
      ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u == 0) return "0s";
  if (u < 1'000) {
    text::AppendNumber(out, u);
    out += "ns";
  } else if (u < 1'000'000) {
    text::AppendNumber(out, u / 1'000);
    AppendFraction(out, u % 1'000, 3);
    out += "µs";
  } else if (u < 1'000'000'000) {
    text::AppendNumber(out, u / 1'000'000);
    AppendFraction(out, u % 1'000'000, 6);
    out += "ms";
  } else {
    uint64_t seconds = u / 1'000'000'000;
    uint64_t hours = seconds / 3600;
    uint64_t minutes = seconds / 60 % 60;
    if (hours > 0) {
      text::AppendNumber(out, hours);
      out += 'h';
    }
    if (hours > 0 || minutes > 0) {
      text::AppendNumber(out, minutes);
      out += 'm';
    }
    text::AppendNumber(out, seconds % 60);
    AppendFraction(out, u % 1'000'000'000, 9);
    out += 's';
  }
  return out;
}

}  // namespace platform::log
