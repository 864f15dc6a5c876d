#include "platform/orm/advisory_lock.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/orm/session.hpp"

namespace platform::orm {

namespace {

constexpr std::string_view kUnheld =
    "advisory locks need a handle that holds its connection";

}  // namespace

std::pair<bool, Error> TryLock(const DB& held, std::string_view name,
                               std::source_location caller) {
  // The server may have taken the lock and its answer be what was lost
  // (the client out of memory, the connection cut): on a failure the
  // connection goes rather than back to the pool, and the lock with it.
  try {
    Statement st{"SELECT GET_LOCK(?, 0)", {Value(std::string(name))}};
    auto [flag, err] = QueryFlag(held, st, kUnheld, caller);
    if (err) {
      held.Discard();
      return {false, err};
    }
    // NULL: the server failed to take it (out of memory, killed thread).
    if (!flag) return {false, Error("GET_LOCK answered NULL")};
    return {*flag == 1, {}};
  } catch (...) {
    held.Discard();
    throw;
  }
}

Error Unlock(const DB& held, std::string_view name,
             std::source_location caller) {
  Statement st{"SELECT RELEASE_LOCK(?)", {Value(std::string(name))}};
  auto [flag, err] = QueryFlag(held, st, kUnheld, caller);
  if (err) return err;
  if (!flag) return Error("RELEASE_LOCK: no such lock");
  if (*flag != 1)
    return Error("RELEASE_LOCK: the lock is not this connection's");
  return {};
}

std::string LockName(std::string_view space, std::string_view key) {
  std::string name(space);
  name += key;
  // Bytes, not characters: never more characters than bytes, so a name
  // that fits in bytes fits in characters too.
  if (name.size() <= kMaxLockName) return name;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hashed = "sha256:";
  for (unsigned int i = 0; i < length && hashed.size() + 2 <= kMaxLockName;
       ++i) {
    hashed += kHex[digest[i] >> 4];
    hashed += kHex[digest[i] & 0xf];
  }
  return hashed;
}

}  // namespace platform::orm
