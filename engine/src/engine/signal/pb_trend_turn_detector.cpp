/*
 * Finds the moments when a trend value turns into the up or down class and prices an entry from
 * the one-second bar at that moment. The detection first works out which parent bars have usable
 * seconds, then the high/low band and the trend events, and hands them to the event walk. The walk
 * reads the coverage flags already stored in the result and appends signals to that same result,
 * so the flags must be filled before it runs. Each event gets one verdict code, which goes to the
 * trace when one is asked for, except for events before the first parent.
 */
#include "zu225_vavivavu/engine/signal/pb_trend_turn_detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "zu225_vavivavu/engine/hlband.hpp"
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"
#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::engine::signal::pb_trend_turn_detector {

namespace {

namespace dec = platform::decimal;
namespace events_ns = indicators::mtf_pb_events;

enum class TrendClass : uint8_t { Down, Trendless, Up };

// Both cutoffs are strict: 0.25 and -0.25 themselves are Trendless, and so is NaN, as it fails
// both comparisons.
TrendClass class_of(double v) {
  if (v > 0.25) return TrendClass::Up;
  if (v < -0.25) return TrendClass::Down;
  return TrendClass::Trendless;
}

// The sign is ignored. Target 1 takes both strengths, 2 only the weaker one and every other value
// only the stronger one. A value of exactly 0.75 matches target 1 alone.
bool in_target(double v, uint8_t target) {
  const double a = std::abs(v);
  switch (target) {
    case 1:
      return a > 0.25;
    case 2:
      return a > 0.25 && a < 0.75;
    default:
      return a > 0.75;
  }
}

// The runs of false flags among parents [from, parents.size()).
std::vector<SkippedRange> ranges_from(std::span<const OhlcBar> parents,
                                      const std::vector<bool>& covered, size_t from) {
  std::vector<SkippedRange> ranges;
  const size_t n = parents.size();
  size_t i = from;
  while (i < n) {
    if (covered[i]) {
      ++i;
      continue;
    }
    // The run is [a, i), but its printed end is the last bar inside it. Flags {true, false, false,
    // true} give one range from parent 1 to parent 2 with length 2.
    const size_t a = i;
    while (i < n && !covered[i]) ++i;
    ranges.emplace_back(fmt_jst_minute(parents[a]), fmt_jst_minute(parents[i - 1]), i - a);
  }
  return ranges;
}

}  // namespace

// walk_turn_events parses this text back into a number to place events among the parents, so the
// format must stay one that intrabar::datetime_to_i64 reads.
std::string fmt_jst_minute(const OhlcBar& bar) {
  return events_ns::format_datetime(bar);
}

// Cut to the shorter of the two inputs, because ranges_from indexes the flags by parent position.
std::vector<SkippedRange> build_skipped_ranges(std::span<const OhlcBar> parents,
                                               const std::vector<bool>& covered) {
  return ranges_from(parents.first(std::min(parents.size(), covered.size())), covered, 0);
}

// Recounts from the stored flags for a later start. When the flags do not match these parents, the
// whole-run totals are returned and start_index has no effect. A start past the end is clamped,
// giving zero counts and no ranges.
Coverage PbTrendTurnResult::coverage_from(std::span<const OhlcBar> parents,
                                          uint64_t start_index) const {
  if (covered.size() != parents.size() || covered.empty()) {
    return {covered_parent_bars, skipped_parent_bars, skipped_ranges};
  }
  const size_t s = static_cast<size_t>(std::min<uint64_t>(start_index, parents.size()));
  const auto count = static_cast<uint64_t>(
      std::count(covered.begin() + static_cast<std::ptrdiff_t>(s), covered.end(), true));
  return {count, (parents.size() - s) - count, ranges_from(parents, covered, s)};
}

// Picks the highest candidate that this second's high has strictly passed. With band 100, peak
// 103, level 105 and high 104, the level is not reached yet, so the result is {true, 103}. A peak
// of zero or less counts as absent. When the first member is false, the 0.0 beside it is only a
// filler and must not be used as a price.
std::pair<bool, double> resolve_up_trigger_level_with_effective(bool has_band, double band,
                                                                double last_peak, bool has_level,
                                                                double level, double second_high) {
  bool found = false;
  double best = 0.0;
  const auto consider = [&](bool present, double candidate) {
    if (!present || !(second_high > candidate)) return;
    if (!found || candidate > best) best = candidate;
    found = true;
  };
  consider(has_band, band);
  consider(last_peak > 0.0, last_peak);
  consider(has_level, level);
  return {found, best};
}

