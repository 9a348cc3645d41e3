#pragma once
// Where a breakout entry fills: a later bar trading through the signal bar,
// an opening-range break inside one bar, and the first minute that touched a
// level. Pure functions; they allocate nothing.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "zu225_vavivavu/engine/bar_columns.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using intrabar::IntrabarData;
using platform::civil_time::MinuteLabel;

/// The fill of a signal-bar break.
struct SigbarBreakout {
  /// The 1-minute bar that filled; absent when the bar itself was used.
  std::optional<MinuteLabel> fill_datetime;
  double fill_price = 0.0;
  uint64_t entry_bar_index = 0;
};

/// Which signal-bar break is looked for: after signal bar `signal_bar_index`
/// of `direction` (`inverted` takes the side opposite to it), up to
/// min(bar_limit, signal bar + expiry bars), one tick of `tick_size` (> 0)
/// beyond the signal bar.
struct SigbarBreakoutAsk {
  uint64_t signal_bar_index = 0;
  SignalDirection direction = SignalDirection::Long;
  uint64_t bar_limit = 0;
  uint64_t expiry_bars = 0;
  double tick_size = 0.0;
  bool inverted = false;
};

/// The first bar of `ask`'s span, below the length of `prices.highs`, that
/// trades through one tick beyond the signal bar (its high for the buy side,
/// its low for the sell side), the level rounded to the tick. An open beyond
/// the level fills at the open, a touch at the level. With `intrabar` (may
/// be null) the bars' 1-minute bars are scanned instead, and a bar without
/// minutes is passed over. The closes are not read; the lows and opens must
/// be at least as long as the highs, which must hold the signal bar.
std::optional<SigbarBreakout> resolve_sigbar_breakout(const SigbarBreakoutAsk& ask,
                                                      const bar_columns::PriceColumns& prices,
                                                      const IntrabarData* intrabar);

/// The first 1-minute bar of parent `bar_index` that breaks `level`
/// strictly, passing over the minutes from 06:00 up to and including
/// `ir_end_hhmm`: an open beyond the level fills at the open, otherwise one
/// tick beyond it, capped by the minute's high (low). The fill is not
/// rounded. Nothing when the parent has no minutes or none breaks.
std::optional<std::pair<double, MinuteLabel>> find_ir_breakout_1m(const IntrabarData& intrabar,
                                                                  uint64_t bar_index, bool is_buy,
                                                                  double level, double tick_size,
                                                                  uint32_t ir_end_hhmm);

/// The first 1-minute bar in [start, end) whose high or open (`is_sell`:
/// low or open) reached `level`, passing over minutes before `min_minute`
/// when `min_time_on`; with its label and minute number. `end` is cut to
/// the intrabar columns.
std::optional<std::pair<MinuteLabel, int64_t>> find_first_break_1m(const IntrabarData& intrabar,
                                                                   uint64_t start, uint64_t end,
                                                                   double level, bool is_sell,
                                                                   bool min_time_on,
                                                                   int64_t min_minute);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
