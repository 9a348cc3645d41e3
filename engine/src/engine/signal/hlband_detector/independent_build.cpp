#include <algorithm>
#include <optional>
#include <utility>

#include "independent_admission.hpp"
#include "independent_passages.hpp"
#include "independent_placement.hpp"
#include "independent_record.hpp"
#include "independent_walk.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using namespace independent;

std::vector<ReverseTarget> build_reverse_targets(const IndependentTradeInputs& in,
                                                 size_t record_count) {
  std::vector<ReverseTarget> targets(record_count);
  if (in.timed_entries != nullptr || in.entry_signal == EntryKind::JournalEntries) return targets;
  if (!in.use_reverse_signal || in.entry_execution == EntryFill::SignalBarBreakOpposite)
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

namespace {

// A trade reads its entry bar's prices and minute, from lines a few signals
// further on no earlier trade has read: fetched ahead of record `i` of `n`,
// their waits overlap the trades before.
void fetch_ahead(const IndependentTradeInputs& in, size_t i, size_t n) {
  constexpr size_t kFetchAhead = 4;
  // Record numbers match in.signals only without timed or journal rows. With n = 10, record 5
  // fetches for signal 9 and record 6 fetches nothing.
  if (in.timed_entries != nullptr || in.journal_entries != nullptr || i + kFetchAhead >= n) return;
  const auto ahead = static_cast<size_t>(in.signals[i + kFetchAhead].signal_bar_index);
  // The bar index comes from the signal and is checked before any pointer is formed from it;
  // bar_minutes may be shorter than the price columns and gets its own check.
  if (ahead >= in.highs.size()) return;
  __builtin_prefetch(in.opens.data() + ahead);
  if (ahead < in.bar_minutes.size()) __builtin_prefetch(in.bar_minutes.data() + ahead);
}

// Record `i`'s entry passed the gate: marked where the marks reach it.
void mark_passed(const PassMarkMode& mode, size_t i) {
  if (mode.collect != nullptr && i < mode.collect->size()) (*mode.collect)[i] = true;
}

// One call's trades, record by record: the entry placed, kept by the test
// period and the entry filters, passed by the gate, walked to its exit and
// recorded.
class CompactBuild {
 public:
  // The inputs, the diagnostics and the output are held by reference or pointer, so they must
  // outlive this object.
  CompactBuild(const IndependentTradeInputs& in, EntryDiagnostics* diag, bool collecting,
               std::span<const ReverseTarget> targets, IntrabarTrades& built)
      : in_(in),
        diag_(diag),
        collecting_(collecting),
        period_(test_period_of(in)),
        walker_(in, targets, static_cast<uint32_t>(in.ir_end)),
        built_(built) {}

  void record(size_t i) {
    const EntrySignal& sig = record_signal(in_, i);
    const bool is_long = trade_is_long(in_, sig);
    if (diag_ != nullptr) diag_->begin_signal(static_cast<uint32_t>(sig.signal_bar_index), is_long);
    const JournalEntrySignal* journal = journal_row(in_, i);
    PlacedEntry e;
    RejectStage rejected = RejectStage::OutOfRange;
    // OutOfRange is the stage reported unless place_entry() sets another.
    if (!place_entry(in_, i, sig, journal, diag_, e, rejected)) {
      reject(rejected);
      return;
    }
    // Read before take_entry_time() is handed e, so the flag describes the entry as it was placed.
    const bool text_from_minutes = e.minute.has_value();
    const StandaloneTime entry_time = take_entry_time(e);
    const int64_t entry_minute = packed_minute_of(entry_time, in_.times());
    if (diag_ != nullptr) diag_->entry_bar_index = static_cast<uint32_t>(e.entry_bar);
    // Collecting skips the test period and the entry filters, so a mark depends on placement and
    // gate alone, as in independent_entry().
    if (!collecting_ && !entry_kept(in_, entry_minute, entry_time, is_long, period_, diag_)) {
      return;
    }
    if (!gate_passes(in_, sig.signal_bar_index, e, entry_time, entry_minute, is_long, diag_)) {
      return;
    }
    // Marked before the entry minute is looked up: a record that passes the gate but has no such
    // minute makes no trade, yet its mark stays.
    if (collecting_) {
      mark_passed(in_.pass_marks, i);
      return;
    }
    const std::optional<size_t> entry_1m =
        entry_minute_index(*in_.intrabar, e.entry_bar, entry_minute);
    if (!entry_1m) return;
    TradeStart t;
    t.record_index = i;
    t.signal = &sig;
    t.is_long = is_long;
    t.entry_price = e.price;
    t.entry_bar = e.entry_bar;
    t.entry_1m = *entry_1m;
    t.entry_minute = entry_minute;
    // Points at the local above, so t must not be kept beyond this call.
    t.entry_time = &entry_time;
    t.entry_hhmm = hhmm_of(entry_time, in_.times());
    t.entry_on_second = e.second_text.has_value() || e.from_journal;
    t.journal_entry = e.from_journal;
    take_journal_row(t, journal);
    // e is given up here; everything t needs from it has been copied by now.
    walk_and_record(t, std::move(e), text_from_minutes);
  }

 private:
  void reject(RejectStage stage) const {
    if (diag_ != nullptr) diag_->reject_with(stage, {}, std::nullopt, std::nullopt);
  }

  // The exit walk of `t`, entered as `e`, and its trade; a verification
  // entry that runs out of data makes none.
  void walk_and_record(const TradeStart& t, PlacedEntry&& e, bool text_from_minutes) {
    std::optional<std::pair<ShortText, int64_t>> found_second;
    std::optional<WalkExit> x = walker_.walk(t, found_second);
    if (!x) {
      note_entry(diag_, *t.entry_time, in_.times());
      reject(RejectStage::DataEnd);
      return;
    }
    if (found_second) {
      e.second_text = std::move(found_second->first);
      e.second_i14 = found_second->second;
    }
    record_trade(in_, t, std::move(e), std::move(*x), {.text_from_minutes = text_from_minutes},
                 built_);
  }

  const IndependentTradeInputs& in_;
  EntryDiagnostics* diag_;
  bool collecting_;
  TestPeriod period_;
  Walker walker_;
  IntrabarTrades& built_;
};

}  // namespace

IntrabarTrades build_v2_independent_compact_trades(const IndependentTradeInputs& in,
                                                   EntryDiagnostics* diagnostics) {
  // Both are required even when only marks are collected; the code below dereferences intrabar
  // without another check.
  if (in.exit_params == nullptr || in.intrabar == nullptr) {
    contract::breach("zu225_vavivavu: independent trades without exit params or 1m bars");
  }
  const bool collecting = in.pass_marks.kind == PassMarkMode::Kind::CollectPassMarks;
  // A collecting call leaves the caller's diagnostics untouched.
  EntryDiagnostics* diag = collecting ? nullptr : diagnostics;
  const size_t n = record_count(in);
  // Set ahead of the early returns, so a run without bars still reports its signals; the count is
  // capped to fit 32 bits.
  if (diag != nullptr)
    diag->funnel.signals_detected = static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX));
  IntrabarTrades built;
  built.times = in.times();
  if (n == 0 || in.intrabar->datetime_i.empty()) return built;
  check_bar_columns(in);
  if (in.highs.empty()) return built;
  const std::vector<ReverseTarget> targets = build_reverse_targets(in, n);
  CompactBuild build(in, diag, collecting, targets, built);
  // A record makes at most one trade, so n is enough room.
  built.trades.reserve(n);
  built.keys.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    fetch_ahead(in, i, n);
    build.record(i);
  }
  return built;
}

