// GET /data whose import throws on one of its threads (a crawl lane, a
// picture lane, a store), the way a worker out of memory does: the handler
// on an in-process server, against the back-office fixture and a scratch
// catalogue, with the import's own seams made to throw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <new>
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

TEST(GetDataFailure,
     AThrowOnAnyThreadEndsTheImportWithA500AndTheWorkerServesOn) {
  test_support::MediaRoot();
  auto found = test_support::FindTestDb();
  ASSERT_TRUE(found) << test_support::kNoTestDbMessage;
  test_support::BackOffice office;
  office.SetEnvironment();
  test_support::Shop shop(office);
  constexpr int kGoods = 30;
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
    shop.Page(page, goods);
  }
  ::setenv("SHOP_COOKIE", test_support::kShopCookie, 1);

  std::atomic<Where> fail_at{Where::kNowhere};
  std::atomic<int> reached{0};
  // Throws at the fifth time the failing thread gets there, so that the
  // import is well under way.
  auto maybe_throw = [&](Where here, auto failure) {
    if (fail_at == here && ++reached == 5) throw failure;
  };

  for (int concurrency : {1, 8}) {
    SCOPED_TRACE(concurrency);
    test_support::ScratchDb db(*found);
    auto [handle, open_err] =
        platform::orm::Open(db.Description(), platform::orm::Config());
    ASSERT_FALSE(open_err) << open_err.ToString();
    services::StoreSeams seams;
    seams.before_picture = [&](const platform::orm::DB&,
                               const models::ProductImage&) {
      maybe_throw(Where::kStore, 42);
    };
    const services::ProductService store(handle, {}, seams);
    pipeline::ImportSettings settings;
    settings.first_page = 1;
    settings.last_page = 3;
    settings.concurrency = concurrency;
    settings.detail_seam = [&](platform::crawl::Request&) {
      maybe_throw(Where::kCrawlLane, std::bad_alloc());
    };
    settings.picture_seam = [&](const std::string&) {
      maybe_throw(Where::kPictureLane,
                  std::runtime_error("a picture lane went wrong"));
    };
    controller::Controller controller(store, settings);

    http::Server server;
    server.Get("/data", [&controller](http::Context& ctx) {
      return controller.GetData(ctx);
    });
    boost::asio::io_context io{1};
    http::Acceptor acceptor{io.get_executor()};
    acceptor.open(boost::asio::ip::tcp::v4());
    acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor.listen();
    boost::asio::co_spawn(io, server.Serve(acceptor), boost::asio::detached);
    std::thread serving([&io] { io.run(); });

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
      test_support::HttpConnection conn(acceptor.local_endpoint().port());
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
    io.stop();
    serving.join();

    for (const Case& c : cases) {
      EXPECT_THAT(lines, Contains("GetData: the import ended with an "
                                  "unexpected failure: " +
                                  c.failure));
    }
    EXPECT_THAT(lines, Contains("事务 panic，已回滚: unknown exception"));
    // What the failed imports stored stays, once each; the rest came with
    // the last import; nothing half-written is left.
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM product"), std::to_string(kGoods));
    EXPECT_EQ(db.Value("SELECT COUNT(DISTINCT source) FROM product"),
              std::to_string(kGoods));
    EXPECT_EQ(db.Value("SELECT COUNT(*) FROM product_image"),
              std::to_string(3 * kGoods));
    EXPECT_THAT(PartFilesLeft(), ::testing::IsEmpty());
    std::filesystem::remove_all(test_support::MediaRoot() / "media");
  }
  ::unsetenv("SHOP_COOKIE");
}

}  // namespace
