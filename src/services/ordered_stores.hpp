#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "beans/product_bean.hpp"
#include "services/pictures_ahead.hpp"
#include "services/product_service.hpp"

namespace services {

// The order that the stores of one import keep while they run side by
// side, so that the ids of both tables follow the import's order and the
// transactions commit one after the other in that order: product k takes
// its lock only after product k-1 holds its own or has ended; its row goes
// in only after k-1's has gone in or will not; its first picture row only
// after all of k-1's picture rows have (k-1's thumbnail with them) or will
// not; and its commit only after k-1's store has ended.
//
// Taking the locks in order means that a store never holds its lock while
// the one before it waits for a lock: two imports that meet the same
// products in different orders (or another service on the same database)
// can make each other wait, but never for each other at once.
//
// Thread-safe: the stages are kept under mu_.
class StoreOrder {
 public:
  // Waits until product `index - 1` holds its lock or its store has ended.
  void WaitToLock(std::size_t index);
  // Product `index` holds its lock (or goes on without one).
  void Locked(std::size_t index);
  // Waits until product `index - 1`'s row is in or its store has ended.
  void WaitToInsertProduct(std::size_t index);
  // Product `index`'s row is in.
  void ProductInserted(std::size_t index);
  // Waits until product `index - 1` has written its picture rows or its
  // store has ended.
  void WaitToInsertPictures(std::size_t index);
  // Product `index` writes no more picture rows.
  void PicturesInserted(std::size_t index);
  // Waits until product `index - 1`'s store has ended.
  void WaitToCommit(std::size_t index);
  // Product `index`'s store has ended, whatever its outcome.
  void Ended(std::size_t index);

 private:
  enum Stage : unsigned char {
    kStarted,
    kLocked,
    kProductIn,
    kPicturesIn,
    kEnded
  };
  void Reach(std::size_t index, Stage stage);
  void WaitFor(std::size_t index, Stage stage);

  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Stage> stages_;  // under mu_, by product
};

// Stores an import's products up to `depth` at a time, each on a thread of
// its own (kept for the whole import), so that one product's lock,
// existence checks and row go in while the product before it writes its
// pictures, and its pictures while that one commits and unlocks. What one
// store after the other gives stays: the rows are written and commit in
// the order the products were added (StoreOrder), a product
// never starts while an earlier one of the same source key is under way
// (it would only wait for its lock), and each product's console lines are
// held until those of the products before it are out, then written
// together. The pictures fetched ahead are told of each store's end in
// order.
//
// Thread-safe: one thread adds and finishes; the store threads are its own.
class OrderedStores {
 public:
  // Stores one product: `place` says where it stands and what to keep in
  // step with; true when its row committed.
  using Store =
      std::function<bool(const beans::ProductBean& bean, ImportTally& tally,
                         const StorePlace& place)>;

  OrderedStores(int depth, PicturesAhead* ahead, Store store);
  // Waits for the stores under way.
  ~OrderedStores();
  OrderedStores(const OrderedStores&) = delete;
  OrderedStores& operator=(const OrderedStores&) = delete;

  // The import's next product; waits while `depth` are under way.
  void Add(beans::ProductBean bean);
  // Waits until every product added is stored, and adds what they counted
  // to `tally`. An exception that a store let out comes out here, once
  // every store has ended.
  void Finish(ImportTally& tally);

 private:
  struct Product {
    std::size_t index;
    beans::ProductBean bean;
  };
  void Serve();
  void StoreInOrder(Product& product);
  void Stop();

  PicturesAhead* ahead_;
  Store store_;
  std::size_t depth_;
  StoreOrder order_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Product> waiting_;       // under mu_: added, not started
  std::vector<std::string> sources_;  // under mu_: by product
  std::vector<bool> ended_;           // under mu_: by product
  std::size_t added_ = 0;             // under mu_
  std::size_t written_ = 0;           // under mu_: those below are written out
  ImportTally tally_;                 // under mu_
  std::exception_ptr failure_;        // under mu_: the first one
  bool stopping_ = false;             // under mu_
  std::vector<std::thread> threads_;
};

}  // namespace services
