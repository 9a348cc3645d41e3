#pragma once
// Data packs: the staged pack applied once at start-up and its outcome, and
// the merge of incoming 1-minute bars into the stored ones under the
// precedence of their sources.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"

namespace kovalin::data_update {

using zu225_vavivavu::models::market_data::OhlcBar;

/// Bars before this UTC second may be replaced by "official" data only when
/// they are themselves "official".
inline constexpr int64_t kWarmupBoundary = 1'703'835'000;

/// Whether a stored bar of `stored_source` at `ts` may be replaced by data
/// of `importing_source`.
bool source_may_replace(std::string_view stored_source, std::string_view importing_source,
                        int64_t ts);

/// The outcome of the data-pack application made at start-up.
struct LastApplyResult {
  /// "error" when applying the pack failed and the data were rolled back.
  std::string status;
  std::optional<std::string> attempted_version;
  std::optional<std::string> error_message;
};

/// A merge's bars and what became of each incoming bar's time (UTC seconds,
/// in the order the incoming bars came): every incoming time is in exactly
/// one of the three lists.
struct MergeWithSourceResult {
  /// One bar per time, ascending.
  std::vector<OhlcBar> bars;
  /// No bar was there yet.
  std::vector<int64_t> inserted;
  /// The incoming bar replaced the one there.
  std::vector<int64_t> updated;
  /// The bar there was kept.
  std::vector<int64_t> skipped;

  friend bool operator==(const MergeWithSourceResult&, const MergeWithSourceResult&) = default;
};

/// The bars of a list that lie outside the time span of another.
struct OutsideRangeResult {
  /// In their input order.
  std::vector<OhlcBar> bars;
  /// Dropped: at or between the span's first and last time.
  uint64_t inside = 0;
  uint64_t before = 0;
  uint64_t after = 0;

  friend bool operator==(const OutsideRangeResult&, const OutsideRangeResult&) = default;
};

/// Merges `incoming`, all of `source`, into `stored` (of which a later bar
/// wins over an earlier one at the same time). At a time already held the
/// incoming bar replaces the held one only when the held bar's source in
/// `stored_sources` ("official" when absent; bars inserted by this merge
/// count as such) may be replaced by `source`: "official" by "official",
/// "user" by "user", and by "official" from the warm-up boundary on.
MergeWithSourceResult merge_bars_with_source(
    std::span<const OhlcBar> stored, const std::unordered_map<int64_t, std::string>& stored_sources,
    std::span<const OhlcBar> incoming, std::string_view source);

/// The bars of `bars` before the first or after the last bar of `range`
/// (its first and last elements, `range` being in time order), with the
/// counts. With no range bars every bar is kept and the counts are 0.
OutsideRangeResult filter_bars_outside_range(std::span<const OhlcBar> range,
                                             std::span<const OhlcBar> bars);

}  // namespace kovalin::data_update
