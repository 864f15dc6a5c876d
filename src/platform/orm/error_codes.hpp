#pragma once

namespace platform::orm {

// The server's error numbers that callers act on, as Error::db_code() gives
// them; the client library's own headers stay inside this module.
inline constexpr unsigned kDuplicateKey = 1062;     // ER_DUP_ENTRY
inline constexpr unsigned kDeadlock = 1213;         // ER_LOCK_DEADLOCK
inline constexpr unsigned kNotSupportedYet = 1235;  // ER_NOT_SUPPORTED_YET
inline constexpr unsigned kLockWaitTimeout = 1205;  // ER_LOCK_WAIT_TIMEOUT
// ER_UNKNOWN_COM_ERROR: what a Galera node that is not synced answers.
inline constexpr unsigned kWsrepNotReady = 1047;
inline constexpr unsigned kServerGone = 2006;  // CR_SERVER_GONE_ERROR
inline constexpr unsigned kServerLost = 2013;  // CR_SERVER_LOST

}  // namespace platform::orm
