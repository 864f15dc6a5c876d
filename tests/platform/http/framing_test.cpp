#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/test_server.hpp"
#include "support/http_client.hpp"

namespace platform::http {
namespace {

using test_support::HttpConnection;
using test_support::HttpReply;

// The probe request. Its answer, "57", differs from every byte count that /size returns in these
// tests, so the two replies cannot be mistaken for each other.
constexpr char kGetData[] = "GET /data HTTP/1.1\r\nHost: x\r\n\r\n";

// Sends `bytes` one at a time, as a slow client's pieces arrive.
void SendByteByByte(HttpConnection& conn, const std::string& bytes) {
  // ASSERT_TRUE returns only from this helper: after a failed send the rest of the bytes are
  // dropped, the failure is recorded, and the caller still goes on to read.
  for (char c : bytes) ASSERT_TRUE(conn.Send(std::string(1, c)));
}

TEST(Framing, ABodyInAnyFramingIsReadWholeAndTheNextRequestServed) {
  TestServer s;
  int port = s.Start();
  // Chunk sizes are hexadecimal: 5 + 0x1A (26) = 31 bytes of data. The chunk extension and the two
  // trailer fields must not be counted.
  const std::string chunked =
      "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;name=value;flag\r\nhello\r\n"
      "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n"
      "0\r\nX-Trailer: one\r\nX-Other: two\r\n\r\n";
  // Every case carries 31 bytes of data, the last one as a single chunk of 0x1F, so one expected
  // answer, "31", serves them all.
  const struct {
    const char* name;
    std::string request;
    bool byte_by_byte;
  } cases[] = {
      {"Content-Length",
       "POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 31\r\n\r\n" +
           std::string(31, 'c'),
       false},
      {"chunked, one write", chunked, false},
      {"chunked, byte by byte", chunked, true},
      {"chunked among other codings",
       "POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n"
       "Transfer-Encoding: Chunked\r\n\r\n1F\r\n" +
           std::string(31, 'g') + "\r\n0\r\n\r\n",
       false},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port);
    if (c.byte_by_byte) {
      // The GET goes out in single bytes too, so that chunk lines, CRLFs, trailers and the border
      // between the two requests can each reach the server in pieces.
      SendByteByByte(conn, c.request + kGetData);
    } else {
      ASSERT_TRUE(conn.Send(c.request + kGetData));
    }
    HttpReply post = conn.Read();
    EXPECT_EQ(post.status, 200) << c.name;
    EXPECT_EQ(post.body, "31") << c.name;
    HttpReply get = conn.Read();
    EXPECT_EQ(get.status, 200) << c.name;
    // Had any of the POST been left unread, such as its trailers, those bytes would have been
    // taken for the start of this request.
    EXPECT_EQ(get.body, "57") << c.name;
  }
}

// Whole requests in, the replies' statuses and the connection's state out.
// A refused request gets one reply, with the parser's text or ours, and
// the connection closes; what it would have hidden is never answered. An
// accepted one leaves the connection in step: the request sent after it
// is served next.
TEST(Framing, RawRequestsGetTheirRepliesAndConnectionState) {
  TestServer s;
  int port = s.Start();
  const std::string post = "POST /size HTTP/1.1\r\nHost: x\r\n";
  const std::string chunked = post + "Transfer-Encoding: ";
  const std::string body = "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    std::vector<int> statuses;
    const char* refusal;  // the closing reply's body; nullptr: kept open
  } cases[] = {
      // A folded line is never unfolded: here it would hide a request.
      {"folded Content-Length",
       "POST /data HTTP/1.1\r\nHost: localhost\r\nFoo: bar\r\n"
       " Content-Length: 38\r\n\r\n"
       "GET /bye HTTP/1.1\r\nHost: localhost\r\n\r\n",
       {400},
       "bad obs-fold"},
      {"folded Connection",
       "GET /data HTTP/1.1\r\nHost: x\r\nConnection:\r\n close\r\n\r\n",
       {400},
       "bad obs-fold"},
      {"folded with a tab",
       "GET /data HTTP/1.1\r\nHost: x\r\nA: b\r\n\tc\r\n\r\n",
       {400},
       "bad obs-fold"},
      // Refused before the header is whole, with no more to come.
      {"folded, the header unfinished",
       "GET /data HTTP/1.1\r\nHost: x\r\nA: b\r\n c",
       {400},
       "bad obs-fold"},
      {"space before the first field",
       "GET /data HTTP/1.1\r\n Host: x\r\n\r\n",
       {400},
       "bad field"},

      {"HTTP/1.1 without Host",
       "GET /data HTTP/1.1\r\n\r\n",
       {400},
       "missing Host"},
      {"two Host fields",
       "GET /data HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
       {400},
       "multiple Host"},
      {"HTTP/1.0 with two Host fields",
       "GET /data HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
       {400},
       "multiple Host"},

      {"coding with a field behind a space",
       chunked + "chunked X: X" + body,
       {400},
       "bad Transfer-Encoding"},
      {"coding with a field behind a tab",
       chunked + "chunked\tX: X" + body,
       {400},
       "bad Transfer-Encoding"},
      {"coding with byte A0",
       chunked + "chunked\xa0" + body,
       {400},
       "bad Transfer-Encoding"},
      {"coding with byte FF",
       chunked + "chunked\xff" + body,
       {400},
       "bad Transfer-Encoding"},
      {"two words",
       chunked + "chunked abc" + body,
       {400},
       "bad Transfer-Encoding"},
      {"a parameter",
       chunked + "chunked;abc" + body,
       {400},
       "bad Transfer-Encoding"},
      {"a parameter with a value",
       chunked + "chunked; q=1" + body,
       {400},
       "bad Transfer-Encoding"},
      {"a quoted word",
       chunked + "chunked \"q\"" + body,
       {400},
       "bad Transfer-Encoding"},
      {"unknown coding alone",
       chunked + "cow" + body,
       {400},
       "bad Transfer-Encoding"},
      {"unknown coding before chunked",
       chunked + "cow, chunked" + body,
       {501},
       "Not Implemented"},
      {"unknown coding in a field of its own",
       post + "Transfer-Encoding: cow\r\nTransfer-Encoding: chunked" + body,
       {501},
       "Not Implemented"},
      // Refused as soon as the bytes after the data are seen, with no
      // more to come.
      {"chunk data followed by the next chunk line",
       chunked + "chunked\r\n\r\n5\r\nABCDE0\r\n",
       {400},
       "bad chunk"},
      {"chunk data followed by CR and no LF",
       chunked + "chunked\r\n\r\n5\r\nABCDE\rX",
       {400},
       "bad chunk"},

      {"chunk extensions and trailers",
       chunked + "chunked\r\n\r\n5;name=value;flag\r\nhello\r\n"
                 "1a ; quoted=\"a;b\"\r\nabcdefghijklmnopqrstuvwxyz\r\n"
                 "0\r\nX-Trailer: one\r\nX-Other: two\r\n\r\n",
       {200},
       nullptr},
      {"white space around commas, any case",
       chunked + "gzip ,\tx-gzip,DEFLATE ,  CHUNKED" + body,
       {200},
       nullptr},
      {"pipelined",
       std::string(kGetData) + kGetData + post +
           "Content-Length: 3\r\n\r\nabc" + kGetData,
       {200, 200, 200, 200},
       nullptr},
      {"HTTP/1.0 without Host",
       "GET /data HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       {200},
       nullptr},
      {"empty lines before the request line",
       std::string("\r\n\n\r\n") + kGetData,
       {200},
       nullptr},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port);
    ASSERT_TRUE(conn.Send(c.request + (c.refusal ? "" : kGetData))) << c.name;
    HttpReply last;
    for (int status : c.statuses) {
      last = conn.Read();
      EXPECT_EQ(last.status, status) << c.name;
    }
    if (c.refusal != nullptr) {
      EXPECT_EQ(last.body, c.refusal) << c.name;
      EXPECT_EQ(last.Header("Connection"), "close") << c.name;
      EXPECT_TRUE(conn.ClosedByPeer()) << c.name;
      continue;
    }
    HttpReply next = conn.Read();
    EXPECT_EQ(next.status, 200) << c.name;
    EXPECT_EQ(next.body, "57") << c.name;
  }
}

