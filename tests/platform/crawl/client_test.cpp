/*
 * Runs a real Client against a local BackOffice server and compares both ends: the requests the
 * server recorded and the replies or errors the client's hooks were given. A test registers
 * replies by path with Handle, makes a client whose hooks append to a Seen, calls Visit, then
 * reads the Seen and office_.Requests(). Table-driven tests build a new client and a new Seen for
 * each row, while the server's handlers and record last for the whole test, so rows re-register
 * paths and call ClearRecord where they count requests. Header lists are compared in order, not
 * just by content.
 */
#include "platform/crawl/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/backoffice.hpp"
#include "support/host_address.hpp"
#include "support/process_state.hpp"
#include "support/proxy.hpp"
#include "support/temp_dir.hpp"

namespace platform::crawl {
namespace {

using test_support::BackOffice;
using test_support::BackOfficeReply;
using test_support::BackOfficeRequest;
using Lines = std::vector<std::pair<std::string, std::string>>;

// What the hooks of one client saw.
struct Seen {
  // Replies and errors go to separate lists, so the order between a reply and an error can't be
  // read back from here.
  std::vector<Reply> replies;
  std::vector<std::pair<Reply, std::string>> errors;  // reply, error text
  // NewClient's error hook appends to this and to errors together, so entry i describes errors[i].
  // It is needed because a failure may have an empty text, as status 299 does, and the text alone
  // would then look like success.
  std::vector<bool> error_failed;  // whether each hook's error was a failure
};

// GoogleTest constructs the fixture anew for each test, so handlers and recorded requests don't
// pass from one test to the next.
class ClientTest : public ::testing::Test {
 protected:
  // The hooks keep a reference to seen, so a test must declare its Seen before the client and keep
  // it until the last visit is over. With the default arguments the client uses the default
  // address policy and no proxy.
  std::unique_ptr<Client> NewClient(Seen& seen, AddressPolicy policy = {},
                                    Proxies proxies = {}) {
    // The server's certificate is verified against its own CA file; without that option https
    // visits fail, as the default-constructed client in
    // TransportFailuresReachErrorHooksWithStatusZero shows.
    auto client = std::make_unique<Client>(
        ClientOptions{.ca_file = office_.ca_file().string(),
                      .addresses = policy,
                      .proxies = std::move(proxies)});
    client->OnReply([&seen](const Reply& r) { seen.replies.push_back(r); });
    client->OnError([&seen](const Reply& r, const Error& e) {
      seen.errors.emplace_back(r, e.ToString());
      // An Error converts to true when it holds a failure, which is why the tests write
      // EXPECT_FALSE around a Visit that should succeed.
      seen.error_failed.push_back(static_cast<bool>(e));
    });
    return client;
  }
  // host() already includes the port, so path is appended directly and must begin with a slash.
  std::string Url(std::string_view path) const {
    return "https://" + office_.host() + std::string(path);
  }

