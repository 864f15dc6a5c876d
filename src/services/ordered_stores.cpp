/*
 * Runs product stores on a fixed set of threads and makes their visible effects come out in the
 * order of adding. Add numbers and queues a product, Serve takes it, and StoreInOrder runs the
 * store, then waits until written_ reaches its number before it reports. Two mechanisms keep the
 * order: StoreOrder holds back steps inside a store, while written_ holds back what follows it.
 * Finish must come after the last Add.
 */
#include "services/ordered_stores.hpp"

#include <utility>

#include "platform/log/logger.hpp"

namespace services {

void StoreOrder::Reach(std::size_t index, Stage stage) {
  {
    std::lock_guard lock(mu_);
    // Stages may arrive before any entry exists; resizing fills the gap with kStarted, which
    // satisfies no wait.
    if (stages_.size() <= index) stages_.resize(index + 1, kStarted);
    // A stage only rises, so kEnded stays the highest and releases waits for every lower stage
    // too.
    if (stages_[index] < stage) stages_[index] = stage;
  }
  changed_.notify_all();
}

void StoreOrder::WaitFor(std::size_t index, Stage stage) {
  // Product 0 has no predecessor.
  if (index == 0) return;
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this, index, stage] {
    // With index 3, the size must be at least 3 before stages_[2] may be read.
    return stages_.size() >= index && stages_[index - 1] >= stage;
  });
}

void StoreOrder::WaitToLock(std::size_t index) { WaitFor(index, kLocked); }
void StoreOrder::Locked(std::size_t index) { Reach(index, kLocked); }
void StoreOrder::WaitToInsertProduct(std::size_t index) {
  WaitFor(index, kProductIn);
}
void StoreOrder::ProductInserted(std::size_t index) {
  Reach(index, kProductIn);
}
void StoreOrder::WaitToInsertPictures(std::size_t index) {
  WaitFor(index, kPicturesIn);
}
void StoreOrder::PicturesInserted(std::size_t index) {
  Reach(index, kPicturesIn);
}
void StoreOrder::WaitToCommit(std::size_t index) { WaitFor(index, kEnded); }
void StoreOrder::Ended(std::size_t index) { Reach(index, kEnded); }

OrderedStores::OrderedStores(int depth, PicturesAhead* ahead, Store store)
    : ahead_(ahead),
      store_(std::move(store)),
      depth_(depth < 1 ? 1 : static_cast<std::size_t>(depth)) {
  for (std::size_t i = 0; i < depth_; ++i)
    threads_.emplace_back([this] { Serve(); });
}

OrderedStores::~OrderedStores() { Stop(); }

// Products still queued are dropped, while those started run to their end. A second call finds no
// threads left to join.
void OrderedStores::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
}

void OrderedStores::Add(beans::ProductBean bean) {
  std::unique_lock lock(mu_);
  // A product counts until it is written out, not just stored: with depth_ 2, added_ 5 and
  // written_ 3, this waits for written_ to reach 4.
  changed_.wait(lock, [this] { return added_ - written_ < depth_; });
  const std::size_t index = added_++;
  sources_.push_back(bean.Source);
  ended_.push_back(false);
  waiting_.push_back({index, std::move(bean)});
  lock.unlock();
  changed_.notify_all();
}

void OrderedStores::Finish(ImportTally& tally) {
  {
    std::unique_lock lock(mu_);
    // Stop comes after this wait, since Serve leaves the queue untouched once stopping_ is set.
    changed_.wait(lock, [this] { return written_ == added_; });
  }
  Stop();
  tally += tally_;
  if (failure_) std::rethrow_exception(failure_);
}

void OrderedStores::Serve() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The oldest product waiting, once no earlier product of its source is
    // under way: that one holds the product's lock, and a store that
    // waited for it would print its lock tries.
    auto startable = [this] {
      if (waiting_.empty()) return false;
      const std::size_t index = waiting_.front().index;
      // With written_ 3 and index 5, products 3 and 4 are checked; those below 3 are finished.
      for (std::size_t j = written_; j < index; ++j) {
        if (!ended_[j] && sources_[j] == sources_[index]) return false;
      }
      return true;
    };
    changed_.wait(lock, [&] { return stopping_ || startable(); });
    if (stopping_) return;
    Product product = std::move(waiting_.front());
    // Taking from the front means that all earlier products have started, so waits on a
    // predecessor can end.
    waiting_.pop_front();
    lock.unlock();
    StoreInOrder(product);
    lock.lock();
  }
}

void OrderedStores::StoreInOrder(Product& product) {
  const std::size_t index = product.index;
  ImportTally tally;
  bool went_in = false;
  std::exception_ptr failure;
  platform::log::HeldLines lines;
  try {
    went_in = store_(product.bean, tally, StorePlace{index, ahead_, &order_});
  } catch (...) {
    failure = std::current_exception();
  }
  // Reached after an exception as well; otherwise the next product would wait forever for this
  // one.
  order_.Ended(index);
  std::unique_lock lock(mu_);
  // Lets a later product of the same source start while this one still waits for its turn.
  ended_[index] = true;
  changed_.notify_all();
  // Only the thread whose index equals written_ passes, so it keeps its turn while mu_ is released
  // below, until it raises written_.
  changed_.wait(lock, [this, index] { return written_ == index; });
  lock.unlock();
  // In order: what was fetched ahead of a product goes once its store and
  // those before it have ended.
  if (ahead_ != nullptr) ahead_->Ended(index, went_in);
  lines.Release();
  lock.lock();
  tally_ += tally;
  if (failure && !failure_) failure_ = failure;
  ++written_;
  lock.unlock();
  changed_.notify_all();
}

}  // namespace services
