/*
 * Keeps indicator values current one bar at a time, from running state instead of a recomputed
 * history. Committing a finished bar folds it into sums, averages and rings and returns the values
 * at that bar; peeking does the same on a copy, so a bar still forming leaves no trace. The chunk
 * function joins the two: it commits the parent bars that time has passed, merges seconds into a
 * forming bar and peeks at it after each one. Each bar must be committed once and in time order,
 * since every later value builds on that state.
 */
#include "zu225_vavivavu/engine/indicators/live_value.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>

#include "zu225_vavivavu/models/condition_words.hpp"

namespace zu225_vavivavu::engine::indicators::live_value {

namespace {

namespace cw = models::condition_words;

// A capacity of 0 is allowed here because each push function in this file returns before touching
// a ring whose length is 0.
template <class T>
RecentRing<T> ring_of(uint64_t capacity) {
  return RecentRing<T>{capacity, {}, 0};
}

EmaLine ema_line(uint64_t period) {
  EmaLine line;
  line.period = period;
  // Period 0 gets a dummy weight so that ema_weight is not asked for it; EmaLine::push returns
  // before it would read the weight.
  line.weight = period == 0 ? 0.0 : ema_weight(period);
  return line;
}

SmaLine sma_line(uint64_t period) {
  return SmaLine{period, ring_of<double>(period), 0.0};
}
RsiLine rsi_line(uint64_t period) {
  RsiLine line;
  line.period = period;
  return line;
}
RciLine rci_line(uint64_t period) {
  return RciLine{period, ring_of<double>(period), {}, {}};
}

}  // namespace

// The running sum is carried bar to bar: add the newcomer, then take off the
// value that leaves, as the batch SMA does.
std::optional<double> push(SmaLine& line, double close) {
  if (line.period == 0) return std::nullopt;
  line.sum += close;
  // The ring hands back the value it drops once it is full. With period 3 and closes 1, 2, 3, 4
  // the sum is 6 at the third bar (mean 2), then 10 less the leaving 1, so 9 (mean 3).
  if (const std::optional<double> gone = line.window.push(close)) line.sum -= *gone;
  if (!line.window.full()) return std::nullopt;
  return mean_of_sum(line.sum, line.period);
}

// Wilder's RSI. The first close only serves as a reference, so a value needs period + 1 closes:
// with period 14 the first one appears at the 15th close.
std::optional<double> push(RsiLine& line, double close) {
  if (line.period == 0) return std::nullopt;
  if (!line.previous_close) {
    line.previous_close = close;
    return std::nullopt;
  }
  const double change = close - *line.previous_close;
  line.previous_close = close;
  ++line.changes;
  // Up to `period` changes are summed, and the last of them turns the sums into plain averages;
  // every later change moves those averages by one Wilder step. With period 2, changes 1 and 2
  // fill the sums, change 2 gives the first value and change 3 is the first step.
  if (line.changes <= line.period) {
    line.gain_sum += gain_of(change);
    line.loss_sum += loss_of(change);
    if (line.changes < line.period) return std::nullopt;
    line.average_gain = mean_of_sum(line.gain_sum, line.period);
    line.average_loss = mean_of_sum(line.loss_sum, line.period);
  } else {
    line.average_gain = wilder_step(line.average_gain, gain_of(change), line.period);
    line.average_loss = wilder_step(line.average_loss, loss_of(change), line.period);
  }
  return rsi_value(line.average_gain, line.average_loss);
}

// The window is copied out oldest first because the rank distance compares time order with price
// order. The copy is a member, cleared and refilled per bar, so its storage is reused.
std::optional<double> push(RciLine& line, double close) {
  if (line.period == 0) return std::nullopt;
  line.window.push(close);
  if (!line.window.full()) return std::nullopt;
  line.oldest_first.clear();
  line.window.for_each([&](double v) { line.oldest_first.push_back(v); });
  return rci_value(rci_rank_distance(line.oldest_first, line.ranked), line.period);
}

namespace {

std::optional<double> push(EmaLine& line, double close) {
  return line.push(close);
}

// Both lines take every close, whether or not the first has a value yet, so each warms up on its
// own period. Without a second line, line2 stays empty.
template <class Line>
LiveValues push_two(TwoLines<Line>& lines, double close) {
  LiveValues out;
  out.line1 = push(lines.first, close);
  if (lines.second) out.line2 = push(*lines.second, close);
  return out;
}

// Mean of a full ring summed oldest first from 0.0, as the batch smoothing
// sums a window.
double mean_of_ring(const RecentRing<double>& ring) {
  double sum = 0.0;
  ring.for_each([&](double v) { sum += v; });
  return mean_of_sum(sum, ring.capacity);
}

LiveValues commit_to(Sma& s, const LiveBar& bar) {
  return push_two(s, bar.close);
}
LiveValues commit_to(Ema& s, const LiveBar& bar) {
  return push_two(s, bar.close);
}
LiveValues commit_to(Rsi& s, const LiveBar& bar) {
  return push_two(s, bar.close);
}
LiveValues commit_to(Rci& s, const LiveBar& bar) {
  return push_two(s, bar.close);
}

// Both averages are pushed before the early return, so neither misses a bar while the other warms
// up. The signal line is fed only once both exist, and its own warm-up starts there: with periods
// 12, 26 and 9, line1 begins at bar 26, line2 and hist at bar 34.
LiveValues commit_to(Macd& s, const LiveBar& bar) {
  const std::optional<double> fast = s.fast.push(bar.close);
  const std::optional<double> slow = s.slow.push(bar.close);
  LiveValues out;
  if (!fast || !slow) return out;
  const double macd = *fast - *slow;
  out.line1 = macd;
  out.line2 = s.signal.push(macd);
  if (out.line2) out.hist = macd - *out.line2;
  return out;
}

LiveValues commit_to(Stc& s, const LiveBar& bar) {
  return push(s, bar.high, bar.low, bar.close);
}

LiveValues commit_to(Vwap& s, const LiveBar& bar) {
  return push(s, parse_session_from_datetime(bar.datetime), bar.high, bar.low, bar.close,
              bar.volume);
}

std::string period_name(std::string_view kind, uint64_t period) {
  return std::string(kind) + "(" + std::to_string(period) + ")";
}

template <class Line>
void name_two(const TwoLines<Line>& lines, std::string_view kind,
              std::array<std::optional<std::string>, 4>& names) {
  names[0] = period_name(kind, lines.first.period);
  if (lines.second) names[1] = period_name(kind, lines.second->period);
}

}  // namespace

// Three chained stages, each fed only when the one before has a value; a length of 0 ends the
// chain at that stage. With period 5 and smoothings 3 and 3, line1 begins at bar 5, line2 at bar 7
// and line3 at bar 9.
LiveValues push(Stc& s, double high, double low, double close) {
  LiveValues out;
  if (s.period == 0) return out;
  s.bars.push({high, low});
  if (!s.bars.full()) return out;
  // The extremes start at opposite infinities so that the first number met replaces them.
  double highest = -std::numeric_limits<double>::infinity();
  double lowest = std::numeric_limits<double>::infinity();
  s.bars.for_each([&](const std::array<double, 2>& hl) {
    highest = max_skip_nan(hl[0], highest);
    lowest = min_skip_nan(hl[1], lowest);
  });
  const double raw = stochastic_raw(close, highest, lowest);
  out.line1 = raw;
  if (s.smooth1 == 0) return out;
  s.raw_k.push(raw);
  if (!s.raw_k.full()) return out;
  const double d = mean_of_ring(s.raw_k);
  out.line2 = d;
  if (s.smooth2 == 0) return out;
  s.d.push(d);
  if (s.d.full()) out.line3 = mean_of_ring(s.d);
  return out;
}

// Bars with no phase or in the closed phase change nothing, not even `previous`, so a reset is
// judged between two trading bars across the gap. The last value is repeated for such bars, and is
// empty until a bar with volume has come.
LiveValues push(Vwap& s, std::optional<SessionPhase> phase, double high, double low, double close,
                double volume) {
  if (phase && *phase != SessionPhase::Closed) {
    // The sums are cleared before this bar is added, so the bar that starts a new run counts in
    // that run alone.
    if (s.previous && vwap_resets(s.reset, *s.previous, *phase)) {
      s.price_volume = 0.0;
      s.volume_total = 0.0;
    }
    // A bar without volume, even the first of a new run, shows the value
    // before it.
    if (volume > 0.0) {
      // Typical prices 100 and 103 with volumes 10 and 20 give (1000 + 2060) / 30 = 102.
      s.price_volume += typical_price(high, low, close) * volume;
      s.volume_total += volume;
      if (s.volume_total > 0.0) s.last = s.price_volume / s.volume_total;
    }
    s.previous = phase;
  }
  LiveValues out;
  out.line1 = s.last;
  return out;
}

// The average is seeded with the plain mean of the first `period` inputs and stepped by weight
// afterwards. Inputs 1, 2, 3 with period 3 give nothing, nothing, then 2. `count` stops at
// `period`, and by then `value` is set, which the dereference below relies on.
std::optional<double> EmaLine::push(double x) {
  if (period == 0) return std::nullopt;
  if (count < period) {
    seed_sum += x;
    if (++count == period) value = mean_of_sum(seed_sum, period);
    return value;
  }
  value = ema_step(*value, x, weight);
  return value;
}

std::optional<LiveIndicator> LiveIndicator::try_new(const IndicatorCondition& condition,
                                                    uint32_t base_timeframe) {
  namespace ic = models::indicator_condition;
  return try_new(ic::compile(condition, ic::Defaults::Backtest), base_timeframe);
}

// Gives nothing for a condition on another timeframe than the base bars, or for a kind not listed
// below. A condition without a timeframe counts as one on the base bars.
std::optional<LiveIndicator> LiveIndicator::try_new(
    const models::indicator_condition::CompiledCondition& condition, uint32_t base_timeframe) {
  using Indicator = cw::IndicatorKind;
  if (condition.timeframe && *condition.timeframe != base_timeframe) return std::nullopt;
  const uint64_t period1 = condition.period1;
  const std::optional<uint64_t> period2 = condition.period2;
  const std::optional<Indicator> kind = condition.indicator;
  // Builds the one or two lines of an indicator from its line factory. The call inside decltype is
  // never run; it only yields the line type.
  const auto two = [&](auto make) {
    using Line = decltype(make(uint64_t{0}));
    TwoLines<Line> lines{make(period1), std::nullopt};
    if (period2) lines.second = make(*period2);
    return lines;
  };
  if (kind == Indicator::Sma) return LiveIndicator{Sma{two(sma_line)}};
  if (kind == Indicator::Ema) return LiveIndicator{Ema{two(ema_line)}};
  if (kind == Indicator::Rsi) return LiveIndicator{Rsi{two(rsi_line)}};
  if (kind == Indicator::Rci) return LiveIndicator{Rci{two(rci_line)}};
  if (kind == Indicator::Stc) {
    // The second period means something different per kind: a second line above, the first
    // smoothing here, the slow average for MACD.
    const uint64_t smooth1 = period2.value_or(cw::kStochasticDPeriod);
    const uint64_t smooth2 = condition.slowing;
    return LiveIndicator{Stc{period1, smooth1, smooth2, ring_of<std::array<double, 2>>(period1),
                             ring_of<double>(smooth1), ring_of<double>(smooth2)}};
  }
  if (kind == Indicator::Macd) {
    return LiveIndicator{Macd{ema_line(period1), ema_line(period2.value_or(cw::kMacdSlowPeriod)),
                              ema_line(condition.signal_period)}};
  }
  if (kind == Indicator::Vwap) {
    Vwap v;
    v.reset_text = condition.vwap_reset;
    v.reset = vwap_reset_of(v.reset_text);
    return LiveIndicator{std::move(v)};
  }
  return std::nullopt;
}

// The slots follow the value fields: line1, line2, line3, hist. MACD therefore leaves slot 2 empty
// and puts its histogram in slot 3.
std::array<std::optional<std::string>, 4> LiveIndicator::line_names() const {
  std::array<std::optional<std::string>, 4> names;
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, Sma>) {
          name_two(s, "SMA", names);
        } else if constexpr (std::is_same_v<S, Ema>) {
          name_two(s, "EMA", names);
        } else if constexpr (std::is_same_v<S, Rsi>) {
          name_two(s, "RSI", names);
        } else if constexpr (std::is_same_v<S, Rci>) {
          name_two(s, "RCI", names);
        } else if constexpr (std::is_same_v<S, Macd>) {
          names[0] =
              "MACD(" + std::to_string(s.fast.period) + "," + std::to_string(s.slow.period) + ")";
          names[1] = period_name("Signal", s.signal.period);
          names[3] = "MACD Hist";
        } else if constexpr (std::is_same_v<S, Stc>) {
          names[0] = period_name("%K", s.period);
          names[1] = period_name("%D", s.smooth1);
          names[2] = period_name("Slow%D", s.smooth2);
        } else {
          names[0] = "VWAP";
        }
      },
      state);
  return names;
}

