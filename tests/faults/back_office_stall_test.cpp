// The back office sends its headers and then nothing: on a list page and a
// detail (each visit has 10 s), and on a picture (60 s for the whole
// download). Each stall costs its limit once, the import goes on, and the
// worker keeps answering meanwhile.
#include <atomic>
#include <chrono>
#include <thread>

#include "faults/drill.hpp"

namespace drill {
namespace {

using std::chrono::seconds;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class BackOfficeStallTest : public DrillTest {
 protected:
  void SetUp() override { MakeCatalogue(); }

  // Runs one import on a thread of its own; POST /data is asked while it
  // runs, every second, until it ends.
  void ImportWhilePosting(seconds* took) {
    std::atomic<bool> done{false};
    HttpReply reply;
    const auto started = std::chrono::steady_clock::now();
    std::thread import([&] {
      reply = GetData();
      done = true;
    });
    int posts = 0;
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1000));
      if (done) break;
      ExpectPostAnswersAtOnce();
      ++posts;
    }
    import.join();
    *took = std::chrono::duration_cast<seconds>(
        std::chrono::steady_clock::now() - started);
    EXPECT_EQ(reply.status, 200);
    EXPECT_GT(posts, 3);
    body_ = reply.body;
  }
  std::string body_;
};

// The sanitizer builds leave these drills out: each one waits out the
// service's own fixed limits, 10 s a visit and 60 s a picture, which no
// test can shorten in the binary, so there they cost minutes and show
// nothing that the normal build does not. The crawl client's and the
// picture store's tests run the same limits, shortened, under the
// sanitizers too.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SKIP_WHERE_SANITIZED() \
  GTEST_SKIP() << "waits out the service's fixed limits: normal build only"
#else
#define SKIP_WHERE_SANITIZED() static_cast<void>(0)
#endif

TEST_F(BackOfficeStallTest, AListPageAndADetailCostTenSecondsEach) {
  SKIP_WHERE_SANITIZED();
  // Page 121 (goods 0 to 3) stalls, and goods 5 of page 122.
  Shop shop(office_, {.pages = 3,
                      .per_page = 4,
                      .gallery = 1,
                      .stalled_page = 121,
                      .stalled_goods = 5});
  Start(Options({0}));
  seconds took{};
  ImportWhilePosting(&took);
  EXPECT_EQ(body_, "7");
  // Two stalls of 10 s; the bound above them leaves room for a sanitizer
  // build on a loaded machine, while a retry of either would pass it.
  EXPECT_GE(took, seconds(20));
  EXPECT_LT(took, seconds(40));
  const Rows err = ErrLines();
  EXPECT_THAT(err, Contains(HasSubstr("page=121")));
  const std::string detail_5 = "goods_id=" + GoodsId(5);
  EXPECT_THAT(err, Contains(HasSubstr(detail_5)));
  EXPECT_THAT(Summaries(), ElementsAre(SummaryOf(7, 7, 0, 0, 21, 0)));
  // Each stalled address was asked once: no retry doubles the cost.
  int list_121 = 0, details_5 = 0;
  for (const auto& r : office_.Requests()) {
    list_121 += r.target.find("page=121") != std::string::npos;
    details_5 += r.target.find(detail_5) != std::string::npos;
  }
  EXPECT_EQ(list_121, 1);
  EXPECT_EQ(details_5, 1);
  ExpectNothingHalfStored(shop.rows_per_product());
  ExpectEveryRowsFileWhole(1000);
}

// Takes the picture limit of 60 s: the service has no shorter one, and this
// drill is the one that shows the product's transaction surviving it.
TEST_F(BackOfficeStallTest, APictureCostsItsSixtySecondsOnce) {
  SKIP_WHERE_SANITIZED();
  Shop shop(office_, {.pages = 1, .per_page = 3, .gallery = 2});
  shop.StallPicture(1, 1);
  Start(Options({0}));
  seconds took{};
  ImportWhilePosting(&took);
  EXPECT_EQ(body_, "3");
  // Room for a sanitizer build on a loaded machine, below what a second
  // try of the picture would cost.
  EXPECT_GE(took, seconds(60));
  EXPECT_LT(took, seconds(110));
  const Rows err = ErrLines();
  EXPECT_THAT(err, Contains(HasSubstr("保存图片失败: 复制内容失败: ")));
  EXPECT_THAT(Summaries(), ElementsAre(SummaryOf(3, 3, 0, 0, 11, 1)));
  // The product keeps every other picture; the stalled one has no row and
  // no file, not even a part of one.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM product_image"), 11);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM product_image WHERE image_url LIKE "
                  "'%/p1.jpg' AND product_id = (SELECT id FROM product WHERE "
                  "source = '" +
                  Source(1) + "')"),
            0);
  ExpectEveryRowsFileWhole(1000);
}

}  // namespace
}  // namespace drill
