#include "platform/http/log_line.hpp"

#include <charconv>
#include <cstdint>

#include "platform/http/colour.hpp"

namespace platform::http {
namespace {

// Characters, not bytes: the micro sign and non-ASCII paths take one column.
size_t Columns(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

void PadLeft(std::string& out, std::string_view s, size_t width) {
  size_t cols = Columns(s);
  if (cols < width) out.append(width - cols, ' ');
  out += s;
}

void PadRight(std::string& out, std::string_view s, size_t width) {
  out += s;
  size_t cols = Columns(s);
  if (cols < width) out.append(width - cols, ' ');
}

void AppendNumber(std::string& out, uint64_t n) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// The digits of `frac` (of `digits` places) after a decimal point, without
// trailing zeros; nothing at all for zero.
void AppendFraction(std::string& out, uint64_t frac, int digits) {
  if (frac == 0) return;
  char text[16];
  for (int i = digits - 1; i >= 0; --i, frac /= 10)
    text[i] = static_cast<char>('0' + frac % 10);
  int used = digits;
  while (text[used - 1] == '0') --used;
  out += '.';
  out.append(text, static_cast<size_t>(used));
}

std::string_view StatusColour(int status) {
  if (status >= 200 && status < 300) return colour::kGreen;
  if (status >= 300 && status < 400) return colour::kBlue;
  if (status >= 400 && status < 500) return colour::kYellow;
  return colour::kRed;
}

std::string_view MethodColour(std::string_view method) {
  if (method == "GET") return colour::kCyan;
  if (method == "POST") return colour::kGreen;
  if (method == "PUT") return colour::kYellow;
  if (method == "DELETE") return colour::kRed;
  if (method == "PATCH") return colour::kWhite;
  if (method == "HEAD") return colour::kMagenta;
  if (method == "OPTIONS") return colour::kBlue;
  return colour::kReset;
}

}  // namespace

std::string LatencyText(std::chrono::nanoseconds d) {
  std::string out;
  int64_t ns = d.count();
  uint64_t u =
      ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out += '-';
  if (u == 0) return "0s";
  if (u < 1'000) {
    AppendNumber(out, u);
    out += "ns";
  } else if (u < 1'000'000) {
    AppendNumber(out, u / 1'000);
    AppendFraction(out, u % 1'000, 3);
    out += "µs";
  } else if (u < 1'000'000'000) {
    AppendNumber(out, u / 1'000'000);
    AppendFraction(out, u % 1'000'000, 6);
    out += "ms";
  } else {
    uint64_t seconds = u / 1'000'000'000;
    uint64_t hours = seconds / 3600;
    uint64_t minutes = seconds / 60 % 60;
    if (hours > 0) {
      AppendNumber(out, hours);
      out += 'h';
    }
    if (hours > 0 || minutes > 0) {
      AppendNumber(out, minutes);
      out += 'm';
    }
    AppendNumber(out, seconds % 60);
    AppendFraction(out, u % 1'000'000'000, 9);
    out += 's';
  }
  return out;
}

void AppendLogLine(std::string& out, const LogRecord& r, size_t path_width,
                   bool colour) {
  out += r.time;
  out += " |";
  if (colour) out += StatusColour(r.status);
  out += ' ';
  std::string status;
  AppendNumber(status, static_cast<uint64_t>(r.status < 0 ? 0 : r.status));
  PadLeft(out, status, 3);
  out += ' ';
  if (colour) out += colour::kReset;
  out += "| ";
  PadLeft(out, LatencyText(r.latency), 13);
  out += " | ";
  PadLeft(out, r.client_ip, 15);
  out += " |";
  if (colour) out += MethodColour(r.method);
  out += ' ';
  PadRight(out, r.method, 7);
  out += ' ';
  if (colour) out += colour::kReset;
  out += "| ";
  PadRight(out, r.path, path_width);
  out += ' ';
  if (r.failed) {
    if (colour) out += colour::kRed;
    out += " | ";
    out += r.error;
    if (colour) out += colour::kReset;
  }
  out += '\n';
}

}  // namespace platform::http
