#pragma once
// Opening-range (IR) break signals, and the rule that decides which date's
// range a bar is judged against.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/bar_columns.hpp"
#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/engine/signal.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/detector.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace zu225_vavivavu::engine::signal::ir_detector {

using hlband_detector::parse_hhmm;
using indicators::IrLevels;
using indicators::IrLevelsByDate;
using platform::civil_time::MinuteLabel;

/// One row of the bar-trace view.
struct IrBarTrace {
  /// The range the bar was judged against; absent when it has none.
  std::optional<double> ir_high;
  std::optional<double> ir_low;
  /// Long before Short.
  std::vector<SignalDirection> signals;
  uint64_t bar_index = 0;
  double high = 0.0;
  double low = 0.0;
  /// A side already signalled for this range and not yet re-armed by a bar
  /// back inside it, as it stood before the bar's own signals.
  bool long_done = false;
  bool short_done = false;

  friend bool operator==(const IrBarTrace&, const IrBarTrace&) = default;
};

/// The range a bar of `date` starting at minute of day `bar_minute` and ending
/// at `bar_end_minute` is judged against, with the window closing at
/// `ir_end_minute`: a bar ending after the close, or starting at or after it,
/// its own date's; a bar starting before the night session's close (05:30
/// before 2024-11-05, 06:00 from then) the latest earlier date's; any other
/// bar, up to and including the window, none.
std::optional<IrLevels> resolve_ir_for_bar(std::string_view date, uint16_t bar_minute,
                                           uint16_t bar_end_minute, uint16_t ir_end_minute,
                                           const IrLevelsByDate& levels);

/// The bars' timeframe and the end of the opening range ("HH:MM").
struct IrWindow {
  uint32_t timeframe_minutes = 0;
  std::string_view ir_end{};
};

/// Breaks of the range of the bar's day (resolve_ir_for_bar()), each side at
/// most once per range until price trades back inside that side; a bar
/// breaking both gives a Long, then a Short. The signals carry the range as
/// their bar high and low. `datetimes` are the bars' Japan-time labels
/// "%Y-%m-%d %H:%M"; a label without a space is passed over, a time that does
/// not read counts as minute 0. `levels` come from calc_ir_by_date() with the
/// same window; an `ir_end` that does not read counts as "09:30". `lows`,
/// `opens` and `datetimes` must be at least as long as `highs`; a shorter
/// column stops the process.
struct IrDetector {
  /// The price tick, positive.
  double tick_size = 0.0;

  /// The signals over the bars' highs, lows and opens (`prices`; the closes
  /// are not read). When `trace` is given, one row per bar is appended; the
  /// signals are the same either way.
  std::vector<EntrySignal> detect(const bar_columns::PriceColumns& prices,
                                  std::span<const MinuteLabel> datetimes,
                                  const IrLevelsByDate& levels, const IrWindow& window,
                                  std::vector<IrBarTrace>* trace = nullptr) const;
  std::vector<EntrySignal> detect(const bar_columns::PriceColumns& prices,
                                  std::span<const std::string> datetimes,
                                  const IrLevelsByDate& levels, const IrWindow& window,
                                  std::vector<IrBarTrace>* trace = nullptr) const;
};

}  // namespace zu225_vavivavu::engine::signal::ir_detector