// Changes the state for good, so a repeated bar would be counted twice.
LiveValues LiveIndicator::commit(LiveBar bar) {
  return std::visit([&](auto& s) { return commit_to(s, bar); }, state);
}

// Copies the whole state, rings included, so the cost grows with the window lengths. Repeated
// peeks at one forming bar all start from the same committed state.
LiveValues LiveIndicator::peek(LiveBar bar) const {
  LiveIndicator copy = *this;
  return copy.commit(std::move(bar));
}

std::optional<LiveBar> FormingAgg::to_bar(std::string datetime) const {
  if (empty) return std::nullopt;
  return LiveBar{std::move(datetime), open, high, low, close, volume};
}

// Buckets are half open and their starts must ascend. With starts 100, 160, 220 and end 280, t =
// 160 and t = 219 give 1, while 99 and 280 give nothing.
std::optional<size_t> bucket_index_of(std::span<const int64_t> bucket_starts, int64_t end,
                                      int64_t t) {
  if (bucket_starts.empty() || t >= end || t < bucket_starts.front()) return std::nullopt;
  const auto after = std::upper_bound(bucket_starts.begin(), bucket_starts.end(), t);
  return static_cast<size_t>(after - bucket_starts.begin()) - 1;
}

// Walks back from `index` to the trading bar at which the current VWAP run began, or to 0 if no
// reset is met. An index past the end is taken as the last bar.
size_t vwap_origin_index(std::span<const std::string> datetimes, size_t index,
                         std::string_view reset_mode) {
  if (datetimes.empty()) return 0;
  const VwapReset mode = vwap_reset_of(reset_mode);
  std::optional<SessionPhase> later;
  size_t later_index = 0;
  // Counts down without wrapping below zero: for index 3, j starts at 4 and the body sees 3, 2, 1,
  // 0.
  for (size_t j = std::min(index, datetimes.size() - 1) + 1; j-- > 0;) {
    const std::optional<SessionPhase> phase = parse_session_from_datetime(datetimes[j]);
    if (!phase || *phase == SessionPhase::Closed) continue;
    if (later && *phase != *later && vwap_resets(mode, *phase, *later)) return later_index;
    later = phase;
    later_index = j;
  }
  return 0;
}

