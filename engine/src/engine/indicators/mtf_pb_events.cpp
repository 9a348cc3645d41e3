/*
 * Turns parent-timeframe bars and the finer 1-minute or 1-second bars inside them into a list of
 * trend-change events. A builder first runs the band and the peak and bottom detection over the
 * whole parent series, then assigns each sub-bar to a parent and passes the sub-bars in time order
 * to one step function. That function keeps a running state, reveals the precomputed points only
 * as the sub-bars reach the parents that confirmed them, and appends an event when the picture
 * differs from the last one. One state must serve a whole run, since known points, broken levels
 * and the wave carry over between sub-bars. The hybrid builder picks seconds or minutes parent by
 * parent.
 */
#include "zu225_vavivavu/engine/indicators/mtf_pb_events.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/engine/signal/pb_detector.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace zu225_vavivavu::engine::indicators::mtf_pb_events {

namespace {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;

// Length given to a parent that has no neighbour from which a length could be derived.
constexpr int64_t kSingleParentSeconds = 4 * 3600;

ct::DateTime jst_of(const OhlcBar& bar) {
  return ct::jst_from_unix_seconds(ct::to_unix_seconds(bar.datetime));
}

// The 1-minute bars as the builders read them.
struct MinuteColumns {
  std::vector<int64_t> minute;  // Japan YYYYMMDDhhmm
  std::vector<double> high;
  std::vector<double> low;
};

// The columns stay index-aligned with the input: entry j of each one belongs to minutes[j].
MinuteColumns minute_columns(std::span<const OhlcBar> minutes) {
  MinuteColumns c;
  c.minute.reserve(minutes.size());
  c.high.reserve(minutes.size());
  c.low.reserve(minutes.size());
  for (const OhlcBar& bar : minutes) {
    c.minute.push_back(dt_jst_to_i12(jst_of(bar)));
    c.high.push_back(dec::to_f64_or_zero(bar.high));
    c.low.push_back(dec::to_f64_or_zero(bar.low));
  }
  return c;
}

// The seconds of Japan minute `minute`, by bisection on their times.
std::span<const Bar1s> seconds_of_minute(std::span<const Bar1s> seconds, int64_t minute) {
  const int64_t from = platform::packed_time::i14_of_minute(minute);
  const auto by_time = [](const Bar1s& b, int64_t t) { return b.datetime_i < t; };
  const auto lo = std::lower_bound(seconds.begin(), seconds.end(), from, by_time);
  // The keys are packed digits, not a count of seconds, so adding 60 does not roll over. For 09:30
  // the range runs from ...093000 to below ...093060, which takes in ...093059 and leaves out
  // ...093100.
  const auto hi = std::lower_bound(lo, seconds.end(), from + 60, by_time);
  return {lo, hi};
}

// Tells whether the seconds can stand in for minutes [start, end): each minute must have seconds,
// and their highest high and lowest low must equal the minute's own. One gap or mismatch rejects
// the whole range, and an empty range is rejected too.
bool minutes_match_seconds(size_t start, size_t end, const MinuteColumns& minutes,
                           std::span<const Bar1s> seconds) {
  if (start >= end) return false;
  for (size_t j = start; j < end; ++j) {
    const std::span<const Bar1s> s = seconds_of_minute(seconds, minutes.minute[j]);
    if (s.empty()) return false;
    double high = s[0].high, low = s[0].low;
    for (const Bar1s& b : s) {
      high = std::max(high, b.high);
      low = std::min(low, b.low);
    }
    if (high != minutes.high[j] || low != minutes.low[j]) return false;
  }
  return true;
}

// Per parent, the half-open range of 1-second bars whose parent it is: the
// last parent starting at or before the bar, parent 0 for bars before all.
std::vector<std::pair<size_t, size_t>> parent_1s_ranges(std::span<const OhlcBar> parents,
                                                        std::span<const Bar1s> seconds) {
  std::vector<std::pair<size_t, size_t>> ranges(parents.size(), {0, 0});
  const std::vector<size_t> owner = build_parent_of_1s(parents, seconds);
  for (size_t i = 0; i < owner.size();) {
    size_t j = i;
    while (j < owner.size() && owner[j] == owner[i]) ++j;
    // Owners never decrease, so a parent's seconds form a single run. A parent without seconds
    // keeps {0, 0}, an empty range. The bound check covers an empty parent list, where the owners
    // are 0 but there is no slot to write.
    if (owner[i] < ranges.size()) ranges[owner[i]] = {i, j};
    i = j;
  }
  return ranges;
}

// Moves the count of known points forward over confirmed_at, which must be ascending. With
// confirmations at parents 3, 5 and 8 and up_to 5, the count becomes 1, or 2 when inclusive. A
// newly known point clears `broken`, because that flag speaks only of the latest known point. The
// count never goes back.
void advance_known(const KnownPoints& points, size_t& known, bool& broken, uint64_t up_to,
                   bool inclusive) {
  while (
      known < points.confirmed_at.size() &&
      (points.confirmed_at[known] < up_to || (inclusive && points.confirmed_at[known] == up_to))) {
    ++known;
    broken = false;
  }
}

bool no_events(std::span<const OhlcBar> parents, size_t sub_bars, uint64_t pb_length) {
  // A band of no bars has no values: pb_length 0 yields nothing.
  return pb_length == 0 || parents.size() < pb_length || sub_bars == 0;
}

}  // namespace

