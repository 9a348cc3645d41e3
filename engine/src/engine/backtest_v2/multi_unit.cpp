// The exits of a position split into units: each unit followed on its own
// from the entry, minute by minute on the run's 1-minute bars or on the
// parent bars through the single-trade exit walk, and the trade rewritten
// from its units.

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/multi_unit.hpp"
#include "zu225_vavivavu/engine/exit_checker.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_resolution.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/session_exit.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

using models::backtest::EntryFill;
using models::backtest::EntryKind;

namespace {

using exit_checker::ExitCheckBar;
using exit_checker::ExitChecker;
using exit_checker::ExitCheckKind;
using exit_checker::ExitResult;
using intrabar::SessionEnd;
using models::backtest::SessionEndVerdict;
using signal::SignalDirection;
using signal::hlband_detector::ResolvedTradeExit;
using signal::hlband_detector::TradeBars;
using signal::hlband_detector::TradeExitInputs;

// Times of day here are hhmm numbers, so this is 09:30; it stands when the run has no
// opening-range window of its own.
constexpr int32_t kDefaultIrEnd = 930;
// The opening-range window guards reverses from 06:00 on.
constexpr int32_t kIrWindowStart = 600;

SignalDirection direction_of(bool is_long) {
  return is_long ? SignalDirection::Long : SignalDirection::Short;
}

SignalDirection opposite(SignalDirection d) {
  return d == SignalDirection::Long ? SignalDirection::Short : SignalDirection::Long;
}

// The signals of each direction by bar, so that "the first signal in list
// order at (or after) a bar" costs a binary search per trade instead of a
// pass over the whole list, whatever the list's order.
class SignalIndex {
 public:
  /// Signals on no bar below `bars` are left out.
  SignalIndex(std::span<const EntrySignal> signals, const std::vector<bool>* mask, size_t bars) {
    // `j` is the position in the caller's list, and it is what the lookups return; the list must
    // therefore stay unchanged while the index is in use.
    for (size_t j = 0; j < signals.size(); ++j) {
      // A signal beyond the end of a given mask counts as masked out; a null mask lets all signals
      // in.
      if (mask != nullptr && (j >= mask->size() || !(*mask)[j])) continue;
      if (signals[j].signal_bar_index >= bars) continue;
      side(signals[j].direction).by_bar.emplace_back(signals[j].signal_bar_index, j);
    }
    for (Side& s : sides_) {
      // Pairs sort by bar and then by list position, so the earliest listed signal of a bar comes
      // first within that bar.
      std::sort(s.by_bar.begin(), s.by_bar.end());
      s.suffix_first.resize(s.by_bar.size());
      // Walks from the back, keeping the smallest list position seen. With signals 0, 1 and 2 on
      // bars 5, 9 and 7, the sorted pairs are (5,0), (7,2), (9,1) and `suffix_first` becomes 0, 1,
      // 1.
      size_t first = std::numeric_limits<size_t>::max();
      for (size_t k = s.by_bar.size(); k-- > 0;) {
        first = std::min(first, s.by_bar[k].second);
        s.suffix_first[k] = first;
      }
    }
  }

  /// Position of the first signal of `d` on bar `bar`.
  std::optional<size_t> first_at(SignalDirection d, uint64_t bar) const {
    const Side& s = side(d);
    // Position 0 is the lowest possible second member, so the search lands on the first pair of
    // `bar`, or on a later bar when it has none.
    const auto it =
        std::lower_bound(s.by_bar.begin(), s.by_bar.end(), std::pair<uint64_t, size_t>{bar, 0});
    if (it == s.by_bar.end() || it->first != bar) return std::nullopt;
    return it->second;
  }

  /// Position of the first signal of `d` on a bar after `bar`.
  std::optional<size_t> first_after(SignalDirection d, uint64_t bar) const {
    const Side& s = side(d);
    // Skips the pairs up to and including `bar`; the answer is then the earliest listed signal of
    // the rest, not the nearest one. In the example with bars 5, 9 and 7, asking after bar 5 gives
    // signal 1 on bar 9, although bar 7 is closer.
    const auto it = std::partition_point(s.by_bar.begin(), s.by_bar.end(),
                                         [bar](const auto& e) { return e.first <= bar; });
    if (it == s.by_bar.end()) return std::nullopt;
    return s.suffix_first[static_cast<size_t>(it - s.by_bar.begin())];
  }

