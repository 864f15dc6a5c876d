#pragma once

#include <optional>
#include <string>

namespace test_support {

// Where the throwaway MariaDB of scripts/dev-db listens. scripts/test starts
// one and exports CATALOG_TEST_DB_*.
struct TestDbSettings {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string name;
  std::string socket;
};

// The settings from the environment, or nothing when no test database runs.
std::optional<TestDbSettings> FindTestDb();

// What to tell the developer when FindTestDb() finds nothing.
extern const char kNoTestDbMessage[];

}  // namespace test_support

// Fails the current test (it never skips silently) unless a test database
// is running; otherwise declares `var` with its settings.
#define REQUIRE_TEST_DB(var)                                          \
  const auto var##_found = ::test_support::FindTestDb();              \
  if (!var##_found) GTEST_FAIL() << ::test_support::kNoTestDbMessage; \
  const ::test_support::TestDbSettings& var = *var##_found
