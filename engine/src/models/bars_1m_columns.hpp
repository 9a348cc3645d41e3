#pragma once
// The derivation of the 1-minute cache's columns, shared by the whole-list
// build and the block-by-block builder. Internal to the engine.

#include <cstddef>
#include <memory>
#include <span>

#include "zu225_vavivavu/models/market_data.hpp"

namespace zu225_vavivavu::models::market_data::detail {

/// The slot tables of the last Japan date seen, carried from one block of
/// bars to the next.
struct SlotWalks;
struct SlotWalksDelete {
  void operator()(SlotWalks* walks) const;
};
using SlotWalksPtr = std::unique_ptr<SlotWalks, SlotWalksDelete>;
SlotWalksPtr make_slot_walks();

/// Room in every derived column (not `bars`) for `n` bars in all.
void reserve_columns(Bars1mCache& cache, size_t n);
/// The derived columns of `bars`, appended; `bars` itself is left alone.
void append_columns(Bars1mCache& cache, SlotWalks& walks, std::span<const OhlcBar> bars);

}  // namespace zu225_vavivavu::models::market_data::detail
