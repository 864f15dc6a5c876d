#include "platform/http/context.hpp"

#include <boost/json/serialize.hpp>
#include <cctype>

namespace platform::http {
namespace {

// The path of a request target: origin form ("/data?x") as it is, absolute
// form ("http://host/data?x") without its scheme and authority, as a proxy
// client sends it.
std::string_view TargetPath(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.empty() || path.front() == '/') return path;
  size_t scheme_end = path.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return path;
  for (char c : path.substr(0, scheme_end)) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' &&
        c != '.') {
      return path;
    }
  }
  size_t slash = path.find('/', scheme_end + 3);
  return slash == std::string_view::npos ? std::string_view("/")
                                         : path.substr(slash);
}

}  // namespace

Context::Context(const Request& request, std::string_view client_ip,
                 std::string& body)
    : request_(request), client_ip_(client_ip), body_(body) {
  body_.clear();
  path_ = TargetPath(request_.target());
}

void Context::SetHeader(std::string name, std::string value) {
  for (auto& [n, v] : headers_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  headers_.emplace_back(std::move(name), std::move(value));
}

Error SendJson(Context& ctx, const boost::json::value& value) {
  ctx.SetContentType("application/json");
  ctx.SetBody(boost::json::serialize(value));
  return {};
}

}  // namespace platform::http
