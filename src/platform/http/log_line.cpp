#include "platform/http/log_line.hpp"

#include <cstdint>

#include "platform/http/colour.hpp"
#include "platform/log/duration.hpp"
#include "platform/text/text.hpp"

namespace platform::http {
namespace {

void PadLeft(std::string& out, std::string_view s, size_t width) {
  size_t cols = text::DisplayColumns(s);
  if (cols < width) out.append(width - cols, ' ');
  out += s;
}

void PadRight(std::string& out, std::string_view s, size_t width) {
  out += s;
  size_t cols = text::DisplayColumns(s);
  if (cols < width) out.append(width - cols, ' ');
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

// At most `room` bytes of `s`: all of it, or a prefix that ends on a
// character boundary followed by the marker.
std::string_view Cut(std::string_view s, size_t room, std::string& storage) {
  if (s.size() <= room) return s;
  size_t keep = room > kCutMarker.size() ? room - kCutMarker.size() : 0;
  while (keep > 0 && text::IsUtf8Continuation(s[keep])) --keep;
  storage.assign(s.substr(0, keep));
  storage += kCutMarker.substr(0, room - keep);
  return storage;
}

void AppendWholeLine(std::string& out, const LogRecord& r, size_t path_width,
                     bool colour) {
  out += r.time;
  out += " |";
  if (colour) out += StatusColour(r.status);
  out += ' ';
  std::string status;
  text::AppendNumber(status,
                     static_cast<uint64_t>(r.status < 0 ? 0 : r.status));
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

}  // namespace

void AppendLogLine(std::string& out, const LogRecord& record, size_t path_width,
                   bool colour) {
  // The path is the client's, and the error text may quote it: their
  // controls and bytes that are no UTF-8 are escaped before the line is
  // measured.
  LogRecord r = record;
  std::string escaped_path, escaped_error;
  if (text::NeedsEscaping(r.path)) {
    escaped_path = text::EscapeControls(r.path);
    r.path = escaped_path;
  }
  if (r.failed && text::NeedsEscaping(r.error)) {
    escaped_error = text::EscapeControls(r.error);
    r.error = escaped_error;
  }
  const size_t start = out.size();
  AppendWholeLine(out, r, path_width, colour);
  const size_t length = out.size() - start;
  if (length <= kMaxLogLine) return;
  // Only the path and the error text grow without bound; everything else
  // has a width of its own. Share the room between the two, the shorter
  // one whole when it takes no more than half.
  const size_t error_size = r.failed ? r.error.size() : 0;
  const size_t both = r.path.size() + error_size;
  size_t excess = length - kMaxLogLine;
  std::string path_storage, error_storage;
  // A cut path narrower than its column gains padding: a second round
  // takes that back too.
  for (int round = 0; round < 3 && excess > 0; ++round) {
    out.resize(start);
    const size_t room = both > excess ? both - excess : 0;
    size_t path_room = room / 2;
    if (r.path.size() <= room / 2) {
      path_room = r.path.size();
    } else if (error_size <= room / 2) {
      path_room = room - error_size;
    }
    LogRecord cut = r;
    cut.path = Cut(r.path, path_room, path_storage);
    if (r.failed) cut.error = Cut(r.error, room - path_room, error_storage);
    AppendWholeLine(out, cut, path_width, colour);
    const size_t now = out.size() - start;
    excess = now > kMaxLogLine ? excess + (now - kMaxLogLine) : 0;
  }
}

}  // namespace platform::http
