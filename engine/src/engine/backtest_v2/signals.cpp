// The run's entry signals: the series the entry kind reads, its detector,
// and the signals placed on 1-minute bars.

#include <algorithm>
#include <limits>

#include "indicator_entries.hpp"
#include "pb_turn_entries.hpp"
#include "signals.hpp"
#include "warmup_start.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/signal/candle_break_detector.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/detector.hpp"
#include "zu225_vavivavu/engine/signal/ir_detector.hpp"
#include "zu225_vavivavu/engine/signal/pullback_detector.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

using models::backtest::EntryKind;
using signal::SignalDirection;

namespace {

// Works out the price series an entry kind reads, then runs that kind's detector over the run's
// bars. signal_series fills a SignalSeries with what the plan asks for, and detect_entry_signals
// takes it through DetectInputs and returns the signals, with side records for some kinds. A kind
// whose series is absent gives an empty signal list, not an error. Signals known by their time are
// tied to 1-minute bars by binary search, so minute keys and bar ranges must ascend. kNoIndex
// marks a failed search, and callers must test for it before using an index.
constexpr uint64_t kNoIndex = std::numeric_limits<uint64_t>::max();

// The default is true, so a kind missing from the list gets the band. TimedEntry and
// JournalEntries are such kinds: their band is made although their cases in detect_entry_signals
// do not read it.
bool reads_hl_band(EntryKind kind) {
  switch (kind) {
    case EntryKind::IrBreakout:
    case EntryKind::IndicatorSignal:
    case EntryKind::HlbandCloseBreak:
    case EntryKind::CandleBreak:
    case EntryKind::IrPullback:
    case EntryKind::SignalBarPullback:
      return false;
    default:
      return true;
  }
}

bool reads_peaks_bottoms(const RunPlan& plan) {
  // The first three kinds need the peaks and bottoms for their own signals or levels; pb_enabled
  // asks for them whatever the kind.
  return plan.kind == EntryKind::HlbandCloseBreak || plan.kind == EntryKind::SignalBarPullback ||
         plan.kind == EntryKind::PbTrendTurn || plan.pb_enabled;
}

/// Position of `minute` among the ascending minute keys, or kNoIndex.
uint64_t minute_index_of(const IntrabarData& intrabar, int64_t minute) {
  const auto& keys = intrabar.datetime_i;
  const auto it = std::lower_bound(keys.begin(), keys.end(), minute);
  // lower_bound stops at the first key not below the minute, which may be a later one. With keys
  // 202401050900 and 202401050902, a search for 202401050901 lands on the second key, and only
  // this comparison turns it into kNoIndex.
  if (it == keys.end() || *it != minute) return kNoIndex;
  return static_cast<uint64_t>(it - keys.begin());
}

/// The parent whose minute range holds `minute_index`, or kNoIndex.
uint64_t parent_of_minute(const IntrabarData& intrabar, uint64_t minute_index) {
  // Lets a failed minute_index_of() pass straight through, so the two searches can be chained
  // without a test between them.
  if (minute_index == kNoIndex) return kNoIndex;
  const auto& ranges = intrabar.bar_ranges;
  // Finds the first range that starts after the minute; the range just before it is the sole
  // candidate. With ranges {0,5} and {5,10}, index 5 gives the end of the list, and stepping back
  // gives {5,10}, parent 1.
  const auto after = std::upper_bound(
      ranges.begin(), ranges.end(), minute_index,
      [](uint64_t index, const std::pair<size_t, size_t>& r) { return index < r.first; });
  if (after == ranges.begin()) return kNoIndex;
  const auto& range = *(after - 1);
  // The range's second value is exclusive, so a minute lying in a gap between two parents belongs
  // to neither.
  if (minute_index >= range.second) return kNoIndex;
  return static_cast<uint64_t>((after - 1) - ranges.begin());
}

/// The first bar at or after the trading start; 0 without one, or when every
/// bar lies before it.
uint64_t pullback_start_index(const bar_times::BarTimes& times,
                              std::optional<std::string_view> start) {
  if (!start) return 0;
  const size_t first = times.first_at_or_after(*start);
  return first == times.size() ? 0 : static_cast<uint64_t>(first);
}

std::vector<EntrySignal> pullback_signals(const RunPlan& plan, const RunColumns& columns,
                                          const DetectInputs& in,
                                          std::span<const std::optional<double>> upper,
                                          std::span<const std::optional<double>> lower) {
  namespace pd = signal::pullback_detector;
  const bool hl_band = plan.kind == EntryKind::HlbandPullback;
  std::optional<pd::InnerCloses> inner;
  // The 1-minute closes go to the detector only for the opening-range and signal-bar levels. The
  // HL-band kind runs without them even when intrabar data is there.
  if (in.intrabar != nullptr && !hl_band) {
    inner = pd::InnerCloses{in.intrabar->closes, in.intrabar->bar_ranges};
  }
  // The HL band moves on the very bar that breaks it: its watch waits for
  // the band as it stood at the break.
  return pd::detect_pullback_signals(
      {columns.highs, columns.lows, columns.opens, columns.closes},
      {upper, lower, plan.pullback_confirm_bars, plan.pullback_offset, plan.mintick, inner,
       pullback_start_index(columns.times(), in.trade_start),
       hl_band ? pd::MovedLevel::Kept : pd::MovedLevel::Resets});
}

// Keeps length and order, so signals[i] and located[i] describe the same entry.
std::vector<EntrySignal> signal_parts(std::span<const JournalEntrySignal> located) {
  std::vector<EntrySignal> out;
  out.reserve(located.size());
  for (const JournalEntrySignal& l : located) out.push_back(l.signal);
  return out;
}

/// build_ir_level_arrays() over the bars' times: a bar given by its minute
/// alone has its label written into a buffer of its own, never kept.
std::pair<indicators::IndicatorSeries, indicators::IndicatorSeries> ir_level_arrays_of(
    const bar_times::BarTimes& times, const IrLevelsByDate& levels, uint16_t bar_minutes,
    uint16_t end_minute) {
  const size_t n = times.size();
  // Both series have one slot per bar from the start. A bar that is skipped or has no range leaves
  // its slot empty, and the positions of later bars do not shift.
  indicators::IndicatorSeries highs(n);
  indicators::IndicatorSeries lows(n);
  bar_times::LabelBuffer buffer;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view label = times.label(i, buffer);
    const size_t space = label.find(' ');
    if (space == std::string_view::npos) continue;
    const uint16_t minute = signal::ir_detector::parse_hhmm(label.substr(space + 1)).value_or(0);
    // The bar is resolved by its date, its start minute and its end minute. A 5-minute bar
    // labelled 09:30 passes 570 and 575; one labelled 23:58 passes 1438 and 1443, as the end is
    // not wrapped at midnight.
    const auto resolved = signal::ir_detector::resolve_ir_for_bar(
        label.substr(0, space), minute, static_cast<uint16_t>(minute + bar_minutes), end_minute,
        levels);
    if (resolved) {
      highs[i] = resolved->ir_high;
      lows[i] = resolved->ir_low;
    }
  }
  return {std::move(highs), std::move(lows)};
}

