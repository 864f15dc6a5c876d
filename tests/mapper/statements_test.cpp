// The statements the query layer sends, as the SQL trace log prints them.
#include <atomic>
#include <thread>

#include "mapper/gen.hpp"
#include "mapper_fixture.hpp"

namespace mapper_test {
namespace {

namespace m = mapper;
namespace orm = platform::orm;

// Test bed for exact SQL text: SetUp() pins the time that updates write, and AddProduct() puts
// rows in through scratch_, whose statements do not show up in the trace. That is why the tests
// can compare TakeTrace() with only the statements they send through the mapper.
class StatementsTest : public MapperTest {
 protected:
  void SetUp() override {
    // The time is set before the base SetUp() runs, so it is in place for whatever the base
    // fixture does. The last number is microseconds: 120000 is printed as ".12" in the expected
    // updates below, with trailing zeros dropped.
    now_ = orm::FromLocal({2024, 5, 6, 7, 8, 9, 120000});
    MapperTest::SetUp();
  }

  void AddProduct(const std::string& name, const std::string& barcode,
                  const std::string& source) {
    // The arguments go into the SQL text as they are, so they must not contain a single quote.
    // Columns not listed are filled by the table itself, and the thumb value 't' is what the
    // update tests expect to find in untouched rows.
    scratch_->Exec(
        "INSERT INTO product (name,barcode,category,keywords,thumb,source) "
        "VALUES ('" +
        name + "','" + barcode + "','c','k','t','" + source + "')");
  }
};

TEST_F(StatementsTest, ExistenceCountsSendTheFixedForms) {
  // Both rows share source S1, so a count by source alone would give 2. The expected 1 shows that
  // the barcode and name conditions reach the server too.
  AddProduct("N1", "B1", "S1");
  AddProduct("N2", "B2", "S1");
  scratch_->Exec(
      "INSERT INTO product_image (product_id,image_url,is_main) VALUES "
      "(7,'/a.jpg',1)");

  auto product =
      m::Product.Select(m::Product.ID)
          .Where(m::Product.Source.Eq("S1"), m::Product.Barcode.Eq("B1"),
                 m::Product.Name.Eq("N1"));
  // A trace entry names the source line of the call that sent it. __LINE__ + 1 means the very next
  // line, so nothing may be put between this line and the Count() below; the same holds for each
  // such pair in these tests.
  const int line1 = __LINE__ + 1;
  auto [products, err1] = product.Count();
  auto image = m::ProductImage.Select(m::ProductImage.ID)
                   .Where(m::ProductImage.ProductID.Eq(7),
                          m::ProductImage.ImageURL.Eq("/a.jpg"));
  const int line2 = __LINE__ + 1;
  auto [images, err2] = image.Count();
  const int line3 = __LINE__ + 1;
  // With one selected column the count is sent as COUNT of that column; without a Select, as in
  // the next call, it becomes count(*).
  auto [all, err3] = m::Product.Select(m::Product.ID).Count();
  const int line4 = __LINE__ + 1;
  auto [star, err4] = m::Product.Count();

  ASSERT_FALSE(err1 || err2 || err3 || err4);
  EXPECT_EQ(products, 1);
  EXPECT_EQ(images, 1);
  EXPECT_EQ(all, 2);
  EXPECT_EQ(star, 2);
  // The "1" in each entry is the number of result rows, not the counted value: the third and
  // fourth queries count 2 products and still print 1. The entries come in the order the calls
  // were made.
  EXPECT_EQ(
      TakeTrace(),
      Entry(line1, "1",
            "SELECT COUNT(`product`.`id`) FROM `product` WHERE "
            "`product`.`source` = 'S1' AND `product`.`barcode` = 'B1' "
            "AND `product`.`name` = 'N1'") +
          Entry(line2, "1",
                "SELECT COUNT(`product_image`.`id`) FROM "
                "`product_image` WHERE `product_image`.`product_id` = 7 "
                "AND `product_image`.`image_url` = '/a.jpg'") +
          Entry(line3, "1", "SELECT COUNT(`product`.`id`) FROM `product`") +
          Entry(line4, "1", "SELECT count(*) FROM `product`"));
}

TEST_F(StatementsTest, WhereCallsCopyAndJoinConditionsWithAnd) {
  auto one_call =
      m::Product.Where(m::Product.Source.Eq("S"), m::Product.Name.Eq("N"));
  auto two_calls = m::Product.Where(m::Product.Source.Eq("S"))
                       .Where(m::Product.Name.Eq("N"));
  EXPECT_TRUE(one_call == two_calls);
  // Where() without arguments must add nothing. The cast takes the productDo part of the accessor,
  // so that query state is compared with query state.
  EXPECT_TRUE(m::Product.Where() ==
              static_cast<const m::productDo&>(m::Product));

  // Queries built from one accessor do not see each other's conditions,
  // and the accessor stays as it was built.
  auto by_source = m::Product.Where(m::Product.Source.Eq("S"));
  auto by_name = m::Product.Where(m::Product.Name.Eq("N"));
  const int line = __LINE__ + 1;
  // Both calls stand on one line and therefore share one line number. The || runs the left one
  // first, which fixes the order of the two entries expected below.
  ASSERT_FALSE(by_source.Count().second || by_name.Count().second);
  EXPECT_EQ(TakeTrace(),
            Entry(line, "1",
                  "SELECT count(*) FROM `product` WHERE `product`.`source` = "
                  "'S'") +
                Entry(line, "1",
                      "SELECT count(*) FROM `product` WHERE `product`.`name` "
                      "= 'N'"));
  // A newly built accessor serves as the reference. Had any Where() above written into m::Product
  // instead of a copy, the two would differ.
  EXPECT_TRUE(static_cast<const m::productDo&>(m::Product) ==
              static_cast<const m::productDo&>(m::newProduct(db_)));
}

TEST_F(StatementsTest, CreateSendsOneInsertAndReadsBackWhatTheTableFilled) {
  // Creating nothing, either with no argument or with an empty list, counts as success and sends
  // no statement, as the empty trace below confirms.
  EXPECT_FALSE(m::Product.Create());
  std::vector<models::Product*> none;
  EXPECT_FALSE(m::Product.Create(none));
  EXPECT_EQ(TakeTrace(), "");

  // Seq and Status stay 0 here, yet the statement carries 100 and 1, the defaults filled in by
  // Create(). ID and the two times are also zero, but these are left out of the column list and
  // come back through RETURNING.
  models::Product p;
  p.Name = "N";
  p.Barcode = "B";
  p.Category = "C";
  p.Price = 12.5;
  p.Keywords = "k1,k2";
  p.Thumb = "http://shop/a.jpg";
  p.Source = "S";
  const int line = __LINE__ + 1;
  ASSERT_FALSE(m::Product.Create({&p}));
  EXPECT_EQ(TakeTrace(),
            Entry(line, "1",
                  "INSERT INTO `product` (`name`,`barcode`,`category`,`price`,"
                  "`keywords`,`thumb`,`seq`,`source`,`status`) VALUES "
                  "('N','B','C',12.5,'k1,k2','http://shop/a.jpg',100,'S',1) "
                  "RETURNING `id`,`created_at`,`updated_at`"));
  EXPECT_EQ(p.ID, 1u);
  EXPECT_FALSE(p.CreatedAt.IsZero());
  EXPECT_FALSE(p.UpdatedAt.IsZero());
}

TEST_F(StatementsTest, WithoutReturningTheNewIdIsTheLastInsertId) {
  // Opens the database again with RETURNING switched off, so Create() has to learn the id in
  // another way.
  Open(/*disable_returning=*/true);
  models::ProductImage first, second;
  first.ProductID = second.ProductID = 3;
  first.ImageURL = "/a.jpg";
  first.IsMain = true;
  second.ImageURL = "/b.jpg";
  // The first insert exists so that the second id is 2; a single record could not tell a real last
  // insert id from a constant 1.
  ASSERT_FALSE(m::ProductImage.Create({&first}));
  const int line = __LINE__ + 1;
  ASSERT_FALSE(m::ProductImage.Create({&second}));
  EXPECT_EQ(first.ID, 1u);
  EXPECT_EQ(second.ID, 2u);
  // Only the id is known after such an insert. The time the table filled in is not read back, so
  // the record keeps its zero time.
  EXPECT_TRUE(second.CreatedAt.IsZero());
  std::string trace = TakeTrace();
  // Each entry starts with "\r\n", so cutting at the last one leaves exactly the entry of the
  // second insert.
  EXPECT_EQ(trace.substr(trace.rfind("\r\n")),
            Entry(line, "1",
                  "INSERT INTO `product_image` (`product_id`,`image_url`,"
                  "`is_main`,`seq`,`status`) VALUES (3,'/b.jpg',false,100,1)"));
  EXPECT_EQ(scratch_->Column("SELECT is_main FROM product_image ORDER BY id"),
            (std::vector<std::string>{"1", "0"}));
}

TEST_F(StatementsTest, UpdateAddsTheUpdateTimeAndReportsChangedRows) {
  AddProduct("N1", "B1", "S1");
  AddProduct("N2", "B2", "S2");
  auto by_id = m::Product.Where(m::Product.ID.Eq(1));
  const int line = __LINE__ + 1;
  // Update() adds updated_at, taken from the pinned time, to the one column the caller named.
  auto [info, err] = by_id.Update(m::Product.Thumb, "/x.jpg");
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(info.RowsAffected, 1);
  EXPECT_EQ(TakeTrace(),
            Entry(line, "1",
                  "UPDATE `product` SET `thumb`='/x.jpg',`updated_at`="
                  "'2024-05-06 07:08:09.12' WHERE `product`.`id` = 1"));
  // The stored time has lost the ".12" that was sent, since the column keeps whole seconds. The
  // second row is compared with its own updated_at and must still have thumb 't', which shows that
  // the condition held the update to row 1.
  EXPECT_EQ(scratch_->Column("SELECT CONCAT(thumb,' ',updated_at) FROM "
                             "product ORDER BY id"),
            (std::vector<std::string>{
                "/x.jpg 2024-05-06 07:08:09",
                "t " + scratch_->Value("SELECT updated_at FROM "
                                       "product WHERE id = 2")}));

  // The same value again changes nothing, and the server says so.
  auto [again, again_err] = m::Product.Where(m::Product.ID.Eq(1))
                                .UpdateColumn(m::Product.Thumb, "/x.jpg");
  ASSERT_FALSE(again_err);
  // RowsAffected counts rows that changed, not rows that matched: row 1 matches but already holds
  // this thumb.
  EXPECT_EQ(again.RowsAffected, 0);
  // WHERE follows the thumb directly, so UpdateColumn(), unlike Update(), adds no updated_at.
  EXPECT_NE(TakeTrace().find("SET `thumb`='/x.jpg' WHERE"), std::string::npos);
}

TEST_F(StatementsTest, UpdateWithoutConditionIsNeverSent) {
  AddProduct("N1", "B1", "S1");
  const int line = __LINE__ + 1;
  // The statement text is built in full before the refusal, so it is traced as a failed entry with
  // 0 rows. The error is given twice, in the pair and in info.Error.
  auto [info, err] = m::Product.Update(m::Product.Thumb, "/x.jpg");
  EXPECT_EQ(err.ToString(), "WHERE conditions required");
  EXPECT_EQ(info.Error.ToString(), "WHERE conditions required");
  EXPECT_EQ(TakeTrace(),
            FailedEntry(line, "WHERE conditions required", "0",
                        "UPDATE `product` SET `thumb`='/x.jpg',`updated_at`="
                        "'2024-05-06 07:08:09.12'"));
  // Reading the row past the mapper proves that the traced text never reached the table.
  EXPECT_EQ(scratch_->Value("SELECT thumb FROM product"), "t");
  // Deletes are held to the same rule.
  EXPECT_EQ(m::Product.Delete().second.ToString(), "WHERE conditions required");
}

TEST_F(StatementsTest, RefusalsWithoutStatementTextPrintAndTallyNothing) {
  AddProduct("N1", "B1", "S1");
  // Select leaves nothing that the update may write.
  auto nothing = m::Product.Where(m::Product.ID.Eq(1)).Select(m::Product.Name);
  // Select() limits the update to name, so the assignment to seq drops out and no column is left.
  // The refusal comes before there is any text to trace.
  EXPECT_EQ(
      nothing.UpdateColumnSimple({m::Product.Seq.Value(1)}).second.ToString(),
      "no column to update");
  EXPECT_EQ(TakeTrace(), "");

  // Under WithResult only the refusal that has a statement counts.
  orm::ResultInfo tally = m::Product.WithResult([](orm::Dao d) {
    (void)d.Where({m::Product.ID.Eq(1)})
        .Select({m::Product.Name})
        .UpdateAssignments({{"seq", std::int64_t{1}}}, false,
                           std::source_location::current());
  });
  // The callback ignores the "no column to update" error, and the tally does not have it either,
  // because no statement was built.
  EXPECT_FALSE(tally.Error);
  // Here no Select() removes seq, so the text exists when the missing condition is noticed. This
  // refusal therefore reaches both the tally and the trace.
  tally = m::Product.WithResult([](orm::Dao d) {
    (void)d.UpdateAssignments({{"seq", std::int64_t{1}}}, false,
                              std::source_location::current());
  });
  EXPECT_EQ(tally.Error.ToString(), "WHERE conditions required");
  EXPECT_NE(TakeTrace().find("WHERE conditions required"), std::string::npos);

  // With RETURNING off, a plain Create() falls back to the last insert id, but a caller who asks
  // for Returning() by name gets an error instead.
  Open(/*disable_returning=*/true);
  models::Product p;
  EXPECT_EQ(m::Product.Returning(m::Product.Name).Create({&p}).ToString(),
            "RETURNING needs MariaDB 10.5 or later");
  EXPECT_EQ(TakeTrace(), "");
  EXPECT_EQ(p.Seq, 0);  // refused before any default went into the record
}

TEST_F(StatementsTest, RelationsAreRefusedBeforeAnythingIsSent) {
  auto [found, err] = m::Product.Joins(orm::Relation{"Images"}).Find();
  EXPECT_EQ(err.ToString(),
            "Joins: relation \"Images\" not found: the records of table "
            "product declare no relations");
  // The refusal holds even for Count(), which loads no records that a relation could be attached
  // to.
  EXPECT_EQ(m::ProductImage.Preload(orm::Relation{"Product"})
                .Count()
                .second.ToString(),
            "Preload: relation \"Product\" not found: the records of table "
            "product_image declare no relations");
  EXPECT_EQ(TakeTrace(), "");
}

TEST_F(StatementsTest, ValuesNeverBecomeStatementText) {
  models::Product p;
  // After C++ unescaping the name holds a single quote, a backslash followed by a quote, and a
  // double quote, so it would end the literal early if it were pasted in unescaped.
  p.Name = "x'); DELETE FROM product; -- \\' \"";
  p.Source = "S";
  // The copy must be taken before the first Create(). Afterwards p has its new ID, and twin would
  // carry the same key into its own insert.
  models::Product twin = p;
  ASSERT_FALSE(m::Product.Create({&p}));
  ASSERT_FALSE(m::Product.Create({&twin}));
  EXPECT_NE(p.ID, twin.ID);
  auto [count, err] = m::Product.Where(m::Product.Name.Eq(p.Name)).Count();
  ASSERT_FALSE(err);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(scratch_->Value("SELECT name FROM product WHERE id = 2"), p.Name);
}

TEST_F(StatementsTest, AConnectionTheServerClosedIsReplaced) {
  AddProduct("N1", "B1", "S1");
  auto q = m::Product.Select(m::Product.ID).Where(m::Product.Source.Eq("S1"));
  // This first count makes the pool open its connection, the one to be killed below.
  ASSERT_EQ(q.Count().first, 1);
  // The pooled connection (with its prepared statement) is killed between
  // two statements.
  const std::string others =
      "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = '" +
      scratch_->name() + "' AND ID <> CONNECTION_ID()";
  // The scratch helper's own connections, one per call, are closed by the
  // client at once but can stay in the list a moment on a busy server.
  std::vector<std::string> ids = scratch_->Column(others);
  // The query leaves out the connection it runs on, so more than one id means that an earlier
  // helper connection is still listed. The list is read again every 10 ms for at most 10 seconds.
  for (auto deadline =
           std::chrono::steady_clock::now() + std::chrono::seconds(10);
       ids.size() > 1 && std::chrono::steady_clock::now() < deadline;
       ids = scratch_->Column(others)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exactly one id must remain, or the KILL could hit a helper connection and leave the pooled one
  // alive.
  ASSERT_EQ(ids.size(), 1u);
  scratch_->Exec("KILL CONNECTION " + ids[0]);
  // KILL can return before the connection is gone. Waiting until it leaves the list makes sure the
  // next Count() meets a closed connection.
  while (!scratch_->Column(others).empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto [count, err] = q.Count();
  EXPECT_FALSE(err) << err.ToString();
  EXPECT_EQ(count, 1);
}

TEST_F(StatementsTest, SharedAccessorsServeManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  for (int t = 0; t < kThreads; ++t) {
    // Source "S" + t gets t + 1 rows, from 1 row for S0 to 8 for S7. Each thread thus expects a
    // different count, and a condition leaking between threads would show up as a wrong number.
    for (int i = 0; i <= t; ++i) AddProduct("N", "B", "S" + std::to_string(t));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop changes it while threads run; wrong is shared by reference and
    // outlives them, as they are joined below.
    threads.emplace_back([t, &wrong] {
      const std::string source = "S" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        auto q = m::Product.Select(m::Product.ID)
                     .Where(m::Product.Source.Eq(source));
        // Odd rounds add a name condition. All rows are named "N", so both forms expect t + 1 and
        // differ only in their statement text.
        auto [count, err] =
            (i % 2 ? q.Where(m::Product.Name.Eq("N")) : q).Count();
        if (err || count != t + 1) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong, 0);

  // Every statement carries its own thread's conditions and no other's.
  std::string trace = TakeTrace();
  for (int t = 0; t < kThreads; ++t) {
    const std::string mine =
        "WHERE `product`.`source` = 'S" + std::to_string(t) + "'";
    size_t plain = 0, with_name = 0;
    for (size_t at = trace.find(mine); at != std::string::npos;
         at = trace.find(mine, at + 1)) {
      // Takes what stands between the source condition and the end of the line. Text that is
      // neither empty nor the name condition raises neither counter, so the checks below would
      // come up short.
      std::string rest = trace.substr(at + mine.size(),
                                      trace.find('\n', at) - at - mine.size());
      if (rest.empty()) ++plain;
      if (rest == " AND `product`.`name` = 'N'") ++with_name;
    }
    // Rounds 0 to 24 hold 13 even and 12 odd numbers: 25 / 2 is 12 in whole numbers, and 25 - 12
    // is 13.
    EXPECT_EQ(plain, kRounds - kRounds / 2) << t;
    EXPECT_EQ(with_name, kRounds / 2) << t;
  }
  size_t entries = 0;
  for (size_t at = trace.find("\r\n"); at != std::string::npos;
       at = trace.find("\r\n", at + 1)) {
    ++entries;
  }
  // 8 threads times 25 rounds make 200 entries, so no entry was lost, doubled or added under load.
  EXPECT_EQ(entries, size_t{kThreads * kRounds});
  EXPECT_TRUE(static_cast<const m::productDo&>(m::Product) ==
              static_cast<const m::productDo&>(m::newProduct(db_)));
}

}  // namespace
}  // namespace mapper_test
