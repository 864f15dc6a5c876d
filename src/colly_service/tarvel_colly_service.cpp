#include "colly_service/tarvel_colly_service.hpp"

#include <cstdlib>
#include <string_view>

#include "beans/shop_host.hpp"
#include "colly_service/pages.hpp"
#include "colly_service/parse.hpp"
#include "colly_service/side_by_side.hpp"
#include "platform/crawl/back_office.hpp"
#include "platform/log/logger.hpp"

namespace colly_service {
namespace {

using platform::crawl::Client;
using platform::crawl::Reply;
using platform::crawl::Request;

constexpr int kLastListPage = 187;

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Chrome/137.0.0.0 Safari/537.36";

// Set when the back office's certificate comes from a CA of its own (the
// test fixture and the demo); otherwise the system's CAs verify it.
std::string CaFile() {
  const char* file = std::getenv("SHOP_CA_FILE");
  return file ? file : "";
}

void LogRequestFailure(const Reply& reply, const platform::Error& err) {
  platform::log::Logf("详情页请求失败: {}, URL: {}\n", err.ToString(),
                      reply.request.url);
}

}  // namespace

std::unique_ptr<Client> TarvelCollyService::initCollyCollector(
    const std::string& cookie) const {
  auto client = std::make_unique<Client>(platform::crawl::ClientOptions{
      .ca_file = CaFile(),
      .addresses = platform::crawl::BackOfficeAddressPolicy()});
  std::string referer =
      "https://" + beans::ShopHost() + "/shop/manage/goods/list";
  client->OnRequest([cookie, referer](Request& request) {
    request.headers.Set("User-Agent", std::string(kUserAgent));
    request.headers.Set("content-type", "application/json; charset=UTF-8");
    request.headers.Set("Accept", "application/json, text/plain, */*");
    request.headers.Set("Accept-Encoding", "gzip, deflate, br");
    request.headers.Set("Accept-Language",
                        "zh-CN,zh;q=0.9,en-US;q=0.8,en;q=0.7");
    request.headers.Set("Referer", referer);
    request.headers.Set("X-Requested-With", "XMLHttpRequest");
    request.headers.Set("Cookie", cookie);
  });
  return client;
}

std::vector<beans::ProductBean> TarvelCollyService::StartCrawlProduct(
    const std::string& cookie, int first, int last) const {
  if (int concurrency = beans::ShopConcurrency().value_or(1); concurrency > 1) {
    platform::crawl::Politeness politeness(concurrency);
    std::vector<beans::ProductBean> products;
    CrawlProductsSideBySide(cookie, first, last, politeness,
                            [&products](beans::ProductBean bean) {
                              products.push_back(std::move(bean));
                            });
    return products;
  }
  platform::log::PrintLine("Initializing StartCrawlProduct...");
  if (first < 1 || first > kLastListPage || last < first) return {};

  std::unique_ptr<Client> list_client = initCollyCollector(cookie);
  std::unique_ptr<Client> detail_client = initCollyCollector(cookie);
  std::vector<beans::ProductBean> products;

  list_client->OnRequest([](Request& request) {
    platform::log::PrintLine("列表地址： " + request.url);
  });
  list_client->OnReply([&](const Reply& reply) {
    std::vector<beans::GoodsID> ids;
    if (platform::Error err = ParseGoodsIDs(reply.body, ids)) {
      platform::log::Log("解析商品ID失败: " + err.ToString());
      return;
    }
    std::vector<beans::ProductBean> details =
        StartCrawlDetail(*detail_client, ids);
    products.insert(products.end(), std::make_move_iterator(details.begin()),
                    std::make_move_iterator(details.end()));
  });
  list_client->OnError(LogRequestFailure);

  for (int page = first; page <= last; ++page) {
    // Failures have been reported by the hooks.
    (void)list_client->Visit(ListPageUrl(page));
  }
  list_client->Wait();
  return products;
}

void TarvelCollyService::CrawlProductsSideBySide(
    const std::string& cookie, int first, int last,
    platform::crawl::Politeness& politeness,
    const std::function<void(beans::ProductBean)>& sink) const {
  platform::log::PrintLine("Initializing StartCrawlProduct...");
  if (first < 1 || first > kLastListPage || last < first) return;
  CrawlSideBySide(*this, cookie, first, last, politeness, sink);
}

std::vector<beans::ProductBean> TarvelCollyService::StartCrawlDetail(
    Client& client, const std::vector<beans::GoodsID>& ids) const {
  platform::log::PrintLine("StartCrawlDetail...");
  if (ids.empty()) {
    platform::log::PrintLine("没有商品ID");
    return {};
  }
  std::vector<std::string> distinct = DistinctIds(ids);
  std::vector<beans::ProductBean> products;

  // The client serves every page of a crawl; these hooks belong to this
  // call alone and go again before it returns.
  const platform::crawl::HookId hooks[] = {
      client.OnRequest([](Request& request) {
        platform::log::PrintLine("详情地址： " + request.url);
      }),
      client.OnReply([&products](const Reply& reply) {
        beans::ProductBean bean;
        if (platform::Error err = ParseProductBean(reply.body, bean)) {
          platform::log::PrintLine("解析商品信息失败: " + err.ToString());
          return;
        }
        products.push_back(std::move(bean));
      }),
      client.OnError(LogRequestFailure),
  };

  // The hooks refer to this call's locals: they go on every way out.
  struct RemoveHooks {
    Client& client;
    const platform::crawl::HookId (&ids)[3];
    ~RemoveHooks() {
      for (platform::crawl::HookId id : ids) client.RemoveHook(id);
    }
  } remove_hooks{client, hooks};

  for (const std::string& id : distinct) {
    // Failures have been reported by the hooks.
    (void)client.Visit(DetailPageUrl(id));
  }
  client.Wait();
  return products;
}

}  // namespace colly_service
