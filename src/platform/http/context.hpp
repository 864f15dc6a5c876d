#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/json/value.hpp>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/task.hpp"

namespace platform::http {

// Header fields live in an arena of their connection that every request
// reuses: they need no allocation of their own.
using FieldsAllocator = std::pmr::polymorphic_allocator<char>;
using Request = boost::beast::http::request<
    boost::beast::http::string_body,
    boost::beast::http::basic_fields<FieldsAllocator>>;

// One request and the reply under construction. Made by the server for each
// request and handed down the stages to the handler; belongs to the
// connection that read the request.
class Context {
 public:
  // `body` is the connection's reply buffer, emptied here and reused by
  // every request of the connection.
  Context(const Request& request, std::string_view client_ip,
          std::string& body);

  const Request& request() const { return request_; }
  // The method exactly as received.
  std::string_view method() const { return request_.method_string(); }
  // The request path exactly as received (case and escapes kept), without
  // the query.
  std::string_view path() const { return path_; }
  std::string_view client_ip() const { return client_ip_; }

  int status() const { return status_; }
  void SetStatus(int status) { status_ = status; }
  const std::string& body() const { return body_; }
  void SetBody(std::string_view body) { body_.assign(body); }
  // Empty until a handler sets one; the server then sends its default type
  // when the reply has a body.
  const std::string& content_type() const { return content_type_; }
  void SetContentType(std::string type) { content_type_ = std::move(type); }
  // Further reply headers, sent in the order set.
  const std::vector<std::pair<std::string, std::string>>& headers() const {
    return headers_;
  }
  void SetHeader(std::string name, std::string value);

 private:
  const Request& request_;
  std::string_view path_;
  std::string_view client_ip_;
  int status_ = 200;
  std::string& body_;
  std::string content_type_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

inline constexpr std::string_view kTextPlain = "text/plain; charset=utf-8";

// A handler runs to completion before its reply is sent; an error it
// returns becomes the reply through HandleError.
using Handler = std::function<Task<Error>(Context&)>;

// The default error handler: the error's code as status (500 when it has
// none), a plain-text body holding the error's text.
void HandleError(Context& ctx, const Error& err);

// Replies with `value` as compact JSON, Content-Type "application/json".
// The status stays as the handler set it (200 by default).
Error SendJson(Context& ctx, const boost::json::value& value);

}  // namespace platform::http
