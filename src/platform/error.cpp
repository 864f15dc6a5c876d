/*
 * Answers questions about an error by walking its cause chain from the outermost error inwards.
 * The code and kind lookups stop at the first match, ToString visits each link, and comparison
 * walks two chains in step. The remaining functions turn errno values and caught exceptions into
 * text.
 */
#include "platform/error.hpp"

#include <system_error>

namespace platform {

int Error::code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Zero means none here, so an outer 0 lets an inner 404 through.
    if (e->code_ != 0) return e->code_;
  }
  return 0;
}

unsigned Error::db_code() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->db_code_ != 0) return e->db_code_;
  }
  return 0;
}

bool Error::IsNotFound() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->not_found_) return true;
  }
  return false;
}

bool Error::IsTransactionEnded() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->tx_ended_) return true;
  }
  return false;
}

std::string Error::ToString() const {
  std::string text = message_;
  for (const Error* e = cause(); e != nullptr; e = e->cause()) {
    text += ": ";
    text += e->message_;
  }
  return text;
}

bool operator==(const Error& a, const Error& b) {
  const Error* x = &a;
  const Error* y = &b;
  for (; x != nullptr && y != nullptr; x = x->cause(), y = y->cause()) {
    if (x == y) return true;  // a shared rest of the chain
    if (x->failed_ != y->failed_ || x->message_ != y->message_ ||
        x->code_ != y->code_ || x->db_code_ != y->db_code_ ||
        x->not_found_ != y->not_found_ || x->tx_ended_ != y->tx_ended_) {
      return false;
    }
  }
  // At least one pointer is null here, so a longer chain compares unequal.
  return x == y;  // both chains ended
}

std::string ErrnoText(int err) {
  return std::error_code(err, std::system_category()).message();
}

Error SystemError(std::string what, int err) {
  // The errno value survives only as text; code() stays 0 for it.
  return Error(std::move(what), Error(ErrnoText(err)));
}

std::string ExceptionText(const std::exception_ptr& failure) {
  return ExceptionWhat(failure);
}

const char* ExceptionWhat(const std::exception_ptr& failure) noexcept {
  try {
    // Rethrowing a null exception_ptr is undefined, so null takes the fallback text.
    if (failure) std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace platform
