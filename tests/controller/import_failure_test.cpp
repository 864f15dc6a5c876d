// GET /data whose import throws on one of its threads (a crawl lane, a
// picture lane, a store), or cannot start one, the way a worker out of
// memory does: the handler on an in-process server, against the
// back-office fixture and a scratch catalogue, with the import's own seams
// made to fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "controller/controller.hpp"
#include "platform/http/server.hpp"
#include "support/backoffice.hpp"
#include "support/http_client.hpp"
#include "support/log_lines.hpp"
#include "support/scratch_db.hpp"
#include "support/shop.hpp"
#include "support/stderr_capture.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_db.hpp"

namespace {

namespace http = platform::http;
using ::testing::Contains;

// Where a failure is made to happen.
enum class Where { kNowhere, kCrawlLane, kPictureLane, kStore };

// Every file below the pictures directory but the workers' part files.
std::vector<std::string> PartFilesLeft() {
  std::vector<std::string> left;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(
           test_support::MediaRoot() / "media", ec)) {
    if (e.path().filename().string().ends_with(".part")) {
      left.push_back(e.path().string());
    }
  }
  return left;
}

// The handler of GET /data on an in-process server, with the import's
// seams the test sets, against the fixture shop and a scratch catalogue.
class GetDataFailureTest : public ::testing::Test {
 protected:
  static constexpr int kGoods = 30;

  void SetUp() override {
    test_support::MediaRoot();
    found_ = test_support::FindTestDb();
    ASSERT_TRUE(found_) << test_support::kNoTestDbMessage;
    for (int page = 1; page <= 3; ++page) {
      std::vector<test_support::ShopGoods> goods;
      for (int i = 0; i < kGoods / 3; ++i) {
        const std::string id = std::to_string(page * 100 + i);
        goods.push_back({id,
                         "Goods " + id,
                         "1",
                         "",
                         id + "/a.jpg",
                         {id + "/a.jpg", id + "/b.jpg"}});
      }
      shop_.Page(page, goods);
    }
    ::setenv("SHOP_COOKIE", test_support::kShopCookie, 1);
  }
  void TearDown() override {
    StopServing();
    ::unsetenv("SHOP_COOKIE");
    std::filesystem::remove_all(test_support::MediaRoot() / "media");
  }

  // A fresh catalogue, and the handler serving it with `settings` (pages
  // 1 to 3 at `concurrency`) and the store's `seams`.
  void Serve(int concurrency, pipeline::ImportSettings settings,
             services::StoreSeams seams = {}) {
    StopServing();
    db_ = std::make_unique<test_support::ScratchDb>(*found_);
    auto [handle, open_err] =
        platform::orm::Open(db_->Description(), platform::orm::Config());
    ASSERT_FALSE(open_err) << open_err.ToString();
    store_ = std::make_unique<services::ProductService>(
        handle, services::LockWait{}, std::move(seams));
    settings.first_page = 1;
    settings.last_page = 3;
    settings.concurrency = concurrency;
    settings.back_office = office_.Settings();
    controller_ = std::make_unique<controller::Controller>(*store_, settings);
    server_ = std::make_unique<http::Server>();
    server_->Get("/data", [this](http::Context& ctx) {
      return controller_->GetData(ctx);
    });
    io_ = std::make_unique<boost::asio::io_context>(1);
    acceptor_ = std::make_unique<http::Acceptor>(io_->get_executor());
    acceptor_->open(boost::asio::ip::tcp::v4());
    acceptor_->bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_->listen();
    boost::asio::co_spawn(*io_, server_->Serve(*acceptor_),
                          boost::asio::detached);
    serving_ = std::thread([this] { io_->run(); });
  }
  void StopServing() {
    if (!serving_.joinable()) return;
    io_->stop();
    serving_.join();
    // As they would go at the end of a scope that made them in order.
    acceptor_.reset();
    io_.reset();
    server_.reset();
  }
  int port() const { return acceptor_->local_endpoint().port(); }

  // What a failed import must leave: what it stored stays, once each; the
  // rest came with the last import; nothing half-written is left.
  void ExpectEveryProductOnceAndNoPartFile() const {
    EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product"),
              std::to_string(kGoods));
    EXPECT_EQ(db_->Value("SELECT COUNT(DISTINCT source) FROM product"),
              std::to_string(kGoods));
    EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product_image"),
              std::to_string(3 * kGoods));
    EXPECT_THAT(PartFilesLeft(), ::testing::IsEmpty());
  }

  std::optional<test_support::TestDbSettings> found_;
  test_support::BackOffice office_;
  test_support::Shop shop_{office_};
  std::unique_ptr<test_support::ScratchDb> db_;
  std::unique_ptr<services::ProductService> store_;
  std::unique_ptr<controller::Controller> controller_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<boost::asio::io_context> io_;
  std::unique_ptr<http::Acceptor> acceptor_;
  std::thread serving_;
};

