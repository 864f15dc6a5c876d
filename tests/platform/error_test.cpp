/*
 * Covers the Error value type: an error holds a message, an optional cause, and codes or kinds
 * that a caller can query. Wrapping adds context at the front, and queries on the outer error also
 * look through its causes, so intermediate callers can add text without hiding what went wrong. A
 * default-constructed Error means success and converts to false.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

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
  // A successful Error given as the cause is dropped, so no ": " is left hanging after the
  // message.
  Error err("message", Error());
  EXPECT_EQ(err.cause(), nullptr);
  EXPECT_EQ(err.ToString(), "message");
}

TEST(Error, FailureIsAStateNotAText) {
  // The empty text still counts as a failure, so callers must test the Error itself and not
  // whether ToString() is empty.
  Error no_text("");
  EXPECT_TRUE(no_text);
  EXPECT_EQ(no_text.ToString(), "");
  Error wrapped("", Error("cause"));
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(wrapped.ToString(), ": cause");
  EXPECT_TRUE(Error("context", no_text));
  ASSERT_NE(Error("context", no_text).cause(), nullptr);
  EXPECT_FALSE(Error());
}

TEST(Error, CodesAndKindsAnswerForTheWholeChain) {
  Error coded = Error::WithCode(503, "busy");
  EXPECT_EQ(coded.code(), 503);
  EXPECT_EQ(Error("import", coded).code(), 503);
  // The code is found two levels down; without one in the chain, code() is 0.
  EXPECT_EQ(Error("outer", Error("inner", Error::WithCode(404, "x"))).code(),
            404);
  EXPECT_EQ(Error("x").code(), 0);
  EXPECT_EQ(Error().code(), 0);

  Error missing = Error::NotFound("record not found");
  EXPECT_TRUE(missing);
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_TRUE(Error("find product", missing).IsNotFound());
  // The kind comes from how the error was made, never from matching its text.
  EXPECT_FALSE(Error("record not found").IsNotFound());
  EXPECT_FALSE(Error().IsNotFound());

  // The database's error number is no reply status, and the other way
  // round.
  Error deadlock = Error::WithDbCode(1213, "Deadlock found");
  EXPECT_EQ(deadlock.db_code(), 1213u);
  EXPECT_EQ(deadlock.code(), 0);
  EXPECT_EQ(coded.db_code(), 0u);
  Error ended = Error::TransactionEnded("rolled back", deadlock);
  EXPECT_EQ(ended.ToString(), "rolled back: Deadlock found");
  EXPECT_EQ(Error("insert", ended).db_code(), 1213u);
  EXPECT_TRUE(Error("insert", ended).IsTransactionEnded());
  // Kinds are seen from the outside in: wrapping deadlock in an ended transaction doesn't change
  // deadlock itself.
  EXPECT_FALSE(deadlock.IsTransactionEnded());

  EXPECT_EQ(SystemError("write", ENOENT).ToString(),
            "write: No such file or directory");
}

TEST(Error, ComparesStateMessagesCodesAndKindsDownTheChain) {
  // Several cases print the same "a: b" and differ only in a code or kind, so comparing the
  // printed text would wrongly call them equal.
  const Error a("a", Error("b"));
  const struct {
    Error other;
    bool equal;
  } cases[] = {
      {Error("a", Error("b")), true},
      {a, true},
      {Error("a"), false},
      {Error("a", Error("c")), false},
      {Error("a", Error("b", Error("c"))), false},
      {Error("a", Error::WithCode(500, "b")), false},
      {Error("a", Error::NotFound("b")), false},
      {Error("a", Error::WithDbCode(1062, "b")), false},
      {Error::TransactionEnded("a", Error("b")), false},
      {Error(), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(a == c.other, c.equal) << c.other.ToString();
    // Asked both ways round, because a chain that is merely longer on one side must be unequal
    // from either side.
    EXPECT_EQ(c.other == a, c.equal) << c.other.ToString();
  }
  EXPECT_EQ(Error(), Error());
  // Success and a failure without text print alike but are not equal.
  EXPECT_NE(Error(), Error(""));
}

}  // namespace
}  // namespace platform
