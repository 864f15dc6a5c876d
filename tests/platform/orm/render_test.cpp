// The statement text of query states, built with the query object's
// builders on a handle that never opens: no server is needed.
#include "platform/orm/render.hpp"

#include <gtest/gtest.h>

#include "platform/orm/dao.hpp"

namespace platform::orm {
namespace {

// The row type behind the statements below. Column order in Describe matters: the Omit case lists
// the columns that are left in this order, `id`, `created_at`, `updated_at`.
struct Item {
  std::uint64_t id = 0;
  std::string name;
  std::int64_t seq = 0;
  DateTime created_at;
  DateTime updated_at;

  // The function-local static is built on the first call and shared afterwards, so column pointers
  // taken from it can be kept for the whole run. Of the two time columns, the one flagged
  // kAutoUpdateTime is also set when an insert conflict updates the row.
  static const Schema& Describe() {
    static const Schema schema(
        "item", {
                    Column("id", &Item::id,
                           kPrimaryKey | kAutoIncrement | kDatabaseDefault),
                    Column("name", &Item::name),
                    Column("seq", &Item::seq, 0, Value(std::int64_t{100})),
                    Column("created_at", &Item::created_at, kDatabaseDefault),
                    Column("updated_at", &Item::updated_at,
                           kDatabaseDefault | kAutoUpdateTime),
                });
    return schema;
  }
};

// A field carries its own table name, so a condition keeps saying `item` under an alias: the
// update of `item` AS `i` below still filters on `item`.`id`. The list that Omit expands uses the
// alias instead.
const field::Uint64 kId{"item", "id"};
const field::String kName{"item", "name"};
const field::Int64 kSeq{"item", "seq"};
const field::Uint64 kTagItem{"tag", "item_id"};

// The cases all start from this one query. A builder call returns a new query and leaves this one
// as it was; otherwise the conditions of one case would turn up in the next.
const Dao kItems = Dao::Use(DB()).Model<Item>();

// A statement as the cases write it: the text, then each parameter as
// the trace log writes it.
std::string Shown(const Statement& st) {
  std::string text = st.sql;
  // Parameters follow in binding order, so a case also catches a value bound to the wrong
  // placeholder: `seq` > ? before `id` IN (?,?) must show 1 | 1 | 2. Strings come out quoted,
  // numbers bare.
  for (const Value& v : st.params) text += " | " + SqlLiteral(v);
  return text;
}

// Conditions are joined in call order with no outer parentheses, and SQL binds AND tighter than
// OR. The Where, Or, Not case therefore reads as name = 'a', or else both `seq` tests together
// with the NOT. Only a branch of several conditions needs its own parentheses to stay one operand.
TEST(Render, Selects) {
  // MySQL has no OFFSET without LIMIT, so an offset alone is given the largest unsigned 64-bit
  // number, 2^64 - 1, as its limit. A negative number takes back an earlier call: Limit(3)
  // followed by Limit(-1) leaves no LIMIT clause and no parameter.
  const struct {
    const char* name;
    Dao query;
    std::string shown;
  } cases[] = {
      {"everything", kItems, "SELECT * FROM `item`"},
      {"conditions joined by AND, in order",
       kItems.Where({kName.Eq("a")}).Where({kSeq.Gt(1), kId.In({1, 2})}),
       "SELECT * FROM `item` WHERE `item`.`name` = ? AND `item`.`seq` > ? "
       "AND `item`.`id` IN (?,?) | 'a' | 1 | 1 | 2"},
      {"OR and NOT branches are parenthesised when compound",
       kItems.Where({kName.Eq("a")})
           .Or({kSeq.Eq(1), kSeq.Eq(2)})
           .Not({kId.IsNull()}),
       "SELECT * FROM `item` WHERE `item`.`name` = ? OR (`item`.`seq` = ? "
       "AND `item`.`seq` = ?) AND NOT `item`.`id` IS NULL | 'a' | 1 | 2"},
      {"a lone compound NOT", kItems.Not({kSeq.Eq(1), kSeq.Eq(2)}),
       "SELECT * FROM `item` WHERE NOT (`item`.`seq` = ? AND `item`.`seq` = "
       "?) | 1 | 2"},
      {"columns, DISTINCT", kItems.Distinct({kName, kSeq}),
       "SELECT DISTINCT `item`.`name`,`item`.`seq` FROM `item`"},
      {"Omit lists the other columns under the alias",
       kItems.Omit({kSeq, kName}).As("i"),
       "SELECT `i`.`id`,`i`.`created_at`,`i`.`updated_at` FROM `item` AS "
       "`i`"},
      {"joins with and without ON",
       kItems.Join("LEFT", "tag", {kTagItem.EqCol(kId)})
           .Join("RIGHT", "other", {}),
       "SELECT * FROM `item` LEFT JOIN `tag` ON `tag`.`item_id` = "
       "`item`.`id` RIGHT JOIN `other`"},
      {"group, having, order, limit, offset, locking",
       kItems.Select({kName})
           .Group({kName})
           .Having({kName.Neq("x"), kSeq.Lt(5)})
           .Order({kName.Desc(), kId.Asc()})
           .Limit(10)
           .Offset(20)
           .Clauses({clause::Locking{"SHARE", "SKIP LOCKED"}}),
       "SELECT `item`.`name` FROM `item` GROUP BY `item`.`name` HAVING "
       "`item`.`name` <> ? AND `item`.`seq` < ? ORDER BY `item`.`name` "
       "DESC,`item`.`id` LIMIT ? OFFSET ? FOR SHARE SKIP LOCKED | 'x' | 5 | "
       "10 | 20"},
      {"an offset alone gets the all-rows limit", kItems.Offset(5),
       "SELECT * FROM `item` LIMIT ? OFFSET ? | 18446744073709551615 | 5"},
      {"negative limit and offset are none",
       kItems.Limit(3).Offset(4).Limit(-1).Offset(-1), "SELECT * FROM `item`"},
      {"a subquery and another query's conditions",
       kItems
           .Where(
               {ColumnList({kId, kSeq})
                    .NotIn(
                        kItems.Select({kId, kSeq}).Where({kName.Like("a%")}))})
           .Where({kItems.Where({kId.Eq(1)}).Or({kId.Eq(2)}).BeCond()}),
       "SELECT * FROM `item` WHERE (`item`.`id`,`item`.`seq`) NOT IN "
       "(SELECT `item`.`id`,`item`.`seq` FROM `item` WHERE `item`.`name` "
       "LIKE ?) AND (`item`.`id` = ? OR `item`.`id` = ?) | 'a%' | 1 | 2"},
  };
  for (const auto& c : cases) {
    // The schema supplies the full column list, which Omit needs to name what remains; without
    // Omit or a selection the text stays at `*`.
    EXPECT_EQ(Shown(render::Select(c.query.state(), &Item::Describe())),
              c.shown)
        << c.name;
  }
}

// The select list decides what is counted. One column gives COUNT of that column, which in SQL
// skips NULLs, while none or several count rows. A grouped query has to be wrapped, because
// count(*) beside GROUP BY would return one number per group instead of the number of groups.
TEST(Render, Counts) {
  const struct {
    const char* name;
    Dao query;
    std::string shown;
  } cases[] = {
      {"no select list", kItems.Where({kName.Eq("a")}),
       "SELECT count(*) FROM `item` WHERE `item`.`name` = ? | 'a'"},
      {"one column, the order dropped", kItems.Select({kId}).Order({kId.Asc()}),
       "SELECT COUNT(`item`.`id`) FROM `item`"},
      {"distinct column", kItems.Distinct({kName}),
       "SELECT COUNT(DISTINCT(`item`.`name`)) FROM `item`"},
      {"several columns count rows", kItems.Select({kId, kName}),
       "SELECT count(*) FROM `item`"},
      {"a grouped query is counted as a subquery, order kept",
       kItems.Select({kName}).Group({kName}).Order({kName.Asc()}),
       "SELECT count(*) FROM (SELECT `item`.`name` FROM `item` GROUP BY "
       "`item`.`name` ORDER BY `item`.`name`) AS `count_table`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shown(render::Count(c.query.state())), c.shown) << c.name;
  }
}

TEST(Render, Inserts) {
  const Schema& schema = Item::Describe();
  // Deliberately not the schema's order, with the key last: the column list of the statement must
  // follow this vector, and each row below must line up with it.
  const std::vector<const ColumnDescription*> columns = {
      schema.Find("name"), schema.Find("seq"), schema.Find("id")};
  // An empty optional is written as the keyword DEFAULT and binds nothing, so two rows of three
  // columns yield five parameters, not six.
  const render::InsertRows rows = {
      {Value("a"), Value(std::int64_t{100}), std::nullopt},
      {Value("b"), Value(std::int64_t{7}), Value(std::uint64_t{9})}};
  // A fixed time keeps the expected text stable. The last field is in microseconds, and trailing
  // zeros are dropped when it is shown: 120000 becomes .12.
  const DateTime now = FromLocal({2024, 5, 6, 7, 8, 9, 120000});
  const std::string values =
      "INSERT INTO `item` (`name`,`seq`,`id`) VALUES (?,?,DEFAULT),(?,?,?)";
  const std::string params = " | 'a' | 100 | 'b' | 7 | 9";
  // The conflict cases differ in what follows the rows. Keeping the row assigns `id` to itself,
  // which changes nothing. Updating everything skips the key and takes VALUES() of the inserted
  // `name` and `seq`; `updated_at` was not inserted, so it has no VALUES() to take and is bound to
  // the given time, after the row parameters.
  const struct {
    const char* name;
    Dao query;
    std::vector<std::string> returning;
    std::string shown;
  } cases[] = {
      {"plain", kItems, {}, values + params},
      {"modifier and RETURNING",
       kItems.Clauses({clause::Insert{"IGNORE"}}),
       {"id", "created_at"},
       "INSERT IGNORE INTO `item` (`name`,`seq`,`id`) VALUES "
       "(?,?,DEFAULT),(?,?,?) RETURNING `id`,`created_at`" +
           params},
      {"a conflict keeps the row",
       kItems.Clauses({clause::OnConflict{true, false, {}}}),
       {},
       values + " ON DUPLICATE KEY UPDATE `id`=`id`" + params},
      {"a conflict updates the named columns",
       kItems.Clauses({clause::OnConflict{false, false, {"name"}}}),
       {},
       values + " ON DUPLICATE KEY UPDATE `name`=VALUES(`name`)" + params},
      {"a conflict updates every inserted column but the key, and the "
       "update time that was not inserted",
       kItems.Clauses({clause::OnConflict{false, true, {}}}),
       {"id"},
       values +
           " ON DUPLICATE KEY UPDATE `name`=VALUES(`name`),`seq`=VALUES("
           "`seq`),`updated_at`=? RETURNING `id`" +
           params + " | '2024-05-06 07:08:09.12'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Shown(render::Insert(c.query.state(), schema, columns, rows,
                                   c.returning, now)),
              c.shown)
        << c.name;
  }
}

// The head forms stop before WHERE, ORDER BY and LIMIT, and their parameters stop there too: with
// a condition, limit and offset the head of the update binds 'n' | 2, the whole statement 'n' | 2
// | 4 | 2 | 1.
TEST(Render, UpdatesAndDeletes) {
  const std::vector<Assignment> set = {kName.Value("n"), kSeq.Value(2)};
  // Used as a derived table in the update, where its text precedes SET. Its parameter 3 must
  // therefore come before the assigned values, giving 3 | 'n' | 2 | 4. The delete leaves it out.
  const Dao sub = kItems.Select({kId}).Where({kSeq.Gt(3)}).As("s");
  const struct {
    const char* name;
    Dao query;
    std::string update_head, update, delete_head, delete_;
  } cases[] = {
      {"no conditions", kItems.Order({kId.Asc()}).Limit(1),
       "UPDATE `item` SET `name`=?,`seq`=? | 'n' | 2",
       "UPDATE `item` SET `name`=?,`seq`=? ORDER BY `item`.`id` LIMIT ? | "
       "'n' | 2 | 1",
       "DELETE FROM `item`",
       "DELETE FROM `item` ORDER BY `item`.`id` LIMIT ? | 1"},
      {"conditions and a tail",
       kItems.Where({kId.Eq(4)}).Order({kId.Desc()}).Limit(2).Offset(1),
       "UPDATE `item` SET `name`=?,`seq`=? | 'n' | 2",
       "UPDATE `item` SET `name`=?,`seq`=? WHERE `item`.`id` = ? ORDER BY "
       "`item`.`id` DESC LIMIT ? OFFSET ? | 'n' | 2 | 4 | 2 | 1",
       "DELETE FROM `item`",
       "DELETE FROM `item` WHERE `item`.`id` = ? ORDER BY `item`.`id` DESC "
       "LIMIT ? OFFSET ? | 4 | 2 | 1"},
      {"the alias names the updated table, not the deleted one",
       kItems.As("i").UpdateFrom(sub).Where({kId.Eq(4)}),
       "UPDATE `item` AS `i`,(SELECT `item`.`id` FROM `item` AS `s` WHERE "
       "`item`.`seq` > ?) AS `s` SET `name`=?,`seq`=? | 3 | 'n' | 2",
       "UPDATE `item` AS `i`,(SELECT `item`.`id` FROM `item` AS `s` WHERE "
       "`item`.`seq` > ?) AS `s` SET `name`=?,`seq`=? WHERE `item`.`id` = ? "
       "| 3 | 'n' | 2 | 4",
       "DELETE FROM `item`", "DELETE FROM `item` WHERE `item`.`id` = ? | 4"},
  };
  for (const auto& c : cases) {
    // All four statements are rendered from the same state, so rendering one must not alter what
    // the next one sees.
    const QueryState& q = c.query.state();
    EXPECT_EQ(Shown(render::UpdateHead(q, set)), c.update_head) << c.name;
    EXPECT_EQ(Shown(render::Update(q, set)), c.update) << c.name;
    EXPECT_EQ(Shown(render::DeleteHead(q)), c.delete_head) << c.name;
    EXPECT_EQ(Shown(render::Delete(q)), c.delete_) << c.name;
  }
}

TEST(Render, KeysAndConditions) {
  // A single key becomes a plain equality; from two keys on, the list form is used with one
  // placeholder per key.
  Condition one = render::KeyIn("item", "id", {Value(std::uint64_t{3})});
  EXPECT_EQ(one.sql, "`item`.`id` = ?");
  Condition several = render::KeyIn(
      "item", "id", {Value(std::uint64_t{3}), Value(std::uint64_t{5})});
  EXPECT_EQ(several.sql, "`item`.`id` IN (?,?)");
  EXPECT_EQ(several.params.size(), 2u);

  // A query's conditions as one condition: compound when they would need
  // parentheses inside another query's OR or NOT.
  const struct {
    const char* name;
    Dao query;
    std::string sql;
    // The flag tells apart conditions whose text is equal: Where and Or with the same single test
    // both give `item`.`id` = ?, but only the Or branch is compound.
    bool compound;
  } cases[] = {
      {"none", kItems, "", false},
      {"one", kItems.Where({kId.Eq(1)}), "`item`.`id` = ?", false},
      {"two", kItems.Where({kId.Eq(1), kSeq.Eq(2)}),
       "`item`.`id` = ? AND `item`.`seq` = ?", true},
      {"an OR branch alone", kItems.Or({kId.Eq(1)}), "`item`.`id` = ?", true},
  };
  for (const auto& c : cases) {
    Condition cond = render::Conditions(c.query.state());
    EXPECT_EQ(cond.sql, c.sql) << c.name;
    EXPECT_EQ(cond.compound, c.compound) << c.name;
  }
  // A failure the conditions carry goes with them.
  EXPECT_TRUE(render::Conditions(
                  kItems.Joins(Relation{"Tags"}).Where({kId.Eq(1)}).state())
                  .error);
}

}  // namespace
}  // namespace platform::orm
