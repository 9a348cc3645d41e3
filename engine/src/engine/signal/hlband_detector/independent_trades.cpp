#include "zu225_vavivavu/engine/signal/hlband_detector/independent_trades.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "../contract.hpp"
#include "zu225_vavivavu/engine/exit_checker.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/debug_text.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_resolution.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_rules.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/fills.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/session_exit.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/platform/pages.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace {

using bars_1s::MinuteSeconds;
using bars_1s::SecondPrices;
using exit_checker::ExitCheckBar;
using exit_checker::ExitChecker;
using exit_checker::ExitCheckKind;
using exit_checker::ExitResult;
using intrabar::SessionEnd;
using models::backtest::DebugBar;
using models::backtest::entry_fill_of;
using models::backtest::entry_kind_of;
using models::backtest::EntryFill;
using models::backtest::EntryKind;
using models::backtest::next_open_reason;
using models::backtest::RejectStage;
using models::backtest::session_end_reason;
using models::backtest::text_of;
using models::backtest::TradeDebugInfo;
using platform::short_text::ShortText;

[[noreturn]] void contract_breach(const char* what, size_t index, size_t size) {
  contract::outside("zu225_vavivavu: independent trades", what, index, size);
}

// Rounding of derived prices: halves away from zero, as std::round does.
double round_tick(double price, double tick) {
  return std::round(price / tick) * tick;
}

bool is_long_dir(SignalDirection d) {
  return d == SignalDirection::Long;
}

// "YYYY-MM-DD HH:MM:SS" of a packed second.
std::string second_text(int64_t i14) {
  const platform::packed_time::Fields f = platform::packed_time::split_i14(i14);
  char buf[48];
  const int n = std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                              static_cast<long long>(f.year), static_cast<long long>(f.month),
                              static_cast<long long>(f.day), static_cast<long long>(f.hour),
                              static_cast<long long>(f.minute), static_cast<long long>(f.second));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

// The seconds of one minute, read in place; empty when the source has none
// (or the minute names no real minute).
MinuteSeconds seconds_of(const Bars1sSource* source, int64_t minute) {
  if (source == nullptr) return {};
  auto got = source->minute_seconds(minute);
  if (!got) return {};
  return *got;
}

// A price placed on the first second that crosses `level` in the direction
// of the break: the second's open when it opened beyond, else one tick
// beyond the level capped by the second's extreme.
struct SecondCross {
  double price = 0.0;
  size_t index = 0;
  bool at_open = false;
};

std::optional<SecondCross> first_second_cross(const MinuteSeconds& seconds, double level,
                                              bool upward, double tick) {
  if (seconds.empty()) return std::nullopt;
  const double first_open = seconds[0].open;
  if (upward ? first_open > level : first_open < level) return SecondCross{first_open, 0, true};
  for (size_t i = 0; i < seconds.size(); ++i) {
    const SecondPrices s = seconds[i];
    if (upward && s.high > level) return SecondCross{std::min(level + tick, s.high), i, false};
    if (!upward && s.low < level) return SecondCross{std::max(level - tick, s.low), i, false};
  }
  return std::nullopt;
}

// The entry minute is held as a number: writing its label, copying it and
// reading it back were most of the placement's cost.
struct PlacedEntry {
  uint64_t entry_bar = 0;
  /// Where the entry lies on the 1-minute bars; none when it is off them.
  std::optional<StandaloneTime> minute;
  double price = 0.0;
  std::optional<ShortText> second_text;
  std::optional<int64_t> second_i14;
  bool from_journal = false;
};

// The parent bar holding each 1-minute bar, 0 for a minute no parent holds.
// Ranges ascend and do not overlap, so the first range ending after k is the
// only one that can hold it. A walk moves forward through the minutes, so it
// keeps a cursor instead of a per-minute table: a table over a year of
// minutes would be megabytes written on every call, and the optimiser's
// threads would then spend their time faulting in fresh pages. Where each
// parent is its own minute, minute k is parent k.
struct MinuteBars {
  intrabar::ParentRangesView ranges;
  size_t cursor = 0;

  static size_t first_ending_after(const intrabar::ParentRangesView& ranges, size_t k) {
    if (ranges.each_its_own_minute()) return std::min(k, ranges.size());
    return static_cast<size_t>(
        std::partition_point(ranges.begin(), ranges.end(),
                             [k](const intrabar::MinuteRange& r) { return r.second <= k; }) -
        ranges.begin());
  }
  static uint64_t bar_of(const intrabar::ParentRangesView& ranges, size_t k) {
    const size_t b = first_ending_after(ranges, k);
    return b < ranges.size() && ranges[b].first <= k ? b : 0;
  }
  void seek(size_t k) { cursor = first_ending_after(ranges, k); }
  // Minutes asked in ascending order from the last seek().
  uint64_t next(size_t k) {
    if (ranges.each_its_own_minute()) return k < ranges.size() ? k : 0;
    while (cursor < ranges.size() && ranges[cursor].second <= k) ++cursor;
    return cursor < ranges.size() && ranges[cursor].first <= k ? cursor : 0;
  }
};

// The checker's minute of the day of a clock time hhmm.
uint16_t minute_of_day(int32_t hhmm) {
  return static_cast<uint16_t>(hhmm / 100 * 60 + hhmm % 100);
}

bool admitted(const PassMarkMode& mode, size_t j) {
  if (mode.kind != PassMarkMode::Kind::ScreenReverse) return true;
  return mode.marks != nullptr && j < mode.marks->size() && (*mode.marks)[j];
}

StandaloneTime text_time(std::string_view text) {
  return {TradeTime{0, TradeTime::Form::Text}, ShortText(text)};
}

// Minute `k` of `ib`: its packed minute, whose label is the minute's, unless
// the minutes keep labels of their own.
StandaloneTime minute_time(const IntrabarData& ib, size_t k) {
  if (ib.odd_labels.empty()) return {TradeTime::minute(ib.datetime_i[k]), {}};
  return text_time(ib.label(k).view());
}

std::optional<StandaloneTime> first_minute_time(const IntrabarData& ib, uint64_t bar) {
  if (bar >= ib.bar_ranges.size()) return std::nullopt;
  const auto [s, e] = ib.bar_ranges[bar];
  if (s >= e) return std::nullopt;
  return minute_time(ib, s);
}

std::optional<StandaloneTime> last_minute_time(const IntrabarData& ib, uint64_t bar) {
  if (bar >= ib.bar_ranges.size()) return std::nullopt;
  const auto [s, e] = ib.bar_ranges[bar];
  if (s >= e) return std::nullopt;
  return minute_time(ib, e - 1);
}

// The text of `t`, written into `buffer` when it is held as a number.
std::string_view text_of_time(const StandaloneTime& t, const bar_times::BarTimes& times,
                              bar_times::LabelBuffer& buffer) {
  switch (t.time.form) {
    case TradeTime::Form::None:
      return {};
    case TradeTime::Form::Minute:
      platform::packed_time::write_minute_label(t.time.value, buffer.chars);
      return {buffer.chars, sizeof buffer.chars};
    case TradeTime::Form::BarLabel:
      return times.label(static_cast<size_t>(t.time.value), buffer);
    case TradeTime::Form::Text:
      break;
  }
  return t.text.view();
}

// The packed minute of `t`, as datetime_to_i64() reads its text.
int64_t packed_minute_of(const StandaloneTime& t, const bar_times::BarTimes& times) {
  if (t.time.form == TradeTime::Form::Minute) return t.time.value;
  bar_times::LabelBuffer buffer;
  return intrabar::datetime_to_i64(text_of_time(t, times, buffer));
}

