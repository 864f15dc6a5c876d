// Services on the nodes of a Galera cluster: the start-up warning on a node
// whose catalogue lacks the unique key of config/cluster.sql, two services
// on two nodes importing the same goods at once and sharing one media
// directory, and one service while another node leaves and joins again.
// Each drill runs a cluster of its own on loopback; the catalogue is read
// on the last node, which no service of the three-node drills uses, after
// it has caught up with the cluster.
#include "support/galera_cluster.hpp"

#include <signal.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "faults/drill.hpp"
#include "services/init.hpp"

namespace drill {
namespace {

namespace fs = std::filesystem;

std::string ConfigFile(const std::string& name) {
  std::ifstream in(std::string(CATALOG_SOURCE_DIR) + "/config/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What one summary line counted.
struct Counts {
  int crawled = -1, stored = 0, already = 0, failed = 0, saved = 0,
      pictures_failed = 0;
};
Counts Parse(const std::string& summary) {
  static const std::regex line(
      R"(import: (\d+) details crawled, (\d+) products stored, (\d+) already stored, (\d+) failed, (\d+) pictures saved, (\d+) pictures failed, in .*)");
  Counts c;
  std::smatch m;
  if (!std::regex_match(summary, m, line)) return c;
  c.crawled = std::stoi(m[1]);
  c.stored = std::stoi(m[2]);
  c.already = std::stoi(m[3]);
  c.failed = std::stoi(m[4]);
  c.saved = std::stoi(m[5]);
  c.pictures_failed = std::stoi(m[6]);
  return c;
}

class GaleraClusterTest : public DrillTest {
 protected:
  // A cluster of `nodes` nodes and the catalogue on its last one.
  void Form(int nodes) {
    cluster_ = std::make_unique<test_support::GaleraCluster>(nodes);
    ASSERT_TRUE(cluster_->ok());
    // Every reading waits until the node has applied what the cluster
    // committed before it.
    const test_support::TestDbSettings& last = cluster_->settings(nodes - 1);
    ASSERT_TRUE(
        test_support::RootQuery(last.socket, "SET GLOBAL wsrep_sync_wait = 1"));
    MakeCatalogue(last);
    db_->Exec(ConfigFile("indexes.sql"));
  }
  void TearDown() override {
    // The services and the catalogue go while the cluster still runs.
    other_.reset();
    service_.reset();
    db_.reset();
    cluster_.reset();
  }

  // Options for a service on cluster node `node`; the port goes to `port`.
  ServiceOptions OnNode(int node, int& port) {
    port = test_support::FreePort();
    ServiceOptions o = test_support::ShopServiceOptions(
        office_, port, test_support::kShopCookie, db_->name());
    o.cpus = {0, 1};
    o.server = cluster_->settings(node);
    return o;
  }
  void StartOn(int node) {
    ServiceOptions o = OnNode(node, port_);
    Start(o);
  }
  // A second service, on `node`, whose media directory is the first one's.
  void StartOtherOn(int node) {
    ServiceOptions o = OnNode(node, other_port_);
    other_ = std::make_unique<Service>(o);
    fs::create_directories(service_->dir().path() / "media");
    fs::create_symlink(service_->dir().path() / "media",
                       other_->dir().path() / "media");
    ASSERT_TRUE(other_->WaitUntilServing(other_port_)) << other_->Stderr();
  }

  fs::path Library() const {
    return service_->dir().path() / "media/images/goods_library";
  }
  // Files below the shared media directory, and directories there whose
  // name is no stored product's id (or that are empty).
  int Files() const {
    int n = 0;
    std::error_code ec;
    if (!fs::exists(Library())) return 0;
    for (const auto& e : fs::recursive_directory_iterator(Library(), ec)) {
      n += e.is_regular_file() ? 1 : 0;
    }
    return n;
  }
  Rows OrphanDirectories() const {
    const Rows ids = db_->Column("SELECT id FROM product");
    const std::set<std::string> stored(ids.begin(), ids.end());
    Rows orphans;
    std::error_code ec;
    if (!fs::exists(Library())) return orphans;
    for (const auto& e : fs::directory_iterator(Library(), ec)) {
      const std::string name = e.path().filename().string();
      // The workers' directories of part files are no product's.
      if (name.starts_with(".parts-")) continue;
      if (!stored.contains(name) || fs::is_empty(e.path())) {
        orphans.push_back(name);
      }
    }
    return orphans;
  }
  // The stores of both services that lost a conflict so far: the server
  // refused their insert or their commit, or ended their transaction, for
  // the other's row. Each such store ends with one of these lines.
  int Conflicts() const {
    int n = 0;
    for (const Service* s : {service_.get(), other_.get()}) {
      for (const std::string& line : test_support::LogLines(s->Stderr())) {
        const bool ends = line.starts_with("提交事务失败: ") ||
                          line.starts_with("保存商品失败: ");
        const bool conflict =
            line.find("Deadlock found") != std::string::npos ||
            line.find("Duplicate entry") != std::string::npos;
        n += ends && conflict ? 1 : 0;
      }
    }
    return n;
  }
  void Empty() {
    db_->Exec("DELETE FROM product_image; DELETE FROM product");
    std::error_code ec;
    fs::remove_all(Library(), ec);
  }

  std::unique_ptr<test_support::GaleraCluster> cluster_;
  std::unique_ptr<Service> other_;
  int other_port_ = 0;
};

// A single node is a cluster node too; two workers, one line.
TEST_F(GaleraClusterTest, WithoutTheKeyTheStartUpWarnsOnce) {
  ASSERT_NO_FATAL_FAILURE(Form(1));
  StartOn(0);
  EXPECT_THAT(ErrLines(), ::testing::ElementsAre(services::kClusterKeyWarning));
  service_.reset();

  db_->Exec(ConfigFile("cluster.sql"));
  StartOn(0);
  EXPECT_THAT(ErrLines(), ::testing::IsEmpty());
}

TEST_F(GaleraClusterTest, TwoServicesOnTwoNodesStoreEachProductOnce) {
  constexpr int kGoods = 34;
  ASSERT_NO_FATAL_FAILURE(Form(3));
  Shop shop(office_, {.pages = 2, .per_page = 17, .gallery = 2});
  const int rows = kGoods * shop.rows_per_product();
  db_->Exec(ConfigFile("cluster.sql"));
  StartOn(0);
  StartOtherOn(1);

  int conflicts_before = 0;
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Empty();
    auto first = std::async(std::launch::async, [this] { return GetData(); });
    HttpReply second = other_->Import(other_port_);
    HttpReply one = first.get();
    EXPECT_EQ(one.body, std::to_string(kGoods));
    EXPECT_EQ(second.body, std::to_string(kGoods));

    EXPECT_EQ(Count("SELECT COUNT(*) FROM product"), kGoods);
    ExpectNothingHalfStored(shop.rows_per_product());
    // Each product's rows are one store's: no picture twice.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM product_image"), rows);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM (SELECT product_id, image_url, "
                    "is_main FROM product_image GROUP BY 1, 2, 3 HAVING "
                    "COUNT(*) > 1) twice"),
              0);
    EXPECT_EQ(Files(),
              Count("SELECT COUNT(DISTINCT image_url) FROM product_image"));
    EXPECT_THAT(OrphanDirectories(), ::testing::IsEmpty());
    ExpectEveryRowsFileWhole(1000);

    const Counts a = Parse(Summaries().back());
    const Counts b = Parse(other_->ImportSummaries().back());
    EXPECT_EQ(a.crawled, kGoods);
    EXPECT_EQ(b.crawled, kGoods);
    EXPECT_EQ(a.stored + b.stored, kGoods);
    EXPECT_EQ(a.already + b.already, kGoods);
    EXPECT_EQ(a.failed + b.failed, 0)
        << "first service:\n"
        << service_->Stderr() << "second service:\n"
        << other_->Stderr();
    EXPECT_EQ(a.saved + b.saved, rows);
    EXPECT_EQ(a.pictures_failed + b.pictures_failed, 0);
    const int conflicts = Conflicts() - conflicts_before;
    conflicts_before += conflicts;
    std::cout << "round " << round << ": " << a.stored << " + " << b.stored
              << " stored, " << a.already << " + " << b.already
              << " already stored, " << conflicts << " conflicts\n";
  }
}

// A worker killed while its stores have pictures in place: the next start
// on the same node and in the same working directory asks the cluster
// which of them committed, and removes the rest.
TEST_F(GaleraClusterTest, AStartAfterAKilledWorkerLeavesNoFileWithoutItsRow) {
  constexpr int kGoods = 20;
  ASSERT_NO_FATAL_FAILURE(Form(3));
  Shop shop(office_, {.pages = 1, .per_page = kGoods, .gallery = 2});
  for (int n = 0; n < kGoods; ++n) {
    shop.SlowPicture(n, 2, std::chrono::milliseconds(400));
  }
  db_->Exec(ConfigFile("cluster.sql"));
  ServiceOptions o = OnNode(0, port_);
  o.env["SHOP_CONCURRENCY"] = "8";
  Start(o);
  test_support::HttpConnection conn(port_);
  conn.Send("GET /data HTTP/1.1\r\nHost: x\r\n\r\n");
  const auto files_without_rows = [this] {
    return Files() -
           Count("SELECT COUNT(DISTINCT image_url) FROM product_image");
  };
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (files_without_rows() < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(files_without_rows(), 2) << "no stores under way";
  ::kill(service_->ChildPids().at(0), SIGKILL);
  ASSERT_TRUE(service_->WaitForExit());

  std::unique_ptr<Service> killed = std::move(service_);
  o = OnNode(0, port_);
  o.env["SHOP_CONCURRENCY"] = "8";
  o.work_dir = &killed->dir();
  Start(o);
  EXPECT_EQ(GetData().body, std::to_string(kGoods));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM product"), kGoods);
  ExpectNothingHalfStored(shop.rows_per_product());
  EXPECT_EQ(files_without_rows(), 0);
  EXPECT_THAT(OrphanDirectories(), ::testing::IsEmpty());
  ExpectEveryRowsFileWhole(1000);
  service_.reset();  // before the working directory it shares
}

TEST_F(GaleraClusterTest, ANodeThatLeavesAndJoinsMidImportLosesNothing) {
  constexpr int kGoods = 20;
  ASSERT_NO_FATAL_FAILURE(Form(3));
  Shop shop(office_, {.pages = 1, .per_page = kGoods, .gallery = 2});
  db_->Exec(ConfigFile("cluster.sql"));
  // Node 2 leaves while product 3 stores its pictures and is back before
  // product 12 does; the service, on node 1, imports on meanwhile.
  std::promise<void> rejoined;
  std::future<void> back = rejoined.get_future();
  std::thread restart;
  std::atomic<bool> stopping{false};
  shop.OnPicture(3, 1, [&] {
    if (stopping.exchange(true)) return;
    restart = std::thread([&] {
      cluster_->Stop(1);
      EXPECT_TRUE(cluster_->Start(1));
      rejoined.set_value();
    });
  });
  shop.OnPicture(12, 1, [&back] {
    EXPECT_EQ(back.wait_for(std::chrono::seconds(150)),
              std::future_status::ready);
  });
  StartOn(0);

  HttpReply reply = GetData(std::chrono::seconds(240));
  if (restart.joinable()) restart.join();
  EXPECT_EQ(reply.body, std::to_string(kGoods));
  EXPECT_THAT(Summaries(),
              ::testing::ElementsAre(SummaryOf(
                  kGoods, kGoods, 0, 0, kGoods * shop.rows_per_product(), 0)));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM product"), kGoods);
  ExpectNothingHalfStored(shop.rows_per_product());
  ExpectEveryRowsFileWhole(1000);
  // The node that came back holds every product too, once it has applied
  // what it was sent.
  const std::string count_on_node =
      "SELECT COUNT(DISTINCT source) FROM `" + db_->name() + "`.product";
  std::optional<std::string> on_node;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    on_node =
        test_support::RootQuery(cluster_->settings(1).socket, count_on_node);
  } while (on_node != std::to_string(kGoods) &&
           std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(on_node, std::to_string(kGoods));
}

}  // namespace
}  // namespace drill
