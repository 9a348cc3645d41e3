#pragma once
// One short text for every column of a 1-minute cache, entry by entry: tests
// keep the digest of a cache today's code builds, so that any later inner
// form of the build is held to exactly the same contents.

#include <string>

#include "zu225_vavivavu/models/market_data.hpp"

namespace zu225_vavivavu::testing::cache_digest {

/// Sixteen hex digits over the sizes of all columns, every entry of every
/// column (prices bit for bit) and the side list of wide labels.
std::string digest_of(const models::market_data::Bars1mCache& cache);

}  // namespace zu225_vavivavu::testing::cache_digest
