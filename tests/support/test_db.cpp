/*
 * Collects the test database's settings from environment variables, where unset and empty count
 * the same; host and port decide whether there is a result, and the other fields may come back
 * empty.
 */
#include "support/test_db.hpp"

#include <cstdlib>

namespace test_support {

const char kNoTestDbMessage[] =
    "no test database: run the tests through scripts/test, or start one "
    "with: eval \"$(scripts/dev-db start)\"";

namespace {
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // getenv returns null for an unset variable, and a std::string must not be built from that.
  return value ? value : "";
}
}  // namespace

std::optional<TestDbSettings> FindTestDb() {
  TestDbSettings s;
  s.host = Env("CATALOG_TEST_DB_HOST");
  std::string port = Env("CATALOG_TEST_DB_PORT");
  if (s.host.empty() || port.empty()) return std::nullopt;
  s.port = std::atoi(port.c_str());
  s.user = Env("CATALOG_TEST_DB_USER");
  s.password = Env("CATALOG_TEST_DB_PASSWORD");
  s.name = Env("CATALOG_TEST_DB_NAME");
  s.socket = Env("CATALOG_TEST_DB_SOCKET");
  return s;
}

}  // namespace test_support
