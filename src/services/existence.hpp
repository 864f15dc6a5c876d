#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "mapper/gen.hpp"
#include "models/product.gen.hpp"
#include "platform/error.hpp"

namespace services {

// The existence checks, on whichever handle `q` is bound to; a failed query
// is a failure, never "not stored".

// Whether a product with `product`'s source key (and barcode and name,
// where those are not empty) is stored; an absent product is not.
std::pair<bool, platform::Error> ProductExists(const mapper::Query& q,
                                               const models::Product* product);

// Whether product `id` has a picture row with `image_url`; never for id 0
// or an empty address.
std::pair<bool, platform::Error> PictureExists(const mapper::Query& q,
                                               std::uint64_t id,
                                               std::string_view image_url);

// Which source keys are the same product: those that the collation of
// product.source holds equal, as the existence check's "source = ?"
// compares them (config/schema.sql's column compares without regard to
// letter case and trailing spaces). The names are SQL identifiers, read
// from the server (ReadSourceCollation).
struct SourceCollation {
  std::string charset = "utf8mb4";
  std::string collation = "utf8mb4_general_ci";
  // Whether trailing spaces count for nothing (PAD SPACE), as in every
  // collation but the NO PAD ones.
  bool pad_space = true;
};

// An SQL expression of the bytes by which `collation` compares the text
// given for its one "?": texts that it holds equal give the same bytes. A
// collation of several levels (accents, then case) is taken at its first,
// which may give the same bytes for a few texts more, never different ones
// for equal texts.
std::string ComparedBytesSql(const SourceCollation& collation);

// Whether source keys `a` and `b` may be the same product, decided without
// the server, never "no" for keys that ComparedBytesSql gives the same
// bytes under any collation the column may plausibly have. Exact for keys
// of ASCII letters, digits, "_", "-" and "." (before any trailing spaces),
// whose letter case and trailing spaces it leaves out; "maybe" as soon as
// either holds anything else. Goods ids compare as their keys do, the
// prefix being the same.
bool MayBeSameSource(std::string_view a, std::string_view b);

}  // namespace services
