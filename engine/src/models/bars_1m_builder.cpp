/*
 * Builds the 1-minute bar cache from blocks: append derives the columns of a block and then stores
 * its bars, while the slot walks in State carry over to the next block, and finish hands the cache
 * out.
 */
#include "zu225_vavivavu/models/bars_1m_builder.hpp"

#include <utility>

#include "bar_conversions.hpp"
#include "bars_1m_columns.hpp"

namespace zu225_vavivavu::models::bars_1m_builder {

namespace md = models::market_data;

struct Builder::State {
  Bars1mCache cache;
  md::detail::SlotWalksPtr walks = md::detail::make_slot_walks();
};

Builder::Builder(size_t capacity) : state_(std::make_unique<State>()) {
  Bars1mCache& cache = state_->cache;
  md::detail::reserve_columns(cache, capacity);
  cache.bars.reserve(capacity);
  md::detail::advise_huge_pages(cache.bars.data(), cache.bars.capacity() * sizeof(OhlcBar));
}

Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;
Builder::~Builder() = default;

void Builder::append(std::span<const OhlcBar> bars) {
  Bars1mCache& cache = state_->cache;
  md::detail::append_columns(cache, *state_->walks, bars);
  cache.bars.insert(cache.bars.end(), bars.begin(), bars.end());
}

size_t Builder::size() const { return state_->cache.bars.size(); }

Bars1mCache Builder::finish() {
  Bars1mCache out = std::move(state_->cache);
  // A moved-from cache has unspecified contents; the fresh one makes size() read 0 again, but
  // without the reserved capacity.
  state_->cache = Bars1mCache{};
  return out;
}

}  // namespace zu225_vavivavu::models::bars_1m_builder
