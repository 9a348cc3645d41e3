#pragma once
// Indicators advanced one closed parent bar at a time, and the value they
// would read if the parent bar still forming closed now.
//
// For the same bars committed, every live indicator gives at every bar the
// very doubles of the batch series (indicators.hpp): the same warm-up, seeds,
// ties, session rule and order of floating-point operations, through the
// step functions both share. A value differs from a batch series over the
// whole history only through where the caller starts committing and, for
// peek(), through the forming bar.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/models/indicator_condition.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"

namespace zu225_vavivavu::engine::indicators::live_value {

using models::trading_rules::IndicatorCondition;

/// One bar fed to a live indicator. No indicator reads `open`; VWAP reads
/// `datetime` ("YYYY-MM-DD HH:MM", the parent bar's label) for the session.
struct LiveBar {
  std::string datetime;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  friend bool operator==(const LiveBar&, const LiveBar&) = default;
};

/// One indicator's lines at one moment, in the slots of a computed
/// indicator; a slot the kind does not fill is absent.
struct LiveValues {
  std::optional<double> line1;
  std::optional<double> line2;
  std::optional<double> line3;
  std::optional<double> hist;
  friend bool operator==(const LiveValues&, const LiveValues&) = default;
};

/// A bar finer than the parent bar (a 1-minute or a 1-second bar).
struct SubBar {
  /// YYYYMMDDhhmmss, Japan time, the bar's start.
  int64_t time = 0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  friend bool operator==(const SubBar&, const SubBar&) = default;
};

/// The last `capacity` values pushed, grown as they come, so that a huge
/// period costs memory only for the bars actually committed.
template <class T>
struct RecentRing {
  uint64_t capacity = 0;
  std::vector<T> slots;
  /// Once full, the slot of the oldest value (the next to be replaced).
  size_t next = 0;

  bool full() const { return slots.size() == capacity; }
  /// Adds `value`; the value it pushes out, when the ring was full (a ring
  /// of capacity 0 pushes out every value at once).
  std::optional<T> push(const T& value) {
    if (capacity == 0) return value;
    if (!full()) {
      slots.push_back(value);
      return std::nullopt;
    }
    T oldest = slots[next];
    slots[next] = value;
    next = next + 1 == slots.size() ? 0 : next + 1;
    return oldest;
  }
  /// Calls `f` on every value, oldest first.
  template <class F>
  void for_each(F&& f) const {
    const size_t n = slots.size();
    for (size_t j = 0, slot = full() ? next : 0; j < n; ++j) {
      f(slots[slot]);
      slot = slot + 1 == n ? 0 : slot + 1;
    }
  }
};

/// One simple moving average: running sum, as the batch SMA carries it.
struct SmaLine {
  uint64_t period = 0;
  RecentRing<double> window;
  double sum = 0.0;
};

/// One exponential moving average, seeded by the mean of its first values.
struct EmaLine {
  uint64_t period = 0;
  double weight = 0.0;
  double seed_sum = 0.0;
  uint64_t count = 0;
  std::optional<double> value;
  /// Feeds one value; the average after it.
  std::optional<double> push(double x);
};

/// One Wilder RSI.
struct RsiLine {
  uint64_t period = 0;
  std::optional<double> previous_close;
  double gain_sum = 0.0;
  double loss_sum = 0.0;
  double average_gain = 0.0;
  double average_loss = 0.0;
  uint64_t changes = 0;
};

/// One rank correlation index over the last `period` closes.
struct RciLine {
  uint64_t period = 0;
  RecentRing<double> window;
  /// Reused by every value once the window is full, so feeding a close
  /// allocates nothing.
  std::vector<double> oldest_first;
  std::vector<models::indicators::RankedValue> ranked;
};

/// Each feeds one close and gives the line's value after it (none while it
/// warms up, and always for a period of 0).
std::optional<double> push(SmaLine& line, double close);
std::optional<double> push(RsiLine& line, double close);
std::optional<double> push(RciLine& line, double close);

/// A first line and, when the condition has a second period, a second one.
template <class Line>
struct TwoLines {
  Line first;
  std::optional<Line> second;
};

struct Sma : TwoLines<SmaLine> {};
struct Ema : TwoLines<EmaLine> {};
struct Rsi : TwoLines<RsiLine> {};
struct Rci : TwoLines<RciLine> {};

struct Macd {
  EmaLine fast;
  EmaLine slow;
  /// Fed only with MACD values, so it starts once both lines have one.
  EmaLine signal;
};

struct Stc {
  uint64_t period = 0;
  uint64_t smooth1 = 0;
  uint64_t smooth2 = 0;
  /// (high, low) of the last `period` bars.
  RecentRing<std::array<double, 2>> bars;
  RecentRing<double> raw_k;
  RecentRing<double> d;
};

struct Vwap {
  /// The text the mode came from ("session" by default).
  std::string reset_text;
  VwapReset reset = VwapReset::Session;
  std::optional<SessionPhase> previous;
  double price_volume = 0.0;
  double volume_total = 0.0;
  std::optional<double> last;
};

/// One bar into the stochastic; raw %K, %D and slow %D in line1..line3.
LiveValues push(Stc& s, double high, double low, double close);
/// One bar of session phase `phase` (none or Closed: between sessions, left
/// out) into the VWAP; the VWAP in line1.
LiveValues push(Vwap& s, std::optional<SessionPhase> phase, double high, double low, double close,
                double volume);

/// The running state of one indicator condition. Copies are deep.
struct LiveIndicator {
  std::variant<Sma, Ema, Rsi, Rci, Macd, Stc, Vwap> state;

