#include "platform/error.hpp"

#include <system_error>

namespace platform {

std::string Error::ToString() const {
  std::string text = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    text += ": ";
    text += e->message_;
  }
  return text;
}

std::string ErrnoText(int err) {
  return std::error_code(err, std::system_category()).message();
}

Error SystemError(std::string what, int err) {
  return Error(std::move(what), Error(ErrnoText(err)));
}

std::string ExceptionText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace platform