// The clock time hhmm of `t`, as datetime_to_hhmm() reads its text.
int32_t hhmm_of(const StandaloneTime& t, const bar_times::BarTimes& times) {
  if (t.time.form == TradeTime::Form::Minute) return static_cast<int32_t>(t.time.value % 10'000);
  bar_times::LabelBuffer buffer;
  return intrabar::datetime_to_hhmm(text_of_time(t, times, buffer));
}

// What the exit walk hands back. Its time is a number where the exit lies
// on a minute: writing a label per trade was most of the walk's fixed cost.
struct WalkExit {
  double price = 0.0;
  StandaloneTime datetime;
  uint64_t bar = 0;
  ExitReason reason = ExitReason::DataEnd;
  ExitFillKind fill_kind = ExitFillKind::None;
  bool on_open = false;
  bool target_reached = false;
  /// Decided on 1-second bars: `datetime` is the exit second.
  bool on_second = false;
  double mfe = 0.0;
  double mae = 0.0;
};

struct ReverseInfo {
  uint64_t bar = 0;
  double trigger = 0.0;
  double level = 0.0;
};

// The session ends one trade watches: a cursor on the first allowed end not
// yet judged (ends are in time order), and an exit that waits for the next
// session's open.
struct SessionWatch {
  struct Pending {
    bool day = false;
    int64_t minute = 0;
  };
  bool on = false;
  size_t end_cursor = 0;
  std::optional<Pending> pending;
  const SessionEnd* pending_start = nullptr;
};

// What one minute's session step decides: an exit, or that the rest of the
// minute's checks are passed over.
struct SessionStep {
  std::optional<WalkExit> exit;
  bool skip_minute = false;
};

// Where a reverse signal fills on one minute; no price where it does not.
struct ReverseFill {
  std::optional<double> price;
  bool at_open = false;
  ExitFillKind fill_kind = ExitFillKind::None;
};

// The minutes one trade's walk covers: [start, end), and whether the
// bar-count expiry cut it short of the data's end.
struct WalkBounds {
  size_t start = 0;
  size_t end = 0;
  bool expiry_cut = false;
};

// Everything the walk of one trade needs from its entry.
struct TradeStart {
  size_t record_index = 0;
  const EntrySignal* signal = nullptr;
  bool is_long = false;  // the trade's side
  double entry_price = 0.0;
  uint64_t entry_bar = 0;
  size_t entry_1m = 0;
  int64_t entry_minute = 0;
  const StandaloneTime* entry_time = nullptr;
  /// The entry's clock time hhmm, as datetime_to_hhmm() reads its text.
  int32_t entry_hhmm = 0;
  bool entry_on_second = false;           // placed on a second, or from a journal row
  std::optional<int64_t> journal_second;  // code 17 with a known second
  bool journal_minute_only = false;
  bool journal_entry = false;
  /// Where the walk first meets a price, when the run's caller keeps it.
  const EntryPassage* passage = nullptr;
  /// The entry minute's seconds, when looked up before the walk.
  const MinuteSeconds* entry_seconds = nullptr;
};

// The reverse signal of record `i`, a trade of `direction` entered on bar
// `entry_bar`: its reverse target when that lies past the entry, else the
// first later signal of the other direction past the entry that the marks
// admit.
std::optional<ReverseInfo> reverse_of(const IndependentTradeInputs& in,
                                      std::span<const ReverseTarget> targets, size_t i,
                                      SignalDirection direction, uint64_t entry_bar) {
  if (i < targets.size() && targets[i].present && targets[i].bar_index > entry_bar) {
    return ReverseInfo{targets[i].bar_index, targets[i].trigger_price, targets[i].break_level};
  }
  if (!in.use_reverse_signal) return std::nullopt;
  for (size_t j = i + 1; j < in.signals.size(); ++j) {
    const EntrySignal& s = in.signals[j];
    if (s.direction == direction || s.signal_bar_index <= entry_bar) continue;
    if (!admitted(in.pass_marks, j)) continue;
    return ReverseInfo{s.signal_bar_index, s.trigger_price, s.break_level};
  }
  return std::nullopt;
}

// Whether the reverse signal of entry kind `code` and fill `exec` fills
// only where a minute crosses its level: the walks of such runs may take
// the plain walk and read passages (the rest of the conditions are the
// run's exit rules).
bool reverse_fills_at_crossing(EntryKind code, EntryFill exec) {
  return code != EntryKind::IndicatorSignal && code != EntryKind::IrBreakout &&
         code != EntryKind::CandleBreak && code != EntryKind::TimedEntry &&
         code != EntryKind::JournalEntries && exec != EntryFill::SignalBarBreakOpposite;
}

// The signal of record `i` of `in`.
const EntrySignal& record_signal(const IndependentTradeInputs& in, size_t i);

// Where a minute of prices `o`, `h`, `l` fills a break of `level` toward
// `trigger`: at its open when it opens beyond, else one tick beyond the
// level capped by its extreme; none when it does not cross the level.
ReverseFill level_fill(double o, double h, double l, double level, double trigger, double tick) {
  ReverseFill r;
  if (level <= trigger) {
    if (o > level) {
      r.price = o;
      r.at_open = true;
    } else if (h > level) {
      r.price = std::min(level + tick, h);
    }
  } else {
    if (o < level) {
      r.price = o;
      r.at_open = true;
    } else if (l < level) {
      r.price = std::max(level - tick, l);
    }
  }
  return r;
}

// Where and how a walk read off a passage ends.
struct PassageExit {
  const PassageMinute* minute = nullptr;
  double price = 0.0;
  ExitReason reason = ExitReason::DataEnd;
};

class Walker {
 public:
  // With `passages` (may be null) the walks of trades that name one skip
  // to the first minute that meets a price; their excursions are then not
  // followed, which only a caller that reads profits may accept.
  Walker(const IndependentTradeInputs& in, std::span<const ReverseTarget> targets,
         uint32_t ir_end_hhmm, const EntryPassages* passages = nullptr)
      : in_(in),
        ib_(*in.intrabar),
        params_(*in.exit_params),
        rules_(in.exit_rules != nullptr ? *in.exit_rules : exit_rules_of(params_)),
        targets_(targets),
        ir_end_hhmm_(ir_end_hhmm),
        tick_(in.mintick),
        judge_bar_before_(rules_.session_exit.timing ==
                          models::backtest::JudgeTiming::OneBarBefore),
        next_session_open_(rules_.session_exit.conditional &&
                           rules_.session_exit.execution ==
                               models::backtest::SessionExitExecution::NextSessionOpen),
        code_(entry_kind_of(in.entry_signal)),
        exec_(entry_fill_of(in.entry_execution)),
        plain_(plain_rules(in, params_, rules_, code_, exec_)),
        passages_(plain_ && passages != nullptr && passages->seconds == in.bars_1s &&
                          !rules_.time_expire_bars && passages->tick == in.mintick
                      ? passages
                      : nullptr) {}

  // The exit of the trade; none when a verification entry runs out of data.
  // A second found to hold the entry is written to `entry_second`.
  std::optional<WalkExit> walk(const TradeStart& t,
                               std::optional<std::pair<ShortText, int64_t>>& entry_second) const;

  // The exit walk() gives prepared entry `x` (with no second and no
  // journal row), read off its passage `p` without its excursions: none
  // where the walker keeps no passages or the passage does not settle it.
  std::optional<PassageExit> passage_exit(const IndependentEntry& x, const EntryPassage& p) const;

 private:
  // Whether every trade of the run may take walk_plain(): no trailing stop,
  // no session exit, no exit band, no time of day, and a reverse signal, if
  // any, that fills only where a minute crosses its level.
  static bool plain_rules(const IndependentTradeInputs& in, const TradeExitParams& params,
                          const ExitRules& rules, EntryKind code, EntryFill exec) {
    const bool trailing = params.trailing_start && params.trailing_offset;
    const bool sessions = in.sessions != nullptr && rules.session_exit.any();
    return !trailing && !sessions && in.exit_band == nullptr && !rules.time_of_day_exit &&
           reverse_fills_at_crossing(code, exec);
  }
  // walk() for the trades of a run with plain_rules(): the entry minute
  // (read only on its seconds), then quiet stretches up to each minute that
  // reaches a level, which alone is checked.
  std::optional<WalkExit> walk_plain(const TradeStart& t,
                                     std::optional<std::pair<ShortText, int64_t>>& entry_second) const;
  // walk_plain()'s check of the entry minute, on its seconds.
  std::optional<WalkExit> plain_entry_minute(
      const TradeStart& t, ExitChecker& checker,
      std::optional<std::pair<ShortText, int64_t>>& entry_second) const;
  // walk_plain()'s check of minute `k`, which reaches a level or crosses the
  // reverse level: the exit there, none when the walk goes on.
  std::optional<WalkExit> plain_break(const TradeStart& t, ExitChecker& checker, size_t k,
                                      const std::optional<ReverseInfo>& rev,
                                      const std::optional<double>& target) const;
  // An exit the checker found on a minute: a second's text where seconds
  // decided it.
  struct CheckerHit {
    ExitChecker::MinuteExit exit;
    bool target_reached = false;
    std::string_view second;
  };
  // plain_break()'s choice on minute `k` of bar `b` between the checker's
  // exit `hit` and the reverse signal.
  std::optional<WalkExit> break_exit(const TradeStart& t, const ExitChecker& checker, size_t k,
                                     uint64_t b, int32_t hhmm,
                                     const std::optional<ReverseInfo>& rev,
                                     const std::optional<CheckerHit>& hit) const;
  WalkExit finished(WalkExit x, const ExitChecker& checker) const;
  // The first minute from `p.start` on that reaches `target` or `stop`, or
  // crosses the reverse level; none when none does before `p.limit`.
  const PassageMinute* first_event(const EntryPassage& p, bool is_long,
                                   const std::optional<double>& stop,
                                   const std::optional<double>& target) const;
  std::optional<ReverseInfo> choose_reverse(const TradeStart& t) const;
  ReverseFill reverse_fill(const TradeStart& t, size_t k, uint64_t b, int32_t hhmm,
                           const std::optional<double>& l6,
                           const std::optional<ReverseInfo>& rev) const;
  std::optional<WalkExit> reverse_exit(const TradeStart& t, size_t k, uint64_t b, int32_t hhmm,
                                       const std::optional<double>& l6,
                                       const std::optional<ReverseInfo>& rev,
                                       std::optional<double> checker_price) const;
  SessionWatch session_watch(const TradeStart& t) const;
  // Whether session_step() has anything to do on minute `k` (minute number
  // `m`): the awaited next open has come, or the watched end, past the
  // entry minute.
  bool session_event_due(const SessionWatch& w, size_t k, size_t entry_1m, int64_t m) const {
    if (w.pending) return w.pending_start != nullptr && w.pending_start->datetime_i <= m;
    const auto& ends = in_.sessions->ends;
    return k != entry_1m && w.end_cursor < ends.size() && ends[w.end_cursor].datetime_i <= m;
  }
  SessionStep session_step(const TradeStart& t, SessionWatch& w, size_t k, uint64_t b,
                           int64_t m) const;
  // Where a walk must look at reverse fills again: the first minute of the
  // reverse signal's bar, none coming before it; `end` (the walk's end)
  // without a reverse signal or without that bar, and at most `end`.
  size_t plain_stretch_end(const std::optional<ReverseInfo>& rev, size_t end) const {
    if (!in_.use_reverse_signal || !rev) return end;
    if (rev->bar >= ib_.bar_ranges.size()) return end;
    return std::min(ib_.bar_ranges[rev->bar].first, end);
  }
  // Whether reverse_fill() can fill at all on a minute of parent bar `b`:
  // never before the reverse signal's bar, except at execution 6's fixed
  // level and for an indicator signal, whose fill minute it finds itself.
  static bool reverse_may_fill(EntryKind code, uint64_t b, const std::optional<double>& l6,
                               const std::optional<ReverseInfo>& rev) {
    return l6 || (rev && (code == EntryKind::IndicatorSignal || rev->bar <= b));
  }
  // The level whose crossing is the only way reverse_fill() fills on a
  // minute of the reverse signal's bar or later, for the entry kinds that
  // fill at the reverse signal's own level; none for the others, and
  // without a reverse signal.
  std::optional<ExitChecker::StretchBreak> reverse_crossing(
      EntryKind code, const std::optional<ReverseInfo>& rev) const {
    if (!in_.use_reverse_signal || !rev || code == EntryKind::IndicatorSignal ||
        code == EntryKind::IrBreakout || code == EntryKind::CandleBreak ||
        code == EntryKind::TimedEntry) {
      return std::nullopt;
    }
    return ExitChecker::StretchBreak{rev->level, rev->level <= rev->trigger};
  }
  WalkBounds walk_bounds(const TradeStart& t, EntryKind code, EntryFill exec) const;
  std::optional<double> reverse_level_at(const TradeStart& t, size_t k, uint64_t b, int32_t hhmm,
                                         EntryKind code, const std::optional<double>& l6,
                                         const std::optional<ReverseInfo>& rev) const;
  std::optional<ExitResult> check_entry_minute(
      const TradeStart& t, ExitChecker& checker, const ExitCheckBar& bar, uint64_t b,
      const std::optional<double>& band, const std::optional<double>& reverse_level,
      std::optional<std::pair<ShortText, int64_t>>& entry_second) const;
  std::optional<WalkExit> exit_at_walk_end(const TradeStart& t, const ExitChecker& checker,
                                           const WalkBounds& bounds) const;
  bool allowed(const SessionEnd& e) const {
    return e.is_day ? rules_.session_exit.day : rules_.session_exit.night;
  }
  bool ir_window_passed(int32_t hhmm) const {
    return hhmm > static_cast<int32_t>(ir_end_hhmm_) || hhmm < 600;
  }

  const IndependentTradeInputs& in_;
  const IntrabarData& ib_;
  // The checker reads the record's distances; the walk reads the rules.
  const TradeExitParams& params_;
  const ExitRules rules_;
  std::span<const ReverseTarget> targets_;
  uint32_t ir_end_hhmm_;
  double tick_;
  bool judge_bar_before_;
  bool next_session_open_;
  EntryKind code_;
  EntryFill exec_;
  bool plain_;
  const EntryPassages* passages_;
};

std::optional<ReverseInfo> Walker::choose_reverse(const TradeStart& t) const {
  return reverse_of(in_, targets_, t.record_index, t.signal->direction, t.entry_bar);
}

SessionWatch Walker::session_watch(const TradeStart& t) const {
  SessionWatch w;
  w.on = in_.sessions != nullptr && rules_.session_exit.any();
  if (!w.on) return w;
  const int64_t lower = t.entry_minute + (is(in_.entry_signal, EntryKind::JournalEntries) ? 1 : 0);
  const auto& ends = in_.sessions->ends;
  w.end_cursor = static_cast<size_t>(
      std::partition_point(ends.begin(), ends.end(),
                           [&](const SessionEnd& e) { return e.datetime_i < lower; }) -
      ends.begin());
  while (w.end_cursor < ends.size() && !allowed(ends[w.end_cursor])) ++w.end_cursor;
  return w;
}

SessionStep Walker::session_step(const TradeStart& t, SessionWatch& w, size_t k, uint64_t b,
                                 int64_t m) const {
  const SessionBoundaries& sessions = *in_.sessions;
  SessionStep out;
  if (w.pending && w.pending_start != nullptr && w.pending_start->datetime_i <= m) {
    WalkExit x;
    x.price = w.pending_start->price;
    x.datetime = text_time(w.pending_start->datetime.view());
    x.bar = b;
    x.reason = next_open_reason(w.pending->day);
    x.on_open = true;
    out.exit = std::move(x);
    return out;
  }
  const auto& ends = sessions.ends;
  if (k == t.entry_1m || w.pending || w.end_cursor >= ends.size() ||
      ends[w.end_cursor].datetime_i > m) {
    return out;
  }
  const SessionEnd& e = ends[w.end_cursor];
  bool take = !rules_.session_exit.conditional;
  bool judged = false;
  if (!take) {
    std::optional<double> judged_price;
    if (judge_bar_before_) {
      if (b > t.entry_bar) {
        if (b - 1 >= in_.closes.size()) contract_breach("bar", b - 1, in_.closes.size());
        judged_price = in_.closes[b - 1];
      } else {
        out.skip_minute = true;
      }
    } else {
      judged_price = e.price;
    }
    if (judged_price) {
      const double entry = t.entry_price;
      const double pnl = t.is_long ? *judged_price - entry : entry - *judged_price;
      take = models::backtest::session_exit_condition_holds(rules_.session_exit, pnl);
    }
    judged = !take;
  }
  if (take) {
    if (next_session_open_) {
      w.pending = SessionWatch::Pending{e.is_day, e.datetime_i};
      const auto& starts = sessions.starts;
      const auto it = std::partition_point(starts.begin(), starts.end(), [&](const SessionEnd& s) {
        return s.datetime_i <= e.datetime_i;
      });
      w.pending_start = it == starts.end() ? nullptr : &*it;
      out.skip_minute = true;
      return out;
    }
    WalkExit x;
    x.price = e.price;
    x.datetime = text_time(e.datetime.view());
    x.bar = b;
    x.reason = session_end_reason(e.is_day);
    out.exit = std::move(x);
    return out;
  }
  if (judged) {
    // This end is settled; later minutes judge the next allowed one.
    ++w.end_cursor;
    while (w.end_cursor < ends.size() && !allowed(ends[w.end_cursor])) ++w.end_cursor;
  }
  return out;
}

// The reverse signal's fill on minute `k` of parent bar `b`, if it fills
// there: the fixed level of execution 6, the indicator signal's next open or
// close, or the reverse signal's own level.
ReverseFill Walker::reverse_fill(const TradeStart& t, size_t k, uint64_t b, int32_t hhmm,
                                 const std::optional<double>& l6,
                                 const std::optional<ReverseInfo>& rev) const {
  const double o = ib_.opens[k];
  const double h = ib_.highs[k];
  const double l = ib_.lows[k];
  const int64_t m = ib_.datetime_i[k];
  const size_t nbars = ib_.bar_ranges.size();
  const EntryKind code = entry_kind_of(in_.entry_signal);
  const EntryFill exec = entry_fill_of(in_.entry_execution);
  const bool sig_long = is_long_dir(t.signal->direction);
  std::optional<double> p;
  bool at_open = false;
  ExitFillKind fill_kind = ExitFillKind::None;
  const auto general = [&](double lvl, double trig) {
    const bool upward = lvl <= trig;
    const ReverseFill crossed = level_fill(o, h, l, lvl, trig, tick_);
    p = crossed.price;
    at_open = crossed.at_open;
    if (p && in_.bars_1s != nullptr) {
      const MinuteSeconds secs = seconds_of(in_.bars_1s, m);
      if (const auto cross = first_second_cross(secs, lvl, upward, tick_)) {
        p = cross->price;
        at_open = cross->at_open;
      }
    }
  };
  if (l6) {
    if (sig_long) {
      if (o >= *l6)
        p = o, at_open = true;
      else if (h >= *l6)
        p = *l6;
    } else {
      if (o <= *l6)
        p = o, at_open = true;
      else if (l <= *l6)
        p = *l6;
    }
  } else if (code == EntryKind::IndicatorSignal) {
    if (rev) {
      const uint64_t r = rev->bar;
      if (exec != EntryFill::Close) {
        if (r + 1 < nbars && ib_.bar_ranges[r + 1].first < ib_.bar_ranges[r + 1].second &&
            k == ib_.bar_ranges[r + 1].first) {
          p = in_.opens[r + 1];
          at_open = true;
          fill_kind = ExitFillKind::ReverseNextBarOpen;
        }
      } else if (r < nbars && ib_.bar_ranges[r].first < ib_.bar_ranges[r].second &&
                 k == ib_.bar_ranges[r].second - 1) {
        p = in_.closes[r];
        fill_kind = ExitFillKind::ReverseBarClose;
      }
    }
  } else if (rev && rev->bar <= b && (code != EntryKind::IrBreakout || ir_window_passed(hhmm))) {
    if (code == EntryKind::CandleBreak && rev->bar > 0) {
      double level = rev->level;
      if (in_.candle_break_reverse) {
        level = sig_long ? in_.lows[rev->bar - 1] : in_.highs[rev->bar - 1];
      }
      if (sig_long) {
        if (o < level)
          p = o, at_open = true;
        else if (l < level)
          p = round_tick(level - tick_, tick_);
      } else {
        if (o > level)
          p = o, at_open = true;
        else if (h > level)
          p = round_tick(level + tick_, tick_);
      }
    } else if (code == EntryKind::TimedEntry) {
      const double trig = rev->trigger;
      if (sig_long) {
        if (o <= trig)
          p = o, at_open = true;
        else if (l <= trig)
          p = trig;
      } else {
        if (o >= trig)
          p = o, at_open = true;
        else if (h >= trig)
          p = trig;
      }
    } else {
      general(rev->level, rev->trigger);
    }
  }
  return ReverseFill{p, at_open, fill_kind};
}

// The reverse signal's exit on minute `k`, when it fills there no farther
// from the entry than the checker's exit at `checker_price` (none: the
// checker found none).
std::optional<WalkExit> Walker::reverse_exit(const TradeStart& t, size_t k, uint64_t b,
                                             int32_t hhmm, const std::optional<double>& l6,
                                             const std::optional<ReverseInfo>& rev,
                                             std::optional<double> checker_price) const {
  ReverseFill r = reverse_fill(t, k, b, hhmm, l6, rev);
  if (!r.price) return std::nullopt;
  if (checker_price &&
      !(std::fabs(t.entry_price - *r.price) <= std::fabs(t.entry_price - *checker_price))) {
    return std::nullopt;
  }
  WalkExit x;
  x.price = *r.price;
  x.datetime = minute_time(ib_, k);
  x.bar = b;
  x.reason = ExitReason::ReverseSignal;
  x.on_open = r.at_open;
  x.fill_kind = r.fill_kind;
  return x;
}

WalkBounds Walker::walk_bounds(const TradeStart& t, EntryKind code, EntryFill exec) const {
  const size_t n1m = ib_.datetime_i.size();
  const size_t nbars = ib_.bar_ranges.size();
  WalkBounds w;
  w.end = n1m;
  if (rules_.time_expire_bars) {
    const uint64_t n = *rules_.time_expire_bars;
    if (n <= UINT64_MAX - t.entry_bar && t.entry_bar + n < nbars) {
      w.end = std::min(ib_.bar_ranges[t.entry_bar + n].second, n1m);
      w.expiry_cut = w.end < n1m;
    }
  }
  if (code == EntryKind::JournalEntries) w.end = std::max(w.end, std::min(t.entry_1m + 2, n1m));
  w.start = t.entry_1m + ((exec == EntryFill::Close || (code == EntryKind::JournalEntries &&
                                                        t.journal_entry && t.journal_minute_only))
                              ? 1
                              : 0);
  return w;
}

// The level at which a reverse signal ends the trade on minute `k`, if any.
std::optional<double> Walker::reverse_level_at(const TradeStart& t, size_t k, uint64_t b,
                                               int32_t hhmm, EntryKind code,
                                               const std::optional<double>& l6,
                                               const std::optional<ReverseInfo>& rev) const {
  if (!in_.use_reverse_signal || k == t.entry_1m) return std::nullopt;
  if (l6) return l6;
  if (code != EntryKind::IndicatorSignal && rev && rev->bar <= b &&
      (code != EntryKind::IrBreakout || ir_window_passed(hhmm))) {
    return rev->trigger;
  }
  return std::nullopt;
}

// The entry minute is checked from the second the entry reached on, when
// there are 1-second bars under it; nothing is checked without them.
std::optional<ExitResult> Walker::check_entry_minute(
    const TradeStart& t, ExitChecker& checker, const ExitCheckBar& bar, uint64_t b,
    const std::optional<double>& band, const std::optional<double>& reverse_level,
    std::optional<std::pair<ShortText, int64_t>>& entry_second) const {
  const bool is_long = t.is_long;
  const double entry = t.entry_price;
  const MinuteSeconds secs =
      t.entry_seconds != nullptr ? *t.entry_seconds : seconds_of(in_.bars_1s, bar.datetime_i);
  if (secs.empty()) return std::nullopt;
  std::optional<size_t> index;
  if (entry_kind_of(in_.entry_signal) == EntryKind::JournalEntries && t.journal_second) {
    for (size_t s = 0; s < secs.size(); ++s) {
      if (secs[s].datetime_i == *t.journal_second) {
        index = s;
        break;
      }
    }
  } else {
    index = 0;
    for (size_t s = 0; s < secs.size(); ++s) {
      const SecondPrices sb = secs[s];
      const bool reaches = is_long ? (entry <= sb.open || entry <= sb.high)
                                   : (sb.open <= entry || sb.low <= entry);
      if (reaches) {
        index = s;
        if (!t.entry_on_second) entry_second.emplace(ShortText(secs.label(s).view()), sb.datetime_i);
        break;
      }
    }
  }
  if (!index) return std::nullopt;
  return checker.check_entry_minute(is_long, entry, bar, params_, b, band, secs, *index,
                                    reverse_level);
}

// The exit of a trade whose walk found none: the close of the last minute
// walked; none for a journal entry on the data's last minute.
std::optional<WalkExit> Walker::exit_at_walk_end(const TradeStart& t, const ExitChecker& checker,
                                                 const WalkBounds& bounds) const {
  const size_t n1m = ib_.datetime_i.size();
  if (entry_kind_of(in_.entry_signal) == EntryKind::JournalEntries && n1m > 0 &&
      t.entry_1m >= n1m - 1) {
    return std::nullopt;
  }
  const size_t walk_end = bounds.end == 0 ? 1 : bounds.end;
  const size_t last = bounds.expiry_cut ? walk_end - 1 : n1m - 1;
  WalkExit x;
  x.price = ib_.closes[last];
  x.datetime = minute_time(ib_, last);
  x.bar = MinuteBars::bar_of(ib_.bar_ranges, last);
  x.reason = bounds.expiry_cut ? ExitReason::TimeExpire : ExitReason::DataEnd;
  x.mfe = checker.max_profit;
  x.mae = checker.max_adverse;
  const double move = t.is_long ? x.price - t.entry_price : t.entry_price - x.price;
  x.mfe = std::max(x.mfe, move);
  x.mae = std::max(x.mae, -move);
  return x;
}

// The excursions of `checker` written into `x`, the walk's exit.
WalkExit Walker::finished(WalkExit x, const ExitChecker& checker) const {
  x.mfe = checker.max_profit;
  x.mae = checker.max_adverse;
  // The record reads the exit bar's minute next, from a column the walk
  // did not touch where the parents are not the minutes themselves.
  if (x.bar < in_.bar_minutes.size()) __builtin_prefetch(in_.bar_minutes.data() + x.bar);
  return x;
}

std::optional<WalkExit> Walker::plain_entry_minute(
    const TradeStart& t, ExitChecker& checker,
    std::optional<std::pair<ShortText, int64_t>>& entry_second) const {
  const size_t k = t.entry_1m;
  const uint64_t b = MinuteBars::bar_of(ib_.bar_ranges, k);
  const ExitCheckBar bar{{}, ib_.opens[k], ib_.highs[k], ib_.lows[k],
                         0.0, ib_.datetime_i[k], minute_of_day(ib_.hhmm(k))};
  const std::optional<ExitResult> hit =
      check_entry_minute(t, checker, bar, b, std::nullopt, std::nullopt, entry_second);
  if (!hit) return std::nullopt;
  WalkExit x;
  x.price = hit->price;
  x.reason = hit->kind;
  x.target_reached = hit->target_reached;
  x.bar = b;
  x.datetime = hit->from_1s ? text_time(hit->datetime) : minute_time(ib_, k);
  x.on_second = hit->from_1s;
  x.on_open = bar.open == hit->price;
  return finished(std::move(x), checker);
}

std::optional<WalkExit> Walker::plain_break(const TradeStart& t, ExitChecker& checker, size_t k,
                                            const std::optional<ReverseInfo>& rev,
                                            const std::optional<double>& target) const {
  const bool is_long = t.is_long;
  const uint64_t b = MinuteBars::bar_of(ib_.bar_ranges, k);
  const int32_t hhmm = ib_.hhmm(k);
  const double o = ib_.opens[k];
  const double h = ib_.highs[k];
  const double l = ib_.lows[k];
  // Where two levels are touched the full check orders them on the
  // minute's seconds, when there are any; elsewhere the minute decides.
  const std::optional<double> reverse_level =
      reverse_level_at(t, k, b, hhmm, code_, std::nullopt, rev);
  const auto touched = [h, l](const std::optional<double>& level, bool above) {
    return level && (above ? h >= *level : l <= *level);
  };
  const bool unclear = in_.bars_1s != nullptr &&
                       int{touched(target, is_long)} + int{touched(checker.computed_stop, !is_long)} +
                               int{touched(reverse_level, !is_long)} >=
                           2;
  if (unclear) {
    const ExitCheckBar bar{{}, o, h, l, 0.0, ib_.datetime_i[k], minute_of_day(hhmm)};
    const std::optional<ExitResult> full =
        checker.check_1m_with_kind(is_long, t.entry_price, bar, ExitCheckKind::Regular, false,
                                   params_, b, std::nullopt, in_.bars_1s, std::nullopt,
                                   reverse_level);
    if (!full) return break_exit(t, checker, k, b, hhmm, rev, std::nullopt);
    return break_exit(t, checker, k, b, hhmm, rev,
                      CheckerHit{{full->kind, full->price},
                                 full->target_reached,
                                 full->from_1s ? std::string_view(full->datetime) : std::string_view{}});
  }
  const std::optional<ExitChecker::MinuteExit> hit =
      checker.plain_minute_exit(is_long, t.entry_price, o, h, l, target);
  if (!hit) return break_exit(t, checker, k, b, hhmm, rev, std::nullopt);
  return break_exit(t, checker, k, b, hhmm, rev,
                    CheckerHit{*hit,
                               hit->kind == ExitReason::Target || hit->kind == ExitReason::Trailing,
                               {}});
}

std::optional<WalkExit> Walker::break_exit(const TradeStart& t, const ExitChecker& checker,
                                           size_t k, uint64_t b, int32_t hhmm,
                                           const std::optional<ReverseInfo>& rev,
                                           const std::optional<CheckerHit>& hit) const {
  const bool from_1s = hit && !hit->second.empty();
  const auto take_checker = [&]() {
    WalkExit x;
    x.price = hit->exit.price;
    x.reason = hit->exit.kind;
    x.target_reached = hit->target_reached;
    x.bar = b;
    x.datetime = from_1s ? text_time(hit->second) : minute_time(ib_, k);
    x.on_second = from_1s;
    x.on_open = ib_.opens[k] == hit->exit.price;
    return finished(std::move(x), checker);
  };
  // A target, or an exit the seconds decided, comes before the reverse
  // signal; a stop only when the reverse fill lies farther from the entry.
  if (hit && (hit->exit.kind == ExitReason::Target || from_1s)) return take_checker();
  if (in_.use_reverse_signal && b != t.entry_bar && reverse_may_fill(code_, b, std::nullopt, rev)) {
    if (auto x = reverse_exit(t, k, b, hhmm, std::nullopt, rev,
                              hit ? std::optional<double>(hit->exit.price) : std::nullopt)) {
      return finished(std::move(*x), checker);
    }
  }
  if (hit) return take_checker();
  return std::nullopt;
}

std::optional<WalkExit> Walker::walk_plain(
    const TradeStart& t, std::optional<std::pair<ShortText, int64_t>>& entry_second) const {
  const bool is_long = t.is_long;
  const double entry = t.entry_price;
  ExitChecker checker;
  // set_computed_stop() on a new checker, the reason's text written only
  // when it is not the one the checker starts with.
  const ExitChecker::StopLevel stop = ExitChecker::stop_of(
      is_long, entry, params_, std::pair{t.signal->signal_bar_high, t.signal->signal_bar_low});
  checker.computed_stop = stop.price;
  if (stop.kind != ExitReason::StopLoss) checker.stop_reason = text_of(stop.kind);
  checker.last_1m_time_i = t.entry_hhmm;
  const std::optional<ReverseInfo> rev = choose_reverse(t);
  const WalkBounds bounds = walk_bounds(t, code_, exec_);
  const std::optional<double> target = ExitChecker::target_of(is_long, entry, params_);
  // Every minute up to `plain_end` is quiet unless it reaches the target or
  // the stop; from there on also unless it crosses the reverse level.
  const size_t plain_end = plain_stretch_end(rev, bounds.end);
  const std::optional<ExitChecker::StretchBreak> crossing = reverse_crossing(code_, rev);
  const size_t crossing_end = crossing ? bounds.end : 0;
  // Most trades end where the reverse signal's bar begins, or soon after:
  // the minute's time, which the exit reads and the stretch does not, is
  // fetched while the stretch runs.
  if (crossing && plain_end < ib_.datetime_i.size()) {
    __builtin_prefetch(ib_.datetime_i.data() + plain_end);
  }
  size_t k = bounds.start;
  if (k == t.entry_1m && k < bounds.end) {
    // The entry minute exits only on its seconds after the entry.
    if (in_.bars_1s != nullptr) {
      if (auto x = plain_entry_minute(t, checker, entry_second)) return x;
    }
    ++k;
  }
  // The first stretch read off the passage where there is one: up to its
  // event every minute is quiet.
  bool at_event = false;
  if (passages_ != nullptr && t.passage != nullptr && k == t.passage->start) {
    const PassageMinute* event = first_event(*t.passage, is_long, checker.computed_stop, target);
    k = std::min(event != nullptr ? size_t{event->minute} : t.passage->limit, bounds.end);
    at_event = event != nullptr;
  }
  while (k < bounds.end) {
    if (!at_event) {
      if (k < plain_end) {
        k = checker.follow_quiet_minutes(is_long, entry, ib_.opens, ib_.highs, ib_.lows, k,
                                         plain_end, target);
      }
      if (k >= plain_end && k < crossing_end) {
        k = checker.follow_quiet_minutes(is_long, entry, ib_.opens, ib_.highs, ib_.lows, k,
                                         crossing_end, target, crossing);
      }
      if (k >= bounds.end) break;
    }
    at_event = false;
    // Minute `k` reaches a level, or crosses the reverse level.
    if (auto x = plain_break(t, checker, k, rev, target)) return x;
    ++k;
  }
  return exit_at_walk_end(t, checker, bounds);
}

const PassageMinute* Walker::first_event(const EntryPassage& p, bool is_long,
                                         const std::optional<double>& stop,
                                         const std::optional<double>& target) const {
  const EntryPassages& table = *passages_;
  const PassageMinute* first = p.crossed ? &p.crossing : nullptr;
  const auto take = [&first](const PassageMinute& m) {
    if (first == nullptr || m.minute < first->minute) first = &m;
  };
  // The first record at or beyond `level`: the records rise (up) or fall
  // (down) strictly, so the first minute that reaches it set one.
  const auto up = [&](const std::optional<double>& level) {
    if (!level || std::isnan(*level)) return;
    const auto begin = table.up_values.begin() + p.up_first;
    const auto end = begin + p.up_count;
    const auto at = std::lower_bound(begin, end, *level);
    if (at != end) take(table.up_minutes[static_cast<size_t>(at - table.up_values.begin())]);
  };
  const auto down = [&](const std::optional<double>& level) {
    if (!level || std::isnan(*level)) return;
    const auto begin = table.down_values.begin() + p.down_first;
    const auto end = begin + p.down_count;
    const auto at = std::lower_bound(begin, end, *level, [](double v, double l) { return v > l; });
    if (at != end) take(table.down_minutes[static_cast<size_t>(at - table.down_values.begin())]);
  };
  // A long's target and a short's stop lie above.
  up(is_long ? target : stop);
  down(is_long ? stop : target);
  return first;
}

std::optional<PassageExit> Walker::passage_exit(const IndependentEntry& x,
                                                const EntryPassage& p) const {
  if (passages_ == nullptr || x.from_journal) return std::nullopt;
  const bool is_long = x.is_long;
  const double entry = x.price;
  const ExitChecker::StopLevel stop = ExitChecker::stop_of(
      is_long, entry, params_, std::pair{p.signal_bar_high, p.signal_bar_low});
  const std::optional<double> target = ExitChecker::target_of(is_long, entry, params_);
  const auto above = [](const std::optional<double>& level, double v) {
    return level && v >= *level;
  };
  const auto below = [](const std::optional<double>& level, double v) {
    return level && v <= *level;
  };
  // The seconds after the entry's may exit the entry minute: the walk
  // settles that.
  if (p.entry_on_seconds &&
      (is_long ? above(target, p.entry_top) || below(stop.price, p.entry_bottom)
               : below(target, p.entry_bottom) || above(stop.price, p.entry_top))) {
    return std::nullopt;
  }
  const PassageMinute* m = first_event(p, is_long, stop.price, target);
  if (m == nullptr) return std::nullopt;
  // Where the minute touches two of the levels its seconds order them: the
  // walk reads them.
  if (passages_->seconds != nullptr) {
    const std::optional<double> reverse =
        p.reverse_watched && p.reverse_bar <= m->bar ? std::optional<double>(p.reverse_trigger)
                                                     : std::nullopt;
    const int touched = is_long ? int{above(target, m->high)} + int{below(stop.price, m->low)} +
                                      int{below(reverse, m->low)}
                                : int{below(target, m->low)} + int{above(stop.price, m->high)} +
                                      int{above(reverse, m->high)};
    if (touched >= 2) return std::nullopt;
  }
  // What walk_plain() does on the minute its first stretch stops at. Before
  // the crossing no minute fills the reverse signal: it fills only where a
  // minute crosses its level.
  const std::optional<ExitChecker::MinuteExit> hit = ExitChecker::plain_minute_decision(
      is_long, m->open, m->high, m->low, target, stop.price, stop.kind);
  if (hit && hit->kind == ExitReason::Target) return PassageExit{m, hit->price, hit->kind};
  if (m == &p.crossing &&
      (!hit || std::fabs(entry - p.crossing_fill) <= std::fabs(entry - hit->price))) {
    return PassageExit{m, p.crossing_fill, ExitReason::ReverseSignal};
  }
  if (hit) return PassageExit{m, hit->price, hit->kind};
  return std::nullopt;
}

std::optional<WalkExit> Walker::walk(
    const TradeStart& t, std::optional<std::pair<ShortText, int64_t>>& entry_second) const {
  if (plain_) return walk_plain(t, entry_second);
  const bool is_long = t.is_long;
  const double entry = t.entry_price;
  const EntryKind code = entry_kind_of(in_.entry_signal);
  const EntryFill exec = entry_fill_of(in_.entry_execution);
  const bool sig_long = is_long_dir(t.signal->direction);

  ExitChecker checker;
  checker.time_of_day_exit_hhmm = rules_.time_of_day_exit;
  checker.set_computed_stop(is_long, entry, params_,
                            std::pair{t.signal->signal_bar_high, t.signal->signal_bar_low});
  checker.last_1m_time_i = t.entry_hhmm;

  // Execution 6 reverses at a fixed level one tick beyond the signal bar on
  // the signal's own side.
  const std::optional<double> l6 =
      exec == EntryFill::SignalBarBreakOpposite
          ? std::optional<double>(sig_long ? round_tick(t.signal->signal_bar_high + tick_, tick_)
                                           : round_tick(t.signal->signal_bar_low - tick_, tick_))
          : std::nullopt;
  const std::optional<ReverseInfo> rev =
      exec == EntryFill::SignalBarBreakOpposite ? std::nullopt : choose_reverse(t);

  const WalkBounds bounds = walk_bounds(t, code, exec);
  SessionWatch watch = session_watch(t);

  const auto finish = [&](WalkExit x) {
    x.mfe = checker.max_profit;
    x.mae = checker.max_adverse;
    // The record reads the exit bar's minute next, from a column the walk
    // did not touch where the parents are not the minutes themselves.
    if (x.bar < in_.bar_minutes.size()) __builtin_prefetch(in_.bar_minutes.data() + x.bar);
    return x;
  };

  // Without a trailing stop most minutes reach no level: the checker
  // follows those on its quiet path, which reads the target once per trade.
  const bool quiet_checks = !(params_.trailing_start && params_.trailing_offset);
  const std::optional<double> target = ExitChecker::target_of(is_long, entry, params_);

  // With no band, no time of day and no session to watch either, the only
  // thing a quiet minute can meet before the reverse signal's bar is a
  // level: those stretches are followed in one tight loop.
  const bool plain = quiet_checks && !watch.on && in_.exit_band == nullptr &&
                     !checker.time_of_day_exit_hhmm && !l6;
  const size_t plain_end = plain ? plain_stretch_end(rev, bounds.end) : 0;
  // From the reverse signal's bar on, a plain stretch also ends where the
  // reverse signal could fill: up to there it is still quiet.
  const std::optional<ExitChecker::StretchBreak> crossing =
      plain ? reverse_crossing(code, rev) : std::nullopt;
  const size_t crossing_end = crossing ? bounds.end : 0;
  // The minutes before `end` a stretch from `from` may follow: the entry
  // minute is always checked in full.
  const auto stretch_to = [&t](size_t from, size_t end) {
    return t.entry_1m >= from ? std::min(end, t.entry_1m) : end;
  };

  MinuteBars bars{ib_.bar_ranges};
  bars.seek(bounds.start);
  for (size_t k = bounds.start; k < bounds.end; ++k) {
    if (k < crossing_end || k < plain_end) {
      size_t quiet_end = k;
      if (quiet_end < plain_end) {
        quiet_end = checker.follow_quiet_minutes(is_long, entry, ib_.opens, ib_.highs, ib_.lows,
                                                 quiet_end, stretch_to(quiet_end, plain_end),
                                                 target);
      }
      if (quiet_end >= plain_end && quiet_end < crossing_end) {
        quiet_end = checker.follow_quiet_minutes(is_long, entry, ib_.opens, ib_.highs, ib_.lows,
                                                 quiet_end, stretch_to(quiet_end, crossing_end),
                                                 target, crossing);
      }
      if (quiet_end > k) {
        checker.last_1m_time_i = ExitChecker::clock_of(minute_of_day(ib_.hhmm(quiet_end - 1)));
        k = quiet_end;
        if (k >= bounds.end) break;
      }
    }
    const uint64_t b = bars.next(k);
    const double o = ib_.opens[k];
    const int64_t m = ib_.datetime_i[k];
    const int32_t hhmm = ib_.hhmm(k);

    // 1-2. A session exit waiting for the next session's open, and the
    // session end.
    if (watch.on && session_event_due(watch, k, t.entry_1m, m)) {
      SessionStep step = session_step(t, watch, k, b, m);
      if (step.exit) return finish(std::move(*step.exit));
      if (step.skip_minute) continue;
    }

    // 3. Exit band of the bar before.
    std::optional<double> band;
    if (in_.exit_band != nullptr && b > 0) {
      const auto& series = is_long ? in_.exit_band->lower : in_.exit_band->upper;
      if (b - 1 < series.size()) band = series[b - 1];
    }

    // 4. Checker.
    // Only a trace reads the close, and this checker has none: the close
    // column is then not touched, one cache miss less per trade.
    const double close = checker.trace != nullptr ? ib_.closes[k] : 0.0;
    const ExitCheckBar bar{{}, o, ib_.highs[k], ib_.lows[k], close, m, minute_of_day(hhmm)};
    const bool entry_minute = k == t.entry_1m;
    const bool reverse_watched = in_.use_reverse_signal && !entry_minute && b != t.entry_bar &&
                                 reverse_may_fill(code, b, l6, rev);
    if (!entry_minute && quiet_checks &&
        checker.follow_quiet_minute(is_long, entry, bar, target, band)) {
      // No checker exit on this minute: only a reverse signal can end the
      // trade here.
      if (reverse_watched) {
        if (auto x = reverse_exit(t, k, b, hhmm, l6, rev, std::nullopt)) {
          return finish(std::move(*x));
        }
      }
      continue;
    }
    const std::optional<ExitResult> hit =
        entry_minute
            ? check_entry_minute(t, checker, bar, b, band,
                                 reverse_level_at(t, k, b, hhmm, code, l6, rev), entry_second)
            : checker.check_1m_with_kind(is_long, entry, bar, ExitCheckKind::Regular, false,
                                         params_, b, band, in_.bars_1s, std::nullopt,
                                         reverse_level_at(t, k, b, hhmm, code, l6, rev));

    const auto take_checker = [&](const ExitResult& r) {
      WalkExit x;
      x.price = r.price;
      x.reason = r.kind;
      x.target_reached = r.target_reached;
      x.bar = b;
      if (r.from_1s) {
        x.datetime = text_time(r.datetime);
        x.on_second = true;
      } else {
        x.datetime = minute_time(ib_, k);
      }
      x.on_open = o == r.price;
      return finish(std::move(x));
    };

    // 5. Exits that come before any reverse signal.
    if (hit &&
        (hit->kind == ExitReason::Target || hit->kind == ExitReason::TimeOfDay || hit->from_1s)) {
      return take_checker(*hit);
    }

    // 6. Reverse-signal exit.
    if (reverse_watched) {
      if (auto x = reverse_exit(t, k, b, hhmm, l6, rev,
                                hit ? std::optional<double>(hit->price) : std::nullopt)) {
        return finish(std::move(*x));
      }
    }

    // 7. Any other checker exit.
    if (hit) return take_checker(*hit);
  }

  // End of the walk without an exit.
  return exit_at_walk_end(t, checker, bounds);
}

// ---------------------------------------------------------------------------
// Debug record

// The shortest decimal that reads back as the same double, without a point
// when whole: a 1-second fill shows its price exactly as filled.
std::string shortest_number(double value) {
  char buf[400];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc{}) return "0";
  return std::string(buf, res.ptr);
}

