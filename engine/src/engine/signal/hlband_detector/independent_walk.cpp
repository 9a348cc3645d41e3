#include "independent_walk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "zu225_vavivavu/engine/signal/hlband_detector/exit_resolution.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/fills.hpp"
#include "zu225_vavivavu/models/backtest/session_exit.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace independent {

std::optional<ReverseInfo> Walker::choose_reverse(const TradeStart& t) const {
  return reverse_of(in_, targets_, t.record_index, t.signal->direction, t.entry_bar);
}

// The walk's steps that only this file calls, each from one or two places,
// are inline, as they were when the builder was one file: the walk keeps
// them in its body instead of calling out per trade or per minute.
inline SessionWatch Walker::session_watch(const TradeStart& t) const {
  SessionWatch w;
  w.on = in_.sessions != nullptr && rules_.session_exit.any();
  if (!w.on) return w;
  const int64_t lower = t.entry_minute + (in_.entry_signal == EntryKind::JournalEntries ? 1 : 0);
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
inline ReverseFill Walker::reverse_fill(const TradeStart& t, size_t k, uint64_t b, int32_t hhmm,
                                        const std::optional<double>& l6,
                                        const std::optional<ReverseInfo>& rev) const {
  const double o = ib_.opens[k];
  const double h = ib_.highs[k];
  const double l = ib_.lows[k];
  const int64_t m = ib_.datetime_i[k];
  const size_t nbars = ib_.bar_ranges.size();
  const EntryKind code = in_.entry_signal;
  const EntryFill exec = in_.entry_execution;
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
  if (in_.entry_signal == EntryKind::JournalEntries && t.journal_second) {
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
      const bool reaches =
          is_long ? (entry <= sb.open || entry <= sb.high) : (sb.open <= entry || sb.low <= entry);
      if (reaches) {
        index = s;
        if (!t.entry_on_second)
          entry_second.emplace(ShortText(secs.label(s).view()), sb.datetime_i);
        break;
      }
    }
  }
  if (!index) return std::nullopt;
  exit_checker::ExitCheckInputs check{is_long, entry, b, band, reverse_level};
  check.entry_second_index = index;
  return checker.check_entry_minute(bar, check, params_, secs);
}

