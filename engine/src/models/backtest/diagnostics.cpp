/*
 * Keeps account of rejected entry signals, sums up how many parent bars were covered, and marks
 * the debug bars of a trade event. For rejections, begin_signal() opens a signal, the setters add
 * its times and entry bar, and a reject call goes through counted_row(), which counts the stage
 * and copies that state into a row while there is room. The state lasts until the next
 * begin_signal(), so what a row should show must be set before the reject call. The coverage and
 * debug bar functions share no state and work from their arguments alone.
 */
#include "zu225_vavivavu/models/backtest/diagnostics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "zu225_vavivavu/models/backtest/trade_side.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::backtest {

namespace {

// Counts never wrap: a wrapped counter would report a nearly empty funnel for a
// run that rejected the most.
void bump(uint32_t& counter) {
  // Once at 4294967295 the counter stays there, so that value means "at least this many".
  if (counter != std::numeric_limits<uint32_t>::max()) ++counter;
}

// Gives the zero-based positions of the false flags in ascending order: {true, false, false}
// becomes {1, 2}, and an empty or fully passed list gives an empty result. It is a template
// because both bool spans and the packed std::vector<bool> come in.
template <class Flags>
std::vector<uint16_t> failed_positions(const Flags& passed) {
  std::vector<uint16_t> failed;
  // A position that does not fit the row's 16-bit field cannot be named; such a
  // list would not come from a real strategy, so those positions are dropped
  // rather than wrapped onto other conditions.
  size_t n = std::min<size_t>(passed.size(), size_t{std::numeric_limits<uint16_t>::max()} + 1);
  // Position 65535 still fits 16 bits, so up to 65536 flags are looked at, and the cast below
  // cannot wrap.
  for (size_t i = 0; i < n; ++i) {
    if (!passed[i]) failed.push_back(static_cast<uint16_t>(i));
  }
  return failed;
}

}  // namespace

// Returns a reference so that this one mapping serves both counting and reading. The switch has no
// default, which lets a compiler warn when a new stage is left out.
uint32_t& stage_counter(EntryFunnel& funnel, RejectStage stage) {
  switch (stage) {
    case RejectStage::EntryExpiry: return funnel.rejected_entry_expiry;
    case RejectStage::OutOfRange: return funnel.rejected_out_of_range;
    case RejectStage::TradeDirection: return funnel.excluded_trade_direction;
    case RejectStage::TimeOfDay: return funnel.rejected_time_of_day;
    case RejectStage::Holiday: return funnel.rejected_holiday;
    case RejectStage::UsHoliday: return funnel.rejected_us_holiday;
    case RejectStage::Weekday: return funnel.rejected_weekday;
    case RejectStage::Indicator: return funnel.rejected_indicator;
    case RejectStage::Mtf: return funnel.rejected_mtf;
    case RejectStage::Candle: return funnel.rejected_candle;
    case RejectStage::FilterGroup: return funnel.rejected_filter_group;
    case RejectStage::SinglePosition: return funnel.rejected_single_position;
    case RejectStage::DataEnd: return funnel.rejected_data_end;
  }
  // Only reachable with a value cast from outside the enumeration; it is
  // counted as the last stage rather than touching memory it does not own.
  return funnel.rejected_data_end;
}

// The const_cast only borrows the mapping above; the counter is copied out and never written
// through it.
uint32_t stage_counter(const EntryFunnel& funnel, RejectStage stage) {
  return stage_counter(const_cast<EntryFunnel&>(funnel), stage);
}

// Codes 1 and 2 with position 57 give "sig1-exec2-57". The dashes keep neighbouring numbers apart,
// so 1 and 23 cannot read like 12 and 3.
std::string candidate_entry_id(EntryKind entry_signal, EntryFill entry_execution,
                               uint64_t signal_position) {
  return "sig" + std::to_string(code_of(entry_signal)) + "-exec" +
         std::to_string(code_of(entry_execution)) + "-" +
         std::to_string(signal_position);
}

// ---------------------------------------------------------------------------
// EntryDiagnostics

void EntryDiagnostics::begin_signal(uint32_t index, bool is_buy) {
  // Everything recorded for the previous signal is dropped here, so that a row cannot mix two
  // signals; the funnel, the rows and their totals carry on.
  signal_index = index;
  direction = direction_text(is_buy);
  entry_bar_index.reset();
  judged.reset();
  signal_datetime.reset();
  // Emptied rather than reset, so the string object stays for reuse; counted_row() takes an empty
  // text as no entry time.
  if (entry_datetime) entry_datetime->clear();
}

void EntryDiagnostics::set_signal_datetime(std::string datetime) {
  signal_datetime = std::move(datetime);
}

// Must follow begin_signal(), which clears both values.
void EntryDiagnostics::set_entry(uint32_t bar_index, std::string datetime) {
  entry_bar_index = bar_index;
  entry_datetime = std::move(datetime);
}

