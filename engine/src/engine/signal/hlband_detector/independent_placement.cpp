#include "independent_placement.hpp"

#include <algorithm>

#include "zu225_vavivavu/engine/signal/hlband_detector/fills.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace independent {

namespace {

// What a placement step made of an entry: placed (into the caller's
// record, written in place: the record is large, and moving it from step to
// step was most of a placement's cost), turned away, or not its kind.
enum class Placed : uint8_t { Placed, Rejected, NotMine };

// A journal row or a timed entry, placed at its own minute into `e`.
Placed place_listed_entry(const IndependentTradeInputs& in, size_t i, const EntrySignal& sig,
                          const JournalEntrySignal* journal, EntryDiagnostics* diag, PlacedEntry& e,
                          RejectStage& rejected) {
  const IntrabarData& ib = *in.intrabar;
  const size_t n1m = ib.datetime_i.size();
  const uint64_t last_bar = in.highs.size() - 1;
  const EntryKind code = in.entry_signal;
  const EntryFill exec = in.entry_execution;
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
Placed place_by_execution(const IndependentTradeInputs& in, const EntrySignal& sig, PlacedEntry& e,
                          RejectStage& rejected) {
  const IntrabarData& ib = *in.intrabar;
  const uint64_t last_bar = in.highs.size() - 1;
  const EntryKind code = in.entry_signal;
  const EntryFill exec = in.entry_execution;
  const double tick = in.mintick;
  const uint64_t sb = sig.signal_bar_index;
  const auto reject = [&rejected](RejectStage stage) {
    rejected = stage;
    return Placed::Rejected;
  };
  if (exec == EntryFill::SignalBarBreak || exec == EntryFill::SignalBarBreakOpposite) {
    const auto r =
        resolve_sigbar_breakout(SigbarBreakoutAsk{sb, sig.direction, last_bar, in.entry_expiry,
                                                  tick, exec == EntryFill::SignalBarBreakOpposite},
                                {in.highs, in.lows, in.opens, in.closes}, &ib);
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
    const auto r =
        find_ir_breakout_1m(ib, sb, sig_long, level, tick, static_cast<uint32_t>(in.ir_end));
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
  const bool indicator_entry = in.entry_signal == EntryKind::IndicatorSignal;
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
  const EntryKind code = in.entry_signal;
  if (e.from_journal || code == EntryKind::IndicatorSignal || code == EntryKind::TimedEntry ||
      in.entry_execution != EntryFill::Intrabar || in.bars_1s == nullptr || !e.minute) {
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

}  // namespace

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

}  // namespace independent

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