 private:
  struct Side {
    // Signal bar and list position, sorted once the constructor is done.
    std::vector<std::pair<uint64_t, size_t>> by_bar;
    // For each place in `by_bar`, the smallest list position from there to the end.
    std::vector<size_t> suffix_first;
  };
  Side& side(SignalDirection d) { return sides_[d == SignalDirection::Long ? 0 : 1]; }
  const Side& side(SignalDirection d) const { return sides_[d == SignalDirection::Long ? 0 : 1]; }
  // Slot 0 holds the long signals and slot 1 those of any other direction.
  Side sides_[2];
};

// The parent bar labelled `text`, found in the run's labels, which are in
// time order; a repeated label names the later bar.
std::optional<size_t> parent_labelled(const bar_times::BarTimes& times, std::string_view text) {
  const std::span<const std::string> labels = times.labels;
  // Labels take precedence when the run has them; the minutes are searched only without labels.
  if (!labels.empty()) {
    const auto after =
        std::upper_bound(labels.begin(), labels.end(), text,
                         [](std::string_view t, const std::string& label) { return t < label; });
    // The check against the start has to come first, since there is no element before it to
    // compare. Stepping back from the upper bound is what picks the later of two equal labels.
    if (after == labels.begin() || *(after - 1) != text) return std::nullopt;
    return static_cast<size_t>(after - labels.begin()) - 1;
  }
  // On minutes alone: only a text that reads back as a label names a bar,
  // and minutes order as their labels do.
  const std::optional<int64_t> minute = models::bar_label::exact_label_to_i64(text);
  if (!minute) return std::nullopt;
  const std::span<const int64_t> minutes = times.minutes;
  const auto after = std::upper_bound(minutes.begin(), minutes.end(), *minute);
  if (after == minutes.begin() || *(after - 1) != *minute) return std::nullopt;
  return static_cast<size_t>(after - minutes.begin()) - 1;
}

// One unit's settings for the whole call.
struct UnitSetup {
  TradeExitParams params;
  // The rules of `params`, which the walks read.
  signal::hlband_detector::ExitRules rules;
  // Borrowed from the caller's band or from the settled bands, so both must outlive the setups.
  // Null means the unit has no band exit.
  const HlBandValues* band = nullptr;
  bool reverse = false;
  // The session-end condition is judged on the close of the parent bar before, not on the session
  // end's price.
  bool judge_bar_before = false;
  // A due session end waits for the next session's opening price instead of exiting at once.
  bool next_session_open = false;
};

std::vector<UnitSetup> unit_setups(const MultiUnitExitInputs& in, uint64_t num_units,
                                   const UnitBandAndReverse& settled) {
  std::vector<UnitSetup> out;
  out.reserve(static_cast<size_t>(num_units));
  for (uint64_t u = 0; u < num_units; ++u) {
    UnitSetup s;
    // Merges the unit's own rule with the shared settings; `rules` is derived from the merged
    // result, so it has to follow this line.
    s.params = in.exit_params->for_unit(u, in.unset_is_off);
    s.rules = signal::hlband_detector::exit_rules_of(s.params);
    s.judge_bar_before = s.rules.session_exit.timing == models::backtest::JudgeTiming::OneBarBefore;
    s.next_session_open =
        s.rules.session_exit.execution == models::backtest::SessionExitExecution::NextSessionOpen;
    if (const std::optional<uint64_t> length = settled.band_lengths[static_cast<size_t>(u)]) {
      // The band the caller already computed is reused when its length matches; otherwise the one
      // settled for this length is looked up. If neither is there, the band stays null.
      if (in.exit_band != nullptr && in.exit_hl_band_length == length) {
        s.band = in.exit_band;
      } else if (const auto it = settled.bands.find(*length); it != settled.bands.end()) {
        s.band = &it->second;
      }
    }
    s.reverse = settled.reverse_flags[static_cast<size_t>(u)];
    out.push_back(std::move(s));
  }
  return out;
}

UnitBandAndReverse settle_units(const MultiUnitExitInputs& in) {
  // Reads `multi_unit` without a check, so callers must have passed the `is_multi_unit()` test
  // first.
  const MultiUnitConfig& config = *in.exit_params->multi_unit;
  return resolve_unit_band_and_reverse(config, config.num_units, in.highs, in.lows,
                                       {.band_length = in.exit_hl_band_length,
                                        .band_given = in.exit_band != nullptr,
                                        .reverse = in.use_reverse_signal,
                                        .unset_is_off = in.unset_is_off});
}

// A unit's exit with the parent bar it fell in.
struct UnitExit {
  // What is reported for the unit; the two fields after it serve to choose the unit that decides
  // the trade.
  UnitExitResult result;
  uint64_t parent = 0;
  bool target_reached = false;
};

UnitExit unit_exit(uint64_t unit, bool is_long, double entry_price, double price,
                   std::string datetime, std::string_view reason, uint64_t parent,
                   bool target_reached) {
  UnitExit x;
  x.result.unit_index = unit;
  x.result.exit_price = price;
  x.result.exit_datetime = std::move(datetime);
  x.result.exit_reason = reason;
  // In price points, positive for a gain on either side: a short from 100 to 90 gives 10.
  x.result.profit = is_long ? price - entry_price : entry_price - price;
  x.parent = parent;
  x.target_reached = target_reached;
  return x;
}

// The unit exiting on the latest parent bar decides; the later unit on a tie.
void rewrite_trade(TradeDetail& trade, std::vector<UnitExit>& exits, uint64_t entry_parent,
                   const bar_times::BarTimes& times) {
  // Needs at least one exit, since the decider is read without a check. Units leaving on parents
  // 12, 15 and 15 with profits 10, -5 and 20 make the third one the decider and give the trade a
  // profit of 25.
  size_t decider = 0;
  double profit = 0.0;
  for (size_t u = 0; u < exits.size(); ++u) {
    profit += exits[u].result.profit;
    if (exits[u].parent >= exits[decider].parent) decider = u;
  }
  const UnitExit& d = exits[decider];
  trade.profit = profit;
  trade.exit_price = d.result.exit_price;
  trade.exit_datetime = d.result.exit_datetime;
  trade.exit_reason = d.result.exit_reason;
  trade.target_reached = d.target_reached;
  trade.exit_bar_datetime = times.label_text(static_cast<size_t>(d.parent));
  // Both sides are cast to signed before subtracting, so an exit parent below the entry's would
  // give a negative count instead of wrapping.
  trade.bars_held = static_cast<int64_t>(d.parent) - static_cast<int64_t>(entry_parent);
  std::vector<UnitExitResult> units;
  units.reserve(exits.size());
  // `d` refers into `exits`, so the results are moved out only after the trade's fields have been
  // copied from it.
  for (UnitExit& x : exits) units.push_back(std::move(x.result));
  trade.unit_results = std::move(units);
}

bool parent_columns_agree(const MultiUnitExitInputs& in, bool with_opens) {
  // The columns are read by shared index without further checks, so they must all have the length
  // of the times. Opens matter just to the walk on parent bars, hence the flag.
  const size_t n = in.times().size();
  return n > 0 && in.highs.size() == n && in.lows.size() == n && in.closes.size() == n &&
         (!with_opens || in.opens.size() == n);
}

// ---------------------------------------------------------------------------
// On 1-minute bars

// What one call prepares once for all trades.
struct MinuteRun {
  // Both references are borrowed for the duration of the call.
  const IntrabarData& ib;
  const MultiUnitExitInputs& in;
  // The length that every 1-minute column reaches, so an index below it is valid in all of them.
  size_t minutes = 0;
  size_t parents = 0;
  // The parent bar of each minute, by minute index.
  std::vector<uint64_t> parent_of{};
  int32_t ir_end = kDefaultIrEnd;
  // Set for opening-range breakout runs; reverses are then ignored from 06:00 through `ir_end`.
  bool ir_guard = false;
};

// Minutes inside a parent's range belong to it. A minute outside every
// range belongs to the last parent that started at or before it, so minutes
// running on past the last parent bar stay with that bar instead of naming
// the first one; minutes before the first range belong to parent 0.
std::vector<uint64_t> minute_parents(const IntrabarData& ib, size_t minutes) {
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  std::vector<uint64_t> parent_of(minutes, kNone);
  std::vector<uint64_t> starting(minutes, kNone);
  for (size_t k = 0; k < ib.bar_ranges.size(); ++k) {
    // Ranges are half-open and are clipped to the usable minutes, so one that lies wholly beyond
    // them becomes empty.
    const size_t s = std::min(ib.bar_ranges[k].first, minutes);
    const size_t e = std::min(ib.bar_ranges[k].second, minutes);
    // If ranges overlap, the later parent overwrites the earlier one.
    for (size_t i = s; i < e; ++i) parent_of[i] = k;
    if (s < minutes) starting[s] = k;
  }
  uint64_t latest = kNone;
  for (size_t i = 0; i < minutes; ++i) {
    // `latest` only moves up. With ranges [2,5) and [7,9) over 11 minutes, minutes 0 to 6 belong
    // to parent 0 and minutes 7 to 10 to parent 1: the gap at 5 and 6 stays with parent 0, the
    // tail at 9 and 10 with parent 1.
    if (starting[i] != kNone && (latest == kNone || starting[i] > latest)) latest = starting[i];
    if (parent_of[i] == kNone) parent_of[i] = latest == kNone ? 0 : latest;
  }
  return parent_of;
}

// One trade as every unit of it reads it.
struct MinuteTrade {
  uint64_t entry_parent = 0;
  bool is_long = true;
  double entry_price = 0.0;
  // A view of the trade's own entry text, which the rewrite of the trade leaves alone.
  std::string_view entry_text;
  int64_t entry_minute = 0;
  // The last minute bar at or before the entry minute, which may be earlier when the entry minute
  // has no bar.
  size_t entry_index = 0;
  // Equal to `entry_index`, or one more for entries filled at a close.
  size_t loop_start = 0;
  /// The reverse signal's bar and break price.
  std::optional<std::pair<uint64_t, double>> reverse;
  // High and low, in that order, of the entry's signal bar, from which the computed stop is set.
  std::pair<double, double> signal_bar{};
  std::optional<size_t> entry_second;
};

// The second of the entry minute at which the entry price was reached; the
// minute's first when none reached it, none without seconds.
std::optional<size_t> entry_second_of(const Bars1sSource* source, int64_t minute, bool is_long,
                                      double entry_price) {
  if (source == nullptr) return std::nullopt;
  const auto got = source->minute_seconds(minute);
  if (!got || got->empty()) return std::nullopt;
  const bars_1s::MinuteSeconds& seconds = *got;
  for (size_t s = 0; s < seconds.size(); ++s) {
    const bars_1s::SecondPrices b = seconds[s];
    // A long at 100 is reached by the first second whose open or high is 100 or more, a short by
    // the first whose open or low is 100 or less.
    const bool reached = is_long ? (b.open >= entry_price || b.high >= entry_price)
                                 : (b.open <= entry_price || b.low <= entry_price);
    if (reached) return s;
  }
  return 0;
}

// One minute past the last the unit may hold: the end of the parent bar
// its bar expiry names, else the end of the minutes.
size_t unit_loop_end(const MinuteRun& run, uint64_t E, const UnitSetup& u) {
  const IntrabarData& ib = run.ib;
  size_t loop_end = run.minutes;
  if (u.rules.time_expire_bars) {
    const uint64_t n = *u.rules.time_expire_bars;
    // Comparing `n` with what is left after the entry keeps `E + n` from overflowing on a huge
    // setting. With 100 parents, entry on 10 and an expiry of 3, the walk runs to the end of bar
    // 13; an expiry past the last parent leaves the end of the minutes.
    if (n < run.parents - E && E + n < ib.bar_ranges.size()) {
      loop_end = std::min(ib.bar_ranges[static_cast<size_t>(E + n)].second, run.minutes);
    }
  }
  return loop_end;
}

// Session ends: a cursor on the earliest end not yet passed over that the
// unit's kinds allow, at or after the entry minute.
struct SessionCursor {
  const SessionBoundaries* sessions = nullptr;
  bool day = false;
  bool night = false;
  size_t cursor = 0;
  std::optional<int64_t> passed{};

