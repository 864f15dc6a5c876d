#include "pipeline/store.hpp"

#include <utility>

#include "platform/crawl/download.hpp"
#include "services/existence.hpp"

namespace pipeline {

Store::Store(const services::ProductService& service,
             const settings::BackOffice& back_office, int concurrency,
             platform::crawl::Politeness& politeness,
             PicturesAhead::Seam picture_seam,
             const platform::threads::StartSeam& thread_seam)
    : service_(service),
      back_office_(back_office),
      conveyor_({
                    [this](std::size_t, Item& p) {
                      p->store =
                          service_.NewStore(p->records, *p->pictures, p->lines);
                      p->store->Lock();
                      p->store->Check();
                    },
                    [this](std::size_t k, Item& p) {
                      p->store->Insert();
                      if (ahead_ && p->store->inserted()) ahead_->Wanted(k);
                    },
                    [](std::size_t, Item& p) { p->store->FirstPicture(); },
                    [](std::size_t, Item& p) { p->store->SavePictures(); },
                    [](std::size_t, Item& p) { p->store->Commit(); },
                    [this](std::size_t k, Item& p) {
                      p->store->Unlock();
                      if (ahead_) ahead_->Ended(k, p->store->committed());
                      p->lines.WriteOut();
                      tally_ += p->store->tally();
                    },
                },
                Rules(concurrency), Threads(thread_seam)) {
  if (concurrency > 1) {
    ahead_.emplace(
        back_office, concurrency, politeness,
        [this](std::exception_ptr failure) { conveyor_.Fail(failure); },
        std::move(picture_seam), thread_seam);
  }
}

Conveyor<Store::Item>::Rules Store::Rules(int concurrency) {
  Conveyor<Item>::Rules rules;
  rules.window = concurrency > 1 ? kStoresAtOnce : 1;
  // A goods id met again waits for its earlier store to end: that one holds
  // the product's lock, and a store that waited for it there would try the
  // lock again and again, each try a line of its own. Again means equal as
  // the catalogue compares, letter case and trailing spaces left out, and
  // for ids this cannot tell without the server, possibly equal.
  rules.waits_for = [](const Item& earlier, const Item& later) {
    return services::MayBeSameSource(earlier->records.product.Source,
                                     later->records.product.Source);
  };
  rules.after_all_added = concurrency <= 1;
  return rules;
}

Conveyor<Store::Item>::Threads Store::Threads(
    platform::threads::StartSeam seam) {
  Conveyor<Item>::Threads threads;
  // A station that downloads pictures (one picture after the other at one
  // request at a time; those not fetched ahead otherwise) reuses its
  // connections from one product to the next.
  threads.around = [](const std::function<void()>& serve) {
    platform::crawl::KeptConnections connections;
    serve();
  };
  threads.seam = std::move(seam);
  return threads;
}

bool Store::Add(const beans::ProductBean& bean) {
  auto product = std::make_unique<Product>();
  product->records = beans::ConvertProduct(bean, back_office_.host);
  if (ahead_) {
    ahead_->Add(added_, product->records);
    product->pictures = std::make_unique<PicturesFor>(*ahead_, added_);
  } else {
    product->pictures =
        std::make_unique<services::PictureDownloads>(back_office_);
  }
  ++added_;
  return conveyor_.Add(std::move(product));
}

services::ImportTally Store::Finish() {
  conveyor_.Finish();
  return tally_;
}

}  // namespace pipeline
