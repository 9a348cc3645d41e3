#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "independent_admission.hpp"
#include "independent_record.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using namespace independent;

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
  const TestPeriod period = test_period_of(run);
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
      if (!entry_kept(run, p.entry_minute, p.entry_time, p.is_long, period, nullptr)) {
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
      add_walked_trade(
          run, walker, p, group, false,
          at < entries.passages.of_entry.size() ? &entries.passages.of_entry[at] : nullptr);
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

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