  // `settle()` and `pass_over()` read `sessions` without a check, so they may be called only when
  // this is true.
  bool on() const { return sessions != nullptr && (day || night); }
  // With both kinds on, every end counts; with one, the end's own kind decides.
  bool allowed(const SessionEnd& e) const { return (day && night) || (e.is_day ? day : night); }
  void settle() {
    const auto& ends = sessions->ends;
    // Steps over ends of a kind the unit does not use and over any that share the time of the one
    // just passed, so two ends at one minute are not judged in turn.
    while (cursor < ends.size() &&
           (!allowed(ends[cursor]) || (passed && ends[cursor].datetime_i <= *passed))) {
      ++cursor;
    }
  }
  void pass_over(const SessionEnd& e) {
    passed = e.datetime_i;
    settle();
  }
};

SessionCursor session_cursor(const SessionBoundaries* sessions, const UnitSetup& u,
                             int64_t entry_minute) {
  SessionCursor c;
  c.sessions = sessions;
  c.day = u.rules.session_exit.day;
  c.night = u.rules.session_exit.night;
  if (c.on()) {
    const auto& ends = sessions->ends;
    // The binary search relies on the ends being in time order. An end at the entry minute itself
    // is kept.
    c.cursor = static_cast<size_t>(
        std::partition_point(ends.begin(), ends.end(),
                             [&](const SessionEnd& e) { return e.datetime_i < entry_minute; }) -
        ends.begin());
    c.settle();
  }
  return c;
}

// The unit's exit band on the parent bar before `P`, the side the position
// watches; none without a band or a bar before.
std::optional<double> unit_band_before(const UnitSetup& u, bool is_long, uint64_t P) {
  std::optional<double> band;
  // `P` is unsigned, so it is tested before 1 is taken off. A long watches the lower band and a
  // short the upper one, and a band series that is too short gives none.
  if (u.band != nullptr && P > 0) {
    const auto& series = is_long ? u.band->lower : u.band->upper;
    if (P - 1 < series.size()) band = series[static_cast<size_t>(P - 1)];
  }
  return band;
}

// The price at which minute `i` (of parent `P`) meets the trade's reverse
// signal, if it does: for the indicator entry kind the close of the reverse
// bar's last minute (close fills) or the open of the next bar's first,
// otherwise from the reverse bar on the open beyond the break level or the
// level itself.
std::optional<double> reverse_price(const MinuteRun& run, const MinuteTrade& t, EntryKind kind,
                                    size_t i, uint64_t P) {
  const IntrabarData& ib = run.ib;
  const MultiUnitExitInputs& in = run.in;
  const bool is_long = t.is_long;
  // Requires a reverse signal on the trade; the caller checks that before it asks.
  const uint64_t R = t.reverse->first;
  const double level = t.reverse->second;
  // The minutes of a parent as a half-open range, clipped to the usable ones; none for a bar that
  // does not exist or holds no minutes, so the callers below can subtract 1 from the end.
  const auto range_of = [&](uint64_t bar_index) -> std::optional<std::pair<size_t, size_t>> {
    if (bar_index >= ib.bar_ranges.size()) return std::nullopt;
    const auto [s, e] = ib.bar_ranges[static_cast<size_t>(bar_index)];
    const size_t end = std::min(e, run.minutes);
    if (s >= end) return std::nullopt;
    return std::pair{s, end};
  };
  std::optional<double> candidate;
  // An indicator signal is known when its bar closes, so its exit is tied to one exact minute and
  // has no price level to cross. Without that minute, for instance when no bar follows the reverse
  // bar, there is no candidate.
  if (kind == EntryKind::IndicatorSignal && in.entry_execution == EntryFill::Close) {
    if (const auto r = range_of(R); r && i == r->second - 1) candidate = ib.closes[i];
  } else if (kind == EntryKind::IndicatorSignal) {
    if (const auto r = range_of(R + 1); r && i == r->first) candidate = ib.opens[i];
  } else if (P >= R) {
    // For a long with the level at 100, an open of 98 has already gapped through and fills at 98,
    // while an open of 103 with a low of 99 fills at 100. A short mirrors this with the high.
    const double o = ib.opens[i];
    if (is_long) {
      if (o <= level) {
        candidate = o;
      } else if (ib.lows[i] <= level) {
        candidate = level;
      }
    } else {
      if (o >= level) {
        candidate = o;
      } else if (ib.highs[i] >= level) {
        candidate = level;
      }
    }
  }
  return candidate;
}

// Follows one unit until something closes it. Within a minute the order is a waiting next-session
// open, a session end, the checker, then the reverse signal; the order decides the price and
// reason when several fall together. If the minutes run out first, the unit leaves at a parent
// close, by expiry or at the end of the data.
UnitExit walk_unit_minutes(const MinuteRun& run, const MinuteTrade& t, uint64_t unit,
                           const UnitSetup& u) {
  const IntrabarData& ib = run.ib;
  const MultiUnitExitInputs& in = run.in;
  const TradeExitParams& params = u.params;
  const bool is_long = t.is_long;
  const double entry = t.entry_price;
  const uint64_t E = t.entry_parent;
  const EntryKind kind = in.entry_signal;

  // Made anew for each unit, because the stop and the last minute seen are kept inside it and
  // belong to one unit's rules.
  ExitChecker checker;
  checker.time_of_day_exit_hhmm = u.rules.time_of_day_exit;
  checker.set_computed_stop(is_long, entry, params, t.signal_bar);
  // Seeds the previous time with the entry's own time of day, so the first check has a minute to
  // compare with.
  checker.last_1m_time_i = intrabar::datetime_to_hhmm(t.entry_text);

  const size_t loop_end = unit_loop_end(run, E, u);

  const SessionBoundaries* sessions = in.sessions;
  SessionCursor session_ends = session_cursor(sessions, u, t.entry_minute);
  const bool session_exits = session_ends.on();
  struct Pending {
    bool day = false;
    const SessionEnd* open = nullptr;  // none: it never fires
  };
  // Once set, no further session end is judged. If there was no later session start it stays set
  // without firing, and the unit ends by another rule.
  std::optional<Pending> pending;

  const auto exit_at = [&](double price, std::string datetime, std::string_view reason,
                           uint64_t parent, bool target_reached) {
    return unit_exit(unit, is_long, entry, price, std::move(datetime), reason, parent,
                     target_reached);
  };

  for (size_t i = t.loop_start; i < loop_end; ++i) {
    const uint64_t P = run.parent_of[i];
    const int64_t minute = ib.datetime_i[i];
    // The checker copies the label of a minute that exits.
    const intrabar::MinuteLabel minute_label = ib.label(i);
    const std::string_view label = minute_label.view();

    // Comes before the other checks of the minute, since the session's opening price precedes
    // whatever the minute does later. The test is at or after, so a missing opening minute does
    // not lose the exit; price and time are still those of the session start.
    if (pending && pending->open != nullptr && minute >= pending->open->datetime_i) {
      return exit_at(pending->open->price, std::string(pending->open->datetime.view()),
                     pending->day ? "next_open_day" : "next_open_night", P, false);
    }

    // True just for entries filled inside a minute: a close fill starts the loop one minute later
    // and does not meet its entry minute here.
    const bool first = i == t.entry_index;
    // The entry minute is left out, but an end at that same time stays under the cursor and is
    // judged at the next minute. At most one end is handled per minute.
    if (!first && session_exits && !pending && session_ends.cursor < sessions->ends.size() &&
        sessions->ends[session_ends.cursor].datetime_i <= minute) {
      const SessionEnd& e = sessions->ends[session_ends.cursor];
      const auto& rule = u.rules.session_exit;
      std::optional<double> close_before;
      // `P > E` keeps the judged close from lying before the entry bar and also keeps `P - 1` from
      // wrapping.
      if (rule.conditional && u.judge_bar_before && P > E) {
        close_before = in.closes[static_cast<size_t>(P - 1)];
      }
      const SessionEndVerdict verdict = models::backtest::session_end_verdict(
          rule, e.is_day, is_long, entry, e.price, close_before);
      if (verdict == SessionEndVerdict::Unjudged) {
        // No bar before to judge on inside the entry bar: this end is
        // settled and the minute gets no check at all.
        session_ends.pass_over(e);
        continue;
      }
      // An end that does not apply is settled, and the minute then goes through the regular checks
      // below.
      if (verdict != SessionEndVerdict::Due) {
        session_ends.pass_over(e);
      } else if (u.next_session_open) {
        const auto& starts = sessions->starts;
        // The first session start strictly later than the end; a start at the same time as the end
        // is not taken.
        const auto it =
            std::partition_point(starts.begin(), starts.end(),
                                 [&](const SessionEnd& s) { return s.datetime_i <= e.datetime_i; });
        pending = Pending{e.is_day, it == starts.end() ? nullptr : &*it};
      } else {
        // Price and time are the session end's own, which may be earlier than the minute that
        // noticed it.
        return exit_at(e.price, std::string(e.datetime.view()),
                       e.is_day ? "session_end_day" : "session_end_night", P, false);
      }
    }

    const ExitCheckBar bar{label,
                           ib.opens[i],
                           ib.highs[i],
                           ib.lows[i],
                           ib.closes[i],
                           minute,
                           intrabar::datetime_to_minute_of_day(label)};
    const int32_t hhmm = intrabar::datetime_to_hhmm(label);
    // Both ends are inclusive: with an end of 930, a reverse at 09:30 is still ignored and one at
    // 09:31 counts.
    const bool in_ir_window = run.ir_guard && hhmm >= kIrWindowStart && hhmm <= run.ir_end;
    // Needs a reverse signal, a unit that follows reverses, a minute outside the guarded window,
    // and a minute other than the entry's.
    const bool reverse_on = t.reverse && u.reverse && !in_ir_window && !first;
    // The checker is told of the level just when there is one to cross, so an indicator reverse,
    // which exits on a set minute, is kept from it.
    const bool reverse_reached =
        reverse_on && kind != EntryKind::IndicatorSignal && P >= t.reverse->first;

    const std::optional<double> band = unit_band_before(u, is_long, P);

    // Takes the minute with everything that may close it there: the band of the parent before, the
    // reverse level and, for the entry minute, the second the entry was reached. The hit carries
    // its own parent index, which `take_hit` passes on.
    const std::optional<ExitResult> hit = checker.check_1m_with_kind(
        bar,
        {is_long, entry, P, band,
         reverse_reached ? std::optional<double>(t.reverse->second) : std::nullopt,
         first ? ExitCheckKind::EntryMinute : ExitCheckKind::Regular,
         first ? t.entry_second : std::nullopt, false},
        params, in.bars_1s);
    const auto take_hit = [&] {
      // A hit found on 1-second prices keeps its exact time; any other gets the minute's label.
      return exit_at(hit->price, hit->from_1s ? hit->datetime : std::string(label), hit->reason,
                     hit->bar_index, hit->target_reached);
    };
    // These exits are final before the reverse is looked at; the remaining kinds are first weighed
    // against it by distance below.
    if (hit && (hit->kind == models::backtest::ExitReason::Target ||
                hit->kind == models::backtest::ExitReason::TimeOfDay || hit->from_1s)) {
      return take_hit();
    }

    if (reverse_on && P != E) {
      const std::optional<double> candidate = reverse_price(run, t, kind, i, P);
      // Of a reverse and a checker exit in one minute, the price nearer the
      // entry was reached first; a tie goes to the reverse.
      if (candidate && (!hit || std::fabs(*candidate - entry) <= std::fabs(hit->price - entry))) {
        return exit_at(*candidate, std::string(label), "reverse_signal", P, false);
      }
    }

    if (hit) return take_hit();
  }

  // Reached when no minute closed the unit, or when the loop had no minutes at all.
  const uint64_t last = run.parents - 1;
  if (u.rules.time_expire_bars) {
    const uint64_t n = *u.rules.time_expire_bars;
    // The comparison avoids an overflowing sum. With the last bar 20 and entry on 15, an expiry of
    // 3 exits at the close of bar 18; one of 9 is cut to bar 20 and is still reported as
    // "time_expire".
    const uint64_t x = n < last - E ? E + n : last;
    return exit_at(in.closes[static_cast<size_t>(x)], in.times().label_text(static_cast<size_t>(x)),
                   "time_expire", x, false);
  }
  return exit_at(in.closes[static_cast<size_t>(last)],
                 in.times().label_text(static_cast<size_t>(last)), "data_end", last, false);
}

}  // namespace