// The forms of Host and of the Transfer-Encoding list, each alone in an
// otherwise plain request. An accepted one is served and its body (five
// bytes, chunked where the list ends in chunked) read whole, and the
// request after it is served too; a refused one gets its reply and the
// connection closes.
TEST(Framing, HostAndTransferEncodingForms) {
  TestServer s;
  int port = s.Start();
  const std::string chunked_body = "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  auto with_host = [](std::string host) {
    return "POST /size HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Length: 5\r\n\r\nhello";
  };
  auto with_coding = [&chunked_body](std::string fields) {
    return "POST /size HTTP/1.1\r\nHost: x\r\n" + fields + chunked_body;
  };
  const char* kBadHost = "bad Host";
  const char* kBadCoding = "bad Transfer-Encoding";
  const char* kBeside = "Content-Length beside Transfer-Encoding";
  const struct {
    std::string request;
    const char* refusal;  // the closing reply's body; nullptr: accepted
  } cases[] = {
      // A uri-host with an optional port.
      {with_host("shop.example"), nullptr},
      {with_host("shop.example:3000"), nullptr},
      {with_host("127.0.0.1:80"), nullptr},
      {with_host("[::1]:3000"), nullptr},
      {with_host("[v1.fe]"), nullptr},
      {with_host("a-b.c_d~!$&'()*+,;=%41"), nullptr},
      {with_host("shop.example:"), nullptr},  // the port may be empty
      // Registered names, though they begin like an IPv4 address.
      {with_host("1.2.3.4.5"), nullptr},
      {with_host("1.2.3.4."), nullptr},
      {with_host("1.2.3.4.5:80"), nullptr},
      {with_host("1.2.3.4.example"), nullptr},
      {with_host("1.2.3.4a"), nullptr},
      {with_host("999.1.1.1"), nullptr},
      // Allowed empty when the target has no authority; nothing here uses
      // the host.
      {with_host(""), nullptr},
      {with_host("a b"), kBadHost},
      {with_host("u@a"), kBadHost},
      {with_host("@a"), kBadHost},
      {with_host("a:b@c"), kBadHost},
      {with_host("a:8x"), kBadHost},
      {with_host("a:80:90"), kBadHost},
      {with_host("1.2.3.4:8x"), kBadHost},
      {with_host("1.2.3.4.5@a"), kBadHost},
      {with_host("1.2.3.4 5"), kBadHost},
      {with_host("a/b"), kBadHost},
      {with_host("a?b"), kBadHost},
      {with_host("a%4"), kBadHost},
      {with_host("a\"b"), kBadHost},
      {with_host("\xc3\xa4.example"), kBadHost},
      {with_host("[::1"), kBadHost},
      {with_host("[::g]"), kBadHost},
      {with_host("[fe80::1%25eth0]"), kBadHost},
      {"GET /data HTTP/1.0\r\nHost: a b\r\n\r\n", kBadHost},
      {"GET http://shop/data HTTP/1.1\r\nHost: u@shop\r\n\r\n", kBadHost},

      // Empty elements of the list are passed over.
      {with_coding("Transfer-Encoding: ,chunked"), nullptr},
      {with_coding("Transfer-Encoding: chunked,"), nullptr},
      {with_coding("Transfer-Encoding: gzip, ,chunked"), nullptr},
      {with_coding("Transfer-Encoding: , \t,gzip,, chunked , "), nullptr},
      {with_coding("Transfer-Encoding: ,\r\nTransfer-Encoding: chunked"),
       nullptr},
      {with_coding("Transfer-Encoding: ,"), kBadCoding},
      {with_coding("Transfer-Encoding: chunked,,gzip"), kBadCoding},
      {with_coding("Transfer-Encoding: chunked, ,chunked"), kBadCoding},

      // A Content-Length beside the codings, in every order: the parser
      // refuses two of them itself, and the third only we do.
      {with_coding("Transfer-Encoding: chunked\r\nContent-Length: 5"), kBeside},
      {with_coding("Content-Length: 5\r\nTransfer-Encoding: chunked"), kBeside},
      {with_coding("Content-Length: 5\r\nTransfer-Encoding: cow, chunked"),
       kBeside},
      {with_coding("Transfer-Encoding: gzip\r\nContent-Length: 5"), kBeside},
      {with_coding("Transfer-Encoding: ,\r\nContent-Length: 5"), kBeside},
      {with_coding("Transfer-Encoding: chunked, x\r\nContent-Length: 5"),
       kBeside},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port);
    ASSERT_TRUE(conn.Send(c.request + kGetData)) << c.request;
    HttpReply r = conn.Read();
    if (c.refusal != nullptr) {
      EXPECT_EQ(r.status, 400) << c.request;
      EXPECT_EQ(r.body, c.refusal) << c.request;
      EXPECT_EQ(r.Header("Connection"), "close") << c.request;
      EXPECT_TRUE(conn.ClosedByPeer()) << c.request;
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.body, "5") << c.request;
    HttpReply next = conn.Read();
    EXPECT_EQ(next.status, 200) << c.request;
    EXPECT_EQ(next.body, "57") << c.request;
  }
}

