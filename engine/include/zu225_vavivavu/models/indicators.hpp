#pragma once
// Indicator series over whole bar columns: moving averages, RSI, RCI, MACD,
// stochastic and VWAP, one optional value per bar.
//
// Every function is pure, allocates nothing but its result (beyond an RCI
// period of 64, a stochastic period of 256 or a smoothing of 16, also scratch
// buffers of that size), and never fails: a period it cannot serve gives a
// series of the input's length in which every element is absent, an empty
// input an empty series. Absent is an empty optional, never 0 or NaN. Columns
// of one call are expected to be of one length; bars beyond the shortest
// column are absent.
//
// The bar-by-bar forms of these indicators must give the same doubles, so the
// arithmetic of each step is here as an inline function that both use; the
// order of the floating-point operations is part of the contract.

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::models::indicators {

using models::market_data::Bars1mCache;
using models::market_data::OhlcBar;
using platform::civil_time::MinuteLabel;

/// One element per input bar, oldest first.
using IndicatorSeries = std::vector<std::optional<double>>;

/// One element per input bar, oldest first, NaN where there is no value: the
/// form the batch indicators write in one pass.
using IndicatorColumn = std::vector<double>;

// Absent is one NaN of its own: a value that is not a number (the RCI of
// period 1 is 0/0, a NaN price carries through) stays a present value, as it
// is in the series.
inline constexpr double kAbsent = std::bit_cast<double>(uint64_t{0x7ff8'0000'0000'a65e});

inline bool is_absent(double v) {
  return std::bit_cast<uint64_t>(v) == std::bit_cast<uint64_t>(kAbsent);
}

struct MacdSeries {
  IndicatorSeries macd;
  IndicatorSeries signal;
  IndicatorSeries histogram;
};

struct StochasticSeries {
  /// Raw %K.
  IndicatorSeries k;
  /// Raw %K smoothed over the first smoothing period.
  IndicatorSeries d;
  /// %D smoothed again over the second smoothing period.
  IndicatorSeries slow_d;
};

struct StochasticColumns {
  IndicatorColumn k;
  IndicatorColumn d;
  IndicatorColumn slow_d;
};

enum class SessionPhase : uint8_t { Day, Night, Closed };

/// How a VWAP run restarts: at every change of session, only where a day
/// session follows a night session, or only where a night session follows
/// a day session.
enum class VwapReset { Session, DayStart, NightStart };

// --- Step arithmetic shared with the bar-by-bar forms. ---

inline double mean_of_sum(double sum, uint64_t period) {
  return sum / static_cast<double>(period);
}

/// The EMA's weight of the newest value, 2 / (period + 1).
inline double ema_weight(uint64_t period) {
  return 2.0 / (static_cast<double>(period) + 1.0);
}

inline double ema_step(double previous, double value, double weight) {
  return previous * (1.0 - weight) + value * weight;
}

/// An RSI change split into the bar's gain and loss: a rise is a gain, any
/// other change (no change included) a loss of -change.
inline double gain_of(double change) {
  return change > 0.0 ? change : 0.0;
}
inline double loss_of(double change) {
  return change > 0.0 ? 0.0 : -change;
}

/// Wilder's smoothing of an RSI average by one more gain or loss.
inline double wilder_step(double average, double value, uint64_t period) {
  const double p = static_cast<double>(period);
  return (average * (p - 1.0) + value) / p;
}

/// 100 when there is no average loss (also when nothing moved at all).
inline double rsi_value(double average_gain, double average_loss) {
  if (average_loss == 0.0) return 100.0;
  return 100.0 - 100.0 / (average_gain / average_loss + 1.0);
}

/// The RCI of a window of `period` values whose squared rank differences sum
/// to `s`. Period 1 is 0/0: NaN, as a value.
inline double rci_value(double s, uint64_t period) {
  const double p = static_cast<double>(period);
  return (s * (-6.0) / ((p * p - 1.0) * p) + 1.0) * 100.0;
}

/// Raw %K of a close against the window's highest high and lowest low; 50
/// when the window has no range.
inline double stochastic_raw(double close, double highest, double lowest) {
  if (std::fabs(highest - lowest) < 1e-12) return 50.0;
  return (close - lowest) / (highest - lowest) * 100.0;
}

/// One step of the stochastic window's highest high and lowest low, which
/// leave NaNs out: a NaN never wins a comparison, so it never replaces the
/// value so far (start from minus and plus infinity).
inline double max_skip_nan(double candidate, double so_far) {
  return candidate > so_far ? candidate : so_far;
}
inline double min_skip_nan(double candidate, double so_far) {
  return candidate < so_far ? candidate : so_far;
}

inline double typical_price(double high, double low, double close) {
  return (high + low + close) / 3.0;
}

/// "day_start" and "night_start" exactly; every other text is Session.
VwapReset vwap_reset_of(std::string_view mode);

/// Whether a bar in phase `current` restarts the VWAP run after an in-session
/// bar in phase `previous`.
inline bool vwap_resets(VwapReset mode, SessionPhase previous, SessionPhase current) {
  switch (mode) {
    case VwapReset::DayStart:
      return current == SessionPhase::Day && previous == SessionPhase::Night;
    case VwapReset::NightStart:
      return current == SessionPhase::Night && previous == SessionPhase::Day;
    case VwapReset::Session:
      break;
  }
  return current != previous;
}

/// S, the sum of squared differences between time rank (1 = newest, the last
/// element) and price rank (1 = highest; equal values share the mean of their
/// ranks; a NaN equals nothing and ranks below every number, older NaNs
/// first), computed exactly. The RCI of the window is rci_value(S, size).
/// Allocates a copy of the window.
double rci_rank_distance(std::span<const double> window);

/// One value of a window with its place in it, as the ranking sorts them.
struct RankedValue {
  double value;
  uint64_t index;
};

/// The same S, sorting in `scratch` (grown to the window's size once and
/// reused), for a line fed one close at a time.
double rci_rank_distance(std::span<const double> window, std::vector<RankedValue>& scratch);

// --- Series. ---

/// First value at period - 1, from a running sum carried from bar to bar.
IndicatorSeries calc_sma(std::span<const double> values, uint64_t period);

/// Seeded at period - 1 by the mean of the first `period` values.
IndicatorSeries calc_ema(std::span<const double> values, uint64_t period);

/// Wilder's RSI; first value at `period`, so it needs period + 1 values.
IndicatorSeries calc_rsi(std::span<const double> values, uint64_t period);

/// Rank correlation of price and time over each window of `period` values,
/// from -100 (falling) to +100 (rising); first value at period - 1. Each
/// value equals rci_value(rci_rank_distance(window), period).
IndicatorSeries calc_rci(std::span<const double> values, uint64_t period);

/// The MACD line (fast EMA - slow EMA) from max(fast, slow) - 1; the signal
/// (an EMA over the MACD values alone) and the histogram (MACD - signal) from
/// max(fast, slow) + signal - 2.
MacdSeries calc_macd(std::span<const double> values, uint64_t fast, uint64_t slow, uint64_t signal);

/// Raw %K over `period` bars from period - 1 (NaN highs and lows are left out
/// of the highest and lowest), then its means over `smooth1` and `smooth2`.
/// The three columns are of one bar list; the closes give the length.
StochasticSeries calc_stochastic(std::span<const double> highs, std::span<const double> lows,
                                 std::span<const double> closes, uint64_t period, uint64_t smooth1,
                                 uint64_t smooth2);

/// The column forms of calc_sma, calc_ema, calc_rsi and calc_stochastic:
/// the same values, NaN where those have none.
IndicatorColumn sma_column(std::span<const double> values, uint64_t period);
IndicatorColumn ema_column(std::span<const double> values, uint64_t period);
IndicatorColumn rsi_column(std::span<const double> values, uint64_t period);
StochasticColumns stochastic_columns(std::span<const double> highs, std::span<const double> lows,
                                     std::span<const double> closes, uint64_t period,
                                     uint64_t smooth1, uint64_t smooth2);

/// The series of a column for a record or an answer: a NaN is no value.
IndicatorSeries series_of(std::span<const double> column);

/// The mean of each window of `period` elements that are all present,
/// re-summed from 0.0 in index order for every window.
IndicatorSeries sma_of_options(std::span<const std::optional<double>> series, uint64_t period);

/// The session phase of a Japan-time label "%Y-%m-%d %H:%M" by the session
/// hours of the date written in it; nothing when the text is not such a
/// label (seconds included).
std::optional<SessionPhase> parse_session_from_datetime(std::string_view datetime);

/// Volume-weighted typical price, restarted at session changes as `reset_mode`
/// says. Bars between sessions, without a readable label or without volume
/// repeat the value before them. The five columns are of one bar list.
IndicatorSeries calc_vwap(std::span<const double> highs, std::span<const double> lows,
                          std::span<const double> closes, std::span<const double> volumes,
                          std::span<const MinuteLabel> datetimes, std::string_view reset_mode);
IndicatorSeries calc_vwap(std::span<const double> highs, std::span<const double> lows,
                          std::span<const double> closes, std::span<const double> volumes,
                          std::span<const std::string> datetimes, std::string_view reset_mode);

// --- PB trend. ---

/// The trend of each bar from its confirmed peaks and bottoms, all six index-
/// aligned with the bars.
struct PbTrendResult {
  /// +1 up trend, +0.5 effective up, 0 trendless, -0.5 effective down, -1
  /// down trend; absent until two peaks and two bottoms are known.
  IndicatorSeries trend;
  /// +1 rising (or the last peak broken), -1 falling, 0 equal peaks; present
  /// with `trend`.
  IndicatorSeries peak_dir;
  /// -1 falling (or the last bottom broken), +1 rising, 0 equal bottoms.
  IndicatorSeries bottom_dir;
  /// Latest peak and bottom confirmed at or before the bar.
  IndicatorSeries last_peak;
  IndicatorSeries last_bottom;
  /// +1 while the latest point is a bottom (or none yet), -1 after a peak.
  IndicatorSeries wave;
};

/// The trend of the direction pairs that settle it alone; none for the mixed
/// pairs (+1, -1) and (-1, +1), which an effective state decides.
inline std::optional<double> pb_trend_of_directions(int peak_dir, int bottom_dir) {
  if (peak_dir == 1 && bottom_dir >= 0) return 1.0;
  if (bottom_dir == -1 && peak_dir <= 0) return -1.0;
  if (peak_dir == 0 || bottom_dir == 0) return 0.0;
  return std::nullopt;
}

/// Of the known peak prices (confirmation order), the first from the second
/// most recent back to the tenth most recent that is above the latest: the
/// level whose break starts an effective up state. None when there is none.
inline std::optional<double> earlier_higher_peak(std::span<const double> known_peaks) {
  const size_t n = known_peaks.size();
  if (n < 2) return std::nullopt;
  const double latest = known_peaks[n - 1];
  for (size_t back = 2; back <= 10 && back <= n; ++back) {
    if (known_peaks[n - back] > latest) return known_peaks[n - back];
  }
  return std::nullopt;
}

/// The same for bottoms: the first earlier bottom below the latest.
inline std::optional<double> earlier_lower_bottom(std::span<const double> known_bottoms) {
  const size_t n = known_bottoms.size();
  if (n < 2) return std::nullopt;
  const double latest = known_bottoms[n - 1];
  for (size_t back = 2; back <= 10 && back <= n; ++back) {
    if (known_bottoms[n - back] < latest) return known_bottoms[n - back];
  }
  return std::nullopt;
}

/// Peaks and bottoms from the HL band of `pb_length` bars, then per bar the
/// trend they form. Every series has the highs' length; all six are absent
/// for a pb_length of 0 or above the bar count.
PbTrendResult calc_pb_trend(std::span<const double> highs, std::span<const double> lows,
                            uint64_t pb_length);

// --- Opening range (IR). ---

/// The highest high and lowest low of one date's opening-range window.
struct IrLevels {
  double ir_high = 0.0;
  double ir_low = 0.0;
  friend bool operator==(const IrLevels&, const IrLevels&) = default;
};

/// Japan date "YYYY-MM-DD" -> that date's opening range, keys ordered as
/// byte strings. A date has an entry only when some bar lay in its window.
using IrLevelsByDate = std::map<std::string, IrLevels, std::less<>>;

/// The range of the greatest date strictly before `date` (any number of days
/// back), or nothing when no earlier date has one.
std::optional<IrLevels> ir_levels_before(const IrLevelsByDate& levels, std::string_view date);

/// The two series of calc_ir(), both present or both absent at a bar.
struct IrSeries {
  IndicatorSeries ir_high;
  IndicatorSeries ir_low;
};

/// The range of every Japan date over the bars (time order, as a rule the
/// 1-minute bars) whose time of day "HH:MM" lies from `ir_start` to `ir_end`,
/// both included, compared as texts (a prefix sorts first). A window is not
/// joined across midnight. A price without a double counts as 0.
IrLevelsByDate calc_ir_by_date(std::span<const OhlcBar> bars, std::string_view ir_start,
                               std::string_view ir_end);
/// The same over the cache's bars, from its labels and price columns.
IrLevelsByDate calc_ir_by_date(const Bars1mCache& bars, std::string_view ir_start,
                               std::string_view ir_end);

/// The range in force at each of `datetimes` ("%Y-%m-%d %H:%M", Japan time),
/// from the ranges of `bars`: a time that sorts before `ir_end` takes the
/// latest earlier date's range, as its own date's is not complete yet; any
/// other time its own date's range or none. A text without a space gets none.
/// One element per datetime.
IrSeries calc_ir(std::span<const OhlcBar> bars, std::span<const MinuteLabel> datetimes,
                 std::string_view ir_start, std::string_view ir_end);
IrSeries calc_ir(std::span<const OhlcBar> bars, std::span<const std::string> datetimes,
                 std::string_view ir_start, std::string_view ir_end);

}  // namespace zu225_vavivavu::models::indicators
