// A back office that sends huge details costs a worker what the catalogue
// can use of them, not what was sent: driven through the binary with
// details holding millions of empty picture entries, and with sub-titles
// of megabytes, the worker's peak memory stays small, the first are stored,
// and the second are counted and kept to their first 4 KiB until their
// inserts fail, one line each, with none of their pictures fetched.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "support/import_fixture.hpp"
#include "support/log_lines.hpp"
#include "support/temp_dir.hpp"

namespace {

using test_support::BackOfficeReply;
using test_support::HttpReply;
using test_support::ShopGoods;
using ::testing::ElementsAre;

// The peak resident set of process `pid` so far, in KiB (0 when unknown).
long PeakRssKib(pid_t pid) {
  const std::string status =
      test_support::ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (!std::regex_search(status, m, std::regex(R"(VmHWM:\s+(\d+) kB)"))) {
    return 0;
  }
  return std::stol(m[1]);
}

// Enough bombs of each kind that a worker which kept them (10 MB each)
// would stand out against the bound many times over.
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer keeps freed memory in quarantine, and its shadow on top:
// the bound there only tells a crawl that kept every reply in gigabytes
// from one that does not, and the normal build holds the tight one. Reading
// a detail of 10 MB takes it a second or so, so it reads a few of each
// kind: enough to run every path of a huge detail under its checks.
constexpr long kPeakLimitKib = 512 * 1024;
constexpr int kManyPictureDetails = 2;
constexpr int kLongTexts = 3;
#else
constexpr long kPeakLimitKib = 64 * 1024;
constexpr int kManyPictureDetails = 10;
constexpr int kLongTexts = 20;
#endif

class HugeDetailsTest : public test_support::ImportFixture {};

TEST_F(HugeDetailsTest, AWorkerKeepsWhatItCanUseOfEachDetail) {
  // 3.4 million empty entries before the one real picture: 10.2 MB.
  std::string empties;
  for (int i = 0; i < 3'400'000; ++i) empties += R"("",)";
  // 9 MiB of keywords.
  std::string long_keywords;
  while (long_keywords.size() < (9u << 20)) long_keywords += "kw ";

  std::vector<ShopGoods> many_pictures;
  for (int i = 0; i < kManyPictureDetails; ++i) {
    const std::string id = std::to_string(1000 + i);
    const std::string picture = "big/" + id + ".jpg";
    many_pictures.push_back(
        {.id = id, .title = "Huge " + id, .thumbs = {picture}});
    shop_.OnDetail(id, [id, picture, &empties](BackOfficeReply& reply) {
      reply.body = R"({"error":0,"goods":{"id":")" + id +
                   R"(","title":"Huge )" + id +
                   R"(","price":"1","category":"c","thumbs":[)" + empties +
                   R"(")" + picture + R"("]}})";
    });
  }
  shop_.Page(121, many_pictures);
  std::vector<ShopGoods> long_texts;
  for (int i = 0; i < kLongTexts; ++i) {
    const std::string id = std::to_string(2000 + i);
    long_texts.push_back(
        {.id = id, .title = "Long " + id, .thumbs = {"x.jpg"}});
    shop_.OnDetail(id, [id, &long_keywords](BackOfficeReply& reply) {
      reply.body = R"({"error":0,"goods":{"id":")" + id +
                   R"(","title":"Long","thumbs":["x.jpg"],"sub_title":")" +
                   long_keywords + R"("}})";
    });
  }
  shop_.Page(122, long_texts);

  StartService(Options());
  const std::vector<pid_t> workers = service_->ChildPids();
  ASSERT_EQ(workers.size(), 1u);
  const HttpReply reply = service_->Import(port_, std::chrono::seconds(300));
  ASSERT_EQ(reply.status, 200) << service_->Stderr().substr(0, 2000);
  const int details = kManyPictureDetails + kLongTexts;
  EXPECT_EQ(reply.body, std::to_string(details));
  const long peak_kib = PeakRssKib(workers[0]);
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, kPeakLimitKib) << "peak " << peak_kib << " KiB";
  RecordProperty("worker_peak_rss_kib", std::to_string(peak_kib));

  const std::string stored = std::to_string(kManyPictureDetails);
  EXPECT_THAT(
      service_->ImportSummaries(),
      ElementsAre("import: " + std::to_string(details) + " details crawled, " +
                  stored + " products stored, 0 already stored, " +
                  std::to_string(kLongTexts) + " failed, " + stored +
                  " pictures saved, 0 pictures failed, in *"));
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product_image"), stored);
  EXPECT_EQ(db_->Value("SELECT COUNT(*) FROM product WHERE source LIKE "
                       "'tarvel_2%'"),
            "0");
  int refused = 0;
  for (const std::string& line : test_support::LogLines(service_->Stderr())) {
    refused += line ==
               "保存商品失败: Error 1406 (22001): Data too long for column "
               "'keywords' at row 1";
  }
  EXPECT_EQ(refused, kLongTexts);
  for (const auto& r : office_.Requests()) {
    EXPECT_NE(r.path, "/data/attachment/x.jpg");
  }
}

// A list page that lists far more goods than a page holds fails as an
// unreadable page does, before a single detail of it is asked for: a
// worker's memory does not grow with what a page lists.
TEST_F(HugeDetailsTest, AListPageOfTooManyIdsFailsAloneInBoundedMemory) {
  std::string list = R"({"error":0,"list":[)";
  for (int i = 0; i < 200'000; ++i) {
    if (i > 0) list += ',';
    list += R"({"id":")" + std::to_string(100'000 + i) + R"("})";
  }
  list += "]}";
  shop_.OnList(121, [&list](BackOfficeReply& reply) { reply.body = list; });
  shop_.Page(122, {{.id = "1", .title = "Goods 1", .thumbs = {"1.jpg"}},
                   {.id = "2", .title = "Goods 2", .thumbs = {"2.jpg"}}});

  StartService(Options());
  const std::vector<pid_t> workers = service_->ChildPids();
  ASSERT_EQ(workers.size(), 1u);
  const HttpReply reply = service_->Import(port_);
  ASSERT_EQ(reply.status, 200) << service_->Stderr().substr(0, 2000);
  EXPECT_EQ(reply.body, "2");
  const long peak_kib = PeakRssKib(workers[0]);
  EXPECT_GT(peak_kib, 0);
  EXPECT_LT(peak_kib, kPeakLimitKib) << "peak " << peak_kib << " KiB";
  RecordProperty("worker_peak_rss_kib", std::to_string(peak_kib));

  EXPECT_THAT(test_support::LogLines(service_->Stderr()),
              ::testing::Contains(
                  "解析商品ID失败: the page lists more than 1000 goods ids"));
  EXPECT_THAT(service_->Stdout(),
              ::testing::HasSubstr("import: 1 of 67 list pages and 0 details "
                                   "could not be read\n"));
  for (const auto& r : office_.Requests()) {
    EXPECT_EQ(r.QueryValue("goods_id").value_or("1").size(), 1u) << r.path;
  }
}

}  // namespace
