/*
 * Trades the return after a break: closes beyond a watched level arm a side, and price coming back
 * through that level, shifted by the offset, fires it. The short side watches the upper level and
 * the long side the lower one, each with its own state that lives on from bar to bar. On each bar
 * the detector first drops states whose levels no longer hold and then moves each side by at most
 * one step. The batch function feeds it the bars in order, pairing each bar with the level row
 * before it, and can record a trace.
 */
#include "zu225_vavivavu/engine/signal/pullback_detector.hpp"

#include <cmath>

#include "contract.hpp"

namespace zu225_vavivavu::engine::signal::pullback_detector {

namespace {

using Kind = PullbackSideState::Kind;

constexpr const char* kWhere = "pullback_detector";

// A missing window and an empty one both give an empty span, which makes step_side fall back to
// the bar's own close.
std::span<const double> window_closes(const std::optional<InnerCloseWindow>& window) {
  if (!window) return {};
  if (window->start > window->end || window->end > window->closes.size()) {
    contract::breach("pullback_detector: inner close range [%zu, %zu) outside %zu closes",
                     window->start, window->end, window->closes.size());
  }
  return window->closes.subspan(window->start, window->end - window->start);
}

// `beyond(x, level)` is true for a close on the watched side of the level:
// above the upper level, below the lower one.
template <class Beyond>
PullbackSideState count_closes(uint64_t run, double level, std::span<const double> closes,
                               uint64_t confirm_bars, Beyond beyond) {
  // Only an unbroken run counts. With three confirmations needed and a carried run of 1, the
  // closes pass, fail, pass leave a run of 1. Once the run is long enough the side is armed and
  // the remaining closes are not looked at.
  for (const double c : closes) {
    if (!beyond(c, level)) {
      run = 0;
      continue;
    }
    if (++run >= confirm_bars) return PullbackSideState::armed(level);
  }
  return run > 0 ? PullbackSideState::counting(run, level) : PullbackSideState::idle();
}

// One side's step for one bar. For the short side `beyond` is "above" and
// `returned` is "below"; the long side mirrors both, and `sign` turns the
// offset to its side (-1 short, +1 long).
template <class Beyond>
std::optional<double> step_side(PullbackSideState& side, std::optional<double> watched,
                                double start_price, double return_price, double open, double close,
                                std::span<const double> inner, const PullbackRtDetector& d,
                                SignalDirection direction, Beyond beyond, double& level_out) {
  // Losing the watched level drops even an armed side.
  if (!watched) {
    side = PullbackSideState::idle();
    return std::nullopt;
  }
  const bool has_inner = !inner.empty();
  switch (side.kind) {
    case Kind::Idle: {
      // The start price is the bar's extreme on the watched side, its high for shorts and its low
      // for longs. A bar that never got past the level cannot start a run.
      if (!beyond(start_price, *watched)) return std::nullopt;
      // Inner closes can supply several confirmations within one bar, while the bar's close
      // supplies one at most.
      if (has_inner) {
        side = count_closes(0, *watched, inner, d.confirm_bars, beyond);
      } else if (beyond(close, *watched)) {
        side = d.confirm_bars >= 2 ? PullbackSideState::counting(1, *watched)
                                   : PullbackSideState::armed(*watched);
      }
      // The bar that arms a side cannot also fire it; the return is looked for from the next bar
      // on.
      return std::nullopt;
    }
    // Compares with the level stored when the run began, not with the one passed in, so a small
    // move that survived the resets does not shift the count.
    case Kind::Counting: {
      if (has_inner) {
        side = count_closes(side.count, side.level, inner, d.confirm_bars, beyond);
      } else if (beyond(close, side.level)) {
        const uint64_t count = side.count + 1;
        side = count >= d.confirm_bars ? PullbackSideState::armed(side.level)
                                       : PullbackSideState::counting(count, side.level);
      } else {
        side = PullbackSideState::idle();
      }
      return std::nullopt;
    }
    // For a short armed at 100 with offset 2, the target is 98: a low of 98 keeps waiting and a
    // low of 97.5 fires. The long side adds the offset and tests the high.
    case Kind::Armed: {
      const bool is_long = direction == SignalDirection::Long;
      const double target = is_long ? side.level + d.offset : side.level - d.offset;
      // The return is the price coming back through the target: the mirror
      // of "beyond", strictly.
      const bool returned = is_long ? return_price > target : return_price < target;
      if (!returned) return std::nullopt;
      // Firing uses up the state, so another signal on this side needs a new break and a new
      // count.
      side = PullbackSideState::idle();
      level_out = target;
      return trigger_price(direction, target, open, d.tick_size);
    }
  }
  return std::nullopt;
}

// For an armed side, `count` holds the level instead of a number of closes. Fields not written
// here keep what the caller passed in; the rows are copies of the row before, so an idle side goes
// on showing its last count and level.
void show_side(const PullbackSideState& side, uint64_t confirm_bars, uint64_t& state,
               std::variant<uint64_t, double>& count, uint64_t& remaining, double& level) {
  state = static_cast<uint64_t>(side.kind);
  if (side.kind == Kind::Counting) {
    count = side.count;
    remaining = confirm_bars > side.count ? confirm_bars - side.count : 0;
    level = side.level;
  } else if (side.kind == Kind::Armed) {
    count = side.level;
  }
}

}  // namespace

void PullbackRtDetector::sync_states_for_bar(uint64_t bar_index, std::optional<double> upper,
                                             std::optional<double> lower) {
  // On the reset bar both sides start afresh, whatever the levels are.
  if (bar_index == reset_bar_index) {
    short_side = PullbackSideState::idle();
    long_side = PullbackSideState::idle();
  } else {
    // The opposite level has passed the watched one: the range it watched
    // no longer exists.
    if (short_side.kind != Kind::Idle && lower && *lower > short_side.level) {
      short_side = PullbackSideState::idle();
    }
    // For example, a long side watching 100 is dropped once the upper level falls to 99.
    if (long_side.kind != Kind::Idle && upper && *upper < long_side.level) {
      long_side = PullbackSideState::idle();
    }
  }
  // The watched level itself has moved: its confirmations no longer hold,
  // unless the watch waits for the level as it stood at the break.
  if (moved_level == MovedLevel::Kept) return;
  // With a tick of 0.5, a level going from 100 to 100.2 keeps the state, while one going to 100.5
  // clears it.
  const double half_tick = tick_size / 2.0;
  if (short_side.kind != Kind::Idle && upper && std::abs(*upper - short_side.level) > half_tick) {
    short_side = PullbackSideState::idle();
  }
  if (long_side.kind != Kind::Idle && lower && std::abs(*lower - long_side.level) > half_tick) {
    long_side = PullbackSideState::idle();
  }
}

// Bar 0 changes nothing. From bar 1 on, the resets must come before the steps, or a side could
// fire on a level that is already gone. Both sides are stepped on every such bar, so one bar can
// give both triggers.
PullbackBarResult PullbackRtDetector::on_confirmed_bar(
    const ConfirmedBar& bar, std::optional<double> upper, std::optional<double> lower,
    std::optional<InnerCloseWindow> inner_closes) {
  const auto [bar_index, high, low, open, close] = bar;
  PullbackBarResult result;
  if (bar_index == 0) return result;
  const std::span<const double> inner = window_closes(inner_closes);
  sync_states_for_bar(bar_index, upper, lower);

  // Shared by both sides: each firing step writes its own target before it is read.
  double level = 0.0;
  const auto above = [](double x, double l) { return x > l; };
  const auto below = [](double x, double l) { return x < l; };
  if (const std::optional<double> trigger =
          step_side(short_side, upper, high, low, open, close, inner, *this, SignalDirection::Short,
                    above, level)) {
    result.short_trigger = trigger;
    result.short_level = level;
  }
  // High and low swap roles against the short side: the low starts the break and the high makes
  // the return.
  if (const std::optional<double> trigger =
          step_side(long_side, lower, low, high, open, close, inner, *this, SignalDirection::Long,
                    below, level)) {
    result.long_trigger = trigger;
    result.long_level = level;
  }
  return result;
}

std::vector<EntrySignal> detect_pullback_signals(const bar_columns::PriceColumns& prices,
                                                 const PullbackSettings& settings,
                                                 std::vector<PullbackBarTrace>* trace) {
  const auto [highs, lows, opens, closes] = prices;
  const auto [upper, lower, confirm_bars, offset, tick_size, inner_closes, reset_bar_index,
              moved_level] = settings;
  const size_t n = highs.size();
  contract::require_length(kWhere, lows.size(), n, "lows");
  contract::require_length(kWhere, opens.size(), n, "opens");
  contract::require_length(kWhere, closes.size(), n, "closes");
  std::vector<EntrySignal> signals;
  if (n == 0) return signals;
  // The first bar has no level row, so its trace row carries only prices. It must exist because
  // later rows are copied from the last one.
  if (trace) {
    PullbackBarTrace row;
    row.high = highs[0];
    row.low = lows[0];
    row.close = closes[0];
    trace->push_back(row);
  }
  if (n < 2) return signals;
  // Level row i - 1 serves bar i, hence one row fewer than there are bars.
  contract::require_length(kWhere, upper.size(), n - 1, "upper");
  contract::require_length(kWhere, lower.size(), n - 1, "lower");

  PullbackRtDetector detector{};
  detector.confirm_bars = confirm_bars;
  detector.offset = offset;
  detector.tick_size = tick_size;
  detector.reset_bar_index = reset_bar_index;
  detector.moved_level = moved_level;
  for (size_t i = 1; i < n; ++i) {
    const std::optional<double> up = upper[i - 1];
    const std::optional<double> down = lower[i - 1];
    std::optional<InnerCloseWindow> window;
    if (inner_closes) {
      // Bars past the end of bar_ranges keep the empty range [0, 0) and are judged by their own
      // close.
      window = InnerCloseWindow{inner_closes->closes, 0, 0};
      if (i < inner_closes->bar_ranges.size()) {
        window->start = inner_closes->bar_ranges[i].first;
        window->end = inner_closes->bar_ranges[i].second;
      }
    }
    PullbackBarTrace* row = nullptr;
    if (trace) {
      // The resets are idempotent, so applying them here for the row leaves
      // the bar's own processing unchanged.
      detector.sync_states_for_bar(i, up, down);
      PullbackBarTrace next = trace->back();
      next.upper = up;
      next.lower = down;
      // Shown after the resets but before the bar's own step, so a row tells the state the bar
      // began with, next to the signals it ended with.
      show_side(detector.long_side, confirm_bars, next.long_state, next.long_count,
                next.long_remaining, next.long_level);
      show_side(detector.short_side, confirm_bars, next.short_state, next.short_count,
                next.short_remaining, next.short_level);
      next.signals.clear();
      next.bar_index = i;
      next.high = highs[i];
      next.low = lows[i];
      next.close = closes[i];
      trace->push_back(std::move(next));
      // Stays valid for the rest of this pass, since the trace grows again only on the next bar.
      row = &trace->back();
    }
    const PullbackBarResult bar =
        detector.on_confirmed_bar({i, highs[i], lows[i], opens[i], closes[i]}, up, down, window);
    // When both sides fire on one bar, the short comes first in the list. The level stored with a
    // signal is the target, offset included, not the watched level itself.
    if (bar.short_trigger) {
      signals.push_back({i, *bar.short_trigger, highs[i], lows[i], *bar.short_level,
                         SignalDirection::Short, false});
      if (row) row->signals.push_back(SignalDirection::Short);
    }
    if (bar.long_trigger) {
      signals.push_back(
          {i, *bar.long_trigger, highs[i], lows[i], *bar.long_level, SignalDirection::Long, false});
      if (row) row->signals.push_back(SignalDirection::Long);
    }
  }
  return signals;
}

}  // namespace zu225_vavivavu::engine::signal::pullback_detector
