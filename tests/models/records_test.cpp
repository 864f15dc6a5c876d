// What an insert and an update of the two records write.
#include "mapper/gen.hpp"
#include "mapper/mapper_fixture.hpp"
#include "models/product.gen.hpp"
#include "models/product_image.gen.hpp"

namespace mapper_test {
namespace {

namespace m = mapper;

// Fills the text fields only. ID, Price, Seq, Status and the times stay zero, so that a test sees
// what Create() and the table make of them. Source follows the name, "shop-a" for "a", while the
// barcode is the same for every record.
models::Product NewProduct(const std::string& name) {
  models::Product p;
  p.Name = name;
  p.Barcode = "690";
  p.Category = "drinks";
  p.Keywords = "tea";
  p.Thumb = "http://shop/t.jpg";
  p.Source = "shop-" + name;
  return p;
}

using RecordsTest = MapperTest;

TEST_F(RecordsTest, ZeroFieldsTakeTheirDefaultsInTheRowAndTheRecord) {
  models::Product p = NewProduct("a");  // Seq, Status and Price all 0
  models::ProductImage image;
  image.ProductID = 1;
  image.ImageURL = "/m/1/a.jpg";
  ASSERT_FALSE(m::Product.Create({&p}));
  ASSERT_FALSE(m::ProductImage.Create({&image}));
  // The defaults are written into the caller's record as well as the row, so both agree without
  // another read.
  EXPECT_EQ(p.Seq, 100);
  EXPECT_EQ(p.Status, 1);
  EXPECT_EQ(image.Seq, 100);
  EXPECT_EQ(image.Status, 1);
  // Price has no such default: its 0 is stored as it is and read back with two decimals.
  EXPECT_EQ(scratch_->Value("SELECT CONCAT_WS(' ',seq,status,price) FROM "
                            "product"),
            "100 1 0.00");
  EXPECT_EQ(scratch_->Value("SELECT CONCAT_WS(' ',seq,status,is_main) FROM "
                            "product_image"),
            "100 1 0");

  // Values that are not zero are written as they are.
  models::Product q = NewProduct("b");
  q.Seq = 5;
  q.Status = 2;
  q.Price = 19.99;
  ASSERT_FALSE(m::Product.Create({&q}));
  EXPECT_EQ(scratch_->Value("SELECT CONCAT_WS(' ',seq,status,price) FROM "
                            "product WHERE id = 2"),
            "5 2 19.99");
}

TEST_F(RecordsTest, SetKeysAndTimeStampsAreWrittenAfterTheOtherColumns) {
  models::Product p = NewProduct("a");
  // A key or time that is not zero is sent instead of being left to the table. UpdatedAt stays
  // zero here and so is missing from the column list.
  p.ID = 50;
  p.CreatedAt = platform::orm::FromLocal({2021, 2, 3, 4, 5, 6, 0});
  ASSERT_FALSE(m::Product.Create({&p}));
  std::string trace = TakeTrace();
  EXPECT_NE(trace.find("`source`,`status`,`id`,`created_at`) VALUES ("),
            std::string::npos)
      << trace;
  // Reads as status 1 (the default), then the id, then the time. A time without microseconds is
  // printed without a fraction.
  EXPECT_NE(trace.find(",1,50,'2021-02-03 04:05:06') RETURNING"),
            std::string::npos)
      << trace;
  EXPECT_EQ(scratch_->Value("SELECT CONCAT(id,' ',created_at) FROM product"),
            "50 2021-02-03 04:05:06");
  EXPECT_EQ(p.ID, 50u);
}

TEST_F(RecordsTest, BothInsertFormsGiveEachRecordItsNewId) {
  for (bool disable_returning : {false, true}) {
    // Each form gets its own Open(). The ids are compared with each other rather than with fixed
    // numbers, so the checks hold wherever the table's counter stands.
    Open(disable_returning);
    models::Product a = NewProduct("same"), b = NewProduct("same");
    ASSERT_FALSE(m::Product.Create({&a}));
    ASSERT_FALSE(m::Product.Create({&b}));
    EXPECT_GT(a.ID, 0u);
    EXPECT_EQ(b.ID, a.ID + 1) << disable_returning;
    // The time comes back only through RETURNING, so it is zero exactly when that is disabled.
    EXPECT_EQ(a.CreatedAt.IsZero(), disable_returning);
    // A list goes in one statement; its ids follow each other.
    models::Product c = NewProduct("c"), d = NewProduct("d");
    // One statement must still give each record its own id, in list order: c follows b, and d
    // follows c.
    ASSERT_FALSE(m::Product.Create({&c, &d}));
    EXPECT_EQ(c.ID, b.ID + 1);
    EXPECT_EQ(d.ID, b.ID + 2);
    EXPECT_NE(TakeTrace().find("VALUES ('c',"), std::string::npos);
  }
}

TEST_F(RecordsTest, AFailedInsertLeavesTheIdAtZero) {
  models::Product p = NewProduct(std::string(300, 'x'));  // over varchar(255)
  platform::Error err = m::Product.Create({&p});
  ASSERT_TRUE(err);
  // The server's own error number must survive in the text that the caller sees.
  EXPECT_NE(err.ToString().find("Error 1406"), std::string::npos)
      << err.ToString();
  // Zero still means "not stored", so the record is not left with a key that no row has.
  EXPECT_EQ(p.ID, 0u);
  EXPECT_EQ(scratch_->Value("SELECT COUNT(*) FROM product"), "0");
}

TEST_F(RecordsTest, SettingTheThumbChangesUpdatedAtOnly) {
  models::Product p = NewProduct("a");
  ASSERT_FALSE(m::Product.Create({&p}));
  // Both times are moved to 2020 behind the mapper's back. Otherwise an update within the same
  // second as the insert could leave updated_at looking unchanged.
  scratch_->Exec(
      "UPDATE product SET created_at = '2020-01-01 00:00:00', updated_at = "
      "'2020-01-01 00:00:00'");
  auto [info, err] = m::Product.Where(m::Product.ID.Eq(p.ID))
                         .Update(m::Product.Thumb, "/media/1/a.jpg");
  ASSERT_FALSE(err) << err.ToString();
  EXPECT_EQ(info.RowsAffected, 1);
  EXPECT_EQ(scratch_->Value("SELECT CONCAT_WS(' ',thumb,created_at) FROM "
                            "product"),
            "/media/1/a.jpg 2020-01-01 00:00:00");
  // Asks only for a later time, since the exact moment is not what this test pins down.
  EXPECT_EQ(scratch_->Value("SELECT updated_at > '2020-01-01' FROM product"),
            "1");
}

TEST_F(RecordsTest, ReadsFillEveryField) {
  // Without a column list the values go in by table order. Nearly all of them differ, even the two
  // times by one second, so a field read from the wrong column is noticed.
  scratch_->Exec(
      "INSERT INTO product VALUES (7,'n','b','c',12.34,'k','t',3,'s',2,"
      "'2022-03-04 05:06:07','2022-03-04 05:06:08')");
  auto [p, err] = m::Product.Where(m::Product.ID.Eq(7)).First();
  ASSERT_FALSE(err) << err.ToString();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ID, 7u);
  // Joining the one-letter texts checks six fields at once; any swap changes the order of
  // "nbckts".
  EXPECT_EQ(
      p->Name + p->Barcode + p->Category + p->Keywords + p->Thumb + p->Source,
      "nbckts");
  EXPECT_DOUBLE_EQ(p->Price, 12.34);
  EXPECT_EQ(p->Seq, 3);
  EXPECT_EQ(p->Status, 2);
  EXPECT_EQ(p->CreatedAt, platform::orm::FromLocal({2022, 3, 4, 5, 6, 7, 0}));
  EXPECT_EQ(p->UpdatedAt, platform::orm::FromLocal({2022, 3, 4, 5, 6, 8, 0}));

  // The NULL is given explicitly, because leaving created_at out would let the table fill it in.
  scratch_->Exec(
      "INSERT INTO product_image (id,product_id,image_url,is_main,created_at) "
      "VALUES (3,7,'/a.jpg',1,NULL)");
  // Take() needs no condition here, as the table holds a single row.
  auto [image, image_err] = m::ProductImage.Take();
  ASSERT_FALSE(image_err);
  EXPECT_TRUE(image->IsMain);
  EXPECT_EQ(image->ProductID, 7u);
  EXPECT_TRUE(image->CreatedAt.IsZero());  // NULL reads as the zero time
}

}  // namespace
}  // namespace mapper_test