// The mirror for falling turns: the lowest candidate strictly above this second's low. With band
// 100, bottom 98, level 96 and low 97, the result is {true, 98}.
std::pair<bool, double> resolve_down_trigger_level_with_effective(bool has_band, double band,
                                                                  double last_bottom,
                                                                  bool has_level, double level,
                                                                  double second_low) {
  bool found = false;
  double best = 0.0;
  const auto consider = [&](bool present, double candidate) {
    if (!present || !(second_low < candidate)) return;
    if (!found || candidate < best) best = candidate;
    found = true;
  };
  consider(has_band, band);
  consider(last_bottom > 0.0, last_bottom);
  consider(has_level, level);
  return {found, best};
}

PbTrendTurnResult detect_pb_trend_turn_signals(std::span<const OhlcBar> parents,
                                               std::span<const OhlcBar> minutes,
                                               std::span<const Bar1s> seconds, uint64_t pb_length,
                                               double mintick, PbTrendTurnParams options,
                                               std::vector<PbTrendTurnTrace>* trace) {
  PbTrendTurnResult result;
  const size_t n = parents.size();
  if (n == 0 || minutes.empty()) return result;
  // Without seconds no parent can be judged, so all count as skipped. The flags are still filled,
  // which lets coverage_from work out counts and ranges for any start.
  if (seconds.empty()) {
    result.covered.assign(n, false);
    result.skipped_parent_bars = n;
    return result;
  }

  const std::vector<std::pair<size_t, size_t>> ranges =
      events_ns::build_parent_to_1m_ranges(parents, minutes);
  result.covered.assign(n, false);
  // Parents that got no minute range keep the false set above and count as skipped.
  for (size_t i = 0; i < n && i < ranges.size(); ++i) {
    result.covered[i] =
        events_ns::parent_1s_safe(ranges[i].first, ranges[i].second, minutes, seconds);
  }
  result.covered_parent_bars =
      static_cast<uint64_t>(std::count(result.covered.begin(), result.covered.end(), true));
  result.skipped_parent_bars = n - result.covered_parent_bars;
  result.skipped_ranges = build_skipped_ranges(parents, result.covered);

  std::vector<double> highs;
  std::vector<double> lows;
  highs.reserve(n);
  lows.reserve(n);
  for (const OhlcBar& p : parents) {
    highs.push_back(dec::to_f64_or_zero(p.high));
    lows.push_back(dec::to_f64_or_zero(p.low));
  }
  const hlband::HlBandValues band = hlband::calc_hlband(highs, lows, pb_length);
  const PbTrendEventsWithLevels ev =
      events_ns::build_pb_trend_events_hybrid_with_levels(parents, minutes, seconds, pb_length);
  // The walk only borrows `band` through a pointer, which is valid for the length of this call.
  walk_turn_events(ev, {parents, &band, seconds, mintick, options}, result, trace);
  return result;
}