  // Belongs to the fixture, so it outlives the clients made in a test body, which are destroyed
  // first.
  BackOffice office_;
};

// The cookies arrive with the first reply, so the first request shows the hook's headers alone and
// the later two show them merged with the stored cookies. Comparing whole header lists also proves
// that nothing extra is sent.
TEST_F(ClientTest, SendsTheHookHeadersAndStoredCookiesOnly) {
  // The cookie with the shorter path is set first on purpose: a client that sent cookies in order
  // of arrival would give b=2 before a=1 and fail the comparison below.
  BackOfficeReply first = BackOfficeReply::Json("{}");
  first.headers.emplace_back("Set-Cookie", "b=2; Path=/");
  first.headers.emplace_back("Set-Cookie", "a=1; Path=/api");
  office_.Handle("/api/one", first);
  office_.Handle("/api/two", BackOfficeReply::Json("{}"));

  Seen seen;
  auto client = NewClient(seen);
  client->OnRequest([](Request& r) {
    r.headers.Set("user-agent", "UA/1");
    r.headers.Set("content-type", "application/json");
    r.headers.Set("Accept", "application/json");
    r.headers.Set("Cookie", "session=s3cret");
  });
  EXPECT_FALSE(client->Visit(Url("/api/one")));
  EXPECT_FALSE(client->Visit(Url("/api/two")));
  EXPECT_FALSE(client->Visit(Url("/api/two")));  // revisits are fetched

  auto requests = office_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  Lines expected = {{"Host", office_.host()},
                    {"User-Agent", "UA/1"},
                    {"Content-Type", "application/json"},
                    {"Accept", "application/json"},
                    {"Cookie", "session=s3cret"}};
  EXPECT_EQ(requests[0].headers, expected);
  // Longer cookie paths first, then the hook's text leads.
  expected.back().second = "session=s3cret; a=1; b=2";
  EXPECT_EQ(requests[1].headers, expected);
  EXPECT_EQ(requests[2].headers, expected);
  // Three visits share one connection, so the client keeps it open between visits.
  EXPECT_EQ(office_.Connections(), 1);
  EXPECT_EQ(seen.replies.size(), 3u);
  EXPECT_EQ(client->unfinished(), 0);
}

TEST_F(ClientTest, WithoutHooksSendsTheDefaultsAndTheStoredCookies) {
  BackOfficeReply reply = BackOfficeReply::Json("{}");
  reply.headers.emplace_back("Set-Cookie", "a=1");
  office_.Handle("/x", reply);
  Seen seen;
  auto client = NewClient(seen);
  EXPECT_FALSE(client->Visit(Url("/x")));
  EXPECT_FALSE(client->Visit(Url("/x")));
  auto requests = office_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Without a request hook the client fills in User-Agent and Accept itself. The stored cookie has
  // no hook text to join, so from the second visit on it forms a Cookie header of its own, placed
  // last.
  Lines expected = {{"Host", office_.host()},
                    {"User-Agent", std::string(Client::kDefaultUserAgent)},
                    {"Accept", "*/*"}};
  EXPECT_EQ(requests[0].headers, expected);
  expected.emplace_back("Cookie", "a=1");
  EXPECT_EQ(requests[1].headers, expected);
}

TEST_F(ClientTest, StatusesBelow203ReachReplyHooksTheRestErrorHooks) {
  // The error column is the reason phrase of the status, which becomes the whole error text. 203
  // is the first status treated as a failure although it is in the 2xx range.
  const struct {
    int status;
    bool ok;
    const char* error;
  } cases[] = {{200, true, ""},
               {201, true, ""},
               {202, true, ""},
               {203, false, "Non-Authoritative Information"},
               {204, false, "No Content"},
               {304, false, "Not Modified"},
               {404, false, "Not Found"},
               {500, false, "Internal Server Error"},
               // No reason phrase: still a failure, with an empty text.
               {299, false, ""},
               {599, false, ""}};
  for (const auto& c : cases) {
    // Registering the same path again replaces the reply of the previous row. The path is
    // registered without the query that Visit adds, so the server matches on the path alone.
    office_.Handle("/s", BackOfficeReply::Json("body", c.status));
    Seen seen;
    auto client = NewClient(seen);
    Error err = client->Visit(Url("/s?x=1"));
    EXPECT_EQ(static_cast<bool>(err), !c.ok) << c.status;
    if (c.ok) {
      ASSERT_EQ(seen.replies.size(), 1u) << c.status;
      EXPECT_TRUE(seen.errors.empty()) << c.status;
      EXPECT_EQ(seen.replies[0].status, c.status);
      EXPECT_EQ(seen.replies[0].body, "body");
      continue;
    }
    EXPECT_TRUE(seen.replies.empty()) << c.status;
    ASSERT_EQ(seen.errors.size(), 1u) << c.status;
    EXPECT_EQ(seen.errors[0].second, c.error);
    // For 299 and 599 the text is empty, so this flag and the value returned by Visit are what
    // still mark the failure.
    EXPECT_TRUE(seen.error_failed[0]) << c.status;
    EXPECT_EQ(err.ToString(), c.error);
    // An HTTP failure keeps its real status, whereas failures without a usable reply report status
    // 0.
    EXPECT_EQ(seen.errors[0].first.status, c.status);
    EXPECT_EQ(seen.errors[0].first.request.url, Url("/s?x=1"));
  }
}

TEST_F(ClientTest, FollowsRedirectsOnTheSameHost) {
  // The relative Location must be resolved against the first URL, and the cookie set by the
  // redirect itself must already go out with the next hop.
  BackOfficeReply moved = BackOfficeReply::Redirect(302, "/final?q=1");
  moved.headers.emplace_back("Set-Cookie", "hop=1");
  office_.Handle("/start", moved);
  office_.Handle("/final", BackOfficeReply::Json("done"));
  Seen seen;
  auto client = NewClient(seen);
  client->OnRequest([](Request& r) {
    r.headers.Set("Cookie", "session=s");
    r.headers.Set("Authorization", "Basic x");
  });
  EXPECT_FALSE(client->Visit(Url("/start")));

  ASSERT_EQ(seen.replies.size(), 1u);
  EXPECT_EQ(seen.replies[0].body, "done");
  // After a followed redirect the reply names the URL that answered, not the one passed to Visit.
  EXPECT_EQ(seen.replies[0].request.url, Url("/final?q=1"));
  auto requests = office_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].target, "/final?q=1");
  // The hook's Cookie text comes first and the cookie from the redirect is appended to it. Staying
  // on the same host and on TLS is what lets both session headers through.
  EXPECT_EQ(requests[1].Header("Cookie"), "session=s; hop=1");
  EXPECT_EQ(requests[1].Header("Authorization"), "Basic x");
  EXPECT_EQ(office_.Connections(), 1);
}

// Directly and through a proxy's tunnel alike, the reply is the last
// hop's: neither the proxy's reply to CONNECT nor a redirect's body is
// taken for the page.
TEST_F(ClientTest, OnlyTheLastHopsReplyIsThePageAlsoThroughAProxy) {
  // The map is the proxy's own name table: it sends kProxiedName to loopback, where office_
  // listens.
  test_support::TestProxy proxy(std::map<std::string, std::string>{
      {test_support::kProxiedName, "127.0.0.1"}});
  office_.Handle("/page", BackOfficeReply::Json(R"({"list":[]})"));
  BackOfficeReply moved = BackOfficeReply::Redirect(302, "/page");
  // The redirect has a type, a charset and a body that differ from the page's, so any part of it
  // leaking into the final reply shows up in the checks below.
  moved.headers.emplace_back("Content-Type", "text/html; charset=GBK");
  moved.body = "<html>moved</html>";
  office_.Handle("/moved", moved);
  // Built from the Host header because the client reaches the server under different names
  // directly and through the proxy; a fixed Location would leave the route being tested.
  office_.Handle("/to-https", [](const BackOfficeRequest& r) {
    return BackOfficeReply::Redirect(302,
                                     "https://" + r.Header("Host") + "/moved");
  });
  office_.Handle("/missing", BackOfficeReply::Json("not here", 404));
  const struct {
    const char* name;
    const char* scheme;
    const char* path;
    int status;  // of the reply the hooks see
  } cases[] = {
      {"200", "https", "/page", 200},
      {"302 with a body, then 200", "https", "/moved", 200},
      {"404", "https", "/missing", 404},
      {"302 to https, 302 with a body, then 200", "http", "/to-https", 200},
  };
  for (const bool proxied : {false, true}) {
    // A name only the proxy resolves, so that nothing goes around it.
    const std::string host = proxied ? std::string(test_support::kProxiedName) +
                                           ":" + std::to_string(office_.port())
                                     : office_.host();
    const Proxies via = proxied
                            ? Proxies{.http = proxy.url(), .https = proxy.url()}
                            : Proxies{};
    for (const auto& c : cases) {
      const std::string name =
          std::string(proxied ? "through the proxy: " : "directly: ") + c.name;
      // Both the Seen and the client are new for each row, so a list size of 1 means exactly one
      // hook call for this visit.
      Seen seen;
      // A handle, and tunnels, of its own.
      auto client = NewClient(seen, {}, via);
      (void)client->Visit(std::string(c.scheme) + "://" + host + c.path);
      if (c.status != 200) {
        ASSERT_EQ(seen.errors.size(), 1u) << name;
        EXPECT_EQ(seen.errors[0].second, "Not Found") << name;
        EXPECT_EQ(seen.errors[0].first.status, c.status) << name;
        continue;
      }
      ASSERT_EQ(seen.replies.size(), 1u) << name;
      EXPECT_EQ(seen.replies[0].status, 200) << name;
      EXPECT_EQ(seen.replies[0].body, R"({"list":[]})") << name;
      EXPECT_EQ(seen.replies[0].headers.Get("Content-Type"),
                "application/json; charset=utf-8")
          << name;
    }
  }
  // Four proxied rows give four tunnels. /moved and its target share one, and /to-https opens with
  // a plain request that needs no CONNECT, then tunnels for its https hops. The direct rows add
  // none.
  int tunnels = 0;
  for (const std::string& r : proxy.Requests()) {
    tunnels += r.starts_with("CONNECT ");
  }
  EXPECT_EQ(tunnels, 4);
}

