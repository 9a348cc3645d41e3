#pragma once
// PB-trend change events, timed to the sub-bar at which the state changed.
//
// The PB trend of a timeframe changes only at its bars; these builders replay
// the 1-minute bars of every parent bar, or its 1-second bars where they
// reproduce its minutes exactly, through a state machine on the parents'
// peaks and bottoms, and record each change with the sub-bar's time. Every
// function is pure; the state lives for one call.
//
// Times are Japan time: a minute as the i64 YYYYMMDDhhmm, a second as the
// i64 YYYYMMDDhhmmss (seconds 00 for a 1-minute sub-bar).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::indicators::mtf_pb_events {

using bars_1s::Bar1s;
using hlband::HlBandValues;
using models::market_data::OhlcBar;

/// One change of PB-trend state.
struct PbTrendEvent {
  /// Japan-time minute of the sub-bar, "%Y-%m-%d %H:%M".
  std::string datetime;
  /// The same minute as YYYYMMDDhhmm.
  int64_t datetime_i = 0;
  /// The larger of the sub-bar's high and low.
  double price = 0.0;
  /// Where the current wave began.
  double wave_price = 0.0;
  /// +1 up trend, +0.5 effective up, 0 trendless, -0.5 effective down, -1 down.
  double trend = 0.0;
  /// Each +1, 0 or -1.
  double peak_dir = 0.0;
  double bottom_dir = 0.0;
  /// Latest known peak and bottom prices.
  double last_peak = 0.0;
  double last_bottom = 0.0;
  /// The latest known point is a peak: the wave heads down.
  bool wave_down = false;

  friend bool operator==(const PbTrendEvent&, const PbTrendEvent&) = default;
};

/// Events with, one per event, the second at which each occurred.
struct TimedPbTrendEvents {
  std::vector<PbTrendEvent> events;
  std::vector<int64_t> times;
};

/// Timed events with, one per event, the older peak (effective up) or older
/// bottom (effective down) whose break started an effective state there.
struct PbTrendEventsWithLevels {
  std::vector<PbTrendEvent> events;
  std::vector<int64_t> times;
  std::vector<std::optional<double>> levels;
};

/// The confirmed points of one kind (peaks or bottoms) in confirmation order.
struct KnownPoints {
  std::vector<double> prices;
  /// The parent whose band break confirmed each point.
  std::vector<uint64_t> confirmed_at;
};

/// What every step reads of the parents: their peaks and bottoms, band,
/// highs and lows, and the wave of the peak-and-bottom result (true while
/// waiting for a peak).
struct PbStepContext {
  KnownPoints peaks;
  KnownPoints bottoms;
  HlBandValues band;
  std::vector<double> highs;
  std::vector<double> lows;
  std::vector<bool> wave_up;
};

/// The state machine between two steps of one call.
struct PbStepState {
  size_t peaks_known = 0;
  size_t bottoms_known = 0;
  double wave_price = 0.0;
  size_t last_parent = 0;
  double last_trend = 0.0;
  double last_peak = 0.0;
  double last_bottom = 0.0;
  int32_t last_peak_dir = 0;
  int32_t last_bottom_dir = 0;
  /// 1 up, 0 down, 2 before the first event.
  uint8_t last_wave = 2;
  /// A sub-bar went above the latest peak / below the latest bottom since it
  /// became known.
  bool peak_broken = false;
  bool bottom_broken = false;
  bool effective_up = false;
  bool effective_down = false;
  bool wave_down = false;
  bool wave_up = true;
};

/// The parents' band, peaks and bottoms for the steps; pb_length > 0.
PbStepContext make_step_context(std::span<const OhlcBar> parents, uint64_t pb_length);

/// One sub-bar of a parent, a minute or a second, as a step reads it.
struct PbSubBar {
  /// Below the context's parent count.
  size_t parent = 0;
  /// The first sub-bar of the walk.
  bool first = false;
  double high = 0.0;
  double low = 0.0;
  /// The minute an event is stamped with, YYYYMMDDhhmm.
  int64_t minute = 0;
  /// The time written beside an event.
  int64_t time = 0;
};

