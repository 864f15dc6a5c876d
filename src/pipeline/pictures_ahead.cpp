#include "pipeline/pictures_ahead.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "platform/crawl/download.hpp"
#include "util/image.hpp"

namespace pipeline {

enum class JobState { kWaiting, kRunning, kDone, kGone };

struct PicturesAhead::Job {
  std::size_t product;
  std::string url;
  JobState state = JobState::kWaiting;
  std::optional<util::FetchedImage> fetched;
};

namespace {

// The distinct picture addresses of `bean`, read from the back office on
// `shop_host`, in list order, or none when two of them want the same file
// name, when the detail does not convert, or when its insert is bound to
// fail.
std::vector<std::string> AddressesToFetch(const beans::ProductBean& bean,
                                          std::string_view shop_host) {
  if (beans::FindUnstorableText(bean, shop_host)) return {};
  auto [product, images, err] = bean.ConvProductModel(shop_host);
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

PicturesAhead::PicturesAhead(const settings::BackOffice& back_office, int lanes,
                             platform::crawl::Politeness& politeness,
                             std::function<void(std::exception_ptr)> on_failure,
                             Seam seam, platform::threads::StartSeam start_seam)
    : back_office_(back_office),
      politeness_(politeness),
      on_failure_(std::move(on_failure)),
      seam_(std::move(seam)),
      lanes_("picture lanes", std::move(start_seam)) {
  lanes_.Start(
      static_cast<std::size_t>(std::max(lanes, 0)),
      [this](std::size_t lane) {
        // Kept for the lane's life, so that its downloads reuse their
        // connections.
        platform::crawl::KeptConnections connections;
        Download(static_cast<int>(lane));
      },
      [this](std::exception_ptr failure) { Fail(std::move(failure)); });
}

PicturesAhead::~PicturesAhead() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  fetched_.notify_all();
  lanes_.Join();
  // The jobs go here, each removing its part file.
}

void PicturesAhead::Add(std::size_t index, const beans::ProductBean& bean) {
  std::vector<std::string> urls = AddressesToFetch(bean, back_office_.host);
  {
    std::lock_guard lock(mu_);
    for (std::string& url : urls) {
      jobs_.push_back(
          {index, std::move(url), JobState::kWaiting, std::nullopt});
    }
  }
  if (!urls.empty()) work_.notify_all();
}

bool PicturesAhead::Eligible(const Job& job) const {
  if (job.product < wanted_) return true;
  return ahead_ && job.product < wanted_ + kProductsAhead;
}

void PicturesAhead::Wanted(std::size_t index) {
  {
    std::lock_guard lock(mu_);
    wanted_ = std::max(wanted_, index + 1);
  }
  work_.notify_all();
}

bool PicturesAhead::Take(std::size_t index, const std::string& url,
                         util::FetchedImage& fetched) {
  std::unique_lock lock(mu_);
  for (std::size_t i = ended_; i < jobs_.size(); ++i) {
    Job& job = jobs_[i];
    if (job.product > index) break;
    if (job.product != index || job.url != url) continue;
    if (job.state == JobState::kWaiting) job.state = JobState::kGone;
    fetched_.wait(lock, [&job] { return job.state != JobState::kRunning; });
    if (job.state != JobState::kDone) return false;
    job.state = JobState::kGone;
    fetched = std::move(*job.fetched);
    job.fetched.reset();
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
      fetched_.wait(lock, [&job] { return job.state != JobState::kRunning; });
      if (job.fetched) drop.push_back(std::move(*job.fetched));
      job.fetched.reset();
      job.state = JobState::kGone;
    }
    wanted_ = std::max(wanted_, index + 1);
    ahead_ = went_in;
  }
  work_.notify_all();
  // `drop` goes here, outside the lock: each removes its part file.
}

util::FetchedImage PicturesAhead::FetchNow(const std::string& url) {
  util::FetchedImage fetched;
  politeness_.Send(url, [this, &fetched, &url] {
    fetched = util::FetchImage(url, PictureOptions());
    return platform::crawl::Politeness::Answer{
        fetched.status(), std::string(fetched.retry_after())};
  });
  return fetched;
}

void PicturesAhead::Fail(std::exception_ptr failure) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // What this lane was fetching will not come: the store downloads it
    // itself, should it still ask.
    for (Job& job : jobs_) {
      if (job.state == JobState::kRunning) job.state = JobState::kGone;
    }
  }
  work_.notify_all();
  fetched_.notify_all();
  on_failure_(std::move(failure));
}

void PicturesAhead::Download(int lane) {
  std::unique_lock lock(mu_);
  for (;;) {
    work_.wait(lock, [this, lane] {
      while (next_ < jobs_.size() && jobs_[next_].state == JobState::kGone) {
        ++next_;
      }
      // A lowered concurrency lets the lanes above it finish their
      // download and wait.
      return stopping_ || (lane < politeness_.allowed() &&
                           next_ < jobs_.size() && Eligible(jobs_[next_]));
    });
    if (stopping_) return;
    Job& job = jobs_[next_++];
    job.state = JobState::kRunning;
    const std::string url = job.url;
    lock.unlock();
    if (seam_) seam_(url);
    util::FetchedImage fetched = FetchNow(url);
    lock.lock();
    job.fetched = std::move(fetched);
    job.state = JobState::kDone;
    fetched_.notify_all();
  }
}

std::pair<std::string, platform::Error> PicturesFor::Save(
    const std::string& url, std::string_view dir, std::string_view file_name,
    util::PlacedPictures& placed, platform::log::Lines& lines) {
  util::FetchedImage fetched;
  if (!ahead_.Take(index_, url, fetched)) fetched = ahead_.FetchNow(url);
  return util::PlaceImage(std::move(fetched), url, dir, file_name,
                          ahead_.PictureOptions(), &lines, &placed);
}

}  // namespace pipeline
