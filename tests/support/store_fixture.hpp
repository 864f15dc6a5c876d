#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "beans/product_bean.hpp"
#include "platform/orm/db.hpp"
#include "support/backoffice.hpp"
#include "support/scratch_db.hpp"
#include "support/shop.hpp"

namespace test_support {

// The working directory that pictures go below: the picture store takes
// it once per process, so every test of a program shares one.
const std::filesystem::path& MediaRoot();

// What a test of the store in the test's own process starts from: the
// shared working directory, a scratch catalogue opened as the service
// opens its own, and the back-office fixture serving the pictures.
class StoreFixture : public ::testing::Test {
 protected:
  // Makes the scratch catalogue; without a test server the test fails.
  void SetUp() override;

  // Goods `id` with a main picture and one more, both served.
  beans::ProductBean Goods(const std::string& id);
  // Every file and directory below the media base, part files too, but
  // not the process's directory of part files itself.
  static std::vector<std::string> MediaEntries();
  int Count(const std::string& table) const;
  static void ClearMedia();

  std::unique_ptr<ScratchDb> scratch_;
  platform::orm::DB db_;
  BackOffice office_;
  Shop shop_{office_};
  // The fixture's back office, as the stores are told of it.
  const settings::BackOffice back_office_ = office_.Settings();
};

}  // namespace test_support
