#include "zu225_vavivavu/engine/exit_checker.hpp"

#include <cmath>
#include <limits>

#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/models/backtest/trade_side.hpp"

namespace zu225_vavivavu::engine::exit_checker {

using bars_1s::MinuteSeconds;
using bars_1s::MinuteSecondsView;
using bars_1s::SecondPrices;
using bars_1s::SecondText;
using platform::result::fail;

namespace {

using models::backtest::ExitReason;
using models::backtest::text_of;

constexpr std::string_view kStopLoss = text_of(ExitReason::StopLoss);
constexpr std::string_view kSignalBarStop = text_of(ExitReason::SignalBarStop);

// The kind of the stop reason in force: read once per stop exit, since a
// restored state may carry any text.
ExitReason stop_kind_of(std::string_view stop_reason) {
  return stop_reason == kSignalBarStop ? ExitReason::SignalBarStop : ExitReason::StopLoss;
}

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
  return models::backtest::direction_text(is_long);
}

// Records the excursion of an exit at `price` and builds the result.
ExitResult exit_at(ExitChecker& checker, bool is_long, double entry_price, ExitReason reason,
                   double price, std::string_view datetime, int64_t datetime_i, uint64_t bar_index,
                   bool from_1s) {
  checker.max_profit =
      max_of_numbers(checker.max_profit, favourable_move(is_long, entry_price, price));
  checker.max_adverse =
      max_of_numbers(checker.max_adverse, adverse_move(is_long, entry_price, price));
  ExitResult result;
  // A stop reports the checker's own text, which a restored state may hold.
  const bool stop = reason == ExitReason::StopLoss || reason == ExitReason::SignalBarStop;
  result.reason = stop ? checker.stop_reason : std::string(text_of(reason));
  result.kind = reason;
  result.datetime = datetime;
  result.price = price;
  result.datetime_i = datetime_i;
  result.bar_index = bar_index;
  result.target_reached = reason == ExitReason::Target || reason == ExitReason::Trailing;
  result.from_1s = from_1s;
  return result;
}

// The seconds a walk reads: bars already decoded, or a minute's records
// read in place, whose text is written only for the second an exit is
// taken on.
struct DecodedSeconds {
  std::span<const Bar1s> bars;
  size_t size() const { return bars.size(); }
  const Bar1s& operator[](size_t i) const { return bars[i]; }
  std::string_view text(size_t i, SecondText&) const { return bars[i].datetime.view(); }
};

// Bars a replay decoded, read as a source built of them reads: the text
// of the second an exit is taken on comes from its time, as a record's does.
struct DecodedMinute {
  std::span<const Bar1s> bars;
  size_t size() const { return bars.size(); }
  const Bar1s& operator[](size_t i) const { return bars[i]; }
  std::string_view text(size_t i, SecondText& buffer) const {
    buffer = bars_1s::second_text_of_i14(bars[i].datetime_i);
    return buffer.view();
  }
};

struct MappedSeconds {
  const MinuteSeconds& seconds;
  size_t size() const { return seconds.size(); }
  SecondPrices operator[](size_t i) const { return seconds[i]; }
  std::string_view text(size_t i, SecondText& buffer) const {
    buffer = seconds.label(i);
    return buffer.view();
  }
};

template <class Seconds>
std::optional<ExitResult> walk_seconds(ExitChecker& c, const Seconds& seconds, size_t start,
                                       const ExitCheckInputs& in, const TradeExitParams& params) {
  const bool is_long = in.is_long;
  const double entry_price = in.entry_price;
  const uint64_t bar_index = in.bar_index;
  const std::optional<double>& exit_band = in.exit_band;
  const std::optional<double>& reverse_level = in.reverse_level;
  const std::optional<double> target = target_price(is_long, entry_price, params);
  const std::optional<double> stop = c.computed_stop;
  const bool trailing = trailing_configured(params);
  for (size_t i = start; i < seconds.size(); ++i) {
    const auto& s = seconds[i];
    const auto exit = [&](ExitReason reason, double price) {
      SecondText buffer;
      return std::optional<ExitResult>(exit_at(c, is_long, entry_price, reason, price,
                                               seconds.text(i, buffer), s.datetime_i, bar_index,
                                               true));
    };
    if (c.trailing_just_activated) {
      c.trailing_just_activated = false;
      c.trailing_active = true;
    }

    // A jump between seconds fills at the open.
    if (target && (is_long ? s.open >= *target : s.open <= *target)) {
      return exit(ExitReason::Target, s.open);
    }
    if (exit_band && (is_long ? *exit_band > s.open : s.open > *exit_band)) {
      return exit(ExitReason::HlbandReverse, s.open);
    }
    if (stop && (is_long ? s.open <= *stop : s.open >= *stop)) {
      return exit(stop_kind_of(c.stop_reason), s.open);
    }
    if (c.trailing_active && params.trailing_offset) {
      const double level =
          trailing_level(is_long, entry_price, c.max_profit, *params.trailing_offset);
      if (is_long ? s.open <= level : s.open >= level) return exit(ExitReason::Trailing, s.open);
    }
    if (reverse_level && (is_long ? s.open <= *reverse_level : s.open >= *reverse_level)) {
      return exit(ExitReason::ReverseSignal, s.open);
    }

    // Within one second the target wins over every other level, and the
    // stop over a reverse signal.
    if (target && (is_long ? s.high >= *target : s.low <= *target)) {
      return exit(ExitReason::Target, *target);
    }
    if (exit_band && (is_long ? (s.low) < *exit_band : (s.high) > *exit_band)) {
      return exit(ExitReason::HlbandReverse, band_break_price(is_long, *exit_band, params.mintick));
    }
    if (stop && (is_long ? s.low <= *stop : s.high >= *stop)) {
      return exit(stop_kind_of(c.stop_reason), *stop);
    }
    if (reverse_level && (is_long ? s.low <= *reverse_level : s.high >= *reverse_level)) {
      return exit(ExitReason::ReverseSignal, *reverse_level);
    }

    c.max_profit =
        max_of_numbers(c.max_profit, favourable_extreme(is_long, entry_price, s.high, s.low));
    c.max_adverse =
        max_of_numbers(c.max_adverse, adverse_extreme(is_long, entry_price, s.high, s.low));
    if (trailing) {
      if (c.trailing_active) {
        // The second's best price is taken to come before its worst.
        const double offset = *params.trailing_offset;
        const double retrace =
            is_long ? (entry_price + c.max_profit) - s.low : s.high - (entry_price - c.max_profit);
        if (retrace >= offset) {
          return exit(ExitReason::Trailing,
                      trailing_level(is_long, entry_price, c.max_profit, offset));
        }
      } else if (c.max_profit >= *params.trailing_start) {
        c.trailing_just_activated = true;
      }
    }
  }
  return std::nullopt;
}

// walk_seconds() over a minute's seconds in whichever form they came.
std::optional<ExitResult> walk_view(ExitChecker& c, const MinuteSecondsView& seconds, size_t start,
                                    const ExitCheckInputs& in, const TradeExitParams& params) {
  if (seconds.is_decoded()) {
    return walk_seconds(c, DecodedMinute{seconds.decoded()}, start, in, params);
  }
  return walk_seconds(c, MappedSeconds{seconds.records()}, start, in, params);
}

// What one minute's check reads: the call's arguments and the levels in
// force when it began.
struct MinuteCheck {
  const ExitCheckInputs& in;
  bool is_long;
  double entry_price;
  const ExitCheckBar& bar;
  const TradeExitParams& params;
  uint64_t bar_index;
  const std::optional<double>& exit_band;
  const std::optional<double>& reverse_level;
  /// The bar's time of day, hhmm.
  int32_t cur;
  std::optional<double> target;
  std::optional<double> stop;
  bool trailing;
  bool regular;
};

MinuteCheck minute_check(const ExitChecker& checker, const ExitCheckBar& bar,
                         const ExitCheckInputs& in, const TradeExitParams& params, bool regular) {
  return MinuteCheck{in,
                     in.is_long,
                     in.entry_price,
                     bar,
                     params,
                     in.bar_index,
                     in.exit_band,
                     in.reverse_level,
                     hhmm_of(bar.minute_of_day),
                     target_price(in.is_long, in.entry_price, params),
                     checker.computed_stop,
                     trailing_configured(params),
                     regular};
}

// The exit decided on the minute bar itself, reported to the trace with the
// state it was decided in.
std::optional<ExitResult> decide(ExitChecker& checker, const MinuteCheck& m,
                                 std::string_view source_word, ExitReason reason, double price) {
  ExitResult result = exit_at(checker, m.is_long, m.entry_price, reason, price, m.bar.datetime,
                              m.bar.datetime_i, m.bar_index, false);
  if (checker.trace != nullptr) {
    ExitDecidedEvent event;
    event.dt = m.bar.datetime;
    event.side = side_of(m.is_long);
    event.source = source_word;
    event.reason = result.reason;
    event.entry_price = m.entry_price;
    event.exit_price = price;
    event.open = m.bar.open;
    event.high = m.bar.high;
    event.low = m.bar.low;
    event.close = m.bar.close;
    event.target = m.target;
    event.stop = m.stop;
    event.exit_band = m.exit_band;
    event.trailing_active = checker.trailing_active;
    event.trailing_just_activated = checker.trailing_just_activated;
    event.max_profit = checker.max_profit;
    event.max_adverse = checker.max_adverse;
    checker.trace->exit_decided(event);
  }
  return std::optional<ExitResult>(std::move(result));
}

// A trailing stop whose threshold an earlier bar reached is in force from
// this bar on.
void activate_pending_trailing(ExitChecker& checker, const MinuteCheck& m) {
  if (!checker.trailing_just_activated) return;
  checker.trailing_just_activated = false;
  checker.trailing_active = true;
  if (checker.trace != nullptr) {
    checker.trace->trailing_became_active(
        TrailingActiveEvent{m.bar.datetime, side_of(m.is_long), m.entry_price, checker.max_profit});
  }
}

std::optional<ExitResult> time_of_day_exit(ExitChecker& checker, const MinuteCheck& m) {
  if (!checker.time_of_day_exit_hhmm) return std::nullopt;
  const int32_t prev = checker.last_1m_time_i;
  const int32_t tod = *checker.time_of_day_exit_hhmm;
  // Past midnight, or into a new session day, the clock restarts: the
  // time is due when it was still ahead before, or is behind us now.
  const bool due = prev <= m.cur ? prev < tod && tod <= m.cur : prev < tod || m.cur >= tod;
  if (!due) return std::nullopt;
  checker.last_1m_time_i = m.cur;
  return decide(checker, m, "time_boundary", ExitReason::TimeOfDay, m.bar.open);
}

// The entry minute exits only on its seconds after the entry second; without
// them it cannot exit at all.
std::optional<ExitResult> rest_of_entry_minute(ExitChecker& checker, const MinuteCheck& m,
                                               const MinuteSecondsView& seconds,
                                               const std::optional<size_t>& entry_second_index) {
  std::optional<ExitResult> result;
  if (!seconds.empty() && entry_second_index) {
    const size_t entry_second = *entry_second_index;
    // Only the seconds after the entry second; none left means no exit.
    const size_t start = entry_second < seconds.size() ? entry_second + 1 : seconds.size();
    result = walk_view(checker, seconds, start, m.in, m.params);
  }
  checker.last_1m_time_i = m.cur;
  return result;
}

// The seconds of `minute` in `source` (may be null); none when the minute
// has none or cannot be named.
MinuteSeconds seconds_in(const Bars1sSource* source, int64_t minute) {
  if (source == nullptr) return {};
  const auto seconds = source->minute_seconds(minute);
  return seconds ? *seconds : MinuteSeconds{};
}

// A gap through a level fills at the open.
std::optional<ExitResult> gap_open_exit(ExitChecker& checker, const MinuteCheck& m,
                                        bool skip_trailing_open_test) {
  const bool is_long = m.is_long;
  const double open = m.bar.open;
  if (m.target && (is_long ? open >= *m.target : open <= *m.target)) {
    return decide(checker, m, "gap_open", ExitReason::Target, open);
  }
  if (m.exit_band && (is_long ? *m.exit_band > open : open > *m.exit_band)) {
    return decide(checker, m, "gap_open", ExitReason::HlbandReverse, open);
  }
  if (m.stop && (is_long ? open <= *m.stop : open >= *m.stop)) {
    return decide(checker, m, "gap_open", stop_kind_of(checker.stop_reason), open);
  }
  if (!skip_trailing_open_test && m.trailing && checker.trailing_active) {
    const double level =
        trailing_level(is_long, m.entry_price, checker.max_profit, *m.params.trailing_offset);
    if (is_long ? open <= level : open >= level) {
      return decide(checker, m, "gap_open", ExitReason::Trailing, open);
    }
  }
  return std::nullopt;
}

// The order of events inside the minute matters when two levels are touched
// or the trailing stop is in play: the minute is replayed on its seconds.
// Gives the seconds' answer, or nothing when the minute was not replayed.
template <class Seconds>
std::optional<std::optional<ExitResult>> walk_seconds_when_unclear(ExitChecker& checker,
                                                                   const MinuteCheck& m,
                                                                   Seconds&& seconds_of_minute) {
  const bool is_long = m.is_long;
  const ExitCheckBar& bar = m.bar;
  const int touched =
      int{m.target && (is_long ? bar.high >= *m.target : bar.low <= *m.target)} +
      int{m.stop && (is_long ? bar.low <= *m.stop : bar.high >= *m.stop)} +
      int{m.exit_band && (is_long ? bar.low < *m.exit_band : bar.high > *m.exit_band)} +
      int{m.reverse_level &&
          (is_long ? bar.low <= *m.reverse_level : bar.high >= *m.reverse_level)};
  const bool trailing_involved =
      m.trailing &&
      (checker.trailing_active || checker.trailing_just_activated ||
       max_of_numbers(checker.max_profit, favourable_extreme(is_long, m.entry_price, bar.high,
                                                             bar.low)) >= *m.params.trailing_start);
  if (touched < 2 && !trailing_involved) return std::nullopt;
  // Looked up only now: most minutes are clear on their own.
  const MinuteSecondsView seconds = seconds_of_minute();
  if (seconds.empty()) return std::nullopt;
  std::optional<std::optional<ExitResult>> walked(std::in_place,
                                                  walk_view(checker, seconds, 0, m.in, m.params));
  checker.last_1m_time_i = m.cur;
  return walked;
}

// The bar's extremes; the target is taken to come first.
std::optional<ExitResult> intrabar_exit(ExitChecker& checker, const MinuteCheck& m) {
  const bool is_long = m.is_long;
  const ExitCheckBar& bar = m.bar;
  if (m.target && (is_long ? bar.high >= *m.target : bar.low <= *m.target)) {
    return decide(checker, m, "intrabar", ExitReason::Target, *m.target);
  }
  if (m.regular && m.exit_band && (is_long ? bar.low < *m.exit_band : bar.high > *m.exit_band)) {
    return decide(checker, m, "intrabar", ExitReason::HlbandReverse,
                  band_break_price(is_long, *m.exit_band, m.params.mintick));
  }
  if (m.stop && (is_long ? bar.low <= *m.stop : bar.high >= *m.stop)) {
    return decide(checker, m, "intrabar", stop_kind_of(checker.stop_reason), *m.stop);
  }
  return std::nullopt;
}

// A minute without an exit so far: its extremes join the excursions, and on
// a regular minute the trailing stop arms or is followed.
std::optional<ExitResult> follow_excursions(ExitChecker& checker, const MinuteCheck& m) {
  const bool is_long = m.is_long;
  const ExitCheckBar& bar = m.bar;
  const double new_max = max_of_numbers(
      checker.max_profit, favourable_extreme(is_long, m.entry_price, bar.high, bar.low));
  const double new_adverse = max_of_numbers(
      checker.max_adverse, adverse_extreme(is_long, m.entry_price, bar.high, bar.low));
  if (m.regular) {
    checker.last_1m_time_i = m.cur;
    if (m.trailing) {
      if (!checker.trailing_active && !checker.trailing_just_activated &&
          new_max >= *m.params.trailing_start) {
        // Active only from the next bar: this bar cannot also exit by it.
        checker.trailing_just_activated = true;
        if (checker.trace != nullptr) {
          checker.trace->trailing_threshold_reached(TrailingThresholdEvent{
              bar.datetime, side_of(is_long), m.entry_price, *m.params.trailing_start, new_max});
        }
      } else if (checker.trailing_active) {
        // Read high first, then low, for a long: the bar's own best move
        // counts before the retrace is measured.
        const double offset = *m.params.trailing_offset;
        const double retrace =
            is_long ? (m.entry_price + new_max) - bar.low : bar.high - (m.entry_price - new_max);
        if (retrace >= offset) {
          return decide(checker, m, "intrabar", ExitReason::Trailing,
                        trailing_level(is_long, m.entry_price, new_max, offset));
        }
      }
    }
  }
  checker.max_profit = new_max;
  checker.max_adverse = new_adverse;
  return std::nullopt;
}

// One minute's check. `seconds_of_minute` gives the seconds of the bar's
// minute, asked for only when they are read; `has_seconds` false says
// there are none without asking.
template <class SecondsOf>
std::optional<ExitResult> check_minute(ExitChecker& checker, const ExitCheckBar& bar,
                                       const ExitCheckInputs& in, const TradeExitParams& params,
                                       bool has_seconds, SecondsOf&& seconds_of_minute) {
  const ExitCheckKind kind = in.kind;
  const MinuteCheck m = minute_check(checker, bar, in, params, kind == ExitCheckKind::Regular);

  if (kind != ExitCheckKind::EntryParent) {
    activate_pending_trailing(checker, m);
    if (auto exit = time_of_day_exit(checker, m)) return exit;
  }
  if (kind == ExitCheckKind::EntryMinute) {
    const MinuteSecondsView seconds =
        has_seconds && in.entry_second_index ? seconds_of_minute() : MinuteSecondsView{};
    return rest_of_entry_minute(checker, m, seconds, in.entry_second_index);
  }
  if (m.regular) {
    if (auto exit = gap_open_exit(checker, m, in.skip_trailing_open_test)) return exit;
    if (has_seconds) {
      if (auto walked = walk_seconds_when_unclear(checker, m, seconds_of_minute)) {
        return std::move(*walked);
      }
    }
  }
  if (auto exit = intrabar_exit(checker, m)) return exit;
  return follow_excursions(checker, m);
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

ExitChecker::StopLevel ExitChecker::stop_of(bool is_long, double entry_price,
                                            const TradeExitParams& params,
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
    return tighter ? StopLevel{from_signal_bar, ExitReason::SignalBarStop}
                   : StopLevel{fixed, ExitReason::StopLoss};
  }
  if (fixed || from_signal_bar) {
    // A fixed stop configured beside a signal-bar stop keeps the signal-bar
    // reason when only the signal bar is missing.
    const bool fixed_only = params.stop_loss && !params.signal_bar_stop_offset;
    return StopLevel{fixed ? fixed : from_signal_bar,
                     fixed_only ? ExitReason::StopLoss : ExitReason::SignalBarStop};
  }
  return StopLevel{std::nullopt, ExitReason::StopLoss};
}

void ExitChecker::set_computed_stop(bool is_long, double entry_price, const TradeExitParams& params,
                                    std::optional<std::pair<double, double>> signal_bar) {
  const StopLevel stop = stop_of(is_long, entry_price, params, signal_bar);
  computed_stop = stop.price;
  // The reason is mostly the one the checker already holds: a text written
  // only when it changes.
  const std::string_view reason = text_of(stop.kind);
  if (stop_reason != reason) stop_reason = reason;
}

std::optional<double> ExitChecker::target_of(bool is_long, double entry_price,
                                             const TradeExitParams& params) {
  return target_price(is_long, entry_price, params);
}

std::optional<ExitResult> ExitChecker::check_entry_minute(const ExitCheckBar& bar,
                                                          const ExitCheckInputs& in,
                                                          const TradeExitParams& params,
                                                          const MinuteSeconds& seconds) {
  const MinuteCheck m = minute_check(*this, bar, in, params, false);
  activate_pending_trailing(*this, m);
  if (auto exit = time_of_day_exit(*this, m)) return exit;
  return rest_of_entry_minute(*this, m, seconds, in.entry_second_index);
}

std::optional<ExitResult> ExitChecker::check_1m_with_kind(const ExitCheckBar& bar,
                                                          const ExitCheckInputs& in,
                                                          const TradeExitParams& params,
                                                          const Bars1sSource* source) {
  return check_minute(*this, bar, in, params, source != nullptr,
                      [&] { return MinuteSecondsView(seconds_in(source, bar.datetime_i)); });
}

std::optional<ExitResult> ExitChecker::check_1m_with_kind(const ExitCheckBar& bar,
                                                          const ExitCheckInputs& in,
                                                          const TradeExitParams& params,
                                                          const MinuteSecondsView& seconds) {
  // No seconds walk no further than a source without the minute's.
  return check_minute(*this, bar, in, params, !seconds.empty(), [&] { return seconds; });
}

std::optional<ExitResult> ExitChecker::check_exit_with_1s(std::span<const Bar1s> seconds,
                                                          size_t start, const ExitCheckInputs& in,
                                                          const TradeExitParams& params) {
  return walk_seconds(*this, DecodedSeconds{seconds}, start, in, params);
}

std::optional<ExitResult> ExitChecker::check_exit_with_1s(const MinuteSeconds& seconds,
                                                          size_t start, const ExitCheckInputs& in,
                                                          const TradeExitParams& params) {
  return walk_seconds(*this, MappedSeconds{seconds}, start, in, params);
}

std::optional<ExitChecker::MinuteExit> ExitChecker::plain_minute_decision(
    bool is_long, double open, double high, double low, const std::optional<double>& target,
    const std::optional<double>& stop, ExitReason stop_kind) {
  // In the order the full check takes them: a gap through the target or
  // the stop fills at the open, then the bar's extremes, the target first.
  if (target && (is_long ? open >= *target : open <= *target)) {
    return MinuteExit{ExitReason::Target, open};
  }
  if (stop && (is_long ? open <= *stop : open >= *stop)) return MinuteExit{stop_kind, open};
  if (target && (is_long ? high >= *target : low <= *target)) {
    return MinuteExit{ExitReason::Target, *target};
  }
  if (stop && (is_long ? low <= *stop : high >= *stop)) return MinuteExit{stop_kind, *stop};
  return std::nullopt;
}

std::optional<ExitChecker::MinuteExit> ExitChecker::plain_minute_exit(
    bool is_long, double entry_price, double open, double high, double low,
    const std::optional<double>& target) {
  // A restored state may hold any text: its kind is read from it.
  const ExitReason stop_kind = computed_stop ? stop_kind_of(stop_reason) : ExitReason::StopLoss;
  if (const std::optional<MinuteExit> exit =
          plain_minute_decision(is_long, open, high, low, target, computed_stop, stop_kind)) {
    max_profit = max_of_numbers(max_profit, favourable_move(is_long, entry_price, exit->price));
    max_adverse = max_of_numbers(max_adverse, adverse_move(is_long, entry_price, exit->price));
    return exit;
  }
  max_profit = max_of_numbers(max_profit, favourable_extreme(is_long, entry_price, high, low));
  max_adverse = max_of_numbers(max_adverse, adverse_extreme(is_long, entry_price, high, low));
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
