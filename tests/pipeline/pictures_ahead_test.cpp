// Which pictures are fetched ahead of their store, and when: one picture
// lane, the real downloads from the back-office fixture, real part files
// and pictures. A lane takes its jobs in product order, and decides on its
// next job in the same hold of its lock as it hands over the last, so the
// order in which it begins downloads, and a Take right after the picture
// before, show what it left alone.
#include "pipeline/pictures_ahead.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "models/product.gen.hpp"
#include "platform/crawl/politeness.hpp"
#include "platform/log/lines.hpp"
#include "support/backoffice.hpp"
#include "support/shop.hpp"
#include "support/store_fixture.hpp"
#include "support/temp_dir.hpp"
#include "util/image.hpp"
#include "util/placed_pictures.hpp"

namespace pipeline {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What the picture lanes begin, in order: each download's address as a
// lane starts it. A download it holds waits there until released; one it
// fails throws.
class LaneLog {
 public:
  PicturesAhead::Seam Seam() {
    return [this](const std::string& url) { Begin(url); };
  }
  void HoldAt(std::string url) {
    std::lock_guard lock(mu_);
    hold_ = std::move(url);
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      hold_.clear();
    }
    changed_.notify_all();
  }
  // Forgets what it saw and was told, for lanes of their own.
  void Clear() {
    std::lock_guard lock(mu_);
    begun_.clear();
    failures_.clear();
    hold_.clear();
    fail_.clear();
  }
  void FailAt(std::string url) {
    std::lock_guard lock(mu_);
    fail_ = std::move(url);
  }
  void WaitUntilBegun(const std::string& url) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] {
      return std::find(begun_.begin(), begun_.end(), url) != begun_.end();
    });
  }
  std::vector<std::string> Begun() {
    std::lock_guard lock(mu_);
    return begun_;
  }

  // What the lanes hand to the import.
  std::function<void(std::exception_ptr)> OnFailure() {
    return [this](std::exception_ptr failure) {
      std::string what;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        what = e.what();
      }
      {
        std::lock_guard lock(mu_);
        failures_.push_back(what);
      }
      changed_.notify_all();
    };
  }
  std::vector<std::string> WaitForFailures() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return !failures_.empty(); });
    return failures_;
  }

 private:
  void Begin(const std::string& url) {
    std::unique_lock lock(mu_);
    begun_.push_back(url);
    changed_.notify_all();
    if (url == fail_) throw std::runtime_error("a picture lane went wrong");
    changed_.wait(lock, [&] { return url != hold_; });
  }

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> begun_;
  std::vector<std::string> failures_;
  std::string hold_;
  std::string fail_;
};

class PicturesAheadTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::MediaRoot(); }
  void TearDown() override { Reset(); }

  // No lanes, and no pictures.
  void Reset() {
    log_.Release();
    ahead_.reset();
    log_.Clear();
    fs::remove_all(test_support::MediaRoot() / "media");
  }

  // The picture lanes, one of them.
  PicturesAhead& Ahead() {
    ahead_.emplace(back_office_, 1, politeness_, log_.OnFailure(), log_.Seam());
    return *ahead_;
  }

  // The path below the attachments of product `k`'s picture, which is
  // named after it; and its address.
  static std::string Path(std::size_t k) {
    return std::to_string(k) + "/" + std::to_string(k) + ".jpg";
  }
  std::string Url(const std::string& path) const {
    return "http://" + office_.host() + "/data/attachment/" + path;
  }
  std::string Url(std::size_t k) const { return Url(Path(k)); }

  // Product `k` with its picture, served.
  beans::ProductBean Goods(std::size_t k) {
    shop_.Picture(Path(k), "picture " + std::to_string(k));
    beans::ProductBean bean;
    bean.Source = "g" + std::to_string(k);
    bean.Name = "Goods " + std::to_string(k);
    bean.Barcode = "B" + std::to_string(k);
    bean.Thumb = Path(k);
    return bean;
  }
  // `bean` as the store stage hands it over.
  beans::ProductRecords Converted(const beans::ProductBean& bean) const {
    return beans::ConvertProduct(bean, back_office_.host);
  }
  // Products 0 to `count` - 1 added.
  void AddGoods(std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) ahead_->Add(k, Converted(Goods(k)));
  }

  // Picture `path` of product `k` saved as its store saves it: the file's
  // content, or the failure.
  std::string Save(std::size_t k, const std::string& path) {
    const std::string id = std::to_string(k);
    util::PlacedPictures placed({"catalog", "tarvel_g" + id, k + 1, 1});
    platform::log::Lines lines;
    const std::string name = path.substr(path.rfind('/') + 1);
    auto [stored, err] =
        PicturesFor(*ahead_, k)
            .Save(Url(path), "/media/images/goods_library/" + id + "/", name,
                  placed, lines);
    placed.Keep();
    if (err) return "failed: " + err.ToString();
    return test_support::ReadFile(test_support::MediaRoot() / stored.substr(1));
  }
  std::string Save(std::size_t k) { return Save(k, Path(k)); }

  // The part files of downloads fetched and not yet placed or dropped.
  static std::vector<std::string> PartFiles() {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(
             test_support::MediaRoot() / "media", ec)) {
      const std::string name = e.path().filename().string();
      if (name.ends_with(".part")) found.push_back(name);
    }
    return found;
  }
  // How many requests the back office got for picture `path`.
  int Requests(const std::string& path) const {
    const std::vector<test_support::BackOfficeRequest> all = office_.Requests();
    return static_cast<int>(std::count_if(
        all.begin(), all.end(),
        [&](const auto& r) { return r.path == "/data/attachment/" + path; }));
  }

  test_support::BackOffice office_;
  test_support::Shop shop_{office_};
  const settings::BackOffice back_office_ = office_.Settings();
  platform::crawl::Politeness politeness_{2};
  LaneLog log_;
  std::optional<PicturesAhead> ahead_;
};

// A product whose pictures the lanes could not place as its store would,
// or whose insert is bound to fail, is passed over; the next one is not.
TEST_F(PicturesAheadTest, NothingIsFetchedAheadOfAProductItCannotStoreAsIs) {
  const struct {
    const char* what;
    std::function<void(beans::ProductBean&)> make;
  } cases[] = {
      {"two addresses that want one file name",
       [](beans::ProductBean& bean) { bean.ImageList = {"other/1.jpg"}; }},
      {"a title longer than its column",
       [](beans::ProductBean& bean) {
         bean.Name = std::string(models::Product::kNameWidth + 1, 'T');
       }},
  };
  shop_.Picture("other/1.jpg", "another picture 1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PicturesAhead& ahead = Ahead();
    beans::ProductBean odd = Goods(1);
    c.make(odd);
    ahead.Add(0, Converted(Goods(0)));
    ahead.Add(1, Converted(odd));
    ahead.Add(2, Converted(Goods(2)));

    ahead.Wanted(0);
    log_.WaitUntilBegun(Url(0));
    EXPECT_EQ(Save(0), "picture 0");
    ahead.Ended(0, true);
    log_.WaitUntilBegun(Url(2));
    EXPECT_THAT(log_.Begun(), ElementsAre(Url(0), Url(2)));
    // Its store downloads its pictures at their turn.
    ahead.Wanted(1);
    EXPECT_EQ(Save(1), "picture 1");
    Reset();
  }
}

