#include "services/product_store.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

#include "platform/log/duration.hpp"
#include "platform/log/logger.hpp"
#include "platform/orm/context.hpp"
#include "platform/orm/error_codes.hpp"
#include "platform/orm/session.hpp"
#include "services/existence.hpp"
#include "util/image.hpp"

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

// Whether a lock try that failed with `err` may succeed when tried again:
// a deadlock or lock wait the server resolved against it, a node of a
// cluster that is not ready yet (seen after a Galera node came back from a
// freeze), or a connection that was lost (the next try takes a new one).
bool MayPassOnRetry(const Error& err) {
  switch (err.db_code()) {
    case orm::kDeadlock:
    case orm::kLockWaitTimeout:
    case orm::kWsrepNotReady:
    case orm::kServerGone:
    case orm::kServerLost:
      return true;
    default:
      return false;
  }
}

}  // namespace

orm::LockName ProductLock(std::string_view database,
                          std::string_view source_key,
                          const SourceCollation& collation) {
  // A space of its own, so other users of advisory locks on the same server
  // never collide with a product, and a hash that fits any key into the
  // server's 64 characters (23 + 41). The database's name has a hash of
  // its own, of fixed length, so that no name and key run into each other.
  return {
      "CONCAT('catalog-import:product:', LEFT(SHA2(CONCAT(SHA2(?, 256), " +
          ComparedBytesSql(collation) + "), 256), 41))",
      {orm::Value(std::string(database)), orm::Value(std::string(source_key))}};
}

std::string MediaDir(std::uint64_t product_id) {
  return "/" + std::string(kMediaBase) + "/" + std::to_string(product_id) + "/";
}

std::pair<std::string, Error> PictureDownloads::Save(
    const std::string& url, std::string_view dir, std::string_view file_name,
    util::PlacedPictures& placed, platform::log::Lines& lines) {
  return util::SaveImageFromURL(url, dir, file_name,
                                settings::PictureDownloadOptions(back_office_),
                                &lines, &placed);
}

// A held connection with the product's lock taken (or refused by the
// server); unlocks and gives the connection back when it goes, on every way
// out.
class ProductStore::LockedConnection {
 public:
  LockedConnection(orm::DB held, orm::LockName name, bool locked,
                   platform::log::Lines& lines)
      : held_(std::move(held)),
        name_(std::move(name)),
        locked_(locked),
        lines_(lines) {}
  LockedConnection(const LockedConnection&) = delete;
  LockedConnection& operator=(const LockedConnection&) = delete;
  ~LockedConnection() {
    // Releasing the connection rolls back what is still open; the lock
    // goes after the transaction has ended, so the next store of this
    // product sees the committed row. A failed unlock is logged: the lock
    // then ends with the connection, which is closed rather than given
    // back. Nothing of it may throw: the store may be going for a failure
    // already (out of memory, say).
    try {
      if (locked_) {
        if (Error err = orm::Unlock(held_, name_)) {
          held_.Discard();
          lines_.Logf("releasing the import lock of a product failed: {}",
                      err.ToString());
        }
      }
      held_.Release();
    } catch (...) {
      held_.Discard();
      platform::log::LogException(
          "releasing the import lock of a product failed",
          std::current_exception());
    }
  }
  const orm::DB& db() const { return held_; }

 private:
  orm::DB held_;
  orm::LockName name_;
  bool locked_;
  platform::log::Lines& lines_;
};

struct ProductStore::Files {
  std::map<std::string, std::string, std::less<>> stored_by_url;
  std::set<std::string, std::less<>> names_used;
  // What the try put in place, from its first picture on.
  std::optional<util::PlacedPictures> placed;

  // The file name for `url`: its own name, or a numbered one when another
  // address of this product already took that name.
  std::string NameFor(std::string_view url) const {
    std::string name = util::GetImageNameFromURL(url);
    if (!names_used.contains(name)) return name;
    for (int n = 2;; ++n) {
      std::string numbered = util::NumberedImageName(name, n);
      if (!names_used.contains(numbered)) return numbered;
    }
  }

  util::PlacedPictures& PlacedBy(util::StoreTry store) {
    if (!placed) placed.emplace(std::move(store));
    return *placed;
  }

  // The try's rows committed: what it put in place stays.
  void Keep() {
    if (placed) placed->Keep();
    Clear();
  }

  // Takes away what a try that did not commit put in place: its pictures,
  // and the product's directory when this try made it and nothing else is
  // in it. Nothing of another store is touched.
  void Remove(platform::log::Lines& lines) {
    if (placed) placed->Remove(&lines);
    Clear();
  }

  void Clear() {
    stored_by_url.clear();
    names_used.clear();
    placed.reset();
  }
};

ProductStore::ProductStore(orm::DB db, const StoreRules& rules,
                           const beans::ProductBean* bean,
                           std::string_view shop_host, PictureSource& pictures,
                           platform::log::Lines& lines)
    : db_(std::move(db)),
      rules_(rules),
      pictures_(pictures),
      lines_(lines),
      bean_(bean),
      shop_host_(shop_host),
      files_(std::make_unique<Files>()) {}