/// Steps one sub-bar; appends an event, its time and its level to `out`
/// when the state changed.
void pb_trend_step(PbStepState& state, const PbStepContext& ctx, const PbSubBar& bar,
                   PbTrendEventsWithLevels& out);

/// -0.5, setting `effective_down` and `level`, when `low` breaks the first
/// bottom below the latest among the second to tenth most recent of the
/// first `count` bottoms; else 0.
double check_effective_down_with_level(std::span<const double> bottoms, size_t count, double low,
                                       bool& effective_down, std::optional<double>& level);

/// Per parent, the half-open range of 1-minute bars inside it: from its
/// start to the next parent's start; the last one as long as the step before
/// it, a single parent four hours. Both lists in time order.
std::vector<std::pair<size_t, size_t>> build_parent_to_1m_ranges(std::span<const OhlcBar> parents,
                                                                 std::span<const OhlcBar> minutes);

/// Per 1-second bar, the last parent starting at or before it (0 before the
/// first).
std::vector<size_t> build_parent_of_1s(std::span<const OhlcBar> parents,
                                       std::span<const Bar1s> seconds);

/// The parent's 1-minute bars [start, end) are not empty and each has
/// 1-second bars whose highest high and lowest low equal its own exactly.
bool parent_1s_safe(size_t start, size_t end, std::span<const OhlcBar> minutes,
                    std::span<const Bar1s> seconds);

/// Events stepped on the 1-minute bars. Empty with fewer parents than
/// pb_length, a pb_length of 0 or no 1-minute bars.
std::vector<PbTrendEvent> build_pb_trend_events(std::span<const OhlcBar> parents,
                                                std::span<const OhlcBar> minutes,
                                                uint64_t pb_length);

/// Events stepped per parent on its 1-second bars where it is 1-second safe,
/// else on its 1-minute bars. Empty as build_pb_trend_events().
PbTrendEventsWithLevels build_pb_trend_events_hybrid_with_levels(std::span<const OhlcBar> parents,
                                                                 std::span<const OhlcBar> minutes,
                                                                 std::span<const Bar1s> seconds,
                                                                 uint64_t pb_length);
TimedPbTrendEvents build_pb_trend_events_hybrid(std::span<const OhlcBar> parents,
                                                std::span<const OhlcBar> minutes,
                                                std::span<const Bar1s> seconds, uint64_t pb_length);

/// Events stepped on every 1-second bar with its parent, safe or not. Empty
/// with fewer parents than pb_length, a pb_length of 0 or no 1-second bars.
TimedPbTrendEvents build_pb_trend_events_1s(std::span<const OhlcBar> parents,
                                            std::span<const Bar1s> seconds, uint64_t pb_length);

/// The last event at or before the cut-off: by `times` and `cutoff_time`
/// when `use_times` and the times match the events one to one, else by the
/// event minutes and `cutoff_minute`. Nothing when none is.
std::optional<size_t> pb_trend_cutoff_index(std::span<const PbTrendEvent> events,
                                            std::optional<std::span<const int64_t>> times,
                                            int64_t cutoff_minute, bool use_times,
                                            int64_t cutoff_time);

/// The first 1-minute bar of [from, to) whose low is below `level`
/// (downward) or whose high is above it.
struct BreakAt {
  /// Japan-time "%Y-%m-%d %H:%M" and YYYYMMDDhhmm of the bar.
  std::string datetime;
  int64_t datetime_i = 0;
  /// Its low (downward) or high.
  double price = 0.0;
  friend bool operator==(const BreakAt&, const BreakAt&) = default;
};
std::optional<BreakAt> find_break_1m(std::span<const OhlcBar> minutes, size_t from, size_t to,
                                     bool downward, double level);

/// "%Y-%m-%d %H:%M" of the bar's Japan time.
std::string format_datetime(const OhlcBar& bar);
/// YYYYMMDDhhmm of a Japan date-time.
int64_t dt_jst_to_i12(const platform::civil_time::DateTime& jst);
/// "YYYY-MM-DD HH:MM" of a YYYYMMDDhhmm number, zero-padded.
std::string i12_to_datetime_str(int64_t i12);

}  // namespace zu225_vavivavu::engine::indicators::mtf_pb_events
