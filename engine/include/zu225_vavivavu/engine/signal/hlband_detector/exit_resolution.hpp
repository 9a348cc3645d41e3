#pragma once
// Where one open position ends: a walk over the parent bars from a start bar
// on, on their 1-minute bars where the run has them, to the first exit its
// rules find, with the reason and the way it was filled. Also the 1-minute
// rows shown around a trade's entry or exit in its debug record.
//
// Everything here is a pure function of its arguments: no state between
// calls, nothing allocated but the texts of the results and the blocks of
// bar_level_blocks().

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_rules.hpp"
#include "zu225_vavivavu/models/backtest/diagnostics.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using hlband::HlBandValues;
using intrabar::SessionBoundaries;
using models::backtest::DebugBar;

/// The parent bar series of a run, one entry per bar in every column.
struct TradeBars {
  std::span<const double> highs;
  std::span<const double> lows;
  std::span<const double> opens;
  std::span<const double> closes;
  /// Japan time "%Y-%m-%d %H:%M" of each bar (16 characters or more); may
  /// be empty when `datetime_i` is given.
  std::span<const std::string> datetimes;
  /// Each bar's minute as YYYYMMDDhhmm, or empty: then the walk reads a
  /// bar's minute from its label where it needs one.
  std::span<const int64_t> datetime_i;
};

/// The price columns of a run summed up by blocks of `kBars` bars: the
/// highest of each block's opens and highs and the lowest of its opens and
/// lows, a NaN counting as no price (a block without any has -inf and +inf).
/// A walk that only looks for the first bar reaching its stop or target
/// skips a block that reaches neither.
struct BarLevelBlocks {
  static constexpr uint64_t kBars = 16;
  std::vector<double> highest;
  std::vector<double> lowest;
};

/// The blocks of columns of one length; made once for many walks on them.
BarLevelBlocks bar_level_blocks(std::span<const double> highs, std::span<const double> lows,
                                std::span<const double> opens);

/// What the exit walk of one position is given. Every view and pointer must
/// outlive the call; `rules` and `params` must not both be null.
struct TradeExitInputs {
  /// The entry signal: its direction, signal bar and the bar's high and low.
  EntrySignal signal{};
  /// The signal that bounds the trade: the next opposite signal, or a record
  /// the caller builds at the last bar.
  EntrySignal reverse_signal{};
  double entry_price = 0.0;
  uint64_t entry_bar_index = 0;
  /// The first bar examined: the entry bar or a later one.
  uint64_t scan_start_index = 0;
  TradeBars bars{};
  const TradeExitParams* params = nullptr;
  /// The rules of `params`, read once by the caller for all its walks; null:
  /// the walk reads `params` itself.
  const ExitRules* rules = nullptr;
  /// The run's 1-minute bars per parent bar; null without them.
  const IntrabarData* intrabar = nullptr;
  /// For the session exits; null without them.
  const SessionBoundaries* sessions = nullptr;
  /// The minute "%Y-%m-%d %H:%M" of the entry fill.
  std::optional<std::string_view> entry_text{};
  /// On the entry bar, only minutes after `entry_minute_i` are examined.
  bool entry_minute_known = false;
  /// YYYYMMDDhhmm.
  int64_t entry_minute_i = 0;
  /// No reverse signal bounds the trade: the walk runs to the last bar.
  bool hold_to_data_end = false;
  /// A long position watches the band's `lower`, a short one its `upper`,
  /// each at the bar before the bar examined. Null without one.
  const HlBandValues* exit_band = nullptr;
  /// bar_level_blocks() of `bars`, or null; blocks of other columns are a
  /// breach of contract.
  const BarLevelBlocks* level_blocks = nullptr;
  /// Forces the side (true = long); absent: long for a Long signal.
  std::optional<bool> direction_override{};
  /// The reverse signal closes the trade at the next bar's open.
  bool reverse_at_next_open = false;
  /// The trade is reversed when price reaches `reverse_level`.
  bool watch_reverse_level = false;
  double reverse_level = 0.0;
  /// The request's entry kind (the opening-range break, the indicator, the
  /// candle break and the timed entry change the reverse rules); unset, the
  /// unnamed code 0, which none of them is.
  models::backtest::EntryKind entry_signal_code = models::backtest::entry_kind_of(0);
  /// The candle break: the reverse level is the high (long reverse) or low
  /// (short reverse) of the bar before the reverse bar, not the break level.
  bool reverse_level_from_prev_bar = false;
  /// The opening-range break: minutes from 06:00 to `ir_end_hhmm` are no reverse break.
  bool ir_window_guard = false;
  uint32_t ir_end_hhmm = 930;
};

