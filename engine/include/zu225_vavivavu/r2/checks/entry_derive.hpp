#pragma once
// Where and when an accepted break-out signal fills inside the minutes that
// follow its parent bar's close.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::checks::entry_derive {

using engine::bars_1s::Bar1s;
using models::market_data::OhlcBar;
using types::RuntimeSignal;

/// A minute's 1-second bars by minute key (YYYYMMDDhhmm, Japan time).
using SecondsByMinute = std::map<int64_t, std::vector<Bar1s>>;

/// The fill of one entry.
struct EntryFill {
  /// The second of the fill, when the minute's seconds show it.
  std::optional<int64_t> entry_datetime_i14_1s{};
  /// "intrabar_break" or "gap_open".
  std::string fill_kind;
  double price = 0.0;
  /// The minute of the fill (YYYYMMDDhhmmss); 0 without minutes.
  int64_t entry_datetime_i14 = 0;
  bool entry_on_open = false;

  friend bool operator==(const EntryFill&, const EntryFill&) = default;
};

/// The Japan time of the bar's UTC time as YYYYMMDDhhmmss.
int64_t ohlc_bar_to_datetime_i14(const OhlcBar& bar);

/// The first second of minute `minute_datetime_i14` that reaches `price`
/// (a long at or above it, a short at or below it, by open or extreme);
/// none without the minute's seconds or without such a second.
std::optional<int64_t> compute_entry_1s_datetime_i14(bool is_long, double price,
                                                     const SecondsByMinute* seconds,
                                                     int64_t minute_datetime_i14);

/// What an entry's fill is derived from beside its signal.
struct FillSettings {
  /// The minute-close context's reference price (the parent's open).
  double fallback_price = 0.0;
  /// The parent's minutes, oldest first.
  std::span<const OhlcBar> minutes{};
  double tick_size = 0.0;
  bool intrabar_precision = false;
  bool ir_time_guard = false;
  uint32_t ir_end_hhmm = 0;
  bool has_ir = false;
  /// The run's 1-second bars by minute; may be null.
  const SecondsByMinute* seconds = nullptr;
};

/// The fill of `signal` within `fill.minutes` (oldest first). Without
/// intrabar precision or minutes, the break price at the first minute. With
/// an opening range (`has_ir`) the level is the signal bar's extreme and a
/// touch must pass it by a tick; without one the level is the break price
/// and its side is taken against `fallback_price`. With `ir_time_guard`,
/// minutes from 06:00 to `ir_end_hhmm` are not scanned. `strict_break` is
/// always true here and changes nothing.
EntryFill derive_intrabar_entry_fill(const RuntimeSignal& signal, const FillSettings& fill,
                                     bool strict_break);

}  // namespace zu225_vavivavu::r2::checks::entry_derive
