#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "support/backoffice.hpp"
#include "support/scratch_db.hpp"
#include "support/service.hpp"
#include "support/shop.hpp"

namespace test_support {

// What a test of whole imports starts from: the back office with its
// fixture shop, a scratch catalogue on the test server, and the service,
// started against both on a port of its own.
class ImportFixture : public ::testing::Test {
 protected:
  // Makes the scratch catalogue; without a test server the test fails.
  void SetUp() override;

  // Options for the service against office_ and db_ on a fresh port_, with
  // `cookie` as the session cookie (nothing: none set).
  ServiceOptions Options(
      std::optional<std::string> cookie = std::string(kShopCookie));
  // Starts service_ and waits until it serves; a fatal failure otherwise.
  void StartService(const ServiceOptions& o);

  BackOffice office_;
  Shop shop_{office_};
  std::unique_ptr<ScratchDb> db_;
  std::unique_ptr<Service> service_;
  int port_ = 0;
};

}  // namespace test_support
