#pragma once
// The exit walk of one independent trade: from its entry minute over the
// run's 1-minute bars (and 1-second bars where given) to its first exit.
// Internal to the engine.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "independent_common.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_rules.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector::independent {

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

// What a walk reads of a journal row `journal` (may be null) the entry of
// `t` came from.
inline void take_journal_row(TradeStart& t, const JournalEntrySignal* journal) {
  if (!t.journal_entry || journal == nullptr) return;
  t.journal_minute_only = journal->minute_only;
  if (!journal->minute_only) t.journal_second = journal->entry_time_i14;
}

// The reverse signal of record `i`, a trade of `direction` entered on bar
// `entry_bar`: its reverse target when that lies past the entry, else the
// first later signal of the other direction past the entry that the marks
// admit.
inline std::optional<ReverseInfo> reverse_of(const IndependentTradeInputs& in,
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
inline bool reverse_fills_at_crossing(EntryKind code, EntryFill exec) {
  return code != EntryKind::IndicatorSignal && code != EntryKind::IrBreakout &&
         code != EntryKind::CandleBreak && code != EntryKind::TimedEntry &&
         code != EntryKind::JournalEntries && exec != EntryFill::SignalBarBreakOpposite;
}

// Where a minute of prices `o`, `h`, `l` fills a break of `level` toward
// `trigger`: at its open when it opens beyond, else one tick beyond the
// level capped by its extreme; none when it does not cross the level.
inline ReverseFill level_fill(double o, double h, double l, double level, double trigger,
                              double tick) {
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
        code_(in.entry_signal),
        exec_(in.entry_execution),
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
  std::optional<WalkExit> walk_plain(
      const TradeStart& t, std::optional<std::pair<ShortText, int64_t>>& entry_second) const;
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
  // The exit band of the bar before parent bar `b`, on the trade's side;
  // none without a band or before the first bar.
  std::optional<double> exit_band_before(bool is_long, uint64_t b) const;
  // Whether the checker's exit `hit` ends the trade before any reverse
  // signal is looked at: a target, the time of day, or a second that
  // decided it.
  static bool exits_before_reverse(const ExitResult& hit) {
    return hit.kind == ExitReason::Target || hit.kind == ExitReason::TimeOfDay || hit.from_1s;
  }
  // The checker's exit `r` found on minute `k` (open `open`) of parent bar
  // `b`, its excursions not yet written.
  WalkExit checker_exit(const ExitResult& r, size_t k, uint64_t b, double open) const;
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

}  // namespace zu225_vavivavu::engine::signal::hlband_detector::independent
