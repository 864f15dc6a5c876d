/*
 * Checks what the start-up code reads from the catalogue's own schema: whether a unique key guards
 * a product's identity, whether the server is a Galera node, and how product.source compares. Each
 * case changes the tables of a scratch database first and then opens a connection of its own to
 * it. The answers come back as a value paired with an error, and the error is checked before the
 * value is used.
 */
#include "services/init.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/scratch_db.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_db.hpp"

namespace services {
namespace {

std::string ClusterSql() {
  // A file that cannot be opened gives an empty text. The cluster cases then run on the bare
  // schema and fail, because they expect a key.
  std::ifstream in(std::string(CATALOG_SOURCE_DIR) + "/config/cluster.sql");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(HasIdentityKey, CountsUniqueKeysWithinSourceBarcodeAndName) {
  REQUIRE_TEST_DB(server);
  // A unique index counts if its columns all lie within source, barcode and name. One that adds
  // category does not: two rows alike in those three could still differ there.
  const struct {
    const char* name;
    std::string sql;  // run on a fresh catalogue
    bool keyed;
  } cases[] = {
      {"the schema alone", "", false},
      {"the plain indexes", "CREATE INDEX i ON product (source)", false},
      {"config/cluster.sql", ClusterSql(), true},
      {"config/cluster.sql twice", ClusterSql() + ClusterSql(), true},
      {"unique on source alone", "CREATE UNIQUE INDEX u ON product (source)",
       true},
      {"unique with another column",
       "CREATE UNIQUE INDEX u ON product (source, barcode, name, category)",
       false},
      {"unique on another column", "CREATE UNIQUE INDEX u ON product (thumb)",
       false},
  };
  for (const auto& c : cases) {
    // A new database for each case keeps the indexes of one from deciding the next.
    test_support::ScratchDb scratch(server);
    if (!c.sql.empty()) scratch.Exec(c.sql);
    auto [db, open_err] =
        platform::orm::Open(scratch.Description(), platform::orm::Config{});
    ASSERT_FALSE(open_err) << open_err.ToString();
    auto [keyed, err] = HasIdentityKey(db);
    EXPECT_FALSE(err) << c.name << ": " << err.ToString();
    EXPECT_EQ(keyed, c.keyed) << c.name;
    // The test server is a plain one: no warning there, key or none.
    auto [galera, galera_err] = IsGaleraNode(db);
    EXPECT_FALSE(galera_err) << galera_err.ToString();
    EXPECT_FALSE(galera) << c.name;
  }
}

// A catalogue without the column cannot say how it compares: the start-up
// then warns and takes config/schema.sql's collation.
TEST(ReadSourceCollation, FailsWithoutTheColumn) {
  REQUIRE_TEST_DB(server);
  test_support::ScratchDb scratch(server);
  scratch.Exec("ALTER TABLE product CHANGE source origin varchar(45)");
  auto [db, open_err] =
      platform::orm::Open(scratch.Description(), platform::orm::Config{});
  ASSERT_FALSE(open_err) << open_err.ToString();
  EXPECT_EQ(ReadSourceCollation(db).second.ToString(),
            "table product has no column source");
  // The capture starts after the direct read, so the one expected line belongs to
  // SourceCollationOf, which reports the failure and falls back instead of returning an error.
  test_support::StderrCapture err_capture;
  EXPECT_EQ(SourceCollationOf(db).collation, "utf8mb4_general_ci");
  EXPECT_EQ(err_capture.Lines(),
            std::vector<std::string>{
                "warning: reading the collation of product.source failed: "
                "table product has no column source; goods ids count as the "
                "same product as utf8mb4_general_ci compares them"});
}

}  // namespace
}  // namespace services
