#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace platform {

// The result of an operation that can fail: empty means success. An error
// holds its fixed message and, where it wraps one, the cause it was built
// from; it prints as "message: cause: ...". An error may also carry a status
// code (an HTTP status for errors that are meant to reach a client).
//
// Copies share the cause chain, which is never changed after construction,
// so errors may be passed between threads freely.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        cause_(cause ? std::make_shared<const Error>(std::move(cause))
                     : nullptr) {}

  // An error with a status code, for instance Error::WithCode(404, "...").
  static Error WithCode(int code, std::string message) {
    Error err(std::move(message));
    err.code_ = code;
    return err;
  }

  explicit operator bool() const { return !message_.empty(); }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The status code of this error, or 0 when it carries none.
  int code() const { return code_; }

  // "message: cause: ..." down the whole chain.
  std::string ToString() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int code_ = 0;
};

// The text of errno value `err`, as strerror gives it.
std::string ErrnoText(int err);

// An error whose innermost cause is the system error `err`:
// "what: No such file or directory".
Error SystemError(std::string what, int err);

// The text of an exception caught with catch (...): what() of a
// std::exception, "unknown exception" for anything else.
std::string ExceptionText(const std::exception_ptr& failure);

}  // namespace platform
