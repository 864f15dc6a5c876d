/*
 * Keeps a queue of picture downloads that lanes work through while stores collect the results. Add
 * appends a product's jobs, Inserted and Ended move the limit up to which lanes may fetch, and
 * Take hands a result over or claims an unstarted job for the caller. Job states, indexes and
 * limits are shared under mu_; downloads run without it.
 */
#include "services/pictures_ahead.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "util/image.hpp"

namespace services {

// A job goes from kWaiting through kRunning and kDone to kGone, or straight to kGone when a store
// claims it or ends first.
enum class JobState { kWaiting, kRunning, kDone, kGone };

struct PicturesAhead::Job {
  std::size_t product;
  std::string url;
  JobState state = JobState::kWaiting;
  std::optional<util::FetchedImage> fetched;
};

namespace {

// The distinct picture addresses of `bean` in list order, or none when two
// of them want the same file name or the detail does not convert.
std::vector<std::string> AddressesToFetch(const beans::ProductBean& bean) {
  auto [product, images, err] = bean.ConvProductModel();
  if (err) return {};
  std::vector<std::string> urls;
  std::set<std::string, std::less<>> seen;
  std::set<std::string, std::less<>> names;
  for (const models::ProductImage& image : images) {
    if (!seen.insert(image.ImageURL).second) continue;
    if (!names.insert(util::GetImageNameFromURL(image.ImageURL)).second) {
      return {};
    }
    urls.push_back(image.ImageURL);
  }
  return urls;
}

}  // namespace

PicturesAhead::PicturesAhead(int lanes, platform::crawl::Politeness& politeness)
    : politeness_(politeness) {
  for (int i = 0; i < lanes; ++i) lanes_.emplace_back([this, i] { Serve(i); });
}

void PicturesAhead::Add(const beans::ProductBean& bean) {
  std::vector<std::string> urls = AddressesToFetch(bean);
  {
    std::lock_guard lock(mu_);
    // Counted even when there is nothing to fetch, so the numbers stay in step with the products
    // added.
    const std::size_t index = added_++;
    for (std::string& url : urls) {
      jobs_.push_back(
          {index, std::move(url), JobState::kWaiting, std::nullopt});
    }
  }
  changed_.notify_all();
}

PicturesAhead::~PicturesAhead() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& lane : lanes_) lane.join();
}

// Needs mu_ held. With wanted_ 3, products 0 to 2 qualify regardless, and 3 to 18 only while
// ahead_ is set.
bool PicturesAhead::Eligible(const Job& job) const {
  if (job.product < wanted_) return true;
  return ahead_ && job.product < wanted_ + kProductsAhead;
}

void PicturesAhead::Inserted(std::size_t index) {
  {
    std::lock_guard lock(mu_);
    // Stores side by side may report out of step; the maximum keeps the limit from moving back.
    wanted_ = std::max(wanted_, index + 1);
  }
  changed_.notify_all();
}

bool PicturesAhead::Take(std::size_t index, const std::string& url,
                         util::FetchedImage& fetched) {
  std::unique_lock lock(mu_);
  for (std::size_t i = ended_; i < jobs_.size(); ++i) {
    Job& job = jobs_[i];
    // Jobs lie in product order, so none for this product can follow.
    if (job.product > index) break;
    if (job.product != index || job.url != url) continue;
    if (job.state == JobState::kGone) return false;
    if (job.state == JobState::kWaiting) {
      // Marks the job so that no lane fetches it as well; the caller downloads it.
      job.state = JobState::kGone;
      return false;
    }
    // The reference stays valid while mu_ is released, because Add only appends to the deque.
    changed_.wait(lock, [&job] { return job.state == JobState::kDone; });
    job.state = JobState::kGone;
    fetched = std::move(*job.fetched);
    job.fetched.reset();
    // True means that the fetch ended, not that it succeeded; the caller judges the result.
    return true;
  }
  return false;
}

void PicturesAhead::Ended(std::size_t index, bool went_in) {
  std::vector<util::FetchedImage> drop;
  {
    std::unique_lock lock(mu_);
    for (; ended_ < jobs_.size(); ++ended_) {
      Job& job = jobs_[ended_];
      if (job.product > index) break;
      if (job.state == JobState::kRunning) {
        // A running lane still writes to its job. Marking it kGone now would let the lane set it
        // back to kDone, with a result nobody collects.
        changed_.wait(lock, [&job] { return job.state != JobState::kRunning; });
      }
      if (job.state == JobState::kDone && job.fetched) {
        drop.push_back(std::move(*job.fetched));
      }
      job.fetched.reset();
      job.state = JobState::kGone;
    }
    // Also covers a product that never reported its row, so the limit moves on past it.
    wanted_ = std::max(wanted_, index + 1);
    ahead_ = went_in;
  }
  changed_.notify_all();
  // `drop` goes here, outside the lock: each removes its part file.
}

// Tries at most twice: the second fetch happens only if BackOff asks for it. The turn lives inside
// the lambda, so it is given back before BackOff runs.
util::FetchedImage PicturesAhead::FetchNow(const std::string& url) {
  auto fetch = [this, &url] {
    platform::crawl::Politeness::Turn turn(politeness_);
    return util::FetchImage(url);
  };
  const int sent_at = politeness_.allowed();
  util::FetchedImage fetched = fetch();
  if (politeness_.BackOff(fetched.status(), fetched.retry_after(), sent_at,
                          url)) {
    fetched = fetch();
  }
  return fetched;
}

void PicturesAhead::Serve(int lane) {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this, lane] {
      // Passes over jobs that stores claimed or ended before a lane reached them, so that next_
      // does not stick on one.
      while (next_ < jobs_.size() && jobs_[next_].state == JobState::kGone) {
        ++next_;
      }
      // The store's own thread is one of the requests allowed.
      return stopping_ || (lane + 1 < politeness_.allowed() &&
                           next_ < jobs_.size() && Eligible(jobs_[next_]));
    });
    if (stopping_) return;
    Job& job = jobs_[next_++];
    job.state = JobState::kRunning;
    const std::string url = job.url;
    lock.unlock();
    util::FetchedImage fetched = FetchNow(url);
    lock.lock();
    job.fetched = std::move(fetched);
    // Set for failed downloads too, so a store waiting in Take wakes either way.
    job.state = JobState::kDone;
    changed_.notify_all();
  }
}

}  // namespace services
