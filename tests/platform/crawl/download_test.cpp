/*
 * Runs Download and BrowserEncodedUrl against a local BackOffice server, in two tests with a
 * TestProxy as well. Each test that downloads registers its replies with Handle first, then checks
 * the step the result stopped at, its status or error text, and the bytes the sink was given.
 * Where the result alone can't tell what went over the wire, the server's or proxy's own record of
 * requests and connections is checked too. Open connections belong to the thread, so tests that
 * count them or rely on reuse hold a KeptConnections or run each download on a thread of its own.
 */
#include "platform/crawl/download.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/backoffice.hpp"
#include "support/process_state.hpp"
#include "support/proxy.hpp"

namespace platform::crawl {
namespace {

using test_support::BackOffice;
using test_support::BackOfficeReply;

// The sink sees the body as a run of chunks, in order, none longer than the buffer. A body of 5
// MiB makes sure that more than one is needed.
TEST(Download, HandsTheBodyOverInBufferSizedPieces) {
  BackOffice office;
  BackOfficeReply reply;
  reply.body = std::string(5 << 20, 'b');
  // In a body of equal bytes, pieces swapped or repeated in place of others would go unnoticed;
  // one odd byte pins its position.
  reply.body[12345] = 'x';
  office.Handle("/big", reply);

  std::string received;
  size_t largest = 0;
  size_t pieces = 0;
  DownloadResult result =
      Download("http://" + office.host() + "/big", DownloadOptions{},
               [&](std::string_view chunk) {
                 largest = std::max(largest, chunk.size());
                 ++pieces;
                 received.append(chunk);
                 return Error();
               });
  ASSERT_EQ(result.failed, DownloadStep::kDone) << result.error.ToString();
  EXPECT_EQ(result.status, 200);
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 5 MiB strings on a mismatch.
  EXPECT_TRUE(received == reply.body);
  EXPECT_LE(largest, kDownloadBufferSize);
  // The division rounds down, so the bound also holds when the last piece is a partial one.
  EXPECT_GE(pieces, reply.body.size() / kDownloadBufferSize);
}

// An error returned by the sink ends the download at the body step and comes back with its text
// unchanged, so a caller can tell its own failure from the server's.
TEST(Download, ASinkFailureStopsTheTransfer) {
  BackOffice office;
  BackOfficeReply reply;
  reply.body = std::string(1 << 20, 'b');
  office.Handle("/a", reply);
  size_t received = 0;
  DownloadResult result =
      Download("http://" + office.host() + "/a", DownloadOptions{},
               [&](std::string_view chunk) {
                 // Counted before failing, so the one refused piece is included. That is why the
                 // bound below is a whole buffer and not zero.
                 received += chunk.size();
                 return Error("disk full");
               });
  EXPECT_EQ(result.failed, DownloadStep::kBody);
  EXPECT_EQ(result.error.ToString(), "disk full");
  EXPECT_LE(received, kDownloadBufferSize);
}

// Two bodies are on offer here, "moved" from the 302 and "not here" from the 404, and the sink
// must get neither. The status reported is that of the last response, not the redirect's.
TEST(Download, RedirectBodiesAndRefusedBodiesNeverReachTheSink) {
  BackOffice office;
  BackOfficeReply hop = BackOfficeReply::Redirect(302, "/missing");
  hop.body = "moved";
  office.Handle("/a", hop);
  BackOfficeReply missing;
  missing.status = 404;
  missing.body = "not here";
  office.Handle("/missing", missing);
  std::string received;
  DownloadResult result =
      Download("http://" + office.host() + "/a", DownloadOptions{},
               [&](std::string_view chunk) {
                 received.append(chunk);
                 return Error();
               });
  EXPECT_EQ(result.failed, DownloadStep::kStatus);
  EXPECT_EQ(result.status, 404);
  EXPECT_EQ(received, "");
}

// Directly and through a proxy's tunnel alike, only the last hop's body
// becomes the picture: neither the proxy's reply to CONNECT nor a
// redirect's body is taken for the picture's reply.
TEST(Download, OnlyTheLastHopsBodyIsThePictureAlsoThroughAProxy) {
  BackOffice office;
  // The proxy maps the made-up name to the loopback address, where the office listens, so the same
  // replies are reached with and without it.
  test_support::TestProxy proxy(std::map<std::string, std::string>{
      {test_support::kProxiedName, "127.0.0.1"}});
  BackOfficeReply picture;
  picture.body = "picture";
  office.Handle("/a.jpg", picture);
  BackOfficeReply moved = BackOfficeReply::Redirect(302, "/a.jpg");
  moved.headers.emplace_back("Content-Type", "text/html");
  moved.body = "<html>moved</html>";
  office.Handle("/moved", moved);
  // The target is built from the request's own Host, which holds the office's address in the
  // direct run and the proxied name in the other. Only the scheme changes, since the office
  // answers http and https on one port.
  office.Handle("/to-https", [](const test_support::BackOfficeRequest& r) {
    return BackOfficeReply::Redirect(302,
                                     "https://" + r.Header("Host") + "/moved");
  });
  BackOfficeReply missing;
  missing.status = 404;
  missing.body = "not here";
  office.Handle("/missing", missing);
  DownloadOptions options;
  options.ca_file = office.ca_file().string();
  const struct {
    const char* name;
    const char* scheme;
    const char* path;
    int status;  // of the final response
  } cases[] = {
      {"200", "https", "/a.jpg", 200},
      {"302 with a body, then 200", "https", "/moved", 200},
      {"404", "https", "/missing", 404},
      {"302 to https, 302 with a body, then 200", "http", "/to-https", 200},
  };
  for (const bool proxied : {false, true}) {
    // A name only the proxy resolves, so that nothing goes around it.
    const std::string host = proxied ? std::string(test_support::kProxiedName) +
                                           ":" + std::to_string(office.port())
                                     : office.host();
    // Both schemes need the proxy: the "/to-https" case starts on http and ends on https. An empty
    // Proxies means a direct connection.
    options.proxies = proxied
                          ? Proxies{.http = proxy.url(), .https = proxy.url()}
                          : Proxies{};
    for (const auto& c : cases) {
      const std::string name =
          std::string(proxied ? "through the proxy: " : "directly: ") + c.name;
      std::string received;
      // Filled in by the thread below through references; join returns before either variable is
      // read.
      DownloadResult result;
      // A thread of its own has a handle of its own: no connection of an
      // earlier case is reused, so each case opens its own tunnel.
      std::thread([&] {
        result = Download(std::string(c.scheme) + "://" + host + c.path,
                          options, [&](std::string_view chunk) {
                            received.append(chunk);
                            return Error();
                          });
      }).join();
      EXPECT_EQ(result.status, c.status) << name;
      if (c.status == 200) {
        EXPECT_EQ(result.failed, DownloadStep::kDone)
            << name << ": " << result.error.ToString();
        EXPECT_EQ(received, "picture") << name;
      } else {
        EXPECT_EQ(result.failed, DownloadStep::kStatus) << name;
        EXPECT_EQ(received, "") << name;
      }
    }
  }
  // One tunnel for each proxied case. The three https cases open one at the start; the fourth
  // sends its first request as plain http and opens one after the redirect to https. The hop from
  // "/moved" to "/a.jpg" stays on the same host and goes through the tunnel already open, so the
  // sum is 3 + 1 = 4.
  int tunnels = 0;
  for (const std::string& r : proxy.Requests()) {
    tunnels += r.starts_with("CONNECT ");
  }
  EXPECT_EQ(tunnels, 4);
}

// The service reads the proxy variables once, at start-up: a download
// goes only through the proxies it is given, whatever the environment
// says, on a handle kept from one download to the next as well.
TEST(Download, TakesNoProxyFromTheEnvironment) {
  test_support::TestProxy proxy;
  const auto env = test_support::ProxyEverywhere(proxy.url());
  BackOffice office;
  BackOfficeReply picture;
  picture.body = "picture";
  office.Handle("/a.jpg", picture);
  DownloadOptions options;
  options.ca_file = office.ca_file().string();
  // Makes the three downloads share one handle, so a setting that lapsed after the first use would
  // show up in the later ones.
  KeptConnections connections;
  for (const char* scheme : {"http", "https", "http"}) {
    std::string received;
    DownloadResult result =
        Download(std::string(scheme) + "://" + office.host() + "/a.jpg",
                 options, [&](std::string_view chunk) {
                   received.append(chunk);
                   return Error();
                 });
    EXPECT_EQ(result.failed, DownloadStep::kDone)
        << scheme << ": " << result.error.ToString();
    EXPECT_EQ(received, "picture") << scheme;
  }
  // The picture arriving does not show which way it came; the proxy's empty list does.
  EXPECT_TRUE(proxy.Requests().empty());
}

// The header's text is handed back as it was sent, seconds or date alike, without being
// interpreted.
TEST(Download, KeepsTheRetryAfterOfTheFailingResponse) {
  BackOffice office;
  auto busy = [](std::string retry_after) {
    BackOfficeReply reply;
    reply.status = 503;
    // An empty argument means no header at all, not a header with an empty value.
    if (!retry_after.empty()) {
      reply.headers.emplace_back("Retry-After", retry_after);
    }
    return reply;
  };
  office.Handle("/seconds", busy("2"));
  office.Handle("/date", busy("Wed, 21 Oct 2037 07:28:00 GMT"));
  office.Handle("/none", busy(""));
  // One character over the limit: the value is dropped whole, since a shortened number would name
  // a different delay.
  office.Handle("/long", busy(std::string(kMaxRetryAfter + 1, '1')));
  // The redirect says 5 and the final 503 says nothing, so a value left over from the first
  // response would be seen here.
  BackOfficeReply hop = BackOfficeReply::Redirect(302, "/none");
  hop.headers.emplace_back("Retry-After", "5");
  office.Handle("/moved", hop);
  const struct {
    const char* path;
    std::string retry_after;
  } cases[] = {
      {"/seconds", "2"}, {"/date", "Wed, 21 Oct 2037 07:28:00 GMT"},
      {"/none", ""},     {"/long", ""},
      {"/moved", ""},  // a redirect's is not the final response's
  };
  for (const auto& c : cases) {
    DownloadResult result =
        Download("http://" + office.host() + c.path, DownloadOptions{},
                 [](std::string_view) { return Error(); });
    EXPECT_EQ(result.failed, DownloadStep::kStatus) << c.path;
    EXPECT_EQ(result.status, 503) << c.path;
    EXPECT_EQ(result.retry_after, c.retry_after) << c.path;
  }
}

// Encoding goes byte by byte, with upper-case hex digits: the two Chinese characters are six bytes
// in UTF-8 and become six escapes. A percent sign is left alone, so an address already encoded is
// not encoded twice.
TEST(BrowserEncodedUrl, EncodesWhatCannotStandInAUrlAfterTheHost) {
  using namespace std::string_literals;
  // The s suffix keeps a literal's full length; without it the string with the NUL would end right
  // after "nul".
  const struct {
    std::string url, expected;
  } cases[] = {
      {"http://h/a/sp ace.jpg", "http://h/a/sp%20ace.jpg"},
      {"http://h/a|b.jpg", "http://h/a%7Cb.jpg"},
      {"http://h/\"<>\\^`{|}", "http://h/%22%3C%3E%5C%5E%60%7B%7C%7D"},
      {"http://h/ctl\x01\x1b\x7f\t\n.jpg"s, "http://h/ctl%01%1B%7F%09%0A.jpg"},
      {"http://h/nul\0.jpg"s, "http://h/nul%00.jpg"},
      {"http://h/乌龙.jpg", "http://h/%E4%B9%8C%E9%BE%99.jpg"},
      // What a URL may hold stays, escapes and delimiters included.
      {"http://h:8080/a%2F..%2e/b.jpg?v=2&x=y#f",
       "http://h:8080/a%2F..%2e/b.jpg?v=2&x=y#f"},
      {"http://h/a.jpg?v=1 2#f g", "http://h/a.jpg?v=1%202#f%20g"},
      {"http://h?q= 1", "http://h?q=%201"},
      // The host is left to the URL check.
      {"http://h h/a b", "http://h h/a%20b"},
      {"http://h", "http://h"},
      {"no scheme/a b", "no scheme/a b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BrowserEncodedUrl(c.url), c.expected) << c.url;
  }
}

TEST(Download, SendsOddBytesEncodedAlsoAfterARedirect) {
  BackOffice office;
  // The office knows both paths only in their encoded form, while the URL fetched and the
  // redirect's target hold raw spaces, quotes and a bar. Either one sent as it stands would miss
  // its handler.
  office.Handle("/sp%20ace.jpg",
                BackOfficeReply::Redirect(302, "/a|b \"c\".jpg"));
  BackOfficeReply picture;
  picture.body = "picture";
  office.Handle("/a%7Cb%20%22c%22.jpg", picture);
  std::string received;
  DownloadResult result =
      Download("http://" + office.host() + "/sp ace.jpg", DownloadOptions{},
               [&](std::string_view chunk) {
                 received.append(chunk);
                 return Error();
               });
  ASSERT_EQ(result.failed, DownloadStep::kDone) << result.error.ToString();
  EXPECT_EQ(received, "picture");
  std::vector<std::string> targets;
  for (const auto& r : office.Requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/sp%20ace.jpg",
                                               "/a%7Cb%20%22c%22.jpg"}));
}

// Leaves the other options at their defaults, so that cases differ in the policy alone.
DownloadOptions WithPolicy(AddressPolicy policy) {
  DownloadOptions options;
  options.addresses = policy;
  return options;
}

// Each case: an address policy, the address fetched, where the fixture's
// "/hop" redirects to, and the refusal's text ("": downloaded).
TEST(Download, ConnectsOnlyWhereThePolicyAllowsAtEveryHop) {
  BackOffice office;
  BackOfficeReply picture;
  picture.body = "picture";
  office.Handle("/a.jpg", picture);
  const std::string self = "http://" + office.host();
  const std::string port = std::to_string(office.port());
  // An own_port of 0 rules out no port. The third policy allows internal addresses, so a refusal
  // under it comes from the port rule alone.
  const AddressPolicy inside{.own_port = 0, .allow_internal = true};
  const AddressPolicy outside{.own_port = 0, .allow_internal = false};
  const AddressPolicy own{.own_port = office.port(), .allow_internal = true};
  // The link-local cases use the policy that allows internal addresses, which shows that such
  // addresses are refused even then. A redirect without a port is reported with the scheme's
  // default, 80.
  const struct {
    const char* name;
    AddressPolicy policy;
    std::string url;
    std::string hop_to;
    std::string refusal;
  } cases[] = {
      {"internal allowed", inside, self + "/a.jpg", "", ""},
      {"internal refused", outside, self + "/a.jpg", "",
       "refused to connect to 127.0.0.1 port " + port +
           ": a loopback address, while SHOP_HOST is not on a loopback or "
           "private address"},
      {"own port", own, self + "/a.jpg", "",
       "refused to connect to 127.0.0.1 port " + port +
           ": the service's own port on an address of this host"},
      {"own port by name", own, "http://localhost:" + port + "/a.jpg", "",
       " port " + port + ": the service's own port on an address of this host"},
      {"redirect allowed", inside, self + "/hop", self + "/a.jpg", ""},
      {"redirect to metadata", inside, self + "/hop",
       "http://169.254.169.254/latest/meta-data/",
       "refused to connect to 169.254.169.254 port 80: a link-local "
       "address"},
      {"redirect to link-local v6", inside, self + "/hop",
       "http://[fe80::1]:8080/x",
       "refused to connect to fe80::1 port 8080: a link-local address"},
  };
  for (const auto& c : cases) {
    if (!c.hop_to.empty()) {
      // The cases share one path, so each sets its own target before it downloads.
      office.Handle("/hop", BackOfficeReply::Redirect(302, c.hop_to));
    }
    std::string received;
    DownloadResult result =
        Download(c.url, WithPolicy(c.policy), [&](std::string_view chunk) {
          received.append(chunk);
          return Error();
        });
    if (c.refusal.empty()) {
      EXPECT_EQ(result.failed, DownloadStep::kDone)
          << c.name << ": " << result.error.ToString();
      EXPECT_EQ(received, "picture") << c.name;
      continue;
    }
    EXPECT_EQ(result.failed, DownloadStep::kResponse) << c.name;
    // Only the end is compared. For "localhost" the expected text starts at " port ", because the
    // name may resolve to an IPv4 or an IPv6 loopback address.
    EXPECT_THAT(result.error.ToString(), ::testing::EndsWith(c.refusal))
        << c.name;
    EXPECT_EQ(received, "") << c.name;
  }
}

TEST(Download, AReusedConnectionMeetsThePolicyToo) {
  BackOffice office;
  BackOfficeReply picture;
  picture.body = "picture";
  office.Handle("/a.jpg", picture);
  const std::string url = "http://" + office.host() + "/a.jpg";
  auto sink = [](std::string_view) { return Error(); };
  // Has to exist before the first download, or that download's connection would be closed at its
  // end and there would be nothing to reuse.
  KeptConnections connections;
  ASSERT_EQ(Download(url, DownloadOptions{}, sink).failed, DownloadStep::kDone);
  // The thread keeps that connection open; a stricter policy must not send
  // a request over it.
  DownloadOptions outside =
      WithPolicy({.own_port = 0, .allow_internal = false});
  DownloadResult refused = Download(url, outside, sink);
  EXPECT_EQ(refused.failed, DownloadStep::kResponse);
  EXPECT_THAT(refused.error.ToString(),
              ::testing::HasSubstr("a loopback address"));
  // Still one request and one connection, both from the first download: the refused one reached
  // the office neither over the kept connection nor over a new one.
  EXPECT_EQ(office.Requests().size(), 1u);
  EXPECT_EQ(office.Connections(), 1);
}

// Connections are kept for as long as the thread keeps them, and no
// longer: a thread that keeps none leaves none open behind it.
TEST(Download, ConnectionsLastAsLongAsTheThreadKeepsThem) {
  BackOffice office;
  BackOfficeReply picture;
  picture.body = "picture";
  office.Handle("/a.jpg", picture);
  const std::string url = "http://" + office.host() + "/a.jpg";
  auto sink = [](std::string_view) { return Error(); };
  auto download = [&] {
    EXPECT_EQ(Download(url, DownloadOptions{}, sink).failed,
              DownloadStep::kDone);
  };
  // With no KeptConnections alive, each download opens a connection of its own and closes it,
  // which makes two.
  download();
  download();
  EXPECT_EQ(office.Connections(), 2);
  {
    KeptConnections outer;
    download();
    {
      // An inner one stands in for the outer one while it lives.
      KeptConnections inner;
      download();
      download();
    }
    // Goes over the outer one's connection, which stayed open while the inner one was in use.
    download();
  }
  // Two without keeping, one for the outer and one for the inner. Sharing between the two would
  // give 3; losing the outer's connection when the inner one ends would give 5.
  EXPECT_EQ(office.Connections(), 4);
}

TEST(Download, BodiesPastTheLimitFailWhetherAnnouncedOrNot) {
  BackOffice office;
  DownloadOptions options;
  // The limit is inclusive: 100000 bytes pass and 100001 fail.
  options.max_body = 100000;
  const struct {
    const char* name;
    std::uint64_t bytes;
    // Such a reply gives no length and ends when the connection closes, so an excess shows only as
    // the bytes arrive.
    bool close_delimited;
    bool fits;
  } cases[] = {
      {"announced, up to the limit", 100000, false, true},
      {"announced, one byte over", 100001, false, false},
      {"unannounced, up to the limit", 100000, true, true},
      {"unannounced, one byte over", 100001, true, false},
  };
  for (const auto& c : cases) {
    BackOfficeReply reply;
    reply.filler = c.bytes;
    reply.close_delimited = c.close_delimited;
    office.Handle("/big.jpg", reply);
    std::uint64_t received = 0;
    DownloadResult result = Download("http://" + office.host() + "/big.jpg",
                                     options, [&](std::string_view chunk) {
                                       received += chunk.size();
                                       return Error();
                                     });
    if (c.fits) {
      EXPECT_EQ(result.failed, DownloadStep::kDone)
          << c.name << ": " << result.error.ToString();
      EXPECT_EQ(received, c.bytes) << c.name;
      continue;
    }
    EXPECT_EQ(result.failed, DownloadStep::kBody) << c.name;
    EXPECT_EQ(result.status, 200) << c.name;
    EXPECT_EQ(result.error.ToString(), "the body is larger than 100000 bytes")
        << c.name;
    // An announced body is not even started.
    if (!c.close_delimited) {
      EXPECT_EQ(received, 0u) << c.name;
    }
    // Bytes may reach the sink before an unannounced excess is noticed, but never more than the
    // limit.
    EXPECT_LE(received, options.max_body) << c.name;
  }
}

}  // namespace
}  // namespace platform::crawl