// Computes everything that depends on the parents alone, over the full series. The result
// therefore holds points that lie ahead of any given sub-bar; pb_trend_step must read them through
// its known counts and not take the last element.
PbStepContext make_step_context(std::span<const OhlcBar> parents, uint64_t pb_length) {
  PbStepContext ctx;
  ctx.highs.reserve(parents.size());
  ctx.lows.reserve(parents.size());
  for (const OhlcBar& bar : parents) {
    ctx.highs.push_back(dec::to_f64_or_zero(bar.high));
    ctx.lows.push_back(dec::to_f64_or_zero(bar.low));
  }
  ctx.band = hlband::calc_hlband(ctx.highs, ctx.lows, pb_length);
  signal::pb_detector::PbResult pb =
      signal::pb_detector::detect_peaks_bottoms(ctx.highs, ctx.lows, ctx.band);
  // Splitting by kind keeps the detector's order within each list, on which advance_known relies.
  for (const auto& point : pb.points) {
    KnownPoints& kind = point.is_bottom ? ctx.bottoms : ctx.peaks;
    kind.prices.push_back(point.price);
    kind.confirmed_at.push_back(point.confirmed_at);
  }
  ctx.wave_up = std::move(pb.wave_up);
  return ctx;
}

// Starts an effective downtrend when the low falls strictly below the level found by
// earlier_lower_bottom among the first `count` bottoms. The flag and the level are written only on
// that hit; otherwise both keep their values and the trend is 0.
double check_effective_down_with_level(std::span<const double> bottoms, size_t count, double low,
                                       bool& effective_down, std::optional<double>& level) {
  // The clamp is needed because first() with more elements than the span holds is undefined.
  const std::optional<double> lower =
      earlier_lower_bottom(bottoms.first(std::min(count, bottoms.size())));
  if (lower && low < *lower) {
    effective_down = true;
    level = *lower;
    return -0.5;
  }
  return 0.0;
}

