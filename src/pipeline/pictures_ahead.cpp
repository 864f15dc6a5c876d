#include "pipeline/pictures_ahead.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/crawl/download.hpp"
#include "services/product_files.hpp"
#include "util/image.hpp"

namespace pipeline {

enum class JobState { kWaiting, kRunning, kDone, kGone };

struct PicturesAhead::Job {
  std::size_t product;
  std::string url;
  JobState state = JobState::kWaiting;
  std::optional<util::FetchedImage> fetched;
};

// The job a lane has taken, and its download until it is handed over.
struct PicturesAhead::Fetch {
  std::size_t job = 0;
  std::string url;
  util::FetchedImage fetched;
};

namespace {

// The distinct picture addresses of a product in list order, as the store
// names their files, or none when the store cannot name them yet, when the
// detail did not convert, or when its insert is bound to fail.
std::vector<std::string> AddressesToFetch(
    const beans::ProductRecords& records) {
  if (records.error || beans::FindUnstorableText(records.product)) return {};
  return services::AddressesNamedAhead(records.images);
}

}  // namespace

PicturesAhead::PicturesAhead(const settings::BackOffice& back_office, int lanes,
                             platform::crawl::Politeness& politeness,
                             std::function<void(std::exception_ptr)> on_failure,
                             Seam seam, platform::threads::StartSeam start_seam)
    : back_office_(back_office),
      politeness_(politeness),
      seam_(std::move(seam)),
      fetching_(static_cast<std::size_t>(std::max(lanes, 0))),
      lanes_("picture lanes", std::move(start_seam)) {
  platform::threads::Lanes::Work work;
  work.take = [this](std::size_t lane) { return TakeJob(lane); };
  work.run = [this](std::size_t lane) { Download(lane); };
  work.finish = [this](std::size_t lane, bool lost) { Finish(lane, lost); };
  work.around = [](const std::function<void()>& serve) {
    // Kept for the lane's life, so that its downloads reuse their
    // connections.
    platform::crawl::KeptConnections connections;
    serve();
  };
  lanes_.Start(fetching_.size(), std::move(work), std::move(on_failure));
}

// The lanes end first (the last member), then the jobs go, each removing
// its part file.
PicturesAhead::~PicturesAhead() = default;

void PicturesAhead::Add(std::size_t index,
                        const beans::ProductRecords& records) {
  std::vector<std::string> urls = AddressesToFetch(records);
  if (urls.empty()) return;
  platform::threads::Lanes::Locked locked = lanes_.Lock();
  for (std::string& url : urls) {
    jobs_.push_back({index, std::move(url), JobState::kWaiting, std::nullopt});
  }
  locked.WakeLanes();
}

bool PicturesAhead::Eligible(const Job& job) const {
  if (job.product < wanted_) return true;
  return ahead_ && job.product < wanted_ + kProductsAhead;
}

void PicturesAhead::Wanted(std::size_t index) {
  platform::threads::Lanes::Locked locked = lanes_.Lock();
  wanted_ = std::max(wanted_, index + 1);
  locked.WakeLanes();
}

bool PicturesAhead::Take(std::size_t index, const std::string& url,
                         util::FetchedImage& fetched) {
  platform::threads::Lanes::Locked locked = lanes_.Lock();
  for (std::size_t i = ended_; i < jobs_.size(); ++i) {
    Job& job = jobs_[i];
    if (job.product > index) break;
    if (job.product != index || job.url != url) continue;
    if (job.state == JobState::kWaiting) job.state = JobState::kGone;
    locked.Wait([&job] { return job.state != JobState::kRunning; });
    if (job.state != JobState::kDone) return false;
    job.state = JobState::kGone;
    fetched = std::move(*job.fetched);
    job.fetched.reset();
    return true;
  }
  return false;
}

void PicturesAhead::Ended(std::size_t index, bool went_in) {
  // Declared before the lock, so that they go after it: each removes its
  // part file.
  std::vector<util::FetchedImage> drop;
  platform::threads::Lanes::Locked locked = lanes_.Lock();
  for (; ended_ < jobs_.size(); ++ended_) {
    Job& job = jobs_[ended_];
    if (job.product > index) break;
    locked.Wait([&job] { return job.state != JobState::kRunning; });
    if (job.fetched) drop.push_back(std::move(*job.fetched));
    job.fetched.reset();
    job.state = JobState::kGone;
  }
  wanted_ = std::max(wanted_, index + 1);
  ahead_ = went_in;
  locked.WakeLanes();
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

bool PicturesAhead::TakeJob(std::size_t lane) {
  while (next_ < jobs_.size() && jobs_[next_].state == JobState::kGone) {
    ++next_;
  }
  // A lowered concurrency lets the lanes above it finish their download and
  // wait.
  if (static_cast<int>(lane) >= politeness_.allowed() ||
      next_ == jobs_.size() || !Eligible(jobs_[next_])) {
    return false;
  }
  Fetch& fetch = fetching_[lane];
  fetch.url = jobs_[next_].url;  // first: nothing has changed if it throws
  fetch.job = next_;
  jobs_[next_++].state = JobState::kRunning;
  return true;
}

void PicturesAhead::Download(std::size_t lane) {
  Fetch& fetch = fetching_[lane];
  if (seam_) seam_(fetch.url);
  fetch.fetched = FetchNow(fetch.url);
}

void PicturesAhead::Finish(std::size_t lane, bool lost) {
  Fetch& fetch = fetching_[lane];
  Job& job = jobs_[fetch.job];
  // What a lane that threw was fetching will not come: the store downloads
  // it itself, should it still ask.
  if (lost) {
    job.state = JobState::kGone;
    return;
  }
  job.fetched = std::move(fetch.fetched);
  job.state = JobState::kDone;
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
