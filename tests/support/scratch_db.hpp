#pragma once

#include <string>
#include <vector>

#include "platform/orm/description.hpp"
#include "support/test_db.hpp"

namespace test_support {

// What MySQL's HEX() gives for `bytes`: compares stored texts byte for
// byte, whatever they hold.
std::string Hex(const std::string& bytes);

// A database of its own on the test server, made from config/schema.sql
// with a name no other test process uses, and dropped when the object
// goes; so test programs that run at the same time never see each other's
// rows.
class ScratchDb {
 public:
  explicit ScratchDb(const TestDbSettings& server);
  ~ScratchDb();
  ScratchDb(const ScratchDb&) = delete;
  ScratchDb& operator=(const ScratchDb&) = delete;

  const std::string& name() const { return name_; }
  // The test server the scratch database is on, and its account.
  const TestDbSettings& server() const { return server_; }
  // The connection description of the scratch database, as the service
  // asks for its own (it holds the test account's password).
  platform::orm::Description Description() const;

  // Runs `sql` on an administrative connection of its own (on the scratch
  // database); a failure fails the current test.
  void Exec(const std::string& sql) const;
  // The first column of each row of `sql`.
  std::vector<std::string> Column(const std::string& sql) const;
  // The first column of the first row of `sql`, "" without rows.
  std::string Value(const std::string& sql) const;

 private:
  TestDbSettings server_;
  std::string name_;
};

}  // namespace test_support