// Nothing is fetched for a stored product or after it until a product goes
// in again: a repeated import asks for no picture it does not store.
TEST_F(PicturesAheadTest, AfterAStoredProductNothingIsFetchedUntilOneGoesIn) {
  PicturesAhead& ahead = Ahead();
  AddGoods(5);
  // 0 is stored already, and nothing is fetched for it.
  ahead.Ended(0, false);
  ahead.Wanted(1);
  log_.WaitUntilBegun(Url(1));
  EXPECT_THAT(log_.Begun(), ElementsAre(Url(1)));
  EXPECT_EQ(Save(1), "picture 1");

  // 1 went in: 2 and 3 are fetched ahead, and 3 is under way when 2 turns
  // out to be stored.
  log_.HoldAt(Url(3));
  ahead.Ended(1, true);
  log_.WaitUntilBegun(Url(3));
  ahead.Ended(2, false);
  EXPECT_THAT(PartFiles(), IsEmpty());  // 2's went with it
  ahead.Wanted(3);
  log_.Release();
  EXPECT_EQ(Save(3), "picture 3");
  // 4 is left alone while 3 is stored: no lane has begun it, and its store
  // downloads it at its turn.
  util::FetchedImage none;
  EXPECT_FALSE(ahead.Take(4, Url(4), none));
  ahead.Wanted(4);
  EXPECT_EQ(Save(4), "picture 4");

  // 3 went in: what comes next is fetched ahead again.
  ahead.Ended(3, true);
  ahead.Add(5, Converted(Goods(5)));
  log_.WaitUntilBegun(Url(5));
  EXPECT_THAT(log_.Begun(), ElementsAre(Url(1), Url(2), Url(3), Url(5)));
  ahead_.reset();
  EXPECT_THAT(PartFiles(), IsEmpty());
}

// While products go in new, the pictures of at most kProductsAhead
// products after the one stored are fetched, and the window moves on with
// the store.
TEST_F(PicturesAheadTest, AtMostTheWindowOfProductsAheadIsFetched) {
  constexpr std::size_t kLast = PicturesAhead::kProductsAhead + 1;
  PicturesAhead& ahead = Ahead();
  AddGoods(kLast);
  beans::ProductBean last = Goods(kLast);
  last.ImageList = {"more/" + std::to_string(kLast) + "b.jpg"};
  shop_.Picture(last.ImageList[0], "more of the last");
  ahead.Add(kLast, Converted(last));

  ahead.Wanted(0);
  log_.WaitUntilBegun(Url(0));
  EXPECT_EQ(Save(0), "picture 0");
  ahead.Ended(0, true);
  log_.WaitUntilBegun(Url(kLast - 1));
  EXPECT_EQ(Save(kLast - 1), "picture " + std::to_string(kLast - 1));
  // The last is one past the window: its first picture is its store's.
  EXPECT_EQ(Save(kLast), "picture " + std::to_string(kLast));
  ahead.Ended(1, true);
  log_.WaitUntilBegun(Url(last.ImageList[0]));
  std::vector<std::string> expected;
  for (std::size_t k = 0; k < kLast; ++k) expected.push_back(Url(k));
  expected.push_back(Url(last.ImageList[0]));
  EXPECT_EQ(log_.Begun(), expected);
}

// A lane that throws hands its failure to the import and stops the lanes;
// what it was fetching, and what it had not begun, the stores download
// themselves at their turn.
TEST_F(PicturesAheadTest, ALaneThatThrowsStopsAndTheStoresFetchTheRest) {
  log_.FailAt(Url(1));
  PicturesAhead& ahead = Ahead();
  AddGoods(3);
  ahead.Wanted(2);
  EXPECT_THAT(log_.WaitForFailures(), ElementsAre("a picture lane went wrong"));
  EXPECT_EQ(Save(0), "picture 0");
  EXPECT_EQ(Save(1), "picture 1");
  EXPECT_EQ(Save(2), "picture 2");
  for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(Requests(Path(k)), 1) << k;
  EXPECT_THAT(log_.Begun(), ElementsAre(Url(0), Url(1)));
  ahead_.reset();
  EXPECT_THAT(log_.WaitForFailures(), ElementsAre("a picture lane went wrong"));
}

}  // namespace
}  // namespace pipeline