namespace {

// Counts a rejection at `stage`, and when a signal is open and the ledger
// has room, the row it becomes, holding what was recorded of the signal so
// far; none otherwise, so that a caller writes the row's own texts only for
// a row that is kept.
RawRejectionRow* counted_row(EntryDiagnostics& d, RejectStage stage) {
  // The stage is counted before either early return, so the funnel also includes rejections
  // without an open signal and those past the row limit.
  bump(stage_counter(d.funnel, stage));
  if (!d.signal_index) return nullptr;
  // Counted before the room check: once the list is truncated, this total exceeds the number of
  // rows kept.
  bump(d.total_rows);
  if (d.rows.size() >= kMaxRejectionRows) {
    d.truncated = true;
    return nullptr;
  }
  RawRejectionRow& row = d.rows.emplace_back();
  row.judged = d.judged;
  if (d.entry_datetime && !d.entry_datetime->empty()) row.entry_datetime = *d.entry_datetime;
  row.signal_datetime = d.signal_datetime;
  row.entry_bar_index = d.entry_bar_index;
  row.direction = d.direction;
  row.signal_index = *d.signal_index;
  row.stage = stage;
  // The pointer leads into `rows`, and appending another row may move them, so callers fill the
  // row in at once.
  return &row;
}

}  // namespace

// The stage is counted in every case; the details are simply discarded when no row is kept.
void EntryDiagnostics::reject_with(RejectStage stage, std::vector<uint16_t> failed_conditions,
                                   std::optional<DropReason> drop_reason,
                                   std::optional<std::string> blocked_by) {
  RawRejectionRow* row = counted_row(*this, stage);
  if (row == nullptr) return;
  row->failed_conditions = std::move(failed_conditions);
  row->drop_reason = drop_reason;
  if (blocked_by) row->blocked_by = *blocked_by;
}

void EntryDiagnostics::reject(RejectStage stage) {
  reject_with(stage, {}, std::nullopt, std::nullopt);
}

// The failed positions are worked out only for a kept row, so past the limit a rejection costs
// little more than its counters.
void EntryDiagnostics::reject_indicator(std::span<const bool> passed) {
  RawRejectionRow* row = counted_row(*this, RejectStage::Indicator);
  if (row != nullptr) row->failed_conditions = failed_positions(passed);
}

// A std::vector<bool> packs its flags into bits and cannot be viewed as a span of bool, hence the
// separate overload.
void EntryDiagnostics::reject_indicator(const std::vector<bool>& passed) {
  RawRejectionRow* row = counted_row(*this, RejectStage::Indicator);
  if (row != nullptr) row->failed_conditions = failed_positions(passed);
}

void EntryDiagnostics::reject_filter_group(std::span<const bool> passed) {
  RawRejectionRow* row = counted_row(*this, RejectStage::FilterGroup);
  if (row != nullptr) row->failed_conditions = failed_positions(passed);
}

void EntryDiagnostics::reject_filter_group(const std::vector<bool>& passed) {
  RawRejectionRow* row = counted_row(*this, RejectStage::FilterGroup);
  if (row != nullptr) row->failed_conditions = failed_positions(passed);
}

// Opens its own signal, replacing the one in progress, so no begin_signal() is needed before it.
// The row has an entry time but no entry bar index, signal time or judgement, since begin_signal()
// has just cleared them.
void EntryDiagnostics::reject_projection(uint32_t index, bool is_buy, std::string_view datetime,
                                         DropReason drop_reason,
                                         std::optional<std::string_view> blocked_by) {
  begin_signal(index, is_buy);
  entry_datetime = datetime;
  RawRejectionRow* row = counted_row(*this, RejectStage::SinglePosition);
  if (row == nullptr) return;
  row->drop_reason = drop_reason;
  if (blocked_by) row->blocked_by = *blocked_by;
}

// ---------------------------------------------------------------------------
// PbTrendTurnCoverage

PbTrendTurnCoverage PbTrendTurnCoverage::from_counts(uint64_t covered, uint64_t skipped) {
  PbTrendTurnCoverage c;
  c.covered_parent_bars = covered;
  c.skipped_parent_bars = skipped;
  // Saturates instead of wrapping, so the total never falls below a part.
  c.total_parent_bars = skipped > std::numeric_limits<uint64_t>::max() - covered
                            ? std::numeric_limits<uint64_t>::max()
                            : covered + skipped;
  // With no bars at all the percentage keeps its initial value, which avoids dividing zero by
  // zero.
  if (c.total_parent_bars != 0) {
    double share = static_cast<double>(covered) * 100.0 / static_cast<double>(c.total_parent_bars);
    // Rounds to two decimals: 2 covered and 1 skipped give 66.666..., then 6667 after scaling and
    // rounding, then 66.67.
    c.coverage_percent = std::round(share * 100.0) / 100.0;
  }
  return c;
}

PbTrendTurnCoverage PbTrendTurnCoverage::with_ranges(
    uint64_t covered, uint64_t skipped, std::span<const PbTrendTurnSkippedRange> ranges) {
  PbTrendTurnCoverage c = from_counts(covered, skipped);
  size_t kept = std::min(ranges.size(), kMaxSkippedRanges);
  c.skipped_ranges.assign(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(kept));
  // Holds the full number of ranges, even when only the first kMaxSkippedRanges were copied.
  c.skipped_range_count = ranges.size();
  return c;
}