ProductStore::~ProductStore() {
  if (state_ != State::kWriting) return;
  // Nothing of it may throw: the store may be going for a failure already
  // (out of memory, say).
  try {
    (void)tx_.db.Rollback();  // the failure that left it so has been told
    files_->Remove(lines_);
  } catch (...) {
    platform::log::LogException(
        "undoing the unfinished store of a product failed",
        std::current_exception());
  }
}

void ProductStore::Fail() {
  ++tally_.failed;
  state_ = State::kEnded;
}

void ProductStore::Lock() {
  if (state_ != State::kNew) return;
  if (bean_ == nullptr) {
    lines_.Log("商品记录为空");
    return Fail();
  }
  platform::Error conv_err;
  std::tie(product_, images_, conv_err) = bean_->ConvProductModel(shop_host_);
  if (conv_err) {
    lines_.Logf("转换商品模型失败: {}", conv_err.ToString());
    return Fail();
  }

  const LockWait& wait = rules_.wait;
  const orm::LockName name =
      ProductLock(db_.database(), product_.Source, rules_.collation);
  // Its statements' trace goes into the product's lines.
  const orm::DB traced = db_.WithLines(&lines_);
  const auto started = std::chrono::steady_clock::now();
  auto delay = wait.first_retry;
  bool retried = false;
  for (;;) {
    auto [conn, hold_err] = traced.Hold();
    if (hold_err) {
      lines_.Logf("保存商品失败: {}", hold_err.ToString());
      return Fail();
    }
    auto [got, lock_err] = rules_.seams.try_lock
                               ? rules_.seams.try_lock(conn, name)
                               : orm::TryLock(conn, name);
    if (got) {
      locked_ = std::make_unique<LockedConnection>(conn, name, true, lines_);
      state_ = State::kLocked;
      return;
    }
    if (lock_err.db_code() == orm::kNotSupportedYet) {
      // Said once: every product would say the same.
      if (!rules_.lock_refusal_told.exchange(true)) {
        lines_.Logf(
            "the database server refuses GET_LOCK ({}); storing products "
            "without the import lock: only a unique key on product "
            "(config/cluster.sql) keeps services on several nodes from "
            "storing one twice",
            lock_err.ToString());
      }
      locked_ = std::make_unique<LockedConnection>(conn, name, false, lines_);
      state_ = State::kLocked;
      return;
    }
    conn.Release();
    if (lock_err && (retried || !MayPassOnRetry(lock_err))) {
      lines_.Logf("保存商品失败: {}", lock_err.ToString());
      return Fail();
    }
    retried = retried || lock_err;
    auto waited = std::chrono::steady_clock::now() - started;
    if (waited >= wait.give_up) {
      lines_.Logf(
          "保存商品失败: another import has been storing product {} for {}; "
          "giving up on it",
          product_.Source, platform::log::DurationText(waited));
      return Fail();
    }
    std::this_thread::sleep_for(delay);
    delay = std::min(delay * 2, wait.max_retry);
  }
}

void ProductStore::Check() {
  if (state_ != State::kLocked) return;
  if (NotStored(ProductExists(mapper::Use(locked_->db()), &product_))) {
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
      files_->Remove(lines_);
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
  row_ = product_;
  picture_rows_ = images_;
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
    if (rules_.seams.before_picture) {
      rules_.seams.before_picture(tx_.db, image);
    }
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
  std::string stored;
  if (auto it = files_->stored_by_url.find(source_url);
      it != files_->stored_by_url.end()) {
    stored = it->second;  // the same picture again: one file, two rows
  } else {
    const std::string name = files_->NameFor(source_url);
    util::PlacedPictures& placed =
        files_->PlacedBy({db_.database(), product_.Source, product_id,
                          locked_->db().ConnectionId()});
    auto [path, err] =
        pictures_.Save(source_url, MediaDir(product_id), name, placed, lines_);
    if (err) {
      lines_.Logf("保存图片失败: {}, URL: {}", err.ToString(), source_url);
      return err;
    }
    stored = path;
    files_->names_used.insert(name);
    files_->stored_by_url.emplace(source_url, stored);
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
  return static_cast<int>(images_.size()) - pictures_skipped_;
}

void ProductStore::EndTry(State state) {
  files_->Remove(lines_);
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
  files_->Keep();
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
    lines_.Logf("商品已存在: {}", product_.Name);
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
  if (!sync_wait) return ProductExists(q, &product_);
  if (Error set_err = orm::SetClusterSyncWait(held, *sync_wait | 1)) {
    return {false, set_err};
  }
  auto found = ProductExists(q, &product_);
  // The connection goes back to the pool: its reads wait as before. Should
  // that fail, they only keep waiting for the cluster, which is harmless.
  (void)orm::SetClusterSyncWait(held, *sync_wait);
  return found;
}

void ProductStore::Unlock() { locked_.reset(); }

}  // namespace services