TEST_F(GetDataFailureTest,
       AThrowOnAnyThreadEndsTheImportWithA500AndTheWorkerServesOn) {
  std::atomic<Where> fail_at{Where::kNowhere};
  std::atomic<int> reached{0};
  // Throws at the fifth time the failing thread gets there, so that the
  // import is well under way.
  auto maybe_throw = [&](Where here, auto failure) {
    if (fail_at == here && ++reached == 5) throw failure;
  };

  for (int concurrency : {1, 8}) {
    SCOPED_TRACE(concurrency);
    services::StoreSeams seams;
    seams.before_picture = [&](const platform::orm::DB&,
                               const models::ProductImage&) {
      maybe_throw(Where::kStore, 42);
    };
    pipeline::ImportSettings settings;
    settings.detail_seam = [&](platform::crawl::Request&) {
      maybe_throw(Where::kCrawlLane, std::bad_alloc());
    };
    settings.picture_seam = [&](const std::string&) {
      maybe_throw(Where::kPictureLane,
                  std::runtime_error("a picture lane went wrong"));
    };
    ASSERT_NO_FATAL_FAILURE(Serve(concurrency, settings, seams));

    struct Case {
      Where where;
      std::string failure;
    };
    std::vector<Case> cases = {{Where::kCrawlLane, "std::bad_alloc"},
                               {Where::kStore, "unknown exception"}};
    // Nothing is fetched ahead one request at a time.
    if (concurrency > 1) {
      cases.push_back({Where::kPictureLane, "a picture lane went wrong"});
    }
    std::vector<std::string> lines;
    {
      test_support::StderrCapture err_capture;
      // One connection throughout: a failed import never drops it.
      test_support::HttpConnection conn(port());
      for (const Case& c : cases) {
        fail_at = c.where;
        reached = 0;
        ASSERT_TRUE(conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n"));
        const test_support::HttpReply reply = conn.Read();
        EXPECT_EQ(reply.status, 500) << c.failure;
        EXPECT_EQ(reply.body, controller::kImportFailedText) << c.failure;
      }
      fail_at = Where::kNowhere;
      ASSERT_TRUE(conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n"));
      const test_support::HttpReply reply = conn.Read();
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, std::to_string(kGoods));
      lines = err_capture.Lines();
    }
    StopServing();

    for (const Case& c : cases) {
      EXPECT_THAT(lines, Contains("GetData: the import ended with an "
                                  "unexpected failure: " +
                                  c.failure));
    }
    EXPECT_THAT(lines, Contains("事务 panic，已回滚: unknown exception"));
    ExpectEveryProductOnceAndNoPartFile();
    std::filesystem::remove_all(test_support::MediaRoot() / "media");
  }
}

// A thread of the import that cannot be started (no memory for its stack,
// no more threads allowed) fails that import alone, at whichever thread
// of whichever group it happens, once the threads started before it have
// ended: none of them is left behind, and the next import goes through.
TEST_F(GetDataFailureTest, AThreadThatCannotStartEndsTheImportWithA500) {
  struct Place {
    std::string group;
    std::size_t threads;  // in the group at this concurrency
  };
  for (int concurrency : {1, 8}) {
    SCOPED_TRACE(concurrency);
    std::vector<Place> places = {
        {"detail lanes", static_cast<std::size_t>(concurrency)},
        {"store's stations", concurrency > 1 ? 6u : 1u}};
    // Nothing is fetched ahead one request at a time.
    if (concurrency > 1) places.push_back({"picture lanes", 8});

    std::mutex mu;
    std::string failing_group;
    std::size_t failing_thread = 0;
    pipeline::ImportSettings settings;
    settings.thread_seam = [&](std::string_view group, std::size_t k) {
      std::lock_guard lock(mu);
      return group == failing_group && k == failing_thread ? EAGAIN : 0;
    };
    ASSERT_NO_FATAL_FAILURE(Serve(concurrency, settings));

    std::vector<std::string> expected_lines;
    std::vector<std::string> lines;
    {
      test_support::StderrCapture err_capture;
      test_support::HttpConnection conn(port());
      for (const Place& place : places) {
        // The first thread of the group, and its last.
        for (std::size_t k : {std::size_t{0}, place.threads - 1}) {
          SCOPED_TRACE(place.group + " " + std::to_string(k));
          {
            std::lock_guard lock(mu);
            failing_group = place.group;
            failing_thread = k;
          }
          ASSERT_TRUE(conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n"));
          const test_support::HttpReply reply = conn.Read();
          EXPECT_EQ(reply.status, 500);
          EXPECT_EQ(reply.body, controller::kImportFailedText);
          expected_lines.push_back(
              "GetData: the import ended with an unexpected failure: cannot "
              "start thread " +
              std::to_string(k + 1) + " of " + std::to_string(place.threads) +
              " of the " + place.group + ": Resource temporarily unavailable");
        }
      }
      {
        std::lock_guard lock(mu);
        failing_group.clear();
      }
      ASSERT_TRUE(conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n"));
      const test_support::HttpReply reply = conn.Read();
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.body, std::to_string(kGoods));
      lines = err_capture.Lines();
    }
    StopServing();

    for (const std::string& line : expected_lines) {
      EXPECT_THAT(lines, Contains(line));
    }
    ExpectEveryProductOnceAndNoPartFile();
    std::filesystem::remove_all(test_support::MediaRoot() / "media");
  }
}

}  // namespace