struct DebugInputs {
  const TradeStart* start = nullptr;
  const WalkExit* exit = nullptr;
  int64_t bars_held = 0;
};

TradeDebugInfo build_debug(const IndependentTradeInputs& in, const DebugInputs& d) {
  const TradeStart& t = *d.start;
  const WalkExit& x = *d.exit;
  const EntrySignal& sig = *t.signal;
  bar_times::LabelBuffer entry_buffer;
  bar_times::LabelBuffer exit_buffer;
  const std::string_view entry_text = text_of_time(*t.entry_time, in.times(), entry_buffer);
  const std::string_view exit_text = text_of_time(x.datetime, in.times(), exit_buffer);
  TradeDebugInfo info;
  info.signal_bar = debug_signal_bar(sig, in.datetimes);
  info.entry_detail = is(in.entry_signal, EntryKind::TimedEntry)
                          ? "指定時刻エントリー → " + std::string(entry_text) +
                                " price=" + debug_number(t.entry_price)
                          : debug_entry_detail(in.entry_signal, in.entry_execution, sig, t.is_long,
                                               entry_text, t.entry_price);
  DebugExitTexts texts =
      debug_exit_texts(*in.exit_params, t.is_long, t.entry_price, sig, in.use_reverse_signal,
                       text_of(x.reason), x.mfe, d.bars_held < 0 ? -d.bars_held : d.bars_held);
  info.exit_levels = std::move(texts.exit_levels);
  info.exit_detail = debug_exit_detail(text_of(x.reason), exit_text, x.price);
  info.entry_1m_bars =
      build_debug_1m_bars(in.intrabar, t.entry_bar, entry_text, "ENTRY", std::nullopt);
  info.exit_1m_bars = build_debug_1m_bars(
      in.intrabar, x.bar, exit_text, "EXIT(" + std::string(text_of(x.reason)) + ")", std::nullopt);
  if (x.on_second) {
    const std::string note = std::string(exit_text) +
                             " price=" + shortest_number(x.price) +
                             " [1s:" + std::string(text_of(x.reason)) + "]";
    for (DebugBar& row : info.exit_1m_bars) {
      if (!row.note.empty()) row.sub_1s = note;
    }
  }
  info.hlband_values = debug_band_line(in.entry_signal, sig, in.entry_band);
  info.exit_trace = std::move(texts.exit_trace);
  return info;
}

