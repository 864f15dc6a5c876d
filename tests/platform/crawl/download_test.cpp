#include "platform/crawl/download.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/backoffice.hpp"

namespace platform::crawl {
namespace {

using test_support::BackOffice;
using test_support::BackOfficeReply;

TEST(Download, HandsTheBodyOverInBufferSizedPieces) {
  BackOffice office;
  BackOfficeReply reply;
  reply.body = std::string(5 << 20, 'b');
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
  EXPECT_TRUE(received == reply.body);
  EXPECT_LE(largest, kDownloadBufferSize);
  EXPECT_GE(pieces, reply.body.size() / kDownloadBufferSize);
}

TEST(Download, ASinkFailureStopsTheTransfer) {
  BackOffice office;
  BackOfficeReply reply;
  reply.body = std::string(1 << 20, 'b');
  office.Handle("/a", reply);
  size_t received = 0;
  DownloadResult result =
      Download("http://" + office.host() + "/a", DownloadOptions{},
               [&](std::string_view chunk) {
                 received += chunk.size();
                 return Error("disk full");
               });
  EXPECT_EQ(result.failed, DownloadStep::kBody);
  EXPECT_EQ(result.error.ToString(), "disk full");
  EXPECT_LE(received, kDownloadBufferSize);
}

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

}  // namespace
}  // namespace platform::crawl
