#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/json/value.hpp>
#include <boost/optional/optional.hpp>
#include <cstdint>
#include <functional>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/http/task.hpp"

namespace platform::http {

// A request body as the server keeps it: only its size. No handler reads
// a body, and holding one would let a few stalled uploads fill a worker's
// memory; the bytes are still read off the connection, so it stays in step.
struct DiscardedBody {
  using value_type = std::uint64_t;  // bytes received

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& size)
        : size_(size) {}
    void init(const boost::optional<std::uint64_t>&,
              boost::system::error_code& ec) {
      size_ = 0;
      ec = {};
    }
    template <class ConstBufferSequence>
    size_t put(const ConstBufferSequence& buffers,
               boost::system::error_code& ec) {
      size_t n = boost::asio::buffer_size(buffers);
      size_ += n;
      ec = {};
      return n;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& size_;
  };
};

// Header fields live in an arena of their connection that every request
// reuses: they need no allocation of their own.
using FieldsAllocator = std::pmr::polymorphic_allocator<char>;
using Request = boost::beast::http::request<
    DiscardedBody, boost::beast::http::basic_fields<FieldsAllocator>>;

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
  // the query; of a target in absolute form ("http://host/data"), its path.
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
// returns becomes the reply through the server's HandleError.
using Handler = std::function<Task<Error>(Context&)>;

// Replies with `value` as compact JSON, Content-Type "application/json".
// The status stays as the handler set it (200 by default).
Error SendJson(Context& ctx, const boost::json::value& value);

}  // namespace platform::http