TEST_F(ClientTest, RedirectToAnotherHostDropsTheSessionHeaders) {
  // These statuses and the 302 used elsewhere are followed alike, whatever their differences in
  // other HTTP clients' method handling; here the visits must end at the same page with the same
  // headers.
  for (int status : {301, 303, 307, 308}) {
    // Without clearing, the second status would find four recorded requests instead of two.
    office_.ClearRecord();
    office_.Handle("/start", BackOfficeReply::Redirect(
                                 status, "https://" + office_.other_host() +
                                             "/elsewhere"));
    office_.Handle("/elsewhere", BackOfficeReply::Json("there"));
    Seen seen;
    auto client = NewClient(seen);
    client->OnRequest([](Request& r) {
      r.headers.Set("X-Kept", "yes");
      r.headers.Set("Cookie", "session=s");
      r.headers.Set("Authorization", "Basic x");
    });
    EXPECT_FALSE(client->Visit(Url("/start")));
    ASSERT_EQ(seen.replies.size(), 1u) << status;
    EXPECT_EQ(seen.replies[0].body, "there");
    auto requests = office_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Cookie and Authorization are gone while X-Kept survives, so the client removes the session
    // headers and not the hook's headers as a whole. The default User-Agent comes before the
    // hook's headers and the default Accept after them.
    Lines expected = {{"Host", office_.other_host()},
                      {"User-Agent", std::string(Client::kDefaultUserAgent)},
                      {"X-Kept", "yes"},
                      {"Accept", "*/*"}};
    EXPECT_EQ(requests[1].headers, expected) << status;
  }
}

// Two kinds of cookie are in play: the session text set by the hook, which must stay on TLS, and
// the stored cookies, of which plain=1 may go over http and sec=1, being Secure, may not.
TEST_F(ClientTest, TheSessionNeverLeavesTls) {
  // Each case: where an https page redirects to (nothing: the visit itself
  // is that address), and the Cookie the plain request carries.
  const std::string plain = "http://" + office_.host();
  const struct {
    const char* name;
    std::string visit;
    std::optional<std::string> location;
    std::string cookie;
  } cases[] = {
      {"same host and port", Url("/start"), plain + "/next", "plain=1"},
      {"another host", Url("/start"),
       "http://" + office_.other_host() + "/next", ""},
      {"back to https after http", Url("/start"), plain + "/up", "plain=1"},
      {"a plain visit", plain + "/next", std::nullopt, "plain=1"},
  };
  for (const auto& c : cases) {
    office_.ClearRecord();
    BackOfficeReply moved =
        BackOfficeReply::Redirect(302, c.location.value_or(""));
    office_.Handle("/start", moved);
    office_.Handle("/up", BackOfficeReply::Redirect(302, Url("/next")));
    office_.Handle("/next", BackOfficeReply::Json("there"));
    // Stored under the back office's own host, so a redirect to another host carries no cookie at
    // all, as that row's empty string expects.
    BackOfficeReply cookies = BackOfficeReply::Json("{}");
    cookies.headers = {{"Set-Cookie", "sec=1; Secure; Path=/"},
                       {"Set-Cookie", "plain=1; Path=/"}};
    office_.Handle("/cookies", cookies);
    Seen seen;
    auto client = NewClient(seen);
    client->OnRequest([](Request& r) {
      r.headers.Set("Cookie", "session=s");
      r.headers.Set("Authorization", "Basic x");
    });
    // This visit fills the cookie store first, which makes the reply under test the second one,
    // replies[1].
    EXPECT_FALSE(client->Visit(Url("/cookies")));
    EXPECT_FALSE(client->Visit(c.visit)) << c.name;
    ASSERT_EQ(seen.replies.size(), 2u) << c.name;
    EXPECT_EQ(seen.replies[1].body, "there") << c.name;
    // Set at the first plain request. TLS requests before it may still carry the session and
    // aren't checked; in the row that returns to https, /next comes after it and must show the
    // stored cookies without session=s.
    bool went_plain = false;
    for (const BackOfficeRequest& r : office_.Requests()) {
      if (r.tls) {
        if (went_plain) {
          // Once dropped, the session stays dropped for the whole chain.
          EXPECT_EQ(r.Header("Cookie"), "sec=1; plain=1") << c.name;
        }
        continue;
      }
      went_plain = true;
      EXPECT_EQ(r.Header("Cookie"), c.cookie) << c.name << " " << r.target;
      // A redirect to http must lose Authorization too. For a direct plain visit the test checks
      // the Cookie alone.
      if (c.location) {
        EXPECT_EQ(r.Header("Authorization"), "") << c.name << " " << r.target;
      }
    }
    // Makes sure the loop above really met a plain request; otherwise its checks could pass
    // without having run.
    EXPECT_TRUE(went_plain) << c.name;
  }
}

