/*
 * Emits a signal when a bar breaks above or below the range levels that apply to it. For every bar
 * the date and minute are cut from its label, resolve_ir_for_bar() picks the levels, and two flags
 * keep a side from firing again until it is re-armed. The flags and the remembered levels carry
 * over from bar to bar, so bars must arrive in time order. An optional trace receives one row per
 * bar.
 */
#include "zu225_vavivavu/engine/signal/ir_detector.hpp"

#include "contract.hpp"

namespace zu225_vavivavu::engine::signal::ir_detector {

namespace {

constexpr uint16_t kDefaultIrEnd = 570;  // 09:30
// The night session closes at 05:30 on the dates before this one, at 06:00 from it on.
constexpr std::string_view kNightCloseSwitch = "2024-11-05";
// Minutes after midnight: 5 * 60 + 30 = 330, and 6 * 60 = 360 for the later close.
constexpr uint16_t kNightCloseBefore = 330;
constexpr uint16_t kNightCloseFrom = 360;

constexpr const char* kWhere = "ir_detector";

std::string_view label_text(const MinuteLabel& label) {
  return label.view();
}
// The view points into the caller's string, so the labels must outlive its use; the loop reads it
// within one iteration.
std::string_view label_text(const std::string& label) {
  return label;
}

template <class Label>
std::vector<EntrySignal> detect_ir(double tick_size, std::span<const double> highs,
                                   std::span<const double> lows, std::span<const double> opens,
                                   std::span<const Label> datetimes, const IrLevelsByDate& levels,
                                   uint32_t timeframe_minutes, std::string_view ir_end,
                                   std::vector<IrBarTrace>* trace) {
  const size_t n = highs.size();
  contract::require_length(kWhere, lows.size(), n, "lows");
  contract::require_length(kWhere, opens.size(), n, "opens");
  contract::require_length(kWhere, datetimes.size(), n, "datetimes");
  // An end time that does not parse falls back to the default and does not stop the scan.
  const uint16_t ir_end_minute = parse_hhmm(ir_end).value_or(kDefaultIrEnd);
  std::vector<EntrySignal> signals;
  bool long_done = false;
  bool short_done = false;
  // Kept through bars without levels, so the same range coming back is not taken as new; the flags
  // are cleared on such bars anyway.
  std::optional<IrLevels> remembered;
  for (size_t i = 0; i < n; ++i) {
    IrBarTrace* row = nullptr;
    if (trace) {
      // Added before any continue, so skipped bars have a row too, with empty levels. The pointer
      // is renewed on every pass because a later push_back may move the rows.
      trace->push_back({std::nullopt, std::nullopt, {}, i, highs[i], lows[i], false, false});
      row = &trace->back();
    }
    const std::string_view text = label_text(datetimes[i]);
    const size_t space = text.find(' ');
    // A label without a space has no time part. The bar is passed over and the flags stay as they
    // were.
    if (space == std::string_view::npos) continue;
    // A time with seconds does not read and counts as minute 0.
    const uint16_t minute = parse_hhmm(text.substr(space + 1)).value_or(0);
    const auto end_minute = static_cast<uint16_t>(minute + timeframe_minutes);
    const std::optional<IrLevels> ir =
        resolve_ir_for_bar(text.substr(0, space), minute, end_minute, ir_end_minute, levels);
    if (!ir) {
      long_done = false;
      short_done = false;
      continue;
    }
    // != so that a NaN level always counts as a new range.
    if (!remembered || remembered->ir_high != ir->ir_high || remembered->ir_low != ir->ir_low) {
      // A changed range is a new chance for both sides.
      long_done = false;
      short_done = false;
      remembered = ir;
    }
    const double high_level = ir->ir_high;
    const double low_level = ir->ir_low;
    // A side re-arms when price returns strictly inside its level. With a high level of 100, highs
    // of 101, 102, 99, 101 fire on the first and fourth bars; a high of exactly 100 neither fires
    // nor re-arms.
    if (highs[i] < high_level) long_done = false;
    if (lows[i] > low_level) short_done = false;
    if (row) {
      // Recorded before the signals below set the flags, so the row shows the state the bar was
      // judged with.
      row->ir_high = high_level;
      row->ir_low = low_level;
      row->long_done = long_done;
      row->short_done = short_done;
    }
    // Both sides are settled before either is emitted, so each signal can carry whether the other
    // fired on the same bar. A NaN level makes both comparisons false and gives no signal.
    const bool upside = highs[i] > high_level && !long_done;
    const bool downside = lows[i] < low_level && !short_done;
    if (upside) {
      signals.push_back({i, trigger_price(SignalDirection::Long, high_level, opens[i], tick_size),
                         high_level, low_level, high_level, SignalDirection::Long, downside});
      long_done = true;
      if (row) row->signals.push_back(SignalDirection::Long);
    }
    if (downside) {
      signals.push_back({i, trigger_price(SignalDirection::Short, low_level, opens[i], tick_size),
                         high_level, low_level, low_level, SignalDirection::Short, upside});
      short_done = true;
      if (row) row->signals.push_back(SignalDirection::Short);
    }
  }
  return signals;
}

}  // namespace

std::optional<IrLevels> resolve_ir_for_bar(std::string_view date, uint16_t bar_minute,
                                           uint16_t bar_end_minute, uint16_t ir_end_minute,
                                           const IrLevelsByDate& levels) {
  // With an end of 570, a five-minute bar from 565 ends at 570 and does not qualify, while one
  // from 566 does. The second test covers a zero-length bar starting at 570.
  if (bar_end_minute > ir_end_minute || bar_minute >= ir_end_minute) {
    const auto own = levels.find(date);
    if (own == levels.end()) return std::nullopt;
    return own->second;
  }
  // Year-first dates with padded digits sort as text in calendar order. A bar at minute 345 is
  // past the close on 2024-11-04 (330) but before it on 2024-11-05 (360).
  const uint16_t night_close = date.substr(0, kNightCloseSwitch.size()) < kNightCloseSwitch
                                   ? kNightCloseBefore
                                   : kNightCloseFrom;
  if (bar_minute < night_close) return indicators::ir_levels_before(levels, date);
  // Between the night close and the end of the range window no levels apply, which makes
  // detect_ir() re-arm both sides.
  return std::nullopt;
}

std::vector<EntrySignal> IrDetector::detect(const bar_columns::PriceColumns& prices,
                                            std::span<const MinuteLabel> datetimes,
                                            const IrLevelsByDate& levels, const IrWindow& window,
                                            std::vector<IrBarTrace>* trace) const {
  return detect_ir(tick_size, prices.highs, prices.lows, prices.opens, datetimes, levels,
                   window.timeframe_minutes, window.ir_end, trace);
}

std::vector<EntrySignal> IrDetector::detect(const bar_columns::PriceColumns& prices,
                                            std::span<const std::string> datetimes,
                                            const IrLevelsByDate& levels, const IrWindow& window,
                                            std::vector<IrBarTrace>* trace) const {
  return detect_ir(tick_size, prices.highs, prices.lows, prices.opens, datetimes, levels,
                   window.timeframe_minutes, window.ir_end, trace);
}

}  // namespace zu225_vavivavu::engine::signal::ir_detector
