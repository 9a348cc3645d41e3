#pragma once
// The exit checker: follows one open position (a trade, or one unit of a
// split position) minute by minute and decides whether and how it leaves
// the market: at its target, at its stop, by a trailing stop, at a time of
// day or on a reverse break of the exit band. Where a 1-minute bar cannot
// tell the order of events inside the minute (two levels touched, the
// trailing stop involved, the rest of the entry minute), it replays the
// minute on its 1-second bars.
//
// One checker per position, a plain value owned by its caller. Calling
// order: construct, init_params(), set_computed_stop(), then one check per
// minute in time order until one returns a result: the entry minute as
// EntryMinute, every later minute as Regular (the replay checks the rest of
// the entry's parent bar as EntryParent). Callers that know the entry time
// set `last_1m_time_i` to its hhmm first, so that a time of day already
// passed at the entry is only taken at its next crossing.
//
// Prices are yen; excursions are price points from the entry. The checker
// allocates only its results: no allocation per minute checked.

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zu225_vavivavu/engine/bar_columns.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/models/backtest/exit_reason.hpp"
#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/runtime/exit_checker_snapshot.hpp"

namespace zu225_vavivavu::engine::exit_checker {

using bars_1s::Bar1s;
using bars_1s::Bars1sSource;
using platform::result::Result;
using runtime::exit_checker_snapshot::ExitCheckerSnapshot;
using signal::hlband_detector::TradeExitParams;

/// What part of the position's life a checked bar is.
enum class ExitCheckKind : uint8_t {
  /// An ordinary minute after the entry minute: every test applies.
  Regular = 0,
  /// The minute the entry was filled in: only its 1-second bars after the
  /// entry second are examined.
  EntryMinute = 1,
  /// The rest of the entry's parent bar, checked coarsely: target and stop
  /// at the bar's extremes only.
  EntryParent = 2,
};

/// The bar a check reads; built by the caller.
struct ExitCheckBar {
  /// Japan time "%Y-%m-%d %H:%M" (may be empty); must outlive the check.
  std::string_view datetime;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  /// The minute as YYYYMMDDhhmm.
  int64_t datetime_i = 0;
  /// hour * 60 + minute, Japan time.
  uint16_t minute_of_day = 0;
};

/// What a check reads besides its bar, its seconds and the position's
/// params: the position, the caller's bar and levels, and how the minute is
/// checked.
struct ExitCheckInputs {
  bool is_long = true;
  double entry_price = 0.0;
  /// The caller's index of the checked bar, given back in the result.
  uint64_t bar_index = 0;
  /// The band level whose break against the position closes it.
  std::optional<double> exit_band{};
  /// The caller's reverse-signal trigger, acted on only on 1-second bars.
  std::optional<double> reverse_level{};
  /// What part of the position's life the minute is (a minute's check
  /// only).
  ExitCheckKind kind = ExitCheckKind::Regular;
  /// For EntryMinute: the entry second's index among the minute's seconds;
  /// none walks no seconds.
  std::optional<size_t> entry_second_index{};
  /// Leaves out the trailing test at the open (a minute's check only).
  bool skip_trailing_open_test = false;
};

/// An exit decision.
struct ExitResult {
  /// "target", "time_of_day", "hlband_reverse", "trailing", "reverse_signal"
  /// (1-second bars only) or the checker's stop reason.
  std::string reason;
  /// The bar's label, or the second's "%Y-%m-%d %H:%M:%S" when decided on a
  /// 1-second bar.
  std::string datetime;
  /// Never set here; callers may fill it.
  std::optional<std::string> fill_kind;
  double price = 0.0;
  /// YYYYMMDDhhmm of the bar, or YYYYMMDDhhmmss of the second when
  /// `from_1s`.
  int64_t datetime_i = 0;
  /// The caller's index of the checked bar.
  uint64_t bar_index = 0;
  /// Set for "target" and "trailing".
  bool target_reached = false;
  bool from_1s = false;
  /// The reason as an enumeration, for callers that decide by it; a stop
  /// whose text is neither stop reason counts as StopLoss.
  models::backtest::ExitReason kind = models::backtest::ExitReason::StopLoss;