TEST_F(ClientTest, AnEndlessRedirectChainEndsAtTheTenthRequest) {
  office_.Handle("/loop", BackOfficeReply::Redirect(302, "/loop"));
  Seen seen;
  auto client = NewClient(seen);
  EXPECT_TRUE(client->Visit(Url("/loop")));
  // The first request counts towards the limit, so nine redirects are followed. The tenth 302 is
  // then handled like any failing status: its phrase "Found" is the error and its status is kept.
  EXPECT_EQ(office_.Requests().size(), 10u);
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_EQ(seen.errors[0].second, "Found");
  EXPECT_EQ(seen.errors[0].first.status, 302);
  EXPECT_EQ(seen.errors[0].first.request.url, Url("/loop"));
}

TEST_F(ClientTest, OtherRedirectStatusesAndBadLocationsAreNotFollowed) {
  // 300 is a reply like any other; a 302 without Location too.
  office_.Handle("/multi", BackOfficeReply::Redirect(300, "/x"));
  // Json registers a 302 with no Location header, so there is nowhere to go and the status itself
  // is reported.
  office_.Handle("/bare", BackOfficeReply::Json("", 302));
  office_.Handle("/ftp", BackOfficeReply::Redirect(302, "ftp://127.0.0.1/x"));
  Seen seen;
  auto client = NewClient(seen);
  (void)client->Visit(Url("/multi"));  // outcomes are read from the hooks
  (void)client->Visit(Url("/bare"));
  (void)client->Visit(Url("/ftp"));
  // One request per visit: none of the three led to a second one.
  EXPECT_EQ(office_.Requests().size(), 3u);
  ASSERT_EQ(seen.errors.size(), 3u);
  EXPECT_EQ(seen.errors[0].second, "Multiple Choices");
  EXPECT_EQ(seen.errors[1].second, "Found");
  // Unlike the other two, a Location with an unsupported scheme ends as a failed hop: status 0 and
  // a text about the scheme, not the 302 that led there.
  EXPECT_EQ(seen.errors[2].first.status, 0);
  EXPECT_THAT(seen.errors[2].second, ::testing::HasSubstr("ftp"));
}

// The initial URL and the redirect targets alike are checked. A refusal reports the address, the
// port and the reason, and happens before any request is sent to that address.
TEST_F(ClientTest, EveryHopConnectsOnlyWhereThePolicyAllows) {
  // Stands for the service itself, on its own port.
  BackOffice service;
  const std::string own = std::to_string(service.port());
  // The two policies differ in allow_internal alone. Own-port and link-local rows use the
  // permissive one, which shows that those refusals hold even where internal addresses are
  // allowed.
  const AddressPolicy inside{.own_port = service.port(),
                             .allow_internal = true};
  const AddressPolicy outside{.own_port = service.port(),
                              .allow_internal = false};
  const std::string own_port =
      ": the service's own port on an address of this host";
  struct Case {
    std::string name;
    AddressPolicy policy;
    std::optional<std::string> location;  // nothing: visit /start itself
    std::string error;                    // "": the final reply arrives
  };
  std::vector<Case> cases = {
      {"another name of the back office", inside,
       "https://" + office_.other_host() + "/final", ""},
      {"own port on loopback", inside, "http://127.0.0.1:" + own + "/data",
       "refused to connect to 127.0.0.1 port " + own + own_port},
      {"own port on IPv6 loopback", inside, "http://[::1]:" + own + "/data",
       "refused to connect to ::1 port " + own + own_port},
      {"metadata", inside, "http://169.254.169.254/latest/meta-data/",
       "refused to connect to 169.254.169.254 port 80: a link-local address"},
      {"IPv6 link-local", inside, "http://[fe80::1]:8080/",
       "refused to connect to fe80::1 port 8080: a link-local address"},
      {"loopback while the back office is outside", outside, std::nullopt,
       "refused to connect to 127.0.0.1 port " +
           std::to_string(office_.port()) +
           ": a loopback address, while SHOP_HOST is not on a loopback or "
           "private address"},
  };
  // The service listens on every address of this host, not only loopback.
  if (std::optional<std::string> address = test_support::NonLoopbackAddress()) {
    cases.push_back(
        {"own port on another address of this host", inside,
         "http://" + *address + ":" + own + "/data",
         "refused to connect to " + *address + " port " + own + own_port});
    // Written as an IPv4-mapped IPv6 address, it is the same address.
    cases.push_back(
        {"own port on another address of this host, IPv4-mapped", inside,
         "http://[::ffff:" + *address + "]:" + own + "/data",
         "refused to connect to " + *address + " port " + own + own_port});
  }
  office_.Handle("/final", BackOfficeReply::Json("done"));
  for (const Case& c : cases) {
    office_.ClearRecord();
    // The row without a location keeps the /start handler of an earlier row. That doesn't matter,
    // as its connection is refused before the server is asked.
    if (c.location) {
      office_.Handle("/start", BackOfficeReply::Redirect(302, *c.location));
    }
    Seen seen;
    auto client = NewClient(seen, c.policy);
    (void)client->Visit(Url("/start"));  // the hooks tell the outcome
    if (c.error.empty()) {
      ASSERT_EQ(seen.replies.size(), 1u) << c.name;
      EXPECT_EQ(seen.replies[0].body, "done") << c.name;
      continue;
    }
    ASSERT_EQ(seen.errors.size(), 1u) << c.name;
    EXPECT_EQ(seen.errors[0].second, c.error) << c.name;
    // A refused later hop reports status 0 and the URL first visited, not the 302 before it or the
    // refused address. Compare followed redirects, where the reply names the last URL.
    EXPECT_EQ(seen.errors[0].first.status, 0) << c.name;
    EXPECT_EQ(seen.errors[0].first.request.url, Url("/start")) << c.name;
    // With a location, the server sees the one request it answers with the redirect; when /start
    // itself is refused, it sees none.
    EXPECT_EQ(office_.Requests().size(), c.location ? 1u : 0u) << c.name;
  }
  // Covers all the rows at once: the own-port rows point at this running server, so a connection
  // that slipped through could have left a request here.
  EXPECT_TRUE(service.Requests().empty());
}

