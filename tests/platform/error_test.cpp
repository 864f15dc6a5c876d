#include "platform/error.hpp"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Error, PrintsTheWholeCauseChain) {
  Error empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.ToString(), "");

  Error inner("no such file or directory");
  Error middle("open ./config/config.toml", inner);
  Error outer("fatal error config file", middle);
  EXPECT_TRUE(outer);
  EXPECT_EQ(outer.ToString(),
            "fatal error config file: open ./config/config.toml: no such file "
            "or directory");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "open ./config/config.toml");
}

TEST(Error, AnEmptyCauseIsNoCause) {
  Error err("message", Error());
  EXPECT_EQ(err.cause(), nullptr);
  EXPECT_EQ(err.ToString(), "message");
}

TEST(Error, CarriesACode) {
  Error err = Error::WithCode(404, "Cannot GET /x");
  EXPECT_EQ(err.code(), 404);
  EXPECT_EQ(Error("x").code(), 0);
  EXPECT_EQ(SystemError("write", ENOENT).ToString(),
            "write: No such file or directory");
}

}  // namespace
}  // namespace platform