UnitBandAndReverse resolve_unit_band_and_reverse(const MultiUnitConfig& config, uint64_t num_units,
                                                 std::span<const double> highs,
                                                 std::span<const double> lows,
                                                 const UnitBase& base) {
  const std::optional<uint64_t> base_band_length = base.band_length;
  const bool base_reverse = base.reverse;
  const bool unset_is_off = base.unset_is_off;
  UnitBandAndReverse out;
  out.band_lengths.reserve(static_cast<size_t>(num_units));
  out.reverse_flags.reserve(static_cast<size_t>(num_units));
  for (uint64_t u = 0; u < num_units; ++u) {
    // Rules start with the second unit: unit 1 reads entry 0. Unit 0, and any unit beyond the
    // list, has no rule; testing `u >= 1` first keeps `u - 1` from wrapping.
    const models::backtest::UnitExitRule* rule =
        u >= 1 && u - 1 < config.unit_rules.size() ? &config.unit_rules[static_cast<size_t>(u - 1)]
                                                   : nullptr;
    // Takes the base settings whatever `unset_is_off` says, since that flag concerns fields left
    // unset within a rule.
    if (rule == nullptr) {
      out.band_lengths.push_back(base_band_length);
      out.reverse_flags.push_back(base_reverse);
      continue;
    }
    // With a base length of 20 and three units whose two rules give 10 and nothing, the lengths
    // are 20, 10, 20, or 20, 10, none when `unset_is_off` is on.
    if (rule->exit_hl_band_length) {
      out.band_lengths.push_back(rule->exit_hl_band_length);
    } else {
      out.band_lengths.push_back(unset_is_off ? std::nullopt : base_band_length);
    }
    // A rule may say false outright, which differs from leaving the field unset: false holds even
    // where the base follows reverses.
    if (rule->use_reverse_signal) {
      out.reverse_flags.push_back(*rule->use_reverse_signal);
    } else {
      out.reverse_flags.push_back(unset_is_off ? false : base_reverse);
    }
  }
  // Computes each distinct length once, and skips the base length when the caller already has that
  // band.
  for (const std::optional<uint64_t>& length : out.band_lengths) {
    if (!length) continue;
    if (base.band_given && base_band_length == length) continue;
    if (out.bands.contains(*length)) continue;
    out.bands.emplace(*length, hlband::calc_hlband(highs, lows, *length));
  }
  return out;
}

