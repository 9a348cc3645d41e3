#pragma once
// Pullback (return) signals: price trades beyond an upper or lower level,
// stays there for a number of confirming closes, then comes back through the
// level by an offset. A return below the upper level sells, a return above
// the lower level buys. The work is done bar by bar by PullbackRtDetector, so
// that a replay feeding it confirmed bars gets the signals of the batch form.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "zu225_vavivavu/engine/bar_columns.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/signal.hpp"

namespace zu225_vavivavu::engine::signal::pullback_detector {

/// The watch of one level.
struct PullbackSideState {
  enum class Kind : uint8_t {
    Idle = 0,
    /// Price is beyond `level`; `count` confirmations so far.
    Counting = 1,
    /// Confirmed; waiting for the return through `level`.
    Armed = 2,
  };
  Kind kind = Kind::Idle;
  /// Only while counting.
  uint64_t count = 0;
  /// Only while counting or armed.
  double level = 0.0;

  static PullbackSideState idle() { return {}; }
  static PullbackSideState counting(uint64_t count, double level) {
    return {Kind::Counting, count, level};
  }
  static PullbackSideState armed(double level) { return {Kind::Armed, 0, level}; }

  friend bool operator==(const PullbackSideState&, const PullbackSideState&) = default;
};

/// What one bar gave; a side's trigger and level are present together.
struct PullbackBarResult {
  std::optional<double> long_trigger;
  std::optional<double> short_trigger;
  /// The level the return went through: the watched level plus (long) or
  /// minus (short) the offset.
  std::optional<double> long_level;
  std::optional<double> short_level;

  friend bool operator==(const PullbackBarResult&, const PullbackBarResult&) = default;
};

/// Closes of finer bars, and the [start, end) part of them that lies inside
/// the bar being processed. `start <= end <= closes.size()` is required; a
/// window that breaks this stops the process.
struct InnerCloseWindow {
  std::span<const double> closes;
  size_t start = 0;
  size_t end = 0;
};

/// One confirmed bar: its index in the run and its prices.
struct ConfirmedBar {
  uint64_t bar_index = 0;
  double high = 0.0;
  double low = 0.0;
  double open = 0.0;
  double close = 0.0;
};

/// What a watch does when its own level moves after price broke it.
enum class MovedLevel : uint8_t {
  /// The watch ends: the level it confirmed no longer holds (an opening
  /// range of a new day, a new peak or bottom).
  Resets,
  /// The watch keeps the level as it stood at the break and waits for the
  /// return to it: an HL band moves on the very bar that breaks it.
  Kept,
};

/// The detector state of one run. Build it with both sides idle.
struct PullbackRtDetector {
  /// Watches the upper level and gives Short signals.
  PullbackSideState short_side;
  /// Watches the lower level and gives Long signals.
  PullbackSideState long_side;
  /// Consecutive closes beyond the level needed to arm; 0 acts as 1.
  uint64_t confirm_bars = 3;
  /// How far back through the level price must come.
  double offset = 0.0;
  /// The price tick, positive.
  double tick_size = 0.0;
  /// On this bar both sides start idle, so a watch never carries over from
  /// before the run's start.
  uint64_t reset_bar_index = 0;
  /// Whether a level that moves by more than half a tick ends the watch.
  MovedLevel moved_level = MovedLevel::Resets;

  /// Processes one confirmed bar against the levels of the bar before it
  /// (absent levels make their side idle). Confirmations count the window's
  /// closes when it is given with a non-empty range, else the bar's close;
  /// starting a watch and the return are judged on the bar's high and low,
  /// all strictly. An armed side tests the return only from the bar after
  /// the one that armed it. Bar 0 gives nothing and changes nothing.
  PullbackBarResult on_confirmed_bar(const ConfirmedBar& bar, std::optional<double> upper,
                                     std::optional<double> lower,
                                     std::optional<InnerCloseWindow> inner_closes);

  /// Only the start-of-bar resets of on_confirmed_bar(): every side on
  /// `reset_bar_index`; otherwise a side whose level the opposite level has
  /// crossed; and, unless `moved_level` keeps it, a side whose own level has
  /// moved by more than half a tick.
  void sync_states_for_bar(uint64_t bar_index, std::optional<double> upper,
                           std::optional<double> lower);
};

/// One row of the bar-trace view. The sides are shown after the bar's
/// start-of-bar resets and before the bar is processed; a member that the
/// side's state does not set keeps the value of the row before.
struct PullbackBarTrace {
  /// The levels the bar is judged against.
  std::optional<double> upper;
  std::optional<double> lower;
  /// 0 idle, 1 counting, 2 armed.
  uint64_t long_state = 0;
  /// The count while counting; the watched level while armed.
  std::variant<uint64_t, double> long_count = uint64_t{0};
  /// `confirm_bars` - count, not below zero; set while counting.
  uint64_t long_remaining = 0;
  /// The watched level; set while counting.
  double long_level = 0.0;
  uint64_t short_state = 0;
  std::variant<uint64_t, double> short_count = uint64_t{0};
  uint64_t short_remaining = 0;
  double short_level = 0.0;
  /// Short before Long.
  std::vector<SignalDirection> signals;
  uint64_t bar_index = 0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;

  friend bool operator==(const PullbackBarTrace&, const PullbackBarTrace&) = default;
};

/// Finer closes for the batch form: bar i's are `closes[bar_ranges[i]]`, a
/// half-open range (as IntrabarData keeps them); a bar beyond the ranges has
/// none.
struct InnerCloses {
  std::span<const double> closes;
  intrabar::ParentRangesView bar_ranges;
};

/// What the batch form reads besides the price columns.
struct PullbackSettings {
  /// The levels of each bar, at least all but the last bar's.
  std::span<const std::optional<double>> upper{};
  std::span<const std::optional<double>> lower{};
  uint64_t confirm_bars = 3;
  double offset = 0.0;
  double tick_size = 5.0;
  std::optional<InnerCloses> inner_closes{};
  /// Every watch starts again at this bar.
  uint64_t reset_bar_index = 0;
  MovedLevel moved_level = MovedLevel::Resets;
};

/// Pullback signals in bar order, a Short before a Long on one bar, from a
/// fresh PullbackRtDetector fed every bar from bar 1 on with the levels of the
/// bar before. The columns must hold every bar and the levels at least all
/// but the last; a shorter one, or a range outside the closes, stops the
/// process. When `trace` is given, one row per bar is appended; the signals
/// are the same either way.
std::vector<EntrySignal> detect_pullback_signals(const bar_columns::PriceColumns& prices,
                                                 const PullbackSettings& settings,
                                                 std::vector<PullbackBarTrace>* trace = nullptr);

}  // namespace zu225_vavivavu::engine::signal::pullback_detector