/// The first exit of the position, by this vocabulary of reason and fill:
/// the stop at or through the entry ("immediate_stop"); on a 1-minute bar,
/// gaps at its open before moves inside it ("time_of_day_open",
/// "target_gap_open", "hlband_gap_open", "exec6_reverse_gap_open",
/// "stop_gap_open", "trailing_gap_open", "target_intrabar",
/// "hlband_intrabar", "exec6_reverse_intrabar", "reverse_open_cross",
/// "reverse_intrabar_break", "stop_intrabar", "trailing_intrabar"); on a bar
/// without minutes, check_stop_target_4h() ("bar_level_exit") and
/// "trailing_bar_level"; per bar the session exits ("session_close",
/// "session_next_open"), the bar-count expiry and the clock time; at the end
/// of the walk "data_end", "reverse_next_bar_open", "q4_3_skip" (the reverse
/// signal is on the entry bar) or the reverse signal's own fill.
///
/// Requires equal column lengths, at least one bar, an entry bar and a
/// reverse bar inside them, `bar_ranges` inside the 1-minute columns and
/// labels of 16 characters or more; a breach stops the process.
ResolvedTradeExit resolve_trade_exit(const TradeExitInputs& in);

/// A bar-level exit: its price, whether it was the target, and its reason
/// ("target", "hlband_reverse" or the stop reason passed in).
struct BarLevelExit {
  double price = 0.0;
  bool target_reached = false;
  std::string_view reason;
  friend bool operator==(const BarLevelExit&, const BarLevelExit&) = default;
};

/// One bar as the bar-level check reads it: whether it is the entry bar, the
/// trade's side, the bar's prices and the levels that may end the trade on
/// it (each absent when the trade has none).
struct BarLevelCheck {
  bool is_entry_bar = false;
  bool is_long = true;
  double high = 0.0;
  double low = 0.0;
  double open = 0.0;
  std::optional<double> stop{};
  std::optional<double> target{};
  std::optional<double> band{};
  double tick = 0.0;
  std::string_view stop_reason{};
};

/// Stop, target and exit band judged on one bar without 1-minute bars. Past
/// the entry bar, gaps at the open come first (target, band, then the stop),
/// then moves inside the bar (target, band, stop); on the entry bar only the
/// target and then the stop inside the bar. A band exit inside the bar fills
/// one tick beyond the band, rounded to `tick`. `stop_reason` must outlive
/// the result.
std::optional<BarLevelExit> check_stop_target_4h(const BarLevelCheck& bar);

/// The 1-second fill shown beside a marked minute.
struct DebugFillNote {
  std::string label;
  double price = 0.0;
  /// The second of the fill, as shown.
  std::string time;
};

/// The 1-minute rows of parent bar `bar_index` (or of the bar before, when
/// only that one holds `minute`, cut to 16 characters), each row of `minute`
/// noted "← " + `label` and, with a fill note, its "{label} price={price}
/// [1s:{time}]". Empty without `intrabar`, for a bar outside it or for a
/// bar without minutes.
std::vector<DebugBar> build_debug_1m_bars(const IntrabarData* intrabar, uint64_t bar_index,
                                          std::string_view minute, std::string_view label,
                                          const std::optional<DebugFillNote>& fill_note);

/// A price, level or distance in a debug text: no decimals, a tie going to
/// the even neighbour (30012.5 is "30012").
std::string debug_number(double value);

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