TEST(Framing, TransferCodingsNotEndingInChunkedGet400AndClose) {
  TestServer s;
  int routed = 0;
  // Counts each request that gets as far as the middleware, then passes it on unchanged with
  // next().
  s.server().Use([&routed](Context&, Next& next) -> Task<Error> {
    ++routed;
    co_return co_await next();
  });
  int port = s.Start();
  // Each body is a whole request: taken as the next one, it would be routed.
  const char* codings[] = {
      "Transfer-Encoding: xchunked\r\n",
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: \r\n",
      "Transfer-Encoding: identity\r\nTransfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, chunked\r\n",
  };
  // In most of these, chunked is not the final coding, so nothing marks where the body ends. The
  // last one does end in chunked but applies it twice, and is refused in the same way.
  for (const char* coding : codings) {
    HttpConnection conn(port);
    // Each coding string ends its own field line, so the "\r\n" added here ends the header and the
    // GET stands where the body would be.
    ASSERT_TRUE(conn.Send(std::string("POST /data HTTP/1.1\r\nHost: x\r\n") +
                          coding + "\r\n" + kGetData));
    HttpReply r = conn.Read();
    EXPECT_EQ(r.status, 400) << coding;
    EXPECT_EQ(r.body, "bad Transfer-Encoding") << coding;
    EXPECT_EQ(r.Header("Connection"), "close") << coding;
    EXPECT_TRUE(conn.ClosedByPeer()) << coding;
  }
  // Over all the connections, neither a POST nor the GET in its body may have reached the
  // middleware.
  EXPECT_EQ(routed, 0);
}

