// crawl-bench: times the crawl of an import against a local back office.
//
//   crawl-bench sample DIR   writes sample content for backoffice-fixture:
//                            list pages 121..187 of 20 goods each, goods id
//                            page*100+i, and one detail per goods item
//   crawl-bench crawl        crawls pages 121..187 of SHOP_HOST (trusting
//                            SHOP_CA_FILE) and prints, on standard error,
//                            "details N wall S cpu S" (cpu: user+sys)
//
// The crawl's own progress lines go to standard output; bench/crawl/run
// sends them to /dev/null.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "colly_service/tarvel_colly_service.hpp"
#include "settings/settings.hpp"

namespace {

constexpr int kFirstPage = 121;
constexpr int kLastPage = 187;
constexpr int kPageSize = 20;

void WriteText(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// A detail of the size and shape the back office sends.
std::string Detail(const std::string& id) {
  std::string pictures;
  for (int i = 0; i < 5; ++i) {
    if (i > 0) pictures += ',';
    pictures +=
        "\"images/355/2024/06/" + id + "_" + std::to_string(i) + ".jpg\"";
  }
  return R"({"error":0,"message":"","goods":{"id":")" + id +
         R"(","title":"夏季新款纯棉短袖T恤 )" + id + R"(","goods_code":"69)" +
         id +
         R"(","category":"服装","price":"59.90","sub_title":"纯棉 透气 夏季 男女同款",)"
         R"("thumb":"images/355/2024/06/)" +
         id + R"(_0.jpg","thumbs":[)" + pictures + R"(],"content":")" +
         std::string(1500, 'x') + R"(","status":1,"stock":120}})";
}

int Sample(const std::filesystem::path& dir) {
  for (int page = kFirstPage; page <= kLastPage; ++page) {
    std::string list = R"({"error":0,"total":1340,"list":[)";
    for (int i = 0; i < kPageSize; ++i) {
      std::string id = std::to_string(page * 100 + i);
      if (i > 0) list += ',';
      list += R"({"id":")" + id + R"(","title":"goods )" + id + R"("})";
      WriteText(dir / "detail" / (id + ".json"), Detail(id));
    }
    WriteText(dir / "list" / (std::to_string(page) + ".json"), list + "]}");
  }
  return 0;
}

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

int Crawl() {
  auto [settings, err] = settings::FromEnvironment();
  if (err) {
    std::fprintf(stderr, "%s\n", err.ToString().c_str());
    return 2;
  }
  colly_service::TarvelCollyService service(settings.back_office);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  platform::crawl::Politeness one_at_a_time(1);
  colly_service::CrawlSettings crawl_settings;
  crawl_settings.politeness = &one_at_a_time;
  std::size_t details = 0;
  (void)service.StartCrawlProduct(
      "PHPSESSID=benchbenchbenchbenchbench1; shopId=355", kFirstPage, kLastPage,
      crawl_settings, [&details](colly_service::CrawlStep step) {
        step.lines.WriteOut();
        details += step.detail.has_value();
        return true;
      });
  std::chrono::duration<double> wall = std::chrono::steady_clock::now() - start;
  getrusage(RUSAGE_SELF, &after);
  double cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) +
               Seconds(after.ru_stime) - Seconds(before.ru_stime);
  std::fprintf(stderr, "details %zu wall %.3f cpu %.3f\n", details,
               wall.count(), cpu);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "sample" && argc == 3) return Sample(argv[2]);
  if (mode == "crawl" && argc == 2) return Crawl();
  std::fprintf(stderr, "usage: crawl-bench sample DIR | crawl-bench crawl\n");
  return 2;
}
