/*
 * Resolves how one trade ends: the price, the bar, the minute where one is known, and the reason.
 * A walk goes through the bars in time order up to the reverse signal's bar or the end of the
 * data, and the first exit found wins. Each visited bar is judged minute by minute where it has
 * minutes and on its own prices otherwise, then against the session, bar-count and clock rules. If
 * no bar ends the trade, a closing step supplies the exit, so a walk yields a result unless an
 * input breaks the contract. The best move so far, the trailing flag and the last clock time carry
 * over between bars, so the order of the walk matters. The remaining functions build the per-block
 * price extremes that let a simple walk skip bars, judge a single bar on its own, and lay out
 * minute rows for debugging.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector/exit_resolution.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "../contract.hpp"
#include "exit_walk.hpp"
#include "minute_range.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/session_exit.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace {

using detail::ExitView;
using detail::MinuteText;
using intrabar::SessionEnd;
using models::backtest::EntryKind;
using models::backtest::next_open_reason;
using models::backtest::session_end_reason;
using models::backtest::text_of;

// The walk indexes the columns with values derived from the signals and the
// bar series of one run; an index outside them is the caller's fault, and
// answering from part of the data would be a wrong answer that looks right.
[[noreturn]] void contract_breach(const char* what, uint64_t value, uint64_t bound) {
  contract::outside("exit_resolution", what, value, bound);
}

// Bounds are exclusive: with 10 bars, index 9 passes and index 10 is a breach.
void require_below(uint64_t value, uint64_t bound, const char* what) {
  if (value >= bound) contract_breach(what, value, bound);
}

// The clock time hhmm of a bar label; a label too short to hold one is a
// caller's fault.
int32_t clock_of(std::string_view text) {
  // The length is tested before the text is parsed, so datetime_to_hhmm() is handed at least 16
  // characters.
  if (text.size() < 16) contract_breach("label length", text.size(), 16);
  return intrabar::datetime_to_hhmm(text);
}

MinuteText minute_text(const IntrabarData* intrabar, size_t k) {
  return intrabar->label(k);
}

// The clock time hhmm of minute `k`: read off its packed minute unless the
// labels are kept because some are of another width.
int32_t minute_clock(const IntrabarData& ib, size_t k) {
  if (!ib.odd_labels.empty()) return clock_of(ib.odd_labels[k].view());
  // The last four decimal digits of a packed minute are its clock: a value ending in 1515 gives
  // 1515, and one ending in 0005 gives 5.
  return static_cast<int32_t>(ib.datetime_i[k] % 10'000);
}

// Minutes `a` and `b` have the same label.
bool same_label(const IntrabarData& ib, size_t a, size_t b) {
  if (!ib.odd_labels.empty()) return ib.odd_labels[a].view() == ib.odd_labels[b].view();
  return ib.datetime_i[a] == ib.datetime_i[b];
}

// Names the walk in the message of a minute range outside the columns.
constexpr const char* kWho = "exit_resolution";

// The first session end in [from_i, to_i] of an allowed kind. The lists are
// in time order, so the search starts where the range does.
const SessionEnd* end_in_range(const std::vector<SessionEnd>& ends, int64_t from_i, int64_t to_i,
                               bool day, bool night) {
  // Binary search needs `ends` sorted by datetime_i. It lands on the first end at or after from_i,
  // so both borders of the range are inclusive.
  auto it = std::partition_point(ends.begin(), ends.end(),
                                 [from_i](const SessionEnd& e) { return e.datetime_i < from_i; });
  for (; it != ends.end() && it->datetime_i <= to_i; ++it) {
    // With both kinds allowed the first end in range is taken. With neither allowed the loop finds
    // nothing and the result is null.
    if (day && night) return &*it;
    if (day && it->is_day) return &*it;
    if (night && !it->is_day) return &*it;
  }
  return nullptr;
}

// The first session start strictly later than `after_i`, or null when there is none. A start in
// the same minute as the session end does not count as the next session.
const SessionEnd* start_after(const std::vector<SessionEnd>& starts, int64_t after_i) {
  auto it = std::partition_point(starts.begin(), starts.end(),
                                 [after_i](const SessionEnd& e) { return e.datetime_i <= after_i; });
  return it == starts.end() ? nullptr : &*it;
}

// The reverse signal's own bar: the price at which its entry side was
// crossed, and whether that was at an opening price.
struct ReverseFill {
  double price = 0.0;
  bool at_open = false;
};

// One trade's walk. The constructor turns the inputs into levels and flags that stay fixed, and
// run() then changes only the per-bar band and the running state. That state is not reset, so an
// instance serves a single run(). It keeps references to the inputs, which must outlive it.
class ExitWalk {
 public:
  explicit ExitWalk(const TradeExitInputs& in)
      : in_(in), bars_(in.bars), rules_(rules_of(in, own_rules_)), n_(in.bars.closes.size()) {
    // Comes before everything else in the body: `n_ - 1` below would wrap with no bars, and the
    // reverse level is read straight from the bar columns.
    check_contract();
    // A direction override changes only which way the position is treated. The stop is still
    // derived from the signal bar's high and low.
    is_long_ = in.direction_override.value_or(in.signal.direction == SignalDirection::Long);
    stop_ = rules_.stop_of(is_long_, in.entry_price, in.signal.signal_bar_high,
                           in.signal.signal_bar_low);
    stop_reason_ = stop_ ? stop_->reason : ExitReason::StopLoss;
    if (rules_.target_profit) {
      // A long entry at 100 with a target profit of 30 aims at 130, a short one at 70.
      target_ = is_long_ ? in.entry_price + *rules_.target_profit
                         : in.entry_price - *rules_.target_profit;
    }
    tick_ = rules_.mintick;
    trailing_ = rules_.trails();
    tod_ = rules_.time_of_day_exit;
    if (const IntrabarData* ib = in.intrabar) {
      // The shortest of the columns the walk reads bounds each minute range, so one comparison per
      // bar covers all four of them.
      minute_columns_ =
          std::min({ib->opens.size(), ib->highs.size(), ib->lows.size(), ib->datetime_i.size()});
    }
    // Clock times are read only for these two rules. With the flag off, prev_hhmm_ stays 0 and the
    // minute loop passes a clock of 0, so a new rule that reads the clock has to be added here.
    need_clock_ =
        tod_.has_value() || (in.entry_signal_code == EntryKind::IrBreakout && in.ir_window_guard);
    const SessionExitRule& session = rules_.session_exit;
    sessions_on_ = in.sessions != nullptr && session.any();
    judge_bar_before_ =
        session.conditional && session.timing == models::backtest::JudgeTiming::OneBarBefore;
    next_session_open_ =
        session.conditional &&
        session.execution == models::backtest::SessionExitExecution::NextSessionOpen;
    // Inclusive end of the walk. Holding to the end of the data ignores the reverse signal and
    // goes to the last bar.
    end_bar_ = in.hold_to_data_end ? n_ - 1 : in.reverse_signal.signal_bar_index;
    rev_bar_ = in.reverse_signal.signal_bar_index;
    rev_long_ = in.reverse_signal.direction == SignalDirection::Long;
    // Without minutes, a band, a trailing stop and the per-bar exits, a bar
    // past the entry bar whose prices reach neither the target nor the stop
    // cannot end the trade and changes nothing the walk reads later.
    levels_only_ = in.intrabar == nullptr && in.exit_band == nullptr && !trailing_ &&
                   !sessions_on_ && !rules_.time_expire_bars && !need_clock_;
    if (levels_only_ && in.level_blocks != nullptr) {
      blocks_ = in.level_blocks;
      // Rounded up so a partial last block counts: if kBars were 4, ten bars would need (10 + 3) /
      // 4 = 3 blocks. Summaries built for another series length are refused, since skipping by
      // them could pass over a bar that reaches a level.
      const uint64_t count = (n_ + BarLevelBlocks::kBars - 1) / BarLevelBlocks::kBars;
      for (const size_t size : {blocks_->highest.size(), blocks_->lowest.size()}) {
        if (size != count) contract_breach("level blocks", size, count);
      }
    }
    // The bar 0 exception exists because the level may come from the bar before the reverse bar. A
    // candle break on bar 0 therefore falls through to the general break rule in reverse_break().
    code6_ = in.entry_signal_code == EntryKind::CandleBreak && rev_bar_ > 0;
    if (code6_) {
      if (in.reverse_level_from_prev_bar) {
        rev_level_ = rev_long_ ? bars_.highs[rev_bar_ - 1] : bars_.lows[rev_bar_ - 1];
      } else {
        rev_level_ = in.reverse_signal.break_level;
      }
    }
  }

  // Produces the exit. An absent exit from step() means "carry on", and reaching the end of the
  // loop hands over to end_of_walk(). A scan start past end_bar_ runs no step at all.
  ExitView run() {
    // A stop that is already at or beyond the entry ends the trade at once, at the entry price and
    // on the entry bar. A long at 100 with its stop at 100 or 105 never enters the loop.
    if (stop_ && (is_long_ ? stop_->price >= in_.entry_price : stop_->price <= in_.entry_price)) {
      return row(in_.entry_price, false, stop_reason_, in_.entry_bar_index, in_.entry_text, false,
                 "immediate_stop");
    }
    // Must precede the loop, as the first minute is compared with this clock to see whether the
    // exit time was crossed.
    if (need_clock_) prev_hhmm_ = initial_prev_hhmm();
    for (uint64_t c = in_.scan_start_index; c <= end_bar_; ++c) {
      // The entry bar is stepped in full because its rule differs: bar_level_hit() leaves its open
      // out, while the skip tests opens too.
      if (levels_only_ && c != in_.entry_bar_index) {
        c = next_bar_at_a_level(c);
        // The skip returns end_bar_ + 1 when no level is reached, a bar that must not be stepped.
        if (c > end_bar_) break;
      }
      if (auto exit = step(c)) return std::move(*exit);
    }
    return end_of_walk();
  }

 private:
  // The caller's rules, or those of its params read here, once per walk.
  static const ExitRules& rules_of(const TradeExitInputs& in, std::optional<ExitRules>& own) {
    // Rules given by the caller are used in place, without a copy. Otherwise they are derived from
    // the params and stored in `own`, and the reference returned points into that storage.
    if (in.rules != nullptr) return *in.rules;
    if (in.params == nullptr) contract_breach("exit params", 0, 0);
    return own.emplace(exit_rules_of(*in.params));
  }

  // At least one time column of full length is required. The packed minutes and the labels may
  // both be present, but then each must match the bar count. Later code indexes the columns
  // without further checks because of this.
  void check_contract() const {
    if (n_ == 0) contract_breach("bar count", 0, 1);
    for (const size_t size : {bars_.highs.size(), bars_.lows.size(), bars_.opens.size(),
                              bars_.datetime_i.empty() ? bars_.datetimes.size() : n_}) {
      if (size != n_) contract_breach("column length", size, n_);
    }
    if (!bars_.datetimes.empty() && bars_.datetimes.size() != n_) {
      contract_breach("column length", bars_.datetimes.size(), n_);
    }
    if (!bars_.datetime_i.empty() && bars_.datetime_i.size() != n_) {
      contract_breach("column length", bars_.datetime_i.size(), n_);
    }
    require_below(in_.entry_bar_index, n_, "entry bar");
    require_below(in_.reverse_signal.signal_bar_index, n_, "reverse bar");
  }

  // The clock time the trade starts from, taken from the best source there is: the entry's own
  // label, then the last minute of the entry bar, then the entry bar's own time.
  int32_t initial_prev_hhmm() const {
    if (in_.entry_text) return clock_of(*in_.entry_text);
    const IntrabarData* ib = in_.intrabar;
    if (ib != nullptr && in_.entry_bar_index < ib->bar_ranges.size()) {
      const size_t end = ib->bar_ranges[static_cast<size_t>(in_.entry_bar_index)].second;
      if (end != 0) {
        if (end > ib->datetime_i.size()) {
          contract_breach("minute range end", end, ib->datetime_i.size());
        }
        return minute_clock(*ib, end - 1);
      }
    }
    return clock_of_bar(in_.entry_bar_index);
  }

  // Maps a level from bar_level_hit() to a reason. A stop has no fixed reason: it reports the one
  // that came with the rule that set it.
  ExitReason reason_of(detail::BarLevel level) const {
    switch (level) {
      case detail::BarLevel::Target:
        return ExitReason::Target;
      case detail::BarLevel::Band:
        return ExitReason::HlbandReverse;
      case detail::BarLevel::Stop:
        break;
    }
    return stop_reason_;
  }

  ExitView row(double price, bool target_reached, ExitReason reason, uint64_t bar,
               std::optional<MinuteText> at, bool on_open, std::string_view fill_kind) const {
    return ExitView{price, bar, target_reached, on_open, reason, fill_kind, at};
  }

  // The price at which the trailing stop stands, given the best move so far. A long from 100 that
  // has gained 30 with an offset of 10 has its stop at 100 + 30 - 10 = 120. Requires a trailing
  // offset, so callers test trailing_ first.
  double trailing_level() const {
    return is_long_ ? in_.entry_price + mfe_ - *rules_.trailing_offset
                    : in_.entry_price - mfe_ + *rules_.trailing_offset;
  }

  // The first bar from `c` on, up to the walk's end, whose open or extreme
  // reaches the target or the stop (end_bar_ + 1 when none does): the tests
  // check_stop_target_4h() starts with past the entry bar, on the price
  // columns alone. A level that is absent is one no price reaches.
  uint64_t next_bar_at_a_level(uint64_t c) const {
    if (blocks_ == nullptr) return first_bar_at_a_level(c, end_bar_);
    // A block's bars are walked only where its summary reaches a level; the
    // summary of a block that does not leaves out no bar that would.
    constexpr uint64_t kBars = BarLevelBlocks::kBars;
    const auto [upper, lower] = levels();
    const double* const highest = blocks_->highest.data();
    const double* const lowest = blocks_->lowest.data();
    while (c <= end_bar_) {
      const uint64_t block = c / kBars;
      // The walk can begin or end inside a block, so the search is clipped to end_bar_ and starts
      // at `c`, not at the block's first bar.
      const uint64_t last = std::min(end_bar_, block * kBars + kBars - 1);
      if (highest[block] >= upper || lowest[block] <= lower) {
        // The summary covers the whole block, so the bar that reached the level may lie before `c`
        // or after end_bar_. Only a hit within the clipped range counts; otherwise the search goes
        // on with the next block.
        const uint64_t hit = first_bar_at_a_level(c, last);
        if (hit <= last) return hit;
      }
      c = last + 1;
    }
    return c;
  }

  // The level above the price and the one below: the target and the stop
  // of a long position, the stop and the target of a short one. A level
  // that is absent is one no price reaches.
  std::pair<double, double> levels() const {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    if (is_long_) return {target_ ? *target_ : kInf, stop_ ? stop_->price : -kInf};
    return {stop_ ? stop_->price : kInf, target_ ? *target_ : -kInf};
  }

  // next_bar_at_a_level() over the bars from `c` to `last`: last + 1 when
  // none reaches a level.
  uint64_t first_bar_at_a_level(uint64_t c, uint64_t last) const {
    const double* const opens = bars_.opens.data();
    const double* const highs = bars_.highs.data();
    const double* const lows = bars_.lows.data();
    const auto [upper, lower] = levels();
    for (; c <= last; ++c) {
      // The open is tested as well as the extremes. A NaN price fails all these comparisons and so
      // reaches no level, which agrees with the block summaries passing NaN over.
      if (opens[c] >= upper || opens[c] <= lower || highs[c] >= upper || lows[c] <= lower) break;
    }
    return c;
  }

  // A NaN excursion never replaces a number; a NaN maximum is replaced.
  void raise_mfe(double high, double low) {
    // The gain at the bar's best price: for a long from 100, a high of 112 is a move of 12. Since
    // mfe_ starts at 0, a trade that only loses keeps 0.
    const double move = is_long_ ? high - in_.entry_price : in_.entry_price - low;
    if (move > mfe_ || std::isnan(mfe_)) mfe_ = move;
  }

  // Judges one bar. Price exits come first, then the session end, the bar-count limit and the
  // bar-level clock test, so a price exit wins over a later rule on the same bar.
  std::optional<ExitView> step(uint64_t c) {
    const bool is_entry = c == in_.entry_bar_index;
    has_band_ = false;
    if (in_.exit_band != nullptr && c > 0) {
      const auto& series = is_long_ ? in_.exit_band->lower : in_.exit_band->upper;
      // The band comes from the bar before, whose values are complete when bar `c` opens. A gap in
      // the series, or an index past its end, leaves this bar without a band.
      if (c - 1 < series.size() && series[c - 1]) {
        has_band_ = true;
        band_ = *series[c - 1];
      }
    }

    const auto [start, end] = walked_minutes_of(c);
    // An empty range means the bar has no minutes, and only then do the bar's own prices decide.
    // minute_path() advances the clock itself, whereas bar_path() does not, so it is set here.
    if (start < end) {
      if (auto exit = minute_path(c, is_entry, start, end)) return exit;
    } else {
      if (auto exit = bar_path(c, is_entry)) return exit;
      if (need_clock_) prev_hhmm_ = clock_of_bar(c);
    }

    if (sessions_on_) {
      if (auto exit = session_exit(c, is_entry)) return exit;
    }
    // The first comparison keeps the unsigned subtraction from wrapping. With an entry on bar 10
    // and a limit of 3, the trade closes at the close of bar 13. A limit of 0 cannot close it on
    // the entry bar and takes effect on the next one.
    if (rules_.time_expire_bars && c >= in_.entry_bar_index &&
        c - in_.entry_bar_index >= *rules_.time_expire_bars) {
      if (is_entry) return std::nullopt;
      return row(bars_.closes[c], false, ExitReason::TimeExpire, c,
                 detail::last_minute_label(in_.intrabar, c, kWho), false, "bar_close");
    }
    if (tod_ && !is_entry && c > 0) {
      if (auto exit = bar_time_of_day(c)) return exit;
    }
    return std::nullopt;
  }

  // A reverse break inside the reverse signal's own bar, judged on one minute.
  std::optional<ReverseFill> reverse_break(double o, double h, double l, int32_t cur) const {
    const EntryKind code = in_.entry_signal_code;
    // Inside the guarded opening-range window a reverse is not accepted. in_ir_window() applies
    // the same borders for reverse_exit(), so the two have to change together.
    if (code == EntryKind::IrBreakout && in_.ir_window_guard && cur >= 600 &&
        cur <= static_cast<int64_t>(in_.ir_end_hhmm)) {
      return std::nullopt;
    }
    const double trigger = in_.reverse_signal.trigger_price;
    if (code6_) {
      const double level = rev_level_;
      if (rev_long_) {
        // A candle break needs the price to go past the level, not just touch it, and fills one
        // tick beyond. With a level of 100 and a tick of 5, a high of 100 does nothing, and a high
        // of 105 fills at 105.
        if (o > level) return ReverseFill{o, true};
        if (h > level) return ReverseFill{round_to_tick(level + tick_, tick_), false};
      } else {
        if (o < level) return ReverseFill{o, true};
        if (l < level) return ReverseFill{round_to_tick(level - tick_, tick_), false};
      }
      return std::nullopt;
    }
    if (code == EntryKind::IndicatorSignal || code == EntryKind::TimedEntry) {
      if (!rev_long_) {
        // These kinds carry an exact trigger price, so touching it is enough and the fill is the
        // trigger itself.
        if (o <= trigger) return ReverseFill{o, true};
        if (l <= trigger) return ReverseFill{trigger, false};
      } else {
        if (o >= trigger) return ReverseFill{o, true};
        if (h >= trigger) return ReverseFill{trigger, false};
      }
      return std::nullopt;
    }
    const double level = in_.reverse_signal.break_level;
    // Here the side is read from the trigger's place relative to the level, not from the reverse
    // direction. The fill is capped at the minute's extreme: with a level of 100, a tick of 5 and
    // a high of 103, it is min(105, 103) = 103.
    if (trigger >= level) {
      if (o > level) return ReverseFill{o, true};
      if (h > level) return ReverseFill{std::min(level + tick_, h), false};
    } else {
      if (o < level) return ReverseFill{o, true};
      if (l < level) return ReverseFill{std::max(level - tick_, l), false};
    }
    return std::nullopt;
  }

  // Judges one bar on its minutes. Within a minute the tests at the open come before those on the
  // high and low, because the open is the first price traded. The order of the tests decides which
  // exit is reported when several apply.
  std::optional<ExitView> minute_path(uint64_t c, bool is_entry, size_t start, size_t end) {
    const IntrabarData& ib = *in_.intrabar;
    const double entry = in_.entry_price;
    const bool watch = in_.watch_reverse_level && !is_entry;
    // Watching a reverse level and looking for a break inside the reverse bar exclude each other.
    // A reverse taken at the next open, or ignored by holding to the data's end, is not looked for
    // here either.
    const bool reverse_bar = !watch && c == rev_bar_ && !is_entry && !in_.hold_to_data_end &&
                             !in_.reverse_at_next_open;
    // With only a target and a stop to watch, a minute that reaches neither
    // cannot end the trade and changes nothing the walk reads later, so it
    // is passed over after four comparisons.
    const bool levels_only = !trailing_ && !tod_ && !has_band_ && !watch && !reverse_bar;
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // An absent level becomes an infinity on its far side, so the reach test below needs no check
    // for presence.
    const double target_level = target_ ? *target_ : (is_long_ ? kInf : -kInf);
    const double stop_level = stop_ ? stop_->price : (is_long_ ? -kInf : kInf);
    for (size_t k = start; k < end; ++k) {
      // Drops the minutes up to and including the entry's own, since their prices may precede the
      // fill.
      if (is_entry && in_.entry_minute_known && ib.datetime_i[k] <= in_.entry_minute_i) continue;
      const double o = ib.opens[k];
      const double h = ib.highs[k];
      const double l = ib.lows[k];
      if (levels_only) {
        const bool reached = is_long_ ? o >= target_level || h >= target_level ||
                                            o <= stop_level || l <= stop_level
                                      : o <= target_level || l <= target_level ||
                                            o >= stop_level || h >= stop_level;
        if (!reached) continue;
      }
      // The clock time serves only the time-of-day exit and the opening-range
      // guard; reading it costs more than the price tests.
      const int32_t cur = need_clock_ ? minute_clock(ib, k) : 0;
      auto here = [&] { return minute_text(&ib, k); };

      if (tod_) {
        const int32_t t = *tod_;
        // The first form is for times that run forward: from 1510 to 1515 an exit time of 1515 is
        // crossed. The second is for a pass over midnight: from 2355 to 5, both 2358 and 3 are
        // crossed. The earlier time is excluded, so a trade entered exactly at the exit time does
        // not leave at once.
        const bool crossed = prev_hhmm_ <= cur ? prev_hhmm_ < t && t <= cur
                                               : prev_hhmm_ < t || cur >= t;
        if (crossed) {
          return row(o, false, ExitReason::TimeOfDay, c, here(), true, "time_of_day_open");
        }
      }
      if (target_ && (is_long_ ? o >= *target_ : o <= *target_)) {
        return row(o, true, ExitReason::Target, c, here(), true, "target_gap_open");
      }
      // The band must be passed, not touched: a long with its band at 100 stays in on an open of
      // 100 and leaves on an open of 99. The stop, in contrast, also triggers on equality.
      if (has_band_ && (is_long_ ? band_ > o : o > band_)) {
        return row(o, false, ExitReason::HlbandReverse, c, here(), true, "hlband_gap_open");
      }
      if (watch && (is_long_ ? o <= in_.reverse_level : o >= in_.reverse_level)) {
        return row(o, false, ExitReason::ReverseSignal, c, here(), true, "exec6_reverse_gap_open");
      }
      if (stop_ && (is_long_ ? o <= stop_->price : o >= stop_->price)) {
        return row(o, false, stop_reason_, c, here(), true, "stop_gap_open");
      }
      // The level here rests on the best move of earlier minutes, as this minute's high and low
      // are added only further down. Trailing exits report target_reached as true, as target exits
      // do.
      if (trailing_ && trailing_active_ &&
          (is_long_ ? o <= trailing_level() : o >= trailing_level())) {
        return row(o, true, ExitReason::Trailing, c, here(), true, "trailing_gap_open");
      }
      // When one minute spans both the target and the stop, the target wins: the order inside the
      // minute is unknown and this test comes first.
      if (target_ && (is_long_ ? h >= *target_ : l <= *target_)) {
        return row(*target_, true, ExitReason::Target, c, here(), false, "target_intrabar");
      }
      // On the entry bar the band is judged at minute opens only. The fill is one tick past the
      // band, rounded to the tick.
      if (has_band_ && !is_entry && (is_long_ ? band_ > l : h > band_)) {
        const double fill = round_to_tick(is_long_ ? band_ - tick_ : band_ + tick_, tick_);
        return row(fill, false, ExitReason::HlbandReverse, c, here(), false, "hlband_intrabar");
      }

      const bool level_reached = watch && (is_long_ ? l <= in_.reverse_level : h >= in_.reverse_level);
      std::optional<ReverseFill> reverse;
      if (reverse_bar) reverse = reverse_break(o, h, l, cur);
      auto level_row = [&] {
        return row(in_.reverse_level, false, ExitReason::ReverseSignal, c, here(), false,
                   "exec6_reverse_intrabar");
      };
      auto reverse_row = [&] {
        return row(reverse->price, false, ExitReason::ReverseSignal, c, here(), reverse->at_open,
                   reverse->at_open ? "reverse_open_cross" : "reverse_intrabar_break");
      };
      if (stop_ && (is_long_ ? l <= stop_->price : h >= stop_->price)) {
        // A reverse no farther from the entry than the stop was met first.
        const double stop_distance = std::fabs(entry - stop_->price);
        // Example for a long from 100 with its stop at 80 and a reverse level at 90: the distances
        // are 20 and 10, so the reverse is reported. At equal distance the reverse wins as well.
        if (level_reached && std::fabs(entry - in_.reverse_level) <= stop_distance) {
          return level_row();
        }
        if (reverse && std::fabs(entry - reverse->price) <= stop_distance) return reverse_row();
        return row(stop_->price, false, stop_reason_, c, here(), false, "stop_intrabar");
      }
      if (level_reached) return level_row();
      if (reverse) return reverse_row();

      // Reached only when nothing above ended the trade. The minute's favourable extreme is added
      // before the trailing test, so the best price is taken to come before the worst one.
      raise_mfe(h, l);
      if (trailing_) {
        if (trailing_active_) {
          const double adverse = is_long_ ? l - entry : entry - h;
          // Same as asking whether the adverse extreme touched trailing_level(). With an entry at
          // 100, a best move of 30 and an offset of 10, a low of 119 gives 30 - 19 = 11, so the
          // trade leaves at 120.
          if (mfe_ - adverse >= *rules_.trailing_offset) {
            return row(trailing_level(), true, ExitReason::Trailing, c, here(), false,
                       "trailing_intrabar");
          }
        } else if (mfe_ >= *rules_.trailing_start) {
          // Activation takes effect from the next minute, so the minute that starts the trailing
          // stop cannot also trigger it.
          trailing_active_ = true;
        }
      }
      prev_hhmm_ = cur;
    }
    return std::nullopt;
  }

  // Judges a bar without minutes on its high, low and open. The exit carries no minute label. It
  // is reported as not on the open even when bar_level_hit() filled at the opening price.
  std::optional<ExitView> bar_path(uint64_t c, bool is_entry) {
    const double high = bars_.highs[c];
    const double low = bars_.lows[c];
    const auto hit =
        detail::bar_level_hit({.is_entry_bar = is_entry,
                               .is_long = is_long_,
                               .high = high,
                               .low = low,
                               .open = bars_.opens[c],
                               .stop = stop_ ? std::optional<double>{stop_->price} : std::nullopt,
                               .target = target_,
                               .band = has_band_ ? std::optional<double>{band_} : std::nullopt,
                               .tick = tick_});
    if (hit) {
      return row(hit->price, hit->target_reached, reason_of(hit->level), c, std::nullopt, false,
                 "bar_level_exit");
    }
    raise_mfe(high, low);
    if (trailing_) {
      // The trailing stop can be activated on the entry bar but not hit there. Activation stands
      // after the test, so it works from the next bar on.
      if (trailing_active_ && !is_entry) {
        const double adverse = is_long_ ? low - in_.entry_price : in_.entry_price - high;
        if (mfe_ - adverse >= *rules_.trailing_offset) {
          return row(trailing_level(), true, ExitReason::Trailing, c, std::nullopt, false,
                     "trailing_bar_level");
        }
      }
      if (mfe_ >= *rules_.trailing_start) trailing_active_ = true;
    }
    return std::nullopt;
  }

  // Looks for a session end in the time the bar covers and closes there, subject to the rule's
  // profit condition. Times come from the bar's label and the next one's, both inclusive, so an
  // end exactly on the next label belongs to this bar.
  std::optional<ExitView> session_exit(uint64_t c, bool is_entry) const {
    const auto& sessions = *in_.sessions;
    const SessionExitRule& rule = rules_.session_exit;
    const bool day = rule.day;
    const bool night = rule.night;
    const SessionEnd* end = nullptr;
    double pnl = 0.0;
    uint64_t exit_bar = c;
    if (judge_bar_before_) {
      // Judging a bar early needs a following bar. The session end is looked for in bar c + 1, the
      // profit is taken at the close of bar `c`, and the exit is booked on c + 1.
      if (c + 1 >= n_) return std::nullopt;
      const int64_t from_i = minute_of_bar(c + 1);
      const int64_t to_i = c + 2 < n_ ? minute_of_bar(c + 2) : from_i;
      end = end_in_range(sessions.ends, from_i, to_i, day, night);
      if (end == nullptr) return std::nullopt;
      pnl = bars_.closes[c] - in_.entry_price;
      exit_bar = c + 1;
    } else {
      // On the entry bar a known entry minute replaces the bar's start, so a session that ended
      // before the entry is not used. The last bar has no successor, and its range shrinks to a
      // single minute.
      const int64_t from_i =
          is_entry && in_.entry_minute_known ? in_.entry_minute_i : minute_of_bar(c);
      const int64_t to_i = c + 1 < n_ ? minute_of_bar(c + 1) : from_i;
      end = end_in_range(sessions.ends, from_i, to_i, day, night);
      if (end == nullptr) return std::nullopt;
      // An unconditional rule closes here, before the profit test and the move to the next
      // session's open are considered.
      if (!rule.conditional) return session_close(*end, c);
      pnl = end->price - in_.entry_price;
    }
    // Turns the price difference into the position's profit: a short from 100 with a price of 90
    // has -10 negated to 10.
    if (!is_long_) pnl = -pnl;

    if (!models::backtest::session_exit_condition_holds(rule, pnl)) return std::nullopt;

    if (next_session_open_) {
      // The exit goes to the first bar at or after the next session's start. If there is no later
      // start, or no bar reaches it, the trade closes at the session end instead.
      if (const SessionEnd* next = start_after(sessions.starts, end->datetime_i)) {
        for (uint64_t j = exit_bar; j < n_; ++j) {
          if (minute_of_bar(j) >= next->datetime_i) {
            return row(next->price, false, next_open_reason(end->is_day), j, next->datetime.view(),
                       true, "session_next_open");
          }
        }
      }
    }
    return session_close(*end, exit_bar);
  }

  ExitView session_close(const SessionEnd& end, uint64_t bar) const {
    return row(end.price, false, session_end_reason(end.is_day), bar, end.datetime.view(), false,
               "session_close");
  }

  // Tests the exit time against the labels of two neighbouring bars, for cases the minute loop did
  // not settle. The minutes of both bars are searched, the earlier bar first, and the first one at
  // or past the time gives the fill. Without one, the open of bar `c` is used.
  std::optional<ExitView> bar_time_of_day(uint64_t c) const {
    const int32_t t = *tod_;
    const int32_t p = clock_of_bar(c - 1);
    const int32_t q = clock_of_bar(c);
    const bool crossed = p > q ? (p < t || q >= t) : (p < t && t <= q);
    if (!crossed) return std::nullopt;
    for (const uint64_t bar : {c - 1, c}) {
      const auto [start, end] = detail::minutes_of(in_.intrabar, bar, kWho);
      for (size_t k = start; k < end; ++k) {
        if (minute_clock(*in_.intrabar, k) >= t) {
          return row(in_.intrabar->opens[k], false, ExitReason::TimeOfDay, bar,
                     minute_text(in_.intrabar, k), true, "time_of_day_open");
        }
      }
    }
    return row(bars_.opens[c], false, ExitReason::TimeOfDay, c,
               detail::first_minute_label(in_.intrabar, c, kWho), true, "time_of_day_open");
  }

  // Supplies the exit when the walk found none. The order of the cases matters: holding to the
  // data's end overrides the reverse signal, and the next-open rule is settled before the
  // entry-bar case.
  ExitView end_of_walk() const {
    if (in_.hold_to_data_end) {
      const uint64_t last = n_ - 1;
      return row(bars_.closes[last], false, ExitReason::DataEnd, last,
                 detail::last_minute_label(in_.intrabar, last, kWho), false, "bar_close");
    }
    const uint64_t r = rev_bar_;
    if (in_.reverse_at_next_open) {
      if (r + 1 < n_) {
        return row(bars_.opens[r + 1], false, ExitReason::ReverseSignal, r + 1,
                   detail::first_minute_label(in_.intrabar, r + 1, kWho), true,
                   "reverse_next_bar_open");
      }
      // With no bar after the reverse bar there is no next open, so the trade closes at the last
      // price and the reason becomes the end of the data.
      return row(bars_.closes[r], false, ExitReason::DataEnd, r,
                 detail::last_minute_label(in_.intrabar, r, kWho), false, "bar_close");
    }
    if (r == in_.entry_bar_index) {
      return row(bars_.closes[r], false, ExitReason::EntryBarReverseSkip, r,
                 detail::last_minute_label(in_.intrabar, r, kWho), false, "q4_3_entry_bar_reverse");
    }
    return reverse_exit(r);
  }

  // detail::minutes_of() with the column length taken once per walk.
  std::pair<size_t, size_t> walked_minutes_of(uint64_t c) const {
    const IntrabarData* ib = in_.intrabar;
    if (ib == nullptr || c >= ib->bar_ranges.size()) return {0, 0};
    const auto [start, end] = ib->bar_ranges[static_cast<size_t>(c)];
    // An empty or inverted range is reported as {0, 0}, which sends step() to the bar's own
    // prices.
    if (start >= end) return {0, 0};
    if (end > minute_columns_) contract_breach("minute range end", end, minute_columns_);
    return {start, end};
  }

  // Prefers the packed column, which needs no parsing. clock_of_bar() prefers the labels instead.
  int64_t minute_of_bar(uint64_t c) const {
    if (bars_.datetime_i.empty()) return intrabar::datetime_to_i64(bars_.datetimes[c]);
    return bars_.datetime_i[c];
  }

  // The clock of bar `c`, from its label where there are labels.
  int32_t clock_of_bar(uint64_t c) const {
    if (bars_.datetimes.empty()) return static_cast<int32_t>(bars_.datetime_i[c] % 10'000);
    return clock_of(bars_.datetimes[c]);
  }

  bool in_ir_window(int32_t hhmm) const {
    return in_.entry_signal_code == EntryKind::IrBreakout && in_.ir_window_guard && hhmm >= 600 &&
           hhmm <= static_cast<int64_t>(in_.ir_end_hhmm);
  }

  // The fill on the reverse signal's bar when no step ended the trade. The price follows from the
  // entry kind. The minutes serve to find a label for the exit and to tell whether the level was
  // crossed at an open.
  ExitView reverse_exit(uint64_t r) const {
    const double trigger = in_.reverse_signal.trigger_price;
    const double fill = code6_ ? round_to_tick(rev_long_ ? rev_level_ + tick_ : rev_level_ - tick_,
                                               tick_)
                               : trigger;
    const auto [start, end] = detail::minutes_of(in_.intrabar, r, kWho);
    if (start >= end) {
      return row(fill, false, ExitReason::ReverseSignal, r, std::nullopt, false,
                 "reverse_intrabar_break");
    }
    const IntrabarData& ib = *in_.intrabar;
    const bool signal_on_r = in_.signal.signal_bar_index == r;
    auto breaks = [&](size_t k) {
      const double o = ib.opens[k];
      if (code6_) {
        return rev_long_ ? (o > rev_level_ || ib.highs[k] > rev_level_)
                         : (o < rev_level_ || ib.lows[k] < rev_level_);
      }
      return rev_long_ ? (o >= trigger || ib.highs[k] >= trigger)
                       : (o <= trigger || ib.lows[k] <= trigger);
    };
    std::optional<size_t> break_minute;
    for (size_t k = start; k < end; ++k) {
      // When the trade was also signalled on this bar, minutes before the entry are passed over.
      // The entry's own minute is kept here, unlike in minute_path().
      if (in_.entry_minute_known && signal_on_r && ib.datetime_i[k] < in_.entry_minute_i) continue;
      if (in_ir_window(minute_clock(ib, k))) continue;
      if (breaks(k)) {
        break_minute = k;
        break;
      }
    }
    // If no minute shows the break, the bar's last minute stands for it. This is not done when the
    // trade's own signal lies on this bar or when that minute is in the guarded window; the exit
    // then has no label.
    if (!break_minute && !signal_on_r && !in_ir_window(minute_clock(ib, end - 1))) {
      break_minute = end - 1;
    }
    if (!break_minute) {
      return row(fill, false, ExitReason::ReverseSignal, r, std::nullopt, false,
                 "reverse_intrabar_break");
    }

    const MinuteText text = ib.label(*break_minute);
    std::optional<size_t> first_with_text;
    for (size_t k = start; k < end; ++k) {
      // Several rows can share one label, so all rows with the break minute's label are examined
      // as one minute. One of them opening past the level makes it an opening fill.
      if (!same_label(ib, k, *break_minute)) continue;
      if (!first_with_text) first_with_text = k;
      const double o = ib.opens[k];
      if (code6_) {
        if (rev_long_ ? o > rev_level_ : o < rev_level_) {
          return row(ib.opens[*first_with_text], false, ExitReason::ReverseSignal, r, text, true,
                     "reverse_open_cross");
        }
      } else if (rev_long_ ? trigger <= o : trigger >= o) {
        return row(bars_.opens[r], false, ExitReason::ReverseSignal, r, text, true,
                   "reverse_open_cross");
      }
    }
    return row(fill, false, ExitReason::ReverseSignal, r, text, false, "reverse_intrabar_break");
  }

  const TradeExitInputs& in_;
  const TradeBars& bars_;
  // Must stay declared before rules_: members are built in declaration order, and rules_of()
  // stores into this one while rules_ is being bound.
  std::optional<ExitRules> own_rules_;
  const ExitRules& rules_;
  const uint64_t n_;

  bool is_long_ = true;
  std::optional<ExitStop> stop_;
  // The default has no effect unless a stop exists, because the reason is reported only with a
  // stop exit.
  ExitReason stop_reason_ = ExitReason::StopLoss;
  std::optional<double> target_;
  double tick_ = 0.0;
  bool trailing_ = false;
  std::optional<int32_t> tod_;
  bool need_clock_ = false;
  size_t minute_columns_ = 0;
  bool sessions_on_ = false;
  bool judge_bar_before_ = false;
  bool next_session_open_ = false;
  uint64_t end_bar_ = 0;
  uint64_t rev_bar_ = 0;
  bool rev_long_ = false;
  bool levels_only_ = false;
  // The blocks a levels-only walk skips by; null: it walks every bar.
  const BarLevelBlocks* blocks_ = nullptr;
  // Entry kind 6 past bar 0: the reverse bar's level and its own fill rule.
  bool code6_ = false;
  double rev_level_ = 0.0;

  // Per bar.
  bool has_band_ = false;
  // Meaningful only while has_band_ is true; otherwise it keeps the value of an earlier bar.
  double band_ = 0.0;

  // Running state of the walk.
  double mfe_ = 0.0;
  bool trailing_active_ = false;
  int32_t prev_hhmm_ = 0;
};

}  // namespace

// Builds the highest and lowest price of each run of kBars bars, in the layout the walk divides
// its bar index by. An empty series gives no blocks.
BarLevelBlocks bar_level_blocks(std::span<const double> highs, std::span<const double> lows,
                                std::span<const double> opens) {
  const size_t n = opens.size();
  for (const size_t size : {highs.size(), lows.size()}) {
    if (size != n) contract_breach("column length", size, n);
  }
  constexpr size_t kBars = BarLevelBlocks::kBars;
  BarLevelBlocks out;
  out.highest.reserve((n + kBars - 1) / kBars);
  out.lowest.reserve((n + kBars - 1) / kBars);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (size_t start = 0; start < n; start += kBars) {
    double highest = -kInf;
    double lowest = kInf;
    // std::max and std::min keep their first argument against a NaN, so a
    // missing price is passed over without a branch.
    for (size_t i = start; i < std::min(n, start + kBars); ++i) {
      // Opens are folded in with the highs and lows because the walk tests them as well: an open
      // outside its bar's range would otherwise be skipped. A block with nothing but NaN keeps
      // -infinity and +infinity and so reaches no finite level.
      highest = std::max(std::max(highest, opens[i]), highs[i]);
      lowest = std::min(std::min(lowest, opens[i]), lows[i]);
    }
    out.highest.push_back(highest);
    out.lowest.push_back(lowest);
  }
  return out;
}

namespace detail {

ExitView resolve_trade_exit_view(const TradeExitInputs& in) {
  // The walk lives only for this call, so the view returned must not point into it.
  return ExitWalk(in).run();
}

}  // namespace detail

// The owning form of the result: the label is copied into a string and the reason becomes text.
ResolvedTradeExit resolve_trade_exit(const TradeExitInputs& in) {
  const ExitView v = detail::resolve_trade_exit_view(in);
  std::optional<std::string> at;
  if (v.exit_datetime) at = std::string(v.exit_datetime->view());
  return ResolvedTradeExit(v.exit_price, v.target_reached, text_of(v.exit_reason), v.exit_bar_index,
                           std::move(at), v.exit_on_open, v.exit_fill_kind);
}

namespace detail {

// Judges a bar on its own prices. When a bar spans several levels, the target wins over the band
// and the band over the stop. A long with target 110 and stop 95 on a bar from 94 to 112 leaves at
// 110.
std::optional<BarLevelHit> bar_level_hit(const BarLevelCheck& bar) {
  const bool is_long = bar.is_long;
  const double high = bar.high;
  const double low = bar.low;
  const double open = bar.open;
  const bool has_stop = bar.stop.has_value();
  // The 0.0 only fills the variable. Each use is guarded by the matching flag, so a level of 0 is
  // not confused with an absent one.
  const double stop = bar.stop.value_or(0.0);
  const bool has_target = bar.target.has_value();
  const double target = bar.target.value_or(0.0);
  const bool has_band = bar.band.has_value();
  const double band = bar.band.value_or(0.0);
  const double tick = bar.tick;
  const auto target_inside = [&]() -> std::optional<BarLevelHit> {
    if (has_target && (is_long ? high >= target : low <= target)) {
      return BarLevelHit{target, true, BarLevel::Target};
    }
    return std::nullopt;
  };
  const auto band_inside = [&]() -> std::optional<BarLevelHit> {
    if (!has_band) return std::nullopt;
    if (is_long && band > low) {
      return BarLevelHit{round_to_tick(band - tick, tick), false, BarLevel::Band};
    }
    if (!is_long && high > band) {
      return BarLevelHit{round_to_tick(band + tick, tick), false, BarLevel::Band};
    }
    return std::nullopt;
  };
  const auto stop_inside = [&]() -> std::optional<BarLevelHit> {
    if (has_stop && (is_long ? stop >= low : high >= stop)) {
      return BarLevelHit{stop, false, BarLevel::Stop};
    }
    return std::nullopt;
  };

  // The entry bar is judged on its range alone: no opening fill and no band, even when one is
  // passed in.
  if (bar.is_entry_bar) {
    if (auto hit = target_inside()) return hit;
    return stop_inside();
  }
  // From here on the open decides first, and a level already passed there fills at the open. A
  // long with its stop at 95 that opens at 90 leaves at 90, not 95.
  if (has_target && (is_long ? open >= target : open <= target)) {
    return BarLevelHit{open, true, BarLevel::Target};
  }
  if (has_band && (is_long ? band > open : open > band)) {
    return BarLevelHit{open, false, BarLevel::Band};
  }
  if (has_stop && (is_long ? stop >= open : open >= stop)) {
    return BarLevelHit{open, false, BarLevel::Stop};
  }
  if (auto hit = target_inside()) return hit;
  if (auto hit = band_inside()) return hit;
  return stop_inside();
}

}  // namespace detail

// A single-bar check outside a walk. The reason for a stop is the text the caller put in the
// check, while the target and the band have fixed ones.
std::optional<BarLevelExit> check_stop_target_4h(const BarLevelCheck& bar) {
  const auto hit = detail::bar_level_hit(bar);
  if (!hit) return std::nullopt;
  const std::string_view reason =
      hit->level == detail::BarLevel::Target ? text_of(ExitReason::Target)
      : hit->level == detail::BarLevel::Band ? text_of(ExitReason::HlbandReverse)
                                             : bar.stop_reason;
  return BarLevelExit{hit->price, hit->target_reached, reason};
}

// Lists the minutes of the bar that holds `minute` and marks the matching rows with the label and,
// where given, the fill note. An absent series or a bar index past its end gives an empty list.
std::vector<DebugBar> build_debug_1m_bars(const IntrabarData* intrabar, uint64_t bar_index,
                                          std::string_view minute, std::string_view label,
                                          const std::optional<DebugFillNote>& fill_note) {
  if (intrabar == nullptr || bar_index >= intrabar->bar_ranges.size()) return {};
  // Cut to 16 characters so that a text with seconds still matches a minute label.
  const std::string_view key = minute.substr(0, 16);
  const auto holds = [&](uint64_t bar) {
    const auto [start, end] = detail::minutes_of(intrabar, bar, kWho);
    for (size_t k = start; k < end; ++k) {
      if (intrabar->label(k).view() == key) return true;
    }
    return false;
  };
  uint64_t used = bar_index;
  // The minute may belong to the bar before, which is then shown instead. If neither holds it, the
  // requested bar is listed with no row marked.
  if (!holds(bar_index) && bar_index > 0 && holds(bar_index - 1)) used = bar_index - 1;

  const auto [start, end] = detail::minutes_of(intrabar, used, kWho);
  // Closing prices are read only here, so their length is checked separately from the other
  // columns.
  if (intrabar->closes.size() < end) contract_breach("minute range end", end, intrabar->closes.size());
  std::vector<DebugBar> out;
  out.reserve(end - start);
  for (size_t k = start; k < end; ++k) {
    DebugBar row;
    row.datetime = std::string(intrabar->label(k).view());
    row.open = intrabar->opens[k];
    row.high = intrabar->highs[k];
    row.low = intrabar->lows[k];
    row.close = intrabar->closes[k];
    if (row.datetime == key) {
      row.note = "← ";
      row.note += label;
      if (fill_note) {
        row.sub_1s = fill_note->label + " price=" + debug_number(fill_note->price) + " [1s:" +
                     fill_note->time + "]";
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

std::string debug_number(double value) {
  // to_chars with a precision rounds the exact binary value, so a true tie
  // goes to the even neighbour.
  char buf[400];
  // Without decimals, 2.5 becomes "2" and 3.5 becomes "4". The largest double has 309 digits
  // before the point, so the buffer has room for any finite value and its sign.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 0);
  if (res.ec != std::errc{}) return "0";
  return std::string(buf, res.ptr);
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