// With a proxy the client's own connection goes to the proxy, so checking the connected address
// would say nothing about the target. The destination in the URL is checked instead, before the
// proxy is contacted.
TEST_F(ClientTest, ThroughAProxyTheDestinationIsChecked) {
  // A proxy that resolves localhost names as loopback, as many do.
  test_support::TestProxy proxy(std::map<std::string, std::string>{
      {test_support::kProxiedName, "127.0.0.1"},
      {"localhost", "127.0.0.1"},
      {"*.localhost", "127.0.0.1"}});
  const std::string port = std::to_string(office_.port());
  const std::string proxied =
      std::string(test_support::kProxiedName) + ":" + port;
  const std::string outside_only =
      ": a loopback address, while SHOP_HOST is not on a loopback or private "
      "address";
  // The proxy itself is on loopback, and SHOP_HOST would not be.
  const AddressPolicy outside{.own_port = 0, .allow_internal = false};
  office_.Handle("/ok", BackOfficeReply::Json("done"));
  // Most rows give the full error in error_head. For localhost the resolved address may be IPv4 or
  // IPv6 depending on the machine, so that row checks the text on both sides of it. Rows exempted
  // by no_proxy lack "through the proxy", since they are refused as direct connections.
  const struct {
    const char* name;
    std::string url;
    const char* no_proxy;
    std::string error_head;  // "": the reply arrives through the proxy
    std::string error_tail;  // after what a resolved name shows
    const char* proxy_saw;   // "": the proxy was not asked
  } cases[] = {
      {"a name only the proxy resolves", "https://" + proxied + "/ok", "", "",
       "", "CONNECT "},
      {"the same over plain http", "http://" + proxied + "/ok", "", "", "",
       "GET http://"},
      {"a loopback address", "https://127.0.0.1:" + port + "/ok", "",
       "refused to connect to 127.0.0.1 port " + port + " through the proxy" +
           outside_only,
       "", ""},
      {"a name that resolves to loopback", "https://localhost:" + port + "/ok",
       "", "refused to connect to localhost (",
       ") port " + port + " through the proxy" + outside_only, ""},
      // Loopback by name, though no resolver here knows them: refused as
      // loopback, also where they go directly.
      {"a name below localhost", "https://probe.localhost:" + port + "/ok", "",
       "refused to connect to probe.localhost (127.0.0.1) port " + port +
           " through the proxy" + outside_only,
       "", ""},
      {"localhost in capitals with a final dot",
       "http://LOCALHOST.:" + port + "/ok", "",
       "refused to connect to LOCALHOST. (127.0.0.1) port " + port +
           " through the proxy" + outside_only,
       "", ""},
      {"a localhost name exempted by no_proxy",
       "https://a.b.localhost.:" + port + "/ok", "localhost",
       "refused to connect to a.b.localhost. (127.0.0.1) port " + port +
           outside_only,
       "", ""},
      {"metadata", "http://169.254.169.254/latest/meta-data/", "",
       "refused to connect to 169.254.169.254 port 80 through the proxy: a "
       "link-local address",
       "", ""},
      // An address literal in brackets is checked as the address it is,
      // never passed on as a name nobody here resolves.
      {"a link-local IPv6 literal", "http://[fe80::1]/x", "",
       "refused to connect to fe80::1 port 80 through the proxy: a "
       "link-local address",
       "", ""},
      {"exempted by no_proxy: checked on its connection",
       "https://127.0.0.1:" + port + "/ok", "localhost, 127.0.0.0/8",
       "refused to connect to 127.0.0.1 port " + port + outside_only, "", ""},
  };
  for (const auto& c : cases) {
    // The proxy's record grows over the rows, so the count before the visit marks where this row's
    // requests begin.
    const size_t asked = proxy.Requests().size();
    Seen seen;
    auto client = NewClient(
        seen, outside,
        Proxies{
            .http = proxy.url(), .https = proxy.url(), .no_proxy = c.no_proxy});
    (void)client->Visit(c.url);  // the hooks tell the outcome
    std::vector<std::string> requests = proxy.Requests();
    requests.erase(requests.begin(), requests.begin() + asked);
    if (c.error_head.empty()) {
      ASSERT_EQ(seen.replies.size(), 1u) << c.name;
      EXPECT_EQ(seen.replies[0].body, "done") << c.name;
      ASSERT_EQ(requests.size(), 1u) << c.name;
      // An https URL shows up as a CONNECT, a plain one as a GET with the full URL.
      EXPECT_THAT(requests[0], ::testing::StartsWith(c.proxy_saw)) << c.name;
      continue;
    }
    // An empty list proves the refusal came before the proxy heard of the destination, not from
    // the proxy's own answer.
    EXPECT_TRUE(requests.empty()) << c.name;
    ASSERT_EQ(seen.errors.size(), 1u) << c.name;
    if (c.error_tail.empty()) {
      EXPECT_EQ(seen.errors[0].second, c.error_head) << c.name;
    } else {
      EXPECT_THAT(seen.errors[0].second,
                  ::testing::AllOf(::testing::StartsWith(c.error_head),
                                   ::testing::EndsWith(c.error_tail)))
          << c.name;
    }
  }
}

// The service reads the proxy variables once, at start-up: a client goes
// only through the proxies it is given, whatever the environment says.
TEST_F(ClientTest, TakesNoProxyFromTheEnvironment) {
  test_support::TestProxy proxy;
  // Held in a variable so that it lives through both visits.
  const auto env = test_support::ProxyEverywhere(proxy.url());
  office_.Handle("/ok", BackOfficeReply::Json("done"));
  for (const char* scheme : {"http", "https"}) {
    Seen seen;
    auto client = NewClient(seen);
    (void)client->Visit(std::string(scheme) + "://" + office_.host() + "/ok");
    ASSERT_EQ(seen.replies.size(), 1u) << scheme;
    EXPECT_EQ(seen.replies[0].body, "done") << scheme;
  }
  // Both pages would also arrive through a working proxy, so this empty record is what proves that
  // the visits went directly.
  EXPECT_TRUE(proxy.Requests().empty());
}