// Advances the state by one sub-bar: reveal points, update the wave, derive the two directions,
// derive the trend, then emit if something changed. The order matters, since the directions and
// break tests must see a point that this very sub-bar confirmed.
void pb_trend_step(PbStepState& s, const PbStepContext& ctx, const PbSubBar& bar,
                   PbTrendEventsWithLevels& out) {
  const size_t p = bar.parent;
  const double h = bar.high;
  const double l = bar.low;
  // A new parent: the points its predecessors confirmed are known, and the
  // wave is the one the parents' own walk left at the previous parent.
  if (bar.first || p != s.last_parent) {
    // Exclusive here: a point confirmed at parent p itself is not known when p opens, only once a
    // sub-bar crosses the band below.
    advance_known(ctx.peaks, s.peaks_known, s.peak_broken, p, false);
    advance_known(ctx.bottoms, s.bottoms_known, s.bottom_broken, p, false);
    // Crossings inside the previous parent may have left the wave different from the parents' own
    // result, so it is brought back in line, with that parent's high or low as its price. The p >
    // 0 test also keeps p - 1 from wrapping around.
    if (p > 0 && p - 1 < ctx.wave_up.size() && ctx.wave_up[p - 1] != s.wave_up) {
      s.wave_up = ctx.wave_up[p - 1];
      s.wave_down = !s.wave_up;
      s.wave_price = s.wave_up ? ctx.highs[p - 1] : ctx.lows[p - 1];
    }
    s.last_parent = p;
  }
  // The band break that confirms this parent's point happens at the sub-bar
  // that crosses it, not at the parent's end.
  if (p > 0 && p - 1 < ctx.band.lower.size()) {
    // The band is read at p - 1 because parent p is still forming while its sub-bars are walked.
    const std::optional<double> lower = ctx.band.lower[p - 1];
    const std::optional<double> upper = ctx.band.upper[p - 1];
    // The crossing is strict and a sub-bar flips the wave at most once. With the wave up and the
    // lower band at 100, a low of 100 changes nothing, while 99.5 turns the wave down at price
    // 99.5 and reveals a peak confirmed at p, if there is one.
    if (s.wave_up && lower && l < *lower) {
      advance_known(ctx.peaks, s.peaks_known, s.peak_broken, p, true);
      s.wave_up = false;
      s.wave_down = true;
      s.wave_price = l;
    } else if (!s.wave_up && upper && h > *upper) {
      advance_known(ctx.bottoms, s.bottoms_known, s.bottom_broken, p, true);
      s.wave_up = true;
      s.wave_down = false;
      s.wave_price = h;
    }
  }
  // A direction compares the last two points of a kind. Until both kinds have two, nothing is
  // emitted, but the wave and the known counts have already moved on.
  if (s.peaks_known < 2 || s.bottoms_known < 2) return;

  const std::vector<double>& peaks = ctx.peaks.prices;
  const std::vector<double>& bottoms = ctx.bottoms.prices;
  const double p1 = peaks[s.peaks_known - 1], p0 = peaks[s.peaks_known - 2];
  const double b1 = bottoms[s.bottoms_known - 1], b0 = bottoms[s.bottoms_known - 2];
  // The break is latched: after one high above p1 the peaks count as rising until a new peak
  // becomes known, even if price falls back. With peaks 100 then 98, a high of 98.5 turns the peak
  // direction from -1 to 1.
  if (h > p1) s.peak_broken = true;
  int32_t bottom_dir = 0;
  if (s.bottom_broken) {
    bottom_dir = -1;
  } else if (l < b1) {
    s.bottom_broken = true;
    bottom_dir = -1;
  } else {
    bottom_dir = b1 > b0 ? 1 : b1 < b0 ? -1 : 0;
  }
  const int32_t peak_dir = (s.peak_broken || p1 > p0) ? 1 : p1 < p0 ? -1 : 0;

  double trend = 0.0;
  std::optional<double> level;
  // Once the two directions settle a trend by themselves, the effective flags are dropped, so a
  // later undecided phase starts afresh.
  if (const std::optional<double> settled = pb_trend_of_directions(peak_dir, bottom_dir)) {
    trend = *settled;
    s.effective_up = s.effective_down = false;
  } else if (s.effective_up) {
    // An effective uptrend lasts until a low goes below the latest bottom. The sub-bar that ends
    // it reports 0; a new effective trend is looked for from the next sub-bar at the earliest.
    s.effective_up = !(l < b1);
    trend = s.effective_up ? 0.5 : 0.0;
  } else if (s.effective_down) {
    s.effective_down = !(h > p1);
    trend = s.effective_down ? -0.5 : 0.0;
  } else {
    // The upward test comes first, so a sub-bar that would satisfy both reports 0.5. `level` is
    // filled only on the sub-bar that starts an effective trend; events while it lasts carry none.
    const std::optional<double> higher = earlier_higher_peak(std::span(peaks).first(s.peaks_known));
    if (higher && h > *higher) {
      s.effective_up = true;
      level = *higher;
      trend = 0.5;
    } else {
      trend = check_effective_down_with_level(bottoms, s.bottoms_known, l, s.effective_down, level);
    }
  }

  const uint8_t wave = s.wave_down ? 0 : 1;
  // Nothing here stores 2 in last_wave, so a state that holds it emits without comparing. The wave
  // price is not compared: a change in it alone makes no event.
  if (s.last_wave != 2 && s.last_wave == wave && trend == s.last_trend &&
      peak_dir == s.last_peak_dir && bottom_dir == s.last_bottom_dir && p1 == s.last_peak &&
      b1 == s.last_bottom) {
    return;
  }
  // Events, times and levels are appended together and must stay the same length, as readers pair
  // them by index.
  out.events.push_back(PbTrendEvent{i12_to_datetime_str(bar.minute), bar.minute, std::max(h, l),
                                    s.wave_price, trend, static_cast<double>(peak_dir),
                                    static_cast<double>(bottom_dir), p1, b1, s.wave_down});
  out.times.push_back(bar.time);
  out.levels.push_back(level);
  s.last_trend = trend;
  s.last_peak = p1;
  s.last_bottom = b1;
  s.last_peak_dir = peak_dir;
  s.last_bottom_dir = bottom_dir;
  s.last_wave = wave;
}

