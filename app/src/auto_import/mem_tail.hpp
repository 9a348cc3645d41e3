#pragma once
// The snapshot of the loaded market data that the tail rules compare new
// bars against, read by the automatic import's passes and by the tail
// append's gap check.

#include <cstdint>
#include <optional>
#include <vector>

#include "zu225_vavivavu/models/import_rules.hpp"
#include "zu225_vavivavu/models/market_data.hpp"

namespace kovalin::local_state {
struct LocalAppState;
}  // namespace kovalin::local_state

namespace kovalin::auto_import {

/// What the tail rules need of the loaded market data, taken at one moment;
/// later swaps of the loaded data leave it unchanged.
struct MemTail {
  /// Time of the last loaded 1-minute bar (UTC seconds); absent without bars.
  std::optional<int64_t> last_ts;
  /// Price step in sen of the last 100,000 loaded bars.
  std::optional<int64_t> step_sen;
  /// The last five loaded bars (fewer when fewer are loaded), oldest first.
  std::vector<zu225_vavivavu::models::market_data::OhlcBar> tail;
  /// Japan minutes of day at which sessions usually close, ascending.
  std::vector<uint32_t> close_minutes;
  /// Learned from the official bars of the year up to the newest one.
  zu225_vavivavu::models::import_rules::NormalShape shape;
};

/// The snapshot of `state`'s loaded bars and sessions. Looks the newest
/// official bar time up in local.db only when `official_last_ts` is 0 and
/// caches the answer there (-1 for none or for a database error). Holds each
/// lock only to take a handle.
MemTail read_mem_tail(const local_state::LocalAppState& state);

}  // namespace kovalin::auto_import
