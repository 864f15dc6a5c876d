// The operations of the query objects beyond the ones the store uses.
#include "mapper/gen.hpp"
#include "mapper_fixture.hpp"

namespace mapper_test {
namespace {

namespace m = mapper;
namespace orm = platform::orm;
using platform::Error;
using Statements = std::vector<std::string>;

// Runs the query objects' operations against a scratch catalogue and checks two things: the rows,
// counts and errors they return and, in most tests, the exact SQL they sent. A test first fills
// the product table through the scratch database, then calls operations through the shared query
// objects or a transaction's handle. The trace log captured by the fixture links the two.
// TakeStatements empties that log, so each call yields the statements since the last one, and the
// indexes into its result depend on the order of the operations before it.
class OperationsTest : public MapperTest {
 protected:
  // Products p1..pN with names n1..nN.
  void AddProducts(int n) {
    // Odd numbers go to category c1 and even ones to c0, so 24 products make 12 of each. Tests
    // rely on product i having id i, which holds when the table is still empty.
    for (int i = 1; i <= n; ++i) {
      scratch_->Exec(
          "INSERT INTO product (name,barcode,category,keywords,thumb,source) "
          "VALUES ('n" +
          std::to_string(i) + "','b','c" + std::to_string(i % 2) +
          "','k','t','p" + std::to_string(i) + "')");
    }
    // Drops whatever was logged so far, so the first statement a test takes is its own.
    capture_.Clear();
  }
};

// Keeps the order of the rows, so comparing the result checks the ordering as well as the
// contents.
std::vector<std::string> Names(const std::vector<models::Product>& products) {
  std::vector<std::string> names;
  for (const auto& p : products) names.push_back(p.Name);
  return names;
}

TEST_F(OperationsTest, FindByPageCountsOnlyWhenThePageDoesNotTellTheTotal) {
  AddProducts(24);
  const struct {
    int offset, limit;
    size_t page;
    std::int64_t total;
    // Whether a second statement, the count, is expected after the page's own. The empty page at
    // offset 30 needs one because 30 + 0 would give 30 where the table has 24 rows.
    bool counted;
  } cases[] = {
      {20, 10, 4, 24, false},  // short last page: offset + size
      {0, 10, 10, 24, true},   // a full page may have more after it
      {30, 10, 0, 24, true},   // beyond the end
      {0, 0, 0, 24, true},     // no positive limit: always counted
      {0, -1, 24, 24, true},
  };
  for (const auto& c : cases) {
    auto [page, total, err] = m::Product.FindByPage(c.offset, c.limit);
    ASSERT_FALSE(err) << err.ToString();
    EXPECT_EQ(page.size(), c.page) << c.offset << "/" << c.limit;
    EXPECT_EQ(total, c.total) << c.offset << "/" << c.limit;
    // Taken in every round, otherwise the sizes checked below would include the statements of
    // earlier cases.
    Statements statements = TakeStatements();
    ASSERT_EQ(statements.size(), c.counted ? 2u : 1u);
    if (c.counted) {
      // The count carries neither LIMIT nor OFFSET, so it covers the whole table and not just the
      // page.
      EXPECT_EQ(statements[1], "rows:1 SELECT count(*) FROM `product`");
    }
  }
  auto [page, total, err] = m::Product.FindByPage(20, 10);
  EXPECT_EQ(TakeStatements(),
            Statements{"rows:4 SELECT * FROM `product` LIMIT 10 OFFSET 20"});

  std::vector<models::Product> scanned;
  // Category c1 holds n1, n3, n5 up to n23. Skipping two and taking three gives n5, n7 and n9,
  // while the count is of all 12 matches, not of the page.
  auto [count, scan_err] =
      m::Product.Where(m::Product.Category.Eq("c1")).ScanByPage(scanned, 2, 3);
  ASSERT_FALSE(scan_err);
  EXPECT_EQ(count, 12);
  EXPECT_EQ(Names(scanned), (std::vector<std::string>{"n5", "n7", "n9"}));
}

TEST_F(OperationsTest, FindInBatchKeepsTheBatchesReadUntilTheCallbackFails) {
  AddProducts(7);
  std::vector<int> batches;
  auto [all, err] = m::Product.FindInBatch(3, [&](orm::Dao, int batch) {
    batches.push_back(batch);
    return Error();
  });
  ASSERT_FALSE(err);
  EXPECT_EQ(all.size(), 7u);
  EXPECT_EQ(batches, (std::vector<int>{1, 2, 3}));
  // Each batch continues after the last key of the one before (id > 3, then id > 6) instead of
  // using an offset. The third batch has one row where three were asked for, which ends the
  // reading without a fourth query.
  EXPECT_EQ(
      TakeStatements(),
      (Statements{
          "rows:3 SELECT * FROM `product` ORDER BY `product`.`id` LIMIT 3",
          "rows:3 SELECT * FROM `product` WHERE `product`.`id` > 3 ORDER "
          "BY `product`.`id` LIMIT 3",
          "rows:1 SELECT * FROM `product` WHERE `product`.`id` > 6 ORDER "
          "BY `product`.`id` LIMIT 3"}));

  // The error at batch 2 comes back to the caller and ends the reading. That batch was read before
  // its callback ran, so its rows are in the result: six names, without n7.
  auto [read, stop] = m::Product.FindInBatch(3, [](orm::Dao, int batch) {
    return batch == 2 ? Error("stop at 2") : Error();
  });
  EXPECT_EQ(stop.ToString(), "stop at 2");
  EXPECT_EQ(Names(read),
            (std::vector<std::string>{"n1", "n2", "n3", "n4", "n5", "n6"}));

  // FindInBatches leaves the last batch in the caller's list.
  std::vector<models::Product> batch;
  ASSERT_FALSE(m::Product.FindInBatches(batch, 5,
                                        [](orm::Dao, int) { return Error(); }));
  // Seven rows in batches of five are n1 to n5 and then n6 and n7. The second batch replaces the
  // first in the list instead of being added to it.
  EXPECT_EQ(Names(batch), (std::vector<std::string>{"n6", "n7"}));
}

TEST_F(OperationsTest, SingleRowReadsOrderByKey) {
  AddProducts(3);
  auto [first, e1] = m::Product.Where(m::Product.Category.Eq("c1")).First();
  auto [last, e2] = m::Product.Last();
  auto [taken, e3] = m::Product.Take();
  auto [none, e4] = m::Product.Where(m::Product.Name.Eq("zz")).First();
  // e4 is left out because the lookup of "zz" is meant to fail; its error is checked below.
  ASSERT_FALSE(e1 || e2 || e3);
  EXPECT_EQ(first->Name, "n1");
  EXPECT_EQ(last->Name, "n3");
  // Take asks for no order, so the test checks only that some row came back, not which one.
  EXPECT_TRUE(taken);
  EXPECT_FALSE(none);
  EXPECT_EQ(e4.ToString(), "record not found");
  EXPECT_TRUE(e4.IsNotFound());
  EXPECT_EQ(TakeStatements(),
            (Statements{
                "rows:1 SELECT * FROM `product` WHERE `product`.`category` "
                "= 'c1' ORDER BY `product`.`id` LIMIT 1",
                "rows:1 SELECT * FROM `product` ORDER BY `product`.`id` DESC "
                "LIMIT 1",
                "rows:1 SELECT * FROM `product` LIMIT 1",
                "rows:0 SELECT * FROM `product` WHERE `product`.`name` = 'zz' "
                "ORDER BY `product`.`id` LIMIT 1"}));
}

TEST_F(OperationsTest, BuildersFormTheirClauses) {
  AddProducts(4);
  const m::product& p = m::Product;
  const m::productImage& pi = m::ProductImage;
  std::vector<std::string> names;
  // The Not condition joins only the second side of the OR, so n4 stays although its id is
  // excluded there. The ordered list is n1, n3, n4, and offset 1 with limit 2 leaves n3 and n4.
  ASSERT_FALSE(p.Where(p.Name.Neq("n2"))
                   .Or(p.Name.Eq("n2"), p.Seq.Gt(1000))
                   .Not(p.ID.In({4}))
                   .Order(p.Category.Desc(), p.ID)
                   .Limit(2)
                   .Offset(1)
                   .Pluck(p.Name, names));
  // AND binds tighter than OR: every name but n2, ordered c1 before c0.
  EXPECT_EQ(names, (std::vector<std::string>{"n3", "n4"}));
  std::vector<std::string> categories;
  ASSERT_FALSE(p.Distinct(p.Category).Pluck(p.Category, categories));
  // The grouped query is wrapped in a subquery, so the count is the number of groups, here c1 and
  // c0, and not the rows of one group.
  auto [groups, e1] = p.Select(p.Category)
                          .Group(p.Category)
                          .Having(p.Category.Neq("x"))
                          .Count();
  // The table of pictures is empty, so the inner join matches nothing. The "rows:1" in the trace
  // is the row that holds the count.
  auto [joined, e2] = p.Join(pi, pi.ProductID.EqCol(p.ID)).Count();
  auto [omitted, e3] = p.Omit(p.Keywords, p.Thumb, p.Seq, p.Status, p.Price,
                              p.CreatedAt, p.UpdatedAt, p.Barcode)
                           .Where(p.ID.Eq(1))
                           .Take();
  auto [sub, e4] =
      p.Where(p.Columns(p.ID).In(pi.Select(pi.ProductID).underlyingDO()))
          .Count();
  // BeCond of an object without conditions has empty SQL, so the seq = 100 branch is taken. The
  // inner query becomes one condition in parentheses; without them the AND would bind to n1 alone.
  auto [nested, e5] =
      p.Where(p.BeCond().sql.empty() ? p.Seq.Eq(100) : p.Seq.Eq(0))
          .Where(p.Where(p.Name.Eq("n1")).Or(p.Name.Eq("n3")).BeCond())
          .Count();
  ASSERT_FALSE(e1 || e2 || e3 || e4 || e5);
  EXPECT_EQ(groups, 2);
  EXPECT_EQ(joined, 0);
  EXPECT_EQ(omitted->Name, "n1");
  // The stored value is 'k', so an empty string shows that the omitted column was not read.
  EXPECT_EQ(omitted->Keywords, "");
  EXPECT_EQ(nested, 2);
  EXPECT_EQ(
      TakeStatements(),
      (Statements{
          "rows:2 SELECT `product`.`name` FROM `product` WHERE "
          "`product`.`name` <> 'n2' OR (`product`.`name` = 'n2' AND "
          "`product`.`seq` > 1000) AND NOT `product`.`id` IN (4) ORDER BY "
          "`product`.`category` DESC,`product`.`id` LIMIT 2 OFFSET 1",
          "rows:2 SELECT DISTINCT `product`.`category` FROM `product`",
          "rows:1 SELECT count(*) FROM (SELECT `product`.`category` FROM "
          "`product` GROUP BY `product`.`category` HAVING "
          "`product`.`category` <> 'x') AS `count_table`",
          "rows:1 SELECT count(*) FROM `product` INNER JOIN `product_image` ON "
          "`product_image`.`product_id` = `product`.`id`",
          "rows:1 SELECT `product`.`id`,`product`.`name`,`product`.`category`,"
          "`product`.`source` FROM `product` WHERE `product`.`id` = 1 LIMIT 1",
          "rows:1 SELECT count(*) FROM `product` WHERE `product`.`id` IN "
          "(SELECT `product_image`.`product_id` FROM `product_image`)",
          "rows:1 SELECT count(*) FROM `product` WHERE `product`.`seq` = 100 "
          "AND (`product`.`name` = 'n1' OR `product`.`name` = 'n3')"}));
}

TEST_F(OperationsTest, WritesBeyondTheStore) {
  AddProducts(2);
  // Save inserts a new record and updates one whose key exists.
  models::Product fresh;
  fresh.Name = "fresh";
  ASSERT_FALSE(m::Product.Save({&fresh}));
  // The insert writes the new key back into the caller's object. The next Save finds that key set
  // and updates the row.
  EXPECT_EQ(fresh.ID, 3u);
  fresh.Name = "renamed";
  ASSERT_FALSE(m::Product.Save({&fresh}));
  EXPECT_EQ(scratch_->Value("SELECT name FROM product WHERE id = 3"),
            "renamed");

  // Several batches share one transaction.
  std::vector<models::Product> batch(5);
  std::vector<models::Product*> pointers;
  // These point into the batch vector, which must not grow or move until the insert is done.
  for (auto& p : batch) pointers.push_back(&p);
  ASSERT_FALSE(m::Product.CreateInBatches(pointers, 2));
  // Five records in batches of two take three inserts and get the ids 4 to 8.
  EXPECT_EQ(batch[4].ID, 8u);
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM product"), "8");

  auto [info, err] = m::Product.Delete({&batch[0], &batch[1]});
  ASSERT_FALSE(err);
  EXPECT_EQ(info.RowsAffected, 2);
  auto [updated, u_err] =
      m::Product.Where(m::Product.ID.Lte(2))
          .UpdateSimple({m::Product.Seq.Value(7), m::Product.Status.Value(2)});
  ASSERT_FALSE(u_err);
  EXPECT_EQ(updated.RowsAffected, 2);
  models::Product changes;
  changes.ID = 1;
  changes.Keywords = "new";
  ASSERT_FALSE(m::Product.UpdateColumns(changes).second);
  Statements statements = TakeStatements();
  // Two saves, three batch inserts, one delete and two updates make eight. The reads through the
  // scratch database are not in this log.
  ASSERT_EQ(statements.size(), 8u);
  EXPECT_EQ(statements[5],
            "rows:2 DELETE FROM `product` WHERE `product`.`id` IN (4,5)");
  // UpdateSimple also sets updated_at, whose value changes from run to run, so the text before and
  // after it is checked separately.
  EXPECT_TRUE(statements[6].starts_with(
      "rows:2 UPDATE `product` SET `seq`=7,`status`=2,`updated_at`='"))
      << statements[6];
  EXPECT_TRUE(statements[6].ends_with("' WHERE `product`.`id` <= 2"))
      << statements[6];
  // The record's key becomes the WHERE condition and only the filled field is set. Unlike the
  // update above, this one leaves updated_at alone.
  EXPECT_EQ(statements[7],
            "rows:1 UPDATE `product` SET `keywords`='new' WHERE "
            "`product`.`id` = 1");
}

TEST_F(OperationsTest, FirstOrInitAndFirstOrCreate) {
  AddProducts(1);
  // Nothing matches, so the record is built from the equality condition and the Attrs values. It
  // is not stored, which is why its id stays 0.
  auto [made, e1] = m::Product.Where(m::Product.Name.Eq("n9"))
                        .Attrs(m::Product.Barcode.Value("from-attrs"))
                        .FirstOrInit();
  ASSERT_FALSE(e1);
  EXPECT_EQ(made->Name, "n9");
  EXPECT_EQ(made->Barcode, "from-attrs");
  EXPECT_EQ(made->ID, 0u);

  // The same lookup misses again, as FirstOrInit stored nothing. This time the record is inserted
  // and gets id 2.
  auto [created, e2] = m::Product.Where(m::Product.Name.Eq("n9"))
                           .Attrs(m::Product.Barcode.Value("from-attrs"))
                           .FirstOrCreate();
  ASSERT_FALSE(e2);
  EXPECT_EQ(created->ID, 2u);

  // Here the row exists, and the Assign value is written both to the returned record and to the
  // table.
  auto [found, e3] = m::Product.Where(m::Product.Name.Eq("n1"))
                         .Assign(m::Product.Keywords.Value("assigned"))
                         .FirstOrCreate();
  ASSERT_FALSE(e3);
  EXPECT_EQ(found->ID, 1u);
  EXPECT_EQ(found->Keywords, "assigned");
  EXPECT_EQ(scratch_->Value("SELECT keywords FROM product WHERE id = 1"),
            "assigned");
}

TEST_F(OperationsTest, AQueryOnATransactionsHandleJoinsIt) {
  // The rollback round comes first because it leaves the table empty. After a commit, the counts
  // of 0 expected in the other round would not hold.
  for (bool commit : {false, true}) {
    auto [tx, err] = db_.Begin();
    ASSERT_FALSE(err);
    m::Query q = m::Use(tx);
    models::Product p;
    p.Name = "in-tx";
    ASSERT_FALSE(q.Product.WithContext(orm::Context()).Create({&p}));
    ASSERT_FALSE(q.Product.Where(q.Product.ID.Eq(p.ID))
                     .Update(q.Product.Thumb, "/t.jpg")
                     .second);
    // The shared accessors run on other connections and see nothing yet.
    EXPECT_EQ(m::Product.Count().first, 0);
    EXPECT_EQ(q.Product.Count().first, 1);
    ASSERT_FALSE(commit ? tx.Commit() : tx.Rollback());
    EXPECT_EQ(m::Product.Count().first, commit ? 1 : 0);
  }

  // ReplaceDB moves a query object the caller owns onto the transaction.
  auto [tx, err] = db_.Begin();
  ASSERT_FALSE(err);
  auto mine = m::ProductImage.WithContext(orm::Context());
  mine.ReplaceDB(tx);
  models::ProductImage image;
  ASSERT_FALSE(mine.Create({&image}));
  EXPECT_EQ(m::ProductImage.Count().first, 0);
  ASSERT_FALSE(tx.Commit());
  EXPECT_EQ(m::ProductImage.Count().first, 1);

  // Query::Transaction rolls back when its function fails.
  Error failed = m::Q.Transaction([](const m::Query& q) {
    models::ProductImage lost;
    if (Error err = q.ProductImage.Create({&lost})) return err;
    return Error("changed my mind");
  });
  EXPECT_EQ(failed.ToString(), "changed my mind");
  EXPECT_EQ(m::ProductImage.Count().first, 1);
}

TEST_F(OperationsTest, RowsWithResultAndScan) {
  AddProducts(3);
  auto [rows, err] = m::Product.Select(m::Product.ID, m::Product.Name).Rows();
  ASSERT_FALSE(err);
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(rows.values.size(), 3u);
  auto [row, row_err] = m::Product.Where(m::Product.ID.Eq(9)).Row();
  // Row reports a missing row with this text, not with the "record not found" that First gives.
  EXPECT_EQ(row_err.ToString(), "sql: no rows in result set");
  Statements statements = TakeStatements();
  // The entry for Rows has a dash where other statements show their number of rows.
  EXPECT_EQ(statements[0],
            "rows:- SELECT `product`.`id`,`product`.`name` FROM `product`");

  std::int64_t max_id = 0;
  ASSERT_FALSE(m::Product.Select(m::Product.ID)
                   .Order(m::Product.ID.Desc())
                   .Scan(max_id));
  // The query yields the ids 3, 2 and 1 in that order, and the plain integer holds the first.
  EXPECT_EQ(max_id, 3);

  // The function returns nothing. The error and the number of affected rows of what it ran come
  // back in the ResultInfo, so the update's own result can be dropped.
  orm::ResultInfo result = m::Product.WithResult([](orm::Dao tx) {
    (void)tx.Where({m::Product.ID.Lte(2)})
        .UpdateAssignments({{"seq", std::int64_t{1}}}, false,
                           std::source_location::current());
  });
  EXPECT_FALSE(result.Error);
  EXPECT_EQ(result.RowsAffected, 2);
}

}  // namespace
}  // namespace mapper_test