// The minute of day at which the plan's opening range closes, as the IR
// break detector reads its end.
uint16_t ir_end_minute_of(const RunPlan& plan) {
  // ir_end is a number in HHMM form: 930 gives 930 / 100 * 60 = 540, plus 930 % 100 = 30, so 570.
  // The division must come first, since it is what drops the minutes.
  return static_cast<uint16_t>(plan.ir_end / 100 * 60 + plan.ir_end % 100);
}

}  // namespace

SignalSeries signal_series(const RunPlan& plan, std::span<const double> highs,
                           std::span<const double> lows,
                           std::optional<std::span<const OhlcBar>> source_1m) {
  // Only the HL band is decided here, by entry kind. The function below takes that choice as a
  // flag, so that a caller can leave the band out and still get the other series.
  return detail::signal_series_of(plan, highs, lows, source_1m, reads_hl_band(plan.kind));
}

SignalSeries detail::signal_series_of(const RunPlan& plan, std::span<const double> highs,
                                      std::span<const double> lows,
                                      std::optional<std::span<const OhlcBar>> source_1m,
                                      bool hl_band) {
  SignalSeries s;
  if (hl_band) s.hl_band = hlband::calc_hlband_columns(highs, lows, plan.hl_band_length);
  if (reads_peaks_bottoms(plan)) {
    // This band uses pb_length, not hl_band_length, so it cannot be shared with s.hl_band. It
    // serves only to find the peaks and bottoms and is then dropped.
    const HlBandValues band = hlband::calc_hlband(highs, lows, plan.pb_length);
    s.peaks_bottoms = signal::pb_detector::detect_peaks_bottoms(highs, lows, band);
  }
  // Without 1-minute source bars the levels stay unset, and the opening-range kinds then find no
  // signals.
  if (reads_opening_range(plan.kind) && source_1m) {
    s.ir_levels =
        indicators::calc_ir_by_date(*source_1m, hhmm_text(plan.ir_start), hhmm_text(plan.ir_end));
  }
  return s;
}

