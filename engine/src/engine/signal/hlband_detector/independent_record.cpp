/*
 * Walks a prepared entry to its exit and stores the result as a compact trade. The entry's facts
 * are gathered into a TradeStart, the walker finds the exit, and the recording step appends the
 * trade together with its projection key, so trades and keys share their positions. Debug info is
 * kept apart under the trade's position, since not every trade has it.
 */
#include "independent_record.hpp"

#include <string_view>
#include <utility>

#include "independent_debug.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace independent {

namespace {

TimeDigits digits_of(const IntrabarTrades& trades, const TradeTime& time) {
  if (time.form == TradeTime::Form::Minute) return {time.value, 16};
  bar_times::LabelBuffer buffer;
  // Other forms are read through their text, whose length goes along as the digit count; the local
  // buffer has to last until both are taken.
  const std::string_view text = trade_time_text(trades, time, buffer);
  return {stats::datetime_digits(text), text.size()};
}

// What the projection reads of `t`, one of `trades`, made while its times
// are at hand; here, beside its one caller, so that it is read inline.
stats::ProjectionKey projection_key(const IntrabarTrades& trades, const IntrabarTrade& t) {
  return projection_key(digits_of(trades, t.entry_time), digits_of(trades, t.exit_time), t);
}

}  // namespace

void record_trade(const IndependentTradeInputs& in, const TradeStart& t, PlacedEntry&& e,
                  WalkExit&& x, const RecordedTimes& from, IntrabarTrades& out) {
  const size_t nbars = in.highs.size();
  if (x.bar >= nbars) contract_breach("exit bar", x.bar, nbars);
  const bool is_long = t.is_long;
  const size_t position = out.trades.size();
  // The position is the index this trade is about to get. Without a debug_trade_index every trade
  // is described; with 2, only the third one recorded in this collection.
  if (in.debug && (!in.debug_trade_index || *in.debug_trade_index == position)) {
    const int64_t bars_held = static_cast<int64_t>(x.bar) - static_cast<int64_t>(e.entry_bar);
    // Built while x is still whole: its datetime is moved away further down.
    out.debug.emplace_back(position, build_debug(in, DebugInputs{&t, &x, bars_held}));
  }
  IntrabarTrade& trade = out.trades.emplace_back();
  trade.source_signal_index = t.record_index;
  trade.entry_bar = e.entry_bar;
  trade.exit_bar = x.bar;
  const bar_times::BarTimes times = in.times();
  trade.entry_bar_minute = from.entry_bar_minute ? *from.entry_bar_minute
                                                 : times.minute(static_cast<size_t>(e.entry_bar));
  if (from.exit_bar_minute) trade.exit_bar_minute = times.minute(static_cast<size_t>(x.bar));
  // A copy, because own may move the text out and the entry behind the pointer is const and can be
  // walked again.
  StandaloneTime entry_time = *t.entry_time;
  trade.entry_time = out.own(std::move(entry_time));
  if (e.second_text) trade.entry_second = out.own(text_time(e.second_text->view()));
  trade.entry_second_i14 = e.second_i14;
  trade.entry_price = e.price;
  trade.entry_off_minutes = !from.text_from_minutes;
  trade.exit_price = x.price;
  trade.exit_fill_kind = x.fill_kind;
  trade.exit_on_open = x.on_open;
  trade.target_reached = x.target_reached;
  trade.mfe = x.mfe;
  trade.mae = x.mae;
  // A short from 100 that exits at 90 earns 10.
  trade.profit = is_long ? x.price - e.price : e.price - x.price;
  trade.is_long = is_long;
  trade.exit_reason = x.reason;
  trade.exit_time = out.own(std::move(x.datetime));
  // Comes last: the key reads both times through out, so any text they refer to must already be
  // stored there.
  out.keys.push_back(projection_key(out, trade));
}

// Appends at most one trade to out. The TradeStart only points at the signal, the entry time and
// the passage's seconds, so these must stay alive until the trade is recorded.
void add_walked_trade(const IndependentTradeInputs& run, const Walker& walker,
                      const IndependentEntry& p, IntrabarTrades& out, bool exit_bar_minute,
                      const EntryPassage* passage) {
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
  take_journal_row(t, journal);
  std::optional<std::pair<ShortText, int64_t>> found_second;
  std::optional<WalkExit> x = walker.walk(t, found_second);
  // With no exit nothing is appended, which the projection detects by finding its group still
  // empty.
  if (!x) return;
  PlacedEntry e;
  e.entry_bar = p.entry_bar;
  e.price = p.price;
  e.from_journal = p.from_journal;
  // A second found during the walk takes precedence over the one prepared with the entry; text and
  // number are replaced together so that they name the same moment.
  if (found_second) {
    e.second_text = std::move(found_second->first);
    e.second_i14 = found_second->second;
  } else {
    e.second_text = p.second_text;
    e.second_i14 = p.second_i14;
  }
  record_trade(run, t, std::move(e), std::move(*x),
               {.text_from_minutes = p.text_from_minutes,
                .entry_bar_minute = p.entry_bar_minute,
                .exit_bar_minute = exit_bar_minute},
               out);
}

}  // namespace independent

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