  friend bool operator==(const ExitResult&, const ExitResult&) = default;
};

// ---------------------------------------------------------------------------
// Diagnostic trace
//
// The engine writes no log. A checker built with a sink reports its
// decisions on 1-minute bars to it; whoever installs the sink writes each
// event as an informational log event with the target kTraceTarget, the
// event's message and its fields under their member names. Every checker of
// the trade builders and replay engines has no sink.

inline constexpr std::string_view kTraceTarget = "zu225_vavivavu::rt::exit";

/// An exit decided on a 1-minute bar.
struct ExitDecidedEvent {
  static constexpr std::string_view message = "RT exit decided";
  std::string_view dt;
  std::string_view side;    // "long" / "short"
  std::string_view source;  // "time_boundary", "gap_open" or "intrabar"
  std::string_view reason;
  double entry_price = 0.0;
  double exit_price = 0.0;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  std::optional<double> target;
  std::optional<double> stop;
  std::optional<double> exit_band;
  bool trailing_active = false;
  bool trailing_just_activated = false;
  /// After the exit's own excursion bookkeeping.
  double max_profit = 0.0;
  double max_adverse = 0.0;
};

struct TrailingActiveEvent {
  static constexpr std::string_view message = "RT trailing became active";
  std::string_view dt;
  std::string_view side;
  double entry_price = 0.0;
  double max_profit = 0.0;
};

struct TrailingThresholdEvent {
  static constexpr std::string_view message = "RT trailing threshold reached";
  std::string_view dt;
  std::string_view side;
  double entry_price = 0.0;
  double threshold = 0.0;        // the trailing start
  double next_max_profit = 0.0;  // the excursion that reached it
};

/// Receives a checker's events on the checking thread. The texts in an
/// event live only for the call.
class ExitTraceSink {
 public:
  virtual ~ExitTraceSink() = default;
  virtual void exit_decided(const ExitDecidedEvent& event) = 0;
  virtual void trailing_became_active(const TrailingActiveEvent& event) = 0;
  virtual void trailing_threshold_reached(const TrailingThresholdEvent& event) = 0;
};

// ---------------------------------------------------------------------------

struct ExitChecker {
  /// The stop price in force; none = no stop. Set by set_computed_stop()
  /// and not changed after.
  std::optional<double> computed_stop{};
  /// The reason a stop exit reports: "stop_loss" or "signal_bar_stop".
  std::string stop_reason = "stop_loss";
  /// The time-of-day exit as hour * 100 + minute.
  std::optional<int32_t> time_of_day_exit_hhmm{};
  /// Largest favourable and adverse excursions seen, price points.
  double max_profit = 0.0;
  double max_adverse = 0.0;
  /// hhmm of the last minute processed; 0 = none yet.
  int32_t last_1m_time_i = 0;
  /// The trailing threshold was reached; the stop turns active at the start
  /// of the next bar (or second).
  bool trailing_just_activated = false;
  bool trailing_active = false;
  /// Where diagnostic events go; none = no trace. Must outlive the checker.
  ExitTraceSink* trace = nullptr;

  /// No stop, "stop_loss", no time of day, no excursions, trailing off.
  ExitChecker() = default;
  /// The same, reporting to `trace` (may be null).
  explicit ExitChecker(ExitTraceSink* trace) : trace(trace) {}

  /// Back to a new position's state; keeps the time of day, the last
  /// minute and the trace.
  void reset();

  /// Reads the time-of-day exit ("14:55" is 1455); a text under 5
  /// characters, or none, means no time-of-day exit. Reads nothing else.
  void init_params(const TradeExitParams& params);

  /// The stop from the fixed distance (rounded to the tick) and the
  /// signal-bar offset beyond `signal_bar` (high, low), unrounded; of two,
  /// the tighter wins, a tie going to the signal-bar stop. A fixed stop that
  /// stands alone only for want of a signal bar reports "signal_bar_stop".
  void set_computed_stop(bool is_long, double entry_price, const TradeExitParams& params,
                         std::optional<std::pair<double, double>> signal_bar);

  /// Checks one minute. `source` (may be null): the 1-second bars, used
  /// when the order inside the minute matters; missing seconds leave the
  /// decision on the minute.
  std::optional<ExitResult> check_1m_with_kind(const ExitCheckBar& bar, const ExitCheckInputs& in,
                                               const TradeExitParams& params,
                                               const Bars1sSource* source);

  /// check_1m_with_kind() over `seconds`, the seconds of `bar`'s minute the
  /// caller has already picked (empty: none), in either form, read in place;
  /// the same decisions as with a source that answers them for the minute.
  std::optional<ExitResult> check_1m_with_kind(const ExitCheckBar& bar, const ExitCheckInputs& in,
                                               const TradeExitParams& params,
                                               const bars_1s::MinuteSecondsView& seconds);

  /// check_1m_with_kind() of kind EntryMinute (whatever `in.kind` says) over
  /// `seconds`, the minute's 1-second bars the caller has already looked up
  /// (empty: none).
  std::optional<ExitResult> check_entry_minute(const ExitCheckBar& bar, const ExitCheckInputs& in,
                                               const TradeExitParams& params,
                                               const bars_1s::MinuteSeconds& seconds);

