/*
 * Turns a handled request or an error into the bytes of an HTTP/1.1 reply. Replies made from a
 * Context and from a bare Error both get their head from AppendHead, so the header lines come in
 * the same order, and the body is added after it. HandleError writes no bytes: it stores the
 * error's reply in the context, for a later AppendReply to write out. The only state kept between
 * calls is the date text of each thread.
 */
#include "platform/http/reply.hpp"

#include <ctime>
#include <utility>
#include <vector>

#include "platform/text/status_text.hpp"
#include "platform/text/text.hpp"

namespace platform::http {
namespace {

// The Date header's text, formatted once a second per thread.
std::string_view DateText() {
  thread_local std::time_t last = 0;
  thread_local char text[40];
  thread_local size_t size = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    size = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  // The view points into this thread's buffer, which a call in a later second overwrites, so it
  // must be copied at once, as AppendHead does.
  return {text, size};
}

struct ReplyHead {
  int status = 200;
  std::string_view content_type;
  size_t body_size = 0;
  // Borrowed for the call; null, as ClosingReply leaves it, adds no further lines.
  const std::vector<std::pair<std::string, std::string>>* headers = nullptr;
  bool close = false;
  bool keep_alive = false;
};

// Appended piece by piece: this runs for every reply.
void AppendHead(std::string& out, const ReplyHead& head) {
  out += "HTTP/1.1 ";
  text::AppendNumber(out, static_cast<size_t>(head.status));
  out += ' ';
  out += text::StatusText(head.status);
  out += "\r\nDate: ";
  out += DateText();
  out += "\r\n";
  if (!head.content_type.empty()) {
    out += "Content-Type: ";
    out += head.content_type;
    out += "\r\n";
  }
  out += "Content-Length: ";
  text::AppendNumber(out, head.body_size);
  out += "\r\n";
  if (head.headers != nullptr) {
    for (const auto& [name, value] : *head.headers) {
      out += name;
      out += ": ";
      out += value;
      out += "\r\n";
    }
  }
  if (head.close) out += "Connection: close\r\n";
  if (head.keep_alive) out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

}  // namespace

void AppendReply(std::string& out, const Context& ctx, bool head_request,
                 bool close, bool keep_alive) {
  std::string_view type = ctx.content_type();
  // An empty body with no type set gets no Content-Type line at all.
  if (type.empty() && !ctx.body().empty()) type = kTextPlain;
  AppendHead(out, {.status = ctx.status(),
                   .content_type = type,
                   .body_size = ctx.body().size(),
                   .headers = &ctx.headers(),
                   .close = close,
                   .keep_alive = keep_alive});
  // A HEAD reply still announces the length of the body it leaves out.
  if (!head_request) out += ctx.body();
}

ErrorReply::ErrorReply(const Error& err)
    : status(err.code() != 0 ? err.code() : 500), body(err.ToString()) {}

void HandleError(Context& ctx, const Error& err) {
  ErrorReply reply(err);
  ctx.SetStatus(reply.status);
  ctx.SetContentType(std::string(reply.content_type));
  ctx.SetBody(reply.body);
}

std::string ClosingReply(const Error& err) {
  ErrorReply reply(err);
  std::string out;
  AppendHead(out, {.status = reply.status,
                   .content_type = reply.content_type,
                   .body_size = reply.body.size(),
                   .close = true});
  out += reply.body;
  return out;
}

}  // namespace platform::http
