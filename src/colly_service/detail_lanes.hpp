#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "colly_service/crawl_step.hpp"
#include "colly_service/step_client.hpp"
#include "platform/crawl/client.hpp"
#include "platform/crawl/cookie_jar.hpp"
#include "platform/crawl/politeness.hpp"
#include "platform/threads/lanes.hpp"
#include "platform/threads/thread_group.hpp"

namespace colly_service {

// The detail clients of one crawl, each on a lane (a thread) of its own
// for the whole crawl, so that each keeps its connection alive. The lanes
// share one cookie store, as one detail client would keep it, and every
// request takes its turn of the crawl's politeness. Each visit is a
// StepClient's: its lines, and the detail read from its reply.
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
  DetailLanes(const DetailLanes&) = delete;
  DetailLanes& operator=(const DetailLanes&) = delete;

  // Visits every one of `urls`, side by side on the lanes, taken in their
  // order, and gives their steps in that order once all are done. What a
  // lane throws comes out here, once the visits under way on the others
  // have ended; the visits not taken by then are not made, nor are those
  // of any later call, which throws it too.
  std::vector<CrawlStep> Visit(const std::vector<std::string>& urls);

 private:
  // The visit a lane has taken.
  struct Visiting {
    const std::string* url = nullptr;
    CrawlStep* step = nullptr;
  };
  bool TakeVisit(std::size_t lane);

  platform::crawl::Politeness& politeness_;
  platform::crawl::SharedCookieJar cookies_;  // before the clients use it
  std::vector<std::unique_ptr<StepClient>> clients_;  // one a lane

  // Under the lanes' lock: the visits of the Visit call under way.
  const std::vector<std::string>* urls_ = nullptr;
  std::vector<CrawlStep>* steps_ = nullptr;
  std::size_t next_ = 0;            // the first visit no lane has taken
  std::vector<Visiting> visiting_;  // one a lane

  platform::threads::Lanes lanes_;  // last: they use the above
};

}  // namespace colly_service
