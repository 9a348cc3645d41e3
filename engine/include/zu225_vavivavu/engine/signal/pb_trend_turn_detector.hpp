#pragma once
// PB trend turn signals: a buy when the PB trend of the strategy's timeframe
// turns up, a sell when it turns down, timed to the second of the turn. Only
// parents whose 1-minute bars the 1-second bars reproduce exactly can signal;
// the result says which parents were covered and which runs were skipped.

#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/models/market_data.hpp"

namespace zu225_vavivavu::engine::signal::pb_trend_turn_detector {

using bars_1s::Bar1s;
using hlband::HlBandValues;
using indicators::mtf_pb_events::PbTrendEventsWithLevels;
using models::market_data::OhlcBar;

/// Which trend changes count as a turn.
struct PbTrendTurnParams {
  /// A turn may start from an effective state (+-0.5).
  bool from_effective = false;
  /// A turn may start from the trendless state (0).
  bool from_trendless = false;
  /// Every signal's direction is inverted.
  bool reverse = false;
  /// The state after a turn: 0 a full trend only (+-1), 1 full or effective,
  /// 2 effective only (+-0.5).
  uint8_t target = 0;

  friend bool operator==(const PbTrendTurnParams&, const PbTrendTurnParams&) = default;
};

/// A run of consecutive parents without usable 1-second data: the first and
/// the last parent's Japan-time "%Y-%m-%d %H:%M", and the number of parents.
using SkippedRange = std::tuple<std::string, std::string, uint64_t>;

/// Covered and skipped parent counts, and the skipped runs.
struct Coverage {
  uint64_t covered_parent_bars = 0;
  uint64_t skipped_parent_bars = 0;
  std::vector<SkippedRange> skipped_ranges;

  friend bool operator==(const Coverage&, const Coverage&) = default;
};

struct PbTrendTurnResult {
  /// In event order; the signal bar is the parent holding the turn.
  std::vector<EntrySignal> signals;
  /// Parallel to `signals`: the second of the turn, YYYYMMDDhhmmss.
  std::vector<int64_t> signal_times;
  /// Parallel to `signals`: the trend before and after the turn.
  std::vector<double> prev_trends;
  std::vector<double> new_trends;
  std::vector<SkippedRange> skipped_ranges;
  /// One per parent: its 1-minute bars are reproduced by 1-second bars.
  std::vector<bool> covered;
  uint64_t skipped_parent_bars = 0;
  uint64_t covered_parent_bars = 0;

  /// The coverage of the parents from `start_index` on, when `covered` was
  /// built for exactly these parents; else the stored counts and ranges.
  Coverage coverage_from(std::span<const OhlcBar> parents, uint64_t start_index) const;
};

/// The verdict on one event, in PbTrendTurnTrace::code.
enum class TurnCode : uint8_t {
  SignalLong = 0,
  SignalShort = 1,
  /// The first event, or no change of trend.
  NoChange = 2,
  OutsideTarget = 3,
  Trendless = 4,
  SameClass = 5,
  StartNotAllowed = 6,
  NotCovered = 7,
  NoSecond = 8,
  NoLevel = 9,
  NoFill = 10,
};

/// One examined event.
struct PbTrendTurnTrace {
  uint64_t parent_index = 0;
  /// The event's second, YYYYMMDDhhmmss.
  int64_t time_i14 = 0;
  /// Trend before and at the event; both the event's for the first one.
  double prev_trend = 0.0;
  double new_trend = 0.0;
  /// A TurnCode.
  uint8_t code = 0;
  /// The parent's `covered` flag.
  bool covered = false;

  friend bool operator==(const PbTrendTurnTrace&, const PbTrendTurnTrace&) = default;
};

/// Turns of the PB-trend events of `parents` (their 1-minute and 1-second
/// bars in time order beneath them; pb_length the peak-and-bottom band
/// length; mintick positive). No parents or no minutes give an empty result;
/// no seconds every parent skipped and no ranges. When `trace` is given, one
/// record per event inside the parents is appended; the signals are the same
/// either way.
PbTrendTurnResult detect_pb_trend_turn_signals(std::span<const OhlcBar> parents,
                                               std::span<const OhlcBar> minutes,
                                               std::span<const Bar1s> seconds, uint64_t pb_length,
                                               double mintick, PbTrendTurnParams options,
                                               std::vector<PbTrendTurnTrace>* trace = nullptr);

/// What the event walk reads besides the events.
struct TurnWalkInputs {
  std::span<const OhlcBar> parents{};
  /// The parents' HL band of the events' pb_length; none gives no band
  /// level. Must outlive the walk.
  const HlBandValues* band = nullptr;
  std::span<const Bar1s> seconds{};
  /// The price tick, positive.
  double mintick = 0.0;
  PbTrendTurnParams options{};
};

/// The event walk of detect_pb_trend_turn_signals() over events built
/// beforehand: appends the accepted turns to `result` (whose `covered` holds
/// the parents' flags) and, when given, a record per event to `trace`;
/// nothing happens when the times do not match the events one to one.
void walk_turn_events(const PbTrendEventsWithLevels& ev, const TurnWalkInputs& in,
                      PbTrendTurnResult& result, std::vector<PbTrendTurnTrace>* trace);

/// Each maximal run of false flags, in order. `covered` holds at least one
/// flag per parent.
std::vector<SkippedRange> build_skipped_ranges(std::span<const OhlcBar> parents,
                                               const std::vector<bool>& covered);

/// The bar's time plus nine hours, "%Y-%m-%d %H:%M".
std::string fmt_jst_minute(const OhlcBar& bar);

/// The level a turn up broke: the highest of the band (when present), the
/// last peak (when above 0) and the effective level (when present) that the
/// second's high is strictly above. Not found when none is.
std::pair<bool, double> resolve_up_trigger_level_with_effective(bool has_band, double band,
                                                                double last_peak, bool has_level,
                                                                double level, double second_high);

/// The mirror for a turn down: the lowest of the band, the last bottom (when
/// above 0) and the effective level that the second's low is strictly below.
std::pair<bool, double> resolve_down_trigger_level_with_effective(bool has_band, double band,
                                                                  double last_bottom,
                                                                  bool has_level, double level,
                                                                  double second_low);

}  // namespace zu225_vavivavu::engine::signal::pb_trend_turn_detector
