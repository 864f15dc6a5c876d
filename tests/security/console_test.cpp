// Titles, codes, keywords and picture addresses from the back office reach
// the console inside the service's own lines. Driven through the binary
// with texts built to forge lines and command the terminal, the console
// shows them escaped, and the catalogue stores every byte as sent; driven
// with huge fields into files, it loses no line.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "support/import_fixture.hpp"
#include "support/log_lines.hpp"

namespace {

using test_support::Hex;

using test_support::HttpReply;

// A line of its own, the screen cleared, the terminal's title set, a C1
// control sequence introducer in UTF-8, and DEL.
constexpr char kForged[] =
    "\r\n2026/12/21 10:00:00 FAKE LOG LINE\x1b[2J\x1b]0;owned\x07\xc2\x9b"
    "2J\t.\x7f";
// The same as printed.
constexpr char kShown[] =
    "\\r\\n2026/12/21 10:00:00 FAKE LOG LINE\\x1b[2J\\x1b]0;owned\\x07"
    "\\xc2\\x9b2J\t.\\x7f";

// What is left of `text` that a terminal would act on besides printing:
// controls but line feed and tab (DEL included), and a carriage return not
// followed by a line feed (the SQL trace opens each entry with "\r\n").
// The colour sequences of the SQL trace are its own and taken out first.
std::string TerminalControls(const std::string& text) {
  const std::string plain =
      std::regex_replace(text, std::regex("\x1b\\[[0-9;]*m"), "");
  std::string found;
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const auto c = static_cast<unsigned char>(plain[i]);
    const bool c1 = c == 0xC2 && i + 1 < plain.size() &&
                    static_cast<unsigned char>(plain[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(plain[i + 1]) <= 0x9F;
    if (c == '\r' && i + 1 < plain.size() && plain[i + 1] == '\n') continue;
    if ((c < 0x20 && c != '\n' && c != '\t') || c == 0x7F || c1) {
      found += plain.substr(i > 20 ? i - 20 : 0, 40) + " | ";
    }
  }
  return found;
}

class ConsoleTest : public test_support::ImportFixture {};

TEST_F(ConsoleTest, HostileTextsAreEscapedOnTheConsoleAndStoredAsSent) {
  const std::string title = std::string("Shirt") + kForged;
  const std::string code = std::string("B\x1b[2J") + "\r\nFAKE";
  const std::string keywords = std::string("k\x1b]0;owned\x07 \xc2\x9bq");
  const std::string picture = std::string("p\x1b]0;owned\x07\r\nFAKE.jpg");
  shop_.Page(121, {{.id = "1",
                    .title = title,
                    .sub_title = keywords,
                    .thumb = picture,
                    .thumbs = {picture},
                    .goods_code = code}});
  shop_.MissingPicture(picture);
  StartService(Options());
  for (int i = 0; i < 2; ++i) {
    const HttpReply reply = service_->Import(port_);
    ASSERT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "1");
  }

  // Stored as sent: the keywords split at their blank only.
  EXPECT_EQ(
      db_->Value("SELECT CONCAT_WS('|',HEX(name),HEX(barcode),"
                 "HEX(keywords)) FROM product"),
      Hex(title) + "|" + Hex(code) + "|" + Hex("k\x1b]0;owned\x07,\xc2\x9bq"));

  const std::string out = service_->Stdout();
  const std::string err = service_->Stderr();
  EXPECT_EQ(TerminalControls(out), "");
  EXPECT_EQ(TerminalControls(err), "");
  for (const std::string& text : {out, err}) {
    for (const std::string& line : test_support::SplitLines(text)) {
      EXPECT_FALSE(line.starts_with("2026/12/21 10:00:00 FAKE")) << line;
      EXPECT_FALSE(line.starts_with("FAKE")) << line;
    }
  }

  // The lines that carry the texts, escaped.
  const std::vector<std::string> lines = test_support::LogLines(err);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      std::string("商品已存在: Shirt") + kShown),
            lines.end())
      << err;
  const std::string url_shown =
      "/data/attachment/p\\x1b]0;owned\\x07\\r\\nFAKE.jpg";
  int picture_failures = 0;
  for (const std::string& line : lines) {
    if (line.starts_with("保存图片失败: ") &&
        line.ends_with(", URL: http://127.0.0.1:" +
                       std::to_string(office_.port()) + url_shown)) {
      ++picture_failures;
    }
  }
  EXPECT_GE(picture_failures, 1) << err;
  // The SQL trace writes the values in, escaped.
  EXPECT_NE(out.find("'Shirt" + std::string(kShown) + "'"), std::string::npos);
  EXPECT_NE(out.find("'B\\x1b[2J\\r\\nFAKE'"), std::string::npos);
}