// The fixed seed gives the same bytes on each run. Each generator step yields 32 bits, of which
// the cast keeps the low eight.
std::string RandomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen());
  return s;
}

// The limit applies to the bytes as received, before decoding. A plain body of 12 MiB is cut to 10
// MiB and still counts as success, but a cut gzip stream can't be decoded to its end and becomes
// an error.
TEST_F(ClientTest, BodiesAreCutAtTenMebibytesAsReceived) {
  BackOfficeReply big;
  big.body = std::string(12 * 1024 * 1024, 'x');
  office_.Handle("/big", big);
  BackOfficeReply big_gzip;
  big_gzip.gzip = true;  // random bytes do not shrink: cut before the end
  // 11 MiB that gzip can't shrink stay above the 10 MiB limit on the wire. Compressible data would
  // arrive whole and miss this case.
  big_gzip.body = RandomBytes(11 * 1024 * 1024);
  office_.Handle("/big.gz", big_gzip);
  office_.Handle("/small", BackOfficeReply::Json("after"));

  Seen seen;
  auto client = NewClient(seen);
  EXPECT_FALSE(client->Visit(Url("/big")));
  ASSERT_EQ(seen.replies.size(), 1u);
  EXPECT_EQ(seen.replies[0].body.size(), Client::kMaxBody);
  EXPECT_TRUE(client->Visit(Url("/big.gz")));
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_THAT(seen.errors[0].second, ::testing::HasSubstr("gunzip"));
  // The client goes on after a cut body.
  EXPECT_FALSE(client->Visit(Url("/small")));
  ASSERT_EQ(seen.replies.size(), 2u);
  EXPECT_EQ(seen.replies[1].body, "after");
}

// Here the compressed bodies are small enough to arrive whole, and the limit is on what they
// inflate to. Passing it is an error, not a cut as for plain bodies.
TEST_F(ClientTest, GzipBodiesInflateToTenMebibytesAtMost) {
  using test_support::GzipRepeated;
  constexpr size_t kMax = Client::kMaxBody;
  // A gzip body may consist of several members, whose outputs are joined. The limit counts their
  // sum: 5 MiB + 5 MiB fits exactly, and one byte more in the second member fails, although each
  // member alone is far below the limit.
  const struct {
    const char* name;
    std::string body;
    bool fits;
  } cases[] = {
      {"exactly the limit", GzipRepeated(' ', kMax), true},
      {"one byte over", GzipRepeated(' ', kMax + 1), false},
      {"a hundredfold", GzipRepeated(' ', 100 * 1024 * 1024), false},
      {"two members up to the limit",
       GzipRepeated(' ', kMax / 2) + GzipRepeated('x', kMax / 2), true},
      {"two members past it",
       GzipRepeated(' ', kMax / 2) + GzipRepeated('x', kMax / 2 + 1), false},
  };
  for (const auto& c : cases) {
    BackOfficeReply reply;
    // The body is already compressed by GzipRepeated, so the header is set by hand instead of
    // asking the server to compress through reply.gzip.
    reply.headers = {{"Content-Encoding", "gzip"}};
    reply.body = c.body;
    office_.Handle("/bomb", reply);
    office_.Handle("/small", BackOfficeReply::Json("after"));
    Seen seen;
    auto client = NewClient(seen);
    EXPECT_EQ(static_cast<bool>(client->Visit(Url("/bomb"))), !c.fits)
        << c.name;
    if (c.fits) {
      ASSERT_EQ(seen.replies.size(), 1u) << c.name;
      EXPECT_EQ(seen.replies[0].body.size(), kMax) << c.name;
      continue;
    }
    ASSERT_EQ(seen.errors.size(), 1u) << c.name;
    EXPECT_EQ(seen.errors[0].second,
              "gunzip: the body inflates past 10485760 bytes")
        << c.name;
    // The part inflated before the limit was passed isn't handed to the hook.
    EXPECT_TRUE(seen.errors[0].first.body.empty()) << c.name;
    EXPECT_FALSE(client->Visit(Url("/small"))) << c.name;
    ASSERT_EQ(seen.replies.size(), 1u) << c.name;
    EXPECT_EQ(seen.replies[0].body, "after") << c.name;
  }
}

TEST_F(ClientTest, ConvertedBodiesGrowToTenMebibytesAtMost) {
  // Each byte 0x82 of TSCII is 12 bytes of UTF-8, an ASCII byte one: so
  // many of each that the converted body ends exactly at the limit, one
  // byte past it, or far past it.
  constexpr size_t kWide = Client::kMaxBody / 12;
  constexpr size_t kToLimit = Client::kMaxBody - kWide * 12;
  const struct {
    const char* name;
    size_t wide;
    size_t ascii;
    bool fits;
  } cases[] = {
      {"exactly the limit", kWide, kToLimit, true},
      {"one byte over", kWide, kToLimit + 1, false},
      {"one character over", kWide + 1, 0, false},
      {"ten million bytes", 10'000'000, 0, false},
  };
  for (const auto& c : cases) {
    BackOfficeReply reply;
    reply.headers = {{"Content-Type", "application/json; charset=TSCII"}};
    reply.body = std::string(c.wide, '\x82') + std::string(c.ascii, 'a');
    office_.Handle("/bomb", reply);
    office_.Handle("/small", BackOfficeReply::Json("after"));
    Seen seen;
    auto client = NewClient(seen);
    EXPECT_EQ(static_cast<bool>(client->Visit(Url("/bomb"))), !c.fits)
        << c.name;
    if (c.fits) {
      ASSERT_EQ(seen.replies.size(), 1u) << c.name;
      EXPECT_EQ(seen.replies[0].body.size(), Client::kMaxBody) << c.name;
      continue;
    }
    ASSERT_EQ(seen.errors.size(), 1u) << c.name;
    EXPECT_EQ(seen.errors[0].second,
              "convert body from TSCII: the body converts past 10485760 bytes")
        << c.name;
    // The server did answer, so the status stays 200 even though the visit fails and the body is
    // withheld.
    EXPECT_EQ(seen.errors[0].first.status, 200) << c.name;
    EXPECT_TRUE(seen.errors[0].first.body.empty()) << c.name;
    EXPECT_FALSE(client->Visit(Url("/small"))) << c.name;
    ASSERT_EQ(seen.replies.size(), 1u) << c.name;
    EXPECT_EQ(seen.replies[0].body, "after") << c.name;
  }
}

