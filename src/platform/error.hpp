#pragma once

#include <exception>
#include <memory>
#include <string>
#include <utility>

namespace platform {

// The result of an operation that can fail. A default-constructed Error is
// success and carries nothing; every other constructor makes a failure,
// whatever its message (a failure may have an empty one: a reply status
// without a reason phrase). A failure holds its fixed message and, where it
// wraps one, the cause it was built from; it prints as "message: cause:
// ...". It may also carry a status code (an HTTP status for errors that are
// meant to reach a client), the database's error number (kept apart, so a
// database failure never turns into a reply status) and a kind that
// callers tell apart.
//
// code(), db_code() and the kind predicates answer for the whole cause
// chain: the outermost error of the chain that carries one decides, so
// wrapping an error in context ("import: ...") keeps what it says.
//
// Copies share the cause chain, which is never changed after construction,
// so errors may be passed between threads freely.
class [[nodiscard]] Error {
 public:
  Error() = default;  // success
  explicit Error(std::string message)
      : message_(std::move(message)), failed_(true) {}
  // A failure that wraps `cause`; a successful cause adds nothing.
  Error(std::string message, Error cause)
      : message_(std::move(message)),
        cause_(cause ? std::make_shared<const Error>(std::move(cause))
                     : nullptr),
        failed_(true) {}

  // A failure with a status code, for instance Error::WithCode(404, "...").
  static Error WithCode(int code, std::string message) {
    Error err(std::move(message));
    err.code_ = code;
    return err;
  }
  // A failure saying that what was looked for does not exist.
  static Error NotFound(std::string message) {
    Error err(std::move(message));
    err.not_found_ = true;
    return err;
  }

  // A failure that the database server or its client library reported,
  // with its error number (1062 duplicate key, 1213 deadlock, 2013 lost
  // connection...).
  static Error WithDbCode(unsigned number, std::string message) {
    Error err(std::move(message));
    err.db_code_ = number;
    return err;
  }
  // A failure saying that the server has ended the transaction a statement
  // belonged to; `cause` is the failure that ended it.
  static Error TransactionEnded(std::string message, Error cause) {
    Error err(std::move(message), std::move(cause));
    err.tx_ended_ = true;
    return err;
  }

  explicit operator bool() const { return failed_; }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The status code of the outermost error in the chain that carries one,
  // or 0 when none does.
  int code() const;
  // The database error number of the outermost error in the chain that
  // carries one, or 0 when none does.
  unsigned db_code() const;
  // Whether an error in the chain was made by NotFound.
  bool IsNotFound() const;
  // Whether an error in the chain was made by TransactionEnded.
  bool IsTransactionEnded() const;

  // "message: cause: ..." down the whole chain ("" for success).
  std::string ToString() const;

  // Same state, message, codes and kinds, down the whole chain.
  friend bool operator==(const Error& a, const Error& b);

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int code_ = 0;
  unsigned db_code_ = 0;
  bool failed_ = false;
  bool not_found_ = false;
  bool tx_ended_ = false;
};

// The text of errno value `err`, as strerror gives it.
std::string ErrnoText(int err);

// An error whose innermost cause is the system error `err`:
// "what: No such file or directory".
Error SystemError(std::string what, int err);

// The text of an exception caught with catch (...): what() of a
// std::exception, "unknown exception" for anything else.
std::string ExceptionText(const std::exception_ptr& failure);
// The same without taking memory, for a line made when memory has run out;
// it lasts as long as `failure`.
const char* ExceptionWhat(const std::exception_ptr& failure) noexcept;

}  // namespace platform
