// The store stage with products side by side, on a scratch catalogue and
// the back-office fixture: what the whole import cannot show by itself.
#include "pipeline/store.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/orm/advisory_lock.hpp"
#include "support/stderr_capture.hpp"
#include "support/store_fixture.hpp"

namespace pipeline {
namespace {

namespace orm = platform::orm;

class StoreTest : public test_support::StoreFixture {};

// Two imports meet two products in opposite orders, each storing them side
// by side, and each one's first product is slow to take its lock: had the
// second taken its lock first, each import would hold the lock the other
// waits for while waiting for its own first product.
TEST_F(StoreTest, ImportsSideBySideInOppositeOrdersBothEnd) {
  const services::LockWait wait{std::chrono::milliseconds(1),
                                std::chrono::milliseconds(10),
                                std::chrono::seconds(3)};
  const auto slow_first_lock = [this](const std::string& source) {
    services::StoreSeams seams;
    seams.try_lock = [name =
                          services::ProductLock(scratch_->name(), source, {}),
                      slowed = std::make_shared<std::atomic<bool>>(false)](
                         const orm::DB& held, const orm::LockName& lock) {
      if (lock == name && !slowed->exchange(true)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      return orm::TryLock(held, lock);
    };
    return seams;
  };
  const services::ProductService one(db_, wait, slow_first_lock("tarvel_61"));
  const services::ProductService two(db_, wait, slow_first_lock("tarvel_62"));
  const beans::ProductBean a = Goods("61");
  const beans::ProductBean b = Goods("62");
  const auto import = [this](const services::ProductService& service,
                             std::vector<beans::ProductBean> goods) {
    platform::crawl::Politeness politeness(2);
    Store store(service, back_office_, 2, politeness);
    for (beans::ProductBean& bean : goods) EXPECT_TRUE(store.Add(bean));
    store.Close();
    return store.Finish();
  };
  services::ImportTally first, second;
  {
    test_support::StderrCapture quiet;  // each "already stored" line
    std::thread other([&] { second = import(two, {b, a}); });
    first = import(one, {a, b});
    other.join();
  }

  EXPECT_EQ(first.failed + second.failed, 0);
  EXPECT_EQ(first.stored + second.stored, 2);
  EXPECT_EQ(first.already + second.already, 2);
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM product"), "2");
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM product_image"), "4");
}

// One product after another, the store's thread downloads every picture:
// it keeps its connections from one product to the next, so the pictures
// of all of them come over one.
TEST_F(StoreTest, OneAtATimeThePicturesOfEveryProductShareAConnection) {
  const services::ProductService service(db_);
  platform::crawl::Politeness politeness(1);
  Store store(service, back_office_, 1, politeness);
  office_.ClearRecord();
  for (const char* id : {"71", "72", "73"}) EXPECT_TRUE(store.Add(Goods(id)));
  store.Close();
  const services::ImportTally tally = store.Finish();

  EXPECT_EQ(tally.stored, 3);
  EXPECT_EQ(tally.pictures_saved, 6);
  EXPECT_EQ(office_.Requests().size(), 6u);
  EXPECT_EQ(office_.Connections(), 1);
}

}  // namespace
}  // namespace pipeline