TEST_F(ClientTest, DecodesGzipOnlyAndConvertsCharsets) {
  const std::string gbk_text = "\xc9\xcc\xc6\xb7";  // 商品 in GBK
  // Encodings other than gzip leave the body as it came, and so do a missing charset and a UTF-8
  // label, even for bytes that aren't valid UTF-8. The row with both gzip and GBK needs inflating
  // before converting. The br literal is split because "ab" would otherwise be read as part of the
  // hex escape before it.
  const struct {
    const char* name;
    std::string body;
    bool gzip;
    Lines headers;
    std::string expected;
  } cases[] = {
      {"gzip", "{\"a\":1}", true, {}, "{\"a\":1}"},
      {"br",
       "\x8b\x03\x80"
       "ab\x03",
       false,
       {{"Content-Encoding", "br"}},
       "\x8b\x03\x80"
       "ab\x03"},
      {"deflate",
       "x\x9c\x01",
       false,
       {{"Content-Encoding", "deflate"}},
       "x\x9c\x01"},
      {"gbk",
       gbk_text,
       false,
       {{"Content-Type", "text/html; charset=GBK"}},
       "商品"},
      {"gb2312 label",
       gbk_text,
       false,
       {{"Content-Type", "application/json;charset=\"gb2312\""}},
       "商品"},
      {"gzip and gbk",
       gbk_text,
       true,
       {{"Content-Type", "text/plain; charset=gbk"}},
       "商品"},
      {"latin1",
       "caf\xe9",
       false,
       {{"Content-Type", "text/plain; charset=ISO-8859-1"}},
       "café"},
      {"utf-8 label",
       "\xff\xfe",
       false,
       {{"Content-Type", "text/plain; charset=UTF-8"}},
       "\xff\xfe"},
      {"no charset",
       "\xff\xfe",
       false,
       {{"Content-Type", "text/plain"}},
       "\xff\xfe"},
  };
  for (const auto& c : cases) {
    BackOfficeReply reply;
    reply.body = c.body;
    reply.gzip = c.gzip;
    reply.headers = c.headers;
    office_.Handle("/enc", reply);
    Seen seen;
    auto client = NewClient(seen);
    EXPECT_FALSE(client->Visit(Url("/enc"))) << c.name;
    ASSERT_EQ(seen.replies.size(), 1u) << c.name;
    EXPECT_EQ(seen.replies[0].body, c.expected) << c.name;
  }
}

// A failed conversion is told by the value Visit returns and by neither hook. This differs from a
// conversion that passes the size limit, which does reach the error hook, so callers can't rely on
// hooks alone.
TEST_F(ClientTest, BodiesThatCannotBeConvertedReachNoHook) {
  for (const char* content_type :
       {"text/plain; charset=GBK", "text/plain; charset=no-such-set"}) {
    BackOfficeReply reply;
    // Under GBK the byte is an incomplete character; under the unknown charset no converter
    // exists, so its value makes no difference.
    reply.body = "\x81";  // a lead byte without its trail byte
    reply.headers = {{"Content-Type", content_type}};
    office_.Handle("/bad", reply);
    Seen seen;
    auto client = NewClient(seen);
    EXPECT_TRUE(client->Visit(Url("/bad"))) << content_type;
    EXPECT_TRUE(seen.replies.empty()) << content_type;
    EXPECT_TRUE(seen.errors.empty()) << content_type;
  }
}

TEST_F(ClientTest, TransportFailuresReachErrorHooksWithStatusZero) {
  Seen seen;
  auto client = NewClient(seen);
  // An unverifiable certificate: this client trusts only the system's CAs.
  Client untrusting;
  // Reports into the same Seen as the other client, so its failure is errors[0]. It doesn't fill
  // error_failed, so the two lists don't match up in this test.
  untrusting.OnError([&seen](const Reply& r, const Error& e) {
    seen.errors.emplace_back(r, e.ToString());
  });
  (void)untrusting.Visit(Url("/x"));
  // Nothing listens on port 1.
  (void)client->Visit("https://127.0.0.1:1/refused");
  (void)client->Visit("ftp://" + office_.host() + "/x");
  ASSERT_EQ(seen.errors.size(), 3u);
  for (const auto& [reply, text] : seen.errors) {
    EXPECT_EQ(reply.status, 0) << text;
    // No reply was received in these cases, so hooks get a Reply with no headers, whose request
    // still tells which URL failed.
    EXPECT_TRUE(reply.headers.empty()) << text;
    EXPECT_FALSE(text.empty());
  }
  EXPECT_EQ(seen.errors[1].first.request.url, "https://127.0.0.1:1/refused");
  // The rejected certificate ends the handshake before an HTTP request is sent, and the ftp URL is
  // refused although it points at this server's port.
  EXPECT_TRUE(office_.Requests().empty());
}

// A URL that can't be parsed fails earlier than an unsupported scheme: no request hook runs and no
// error hook is told, so the returned Error is the sole sign.
TEST_F(ClientTest, UnparsableUrlsFailWithoutHooks) {
  Seen seen;
  auto client = NewClient(seen);
  int requests = 0;
  client->OnRequest([&requests](Request&) { ++requests; });
  for (const char* url : {"", "not a url", "https://[::1/x", "http://"}) {
    EXPECT_TRUE(client->Visit(url)) << url;
  }
  EXPECT_EQ(requests, 0);
  EXPECT_TRUE(seen.errors.empty());
  // The early return must leave the count of running visits balanced as well.
  EXPECT_EQ(client->unfinished(), 0);
}