// Gives each parent the half-open index range of its minutes in one forward pass, so both inputs
// must be in ascending time. Minutes before the first parent or past the last one's bound fall in
// no range.
std::vector<std::pair<size_t, size_t>> build_parent_to_1m_ranges(std::span<const OhlcBar> parents,
                                                                 std::span<const OhlcBar> minutes) {
  std::vector<int64_t> starts;
  starts.reserve(parents.size());
  for (const OhlcBar& bar : parents) starts.push_back(ct::to_unix_seconds(bar.datetime));
  std::vector<std::pair<size_t, size_t>> ranges;
  ranges.reserve(parents.size());
  size_t j = 0;
  const auto second_of = [&minutes](size_t k) { return ct::to_unix_seconds(minutes[k].datetime); };
  for (size_t i = 0; i < starts.size(); ++i) {
    while (j < minutes.size() && second_of(j) < starts[i]) ++j;
    // A parent ends where the next begins. The last one borrows the distance to its predecessor:
    // with starts at 09:00 and 10:00, it ends at 11:00.
    const int64_t bound = i + 1 < starts.size() ? starts[i + 1]
                          : i > 0               ? starts[i] + (starts[i] - starts[i - 1])
                                                : starts[i] + kSingleParentSeconds;
    size_t end = j;
    while (end < minutes.size() && second_of(end) < bound) ++end;
    ranges.emplace_back(j, end);
    j = end;
  }
  return ranges;
}

// Unlike the minute ranges, this leaves no second out: those before the first parent go to parent
// 0, and those after the last start stay with the last parent however late they are.
std::vector<size_t> build_parent_of_1s(std::span<const OhlcBar> parents,
                                       std::span<const Bar1s> seconds) {
  std::vector<int64_t> starts;
  starts.reserve(parents.size());
  for (const OhlcBar& bar : parents) {
    // Starts are converted to the packed form of datetime_i so that the two can be compared
    // directly.
    starts.push_back(bars_1s::utc_ts_to_datetime_i14(ct::to_unix_seconds(bar.datetime)));
  }
  std::vector<size_t> owner(seconds.size(), 0);
  size_t p = 0;
  for (size_t i = 0; i < seconds.size(); ++i) {
    while (p + 1 < starts.size() && starts[p + 1] <= seconds[i].datetime_i) ++p;
    owner[i] = p;
  }
  return owner;
}