// Megabyte titles (once printed whole in every trace entry, now kept to
// their first 4 KiB and refused by the database) and megabyte picture
// addresses (printed whole on standard error, cut in the trace), into
// consoles that are regular files: every line arrives, the summary with
// them.
TEST_F(ConsoleTest, HugeFieldsIntoFilesLoseNoLine) {
  std::vector<test_support::ShopGoods> goods;
  std::vector<std::string> paths;
  // Eight lines of more than a MiB each on standard error, each longer than
  // all that the console queues for a stream.
  for (int g = 0; g < 2; ++g) {
    std::vector<std::string> thumbs;
    for (int p = 0; p < 4; ++p) {
      std::string path = "huge/" + std::to_string(g) + "-" + std::to_string(p) +
                         "/" + std::string(1 << 20, 'x');
      shop_.MissingPicture(path);
      thumbs.push_back(path);
      paths.push_back(path);
    }
    goods.push_back({.id = std::to_string(10 + g),
                     .title = "Goods " + std::to_string(g),
                     .thumbs = thumbs});
  }
  for (int g = 0; g < 2; ++g) {
    goods.push_back({.id = std::to_string(20 + g),
                     .title = std::string(9 << 20, 'T'),
                     .thumbs = {"t.jpg"}});
  }
  shop_.Page(121, goods);
  StartService(Options());
  const HttpReply reply = service_->Import(port_);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "4");
  EXPECT_EQ(service_->ImportSummaries(),
            std::vector<std::string>{
                "import: 4 details crawled, 2 products stored, 0 already "
                "stored, 2 failed, 0 pictures saved, 8 pictures failed, in "
                "*"});

  const std::string out = service_->Stdout();
  const std::string err = service_->Stderr();
  EXPECT_EQ(out.find("console lines dropped"), std::string::npos);
  EXPECT_EQ(err.find("console lines dropped"), std::string::npos);
  const std::string prefix =
      "http://127.0.0.1:" + std::to_string(office_.port()) +
      "/data/attachment/";
  std::size_t failures = 0;
  std::size_t refused = 0;
  // Split by hand: std::regex recurses per character of a megabyte line.
  for (std::string line : test_support::SplitLines(err)) {
    line.erase(0, std::string_view("2026/12/21 10:00:00 ").size());
    refused += line ==
               "保存商品失败: Error 1406 (22001): Data too long for column "
               "'name' at row 1";
    if (!line.starts_with("保存图片失败: ")) continue;
    EXPECT_TRUE(line.ends_with(", URL: " + prefix + paths[failures]))
        << line.substr(0, 200);
    ++failures;
  }
  EXPECT_EQ(failures, paths.size());
  EXPECT_EQ(refused, 2u);
  // The titles' inserts show their first KiB and the 4 KiB kept.
  EXPECT_NE(out.find("'" + std::string(1024, 'T') + "'...(4096 bytes)"),
            std::string::npos);
  // Each check shows the first KiB of its address and its length.
  EXPECT_NE(out.find("...(" + std::to_string(prefix.size() + paths[0].size()) +
                     " bytes)"),
            std::string::npos);
}

}  // namespace