// What a placement step made of an entry: placed (into the caller's
// record, written in place: the record is large, and moving it from step to
// step was most of a placement's cost), turned away, or not its kind.
enum class Placed : uint8_t { Placed, Rejected, NotMine };

// A journal row or a timed entry, placed at its own minute into `e`.
Placed place_listed_entry(const IndependentTradeInputs& in, size_t i, const EntrySignal& sig,
                          const JournalEntrySignal* journal, EntryDiagnostics* diag,
                          PlacedEntry& e, RejectStage& rejected) {
  const IntrabarData& ib = *in.intrabar;
  const size_t n1m = ib.datetime_i.size();
  const uint64_t last_bar = in.highs.size() - 1;
  const EntryKind code = entry_kind_of(in.entry_signal);
  const EntryFill exec = entry_fill_of(in.entry_execution);
  const uint64_t sb = sig.signal_bar_index;
  if (journal != nullptr && (exec == EntryFill::Intrabar || code == EntryKind::JournalEntries)) {
    if (journal->minute_index >= n1m || sb > last_bar) {
      if (code == EntryKind::JournalEntries && diag != nullptr) {
        diag->set_signal_datetime(second_text(journal->entry_time_i14));
      }
      rejected = RejectStage::OutOfRange;
      return Placed::Rejected;
    }
    e.entry_bar = sb;
    e.minute = minute_time(ib, journal->minute_index);
    e.price = sig.trigger_price;
    if (!journal->minute_only) {
      e.second_text = second_text(journal->entry_time_i14);
      e.second_i14 = journal->entry_time_i14;
    }
    e.from_journal = true;
    return Placed::Placed;
  }
  if (code == EntryKind::TimedEntry) {
    const TimedEntrySignal* timed = in.timed_entries != nullptr ? &(*in.timed_entries)[i] : nullptr;
    if (timed == nullptr || timed->minute_index >= n1m || timed->minute_index >= ib.opens.size() ||
        sb > last_bar) {
      rejected = RejectStage::OutOfRange;
      return Placed::Rejected;
    }
    e.entry_bar = sb;
    e.price = ib.opens[timed->minute_index];
    e.minute = minute_time(ib, timed->minute_index);
    return Placed::Placed;
  }
  return Placed::NotMine;
}

