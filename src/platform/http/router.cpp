/*
 * Finds the handler of a request by walking the table in the order of Add, so that of two routes
 * matching the same request the earlier one runs. Methods compare exactly, paths by PathMatches.
 * When nothing matches, the table is walked again for each standard method, and what that yields
 * decides between 405 and 404.
 */
#include "platform/http/router.hpp"

#include <algorithm>

#include "platform/text/text.hpp"

namespace platform::http {
namespace {

// A lone slash stays: "/users//" gives "/users", while "//" gives "/".
std::string_view WithoutTrailingSlashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

}  // namespace

bool IsStandardMethod(std::string_view method) {
  return std::find(kStandardMethods.begin(), kStandardMethods.end(), method) !=
         kStandardMethods.end();
}

bool PathMatches(std::string_view route, std::string_view path) {
  route = WithoutTrailingSlashes(route);
  path = WithoutTrailingSlashes(path);
  // The sizes go first: std::equal reads as many characters of path as route has, and would run
  // past a shorter path.
  return route.size() == path.size() &&
         std::equal(route.begin(), route.end(), path.begin(),
                    [](char a, char b) { return Lower(a) == Lower(b); });
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      default:
        out += c;
        break;
    }
  }
  return out;
}

void Router::Add(std::string method, std::string path, Handler handler) {
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

Task<Error> Router::Dispatch(Context& ctx) const {
  for (const Route& route : routes_) {
    if (route.method == ctx.method() && PathMatches(route.path, ctx.path())) {
      co_return co_await route.handler(ctx);
    }
  }
  std::string allow;
  for (std::string_view method : kStandardMethods) {
    // Asking by method, not by route, names a method once however many routes match: with GET /a
    // and POST /A/ added, PUT /a is told "GET, POST".
    bool served =
        std::any_of(routes_.begin(), routes_.end(), [&](const Route& r) {
          return r.method == method && PathMatches(r.path, ctx.path());
        });
    if (!served) continue;
    if (!allow.empty()) allow += ", ";
    allow += method;
  }
  if (!allow.empty()) {
    ctx.SetHeader("Allow", std::move(allow));
    co_return Error::WithCode(405, "Method Not Allowed");
  }
  // The path is the client's own text, so it is escaped before it joins the message.
  co_return Error::WithCode(404, "Cannot " + std::string(ctx.method()) + " " +
                                     EscapeHtml(ctx.path()));
}

size_t Router::longest_path() const {
  size_t longest = 0;
  for (const Route& route : routes_) {
    longest = std::max(longest, text::DisplayColumns(route.path));
  }
  return longest;
}

}  // namespace platform::http
