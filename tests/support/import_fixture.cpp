/*
 * Prepares a test's surroundings in a fixed order: SetUp makes the scratch catalogue, Options
 * picks a port and names that catalogue, and StartService launches the service with the result.
 */
#include "support/import_fixture.hpp"

#include <utility>

#include "support/http_client.hpp"
#include "support/test_db.hpp"

namespace test_support {

void ImportFixture::SetUp() {
  auto found = FindTestDb();
  ASSERT_TRUE(found) << kNoTestDbMessage;
  db_ = std::make_unique<ScratchDb>(*found);
}

ServiceOptions ImportFixture::Options(std::optional<std::string> cookie) {
  port_ = FreePort();
  return ShopServiceOptions(office_, port_, std::move(cookie), db_->name());
}

void ImportFixture::StartService(const ServiceOptions& o) {
  service_ = StartServing(o, &port_);
  ASSERT_TRUE(service_);
}

}  // namespace test_support
