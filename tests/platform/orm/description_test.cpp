#include "platform/orm/description.hpp"

#include <gtest/gtest.h>

#include <tuple>

namespace platform::orm {
namespace {

TEST(ParseDescription, ReadsEveryPart) {
  auto [d, err] = ParseDescription(
      "cat:p@ss:w/rd@tcp(db.local:3307)/catalog?charset=utf8mb4&parseTime="
      "True&loc=Local");
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(d.user, "cat");
  EXPECT_EQ(d.password, "p@ss:w/rd");
  EXPECT_EQ(d.host, "db.local");
  EXPECT_EQ(d.port, 3307u);
  EXPECT_EQ(d.database, "catalog");
  EXPECT_EQ(d.charset, "utf8mb4");
  EXPECT_TRUE(d.parse_time);
  EXPECT_TRUE(d.local_time);
}

TEST(ParseDescription, TakesAnIpv6AddressInBrackets) {
  auto [d, err] = ParseDescription("u:p@tcp([::1]:3306)/db");
  ASSERT_FALSE(err);
  EXPECT_EQ(d.host, "::1");
  EXPECT_FALSE(d.parse_time);
}

TEST(ParseDescription, TimeOutsOutlastAnyLockWaitUnlessGiven) {
  auto [d, err] = ParseDescription("u:p@tcp(h:1)/db");
  ASSERT_FALSE(err);
  EXPECT_EQ(d.connect_timeout, std::chrono::seconds(10));
  EXPECT_EQ(d.read_timeout, std::chrono::seconds(90));
  EXPECT_EQ(d.write_timeout, std::chrono::seconds(90));

  std::tie(d, err) = ParseDescription(
      "u:p@tcp(h:1)/db?timeout=2s&readTimeout=3s&writeTimeout=4s");
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(d.connect_timeout, std::chrono::seconds(2));
  EXPECT_EQ(d.read_timeout, std::chrono::seconds(3));
  EXPECT_EQ(d.write_timeout, std::chrono::seconds(4));

  for (const char* value : {"0s", "10", "1m", "s", "-1s", "100000s"}) {
    std::tie(d, err) =
        ParseDescription(std::string("u:p@tcp(h:1)/db?readTimeout=") + value);
    EXPECT_EQ(err.ToString(),
              "connection description: readTimeout must be whole seconds "
              "from 1s to 86400s")
        << value;
  }
}

TEST(ParseDescription, RefusesWhatItCannotConnectToWithoutQuotingIt) {
  const char* cases[] = {
      // What settings without a mysql table give: no host, port 0.
      ":secret@tcp(:0)/?charset=utf8mb4&parseTime=True&loc=Local",
      "u:secret@tcp(h:99999)/db",
      "u:secret@unix(/tmp/sock)/db",
      "u:secret@tcp(h)/db",
      "u:secret@tcp(h:1)/db?timeout=secret",
      "no database",
  };
  for (const char* text : cases) {
    auto [d, err] = ParseDescription(text);
    ASSERT_TRUE(err) << text;
    EXPECT_EQ(err.ToString().find("secret"), std::string::npos)
        << err.ToString();
  }
}

}  // namespace
}  // namespace platform::orm
