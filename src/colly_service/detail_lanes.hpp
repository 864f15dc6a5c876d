#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "colly_service/crawl_step.hpp"
#include "platform/crawl/client.hpp"
#include "platform/crawl/cookie_jar.hpp"
#include "platform/crawl/politeness.hpp"
#include "platform/threads/thread_group.hpp"

namespace colly_service {

// The detail clients of one crawl, each on a lane (a thread) of its own
// for the whole crawl, so that each keeps its connection alive. The lanes
// share one cookie store, as one detail client would keep it, and every
// request takes its turn of the crawl's politeness.
//
// Each client's hooks write into the step of the visit under way on it: the
// request line, the failure line or the detail read from the reply. A
// reply that says the back office is busy is asked again once, as the
// politeness says, and the second try's lines stand for both.
//
// Thread-safe: one thread (the crawl's) calls Visit at a time; the lanes
// are its own.
class DetailLanes {
 public:
  // A lane for each of `clients`, which carry the crawl's header hook.
  // Throws when a lane's thread cannot be started (`seam` says where
  // tests make that happen), with none of them left running.
  DetailLanes(std::vector<std::unique_ptr<platform::crawl::Client>> clients,
              platform::crawl::Politeness& politeness,
              platform::threads::StartSeam seam = {});
  // Stops the lanes and waits for them.
  ~DetailLanes();
  DetailLanes(const DetailLanes&) = delete;
  DetailLanes& operator=(const DetailLanes&) = delete;

  // Visits every one of `urls`, side by side on the lanes, and gives their
  // steps in the order of `urls` once all are done. What a lane throws
  // comes out here, once the visits under way on the others have ended.
  std::vector<CrawlStep> Visit(const std::vector<std::string>& urls);

 private:
  struct Lane;
  void Serve(Lane& lane);
  // A lane's thread ended for what it threw outside a visit: every visit
  // not taken yet, and every later Visit, fails for it.
  void LoseLane(std::exception_ptr failure);

  platform::crawl::Politeness& politeness_;
  platform::crawl::SharedCookieJar cookies_;  // before the lanes use it
  std::vector<std::unique_ptr<Lane>> lanes_;

  std::mutex mu_;
  std::condition_variable work_;     // for the lanes: visits to take
  std::condition_variable done_cv_;  // for Visit: every visit done
  // The visits of the Visit call under way, under mu_.
  const std::vector<std::string>* urls_ = nullptr;
  std::vector<CrawlStep>* steps_ = nullptr;
  std::size_t next_ = 0;  // the first visit no lane has taken
  std::size_t taken_ = 0;
  std::size_t done_ = 0;
  std::exception_ptr failure_;  // of the Visit call under way
  std::exception_ptr lost_;     // a lane's thread ended for it
  bool stopping_ = false;
  platform::threads::ThreadGroup threads_;  // last: they use the above
};

}  // namespace colly_service
