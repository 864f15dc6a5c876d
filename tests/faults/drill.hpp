#pragma once

// What the fault drills share: a fixture shop on the back-office stand-in,
// the real service started on a catalogue of the drill's choosing, and the
// readings taken afterwards (rows, files, console, /proc).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/backoffice.hpp"
#include "support/http_client.hpp"
#include "support/log_lines.hpp"
#include "support/own_mariadb.hpp"
#include "support/scratch_db.hpp"
#include "support/service.hpp"
#include "support/shop.hpp"
#include "support/test_db.hpp"

namespace drill {

using test_support::BackOffice;
using test_support::BackOfficeReply;
using test_support::HttpReply;
using test_support::PictureBytes;
using test_support::ReplyGate;
using test_support::ScratchDb;
using test_support::Service;
using test_support::ServiceOptions;
using test_support::ShopGoods;
using Rows = std::vector<std::string>;

// The shop: `pages` list pages from 121 on, each with `per_page` goods;
// every goods item has a main picture and `gallery` more. Goods ids are
// GoodsId(first) upwards, in list order.
struct ShopShape {
  int pages = 2;
  int per_page = 10;
  int first = 0;
  int gallery = 2;
  size_t picture_bytes = 1000;
  // A list page (121 on) and a goods item whose replies send their headers
  // and then nothing more; -1: none.
  int stalled_page = -1;
  int stalled_goods = -1;
};

// The first goods id of this test program's shop. Stores lock a product
// by its source key on the whole database server, so test programs that
// run at the same time on the shared server keep to goods of their own.
inline int IdBase() {
  static const int base = 1000 + (::getpid() % 1000000) * 1000;
  return base;
}
inline std::string GoodsId(int n) { return std::to_string(IdBase() + n); }
inline std::string Source(int n) { return "tarvel_" + GoodsId(n); }
// Picture `k` (0: the main one) of goods item `n`, below /data/attachment/.
inline std::string PicturePath(int n, int k) {
  return "g" + GoodsId(n) + "/p" + std::to_string(k) + ".jpg";
}

// The drill's shop in its shape. Its pictures can be given a hook of the
// drill's own (to stop the database in the middle of an import, say).
class Shop {
 public:
  Shop(BackOffice& office, ShopShape shape)
      : shop_(office, shape.picture_bytes), shape_(shape) {
    for (int page = 0; page < shape_.pages; ++page) {
      std::vector<ShopGoods> goods;
      for (int i = 0; i < shape_.per_page; ++i) {
        goods.push_back(Goods(shape_.first + page * shape_.per_page + i));
      }
      shop_.Page(121 + page, goods);
    }
    if (shape_.stalled_page >= 0) {
      shop_.OnList(shape_.stalled_page, test_support::StallAfterHeaders);
    }
    if (shape_.stalled_goods >= 0) {
      shop_.OnDetail(GoodsId(shape_.stalled_goods),
                     test_support::StallAfterHeaders);
    }
  }

  // Picture rows a wholly stored product has: the main picture twice (as
  // main and in the gallery) and each other once.
  int rows_per_product() const { return shape_.gallery + 2; }

  // Serves picture `k` of goods `n` through `before`, which runs first on
  // the back office's thread (the download waits for it).
  void OnPicture(int n, int k, std::function<void()> before) {
    shop_.OnPicture(PicturePath(n, k),
                    [before](BackOfficeReply&) { before(); });
  }
  // Picture `k` of goods `n` answers `delay` late; the back office's other
  // replies do not wait for it.
  void SlowPicture(int n, int k, std::chrono::milliseconds delay) {
    shop_.OnPicture(PicturePath(n, k),
                    [delay](BackOfficeReply& reply) { reply.delay = delay; });
  }
  // Picture `k` of goods `n` answers once `gate` has opened; the back
  // office's other replies do not wait for it.
  void HoldPicture(int n, int k, std::shared_ptr<ReplyGate> gate) {
    shop_.OnPicture(PicturePath(n, k),
                    [gate](BackOfficeReply& reply) { reply.gate = gate; });
  }
  // Picture `k` of goods `n` sends its headers and then nothing.
  void StallPicture(int n, int k) {
    shop_.OnPicture(PicturePath(n, k), test_support::StallAfterHeaders);
  }

 private:
  // Goods item `n`. The main picture leads the gallery, as at the real
  // shop; the store recognises the repeat, so each picture is fetched once.
  ShopGoods Goods(int n) const {
    ShopGoods g{.id = GoodsId(n),
                .title = "G" + GoodsId(n),
                .price = "1.00",
                .sub_title = "k",
                .thumb = PicturePath(n, 0)};
    for (int k = 0; k <= shape_.gallery; ++k) {
      g.thumbs.push_back(PicturePath(n, k));
    }
    return g;
  }

  test_support::Shop shop_;
  ShopShape shape_;
};

// The real service on a catalogue, with the readings the drills take.
class DrillTest : public ::testing::Test {
 protected:
  // A drill that failed shows what the service wrote: the lines that tell
  // why are the service's own.
  void TearDown() override {
    if (!HasFailure() || !service_) return;
    auto tail = [](const std::string& text) {
      const std::vector<std::string> lines = test_support::SplitLines(text);
      std::string out;
      for (size_t i = lines.size() > 40 ? lines.size() - 40 : 0;
           i < lines.size(); ++i) {
        out += "  " + lines[i] + "\n";
      }
      return out;
    };
    std::cout << "the service's standard output, its last lines:\n"
              << tail(service_->Stdout())
              << "its standard error, its last lines:\n"
              << tail(service_->Stderr());
  }