std::pair<indicators::IndicatorSeries, indicators::IndicatorSeries> build_ir_level_arrays(
    std::span<const std::string> labels, const IrLevelsByDate& levels, uint16_t bar_minutes,
    std::string_view ir_end) {
  return ir_level_arrays_of(bar_times::BarTimes::of_labels(labels), levels, bar_minutes,
                            signal::ir_detector::parse_hhmm(ir_end).value_or(570));
}

std::vector<JournalEntrySignal> trade_journal_candidates(const JournalEntries* candidates,
                                                         const IntrabarData* intrabar) {
  std::vector<JournalEntrySignal> out;
  if (candidates == nullptr || intrabar == nullptr) return out;
  out.reserve(candidates->size());
  // No candidate is skipped, so position i of the result is candidate i even when its minute has
  // no bar.
  for (const auto& c : *candidates) {
    JournalEntrySignal located;
    // Dividing by 100 cuts the seconds off the 14-digit time to match the minute keys:
    // 20240105093015 becomes 202401050930. The full time is kept in entry_time_i14.
    located.minute_index = minute_index_of(*intrabar, c.entry_datetime_i14 / 100);
    located.entry_time_i14 = c.entry_datetime_i14;
    // Reads the minute index set just above, so the order matters. When that is kNoIndex, the
    // parent is kNoIndex too.
    located.signal.signal_bar_index = parent_of_minute(*intrabar, located.minute_index);
    located.signal.trigger_price = c.entry_price;
    // A candidate brings one price and no bar, so the high, the low and the break level all
    // collapse to the entry price.
    located.signal.signal_bar_high = c.entry_price;
    located.signal.signal_bar_low = c.entry_price;
    located.signal.break_level = c.entry_price;
    located.signal.direction = c.is_long ? SignalDirection::Long : SignalDirection::Short;
    located.signal.simultaneous_break = false;
    located.minute_only = !c.exact_second;
    out.push_back(located);
  }
  return out;
}

std::vector<JournalEntrySignal> locate_signals_on_minutes(std::span<const EntrySignal> signals,
                                                          std::span<const int64_t> trigger_times,
                                                          const IntrabarData& intrabar) {
  std::vector<JournalEntrySignal> out;
  const size_t n = std::min(signals.size(), trigger_times.size());
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint64_t minute = minute_index_of(intrabar, trigger_times[i] / 100);
    // Dropping a signal here shifts the later ones, so positions in the result no longer match the
    // input lists. Callers must take the signals back out of the result, as the PbTrendTurn case
    // does.
    if (minute == kNoIndex) continue;
    out.push_back(JournalEntrySignal{minute, trigger_times[i], signals[i], false});
  }
  return out;
}

