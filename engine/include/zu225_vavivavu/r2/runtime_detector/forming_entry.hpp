#pragma once
// What the forming-entry detectors share: the entry one second ("tick")
// reports while a parent bar forms, and how a tick that crosses a level is
// priced.

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "zu225_vavivavu/engine/signal/pullback_detector.hpp"

#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::runtime_detector::forming_entry {

using types::R2Direction;

struct FormingEntrySignal {
  double entry_price = 0.0;
  /// The second's YYYYMMDDhhmmss, Japan time.
  int64_t tick_time = 0;
  uint64_t parent_index = 0;
  R2Direction direction = R2Direction::Long;
  bool has_simultaneous_break = false;

  friend bool operator==(const FormingEntrySignal&, const FormingEntrySignal&) = default;
};

/// Zero, one or two entries of one tick, in report order; never allocates.
struct FormingEntrySignals {
  std::array<FormingEntrySignal, 2> items{};
  uint8_t count = 0;

  void push(const FormingEntrySignal& s) {
    if (count < items.size()) items[count++] = s;
  }
  size_t size() const { return count; }
  bool empty() const { return count == 0; }
  const FormingEntrySignal& operator[](size_t i) const { return items[i]; }
  const FormingEntrySignal* begin() const { return items.data(); }
  const FormingEntrySignal* end() const { return items.data() + count; }
};

/// A long through `level`: the open when it is above the level, else the
/// lower of level + tick and the tick's high. Not rounded.
inline double long_fill(double level, double open, double high, double tick) {
  if (open > level) return open;
  return level + tick < high ? level + tick : high;
}
/// A short through `level`: the open when it is below the level, else the
/// higher of level - tick and the tick's low. Not rounded.
inline double short_fill(double level, double open, double low, double tick) {
  if (open < level) return open;
  return level - tick > low ? level - tick : low;
}

/// Members every tick detector has: one entry per direction and parent.
struct FormingCommon {
  double tick_size = 1.0;
  uint64_t parent_index = 0;
  bool long_fired = false;
  bool short_fired = false;

  /// A tick of 0 or below is 1.
  explicit FormingCommon(double tick) : tick_size(tick > 0 ? tick : 1.0) {}
  void begin_parent(uint64_t index) {
    parent_index = index;
    long_fired = false;
    short_fired = false;
  }
};

/// The return (pullback) watch of the forming return detectors: price goes
/// beyond the upper or lower level, is confirmed there by closes, and the
/// second that comes back through the level by the offset enters against
/// the breakout.
struct ReturnWatch {
  using SideState = engine::signal::pullback_detector::PullbackSideState;

  /// Watches the upper level; its return sells.
  SideState upside{};
  /// Watches the lower level; its return buys.
  SideState downside{};
  /// Levels in force for the current parent.
  std::optional<double> upper;
  std::optional<double> lower;
  /// Armed for the current parent.
  std::optional<double> short_level;
  std::optional<double> long_level;
  double running_high = 0.0;
  double running_low = 0.0;
  FormingCommon common;
  /// 0 counts as 1.
  uint64_t confirm_bars = 1;
  double offset = 0.0;
  uint64_t reset_parent_index = 0;

  ReturnWatch(double tick, uint64_t confirm, double offset_, uint64_t reset)
      : common(tick), confirm_bars(confirm == 0 ? 1 : confirm), offset(offset_),
        reset_parent_index(reset) {}

  /// The completed parent against the levels it formed under; its 1-minute
  /// closes count confirmations when given, else its close.
  void on_completed(uint64_t index, double high, double low, double close,
                    std::span<const double> closes);
  /// The new parent under the new levels: arms what is confirmed.
  void begin_parent(uint64_t index, std::optional<double> new_upper,
                    std::optional<double> new_lower);
  /// The returns of one second, the short first.
  FormingEntrySignals on_tick(double high, double low, double open, int64_t tick_time);

 private:
  void invalidate();
};

}  // namespace zu225_vavivavu::r2::runtime_detector::forming_entry