// An entry its execution fills without searching the minutes for a break,
// into `e`: a signal-bar break, a close, an open, or an opening-range break.
Placed place_by_execution(const IndependentTradeInputs& in, const EntrySignal& sig,
                          PlacedEntry& e, RejectStage& rejected) {
  const IntrabarData& ib = *in.intrabar;
  const uint64_t last_bar = in.highs.size() - 1;
  const EntryKind code = entry_kind_of(in.entry_signal);
  const EntryFill exec = entry_fill_of(in.entry_execution);
  const double tick = in.mintick;
  const uint64_t sb = sig.signal_bar_index;
  const auto reject = [&rejected](RejectStage stage) {
    rejected = stage;
    return Placed::Rejected;
  };
  if (exec == EntryFill::SignalBarBreak || exec == EntryFill::SignalBarBreakOpposite) {
    const auto r =
        resolve_sigbar_breakout(sb, sig.direction, last_bar, in.entry_expiry, in.highs, in.lows,
                                in.opens, tick, &ib, exec == EntryFill::SignalBarBreakOpposite);
    if (!r) return reject(RejectStage::EntryExpiry);
    e.entry_bar = r->entry_bar_index;
    if (r->fill_datetime) e.minute = text_time(r->fill_datetime->view());
    e.price = r->fill_price;
    return Placed::Placed;
  }
  if (exec == EntryFill::Close) {
    e.entry_bar = sb;
    e.price = in.closes[sb];
    e.minute = last_minute_time(ib, sb);
    return Placed::Placed;
  }
  if (exec == EntryFill::NextOpen) {
    if (sb + 1 > last_bar) return reject(RejectStage::OutOfRange);
    e.entry_bar = sb + 1;
    e.price = in.opens[sb + 1];
    e.minute = first_minute_time(ib, sb + 1);
    return Placed::Placed;
  }
  if (exec == EntryFill::CurrentOpen) {
    const uint64_t bar = code == EntryKind::IndicatorSignal ? sb + 1 : sb;
    if (bar > last_bar) return reject(RejectStage::OutOfRange);
    e.entry_bar = bar;
    e.price = in.opens[bar];
    e.minute = first_minute_time(ib, bar);
    return Placed::Placed;
  }
  if (code == EntryKind::IrBreakout) {
    const bool sig_long = is_long_dir(sig.direction);
    const double level = sig_long ? sig.signal_bar_high : sig.signal_bar_low;
    const auto r = find_ir_breakout_1m(ib, sb, sig_long, level, tick,
                                       static_cast<uint32_t>(in.ir_end));
    if (!r) return reject(RejectStage::EntryExpiry);
    e.entry_bar = sb;
    e.price = r->first;
    e.minute = text_time(r->second.view());
    return Placed::Placed;
  }
  return Placed::NotMine;
}

// The first 1-minute bar of the signal bar that breaks the level, filled at
// its open when it opens past the level; without one, the trigger price at
// the signal bar's first minute. Into `e`.
void first_breaking_minute(const IndependentTradeInputs& in, const EntrySignal& sig,
                           PlacedEntry& e) {
  const IntrabarData& ib = *in.intrabar;
  const size_t n1m = ib.datetime_i.size();
  const bool indicator_entry = entry_kind_of(in.entry_signal) == EntryKind::IndicatorSignal;
  const double tick = in.mintick;
  const uint64_t sb = sig.signal_bar_index;
  const double trig = sig.trigger_price;
  const double lvl = sig.break_level;
  e.entry_bar = sb;
  const size_t s = ib.bar_ranges[sb].first;
  const size_t end = std::min(ib.bar_ranges[sb].second, n1m);
  const bool open_below = in.opens[sb] <= trig;
  for (size_t k = s; k < end && !e.minute; ++k) {
    const double o = ib.opens[k];
    const double h = ib.highs[k];
    const double l = ib.lows[k];
    std::optional<double> p;
    if (indicator_entry) {
      if (open_below) {
        if (o > trig)
          p = o;
        else if (h > trig)
          p = round_tick(trig + tick, tick);
      } else {
        if (o < trig)
          p = o;
        else if (l < trig)
          p = round_tick(trig - tick, tick);
      }
    } else if (trig < lvl) {
      if (o < lvl)
        p = o;
      else if (l < lvl)
        p = std::max(lvl - tick, l);
    } else {
      if (o > lvl)
        p = o;
      else if (h > lvl)
        p = std::min(lvl + tick, h);
    }
    if (p) {
      e.price = *p;
      e.minute = minute_time(ib, k);
    }
  }
  if (!e.minute) {
    e.price = trig;
    e.minute = first_minute_time(ib, sb);
  }
}

// An intrabar break of a detected signal, moved to the second its 1-second
// bars first cross the level.
void refine_on_seconds(const IndependentTradeInputs& in, const EntrySignal& sig, PlacedEntry& e) {
  const EntryKind code = entry_kind_of(in.entry_signal);
  if (e.from_journal || code == EntryKind::IndicatorSignal || code == EntryKind::TimedEntry ||
      entry_fill_of(in.entry_execution) != EntryFill::Intrabar || in.bars_1s == nullptr ||
      !e.minute) {
    return;
  }
  const MinuteSeconds secs = seconds_of(in.bars_1s, packed_minute_of(*e.minute, in.times()));
  const double lvl = sig.break_level;
  if (const auto cross = first_second_cross(secs, lvl, lvl <= sig.trigger_price, in.mintick)) {
    e.price = cross->price;
    e.second_text = ShortText(secs.label(cross->index).view());
    e.second_i14 = secs[cross->index].datetime_i;
  }
}

// Places the entry of record `i` (signal `sig`, journal row `journal` or
// null): a journal row or timed entry at its minute, a signal-bar break, a
// fill at a close or an open, an opening-range break, or else the first
// minute of the signal bar that breaks its level, refined on 1-second bars.
// Into `e`, which must be new; false, with the stage in `rejected`, when
// the entry is turned away.
bool place_entry(const IndependentTradeInputs& in, size_t i, const EntrySignal& sig,
                 const JournalEntrySignal* journal, EntryDiagnostics* diag, PlacedEntry& e,
                 RejectStage& rejected) {
  // Journal rows and timed entries are never refined on seconds.
  const Placed listed = place_listed_entry(in, i, sig, journal, diag, e, rejected);
  if (listed != Placed::NotMine) return listed == Placed::Placed;
  // Journal rows and timed entries reject a signal bar beyond the bars;
  // for detected signals it is the caller's breach.
  const size_t nbars = in.highs.size();
  if (sig.signal_bar_index >= nbars) contract_breach("signal bar", sig.signal_bar_index, nbars);
  const Placed filled = place_by_execution(in, sig, e, rejected);
  if (filled == Placed::Rejected) return false;
  if (filled == Placed::NotMine) first_breaking_minute(in, sig, e);
  refine_on_seconds(in, sig, e);
  return true;
}

// The entry's time in the collector (may be null), for the rows of an entry
// turned away from here on; an entry that makes its trade needs none.
// Written into the collector's text in place: a label is one past the
// short-string limit, and a new text per signal was a heap allocation.
void note_entry(EntryDiagnostics* diag, const StandaloneTime& time,
                const bar_times::BarTimes& times) {
  if (diag == nullptr) return;
  bar_times::LabelBuffer buffer;
  const std::string_view text = text_of_time(time, times, buffer);
  if (diag->entry_datetime) {
    diag->entry_datetime->assign(text);
  } else {
    diag->entry_datetime.emplace(text);
  }
}

void raise(uint32_t& counter) {
  if (counter != UINT32_MAX) ++counter;
}

// Whether an entry at `minute` (its time `time`) passes the test period and
// the entry filters; a dropped entry is counted or rejected in `diag` (may
// be null). The filters read the time's text, written only when one is set.
bool entry_kept(const IndependentTradeInputs& in, int64_t minute, const StandaloneTime& time,
                bool is_long, int64_t start_bound, int64_t end_bound, EntryDiagnostics* diag) {
  const auto reject = [&](RejectStage stage) {
    if (diag != nullptr) {
      note_entry(diag, time, in.times());
      diag->reject_with(stage, {}, std::nullopt, std::nullopt);
    }
    return false;
  };
  if (minute < start_bound) {
    if (diag != nullptr) {
      const bool warming = diag->requested_start_minute && minute >= *diag->requested_start_minute;
      raise(warming ? diag->funnel.excluded_insufficient_data
                    : diag->funnel.excluded_out_of_period);
    }
    return false;
  }
  if (minute > end_bound) {
    if (diag != nullptr) raise(diag->funnel.excluded_out_of_period);
    return false;
  }
  if (!models::backtest::takes(in.side, is_long)) return reject(RejectStage::TradeDirection);
  if (in.time_filter == nullptr && in.holiday_filter == nullptr && in.us_holiday_filter == nullptr &&
      in.weekday_filter == nullptr) {
    return true;
  }
  bar_times::LabelBuffer buffer;
  const std::string_view text = text_of_time(time, in.times(), buffer);
  if (in.time_filter != nullptr && in.time_filter->should_skip(text)) {
    return reject(RejectStage::TimeOfDay);
  }
  if (in.holiday_filter != nullptr && in.holiday_filter->should_skip(text)) {
    return reject(RejectStage::Holiday);
  }
  if (in.us_holiday_filter != nullptr && in.us_holiday_filter->should_skip(text)) {
    return reject(RejectStage::UsHoliday);
  }
  if (in.weekday_filter != nullptr && text.size() >= 10 && in.weekday_filter->should_skip(text)) {
    return reject(RejectStage::Weekday);
  }
  return true;
}

