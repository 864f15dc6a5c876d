#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "beans/product_bean.hpp"
#include "mapper/gen.hpp"
#include "models/product.gen.hpp"
#include "models/product_image.gen.hpp"
#include "platform/error.hpp"
#include "platform/log/lines.hpp"
#include "platform/orm/db.hpp"
#include "services/existence.hpp"
#include "services/picture_source.hpp"
#include "services/product_files.hpp"
#include "services/product_lock.hpp"

namespace util {
class PlacedPictures;
}

namespace services {

// What the stores of one import did. A product counts once: stored (its
// transaction committed), already there (also when another writer stored
// it first while this store ran), or failed. A picture of a product whose
// row was inserted counts as saved when its file was written and its row
// committed, and as failed otherwise.
struct ImportTally {
  int stored = 0;
  int already = 0;
  int failed = 0;
  int pictures_saved = 0;
  int pictures_failed = 0;

  ImportTally& operator+=(const ImportTally& other) {
    stored += other.stored;
    already += other.already;
    failed += other.failed;
    pictures_saved += other.pictures_saved;
    pictures_failed += other.pictures_failed;
    return *this;
  }
};

// Runs inside a product's transaction, given its handle, before each
// picture's check; tests make it fail.
using BeforePicture = std::function<void(const platform::orm::DB& tx,
                                         const models::ProductImage&)>;

// Steps a test replaces to reach the store's rarer ways; empty members run
// the real steps.
struct StoreSeams {
  TryLockStep try_lock;  // the product's lock tried once (orm::TryLock)
  BeforePicture before_picture;
};

// What the stores of one service share: how they take their locks, the
// seam before each picture, and how the catalogue compares source keys.
//
// Thread-safe: nothing changes but the lock's flag, which is atomic.
struct StoreRules {
  LockRules lock;
  BeforePicture before_picture;
  SourceCollation collation;
};

// The store of one crawled product, in the steps the catalogue's rules give
// it, each on the product's one pooled connection:
//
//   Lock          a connection held and the product's advisory lock taken
//                 on it
//   Check         whether the product is stored already
//   Insert        the product's transaction begun and its row inserted
//   FirstPicture  the pictures up to the first that has a row to write:
//                 each one's check and its file
//   SavePictures  that picture's row, and each picture after it in order
//                 (its check, its file, its row), the main picture's row
//                 followed by the thumbnail
//   Commit        the transaction committed; when another writer stored
//                 the product first, a fresh check decides: stored
//                 already, or stored again from Insert on, once
//   Unlock        the lock released and the connection given back
//
// The lock keeps two overlapping imports from storing the same product
// twice; holding one connection throughout means a store never waits for
// a second connection while it holds one, so stores cannot starve each
// other of the pool. Waiting for the lock holds no connection. A server
// that refuses the lock (error 1235, some Galera nodes) is told once, and
// the store goes on without it.
//
// A step does nothing once an earlier one has ended the store (stored
// already, or failed: every failure is logged). The files of a store that
// did not commit are removed. Every line the store logs, its statements'
// trace included, goes into the `lines` it is given, whose owner writes
// them out.
//
// Not thread-safe: one step at a time, though the steps may run on
// different threads.
class ProductStore {
 public:
  // The product of `records` on `db`, under `rules`; `rules`, `records`,
  // `pictures` and `lines` must outlive the store.
  ProductStore(platform::orm::DB db, const StoreRules& rules,
               const beans::ProductRecords& records, PictureSource& pictures,
               platform::log::Lines& lines);
  // Gives back what an unfinished store holds: its transaction is rolled
  // back, its lock released, its files removed.
  ~ProductStore();
  ProductStore(const ProductStore&) = delete;
  ProductStore& operator=(const ProductStore&) = delete;

  void Lock();
  void Check();
  void Insert();
  void FirstPicture();
  void SavePictures();
  void Commit();
  void Unlock();

  // Whether the product's row is in, in the transaction under way.
  bool inserted() const { return state_ == State::kWriting; }
  // Whether the product's transaction committed.
  bool committed() const { return state_ == State::kCommitted; }
  const ImportTally& tally() const { return tally_; }

 private:
  enum class State {
    kNew,        // nothing done yet
    kLocked,     // the lock taken (or refused by the server): to check
    kChecked,    // not stored yet: to insert
    kWriting,    // the row in, the transaction open
    kConflict,   // another writer stored it first: rolled back, to decide
    kCommitted,  // stored
    kEnded,      // stored already, or failed; nothing more to do
  };
  // The work of Insert and SavePictures inside the transaction: an
  // exception rolls it back, removes the files, is logged and goes on.
  void InTransaction(const std::function<void()>& work);
  void InsertRow();
  // From the next picture on: each one's check and file, until one has a
  // row to write (readied_) or none is left or the transaction has ended
  // (pictures_done_).
  void ReadyPicture();
  // The readied picture's row (and thumbnail).
  void WritePicture();
  // The two halves of saving one picture: its file, downloaded (or that of
  // the same address stored for this product already), then its row and,
  // for the main picture, the product's thumbnail. Each logs its failure.
  platform::Error SaveImage(models::ProductImage& image);
  platform::Error SaveProductImage(models::ProductImage& image);
  // Commits; a conflict leaves kConflict.
  void CommitNow();
  // Acts on an existence check: true when the product is not stored and
  // the store goes on; false when the check ended the store, the product
  // being there already, or the check failing (then the pictures of a try
  // that did not commit count as failed).
  bool NotStored(const std::pair<bool, platform::Error>& check);
  // After a conflict: the check, synced with the cluster on a Galera node.
  std::pair<bool, platform::Error> ExistsAfterConflict() const;
  // The try did not commit: its files go, and every picture of it that
  // was not skipped counts as failed.
  void EndTry(State state);
  void Fail();
  int PicturesHandled() const;

  const platform::orm::DB db_;
  const StoreRules& rules_;
  PictureSource& pictures_;
  platform::log::Lines& lines_;
  // The records as converted, and the ones the try under way writes.
  const beans::ProductRecords& records_;
  State state_ = State::kNew;
  ImportTally tally_;

  models::Product row_;
  std::vector<models::ProductImage> picture_rows_;
  // The connection with the product's lock; its statements trace into
  // lines_.
  std::unique_ptr<LockedConnection> locked_;
  mapper::Query tx_;  // on the transaction under way
  ProductFiles files_;
  int tries_ = 0;             // of Insert, at most two
  int pictures_saved_ = 0;    // rows written in the try under way
  int pictures_skipped_ = 0;  // found stored already in it
  int pictures_failed_ = 0;   // of the try that last did not commit
  // Where the try under way is in its pictures: the next one, whether it
  // is readied (checked, its file saved: its row comes next), and whether
  // the pictures are done.
  std::size_t next_picture_ = 0;
  bool readied_ = false;
  bool pictures_done_ = false;
};

}  // namespace services