// Emits one entry per indicator and one forming bar for each second from emit_from on.
// `input.committed` must equal the number of parent bars the indicators already hold, or bars
// would be skipped or counted twice.
LiveChunkOut live_values_for_chunk(std::span<LiveIndicator> indicators,
                                   const LiveChunkInput& input) {
  LiveChunkOut out;
  out.values.resize(indicators.size());
  const size_t parents = std::min({input.datetimes.size(), input.highs.size(), input.lows.size(),
                                   input.closes.size(), input.volumes.size()});
  const std::optional<size_t> start_bucket =
      bucket_index_of(input.bucket_starts, input.end, input.start);
  uint64_t committed = input.committed;

  FormingAgg agg;
  std::optional<size_t> agg_bucket;
  // The high, low and volume of the second at `start`, which join only with
  // the next second of its bucket.
  struct HeldBack {
    double high;
    double low;
    double volume;
  };
  std::optional<HeldBack> held;

  // A second outside the buckets still takes its place in every output column, which keeps them
  // equally long.
  const auto emit_nothing = [&] {
    for (auto& v : out.values) v.push_back(LiveValues{});
    out.forming.push_back(std::nullopt);
  };

  for (const SubBar& s : input.seconds) {
    std::optional<size_t> bucket = bucket_index_of(input.bucket_starts, input.end, s.time);
    // A bucket without a parent-bar row (misaligned columns) is treated as
    // lying outside the buckets.
    if (bucket && *bucket >= parents) bucket.reset();
    if (!bucket) {
      if (s.time >= input.emit_from) emit_nothing();
      continue;
    }
    const size_t b = *bucket;
    // Parents before the current bucket enter with their finished columns, not with the aggregate.
    // With committed = 3 and b = 5, bars 3 and 4 are committed and bar 5 is only peeked at.
    for (; committed < b; ++committed) {
      const size_t i = static_cast<size_t>(committed);
      // There is no open column; no indicator reads it.
      const LiveBar bar{input.datetimes[i], 0.0, input.highs[i], input.lows[i], input.closes[i],
                        input.volumes[i]};
      for (LiveIndicator& indicator : indicators) indicator.commit(bar);
    }
    if (agg_bucket != b) {
      agg = FormingAgg{};
      agg_bucket = b;
      held.reset();
      if (b == start_bucket && !input.prefix.empty()) {
        agg.empty = false;
        agg.open = input.prefix.front().open;
        agg.high = input.prefix.front().high;
        agg.low = input.prefix.front().low;
        for (const SubBar& p : input.prefix) {
          agg.high = std::max(agg.high, p.high);
          agg.low = std::min(agg.low, p.low);
          agg.close = p.close;
          agg.volume += p.volume;
        }
      }
    }
    // These seconds belong to the part of the bucket the prefix stands for; adding them would
    // count their volume twice.
    if (b == start_bucket && s.time < input.start) continue;
    if (held) {
      agg.high = std::max(agg.high, held->high);
      agg.low = std::min(agg.low, held->low);
      agg.volume += held->volume;
      held.reset();
    }
    // At `start` only the open is known. A second with open 100, high 105, low 98 and volume 7
    // first shows as 100 throughout with no volume; the next second of the bucket brings in 105,
    // 98 and 7.
    const bool at_start = s.time == input.start;
    const double high = at_start ? s.open : s.high;
    const double low = at_start ? s.open : s.low;
    if (agg.empty) {
      agg.empty = false;
      agg.open = s.open;
      agg.high = high;
      agg.low = low;
    } else {
      agg.high = std::max(agg.high, high);
      agg.low = std::min(agg.low, low);
    }
    agg.close = at_start ? s.open : s.close;
    if (at_start) {
      held = HeldBack{s.high, s.low, s.volume};
    } else {
      agg.volume += s.volume;
    }
    // Earlier seconds are merged but not shown, so the first bar emitted is already built up.
    if (s.time < input.emit_from) continue;
    // The aggregate has taken at least this second, so to_bar has a value and the dereference
    // below holds.
    std::optional<LiveBar> forming = agg.to_bar(input.datetimes[b]);
    for (size_t k = 0; k < indicators.size(); ++k) {
      out.values[k].push_back(indicators[k].peek(*forming));
    }
    out.forming.push_back(std::move(forming));
  }
  return out;
}

}  // namespace zu225_vavivavu::engine::indicators::live_value