// Events and times must match one to one, or nothing is walked. The four result vectors for
// signals, times, previous trends and new trends grow together, so one index refers to the same
// signal in all of them.
void walk_turn_events(const PbTrendEventsWithLevels& ev, const TurnWalkInputs& in,
                      PbTrendTurnResult& result, std::vector<PbTrendTurnTrace>* trace) {
  if (ev.events.empty() || ev.times.size() != ev.events.size()) return;
  const std::span<const OhlcBar> parents = in.parents;
  const std::span<const Bar1s> seconds = in.seconds;
  const double mintick = in.mintick;
  const PbTrendTurnParams options = in.options;

  const size_t n = parents.size();
  std::vector<int64_t> starts;
  std::vector<double> highs;
  std::vector<double> lows;
  starts.reserve(n);
  highs.reserve(n);
  lows.reserve(n);
  for (const OhlcBar& p : parents) {
    // The search below is binary, so the parents must come in ascending time order.
    starts.push_back(intrabar::datetime_to_i64(fmt_jst_minute(p)));
    highs.push_back(dec::to_f64_or_zero(p.high));
    lows.push_back(dec::to_f64_or_zero(p.low));
  }
  std::optional<double> prev;
  const size_t count = std::min({ev.events.size(), ev.levels.size(), ev.times.size()});
  for (size_t k = 0; k < count; ++k) {
    const events_ns::PbTrendEvent& e = ev.events[k];
    const double t = e.trend;
    const int64_t time = ev.times[k];
    // Finds the last parent that starts at or before the event. With starts 900, 905, 910 and an
    // event at 905, upper_bound points to 910 and the parent is index 1. Events after the last
    // start belong to the last parent.
    const auto after = std::upper_bound(starts.begin(), starts.end(), e.datetime_i);
    if (after == starts.begin()) {
      // Before the first parent: no verdict, but it is the previous event of
      // the next one.
      if (!prev || std::abs(t - *prev) >= std::numeric_limits<double>::epsilon()) prev = t;
      continue;
    }
    const auto parent = static_cast<size_t>(after - starts.begin()) - 1;
    const bool covered = parent < result.covered.size() && result.covered[parent];
    // Copied before `prev` moves on, so the verdict and the trace row both see the value the trend
    // came from.
    const double before = prev.value_or(t);
    const auto record = [&](TurnCode code) {
      if (trace) {
        trace->push_back({parent, time, before, t, static_cast<uint8_t>(code), covered});
      }
    };
    // The first event has nothing to turn from, so it only sets the starting value.
    if (!prev || std::abs(t - *prev) < std::numeric_limits<double>::epsilon()) {
      record(TurnCode::NoChange);
      if (!prev) prev = t;
      continue;
    }
    // Updated before the verdict, so an event that is turned down still becomes the starting point
    // of the next one.
    prev = t;
    // The checks run in a fixed order and the first one that fails names the code. An event that
    // is both outside the target and not covered is therefore reported as OutsideTarget.
    const TurnCode verdict = [&]() -> TurnCode {
      if (!in_target(t, options.target)) return TurnCode::OutsideTarget;
      const TrendClass cls = class_of(t);
      if (cls == TrendClass::Trendless) return TurnCode::Trendless;
      // A change of strength within one side is no turn: 0.5 to 0.9 stops here, while -0.5 to 0.9
      // goes on.
      if (class_of(before) == cls) return TurnCode::SameClass;
      // The strength it turned from decides: above 0.75 is allowed whatever the options, above
      // 0.25 up to 0.75 needs from_effective, and the rest needs from_trendless.
      const double from = std::abs(before);
      const bool allowed =
          from > 0.75 || (from > 0.25 ? options.from_effective : options.from_trendless);
      if (!allowed) return TurnCode::StartNotAllowed;
      if (!covered) return TurnCode::NotCovered;
      // Needs the seconds in ascending order. Only a bar at exactly the event's time will do,
      // since a neighbouring second would give a different open, high and low.
      const auto second =
          std::lower_bound(seconds.begin(), seconds.end(), time,
                           [](const Bar1s& b, int64_t x) { return b.datetime_i < x; });
      if (second == seconds.end() || second->datetime_i != time) return TurnCode::NoSecond;
      const bool up = cls == TrendClass::Up;
      // The band is read at the parent before the event's own, so an event in parent 0 has no band
      // and relies on the other two candidates.
      const HlBandValues* band = in.band;
      const bool has_band = band != nullptr && parent > 0 && parent - 1 < band->upper.size() &&
                            parent - 1 < band->lower.size() &&
                            (up ? band->upper : band->lower)[parent - 1].has_value();
      const double band_value = has_band ? *(up ? band->upper : band->lower)[parent - 1] : 0.0;
      const std::optional<double> level = ev.levels[k];
      const auto [found, broken] = up ? resolve_up_trigger_level_with_effective(
                                            has_band, band_value, e.last_peak, level.has_value(),
                                            level.value_or(0.0), second->high)
                                      : resolve_down_trigger_level_with_effective(
                                            has_band, band_value, e.last_bottom, level.has_value(),
                                            level.value_or(0.0), second->low);
      if (!found) return TurnCode::NoLevel;
      double trigger = 0.0;
      if (up) {
        // An open already past the level is taken as the price. Otherwise the price is one tick
        // past the level, held within the second's range: with level 100, tick 0.5 and open 99, a
        // high of 101 gives 100.5 and a high of 100.2 gives 100.2.
        if (second->open > broken) {
          trigger = second->open;
        } else if (second->high > broken) {
          trigger = std::min(broken + mintick, second->high);
        } else {
          return TurnCode::NoFill;
        }
      } else {
        // The same for a fall: the tick is subtracted, and the low is the limit.
        if (second->open < broken) {
          trigger = second->open;
        } else if (second->low < broken) {
          trigger = std::max(broken - mintick, second->low);
        } else {
          return TurnCode::NoFill;
        }
      }
      // `reverse` flips only the side taken: an up turn becomes a short, at the same price and
      // level.
      const SignalDirection direction =
          up != options.reverse ? SignalDirection::Long : SignalDirection::Short;
      result.signals.push_back(
          {parent, trigger, highs[parent], lows[parent], broken, direction, false});
      result.signal_times.push_back(time);
      result.prev_trends.push_back(before);
      result.new_trends.push_back(t);
      return direction == SignalDirection::Long ? TurnCode::SignalLong : TurnCode::SignalShort;
    }();
    record(verdict);
  }
}

}  // namespace zu225_vavivavu::engine::signal::pb_trend_turn_detector
