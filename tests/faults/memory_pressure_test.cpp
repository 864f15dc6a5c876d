// A worker whose address space runs short (RLIMIT_AS) while imports with
// 64 requests at once run side by side: every import answers, 200 or 500,
// and the worker serves on. Driven through the binary, one worker on one
// CPU, as a memory-capped container would run it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.hpp"
#include "support/import_fixture.hpp"

namespace {

using test_support::HttpConnection;
using test_support::HttpReply;
using test_support::ShopGoods;
using ::testing::AnyOf;
using ::testing::Each;
using ::testing::Eq;
using ::testing::HasSubstr;
using ::testing::Not;

class MemoryPressureTest : public test_support::ImportFixture {};

// One GET /data on a connection of its own; status 0 when the connection
// ended without a reply.
int ImportStatus(int port) {
  HttpConnection conn(port);
  if (!conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n")) return 0;
  return conn.Read(false, std::chrono::seconds(120)).status;
}

TEST_F(MemoryPressureTest, EveryImportAnswersAndTheWorkerServesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve terabytes of address space for "
                  "their shadow memory: no RLIMIT_AS leaves a worker room "
                  "to start";
#endif
  // 100 goods with three pictures each.
  for (int page = 121; page < 126; ++page) {
    std::vector<ShopGoods> goods;
    for (int i = 0; i < 20; ++i) {
      const std::string id = std::to_string(page * 100 + i);
      goods.push_back(
          {.id = id,
           .title = "Goods " + id,
           .thumb = id + "/0.jpg",
           .thumbs = {id + "/0.jpg", id + "/1.jpg", id + "/2.jpg"}});
    }
    shop_.Page(page, goods);
  }
  constexpr int kImportsAtOnce = 8;
  for (std::uint64_t gib : {2, 4, 8, 12}) {
    SCOPED_TRACE(std::to_string(gib) + " GiB");
    test_support::ServiceOptions options = Options();
    options.env["SHOP_CONCURRENCY"] = "64";
    options.max_open_conns = 30;
    options.address_space_bytes = gib << 30;
    ASSERT_NO_FATAL_FAILURE(StartService(options));

    std::vector<int> statuses(kImportsAtOnce);
    std::vector<std::thread> imports;
    for (int i = 0; i < kImportsAtOnce; ++i) {
      imports.emplace_back([&, i] { statuses[i] = ImportStatus(port_); });
    }
    for (std::thread& import : imports) import.join();
    EXPECT_THAT(statuses, Each(AnyOf(Eq(200), Eq(500))));

    EXPECT_EQ(test_support::Fetch(port_, "POST", "/data").status, 201);
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n"));
    const HttpReply reply = conn.Read(false, std::chrono::seconds(120));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "100");
    EXPECT_THAT(service_->Stderr(), Not(HasSubstr("terminate called")));
    EXPECT_THAT(service_->Stderr(), Not(HasSubstr("signal: ")));
  }
}

}  // namespace