bool parent_1s_safe(size_t start, size_t end, std::span<const OhlcBar> minutes,
                    std::span<const Bar1s> seconds) {
  if (start >= end || end > minutes.size()) return false;
  // Only the slice is converted, so the indexes passed on restart at 0.
  const MinuteColumns columns = minute_columns(minutes.subspan(start, end - start));
  return minutes_match_seconds(0, end - start, columns, seconds);
}

std::vector<PbTrendEvent> build_pb_trend_events(std::span<const OhlcBar> parents,
                                                std::span<const OhlcBar> minutes,
                                                uint64_t pb_length) {
  std::vector<PbTrendEvent> events;
  if (no_events(parents, minutes.size(), pb_length)) return events;
  const PbStepContext ctx = make_step_context(parents, pb_length);
  const MinuteColumns columns = minute_columns(minutes);
  // Minutes outside every parent's range count as parent 0.
  std::vector<size_t> owner(minutes.size(), 0);
  // Marks the first minute of each non-empty range. The hybrid builder raises its flag only once;
  // both work, because the step also opens a parent when the index changes.
  std::vector<bool> starts_parent(minutes.size(), false);
  const auto ranges = build_parent_to_1m_ranges(parents, minutes);
  for (size_t p = 0; p < ranges.size(); ++p) {
    const auto [start, end] = ranges[p];
    for (size_t j = start; j < end; ++j) owner[j] = p;
    if (start < end) starts_parent[start] = true;
  }
  PbTrendEventsWithLevels out;
  PbStepState state;
  for (size_t j = 0; j < minutes.size(); ++j) {
    pb_trend_step(state, ctx,
                  {owner[j], starts_parent[j], columns.high[j], columns.low[j], columns.minute[j],
                   platform::packed_time::i14_of_minute(columns.minute[j])},
                  out);
  }
  return std::move(out.events);
}

// Walks the parents in order, taking seconds where they reproduce the minutes and minutes
// elsewhere, with one state across both. A minute outside the ranges is not stepped here, whereas
// build_pb_trend_events counts it as parent 0.
PbTrendEventsWithLevels build_pb_trend_events_hybrid_with_levels(std::span<const OhlcBar> parents,
                                                                 std::span<const OhlcBar> minutes,
                                                                 std::span<const Bar1s> seconds,
                                                                 uint64_t pb_length) {
  PbTrendEventsWithLevels out;
  if (no_events(parents, minutes.size(), pb_length)) return out;
  const PbStepContext ctx = make_step_context(parents, pb_length);
  const MinuteColumns columns = minute_columns(minutes);
  const auto ranges = build_parent_to_1m_ranges(parents, minutes);
  const auto second_ranges = parent_1s_ranges(parents, seconds);
  PbStepState state;
  // Stays true until a sub-bar has really been stepped, so leading parents without data do not use
  // it up.
  bool first = true;
  for (size_t p = 0; p < parents.size(); ++p) {
    const auto [start, end] = ranges[p];
    // A parent with no minutes also lands here, and its loop then does nothing.
    if (seconds.empty() || !minutes_match_seconds(start, end, columns, seconds)) {
      for (size_t j = start; j < end; ++j) {
        pb_trend_step(state, ctx,
                      {p, first, columns.high[j], columns.low[j], columns.minute[j],
                       platform::packed_time::i14_of_minute(columns.minute[j])},
                      out);
        first = false;
      }
      continue;
    }
    const auto [from, to] = second_ranges[p];
    for (size_t k = from; k < to; ++k) {
      const Bar1s& b = seconds[k];
      pb_trend_step(
          state, ctx,
          {p, first, b.high, b.low, platform::packed_time::minute_of_i14(b.datetime_i), b.datetime_i},
          out);
      first = false;
    }
  }
  return out;
}

