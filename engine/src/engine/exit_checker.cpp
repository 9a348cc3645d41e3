#include "zu225_vavivavu/engine/exit_checker.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "zu225_vavivavu/engine/intrabar.hpp"

namespace zu225_vavivavu::engine::exit_checker {

using platform::result::fail;

namespace {

constexpr std::string_view kStopLoss = "stop_loss";
constexpr std::string_view kSignalBarStop = "signal_bar_stop";

// round(price / tick) * tick with halves away from zero, as the rest of the
// engine rounds, but without the library call std::round is on this
// target: the target is rounded again on every minute checked. Exact for
// every double: a quotient of 2^52 or more is whole already, and infinities
// and NaN pass through as std::round passes them.
double round_to_tick(double price, double tick) {
  constexpr double kWhole = 4503599627370496.0;  // 2^52
  const double x = price / tick;
  if (!(std::fabs(x) < kWhole)) return x * tick;
  const double toward_zero = static_cast<double>(static_cast<int64_t>(x));
  const double fraction = x - toward_zero;  // exact
  double whole = toward_zero;
  if (fraction >= 0.5) {
    whole += 1.0;
  } else if (fraction <= -0.5) {
    whole -= 1.0;
  }
  return std::copysign(whole, x) * tick;
}

// A sound file holds at most 60 seconds a minute; a few more fit before a
// broken one has to go to the heap.
constexpr uint64_t kSecondsOnStack = 64;

std::optional<double> target_price(bool is_long, double entry_price,
                                   const TradeExitParams& params) {
  if (!params.target_profit) return std::nullopt;
  const double distance = *params.target_profit;
  return round_to_tick(is_long ? entry_price + distance : entry_price - distance, params.mintick);
}

bool trailing_configured(const TradeExitParams& params) {
  return params.trailing_start.has_value() && params.trailing_offset.has_value();
}

// max() that ignores a NaN on either side, as the excursions need: a stored
// value that is no number gives way to the bar's. Written out rather than
// with std::fmax, which is a library call on the per-minute path.
double max_of_numbers(double a, double b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? b : a;
}

double favourable_move(bool is_long, double entry_price, double price) {
  return is_long ? price - entry_price : entry_price - price;
}

double adverse_move(bool is_long, double entry_price, double price) {
  return is_long ? entry_price - price : price - entry_price;
}

// The bar's best and worst moves: a long's high and low, a short's low and
// high.
double favourable_extreme(bool is_long, double entry_price, double high, double low) {
  return favourable_move(is_long, entry_price, is_long ? high : low);
}

double adverse_extreme(bool is_long, double entry_price, double high, double low) {
  return adverse_move(is_long, entry_price, is_long ? low : high);
}

// The trailing stop's level after the best move `max_profit`.
double trailing_level(bool is_long, double entry_price, double max_profit, double offset) {
  return is_long ? entry_price + max_profit - offset : entry_price - max_profit + offset;
}

// One tick beyond the band, against the position.
double band_break_price(bool is_long, double band, double tick) {
  return round_to_tick(is_long ? band - tick : band + tick, tick);
}

int32_t hhmm_of(uint16_t minute_of_day) {
  return static_cast<int32_t>(minute_of_day / 60) * 100 + minute_of_day % 60;
}

std::string_view side_of(bool is_long) {
  return is_long ? "long" : "short";
}

// Hands `walk` the seconds of `minute` and returns its answer; nothing when
// the minute has none or cannot be named (the check then stays on the
// minute). The seconds are decoded into a buffer on the stack.
template <class Walk>
[[gnu::noinline]] std::optional<std::optional<ExitResult>> over_seconds(const Bars1sSource& source,
                                                                        int64_t minute,
                                                                        Walk&& walk) {
  const auto range = source.minute_range(minute);
  if (!range || range->first == range->second) return std::nullopt;
  const auto [first, last] = *range;
  const uint64_t n = last - first;
  if (n <= kSecondsOnStack) {
    std::array<Bar1s, kSecondsOnStack> seconds;
    for (uint64_t i = 0; i < n; ++i) seconds[i] = source.read_bar(first + i);
    return std::optional<std::optional<ExitResult>>(
        std::in_place, walk(std::span<const Bar1s>(seconds.data(), static_cast<size_t>(n))));
  }
  std::vector<Bar1s> seconds;
  seconds.reserve(static_cast<size_t>(n));
  for (uint64_t i = first; i < last; ++i) seconds.push_back(source.read_bar(i));
  return std::optional<std::optional<ExitResult>>(std::in_place,
                                                  walk(std::span<const Bar1s>(seconds)));
}

// Records the excursion of an exit at `price` and builds the result.
ExitResult exit_at(ExitChecker& checker, bool is_long, double entry_price, std::string_view reason,
                   double price, std::string_view datetime, int64_t datetime_i, uint64_t bar_index,
                   bool from_1s) {
  checker.max_profit =
      max_of_numbers(checker.max_profit, favourable_move(is_long, entry_price, price));
  checker.max_adverse =
      max_of_numbers(checker.max_adverse, adverse_move(is_long, entry_price, price));
  ExitResult result;
  result.reason = reason;
  result.datetime = datetime;
  result.price = price;
  result.datetime_i = datetime_i;
  result.bar_index = bar_index;
  result.target_reached = reason == "target" || reason == "trailing";
  result.from_1s = from_1s;
  return result;
}

}  // namespace

void ExitChecker::reset() {
  computed_stop.reset();
  stop_reason = kStopLoss;
  max_profit = 0.0;
  max_adverse = 0.0;
  trailing_just_activated = false;
  trailing_active = false;
}

void ExitChecker::init_params(const TradeExitParams& params) {
  time_of_day_exit_hhmm.reset();
  if (params.time_of_day_exit) {
    time_of_day_exit_hhmm = intrabar::time_text_to_hhmm(*params.time_of_day_exit);
  }
}

void ExitChecker::set_computed_stop(bool is_long, double entry_price, const TradeExitParams& params,
                                    std::optional<std::pair<double, double>> signal_bar) {
  std::optional<double> fixed;
  if (params.stop_loss) {
    const double sl = *params.stop_loss;
    fixed = round_to_tick(is_long ? entry_price - sl : entry_price + sl, params.mintick);
  }
  std::optional<double> from_signal_bar;
  if (params.signal_bar_stop_offset && signal_bar) {
    const double offset = *params.signal_bar_stop_offset;
    from_signal_bar = is_long ? signal_bar->second - offset : signal_bar->first + offset;
  }
  if (fixed && from_signal_bar) {
    const bool tighter = is_long ? *from_signal_bar >= *fixed : *from_signal_bar <= *fixed;
    computed_stop = tighter ? from_signal_bar : fixed;
    stop_reason = tighter ? kSignalBarStop : kStopLoss;
  } else if (fixed || from_signal_bar) {
    computed_stop = fixed ? fixed : from_signal_bar;
    // A fixed stop configured beside a signal-bar stop keeps the signal-bar
    // reason when only the signal bar is missing.
    const bool fixed_only = params.stop_loss && !params.signal_bar_stop_offset;
    stop_reason = fixed_only ? kStopLoss : kSignalBarStop;
  } else {
    computed_stop.reset();
    stop_reason = kStopLoss;
  }
}

namespace {

/// An exit decided by one of the checks, made into a result by the caller.
struct Decision {
  /// "time_boundary", "gap_open" or "intrabar".
  std::string_view source;
  std::string_view reason;
  double price = 0.0;
};

/// The levels one check of a minute reads.
struct Levels {
  std::optional<double> target;
  std::optional<double> stop;
  const std::optional<double>& exit_band;
  bool trailing = false;
};

/// The trace's record of a decided exit, with the checker's state then.
void trace_exit_decided(const ExitChecker& c, bool is_long, double entry_price,
                        const ExitCheckBar& bar, const Levels& levels, std::string_view source,
                        const ExitResult& result, double price) {
  ExitDecidedEvent event;
  event.dt = bar.datetime;
  event.side = side_of(is_long);
  event.source = source;
  event.reason = result.reason;
  event.entry_price = entry_price;
  event.exit_price = price;
  event.open = bar.open;
  event.high = bar.high;
  event.low = bar.low;
  event.close = bar.close;
  event.target = levels.target;
  event.stop = levels.stop;
  event.exit_band = levels.exit_band;
  event.trailing_active = c.trailing_active;
  event.trailing_just_activated = c.trailing_just_activated;
  event.max_profit = c.max_profit;
  event.max_adverse = c.max_adverse;
  c.trace->exit_decided(event);
}

/// A gap through a level fills at the open: target, exit band, stop, then
/// an active trailing stop.
std::optional<Decision> gap_at_open(const ExitChecker& c, bool is_long, double entry_price,
                                    const ExitCheckBar& bar, const Levels& l,
                                    bool skip_trailing_open_test, const TradeExitParams& params) {
  if (l.target && (is_long ? bar.open >= *l.target : bar.open <= *l.target)) {
    return Decision{"gap_open", "target", bar.open};
  }
  if (l.exit_band && (is_long ? *l.exit_band > bar.open : bar.open > *l.exit_band)) {
    return Decision{"gap_open", "hlband_reverse", bar.open};
  }
  if (l.stop && (is_long ? bar.open <= *l.stop : bar.open >= *l.stop)) {
    return Decision{"gap_open", c.stop_reason, bar.open};
  }
  if (!skip_trailing_open_test && l.trailing && c.trailing_active) {
    const double level =
        trailing_level(is_long, entry_price, c.max_profit, *params.trailing_offset);
    if (is_long ? bar.open <= level : bar.open >= level) {
      return Decision{"gap_open", "trailing", bar.open};
    }
  }
  return std::nullopt;
}

/// Whether the order of events inside the minute matters: two levels
/// touched, or the trailing stop in play.
bool needs_seconds(const ExitChecker& c, bool is_long, double entry_price, const ExitCheckBar& bar,
                   const Levels& l, const std::optional<double>& reverse_level,
                   const TradeExitParams& params) {
  const int touched =
      int{l.target && (is_long ? bar.high >= *l.target : bar.low <= *l.target)} +
      int{l.stop && (is_long ? bar.low <= *l.stop : bar.high >= *l.stop)} +
      int{l.exit_band && (is_long ? bar.low < *l.exit_band : bar.high > *l.exit_band)} +
      int{reverse_level && (is_long ? bar.low <= *reverse_level : bar.high >= *reverse_level)};
  const bool trailing_involved =
      l.trailing &&
      (c.trailing_active || c.trailing_just_activated ||
       max_of_numbers(c.max_profit, favourable_extreme(is_long, entry_price, bar.high, bar.low)) >=
           *params.trailing_start);
  return touched >= 2 || trailing_involved;
}

/// The bar's extremes; the target is taken to come first. The exit band
/// counts only on a regular minute.
std::optional<Decision> at_extremes(const ExitChecker& c, bool is_long, const ExitCheckBar& bar,
                                    const Levels& l, bool regular, const TradeExitParams& params) {
  if (l.target && (is_long ? bar.high >= *l.target : bar.low <= *l.target)) {
    return Decision{"intrabar", "target", *l.target};
  }
  if (regular && l.exit_band && (is_long ? bar.low < *l.exit_band : bar.high > *l.exit_band)) {
    return Decision{"intrabar", "hlband_reverse",
                    band_break_price(is_long, *l.exit_band, params.mintick)};
  }
  if (l.stop && (is_long ? bar.low <= *l.stop : bar.high >= *l.stop)) {
    return Decision{"intrabar", c.stop_reason, *l.stop};
  }
  return std::nullopt;
}

}  // namespace

std::optional<ExitResult> ExitChecker::check_1m(bool is_long, double entry_price,
                                                const ExitCheckBar& bar, ExitCheckKind kind,
                                                const TradeExitParams& params, uint64_t bar_index,
                                                const std::optional<double>& exit_band,
                                                const Bars1sSource* source,
                                                const std::optional<size_t>& entry_second_index,
                                                const std::optional<double>& reverse_level) {
  return check_1m_with_kind(is_long, entry_price, bar, kind, false, params, bar_index, exit_band,
                            source, entry_second_index, reverse_level);
}

std::optional<ExitResult> ExitChecker::check_1m_with_kind(
    bool is_long, double entry_price, const ExitCheckBar& bar, ExitCheckKind kind,
    bool skip_trailing_open_test, const TradeExitParams& params, uint64_t bar_index,
    const std::optional<double>& exit_band, const Bars1sSource* source,
    const std::optional<size_t>& entry_second_index, const std::optional<double>& reverse_level) {
  const int32_t cur = hhmm_of(bar.minute_of_day);
  const std::optional<double> target = target_price(is_long, entry_price, params);
  const std::optional<double> stop = computed_stop;
  const bool trailing = trailing_configured(params);
  const bool regular = kind == ExitCheckKind::Regular;

  const Levels levels{target, stop, exit_band, trailing};
  const auto decide = [&](const Decision& d) {
    ExitResult result = exit_at(*this, is_long, entry_price, d.reason, d.price, bar.datetime,
                                bar.datetime_i, bar_index, false);
    if (trace != nullptr) {
      trace_exit_decided(*this, is_long, entry_price, bar, levels, d.source, result, d.price);
    }
    return std::optional<ExitResult>(std::move(result));
  };

  if (kind != ExitCheckKind::EntryParent) {
    if (trailing_just_activated) {
      trailing_just_activated = false;
      trailing_active = true;
      if (trace != nullptr) {
        trace->trailing_became_active(
            TrailingActiveEvent{bar.datetime, side_of(is_long), entry_price, max_profit});
      }
    }
    if (time_of_day_exit_hhmm) {
      const int32_t prev = last_1m_time_i;
      const int32_t tod = *time_of_day_exit_hhmm;
      // Past midnight, or into a new session day, the clock restarts: the
      // time is due when it was still ahead before, or is behind us now.
      const bool due = prev <= cur ? prev < tod && tod <= cur : prev < tod || cur >= tod;
      if (due) {
        last_1m_time_i = cur;
        return decide({"time_boundary", "time_of_day", bar.open});
      }
    }
  }

  if (kind == ExitCheckKind::EntryMinute) {
    std::optional<ExitResult> result;
    if (source != nullptr && entry_second_index) {
      const size_t entry_second = *entry_second_index;
      const auto walked = over_seconds(*source, bar.datetime_i, [&](std::span<const Bar1s> s) {
        // Only the seconds after the entry second; none left means no exit.
        const size_t start = entry_second < s.size() ? entry_second + 1 : s.size();
        return check_exit_with_1s(is_long, entry_price, s, start, params, bar_index, exit_band,
                                  reverse_level);
      });
      if (walked) result = *walked;
    }
    last_1m_time_i = cur;
    return result;
  }

  if (regular) {
    if (auto gap = gap_at_open(*this, is_long, entry_price, bar, levels, skip_trailing_open_test,
                               params)) {
      return decide(*gap);
    }

    // The order of events inside the minute matters when two levels are
    // touched or the trailing stop is in play: replay it on its seconds.
    if (source != nullptr &&
        needs_seconds(*this, is_long, entry_price, bar, levels, reverse_level, params)) {
      const auto walked = over_seconds(*source, bar.datetime_i, [&](std::span<const Bar1s> s) {
        return check_exit_with_1s(is_long, entry_price, s, 0, params, bar_index, exit_band,
                                  reverse_level);
      });
      if (walked) {
        last_1m_time_i = cur;
        return *walked;
      }
    }
  }

  if (auto hit = at_extremes(*this, is_long, bar, levels, regular, params)) return decide(*hit);

  const double new_max =
      max_of_numbers(max_profit, favourable_extreme(is_long, entry_price, bar.high, bar.low));
  const double new_adverse =
      max_of_numbers(max_adverse, adverse_extreme(is_long, entry_price, bar.high, bar.low));
  if (regular) {
    last_1m_time_i = cur;
    if (trailing) {
      if (!trailing_active && !trailing_just_activated && new_max >= *params.trailing_start) {
        // Active only from the next bar: this bar cannot also exit by it.
        trailing_just_activated = true;
        if (trace != nullptr) {
          trace->trailing_threshold_reached(TrailingThresholdEvent{
              bar.datetime, side_of(is_long), entry_price, *params.trailing_start, new_max});
        }
      } else if (trailing_active) {
        // Read high first, then low, for a long: the bar's own best move
        // counts before the retrace is measured.
        const double offset = *params.trailing_offset;
        const double retrace =
            is_long ? (entry_price + new_max) - bar.low : bar.high - (entry_price - new_max);
        if (retrace >= offset) {
          return decide(
              {"intrabar", "trailing", trailing_level(is_long, entry_price, new_max, offset)});
        }
      }
    }
  }
  max_profit = new_max;
  max_adverse = new_adverse;
  return std::nullopt;
}

std::optional<ExitResult> ExitChecker::check_exit_with_1s(
    bool is_long, double entry_price, std::span<const Bar1s> seconds, size_t start,
    const TradeExitParams& params, uint64_t bar_index, const std::optional<double>& exit_band,
    const std::optional<double>& reverse_level) {
  const std::optional<double> target = target_price(is_long, entry_price, params);
  const std::optional<double> stop = computed_stop;
  const bool trailing = trailing_configured(params);
  for (size_t i = start; i < seconds.size(); ++i) {
    const Bar1s& s = seconds[i];
    const auto exit = [&](std::string_view reason, double price) {
      return std::optional<ExitResult>(exit_at(*this, is_long, entry_price, reason, price,
                                               s.datetime.view(), s.datetime_i, bar_index, true));
    };
    if (trailing_just_activated) {
      trailing_just_activated = false;
      trailing_active = true;
    }

    // A jump between seconds fills at the open.
    if (target && (is_long ? s.open >= *target : s.open <= *target)) return exit("target", s.open);
    if (exit_band && (is_long ? *exit_band > s.open : s.open > *exit_band)) {
      return exit("hlband_reverse", s.open);
    }
    if (stop && (is_long ? s.open <= *stop : s.open >= *stop)) return exit(stop_reason, s.open);
    if (trailing_active && params.trailing_offset) {
      const double level =
          trailing_level(is_long, entry_price, max_profit, *params.trailing_offset);
      if (is_long ? s.open <= level : s.open >= level) return exit("trailing", s.open);
    }
    if (reverse_level && (is_long ? s.open <= *reverse_level : s.open >= *reverse_level)) {
      return exit("reverse_signal", s.open);
    }

    // Within one second the target wins over every other level, and the
    // stop over a reverse signal.
    if (target && (is_long ? s.high >= *target : s.low <= *target)) return exit("target", *target);
    if (exit_band && (is_long ? s.low < *exit_band : s.high > *exit_band)) {
      return exit("hlband_reverse", band_break_price(is_long, *exit_band, params.mintick));
    }
    if (stop && (is_long ? s.low <= *stop : s.high >= *stop)) return exit(stop_reason, *stop);
    if (reverse_level && (is_long ? s.low <= *reverse_level : s.high >= *reverse_level)) {
      return exit("reverse_signal", *reverse_level);
    }

    max_profit =
        max_of_numbers(max_profit, favourable_extreme(is_long, entry_price, s.high, s.low));
    max_adverse = max_of_numbers(max_adverse, adverse_extreme(is_long, entry_price, s.high, s.low));
    if (trailing) {
      if (trailing_active) {
        // The second's best price is taken to come before its worst.
        const double offset = *params.trailing_offset;
        const double retrace =
            is_long ? (entry_price + max_profit) - s.low : s.high - (entry_price - max_profit);
        if (retrace >= offset) {
          return exit("trailing", trailing_level(is_long, entry_price, max_profit, offset));
        }
      } else if (max_profit >= *params.trailing_start) {
        trailing_just_activated = true;
      }
    }
  }
  return std::nullopt;
}

ExitCheckerSnapshot ExitChecker::capture_snapshot() const {
  ExitCheckerSnapshot snapshot;
  snapshot.stop_price = computed_stop;
  if (last_1m_time_i != 0) snapshot.last_1m_time_i = last_1m_time_i;
  snapshot.stop_reason = stop_reason;
  snapshot.mfe = max_profit;
  snapshot.mae = max_adverse;
  snapshot.trailing_active = trailing_active;
  snapshot.trailing_pending = trailing_just_activated;
  return snapshot;
}

Result<ExitChecker> ExitChecker::restore_from_snapshot(const ExitCheckerSnapshot& snapshot,
                                                       const TradeExitParams& params) {
  int32_t last = 0;
  if (snapshot.last_1m_time_i) {
    const int64_t v = *snapshot.last_1m_time_i;
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
      return fail("ExitCheckerSnapshot.last_1m_time_i out of i32 range: " + std::to_string(v));
    }
    last = static_cast<int32_t>(v);
  }
  ExitChecker checker;
  checker.init_params(params);
  checker.computed_stop = snapshot.stop_price;
  checker.last_1m_time_i = last;
  checker.stop_reason = snapshot.stop_reason;
  checker.max_profit = snapshot.mfe;
  checker.max_adverse = snapshot.mae;
  checker.trailing_active = snapshot.trailing_active;
  checker.trailing_just_activated = snapshot.trailing_pending;
  return checker;
}

}  // namespace zu225_vavivavu::engine::exit_checker
