#pragma once

#include "platform/error.hpp"
#include "platform/http/context.hpp"

namespace controller {

// The handlers of /data. Holds no state, so any number of requests may use
// one instance at once.
class Controller {
 public:
  // GET /data: runs one whole import and replies with the number of
  // product details crawled.
  platform::http::Task<platform::Error> GetData(platform::http::Context& ctx);

  // POST /data: acknowledges only.
  platform::http::Task<platform::Error> PostData(platform::http::Context& ctx);
};

}  // namespace controller
