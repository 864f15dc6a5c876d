#pragma once

#include <cstdint>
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

}  // namespace services