TEST(Framing, AnAbsoluteTargetIsRoutedByItsPath) {
  TestServer s;
  int port = s.Start();
  const struct {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"http://host/data", 200, "57"},
      {"HTTP://host:3000/ECHO//?x=1", 200, "/ECHO//|127.0.0.1"},
      {"http://host", 404, "Cannot GET /"},
      {"http://host?q=/x", 404, "Cannot GET /"},
  };
  for (const auto& c : cases) {
    HttpConnection conn(port);
    ASSERT_TRUE(conn.Send(std::string("GET ") + c.target +
                          " HTTP/1.1\r\nHost: host\r\n\r\n"));
    HttpReply r = conn.Read();
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST(Framing, HttpOneZeroKeepsTheConnectionOnlyWhenAskedAndIsToldSo) {
  TestServer s;
  int port = s.Start();
  HttpConnection kept(port);
  // The second round proves that the connection really stayed open, and not just that the header
  // said so.
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(
        kept.Send("GET /data HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
    HttpReply r = kept.Read();
    EXPECT_EQ(r.body, "57");
    EXPECT_EQ(r.Header("Connection"), "keep-alive");
  }
  HttpConnection closed(port);
  ASSERT_TRUE(closed.Send("GET /data HTTP/1.0\r\n\r\n"));
  // Without the keep-alive request, HTTP/1.0 defaults to closing after one reply.
  EXPECT_EQ(closed.Read().Header("Connection"), "close");
  EXPECT_TRUE(closed.ClosedByPeer());
  // HTTP/1.1 keeps the connection without a word.
  HttpConnection modern(port);
  ASSERT_TRUE(modern.Send(kGetData));
  EXPECT_FALSE(modern.Read().HasHeader("Connection"));
}

TEST(Framing, OnlyAnHttpOneOneClientGets100Continue) {
  TestServer s;
  int port = s.Start();
  HttpConnection waiting(port);
  ASSERT_TRUE(
      waiting.Send("POST /size HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                   "Content-Length: 3\r\n\r\n"));
  // The body is still held back at this point, so a server that waited for it before answering
  // would leave this read without its 100.
  EXPECT_EQ(waiting.Read().status, 100);
  ASSERT_TRUE(waiting.Send("abc"));
  EXPECT_EQ(waiting.Read().body, "3");

  HttpConnection old(port);
  ASSERT_TRUE(
      old.Send("POST /size HTTP/1.0\r\nExpect: 100-continue\r\n"
               "Content-Length: 3\r\n\r\nabc"));
  // An interim reply sent to the old client would be read here first, as status 100 in place of
  // 200.
  HttpReply r = old.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "3");
}

TEST(Framing, EmptyLinesBeforeARequestLineAreSkipped) {
  TestServer s;
  int port = s.Start();
  // Content-Length covers only "ab", which leaves the extra CRLF lying in front of the GET's
  // request line.
  HttpConnection conn(port);
  // A stray CRLF after a body, as some clients send.
  ASSERT_TRUE(
      conn.Send("POST /size HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n"
                "ab\r\n" +
                std::string(kGetData)));
  EXPECT_EQ(conn.Read().body, "2");
  EXPECT_EQ(conn.Read().body, "57");
  // Empty lines first on a connection, a CR and its LF apart.
  HttpConnection fresh(port);
  // A CRLF, a bare LF, and then a CR whose LF comes with the next send.
  ASSERT_TRUE(fresh.Send("\r\n\n\r"));
  // The pause lets the server read the lone CR by itself; sent back to back, both pieces could
  // arrive in a single read.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fresh.Send(std::string("\n") + kGetData));
  EXPECT_EQ(fresh.Read().body, "57");
}

}  // namespace
}  // namespace platform::http