  /// The target check_1m_with_kind() reads for a position; it does not
  /// change while the position is open.
  static std::optional<double> target_of(bool is_long, double entry_price,
                                         const TradeExitParams& params);

  /// An exit decided on a minute's own prices: its kind and price.
  struct MinuteExit {
    models::backtest::ExitReason kind = models::backtest::ExitReason::StopLoss;
    double price = 0.0;
  };

  /// check_1m_with_kind() of a Regular minute (open, high, low) made cheap,
  /// for a position without trailing stop, time-of-day exit or exit band
  /// whose minute is decided without 1-second bars: the same exit, and the
  /// same excursions after it, but no texts. `target` = target_of() of the
  /// position's params. Leaves `last_1m_time_i` to the caller.
  std::optional<MinuteExit> plain_minute_exit(bool is_long, double entry_price, double open,
                                              double high, double low,
                                              const std::optional<double>& target);

  /// The exit plain_minute_exit() takes on a minute, for a position whose
  /// stop is `stop` of kind `stop_kind`, without touching a checker.
  static std::optional<MinuteExit> plain_minute_decision(bool is_long, double open, double high,
                                                         double low,
                                                         const std::optional<double>& target,
                                                         const std::optional<double>& stop,
                                                         models::backtest::ExitReason stop_kind);

  /// The stop set_computed_stop() sets, and the kind of its reason.
  struct StopLevel {
    std::optional<double> price{};
    models::backtest::ExitReason kind = models::backtest::ExitReason::StopLoss;
  };
  static StopLevel stop_of(bool is_long, double entry_price, const TradeExitParams& params,
                           std::optional<std::pair<double, double>> signal_bar);

  /// The common minute made cheap. A Regular minute of a position without a
  /// trailing stop that reaches neither `target`, the stop nor `exit_band`
  /// (at its open or its extremes) and is no time-of-day exit can only move
  /// the excursions: this then does what check_1m_with_kind() would and
  /// returns true. Otherwise it changes nothing and returns false, and the
  /// caller checks the minute in full. Requires a position whose params have
  /// no trailing stop, and `target` = target_of() of them.
  bool follow_quiet_minute(bool is_long, double entry_price, const ExitCheckBar& bar,
                           const std::optional<double>& target,
                           const std::optional<double>& exit_band) {
    if (trailing_just_activated) return false;
    const int32_t cur = clock_of(bar.minute_of_day);
    if (time_of_day_exit_hhmm) {
      const int32_t prev = last_1m_time_i;
      const int32_t tod = *time_of_day_exit_hhmm;
      const bool due = prev <= cur ? prev < tod && tod <= cur : prev < tod || cur >= tod;
      if (due) return false;
    }
    // past(a, b): a lies at or beyond b on the position's favourable side.
    // A level counts as reached exactly where the full check takes it.
    const double best = is_long ? bar.high : bar.low;
    const double worst = is_long ? bar.low : bar.high;
    const auto past = [is_long](double a, double b) { return is_long ? a >= b : a <= b; };
    if (target && (past(bar.open, *target) || past(best, *target))) return false;
    if (computed_stop && (past(*computed_stop, bar.open) || past(*computed_stop, worst))) {
      return false;
    }
    if (exit_band && (is_long ? (*exit_band > bar.open || bar.low < *exit_band)
                              : (bar.open > *exit_band || bar.high > *exit_band))) {
      return false;
    }
    const double up = is_long ? bar.high - entry_price : entry_price - bar.low;
    const double down = is_long ? entry_price - bar.low : bar.high - entry_price;
    last_1m_time_i = cur;
    max_profit = larger_number(max_profit, up);
    max_adverse = larger_number(max_adverse, down);
    return true;
  }

  /// The clock time hhmm the checker reads from a bar's minute of the day.
  static int32_t clock_of(uint16_t minute_of_day) {
    return static_cast<int32_t>(minute_of_day / 60) * 100 + minute_of_day % 60;
  }

  /// A level whose crossing ends a quiet stretch though no exit of the
  /// checker's own lies there: a minute that opens or trades strictly beyond
  /// it (above when `upward`, else below) is not followed.
  struct StretchBreak {
    double level = 0.0;
    bool upward = false;
  };

