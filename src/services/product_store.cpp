#include "services/product_store.hpp"

#include <exception>

#include "platform/log/logger.hpp"
#include "platform/orm/context.hpp"
#include "platform/orm/error_codes.hpp"
#include "platform/orm/session.hpp"
#include "services/existence.hpp"
#include "util/placed_pictures.hpp"

namespace services {

namespace orm = platform::orm;
using platform::Error;

namespace {

// Whether `err` says that another writer stored the product first: its
// row took the key this insert wanted, or the server rolled this
// transaction back for a conflict (a deadlock, or on a Galera cluster a
// certification failure). A Galera node that aborts an idle transaction
// for a replicated write does not always say so: the next statement may
// succeed with no transaction open any more, and no error number at all.
bool IsConflict(const Error& err) {
  const unsigned code = err.db_code();
  return code == orm::kDuplicateKey || code == orm::kDeadlock ||
         (code == 0 && err.IsTransactionEnded());
}

}  // namespace

ProductStore::ProductStore(orm::DB db, const StoreRules& rules,
                           const beans::ProductRecords& records,
                           PictureSource& pictures, platform::log::Lines& lines)
    : db_(std::move(db)),
      rules_(rules),
      pictures_(pictures),
      lines_(lines),
      records_(records) {}

ProductStore::~ProductStore() {
  if (state_ != State::kWriting) return;
  // Nothing of it may throw: the store may be going for a failure already
  // (out of memory, say).
  try {
    (void)tx_.db.Rollback();  // the failure that left it so has been told
    files_.Remove(lines_);
  } catch (...) {
    platform::log::LogCaught("undoing the unfinished store of a product failed",
                             std::current_exception());
  }
}

void ProductStore::Fail() {
  ++tally_.failed;
  state_ = State::kEnded;
}

void ProductStore::Lock() {
  if (state_ != State::kNew) return;
  if (records_.error) {
    lines_.Logf("转换商品模型失败: {}", records_.error.ToString());
    return Fail();
  }
  const std::string& source = records_.product.Source;
  // Its statements' trace goes into the product's lines.
  auto [locked, err] =
      LockProduct(db_.WithLines(&lines_),
                  ProductLock(db_.database(), source, rules_.collation), source,
                  rules_.lock, lines_);
  if (err) {
    lines_.Logf("保存商品失败: {}", err.ToString());
    return Fail();
  }
  locked_ = std::move(locked);
  state_ = State::kLocked;
}

void ProductStore::Check() {
  if (state_ != State::kLocked) return;
  if (NotStored(ProductExists(mapper::Use(locked_->db()), &records_.product))) {
    state_ = State::kChecked;
  }
}

void ProductStore::Insert() {
  if (state_ != State::kChecked) return;
  InTransaction([this] { InsertRow(); });
}

void ProductStore::FirstPicture() {
  if (state_ != State::kWriting) return;
  InTransaction([this] { ReadyPicture(); });
}

void ProductStore::SavePictures() {
  if (state_ != State::kWriting) return;
  InTransaction([this] {
    for (;;) {
      if (!readied_ && !pictures_done_) ReadyPicture();
      if (!readied_) return;
      WritePicture();
    }
  });
}

void ProductStore::InTransaction(const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (tx_.db.InTransaction()) {
      (void)tx_.db.Rollback();  // the failure below is the one to report
      files_.Remove(lines_);
      tally_.pictures_failed += PicturesHandled();
    }
    lines_.Logf("事务 panic，已回滚: {}", platform::ExceptionText(failure));
    Fail();
    std::rethrow_exception(failure);
  }
}

void ProductStore::InsertRow() {
  ++tries_;
  pictures_saved_ = 0;
  pictures_skipped_ = 0;
  next_picture_ = 0;
  readied_ = false;
  pictures_done_ = false;
  // Each try writes the records as converted: the one before may have
  // given them an id and stored paths.
  row_ = records_.product;
  picture_rows_ = records_.images;
  tx_ = mapper::Query();
  auto [tx, begin_err] = locked_->db().Begin();
  if (begin_err) {
    lines_.Logf("保存商品失败: {}", begin_err.ToString());
    return Fail();
  }
  tx_ = mapper::Use(tx);
  const orm::Context ctx;  // no deadline: a product takes what it takes
  if (Error err = tx_.Product.WithContext(ctx).Create({&row_})) {
    lines_.Logf("保存商品失败: {}", err.ToString());
    (void)tx_.db.Rollback();  // the insert's failure is the one to report
    if (IsConflict(err)) {
      state_ = State::kConflict;
      pictures_failed_ = 0;  // no row of it went in
      return;
    }
    return Fail();
  }
  state_ = State::kWriting;
}

void ProductStore::ReadyPicture() {
  for (; next_picture_ < picture_rows_.size(); ++next_picture_) {
    models::ProductImage& image = picture_rows_[next_picture_];
    if (rules_.before_picture) rules_.before_picture(tx_.db, image);
    // The picture rows of this product are written by this transaction
    // alone, so the check can run in it and see the same rows.
    auto [seen, seen_err] = PictureExists(tx_, row_.ID, image.ImageURL);
    if (seen_err) {
      lines_.Logf("查询商品数量失败: {}", seen_err.ToString());
    } else if (seen) {
      ++pictures_skipped_;
      continue;
    }
    // The server has ended the transaction: nothing more of this product
    // is sent or downloaded, and the commit fails for it.
    if (seen_err.IsTransactionEnded()) break;
    if (!SaveImage(image)) {
      readied_ = true;  // its row comes next
      return;
    }
  }
  pictures_done_ = true;
}