// Prepares what all trades share, then for each trade locates its entry, walks the units one by
// one and rewrites the trade from their exits. Trades are changed in place; one whose entry cannot
// be located keeps its values, as do all of them when the inputs do not fit together.
void resolve_multi_unit_exits(std::span<TradeDetail> trades, const IntrabarData& intrabar,
                              const MultiUnitExitInputs& in) {
  if (in.exit_params == nullptr || !in.exit_params->is_multi_unit()) return;
  const bar_times::BarTimes parent_times = in.times();
  // There must be one minute range per parent, because the walk moves between the two by index.
  if (!parent_columns_agree(in, false) || intrabar.bar_ranges.size() != parent_times.size()) return;

  MinuteRun run{intrabar, in};
  // The columns may differ in length; the shortest sets how far the walk may read.
  run.minutes =
      std::min({intrabar.highs.size(), intrabar.lows.size(), intrabar.opens.size(),
                intrabar.closes.size(), intrabar.datetime_i.size()});
  if (run.minutes == 0) return;
  run.parents = parent_times.size();
  run.ir_guard = in.entry_signal == EntryKind::IrBreakout;
  if (run.ir_guard) run.ir_end = in.ir_end;

  const UnitBandAndReverse settled = settle_units(in);
  const uint64_t num_units = in.exit_params->multi_unit->num_units;
  // The setups hold pointers into `settled`, which therefore has to stay in place until the last
  // trade is done.
  const std::vector<UnitSetup> units = unit_setups(in, num_units, settled);
  const bool some_reverse =
      std::any_of(units.begin(), units.end(), [](const UnitSetup& u) { return u.reverse; });

  run.parent_of = minute_parents(intrabar, run.minutes);
  // Unmasked, as it serves to find the entry's own signal bar; the reverse mask applies to the
  // second index.
  const SignalIndex own(in.signals, nullptr, run.parents);
  // Built just when some unit follows reverses; left empty, no trade gets a reverse signal.
  const std::optional<SignalIndex> reversing =
      some_reverse && !in.signals.empty()
          ? std::optional<SignalIndex>(std::in_place, in.signals, in.reverse_mask, run.parents)
          : std::nullopt;
  const std::span<const int64_t> minute_times(intrabar.datetime_i.data(), run.minutes);

  std::vector<UnitExit> exits;
  exits.reserve(static_cast<size_t>(num_units));
  for (TradeDetail& trade : trades) {
    const std::optional<size_t> found = parent_labelled(parent_times, trade.entry_bar_datetime);
    if (!found) continue;
    MinuteTrade t;
    t.entry_parent = *found;
    t.is_long = trade.direction == "long";
    t.entry_price = trade.entry_price;
    t.entry_text = trade.entry_datetime;
    t.entry_minute = intrabar::datetime_to_i64(trade.entry_datetime);
    const auto after = std::upper_bound(minute_times.begin(), minute_times.end(), t.entry_minute);
    // An entry before the first minute has nothing to be followed on, and the trade is left as it
    // was.
    if (after == minute_times.begin()) continue;
    t.entry_index = static_cast<size_t>(after - minute_times.begin()) - 1;

    const SignalDirection side = direction_of(t.is_long);
    if (reversing) {
      // Searched strictly after the entry's parent, so an opposite signal on the entry bar does
      // not close the trade.
      if (const auto j = reversing->first_after(opposite(side), t.entry_parent)) {
        t.reverse = std::pair{in.signals[*j].signal_bar_index, in.signals[*j].trigger_price};
      }
    }
    // Without a signal of the trade's direction on the entry bar, that bar's own high and low
    // stand in.
    if (const auto j = own.first_at(side, t.entry_parent)) {
      t.signal_bar = {in.signals[*j].signal_bar_high, in.signals[*j].signal_bar_low};
    } else {
      t.signal_bar = {in.highs[static_cast<size_t>(t.entry_parent)],
                      in.lows[static_cast<size_t>(t.entry_parent)]};
    }
    // A position filled at a minute's close did not exist during that minute, so its checks begin
    // with the next one.
    t.loop_start = t.entry_index + (in.entry_execution == EntryFill::Close ? 1 : 0);
    if (in.entry_execution != EntryFill::Close) {
      // Looks up the minute bar actually found, which may be earlier than the trade's entry
      // minute.
      t.entry_second =
          entry_second_of(in.bars_1s, intrabar.datetime_i[t.entry_index], t.is_long, t.entry_price);
    }

    // The vector is reused between trades, so exits of the one before must be cleared or they
    // would count into this profit.
    exits.clear();
    for (uint64_t u = 0; u < num_units; ++u) {
      exits.push_back(walk_unit_minutes(run, t, u, units[static_cast<size_t>(u)]));
    }
    rewrite_trade(trade, exits, t.entry_parent, parent_times);
  }
}

