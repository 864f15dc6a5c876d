// Which goods ids are one product: the collation of product.source says so
// through the existence check, and the product's lock and the pipeline's
// wait rule must agree with it, whatever collation the column has.
#include "services/existence.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "services/init.hpp"
#include "services/product_store.hpp"
#include "support/scratch_db.hpp"
#include "support/test_db.hpp"

namespace services {
namespace {

namespace orm = platform::orm;

// Goods ids that collations tell apart in different ways: letter case,
// trailing blanks (spaces, a no-break space, a tab), accents, full-width
// letters, ligatures and the letters of some languages, a control,
// characters beyond the Basic Multilingual Plane, punctuation, leading
// zeros.
const std::vector<std::string> kIds = {"ab1",
                                       "AB1",
                                       "Ab1",
                                       "pad01",
                                       "pad01 ",
                                       "pad01   ",
                                       "pad01\xc2\xa0",
                                       "pad01\t",
                                       "\xc3\xa9"
                                       "1",
                                       "e1",
                                       "E1",
                                       "\xef\xbd\x85"
                                       "1",
                                       "\xef\xbd\x81\xef\xbd\x82"
                                       "1",
                                       "\xc3\x9f",
                                       "ss",
                                       "i",
                                       "I",
                                       "\xc4\xb1",
                                       "\xc4\xb0",
                                       "ccs",
                                       "cscs",
                                       "ch",
                                       "CH",
                                       "cH",
                                       "aa",
                                       "\xc3\xa5",
                                       "a-b",
                                       "ab",
                                       "a_b",
                                       "a.b",
                                       "a\x01",
                                       "a",
                                       "\xf0\x9f\x98\x80",
                                       "\xf0\x9f\x98\x81",
                                       "",
                                       "  ",
                                       "1001",
                                       "01001",
                                       "a b",
                                       "AB-1.x_Y",
                                       "ab-1.X_y"};

struct Collation {
  const char* charset;
  const char* name;
  bool pad_space;
  // Whether the lock is exactly the collation's equality; a collation of
  // several levels shares a lock among a few keys more.
  bool exact = true;
};

// What an operator may plausibly give the column, from config/schema.sql's
// own on.
const Collation kCollations[] = {
    {"utf8mb4", "utf8mb4_general_ci", true},
    {"utf8mb4", "utf8mb4_unicode_ci", true},
    {"utf8mb4", "utf8mb4_unicode_520_ci", true},
    {"utf8mb4", "utf8mb4_uca1400_ai_ci", true},
    {"utf8mb4", "utf8mb4_uca1400_as_cs", true, false},
    {"utf8mb4", "utf8mb4_bin", true},
    {"utf8mb4", "utf8mb4_nopad_bin", false},
    {"utf8mb4", "utf8mb4_general_nopad_ci", false},
    {"utf8mb4", "utf8mb4_unicode_nopad_ci", false},
    {"utf8mb4", "utf8mb4_turkish_ci", true},
    {"utf8mb4", "utf8mb4_german2_ci", true},
    {"utf8mb4", "utf8mb4_danish_ci", true},
    {"utf8mb4", "utf8mb4_czech_ci", true},
    {"utf8mb4", "utf8mb4_hungarian_ci", true},
    {"utf8mb3", "utf8mb3_general_ci", true},
    {"latin1", "latin1_swedish_ci", true},
};

std::string Key(const std::string& id) { return "tarvel_" + id; }

// The name that the server computes for the lock of each goods id's key.
std::map<std::string, std::string> LockNames(const orm::DB& db,
                                             const SourceCollation& collation) {
  std::map<std::string, std::string> names;
  for (const std::string& id : kIds) {
    const orm::LockName lock = ProductLock(db.database(), Key(id), collation);
    const orm::RowSink sink = [&](const std::vector<std::string>&,
                                  std::vector<orm::Value>& values) {
      return orm::FromValue(values.at(0), names[id]);
    };
    const platform::Error err =
        db.Run({"SELECT " + lock.sql, lock.params}, false, &sink).err;
    EXPECT_FALSE(err) << err.ToString();
    EXPECT_LE(names[id].size(), orm::kMaxLockName);
  }
  return names;
}

// Stores a product row for each goods id's key that the column can hold,
// and gives their goods ids by row id.
std::map<std::string, std::string> StoreKeys(const orm::DB& db) {
  std::map<std::string, std::string> id_of_row;
  for (const std::string& id : kIds) {
    const orm::RunOutcome insert = db.Run(
        {"INSERT INTO product (name,barcode,category,keywords,thumb,source) "
         "VALUES ('n','b','c','k','t',?)",
         {orm::Value(Key(id))}},
        true, nullptr);
    if (!insert.err) id_of_row[std::to_string(insert.result.insert_id)] = id;
  }
  return id_of_row;
}

// The goods ids of the rows whose key the existence check's comparison
// holds equal to `id`'s. Nothing when the check fails for it, as it does
// for a key that the column's character set cannot hold ("Illegal mix of
// collations"): such a product is never stored.
std::optional<std::set<std::string>> EqualTo(
    const orm::DB& db, const std::map<std::string, std::string>& id_of_row,
    const std::string& id) {
  std::set<std::string> equal;
  const orm::RowSink sink = [&](const std::vector<std::string>&,
                                std::vector<orm::Value>& values) {
    std::string row;
    if (platform::Error err = orm::FromValue(values.at(0), row)) return err;
    equal.insert(id_of_row.at(row));
    return platform::Error();
  };
  if (db.Run({"SELECT id FROM product WHERE source = ?", {orm::Value(Key(id))}},
             false, &sink)
          .err) {
    return std::nullopt;
  }
  return equal;
}

TEST(SourceEquality, TheLockAndTheWaitRuleFollowTheServersComparison) {
  REQUIRE_TEST_DB(server);
  for (const Collation& c : kCollations) {
    SCOPED_TRACE(c.name);
    test_support::ScratchDb scratch(server);
    scratch.Exec(
        "ALTER TABLE product MODIFY source varchar(45) CHARACTER SET " +
        std::string(c.charset) + " COLLATE " + c.name + " NOT NULL");
    auto [db, open_err] = orm::Open(scratch.Description(), orm::Config{});
    ASSERT_FALSE(open_err) << open_err.ToString();
    auto [collation, read_err] = ReadSourceCollation(db);
    ASSERT_FALSE(read_err) << read_err.ToString();
    EXPECT_EQ(collation.charset, c.charset);
    EXPECT_EQ(collation.collation, c.name);
    EXPECT_EQ(collation.pad_space, c.pad_space);

    std::map<std::string, std::string> lock_of = LockNames(db, collation);
    const std::map<std::string, std::string> id_of_row = StoreKeys(db);
    EXPECT_GE(id_of_row.size(), 30u);
    for (const std::string& b : kIds) {
      for (const std::string& a : kIds) {
        if (lock_of[a] != lock_of[b]) continue;
        EXPECT_TRUE(MayBeSameSource(Key(a), Key(b)) && MayBeSameSource(a, b))
            << "'" << a << "' and '" << b
            << "' share a lock, and the wait rule says they differ";
      }
      const auto equal = EqualTo(db, id_of_row, b);
      if (!equal) {
        EXPECT_NE(std::string(c.charset), "utf8mb4") << b;
        continue;
      }
      for (const auto& [row, a] : id_of_row) {
        const bool same_lock = lock_of[a] == lock_of[b];
        if (equal->contains(a)) {
          EXPECT_TRUE(same_lock) << "'" << a << "' and '" << b
                                 << "' are one product with two locks";
        } else if (c.exact) {
          EXPECT_FALSE(same_lock) << "'" << a << "' and '" << b
                                  << "' are two products with one lock";
        }
      }
    }
  }
}

// Without the server the rule is exact for ids of letters, digits and
// "_-.", and takes anything else for possibly the same.
TEST(MayBeSameSource, IsExactForPlainIdsAndCautiousForTheRest) {
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"ab1", "AB1", true},
      {"pad01", "pad01   ", true},
      {"", "  ", true},
      {"AB-1.x_Y", "ab-1.X_y", true},
      {"ab1", "ab2", false},
      {"1001", "01001", false},
      {"a-b", "ab", false},
      {"a_b", "a.b", false},
      {"pad01", "pad01 1", true},
      {"pad01\t", "pad01", true},
      {"\xc3\xa9"
       "1",
       "e1", true},
      {"1001",
       "\xef\xbc\x91"
       "001",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MayBeSameSource(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(MayBeSameSource(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace services