  /// The live form of `condition` on bars of `base_timeframe` minutes: none
  /// for a condition on another timeframe and for every kind but "sma",
  /// "ema", "rsi", "rci", "macd", "stc" and "vwap" (exact, lower case).
  /// Parameters as the batch computation reads them.
  static std::optional<LiveIndicator> try_new(const IndicatorCondition& condition,
                                              uint32_t base_timeframe);
  /// try_new() of a condition compiled under the backtest's defaults.
  static std::optional<LiveIndicator> try_new(
      const models::indicator_condition::CompiledCondition& condition, uint32_t base_timeframe);

  /// The display name of each slot it fills (line1, line2, line3, hist).
  std::array<std::optional<std::string>, 4> line_names() const;

  /// Advances by one closed bar; the values at that bar.
  LiveValues commit(LiveBar bar);

  /// The values if `bar` closed now; the indicator is left as it was.
  LiveValues peek(LiveBar bar) const;
};

/// The aggregate of a parent bar while it forms; empty until a price joins.
struct FormingAgg {
  bool empty = true;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;

  /// The aggregate as a bar labelled `datetime`; none while it is empty.
  std::optional<LiveBar> to_bar(std::string datetime) const;
};

/// The parent bar that holds moment `t` (YYYYMMDDhhmmss): the last of
/// `bucket_starts` (ascending) at or before t; none when there are no
/// starts, t lies before the first or at or after `end`.
std::optional<size_t> bucket_index_of(std::span<const int64_t> bucket_starts, int64_t end,
                                      int64_t t);

/// The first bar of the VWAP run (under `reset_mode`) that holds bar
/// `index` of `datetimes` (clamped to the last bar): a VWAP started there
/// reads at `index` what one over the whole list reads. 0 when the run
/// reaches back to the first bar, or there are no bars.
size_t vwap_origin_index(std::span<const std::string> datetimes, size_t index,
                         std::string_view reset_mode);

/// What live_values_for_chunk() reads; every view must outlive the call.
/// The parent-bar columns and `bucket_starts` are of one length.
struct LiveChunkInput {
  std::span<const std::string> datetimes;
  std::span<const double> highs;
  std::span<const double> lows;
  std::span<const double> closes;
  std::span<const double> volumes;
  /// Open time of each parent bar, YYYYMMDDhhmmss, ascending.
  std::span<const int64_t> bucket_starts;
  /// The bars of the start bucket that lie before `start`.
  std::span<const SubBar> prefix;
  /// The chunk's 1-second bars, ascending by time.
  std::span<const SubBar> seconds;
  /// End of the last parent bar (exclusive).
  int64_t end = 0;
  /// Parent bars already committed into the indicators.
  uint64_t committed = 0;
  /// The run start; the second at it counts at first with its open only.
  int64_t start = 0;
  /// The first second that gets an output entry.
  int64_t emit_from = 0;
};

/// One entry per emitted second, in the order of the seconds.
struct LiveChunkOut {
  /// Per indicator, in the indicators' order.
  std::vector<std::vector<LiveValues>> values;
  /// The forming parent bar; none for a second in no parent bar.
  std::vector<std::optional<LiveBar>> forming;
};

/// Drives `indicators` over a chunk of 1-second bars: commits each parent bar
/// before the bucket of a second (they keep those commits), and for every
/// second from `emit_from` on peeks each one with the parent bar formed so
/// far.
LiveChunkOut live_values_for_chunk(std::span<LiveIndicator> indicators,
                                   const LiveChunkInput& input);

}  // namespace zu225_vavivavu::engine::indicators::live_value