// The exit of a trade whose walk found none: the close of the last minute
// walked; none for a journal entry on the data's last minute.
std::optional<WalkExit> Walker::exit_at_walk_end(const TradeStart& t, const ExitChecker& checker,
                                                 const WalkBounds& bounds) const {
  const size_t n1m = ib_.datetime_i.size();
  if (in_.entry_signal == EntryKind::JournalEntries && n1m > 0 && t.entry_1m >= n1m - 1) {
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
  const ExitCheckBar bar{{},
                         ib_.opens[k],
                         ib_.highs[k],
                         ib_.lows[k],
                         0.0,
                         ib_.datetime_i[k],
                         minute_of_day(ib_.hhmm(k))};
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

inline std::optional<WalkExit> Walker::plain_break(const TradeStart& t, ExitChecker& checker,
                                                   size_t k, const std::optional<ReverseInfo>& rev,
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
  const bool unclear =
      in_.bars_1s != nullptr && int{touched(target, is_long)} +
                                        int{touched(checker.computed_stop, !is_long)} +
                                        int{touched(reverse_level, !is_long)} >=
                                    2;
  if (unclear) {
    const ExitCheckBar bar{{}, o, h, l, 0.0, ib_.datetime_i[k], minute_of_day(hhmm)};
    const std::optional<ExitResult> full = checker.check_1m_with_kind(
        bar, {is_long, t.entry_price, b, std::nullopt, reverse_level}, params_, in_.bars_1s);
    if (!full) return break_exit(t, checker, k, b, hhmm, rev, std::nullopt);
    return break_exit(
        t, checker, k, b, hhmm, rev,
        CheckerHit{{full->kind, full->price},
                   full->target_reached,
                   full->from_1s ? std::string_view(full->datetime) : std::string_view{}});
  }
  const std::optional<ExitChecker::MinuteExit> hit =
      checker.plain_minute_exit(is_long, t.entry_price, o, h, l, target);
  if (!hit) return break_exit(t, checker, k, b, hhmm, rev, std::nullopt);
  return break_exit(
      t, checker, k, b, hhmm, rev,
      CheckerHit{*hit, hit->kind == ExitReason::Target || hit->kind == ExitReason::Trailing, {}});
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

inline std::optional<WalkExit> Walker::walk_plain(
    const TradeStart& t, std::optional<std::pair<ShortText, int64_t>>& entry_second) const {
  const bool is_long = t.is_long;
  const double entry = t.entry_price;
  const bar_columns::PriceColumns minute_prices{ib_.highs, ib_.lows, ib_.opens, {}};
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
        k = checker.follow_quiet_minutes(is_long, entry, minute_prices, k, plain_end, target);
      }
      if (k >= plain_end && k < crossing_end) {
        k = checker.follow_quiet_minutes(is_long, entry, minute_prices, k, crossing_end, target,
                                         crossing);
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
  const ExitChecker::StopLevel stop =
      ExitChecker::stop_of(is_long, entry, params_, std::pair{p.signal_bar_high, p.signal_bar_low});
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
    const std::optional<double> reverse = p.reverse_watched && p.reverse_bar <= m->bar
                                              ? std::optional<double>(p.reverse_trigger)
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

std::optional<double> Walker::exit_band_before(bool is_long, uint64_t b) const {
  if (in_.exit_band == nullptr || b == 0) return std::nullopt;
  const auto& series = is_long ? in_.exit_band->lower : in_.exit_band->upper;
  if (b - 1 >= series.size()) return std::nullopt;
  return series[b - 1];
}

inline WalkExit Walker::checker_exit(const ExitResult& r, size_t k, uint64_t b, double open) const {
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
  x.on_open = open == r.price;
  return x;
}

std::optional<WalkExit> Walker::walk(
    const TradeStart& t, std::optional<std::pair<ShortText, int64_t>>& entry_second) const {
  if (plain_) return walk_plain(t, entry_second);
  const bool is_long = t.is_long;
  const double entry = t.entry_price;
  const bar_columns::PriceColumns minute_prices{ib_.highs, ib_.lows, ib_.opens, {}};
  const EntryKind code = in_.entry_signal;
  const EntryFill exec = in_.entry_execution;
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
        quiet_end = checker.follow_quiet_minutes(is_long, entry, minute_prices, quiet_end,
                                                 stretch_to(quiet_end, plain_end), target);
      }
      if (quiet_end >= plain_end && quiet_end < crossing_end) {
        quiet_end =
            checker.follow_quiet_minutes(is_long, entry, minute_prices, quiet_end,
                                         stretch_to(quiet_end, crossing_end), target, crossing);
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

    // A session exit waiting for the next session's open, and the session
    // end.
    if (watch.on && session_event_due(watch, k, t.entry_1m, m)) {
      SessionStep step = session_step(t, watch, k, b, m);
      if (step.exit) return finish(std::move(*step.exit));
      if (step.skip_minute) continue;
    }

    const std::optional<double> band = exit_band_before(is_long, b);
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
            : checker.check_1m_with_kind(
                  bar, {is_long, entry, b, band, reverse_level_at(t, k, b, hhmm, code, l6, rev)},
                  params_, in_.bars_1s);

    if (hit && exits_before_reverse(*hit)) return finish(checker_exit(*hit, k, b, o));
    if (reverse_watched) {
      if (auto x = reverse_exit(t, k, b, hhmm, l6, rev,
                                hit ? std::optional<double>(hit->price) : std::nullopt)) {
        return finish(std::move(*x));
      }
    }

    if (hit) return finish(checker_exit(*hit, k, b, o));
  }

  // End of the walk without an exit.
  return exit_at_walk_end(t, checker, bounds);
}

}  // namespace independent

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
