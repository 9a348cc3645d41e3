/*
 * Classifies how an entry was filled and finds the minute and value at which a filter is judged.
 * infer_entry_fill_meta decides from the execution kind alone where that is enough, and otherwise
 * compares prices with bar or minute opens. filter_judge_point moves the judgement back to the
 * signal bar when that bar is earlier, using the same closing minute that
 * signal_bar_close_datetime_i reports. Both look up 1-minute data through minutes_of and have a
 * fallback for bars without it; no state is kept between calls.
 */
#include <cmath>
#include <limits>

#include "../contract.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

using models::backtest::EntryFill;

namespace {

// A bar index outside the columns it addresses is the calling builder's
// fault (it derives both from one bar series): stop rather than read past
// the end.
void require_index(uint64_t index, size_t size, const char* column) {
  if (index < size) return;
  contract::breach("zu225_vavivavu: bar index %llu outside %s (%zu)",
                   static_cast<unsigned long long>(index), column, size);
}

std::string_view text_of(const std::string& s) {
  return s;
}
std::string_view text_of(const MinuteLabel& label) {
  return label.view();
}

// The minute range of a parent bar inside the intrabar columns, or nothing
// when the bar has no minutes there.
std::optional<std::pair<size_t, size_t>> minutes_of(const IntrabarData* intrabar,
                                                    uint64_t bar_index) {
  if (intrabar == nullptr || bar_index >= intrabar->bar_ranges.size()) return std::nullopt;
  const auto [start, end] = intrabar->bar_ranges[static_cast<size_t>(bar_index)];
  // Ranges are half-open, so start == end is an empty bar. The end is checked against both the
  // minute and the open columns, because callers index either one without a further check.
  if (start >= end || end > intrabar->datetime_i.size() || end > intrabar->opens.size()) {
    return std::nullopt;
  }
  return std::pair{start, end};
}

EntryFillMeta intrabar_fill(const IntrabarData* intrabar, uint64_t signal_bar_index,
                            uint64_t entry_bar_index, std::string_view entry_minute,
                            double trigger_price, std::span<const double> opens) {
  constexpr EntryFillMeta kIntrabarBreak{false, "intrabar_break"};
  const auto range = minutes_of(intrabar, entry_bar_index);
  // A failed lookup gives the plain intrabar answer here, whereas require_index stops the run.
  if (!range || signal_bar_index >= opens.size()) return kIntrabarBreak;
  // The direction of the break follows from the trigger's side of the signal bar's open, and a
  // trigger equal to that open counts as upward. With a trigger of 105 and a signal bar open of
  // 100, an entry minute opening at 107 is already past the trigger and gives gap_open, while one
  // opening at 103 gives intrabar_break.
  const bool upwards = trigger_price >= opens[static_cast<size_t>(signal_bar_index)];
  for (size_t j = range->first; j < range->second; ++j) {
    if (intrabar->label(j).view() != entry_minute) continue;
    const double open = intrabar->opens[j];
    if (upwards ? open >= trigger_price : open <= trigger_price) return {true, "gap_open"};
  }
  return kIntrabarBreak;
}

// The last 1-minute stamp inside the bar is preferred as its close. A bar without minutes falls
// back to its own label, and only then must the index lie inside datetimes.
template <class Text>
int64_t close_minute(uint64_t bar_index, std::span<const Text> datetimes,
                     const IntrabarData* intrabar) {
  if (const auto range = minutes_of(intrabar, bar_index)) {
    return intrabar->datetime_i[range->second - 1];
  }
  require_index(bar_index, datetimes.size(), "the bar labels");
  return intrabar::datetime_to_i64(text_of(datetimes[static_cast<size_t>(bar_index)]));
}

template <class Text>
JudgePoint judge_point(uint64_t signal_bar_index, const JudgePoint& current,
                       std::span<const double> values, std::span<const Text> datetimes,
                       const IntrabarData* intrabar) {
  // Only an earlier signal bar moves the judgement. For the same or a later bar, current comes
  // back unchanged and neither values nor datetimes is read.
  if (signal_bar_index >= current.bar_index) return current;
  require_index(signal_bar_index, values.size(), "the judged values");
  return JudgePoint{JudgePointKind::SignalBar, signal_bar_index,
                    close_minute(signal_bar_index, datetimes, intrabar),
                    values[static_cast<size_t>(signal_bar_index)]};
}

}  // namespace

EntryFillMeta infer_entry_fill_meta(const IntrabarData* intrabar, const FilledEntry& entry,
                                    std::span<const double> opens) {
  const EntryFill entry_execution = entry.entry_execution;
  const uint64_t signal_bar_index = entry.signal_bar_index;
  const uint64_t entry_bar_index = entry.entry_bar_index;
  const std::string_view entry_minute = entry.entry_minute;
  const double trigger_price = entry.trigger_price;
  const double entry_price = entry.entry_price;
  switch (entry_execution) {
    case EntryFill::Close:
      return {false, "bar_close"};
    case EntryFill::NextOpen:
      return {true, "next_bar_open"};
    case EntryFill::CurrentOpen:
      return {true, "bar_open"};
    case EntryFill::SignalBarBreak:
    case EntryFill::SignalBarBreakOpposite: {
      // An entry bar beyond opens counts as not filled at the open. When both prices are 1 or
      // more, neighbouring doubles are at least epsilon apart, so this strict test holds only for
      // identical values.
      const bool at_open = entry_bar_index < opens.size() &&
                           std::abs(entry_price - opens[static_cast<size_t>(entry_bar_index)]) <
                               std::numeric_limits<double>::epsilon();
      return at_open ? EntryFillMeta{true, "sigbar_open"} : EntryFillMeta{false, "sigbar_intrabar"};
    }
    // The remaining execution kinds are treated as breaks and settled by the 1-minute opens of the
    // entry bar.
    default:
      return intrabar_fill(intrabar, signal_bar_index, entry_bar_index, entry_minute, trigger_price,
                           opens);
  }
}

int64_t signal_bar_close_datetime_i(uint64_t bar_index, std::span<const std::string> datetimes,
                                    const IntrabarData* intrabar) {
  return close_minute(bar_index, datetimes, intrabar);
}

int64_t signal_bar_close_datetime_i(uint64_t bar_index, std::span<const MinuteLabel> datetimes,
                                    const IntrabarData* intrabar) {
  return close_minute(bar_index, datetimes, intrabar);
}

// BarTimes hands out a bar's minute directly, so this fallback parses no label, unlike the two
// text overloads.
int64_t signal_bar_close_datetime_i(uint64_t bar_index, const bar_times::BarTimes& times,
                                    const IntrabarData* intrabar) {
  if (const auto range = minutes_of(intrabar, bar_index)) {
    return intrabar->datetime_i[range->second - 1];
  }
  require_index(bar_index, times.size(), "the bar labels");
  return times.minute(static_cast<size_t>(bar_index));
}

JudgePoint filter_judge_point(uint64_t signal_bar_index, const JudgePoint& current,
                              std::span<const double> values,
                              std::span<const std::string> datetimes,
                              const IntrabarData* intrabar) {
  return judge_point(signal_bar_index, current, values, datetimes, intrabar);
}

JudgePoint filter_judge_point(uint64_t signal_bar_index, const JudgePoint& current,
                              std::span<const double> values,
                              std::span<const MinuteLabel> datetimes,
                              const IntrabarData* intrabar) {
  return judge_point(signal_bar_index, current, values, datetimes, intrabar);
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
