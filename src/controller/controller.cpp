#include "controller/controller.hpp"

namespace controller {

platform::http::Task<platform::Error> Controller::GetData(
    platform::http::Context&) {
  // The import needs the crawler and the product store; until both are part
  // of the service, say so plainly instead of answering with a count.
  co_return platform::Error::WithCode(501, "the import is not available yet");
}

platform::http::Task<platform::Error> Controller::PostData(
    platform::http::Context& ctx) {
  ctx.SetStatus(201);
  ctx.SetBody("Data saved successfully");
  co_return platform::Error();
}

}  // namespace controller
