#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/context.hpp"

namespace platform::http {

// The nine standard methods, in the order an Allow header lists them.
inline constexpr std::array<std::string_view, 9> kStandardMethods = {
    "GET",     "HEAD",    "POST",  "PUT",  "DELETE",
    "CONNECT", "OPTIONS", "TRACE", "PATCH"};

// Exactly as received: "get" is not GET.
bool IsStandardMethod(std::string_view method);

// Whether request path `path` matches route path `route`: letter case is
// ignored, and so are trailing slashes (of any path but "/"); escapes are
// compared as written, not decoded.
bool PathMatches(std::string_view route, std::string_view path);

// `text` with & ' < > " replaced by &amp; &#39; &lt; &gt; &#34;.
std::string EscapeHtml(std::string_view text);

// The route table. Complete before the server listens and only read while
// it serves, so it may be shared by every connection of a worker.
class Router {
 public:
  void Add(std::string method, std::string path, Handler handler);

  // Runs the handler of the first route that matches the request. With no
  // match: 405 "Method Not Allowed" and an Allow header when routes of other
  // methods match the path, else 404 "Cannot <METHOD> <path>".
  Task<Error> Dispatch(Context& ctx) const;

  size_t size() const { return routes_.size(); }
  // Characters of the longest route path.
  size_t longest_path() const;

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  std::vector<Route> routes_;
};

}  // namespace platform::http
