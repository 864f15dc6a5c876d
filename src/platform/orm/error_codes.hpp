#pragma once

namespace platform::orm {

// The server's error numbers that callers act on, as Error::db_code() gives
// them; the client library's own headers stay inside this module.
inline constexpr unsigned kDuplicateKey = 1062;     // ER_DUP_ENTRY
inline constexpr unsigned kDeadlock = 1213;         // ER_LOCK_DEADLOCK
inline constexpr unsigned kNotSupportedYet = 1235;  // ER_NOT_SUPPORTED_YET

}  // namespace platform::orm
