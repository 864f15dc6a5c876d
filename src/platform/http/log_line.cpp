#include "platform/http/log_line.hpp"

#include <charconv>
#include <cstdint>

#include "platform/http/colour.hpp"
#include "platform/log/duration.hpp"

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
  PadLeft(out, log::DurationText(r.latency), 13);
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