// The technical filters judged at the earlier of the signal bar and the
// entry (the signal bar's close when the entry falls on a later bar).
bool gate_passes(const IndependentTradeInputs& in, uint64_t sb, const PlacedEntry& e,
                 const StandaloneTime& entry_time, int64_t entry_minute, bool is_long,
                 EntryDiagnostics* diag) {
  uint64_t judge_bar = e.entry_bar;
  int64_t judged_minute = entry_minute;
  double judged_price = e.price;
  std::optional<int64_t> now_1s = e.second_i14;
  if (sb < e.entry_bar) {
    judge_bar = sb;
    judged_minute = signal_bar_close_datetime_i(sb, in.times(), in.intrabar);
    judged_price = in.closes[sb];
    now_1s.reset();
  }
  if (diag != nullptr) {
    diag->judged = models::backtest::JudgedBar{static_cast<uint32_t>(judge_bar), judged_minute};
  }
  const GateContexts& g = in.gate;
  // Without a filter the gate passes every entry and writes nothing.
  if (g.filter_groups == nullptr && g.indicator_filter == nullptr && g.mtf_filter == nullptr &&
      g.candle_filters.empty()) {
    return true;
  }
  note_entry(diag, entry_time, in.times());
  return technical_filters_pass(g.indicator_filter, g.mtf_filter, g.events_1s, g.candle_filters,
                                g.candle_logic_is_or, g.filter_groups, in.highs, in.lows, in.opens,
                                in.closes, in.datetimes, judge_bar, judged_minute, is_long,
                                judged_price, now_1s, std::nullopt, diag);
}

// The last 1-minute bar at or before `minute`; none before the first. Mostly
// the entry bar's own minutes hold the answer: those are searched before the
// whole year.
std::optional<size_t> entry_minute_index(const IntrabarData& ib, uint64_t entry_bar,
                                         int64_t minute) {
  const auto& mins = ib.datetime_i;
  const size_t n1m = mins.size();
  auto lo = mins.begin();
  auto hi = mins.end();
  if (entry_bar < ib.bar_ranges.size()) {
    const size_t first = ib.bar_ranges[entry_bar].first;
    const size_t last = std::min(ib.bar_ranges[entry_bar].second, n1m);
    if (first < last && mins[first] <= minute && (last == n1m || mins[last] > minute)) {
      lo = mins.begin() + static_cast<ptrdiff_t>(first);
      hi = mins.begin() + static_cast<ptrdiff_t>(last);
    }
  }
  const auto it = std::upper_bound(lo, hi, minute);
  if (it == mins.begin()) return std::nullopt;
  return static_cast<size_t>(it - mins.begin()) - 1;
}

// A text of the label or second form as a number, equal for equal texts,
// from its digits.
int64_t time_id(int64_t digits, size_t size) {
  return digits * 32 + static_cast<int64_t>(size & 31);
}

stats::ProjectionKey::Exit projection_exit(ExitReason reason) {
  using Exit = stats::ProjectionKey::Exit;
  return reason == ExitReason::Target          ? Exit::Target
         : reason == ExitReason::StopLoss      ? Exit::StopLoss
         : reason == ExitReason::SignalBarStop ? Exit::SignalBarStop
                                               : Exit::Other;
}

// The digits of a trade time's text, read as one number, and its length.
// A minute's label reads back as its packed minute.
struct TimeDigits {
  int64_t digits = 0;
  size_t size = 0;
};

TimeDigits digits_of(const IntrabarTrades& trades, const TradeTime& time) {
  if (time.form == TradeTime::Form::Minute) return {time.value, 16};
  bar_times::LabelBuffer buffer;
  const std::string_view text = trades.text(time, buffer);
  return {stats::datetime_digits(text), text.size()};
}

// What the projection reads of trade `t`, whose times read `entry` and
// `exit`.
stats::ProjectionKey projection_key(TimeDigits entry, TimeDigits exit, const IntrabarTrade& t) {
  stats::ProjectionKey k;
  k.entry_minute = stats::minute_key_of_digits(entry.digits);
  k.exit_minute = stats::minute_key_of_digits(exit.digits);
  k.entry_second = t.entry_second_i14.value_or(k.entry_minute * 100);
  k.exit_digits = exit.digits;
  k.entry_datetime_i14 = t.entry_second_i14;
  k.entry_bar = t.entry_bar_minute;
  k.exit_bar = t.exit_bar_minute;
  k.entry_time = time_id(entry.digits, entry.size);
  k.exit_time = time_id(exit.digits, exit.size);
  k.entry_price = t.entry_price;
  k.exit_price = t.exit_price;
  k.source_signal_index = t.source_signal_index;
  k.exit = projection_exit(t.exit_reason);
  k.direction = t.is_long ? stats::ProjectionKey::kLong : stats::ProjectionKey::kShort;
  // No independent trade writes an entry fill kind or an entry on the open.
  return k;
}

// What the projection reads of `t`, one of `trades`, made while its times
// are at hand.
stats::ProjectionKey projection_key(const IntrabarTrades& trades, const IntrabarTrade& t) {
  return projection_key(digits_of(trades, t.entry_time), digits_of(trades, t.exit_time), t);
}

// The compact record of trade `t`, placed as `e` and ended by `x`, with its
// projection key, appended to `out`; a debug record, when its place in
// `out` asks for one, goes to `out.debug`. The entry bar's minute is read
// unless given; the exit bar's, a cold read per trade, is left 0 without
// `exit_bar_minute`.
void record_trade(const IndependentTradeInputs& in, const TradeStart& t, PlacedEntry&& e,
                  bool text_from_minutes, WalkExit&& x, IntrabarTrades& out,
                  std::optional<int64_t> entry_bar_minute = std::nullopt,
                  bool exit_bar_minute = true) {
  const size_t nbars = in.highs.size();
  if (x.bar >= nbars) contract_breach("exit bar", x.bar, nbars);
  const bool is_long = t.is_long;
  const size_t position = out.trades.size();
  if (in.debug && (!in.debug_trade_index || *in.debug_trade_index == position)) {
    const int64_t bars_held = static_cast<int64_t>(x.bar) - static_cast<int64_t>(e.entry_bar);
    out.debug.emplace_back(position, build_debug(in, DebugInputs{&t, &x, bars_held}));
  }
  IntrabarTrade& trade = out.trades.emplace_back();
  trade.source_signal_index = t.record_index;
  trade.entry_bar = e.entry_bar;
  trade.exit_bar = x.bar;
  const bar_times::BarTimes times = in.times();
  trade.entry_bar_minute =
      entry_bar_minute ? *entry_bar_minute : times.minute(static_cast<size_t>(e.entry_bar));
  if (exit_bar_minute) trade.exit_bar_minute = times.minute(static_cast<size_t>(x.bar));
  StandaloneTime entry_time = *t.entry_time;
  trade.entry_time = out.own(std::move(entry_time));
  if (e.second_text) trade.entry_second = out.own(text_time(e.second_text->view()));
  trade.entry_second_i14 = e.second_i14;
  trade.entry_price = e.price;
  trade.entry_off_minutes = !text_from_minutes;
  trade.exit_price = x.price;
  trade.exit_fill_kind = x.fill_kind;
  trade.exit_on_open = x.on_open;
  trade.target_reached = x.target_reached;
  trade.mfe = x.mfe;
  trade.mae = x.mae;
  trade.profit = is_long ? x.price - e.price : e.price - x.price;
  trade.is_long = is_long;
  trade.exit_reason = x.reason;
  trade.exit_time = out.own(std::move(x.datetime));
  out.keys.push_back(projection_key(out, trade));
}

}  // namespace

std::vector<ReverseTarget> build_reverse_targets(const IndependentTradeInputs& in,
                                                 size_t record_count) {
  std::vector<ReverseTarget> targets(record_count);
  if (in.timed_entries != nullptr || is(in.entry_signal, EntryKind::JournalEntries)) return targets;
  if (!in.use_reverse_signal || is(in.entry_execution, EntryFill::SignalBarBreakOpposite))
    return targets;
  // Walking backwards, the nearest admitted later signal of each direction.
  std::optional<size_t> next_long;
  std::optional<size_t> next_short;
  const size_t n = in.signals.size();
  for (size_t i = n; i-- > 0;) {
    const EntrySignal& s = in.signals[i];
    if (i < record_count) {
      const std::optional<size_t> j = is_long_dir(s.direction) ? next_short : next_long;
      if (j) {
        const EntrySignal& r = in.signals[*j];
        targets[i] = ReverseTarget{true, r.trigger_price, r.signal_bar_index, r.break_level};
      }
    }
    if (admitted(in.pass_marks, i)) (is_long_dir(s.direction) ? next_long : next_short) = i;
  }
  return targets;
}

IntrabarTrades build_v2_independent_compact_trades(const IndependentTradeInputs& in,
                                                   EntryDiagnostics* diagnostics) {
  if (in.exit_params == nullptr || in.intrabar == nullptr) {
    contract::breach("zu225_vavivavu: independent trades without exit params or 1m bars");
  }
  const bool collecting = in.pass_marks.kind == PassMarkMode::Kind::CollectPassMarks;
  EntryDiagnostics* diag = collecting ? nullptr : diagnostics;

  // 1-2. Signal count.
  const size_t n = in.timed_entries != nullptr     ? in.timed_entries->size()
                   : in.journal_entries != nullptr ? in.journal_entries->size()
                                                   : in.signals.size();
  if (diag != nullptr)
    diag->funnel.signals_detected = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
  const IntrabarData& ib = *in.intrabar;
  const size_t n1m = ib.datetime_i.size();
  IntrabarTrades built;
  built.times = in.times();
  std::vector<IntrabarTrade>& out = built.trades;
  if (n == 0 || n1m == 0) return built;
  const size_t nbars = in.highs.size();
  if (in.lows.size() != nbars || in.opens.size() != nbars || in.closes.size() != nbars ||
      in.times().size() != nbars || ib.bar_ranges.size() != nbars) {
    contract::breach("zu225_vavivavu: independent trades: bar columns of unequal length");
  }
  if (nbars == 0) return built;

  // 3-5. Per-call bounds and reverse targets.
  // Without a bound every entry lies inside it.
  const int64_t start_bound = in.first_minute.value_or(INT64_MIN);
  const int64_t end_bound = in.last_minute.value_or(INT64_MAX);
  const std::vector<ReverseTarget> targets = build_reverse_targets(in, n);
  const auto ir_end_hhmm = static_cast<uint32_t>(in.ir_end);
  const Walker walker(in, targets, ir_end_hhmm);
  out.reserve(n);
  built.keys.reserve(n);
  const EntryFill exec = entry_fill_of(in.entry_execution);

  for (size_t i = 0; i < n; ++i) {
    // A trade reads its entry bar's prices and minute, from lines a few
    // signals further on no earlier trade has read: fetched ahead, their
    // waits overlap the trades before.
    constexpr size_t kFetchAhead = 4;
    if (in.timed_entries == nullptr && in.journal_entries == nullptr && i + kFetchAhead < n) {
      const auto ahead = static_cast<size_t>(in.signals[i + kFetchAhead].signal_bar_index);
      if (ahead < nbars) {
        __builtin_prefetch(in.opens.data() + ahead);
        if (ahead < in.bar_minutes.size()) __builtin_prefetch(in.bar_minutes.data() + ahead);
      }
    }
    // 6. Signal and side.
    const EntrySignal& sig = in.timed_entries != nullptr     ? (*in.timed_entries)[i].signal
                             : in.journal_entries != nullptr ? (*in.journal_entries)[i].signal
                                                             : in.signals[i];
    const bool sig_long = is_long_dir(sig.direction);
    const bool is_long = exec == EntryFill::SignalBarBreakOpposite ? !sig_long : sig_long;
    const uint64_t sb = sig.signal_bar_index;
    if (diag != nullptr) diag->begin_signal(static_cast<uint32_t>(sb), is_long);
    const auto reject = [&](RejectStage stage) {
      if (diag != nullptr) diag->reject_with(stage, {}, std::nullopt, std::nullopt);
    };

    // 7. Entry.
    const JournalEntrySignal* journal =
        in.journal_entries != nullptr && i < in.journal_entries->size() ? &(*in.journal_entries)[i]
                                                                        : nullptr;
    PlacedEntry e;
    RejectStage rejected = RejectStage::OutOfRange;
    if (!place_entry(in, i, sig, journal, diag, e, rejected)) {
      reject(rejected);
      continue;
    }

    // 8. Entry minute.
    const bool text_from_minutes = e.minute.has_value();
    const StandaloneTime entry_time =
        text_from_minutes ? std::move(*e.minute) : StandaloneTime{TradeTime::bar_label(e.entry_bar), {}};
    const int64_t entry_minute = packed_minute_of(entry_time, in.times());
    if (diag != nullptr) diag->entry_bar_index = static_cast<uint32_t>(e.entry_bar);

    // 9. Entry filters.
    if (!collecting &&
        !entry_kept(in, entry_minute, entry_time, is_long, start_bound, end_bound, diag)) {
      continue;
    }

    // 10. Judge point and gate.
    if (!gate_passes(in, sb, e, entry_time, entry_minute, is_long, diag)) continue;
    if (collecting) {
      if (in.pass_marks.collect != nullptr && i < in.pass_marks.collect->size()) {
        (*in.pass_marks.collect)[i] = true;
      }
      continue;
    }

    // 11. Entry 1-minute bar and the exit walk.
    const std::optional<size_t> entry_1m = entry_minute_index(ib, e.entry_bar, entry_minute);
    if (!entry_1m) continue;
    TradeStart t;
    t.record_index = i;
    t.signal = &sig;
    t.is_long = is_long;
    t.entry_price = e.price;
    t.entry_bar = e.entry_bar;
    t.entry_1m = *entry_1m;
    t.entry_minute = entry_minute;
    t.entry_time = &entry_time;
    t.entry_hhmm = hhmm_of(entry_time, in.times());
    t.entry_on_second = e.second_text.has_value() || e.from_journal;
    t.journal_entry = e.from_journal;
    if (e.from_journal && journal != nullptr) {
      t.journal_minute_only = journal->minute_only;
      if (!journal->minute_only) t.journal_second = journal->entry_time_i14;
    }
    std::optional<std::pair<ShortText, int64_t>> found_second;
    std::optional<WalkExit> x = walker.walk(t, found_second);
    if (!x) {
      note_entry(diag, entry_time, in.times());
      reject(RejectStage::DataEnd);
      continue;
    }
    if (found_second) {
      e.second_text = std::move(found_second->first);
      e.second_i14 = found_second->second;
    }

    // 12. Trade record.
    record_trade(in, t, std::move(e), text_from_minutes, std::move(*x), built);
  }
  return built;
}