TEST_F(ClientTest, HooksRunInOrderAndCanBeRemoved) {
  office_.Handle("/ok", BackOfficeReply::Json("{}"));
  office_.Handle("/gone", BackOfficeReply::Json("{}", 410));
  // Made without NewClient so that the hooks below are the only ones and can write to one list,
  // which shows the order across the three kinds of hook.
  Client client(
      ClientOptions{.ca_file = office_.ca_file().string(), .addresses = {}});
  std::vector<std::string> calls;
  client.OnRequest([&](Request& r) {
    calls.push_back("request 1");
    r.headers.Set("X-Step", "1");
  });
  // Runs after the first hook on the same Request, so it sees that hook's header, and finds it
  // under a lower-case name.
  HookId second = client.OnRequest([&](Request& r) {
    calls.push_back("request 2 sees " + r.headers.Get("x-step"));
  });
  // A visit still counts as unfinished while its hooks run, so the reply hook reads 1; the count
  // is back at 0 when the test ends.
  HookId reply = client.OnReply([&](const Reply& r) {
    calls.push_back("reply " + std::to_string(r.status) + " unfinished " +
                    std::to_string(client.unfinished()));
  });
  client.OnError([&](const Reply& r, const Error& e) {
    calls.push_back("error " + std::to_string(r.status) + " " + e.ToString());
  });
  (void)client.Visit(Url("/ok"));
  (void)client.Visit(Url("/gone"));
  // Removal goes by the id returned at registration and leaves the other hooks in place, so the
  // third visit logs "request 1" and nothing more, although its reply arrives.
  client.RemoveHook(second);
  client.RemoveHook(reply);
  (void)client.Visit(Url("/ok"));
  client.Wait();
  EXPECT_THAT(calls, ::testing::ElementsAre("request 1", "request 2 sees 1",
                                            "reply 200 unfinished 1",
                                            "request 1", "request 2 sees 1",
                                            "error 410 Gone", "request 1"));
  EXPECT_EQ(client.unfinished(), 0);
}

TEST_F(ClientTest, RejectsHeaderValuesThatWouldSplitTheRequest) {
  Seen seen;
  auto client = NewClient(seen);
  // Sent as it stands, the line break would end the Cookie line and make X-Evil a header of its
  // own. The visit fails before anything is sent, and the error names the header without repeating
  // its value.
  client->OnRequest(
      [](Request& r) { r.headers.Set("Cookie", "a=1\r\nX-Evil: 1"); });
  EXPECT_TRUE(client->Visit(Url("/x")));
  ASSERT_EQ(seen.errors.size(), 1u);
  EXPECT_EQ(seen.errors[0].second, "invalid header field value for Cookie");
  EXPECT_TRUE(office_.Requests().empty());
}

// The back office serves pictures over plain HTTP and the interface over
// TLS on one port, as the real one does on one host.
TEST_F(ClientTest, TheFixtureSpeaksTlsAndPlainHttpOnOnePort) {
  test_support::TempDir dir;
  // Served for the edit page with goods_id=7: the file name comes from the query value, while
  // pictures are found under their own path.
  dir.WriteFile("detail/7.json", "{\"goods\":{}}");
  dir.WriteFile("data/attachment/images/a.jpg", "JPEG");
  office_.ServeDirectory(dir.path());
  Seen seen;
  auto client = NewClient(seen);
  EXPECT_FALSE(client->Visit(Url("/shop/manage/goods/edit?goods_id=7")));
  EXPECT_FALSE(client->Visit("http://" + office_.host() +
                             "/data/attachment/images/a.jpg"));
  EXPECT_TRUE(client->Visit(Url("/data/attachment/images/missing.jpg")));
  ASSERT_EQ(seen.replies.size(), 2u);
  EXPECT_EQ(seen.replies[0].body, "{\"goods\":{}}");
  EXPECT_EQ(seen.replies[1].body, "JPEG");
  EXPECT_EQ(seen.replies[1].headers.Get("Content-Type"), "image/jpeg");
  auto requests = office_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_TRUE(requests[0].tls);
  EXPECT_FALSE(requests[1].tls);
  EXPECT_EQ(requests[0].QueryValue("goods_id"), "7");
  // The first and third visits share a TLS connection; the plain one needs a second, as the two
  // can't be mixed on one connection.
  EXPECT_EQ(office_.Connections(), 2);
}

// The one slow test: a server that never answers.
TEST_F(ClientTest, GivesUpAfterTenSeconds) {
  BackOfficeReply stall;
  // The server takes the request and holds back its answer, so it is the client's own time limit
  // that ends the visit.
  stall.stall = true;
  office_.Handle("/stall", stall);
  Seen seen;
  auto client = NewClient(seen);
  EXPECT_TRUE(client->Visit(Url("/stall")));
  ASSERT_EQ(seen.errors.size(), 1u);
  // Timing out counts as a transport failure, with status 0 like a refused connection.
  EXPECT_EQ(seen.errors[0].first.status, 0);
  EXPECT_THAT(seen.errors[0].second, ::testing::HasSubstr("time-out"));
}

TEST(QueryEscape, EncodesAllButUnreservedBytes) {
  // A space becomes "+", so a literal "+" must become %2B to stay distinct. Other text is escaped
  // byte by byte in upper-case hex: the three UTF-8 bytes of 商 give three escapes.
  const struct {
    const char* in;
    const char* out;
  } cases[] = {{"Abc123", "Abc123"},      {" 11", "+11"},
               {"a&b=c", "a%26b%3Dc"},    {"-_.~", "-_.~"},
               {"商", "%E5%95%86"},       {"", ""},
               {"a+b/c?", "a%2Bb%2Fc%3F"}};
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace platform::crawl