// The counterpart without 1-minute bars: each unit goes through the single-trade walk on parent
// bars, with one shared set of inputs whose unit-specific fields are replaced in turn. Trades that
// cannot be resolved keep their values.
void resolve_multi_unit_exits_intrabar_none(std::span<TradeDetail> trades,
                                            const MultiUnitExitInputs& in) {
  if (in.exit_params == nullptr || !in.exit_params->is_multi_unit()) return;
  // Opens are required here, and without signals no trade could find its own.
  if (!parent_columns_agree(in, true) || in.signals.empty()) return;

  const bar_times::BarTimes parent_times = in.times();
  const size_t parents = parent_times.size();
  const bool ir_guard = in.entry_signal == EntryKind::IrBreakout;
  const uint32_t ir_end = static_cast<uint32_t>(ir_guard ? in.ir_end : kDefaultIrEnd);

  const UnitBandAndReverse settled = settle_units(in);
  const uint64_t num_units = in.exit_params->multi_unit->num_units;
  const std::vector<UnitSetup> units = unit_setups(in, num_units, settled);
  const bool some_reverse =
      std::any_of(units.begin(), units.end(), [](const UnitSetup& u) { return u.reverse; });

  // The walk reads bars' minutes; on minutes alone they are the given ones.
  std::vector<int64_t> read_minutes;
  if (!in.datetimes.empty()) {
    read_minutes.resize(parents);
    for (size_t k = 0; k < parents; ++k) {
      read_minutes[k] = intrabar::datetime_to_i64(in.datetimes[k]);
    }
  }
  // May view `read_minutes`, which must not be changed from here on.
  const std::span<const int64_t> times =
      in.datetimes.empty() ? in.bar_minutes : std::span<const int64_t>(read_minutes);
  const SignalIndex index(in.signals, nullptr, parents);
  // Cannot wrap, since agreeing columns hold at least one bar.
  const uint64_t last = parents - 1;
  const TradeBars bars{in.highs, in.lows, in.opens, in.closes, in.datetimes, times};

  std::vector<UnitExit> exits;
  exits.reserve(static_cast<size_t>(num_units));
  for (TradeDetail& trade : trades) {
    const std::optional<size_t> found = parent_labelled(parent_times, trade.entry_bar_datetime);
    if (!found) continue;
    const uint64_t E = *found;
    const bool is_long = trade.direction == "long";
    const SignalDirection side = direction_of(is_long);
    const std::optional<size_t> own = index.first_at(side, E);
    // The walk takes the entry signal as input, so a trade without one on its bar is left alone
    // instead of falling back on the bar's range.
    if (!own) continue;

    std::optional<size_t> reverse;
    if (some_reverse) reverse = index.first_after(opposite(side), E);
    EntrySignal reverse_signal;
    if (reverse) {
      reverse_signal = in.signals[*reverse];
    } else {
      // Bounds the walk at the last bar; never acted on, every unit holds.
      reverse_signal.signal_bar_index = last;
      reverse_signal.direction = opposite(side);
    }

    TradeExitInputs x;
    x.signal = in.signals[*own];
    x.reverse_signal = reverse_signal;
    x.entry_price = trade.entry_price;
    x.entry_bar_index = E;
    // On parent bars the step is a whole bar: a close fill is first checked on the bar after its
    // entry.
    x.scan_start_index = in.entry_execution == EntryFill::Close ? E + 1 : E;
    x.bars = bars;
    x.sessions = in.sessions;
    x.entry_text = trade.entry_datetime;
    x.entry_minute_known = true;
    x.entry_minute_i = intrabar::datetime_to_i64(trade.entry_datetime);
    x.reverse_at_next_open =
        in.entry_signal == EntryKind::IndicatorSignal && in.entry_execution != EntryFill::Close;
    x.entry_signal_code = in.entry_signal;
    x.reverse_level_from_prev_bar = in.candle_break_reverse;
    x.ir_window_guard = ir_guard;
    x.ir_end_hhmm = ir_end;

    exits.clear();
    bool inside = true;
    for (uint64_t u = 0; u < num_units && inside; ++u) {
      const UnitSetup& unit = units[static_cast<size_t>(u)];
      // The walk reads these through pointers, so they are set again for each unit while `units`
      // stays unchanged.
      x.params = &unit.params;
      x.rules = &unit.rules;
      x.exit_band = unit.band;
      // A unit that does not follow reverses must run on past the reverse signal, and so must all
      // units when there is none.
      x.hold_to_data_end = !reverse || !unit.reverse;
      const ResolvedTradeExit r = signal::hlband_detector::resolve_trade_exit(x);
      // One exit outside the parents gives up the whole trade: the loop stops, and a trade
      // rewritten from some of its units would carry a partial profit.
      inside = r.exit_bar_index < parents;
      if (!inside) break;
      // When the walk names no time of its own, the label of the exit bar is used.
      std::string at = r.exit_datetime
                           ? std::string(*r.exit_datetime)
                           : parent_times.label_text(static_cast<size_t>(r.exit_bar_index));
      exits.push_back(unit_exit(u, is_long, trade.entry_price, r.exit_price, std::move(at),
                                r.exit_reason, r.exit_bar_index, r.target_reached));
    }
    if (inside) rewrite_trade(trade, exits, E, parent_times);
  }
}

}  // namespace zu225_vavivavu::engine::backtest_v2
