#include "platform/http/context.hpp"

#include <boost/json/serialize.hpp>

namespace platform::http {

Context::Context(const Request& request, std::string_view client_ip,
                 std::string& body)
    : request_(request), client_ip_(client_ip), body_(body) {
  body_.clear();
  std::string_view target = request_.target();
  path_ = target.substr(0, target.find('?'));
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

void HandleError(Context& ctx, const Error& err) {
  ctx.SetStatus(err.code() != 0 ? err.code() : 500);
  ctx.SetContentType(std::string(kTextPlain));
  ctx.SetBody(err.ToString());
}

Error SendJson(Context& ctx, const boost::json::value& value) {
  ctx.SetContentType("application/json");
  ctx.SetBody(boost::json::serialize(value));
  return {};
}

}  // namespace platform::http