  /// follow_quiet_minute() on minutes `from`, `from` + 1, ... of the
  /// columns (no band) while they are quiet, up to `to`, ending also at the
  /// first minute that crosses `crossing`; returns the first minute it did
  /// not follow (`to` when it followed all). For a position with no
  /// time-of-day exit either, and the same requirements; leaves
  /// `last_1m_time_i` to the caller.
  /// Of `prices` only the opens, highs and lows are read.
  size_t follow_quiet_minutes(bool is_long, double entry_price,
                              const bar_columns::PriceColumns& prices, size_t from, size_t to,
                              const std::optional<double>& target,
                              const std::optional<StretchBreak>& crossing = std::nullopt) {
    if (trailing_just_activated || time_of_day_exit_hhmm) return from;
    // The levels as plain numbers: an absent one is never reached. A long's
    // target and a short's stop lie above, the others below; a NaN bound is
    // never crossed, as no comparison with it holds.
    constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    const double t = target ? *target : kNone;
    const double s = computed_stop ? *computed_stop : kNone;
    // The checker's levels count when touched, a crossing only beyond: the
    // least number beyond its level is one more level that counts when
    // touched. Of two levels on one side the nearer is reached first, so
    // each side has one bound (fmin and fmax pass over a NaN).
    double up = is_long ? t : s;
    double down = is_long ? s : t;
    if (crossing && !std::isnan(crossing->level)) {
      const double level = crossing->level;
      if (crossing->upward && level != kInf) up = std::fmin(up, next_number_up(level));
      if (!crossing->upward && level != -kInf) down = std::fmax(down, -next_number_up(-level));
    }
    const double* const o = prices.opens.data();
    const double* const h = prices.highs.data();
    const double* const l = prices.lows.data();
    // The excursions of a stretch are its extremes' distances from the
    // entry, as the subtraction keeps the order of prices: only the
    // extremes are followed, a NaN price never taking part.
    double top = -kInf;
    double bottom = kInf;
    size_t k = from;
    for (; k < to; ++k) {
      const double open = o[k];
      const double high = h[k];
      const double low = l[k];
      // One branch for all tests, taken once per stretch: a branch per test
      // would be one per minute on whether the open was the extreme.
      const bool reached = (open >= up) | (high >= up) | (open <= down) | (low <= down);
      if (reached) break;
      top = high > top ? high : top;
      bottom = low < bottom ? low : bottom;
    }
    double high_move = is_long ? max_profit : max_adverse;
    double low_move = is_long ? max_adverse : max_profit;
    if (top != -kInf) high_move = larger_number(high_move, top - entry_price);
    if (bottom != kInf) low_move = larger_number(low_move, entry_price - bottom);
    max_profit = is_long ? high_move : low_move;
    max_adverse = is_long ? low_move : high_move;
    return k;
  }

  /// Walks `seconds` (one minute's, in time order) from `start` and takes
  /// the first exit, keeping excursions and trailing state second by
  /// second; `in.kind`, `in.entry_second_index` and
  /// `in.skip_trailing_open_test` are not read. A start at or past the end
  /// changes nothing. Leaves `last_1m_time_i` to the caller.
  std::optional<ExitResult> check_exit_with_1s(std::span<const Bar1s> seconds, size_t start,
                                               const ExitCheckInputs& in,
                                               const TradeExitParams& params);
  /// The same over a minute's records read in place: only the text of the
  /// second an exit is taken on is written.
  std::optional<ExitResult> check_exit_with_1s(const bars_1s::MinuteSeconds& seconds, size_t start,
                                               const ExitCheckInputs& in,
                                               const TradeExitParams& params);

  /// The state a replay keeps between bars.
  ExitCheckerSnapshot capture_snapshot() const;
  /// A checker without trace in the saved state, its time of day from
  /// `params`. Fails with "ExitCheckerSnapshot.last_1m_time_i out of i32
  /// range: {value}" when the saved minute does not fit 32 bits.
  static Result<ExitChecker> restore_from_snapshot(const ExitCheckerSnapshot& snapshot,
                                                   const TradeExitParams& params);

 private:
  // The least double above `x`, which is neither NaN nor infinity: what
  // std::nextafter(x, infinity) gives, without its library call.
  static double next_number_up(double x) {
    if (x == 0.0) return std::numeric_limits<double>::denorm_min();
    const auto bits = std::bit_cast<uint64_t>(x);
    return std::bit_cast<double>(x > 0.0 ? bits + 1 : bits - 1);
  }

  // max() that ignores a NaN on either side, as the excursions need.
  static double larger_number(double a, double b) {
    if (std::isnan(a)) return b;
    if (std::isnan(b)) return a;
    return a < b ? b : a;
  }
};

}  // namespace zu225_vavivavu::engine::exit_checker