void ProductStore::WritePicture() {
  readied_ = false;
  const Error err = SaveProductImage(picture_rows_[next_picture_++]);
  if (err.IsTransactionEnded()) pictures_done_ = true;
}

Error ProductStore::SaveImage(models::ProductImage& image) {
  const std::uint64_t product_id = row_.ID;
  const std::string source_url = image.ImageURL;
  PictureNames& names = files_.names();
  std::string stored;
  if (const std::string* same = names.StoredFor(source_url)) {
    stored = *same;  // the same picture again: one file, two rows
  } else {
    std::string name = names.NameFor(source_url);
    util::PlacedPictures& placed =
        files_.PlacedBy({db_.database(), records_.product.Source, product_id,
                         locked_->db().ConnectionId()});
    auto [path, err] =
        pictures_.Save(source_url, MediaDir(product_id), name, placed, lines_);
    if (err) {
      lines_.Logf("保存图片失败: {}, URL: {}", err.ToString(), source_url);
      return err;
    }
    stored = path;
    names.Saved(source_url, std::move(name), std::move(path));
  }
  image.ImageURL = stored;
  image.ProductID = product_id;
  return {};
}

Error ProductStore::SaveProductImage(models::ProductImage& image) {
  const std::string& stored = image.ImageURL;
  const orm::Context ctx;
  if (Error err = tx_.ProductImage.WithContext(ctx).Create({&image})) {
    lines_.Logf("创建 ProductImage 失败: {}, URL: {}", err.ToString(), stored);
    return err;
  }
  // The picture is saved once its row commits, thumbnail or not.
  ++pictures_saved_;
  if (!image.IsMain) return {};

  row_.Thumb = stored;
  const mapper::product& p = tx_.Product;
  auto [info, err] =
      p.WithContext(ctx).Where(p.ID.Eq(row_.ID)).Update(p.Thumb, stored);
  if (err) {
    lines_.Logf("更新商品缩略图失败: {}, ProductID: {}", err.ToString(),
                row_.ID);
    return err;
  }
  return {};
}

int ProductStore::PicturesHandled() const {
  return static_cast<int>(records_.images.size()) - pictures_skipped_;
}

void ProductStore::EndTry(State state) {
  files_.Remove(lines_);
  // Once the product's row was in, every picture of the list counts:
  // saved when its row commits, failed otherwise.
  pictures_failed_ = PicturesHandled();
  if (state == State::kConflict) {
    state_ = State::kConflict;
    return;
  }
  tally_.pictures_failed += pictures_failed_;
  Fail();
}

void ProductStore::CommitNow() {
  // A failed commit is rolled back by the handle itself.
  if (Error err = tx_.db.Commit()) {
    lines_.Logf("提交事务失败: {}", err.ToString());
    return EndTry(IsConflict(err) ? State::kConflict : State::kEnded);
  }
  files_.Keep();
  state_ = State::kCommitted;
  ++tally_.stored;
  tally_.pictures_saved += pictures_saved_;
  tally_.pictures_failed += PicturesHandled() - pictures_saved_;
}

void ProductStore::Commit() {
  if (state_ == State::kWriting) CommitNow();
  // Stored at most twice: again after a conflict whose other writer's row
  // the check does not find (it was rolled back in turn).
  while (state_ == State::kConflict) {
    if (!NotStored(ExistsAfterConflict())) return;
    if (tries_ >= 2) {
      tally_.pictures_failed += pictures_failed_;
      return Fail();
    }
    state_ = State::kChecked;
    Insert();
    FirstPicture();
    SavePictures();
    if (state_ == State::kWriting) CommitNow();
  }
}

bool ProductStore::NotStored(const std::pair<bool, Error>& check) {
  const auto& [found, err] = check;
  if (err) {
    // Counted failed rather than taken for "not stored", which could store
    // it twice; the next import tries it again.
    lines_.Logf("查询商品数量失败: {}", err.ToString());
    tally_.pictures_failed += pictures_failed_;
    Fail();
    return false;
  }
  if (found) {
    lines_.Logf("商品已存在: {}", records_.product.Name);
    ++tally_.already;
    state_ = State::kEnded;
    return false;
  }
  return true;
}

std::pair<bool, Error> ProductStore::ExistsAfterConflict() const {
  const orm::DB& held = locked_->db();
  const mapper::Query q = mapper::Use(held);
  auto [sync_wait, err] = orm::ClusterSyncWait(held);
  if (err) return {false, err};
  // Not a Galera node: the other writer's row is visible once committed.
  if (!sync_wait) return ProductExists(q, &records_.product);
  if (Error set_err = orm::SetClusterSyncWait(held, *sync_wait | 1)) {
    return {false, set_err};
  }
  auto found = ProductExists(q, &records_.product);
  // The connection goes back to the pool: its reads wait as before. Should
  // that fail, they only keep waiting for the cluster, which is harmless.
  (void)orm::SetClusterSyncWait(held, *sync_wait);
  return found;
}

void ProductStore::Unlock() { locked_.reset(); }

}  // namespace services