namespace {

const EntrySignal& record_signal(const IndependentTradeInputs& in, size_t i) {
  return in.timed_entries != nullptr     ? (*in.timed_entries)[i].signal
         : in.journal_entries != nullptr ? (*in.journal_entries)[i].signal
                                         : in.signals[i];
}

size_t record_count(const IndependentTradeInputs& in) {
  return in.timed_entries != nullptr     ? in.timed_entries->size()
         : in.journal_entries != nullptr ? in.journal_entries->size()
                                         : in.signals.size();
}

const JournalEntrySignal* journal_row(const IndependentTradeInputs& in, size_t i) {
  return in.journal_entries != nullptr && i < in.journal_entries->size()
             ? &(*in.journal_entries)[i]
             : nullptr;
}

void check_bar_columns(const IndependentTradeInputs& in) {
  const size_t nbars = in.highs.size();
  if (in.lows.size() != nbars || in.opens.size() != nbars || in.closes.size() != nbars ||
      in.times().size() != nbars || in.intrabar->bar_ranges.size() != nbars) {
    contract::breach("zu225_vavivavu: independent trades: bar columns of unequal length");
  }
}

// Record `i` placed and judged as build_v2_independent_compact_trades()
// places and judges it, with its mark; none where it makes no trade
// whatever the exit side.
std::optional<IndependentEntry> independent_entry(const IndependentTradeInputs& in, size_t i,
                                                  std::vector<bool>& marks) {
  const EntrySignal& sig = record_signal(in, i);
  const bool sig_long = is_long_dir(sig.direction);
  const bool is_long =
      entry_fill_of(in.entry_execution) == EntryFill::SignalBarBreakOpposite ? !sig_long : sig_long;
  PlacedEntry e;
  RejectStage rejected = RejectStage::OutOfRange;
  if (!place_entry(in, i, sig, journal_row(in, i), nullptr, e, rejected)) return std::nullopt;
  IndependentEntry x;
  x.record_index = i;
  x.entry_bar = e.entry_bar;
  x.price = e.price;
  x.is_long = is_long;
  x.from_journal = e.from_journal;
  x.text_from_minutes = e.minute.has_value();
  x.entry_time = x.text_from_minutes ? std::move(*e.minute)
                                     : StandaloneTime{TradeTime::bar_label(e.entry_bar), {}};
  x.entry_minute = packed_minute_of(x.entry_time, in.times());
  if (x.entry_time.time.form == TradeTime::Form::Minute) {
    x.projection_minute = stats::minute_key_of_digits(x.entry_time.time.value);
  } else {
    bar_times::LabelBuffer buffer;
    x.projection_minute = stats::minute_key_of_digits(
        stats::datetime_digits(text_of_time(x.entry_time, in.times(), buffer)));
  }
  x.entry_bar_minute = in.times().minute(static_cast<size_t>(e.entry_bar));
  if (!gate_passes(in, sig.signal_bar_index, e, x.entry_time, x.entry_minute, is_long, nullptr)) {
    return std::nullopt;
  }
  if (i < marks.size()) marks[i] = true;
  const std::optional<size_t> entry_1m = entry_minute_index(*in.intrabar, e.entry_bar, x.entry_minute);
  if (!entry_1m) return std::nullopt;
  x.entry_1m = *entry_1m;
  x.second_text = std::move(e.second_text);
  x.second_i14 = e.second_i14;
  return x;
}

// The walk of prepared entry `p` and, where it exits, its trade and key
// appended to `out`; without `exit_bar_minute` the exit bar's minute is 0 in
// both.
void add_walked_trade(const IndependentTradeInputs& run, const Walker& walker,
                      const IndependentEntry& p, IntrabarTrades& out, bool exit_bar_minute,
                      const EntryPassage* passage = nullptr) {
  const size_t i = p.record_index;
  TradeStart t;
  t.record_index = i;
  t.signal = &record_signal(run, i);
  t.is_long = p.is_long;
  t.entry_price = p.price;
  t.entry_bar = p.entry_bar;
  t.entry_1m = p.entry_1m;
  t.entry_minute = p.entry_minute;
  t.entry_time = &p.entry_time;
  t.entry_hhmm = hhmm_of(p.entry_time, run.times());
  t.entry_on_second = p.second_text.has_value() || p.from_journal;
  t.journal_entry = p.from_journal;
  t.passage = passage;
  if (passage != nullptr && passage->entry_on_seconds) t.entry_seconds = &passage->entry_seconds;
  const JournalEntrySignal* journal = journal_row(run, i);
  if (p.from_journal && journal != nullptr) {
    t.journal_minute_only = journal->minute_only;
    if (!journal->minute_only) t.journal_second = journal->entry_time_i14;
  }
  std::optional<std::pair<ShortText, int64_t>> found_second;
  std::optional<WalkExit> x = walker.walk(t, found_second);
  if (!x) return;
  PlacedEntry e;
  e.entry_bar = p.entry_bar;
  e.price = p.price;
  e.from_journal = p.from_journal;
  if (found_second) {
    e.second_text = std::move(found_second->first);
    e.second_i14 = found_second->second;
  } else {
    e.second_text = p.second_text;
    e.second_i14 = p.second_i14;
  }
  record_trade(run, t, std::move(e), p.text_from_minutes, std::move(*x), out, p.entry_bar_minute,
               exit_bar_minute);
}

// How far a passage's records reach past its first walked minute when no
// crossing ends them sooner: the walks of a run without reverse signals
// could otherwise each reach the data's end.
constexpr size_t kPassageSpan = 2048;

// The passages of `entries` over `in`, the run's inputs with the marks its
// runs admit reverse signals by; none where they do not fit the run.
EntryPassages build_passages(const IndependentTradeInputs& in, const IndependentEntries& entries) {
  EntryPassages table;
  const EntryKind code = entry_kind_of(in.entry_signal);
  const EntryFill exec = entry_fill_of(in.entry_execution);
  const IntrabarData& ib = *in.intrabar;
  const size_t end = ib.datetime_i.size();
  if (!reverse_fills_at_crossing(code, exec) || end > UINT32_MAX || !ib.odd_labels.empty()) {
    return table;
  }
  table.tick = in.mintick;
  table.seconds = in.bars_1s;
  table.of_entry.reserve(entries.entries.size());
  const auto minute_at = [&ib](size_t k) {
    const uint64_t bar = MinuteBars::bar_of(ib.bar_ranges, k);
    return PassageMinute{ib.opens[k],          ib.highs[k],
                         ib.lows[k],           ib.datetime_i[k],
                         static_cast<uint32_t>(k), static_cast<uint32_t>(bar)};
  };
  for (const IndependentEntry& x : entries.entries) {
    EntryPassage p;
    // The entry minute itself is read only on its seconds.
    p.start = x.entry_1m + (exec == EntryFill::Close ? 1 : 0);
    if (p.start == x.entry_1m && p.start < end) ++p.start;
    p.limit = std::min(end, p.start + std::min(kPassageSpan, end - std::min(end, p.start)));
    const EntrySignal& sig = record_signal(in, x.record_index);
    p.signal_bar_high = sig.signal_bar_high;
    p.signal_bar_low = sig.signal_bar_low;
    const std::optional<ReverseInfo> rev =
        reverse_of(in, entries.targets, x.record_index, sig.direction, x.entry_bar);
    if (in.use_reverse_signal && rev && rev->bar <= UINT32_MAX) {
      p.reverse_watched = true;
      p.reverse_bar = static_cast<uint32_t>(rev->bar);
      p.reverse_trigger = rev->trigger;
    }
    if (in.use_reverse_signal && rev && rev->bar < ib.bar_ranges.size()) {
      const size_t from = std::max(std::min(ib.bar_ranges[rev->bar].first, end), p.start);
      const double level = rev->level;
      for (size_t k = from; k < p.limit; ++k) {
        const ReverseFill fill =
            level_fill(ib.opens[k], ib.highs[k], ib.lows[k], level, rev->trigger, in.mintick);
        if (fill.price) {
          p.crossed = true;
          p.crossing = minute_at(k);
          p.crossing_fill = *fill.price;
          // As the walk's reverse fill places it: on the first second that
          // crosses, where the minute has seconds.
          const MinuteSeconds secs = seconds_of(in.bars_1s, ib.datetime_i[k]);
          if (const auto cross =
                  first_second_cross(secs, level, level <= rev->trigger, in.mintick)) {
            p.crossing_fill = cross->price;
          }
          p.limit = k + 1;
          break;
        }
      }
    }
    // The entry minute as the walk checks it on its seconds: from the first
    // second that reaches the entry price (the first second when none does).
    if (in.bars_1s != nullptr && exec != EntryFill::Close && x.entry_1m < end) {
      const MinuteSeconds secs = seconds_of(in.bars_1s, ib.datetime_i[x.entry_1m]);
      if (!secs.empty()) {
        p.entry_on_seconds = true;
        p.entry_seconds = secs;
        size_t index = 0;
        for (size_t s = 0; s < secs.size(); ++s) {
          const SecondPrices sb = secs[s];
          const bool reaches = x.is_long ? (x.price <= sb.open || x.price <= sb.high)
                                         : (sb.open <= x.price || sb.low <= x.price);
          if (reaches) {
            index = s;
            if (!x.second_text && !x.from_journal) {
              p.found_second = true;
              p.found_second_i14 = sb.datetime_i;
            }
            break;
          }
        }
        // A NaN price reaches no level: it is passed over.
        double top = -std::numeric_limits<double>::infinity();
        double bottom = std::numeric_limits<double>::infinity();
        for (size_t s = index + 1; s < secs.size(); ++s) {
          const SecondPrices sb = secs[s];
          for (const double v : {sb.open, sb.high}) top = v > top ? v : top;
          for (const double v : {sb.open, sb.low}) bottom = v < bottom ? v : bottom;
        }
        p.entry_top = top;
        p.entry_bottom = bottom;
      }
    }
    p.up_first = static_cast<uint32_t>(table.up_values.size());
    p.down_first = static_cast<uint32_t>(table.down_values.size());
    double highest = -std::numeric_limits<double>::infinity();
    double lowest = std::numeric_limits<double>::infinity();
    for (size_t k = p.start; k < p.limit; ++k) {
      // A NaN price is never reached: the other one of the pair stands.
      const double o = ib.opens[k];
      const double h = ib.highs[k];
      const double l = ib.lows[k];
      const double top = std::isnan(o) || h > o ? h : o;
      const double bottom = std::isnan(o) || l < o ? l : o;
      if (top > highest) {
        highest = top;
        table.up_values.push_back(top);
        table.up_minutes.push_back(minute_at(k));
      }
      if (bottom < lowest) {
        lowest = bottom;
        table.down_values.push_back(bottom);
        table.down_minutes.push_back(minute_at(k));
      }
    }
    p.up_count = static_cast<uint32_t>(table.up_values.size() - p.up_first);
    p.down_count = static_cast<uint32_t>(table.down_values.size() - p.down_first);
    table.of_entry.push_back(p);
  }
  return table;
}

}  // namespace