TimedPbTrendEvents build_pb_trend_events_hybrid(std::span<const OhlcBar> parents,
                                                std::span<const OhlcBar> minutes,
                                                std::span<const Bar1s> seconds,
                                                uint64_t pb_length) {
  PbTrendEventsWithLevels all =
      build_pb_trend_events_hybrid_with_levels(parents, minutes, seconds, pb_length);
  return {std::move(all.events), std::move(all.times)};
}

// Uses the seconds as they are, with no comparison against minutes.
TimedPbTrendEvents build_pb_trend_events_1s(std::span<const OhlcBar> parents,
                                            std::span<const Bar1s> seconds, uint64_t pb_length) {
  if (no_events(parents, seconds.size(), pb_length)) return {};
  const PbStepContext ctx = make_step_context(parents, pb_length);
  const std::vector<size_t> owner = build_parent_of_1s(parents, seconds);
  PbTrendEventsWithLevels out;
  PbStepState state;
  for (size_t k = 0; k < seconds.size(); ++k) {
    const Bar1s& b = seconds[k];
    pb_trend_step(state, ctx,
                  {owner[k], k == 0, b.high, b.low,
                   platform::packed_time::minute_of_i14(b.datetime_i), b.datetime_i},
                  out);
  }
  return {std::move(out.events), std::move(out.times)};
}

// Finds the last event at or before the cut-off by bisection, so the events, or the times when
// used, must be ascending.
std::optional<size_t> pb_trend_cutoff_index(std::span<const PbTrendEvent> events,
                                            std::optional<std::span<const int64_t>> times,
                                            int64_t cutoff_minute, bool use_times,
                                            int64_t cutoff_time) {
  if (events.empty()) return std::nullopt;
  size_t after = 0;  // events at or before the cut-off
  // Times that are absent or differ in length cannot be paired with the events; the minute
  // comparison then takes over and admits events from the whole cut-off minute.
  if (use_times && times && times->size() == events.size()) {
    // With times 10, 20, 20, 30 and a cut-off of 20, `after` is 3 and the result is index 2, the
    // later of the equal pair.
    after = static_cast<size_t>(std::upper_bound(times->begin(), times->end(), cutoff_time) -
                                times->begin());
  } else {
    after = static_cast<size_t>(std::partition_point(events.begin(), events.end(),
                                                     [cutoff_minute](const PbTrendEvent& e) {
                                                       return e.datetime_i <= cutoff_minute;
                                                     }) -
                                events.begin());
  }
  if (after == 0) return std::nullopt;
  return after - 1;
}

// Returns the first minute in [from, to) that goes strictly beyond the level; touching it is no
// break. The price reported is the bar's low or high, not the level. `to` may exceed the series,
// and an empty range gives nothing.
std::optional<BreakAt> find_break_1m(std::span<const OhlcBar> minutes, size_t from, size_t to,
                                     bool downward, double level) {
  to = std::min(to, minutes.size());
  for (size_t j = from; j < to; ++j) {
    const double price = dec::to_f64_or_zero(downward ? minutes[j].low : minutes[j].high);
    if (downward ? price < level : price > level) {
      return BreakAt{format_datetime(minutes[j]), dt_jst_to_i12(jst_of(minutes[j])), price};
    }
  }
  return std::nullopt;
}

std::string format_datetime(const OhlcBar& bar) {
  return ct::format_date_time_minute(jst_of(bar));
}

int64_t dt_jst_to_i12(const platform::civil_time::DateTime& jst) {
  return platform::packed_time::i12_of_jst(jst);
}

std::string i12_to_datetime_str(int64_t i12) {
  return platform::packed_time::minute_text_i12(i12);
}

}  // namespace zu225_vavivavu::engine::indicators::mtf_pb_events