PbTrendTurnCoverage pb_trend_turn_coverage(std::span<const ParentBarJudgement> parent_bars,
                                           std::optional<std::string_view> start_date) {
  auto first = parent_bars.begin();
  if (start_date) {
    // The comparison is by text, so bars must be in time order and share the layout of the start
    // date. A bare date sorts before the same date with a time, so that day's bars are included.
    first = std::find_if(parent_bars.begin(), parent_bars.end(), [&](const ParentBarJudgement& b) {
      return b.datetime >= *start_date;
    });
  }

  uint64_t covered = 0;
  uint64_t skipped = 0;
  uint64_t range_count = 0;
  // Only the listed ranges are kept; the others are counted.
  std::vector<PbTrendTurnSkippedRange> ranges;
  bool in_run = false;
  // Neighbouring skipped bars form one range. Covered, skipped, skipped, covered, skipped gives 2
  // covered, 3 skipped and two ranges of 2 bars and 1 bar.
  for (auto it = first; it != parent_bars.end(); ++it) {
    if (it->covered) {
      ++covered;
      in_run = false;
      continue;
    }
    ++skipped;
    if (!in_run) {
      in_run = true;
      ++range_count;
      if (ranges.size() < kMaxSkippedRanges) {
        // The bar count starts at 0 because the step below counts the first bar of the run too.
        ranges.push_back({std::string(it->datetime), std::string(it->datetime), 0});
      }
    }
    // Tests the number of runs, not the size of the list: past the limit the last listed range
    // belongs to an older run and must not grow.
    if (range_count <= kMaxSkippedRanges) {
      auto& r = ranges.back();
      r.to.assign(it->datetime);
      ++r.bars;
    }
  }

  // with_ranges() would take the length of the shortened list as the range count, so the fields
  // are set here one by one.
  PbTrendTurnCoverage c = PbTrendTurnCoverage::from_counts(covered, skipped);
  c.skipped_ranges = std::move(ranges);
  c.skipped_range_count = range_count;
  return c;
}

// ---------------------------------------------------------------------------
// Debug bars

std::string entry_note() { return "← ENTRY"; }

// A reason of "stop" gives "← EXIT(stop)".
std::string exit_note(std::string_view exit_reason) {
  std::string note = "← EXIT(";
  note.append(exit_reason);
  note += ')';
  return note;
}

std::vector<DebugBar> mark_debug_bars(std::span<const DebugBar> holding,
                                      std::span<const DebugBar> previous,
                                      std::string_view event_time, std::string_view note,
                                      std::optional<std::string> sub_1s) {
  // The 1-minute series labels a bar with its date and minute; an event time
  // may carry seconds, so both sides are compared on that part only.
  auto minute_of = [](std::string_view text) { return text.substr(0, 16); };
  // "2024-01-05 09:15:30" is cut to "2024-01-05 09:15"; a shorter text is used whole.
  std::string_view key = minute_of(event_time);
  auto labelled = [&](const DebugBar& b) { return minute_of(b.datetime) == key; };

  std::span<const DebugBar> chosen = holding;
  // The previous bars are taken only when they have the event's minute and the holding bars lack
  // it. If neither has it, the holding bars come back with no note.
  if (std::none_of(holding.begin(), holding.end(), labelled) &&
      std::any_of(previous.begin(), previous.end(), labelled)) {
    chosen = previous;
  }

  std::vector<DebugBar> out(chosen.begin(), chosen.end());
  for (auto& b : out) {
    // Marks already on the copied bars are wiped, so only bars of the event's minute carry a note
    // or 1-second data; the input spans stay unchanged.
    b.sub_1s.reset();
    if (labelled(b)) {
      b.note.assign(note);
      // Copied rather than moved, as more than one bar may match the minute.
      b.sub_1s = sub_1s;
    } else {
      b.note.clear();
    }
  }
  return out;
}

}  // namespace zu225_vavivavu::models::backtest

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<models::backtest::IndicatorConditionMiss>;
template struct Compiled<models::backtest::EntryFunnel>;
template struct Compiled<models::backtest::RejectionRow>;
template struct Compiled<models::backtest::RejectionDay>;
template struct Compiled<models::backtest::AcceptedSignalRef>;
template struct Compiled<models::backtest::EntryRejectionLedger>;
template struct Compiled<models::backtest::CandidateEntry>;
template struct Compiled<models::backtest::EffectiveStart>;
template struct Compiled<models::backtest::PbTrendTurnSkippedRange>;
template struct Compiled<models::backtest::PbTrendTurnCoverage>;
template struct Compiled<models::backtest::BacktestPerfDebug>;
template struct Compiled<models::backtest::DebugBar>;
template struct Compiled<models::backtest::TradeDebugInfo>;

}  // namespace zu225_vavivavu::platform::json