EntrySignals detect_entry_signals(const RunPlan& plan, const RunColumns& columns,
                                  const DetectInputs& in) {
  EntrySignals out;
  // Stands in for a missing series, so that the cases below test only the optionals inside. It has
  // to live as long as the reference bound to it.
  const SignalSeries empty_series;
  const SignalSeries& series = in.series != nullptr ? *in.series : empty_series;
  switch (plan.kind) {
    case EntryKind::IrBreakout:
      // With no levels by date there is nothing to break, and the signal list stays empty.
      if (series.ir_levels) {
        out.signals = signal::ir_detector::IrDetector{plan.mintick}.detect(
            {columns.highs, columns.lows, columns.opens, columns.closes}, columns.datetimes,
            *series.ir_levels, {plan.timeframe_minutes, hhmm_text(plan.ir_end)}, nullptr);
      }
      break;
    case EntryKind::IndicatorSignal: {
      std::optional<Signal4Detection> found =
          detail::detect_signal4_on_columns(plan, {.closes = columns.closes,
                                                   .highs = columns.highs,
                                                   .lows = columns.lows,
                                                   .datetimes = columns.datetimes,
                                                   .volumes = columns.volumes,
                                                   .ir_bars = in.source_1m,
                                                   .intrabar = in.intrabar,
                                                   .mtf = in.mtf});
      if (found) {
        out.signals = std::move(found->signals);
        // plan.indicator_filters is read here without a test, so it must be set whenever a
        // detection is found. The conditions are copied into the record, while the columns are
        // moved out of the detection.
        out.indicator_series.emplace(*plan.indicator_filters, std::move(found->columns));
      }
      break;
    }
    case EntryKind::HlbandCloseBreak:
      if (series.peaks_bottoms) {
        out.signals = signal::pb_detector::detect_pb_signals_inner(
            columns.highs, columns.lows, columns.opens, *series.peaks_bottoms, plan.mintick,
            nullptr);
      }
      break;
    case EntryKind::CandleBreak:
      out.signals = signal::candle_break_detector::detect_candle_break_signals(
          {columns.highs, columns.lows, columns.opens, columns.closes},
          {plan.candle_break_mode, plan.candle_break_include_doji, plan.candle_break_reverse,
           plan.mintick, plan.candle_break_valid_bars, plan.candle_break_preserves_structure});
      break;
    case EntryKind::TimedEntry: {
      // A day bar has no time of day to enter at.
      if (!plan.day_filters_apply || in.intrabar == nullptr || !plan.timed_entry_time) break;
      // The full records are kept in out.timed, and their signals are copied in the same order, so
      // index i means the same entry in both lists.
      out.timed = signal::timed_entry_detector::detect_timed_entry_signals(
          *in.intrabar, hhmm_text(*plan.timed_entry_time), plan.timed_entry_long, in.trade_start);
      out.signals.reserve(out.timed->size());
      for (const TimedEntrySignal& t : *out.timed) out.signals.push_back(t.signal);
      break;
    }
    case EntryKind::HlbandPullback:
      if (series.hl_band) {
        // band must stay a named local: pullback_signals takes its upper and lower columns as
        // spans, which own nothing.
        const HlBandValues band = hlband::hlband_values_of(*series.hl_band);
        out.signals = pullback_signals(plan, columns, in, band.upper, band.lower);
      }
      break;
    case EntryKind::IrPullback:
      if (series.ir_levels) {
        // The opening range is spread over the bars to give a level pair per bar, the form in
        // which the pullback detector also takes the HL band and the peaks and bottoms.
        const auto [upper, lower] = ir_level_arrays_of(
            columns.times(), *series.ir_levels, static_cast<uint16_t>(plan.timeframe_minutes),
            ir_end_minute_of(plan));
        out.signals = pullback_signals(plan, columns, in, upper, lower);
      }
      break;
    case EntryKind::SignalBarPullback:
      if (series.peaks_bottoms) {
        // The latest peak serves as the upper level and the latest bottom as the lower one.
        out.signals = pullback_signals(plan, columns, in, series.peaks_bottoms->last_peak,
                                       series.peaks_bottoms->last_bottom);
      }
      break;
    case EntryKind::PbTrendTurn: {
      PbTrendTurnResult turns =
          detect_pb_trend_turn_for_v2_inner(columns.bars, in.bars_1m, in.source_1s, plan.pb_length,
                                            plan.mintick, pb_trend_turn_params_of(plan), nullptr);
      // Taken while turns is still whole, because the branch without intrabar data moves its
      // signals out. Counting begins at the first bar from the trading start.
      out.pb_turn_counts = turns.coverage_from(
          columns.bars, detail::first_bar_from(columns.times(), in.trade_start));
      out.pb_coverage = pb_trend_turn_coverage_record(out.pb_turn_counts->covered_parent_bars,
                                                      out.pb_turn_counts->skipped_parent_bars,
                                                      out.pb_turn_counts->skipped_ranges);
      if (in.intrabar == nullptr) {
        // With no minutes to place the turns on, they are returned as detected and out.located
        // stays unset. A reader must therefore not take located for granted with this kind.
        out.signals = std::move(turns.signals);
        break;
      }
      // The turns are timed to the second: each enters on its own minute.
      out.located = locate_signals_on_minutes(turns.signals, turns.signal_times, *in.intrabar);
      // Rebuilt from the located list, not from turns.signals, so a turn whose minute has no bar
      // is missing from both lists and their indexes agree.
      out.signals = signal_parts(*out.located);
      break;
    }
    case EntryKind::JournalEntries:
      // Unlike the turns above, a candidate without a minute bar stays in both lists, so
      // signal_bar_index can be kNoIndex and must be checked before it indexes a bar.
      out.located = trade_journal_candidates(in.journal_candidates, in.intrabar);
      out.signals = signal_parts(*out.located);
      break;
    default:
      // Ready columns win over working the band out from the bars; band_from_bars counts only when
      // the series has none.
      if (series.hl_band) {
        signal::hlband_detector::HlBandDetector detector{plan.mintick, true};
        out.signals = detector.detect_columns(columns.highs, columns.lows, columns.opens,
                                              *series.hl_band);
      } else if (in.band_from_bars) {
        signal::hlband_detector::HlBandDetector detector{plan.mintick, true};
        out.signals = detector.detect_from_bars(columns.highs, columns.lows, columns.opens,
                                                plan.hl_band_length);
      }
      break;
  }
  return out;
}

}  // namespace zu225_vavivavu::engine::backtest_v2