  // The shared test server, or `server` when the drill brings its own.
  void MakeCatalogue(std::optional<test_support::TestDbSettings> server = {}) {
    server_ = server ? server : test_support::FindTestDb();
    ASSERT_TRUE(server_) << test_support::kNoTestDbMessage;
    db_ = std::make_unique<ScratchDb>(*server_);
  }

  ServiceOptions Options(std::vector<int> cpus = {0}, int max_open_conns = 10) {
    port_ = test_support::FreePort();
    ServiceOptions o = test_support::ShopServiceOptions(
        office_, port_, test_support::kShopCookie, db_->name());
    o.cpus = std::move(cpus);
    o.max_open_conns = max_open_conns;
    o.server = server_;
    return o;
  }

  void Start(const ServiceOptions& o) {
    service_ = test_support::StartServing(o, &port_);
    ASSERT_TRUE(service_);
  }

  // One import; waits until its summary line is out.
  HttpReply GetData(std::chrono::seconds timeout = std::chrono::seconds(120)) {
    return service_->Import(port_, timeout);
  }
  void WaitForSummaries(size_t n) { service_->WaitForSummaries(n); }

  // The stderr lines without their date and time.
  Rows ErrLines() const { return test_support::LogLines(service_->Stderr()); }
  Rows Summaries() const { return service_->ImportSummaries(); }
  static std::string SummaryOf(int crawled, int stored, int already, int failed,
                               int saved, int pictures_failed) {
    return "import: " + std::to_string(crawled) + " details crawled, " +
           std::to_string(stored) + " products stored, " +
           std::to_string(already) + " already stored, " +
           std::to_string(failed) + " failed, " + std::to_string(saved) +
           " pictures saved, " + std::to_string(pictures_failed) +
           " pictures failed, in *";
  }

  int Count(const std::string& sql) const { return std::stoi(db_->Value(sql)); }
  // Products stored more than once, picture rows whose product is not
  // there, and products whose picture rows are not all there: each one a
  // half-stored product.
  void ExpectNothingHalfStored(int rows_per_product) const {
    EXPECT_EQ(Count("SELECT COUNT(*) - COUNT(DISTINCT source) FROM product"),
              0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM product_image i LEFT JOIN product "
                    "p ON p.id = i.product_id WHERE p.id IS NULL"),
              0);
    EXPECT_THAT(
        db_->Column("SELECT p.source FROM product p LEFT JOIN product_image "
                    "i ON i.product_id = p.id GROUP BY p.id HAVING COUNT(i.id) "
                    "<> " +
                    std::to_string(rows_per_product)),
        ::testing::IsEmpty());
  }

  // Each picture row's file holds its whole picture, and no temporary
  // file of a download is left anywhere below media/.
  void ExpectEveryRowsFileWhole(
      size_t picture_bytes,
      std::vector<std::filesystem::path> roots = {}) const {
    if (roots.empty()) roots.push_back(service_->dir().path());
    for (const std::string& row : db_->Column(
             "SELECT CONCAT(p.source, '|', i.image_url) FROM product_image i "
             "JOIN product p ON p.id = i.product_id")) {
      const size_t bar = row.find('|');
      const std::string goods = row.substr(7, bar - 7);  // after "tarvel_"
      const std::string stored = row.substr(bar + 1);
      const std::string name = stored.substr(stored.rfind('/') + 1);
      const std::string want =
          PictureBytes("g" + goods + "/" + name, picture_bytes);
      bool whole = false;
      for (const auto& root : roots) {
        whole =
            whole || test_support::ReadFile(root / stored.substr(1)) == want;
      }
      EXPECT_TRUE(whole) << stored << " does not hold its whole picture";
    }
    EXPECT_THAT(PartFiles(), ::testing::IsEmpty());
  }
  // POST /data answers at once, whatever an import is doing meanwhile.
  void ExpectPostAnswersAtOnce() const {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(test_support::Fetch(port_, "POST", "/data").status, 201);
    EXPECT_LT(std::chrono::steady_clock::now() - before,
              std::chrono::milliseconds(1000));
  }
  std::vector<std::string> PartFiles() const {
    std::vector<std::string> found;
    std::error_code ec;
    const auto media = service_->dir().path() / "media";
    if (!std::filesystem::exists(media)) return found;
    for (const auto& e :
         std::filesystem::recursive_directory_iterator(media, ec)) {
      if (e.path().filename().string().ends_with(".part")) {
        found.push_back(e.path().string());
      }
    }
    return found;
  }

  std::filesystem::path Media(const std::string& stored) const {
    return service_->dir().path() / stored.substr(1);
  }

  // A drill's own server, when it has one: it goes after the catalogue and
  // the service.
  std::unique_ptr<test_support::OwnMariaDb> own_;
  BackOffice office_;
  std::optional<test_support::TestDbSettings> server_;
  std::unique_ptr<ScratchDb> db_;
  std::unique_ptr<Service> service_;
  int port_ = 0;
};

// From /proc/<pid>/status: resident set in KiB and thread count.
struct ProcessSize {
  long rss_kib = 0;
  int threads = 0;
};
inline ProcessSize SizeOf(pid_t pid) {
  ProcessSize size;
  const std::string status =
      test_support::ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch m;
  if (std::regex_search(status, m, std::regex(R"(VmRSS:\s+(\d+))"))) {
    size.rss_kib = std::stol(m[1].str());
  }
  if (std::regex_search(status, m, std::regex(R"(Threads:\s+(\d+))"))) {
    size.threads = std::stoi(m[1].str());
  }
  return size;
}

}  // namespace drill
