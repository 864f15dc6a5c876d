#pragma once

#include <chrono>

#include "platform/orm/db.hpp"
#include "services/existence.hpp"

namespace services {

// What the start-up sweep removed below media/images/goods_library.
struct SweptFiles {
  int part_files = 0;   // of downloads that never finished
  int pictures = 0;     // that a store put in place, and whose rows never
                        // committed
  int directories = 0;  // of products such a store made and never stored
};

// The start-up sweep of the pictures that processes which died left below
// the working directory (util::RemoveLeftPartFiles). For each store that
// such a process had not seen to its end, `db` says which of its pictures
// committed rows name: those stay, the rest go, with the product's
// directory the store made, once it is empty. Before it asks, it waits
// until the store's connection no longer holds the product's lock, so that
// a commit the server had still to finish is seen (at most `patience` for
// all of them). A store it cannot ask about (its connection still there,
// another catalogue's, a failed query) keeps everything for a later start,
// and says so on standard error. Untraced, like the other start-up probes.
SweptFiles RemoveLeftFiles(
    const platform::orm::DB& db, const SourceCollation& collation,
    std::chrono::milliseconds patience = std::chrono::seconds(10));

}  // namespace services
