#pragma once

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/http/context.hpp"

namespace controller {

// The handlers of /data. Holds no state, so any number of requests may use
// one instance at once.
class Controller {
 public:
  // GET /data: runs one whole import and replies with the number of
  // product details crawled.
  boost::asio::awaitable<platform::Error> GetData(platform::http::Context& ctx);

  // POST /data: acknowledges only.
  boost::asio::awaitable<platform::Error> PostData(
      platform::http::Context& ctx);
};

}  // namespace controller