IndependentEntries prepare_independent_entries(const IndependentTradeInputs& in,
                                               bool screen_reverse) {
  if (in.intrabar == nullptr) {
    contract::breach("zu225_vavivavu: independent entries without 1m bars");
  }
  IndependentEntries out;
  out.marks.assign(in.signals.size(), false);
  out.screens_reverse = screen_reverse;
  const size_t n = record_count(in);
  if (n == 0 || in.intrabar->datetime_i.empty() || in.highs.empty()) return out;
  check_bar_columns(in);
  out.entries.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (std::optional<IndependentEntry> x = independent_entry(in, i, out.marks)) {
      out.entries.push_back(std::move(*x));
    }
  }
  IndependentTradeInputs screened = in;
  screened.pass_marks = screen_reverse ? PassMarkMode::screen_reverse(out.marks) : PassMarkMode{};
  out.targets = build_reverse_targets(screened, n);
  out.passages = build_passages(screened, out);
  out.projection_order.resize(out.entries.size());
  for (size_t k = 0; k < out.entries.size(); ++k) out.projection_order[k] = k;
  std::stable_sort(out.projection_order.begin(), out.projection_order.end(),
                   [&out](size_t a, size_t b) {
                     return out.entries[a].projection_minute < out.entries[b].projection_minute;
                   });
  return out;
}

void build_v2_independent_compact_trades(const IndependentTradeInputs& in,
                                         const IndependentEntries& entries, IntrabarTrades& out) {
  if (in.exit_params == nullptr || in.intrabar == nullptr) {
    contract::breach("zu225_vavivavu: independent trades without exit params or 1m bars");
  }
  out.clear();
  out.times = in.times();
  if (entries.entries.empty()) return;
  check_bar_columns(in);
  IndependentTradeInputs run = in;
  run.pass_marks =
      entries.screens_reverse ? PassMarkMode::screen_reverse(entries.marks) : PassMarkMode{};
  const int64_t start_bound = run.first_minute.value_or(INT64_MIN);
  const int64_t end_bound = run.last_minute.value_or(INT64_MAX);
  const Walker walker(run, entries.targets, static_cast<uint32_t>(run.ir_end));
  out.trades.reserve(entries.entries.size());
  out.keys.reserve(entries.entries.size());
  for (const IndependentEntry& p : entries.entries) {
    if (!entry_kept(run, p.entry_minute, p.entry_time, p.is_long, start_bound, end_bound,
                    nullptr)) {
      continue;
    }
    add_walked_trade(run, walker, p, out, true);
  }
}

void projected_independent_profits(const IndependentTradeInputs& in,
                                   const IndependentEntries& entries, ProjectionScratch& scratch,
                                   std::vector<double>& profits) {
  if (in.exit_params == nullptr || in.intrabar == nullptr) {
    contract::breach("zu225_vavivavu: independent trades without exit params or 1m bars");
  }
  profits.clear();
  scratch.sides.clear();
  IntrabarTrades& group = scratch.group;
  group.times = in.times();
  if (entries.entries.empty()) return;
  check_bar_columns(in);
  IndependentTradeInputs run = in;
  run.pass_marks =
      entries.screens_reverse ? PassMarkMode::screen_reverse(entries.marks) : PassMarkMode{};
  const int64_t start_bound = run.first_minute.value_or(INT64_MIN);
  const int64_t end_bound = run.last_minute.value_or(INT64_MAX);
  // Only profits are read: the walks may skip to their first event.
  const Walker walker(run, entries.targets, static_cast<uint32_t>(run.ir_end), &entries.passages);
  std::optional<stats::ProjectionKey> holder;
  // The holder's exit bar, whose minute only a takeover within its exit
  // minute reads: read then, not for every trade walked.
  uint64_t holder_exit_bar = 0;
  bool holder_exit_bar_read = false;
  const std::span<const size_t> order = entries.projection_order;
  for (size_t g = 0; g < order.size();) {
    // One entry minute at a time: the projection orders the trades of one
    // minute by their exits.
    const int64_t minute = entries.entries[order[g]].projection_minute;
    size_t end = g + 1;
    while (end < order.size() && entries.entries[order[end]].projection_minute == minute) ++end;
    // An entry before the holder's exit minute is never taken, whatever
    // its own exit.
    if (holder && minute < holder->exit_minute) {
      g = end;
      continue;
    }
    scratch.keys.clear();
    scratch.profits.clear();
    scratch.exit_bars.clear();
    for (; g < end; ++g) {
      const size_t at = order[g];
      const IndependentEntry& p = entries.entries[at];
      if (!entry_kept(run, p.entry_minute, p.entry_time, p.is_long, start_bound, end_bound,
                      nullptr)) {
        continue;
      }
      if (at < entries.passages.of_entry.size() &&
          p.entry_time.time.form == TradeTime::Form::Minute) {
        if (const std::optional<PassageExit> x =
                walker.passage_exit(p, entries.passages.of_entry[at])) {
          IntrabarTrade t;
          t.source_signal_index = p.record_index;
          t.entry_bar_minute = p.entry_bar_minute;
          t.entry_second_i14 = p.second_i14;
          if (entries.passages.of_entry[at].found_second) {
            t.entry_second_i14 = entries.passages.of_entry[at].found_second_i14;
          }
          t.entry_price = p.price;
          t.exit_price = x->price;
          t.exit_reason = x->reason;
          t.is_long = p.is_long;
          t.profit = p.is_long ? x->price - p.price : p.price - x->price;
          const TimeDigits entry_digits{p.entry_time.time.value, 16};
          const TimeDigits exit_digits{x->minute->packed, 16};
          scratch.keys.push_back(projection_key(entry_digits, exit_digits, t));
          scratch.profits.push_back(t.profit);
          scratch.exit_bars.push_back(x->minute->bar);
          continue;
        }
      }
      group.clear();
      add_walked_trade(run, walker, p, group, false,
                       at < entries.passages.of_entry.size() ? &entries.passages.of_entry[at]
                                                             : nullptr);
      if (group.trades.empty()) continue;
      scratch.keys.push_back(group.keys.front());
      scratch.profits.push_back(group.trades.front().profit);
      scratch.exit_bars.push_back(group.trades.front().exit_bar);
    }
    // A minute holds a few trades: sorted in place by insertion, which
    // keeps equal ones in their order and allocates nothing.
    const auto before = [&scratch](size_t a, size_t b) {
      const stats::ProjectionKey& x = scratch.keys[a];
      const stats::ProjectionKey& y = scratch.keys[b];
      if (x.entry_on_open != y.entry_on_open) return x.entry_on_open;
      return x.exit_minute < y.exit_minute;
    };
    scratch.order.clear();
    for (size_t k = 0; k < scratch.keys.size(); ++k) {
      scratch.order.push_back(k);
      for (size_t j = scratch.order.size() - 1; j > 0 && before(k, scratch.order[j - 1]); --j) {
        std::swap(scratch.order[j], scratch.order[j - 1]);
      }
    }
    for (const size_t k : scratch.order) {
      const stats::ProjectionKey& h = scratch.keys[k];
      const std::pair<int64_t, uint32_t> side{h.entry_bar, h.direction};
      // Entries mostly come in bar order: a side past the last taken one
      // is new, and goes at the end.
      const auto at = !scratch.sides.empty() && scratch.sides.back() < side
                          ? scratch.sides.end()
                          : std::lower_bound(scratch.sides.begin(), scratch.sides.end(), side);
      if (at != scratch.sides.end() && *at == side) continue;
      if (holder && h.entry_minute == holder->exit_minute && !holder_exit_bar_read) {
        holder->exit_bar = group.times.minute(static_cast<size_t>(holder_exit_bar));
        holder_exit_bar_read = true;
      }
      if (holder && !stats::takes_position_from(*holder, h, false)) continue;
      scratch.sides.insert(at, side);
      profits.push_back(scratch.profits[k]);
      holder = h;
      holder_exit_bar = scratch.exit_bars[k];
      holder_exit_bar_read = false;
      // Often read by the next minute's entries (a reverse exit is one):
      // fetched while they are walked.
      if (holder_exit_bar < run.bar_minutes.size()) {
        __builtin_prefetch(run.bar_minutes.data() + holder_exit_bar);
      }
    }
  }
}

std::string_view fill_kind_text(ExitFillKind kind) {
  switch (kind) {
    case ExitFillKind::None:
      break;
    case ExitFillKind::ReverseNextBarOpen:
      return "reverse_next_bar_open";
    case ExitFillKind::ReverseBarClose:
      return "reverse_bar_close";
  }
  return {};
}

std::string_view IntrabarTrades::text(const TradeTime& time,
                                      bar_times::LabelBuffer& buffer) const {
  if (time.form == TradeTime::Form::Text) return texts[static_cast<size_t>(time.value)].view();
  return text_of_time(StandaloneTime{time, {}}, times, buffer);
}

std::string IntrabarTrades::text(const TradeTime& time) const {
  bar_times::LabelBuffer buffer;
  return std::string(text(time, buffer));
}

TradeTime IntrabarTrades::own(StandaloneTime&& time) {
  if (time.time.form != TradeTime::Form::Text) return time.time;
  texts.push_back(std::move(time.text));
  return TradeTime::text(texts.size() - 1);
}

void IntrabarTrades::clear() {
  trades.clear();
  keys.clear();
  debug.clear();
  texts.clear();
}

TradeDetail trade_detail_of(const IntrabarTrades& trades, size_t position,
                            TradeDebugInfo* debug) {
  const IntrabarTrade& t = trades.trades[position];
  const bar_times::BarTimes& times = trades.times;
  // A bar's label, from the trade's own minute where the times hold no
  // label texts (the times' column is cold by now).
  const auto label = [&times](uint64_t bar, int64_t minute,
                              bar_times::LabelBuffer& buffer) -> std::string_view {
    if (!times.labels.empty()) return times.labels[static_cast<size_t>(bar)];
    models::backtest::detail::format_i12(minute, buffer.chars);
    return {buffer.chars, sizeof buffer.chars};
  };
  bar_times::LabelBuffer entry_bar;
  bar_times::LabelBuffer exit_bar;
  bar_times::LabelBuffer entry_time;
  bar_times::LabelBuffer exit_time;
  const std::string_view fill_kind = fill_kind_text(t.exit_fill_kind);
  TradeDetail trade{
      .direction = std::string(models::backtest::direction_text(t.is_long)),
      .entry_datetime = trades.text(t.entry_time, entry_time),
      .exit_datetime = trades.text(t.exit_time, exit_time),
      .entry_bar_datetime = label(t.entry_bar, t.entry_bar_minute, entry_bar),
      .exit_bar_datetime = label(t.exit_bar, t.exit_bar_minute, exit_bar),
      .entry_price = t.entry_price,
      .exit_price = t.exit_price,
      .range = 0.0,
      .mfe = t.mfe,
      .mae = t.mae,
      .profit = t.profit,
      .target_reached = t.target_reached,
      .exit_reason = std::string(text_of(t.exit_reason)),
      .bars_held = static_cast<int64_t>(t.exit_bar) - static_cast<int64_t>(t.entry_bar),
      .exit_on_open = t.exit_on_open,
      .exit_fill_kind = fill_kind.empty() ? std::nullopt : std::optional<ShortText>(fill_kind),
      .source_signal_index = t.source_signal_index,
      .entry_datetime_i14 = t.entry_second_i14,
  };
  if (t.entry_off_minutes) trade.entry_on_open = false;
  if (t.entry_second.present()) trade.entry_datetime_1s = trades.text(t.entry_second);
  if (debug != nullptr) trade.debug = std::move(*debug);
  return trade;
}

namespace {

// The detail of one trade, made where a vector constructs its element
// rather than moved in once finished.
struct DetailOf {
  const IntrabarTrades& trades;
  size_t position;
  TradeDebugInfo* debug;
  operator TradeDetail() const {  // NOLINT: converts where the element is built
    return trade_detail_of(trades, position, debug);
  }
};

}  // namespace

std::vector<TradeDetail> trade_details_of(IntrabarTrades&& trades) {
  std::vector<TradeDetail> out;
  out.reserve(trades.trades.size());
  platform::pages::advise_huge_pages(out.data(), out.capacity() * sizeof(TradeDetail));
  auto debug = trades.debug.begin();
  for (size_t i = 0; i < trades.trades.size(); ++i) {
    TradeDebugInfo* info = nullptr;
    if (debug != trades.debug.end() && debug->first == i) info = &(debug++)->second;
    out.emplace_back(DetailOf{trades, i, info});
  }
  return out;
}

std::vector<TradeDetail> build_v2_independent_trades_inner(const IndependentTradeInputs& in,
                                                           EntryDiagnostics* diagnostics) {
  return trade_details_of(build_v2_independent_compact_trades(in, diagnostics));
}

std::vector<TradeDetail> build_v2_independent_trades(const IndependentTradeInputs& in) {
  IndependentTradeInputs plain = in;
  plain.gate.filter_groups = nullptr;
  plain.us_holiday_filter = nullptr;
  return build_v2_independent_trades_inner(plain, nullptr);
}

std::vector<TradeDetail> build_v2_independent_trades_with_diagnostics(
    const IndependentTradeInputs& in, EntryDiagnostics& diagnostics) {
  IndependentTradeInputs plain = in;
  plain.gate.filter_groups = nullptr;
  plain.us_holiday_filter = nullptr;
  return build_v2_independent_trades_inner(plain, &diagnostics);
}

std::vector<TradeDetail> build_v2_independent_trades_grouped(const IndependentTradeInputs& in,
                                                             EntryDiagnostics* diagnostics) {
  return build_v2_independent_trades_inner(in, diagnostics);
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