namespace {

// Record `i` placed and judged as build_v2_independent_compact_trades()
// places and judges it, with its mark; none where it makes no trade
// whatever the exit side.
std::optional<IndependentEntry> independent_entry(const IndependentTradeInputs& in, size_t i,
                                                  std::vector<bool>& marks) {
  const EntrySignal& sig = record_signal(in, i);
  const bool is_long = trade_is_long(in, sig);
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
  x.entry_time = take_entry_time(e);
  x.entry_minute = packed_minute_of(x.entry_time, in.times());
  // The sort key of projection_order. A packed minute already consists of the digits the key is
  // made from; other forms go through their text first.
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
  // Set before the minute lookup, so a gated record without an entry minute can still be a reverse
  // target. Marks are sized by in.signals, which the records may outnumber.
  if (i < marks.size()) marks[i] = true;
  const std::optional<size_t> entry_1m =
      entry_minute_index(*in.intrabar, e.entry_bar, x.entry_minute);
  if (!entry_1m) return std::nullopt;
  x.entry_1m = *entry_1m;
  x.second_text = std::move(e.second_text);
  x.second_i14 = e.second_i14;
  return x;
}

}  // namespace

// Does the work that needs no exit parameters, test period or entry filters, so one result can
// serve several runs. The entries hold bar and minute indexes, so those runs must use the same
// bars.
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
  // A target is a later signal, so screening has to wait until the loop has marked every record.
  // The copy replaces the caller's mark mode and reads out.marks in place.
  IndependentTradeInputs screened = in;
  screened.pass_marks = screen_reverse ? PassMarkMode::screen_reverse(out.marks) : PassMarkMode{};
  out.targets = build_reverse_targets(screened, n);
  // Built last of the three because it is handed out, with its entries and targets already filled.
  out.passages = build_passages(screened, out);
  // The entries stay in record order and only indexes are sorted. Keys 30, 10, 10 give the order
  // 1, 2, 0, ties keeping record order.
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
  // Emptied before the early return, so a reused out never shows an earlier run's trades. clear()
  // leaves the times alone, hence the next line.
  out.clear();
  out.times = in.times();
  if (entries.entries.empty()) return;
  check_bar_columns(in);
  IndependentTradeInputs run = in;
  // The same mode the targets were prepared with, so the walker and the targets agree on which
  // signals are admitted.
  run.pass_marks =
      entries.screens_reverse ? PassMarkMode::screen_reverse(entries.marks) : PassMarkMode{};
  const TestPeriod period = test_period_of(run);
  const Walker walker(run, entries.targets, static_cast<uint32_t>(run.ir_end));
  out.trades.reserve(entries.entries.size());
  out.keys.reserve(entries.entries.size());
  for (const IndependentEntry& p : entries.entries) {
    // Period and filters are judged here rather than in the preparation, because they may differ
    // from run to run.
    if (!entry_kept(run, p.entry_minute, p.entry_time, p.is_long, period, nullptr)) {
      continue;
    }
    add_walked_trade(run, walker, p, out, true);
  }
}

std::vector<TradeDetail> build_v2_independent_trades_inner(const IndependentTradeInputs& in,
                                                           EntryDiagnostics* diagnostics) {
  return trade_details_of(build_v2_independent_compact_trades(in, diagnostics));
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
