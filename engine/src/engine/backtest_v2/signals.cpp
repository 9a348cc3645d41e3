// The run's entry signals: the series the entry kind reads, its detector,
// and the signals placed on 1-minute bars.

#include <algorithm>
#include <limits>

#include "indicator_entries.hpp"
#include "pb_turn_entries.hpp"
#include "signals.hpp"
#include "warmup_start.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/signal/candle_break_detector.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/detector.hpp"
#include "zu225_vavivavu/engine/signal/ir_detector.hpp"
#include "zu225_vavivavu/engine/signal/pullback_detector.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

using signal::SignalDirection;

namespace {

constexpr uint64_t kNoIndex = std::numeric_limits<uint64_t>::max();

bool reads_hl_band(uint8_t kind) {
  switch (kind) {
    case kEntryIrBreakout:
    case kEntryIndicatorSignal:
    case kEntryPbBreak:
    case kEntryCandleBreak:
    case kEntryIrPullback:
    case kEntrySignalBarPullback:
      return false;
    default:
      return true;
  }
}

bool reads_peaks_bottoms(const BacktestRequest& request, uint8_t kind) {
  return kind == kEntryPbBreak || kind == kEntrySignalBarPullback || kind == kEntryPbTrendTurn ||
         request.pb_enabled.value_or(false);
}

std::string_view ir_start_of(const BacktestRequest& request) {
  return request.ir_start ? std::string_view{*request.ir_start} : std::string_view{"09:00"};
}
std::string_view ir_end_of(const BacktestRequest& request) {
  return request.ir_end ? std::string_view{*request.ir_end} : std::string_view{"09:30"};
}

/// Position of `minute` among the ascending minute keys, or kNoIndex.
uint64_t minute_index_of(const IntrabarData& intrabar, int64_t minute) {
  const auto& keys = intrabar.datetime_i;
  const auto it = std::lower_bound(keys.begin(), keys.end(), minute);
  if (it == keys.end() || *it != minute) return kNoIndex;
  return static_cast<uint64_t>(it - keys.begin());
}

/// The parent whose minute range holds `minute_index`, or kNoIndex.
uint64_t parent_of_minute(const IntrabarData& intrabar, uint64_t minute_index) {
  if (minute_index == kNoIndex) return kNoIndex;
  const auto& ranges = intrabar.bar_ranges;
  const auto after = std::upper_bound(
      ranges.begin(), ranges.end(), minute_index,
      [](uint64_t index, const std::pair<size_t, size_t>& r) { return index < r.first; });
  if (after == ranges.begin()) return kNoIndex;
  const auto& range = *(after - 1);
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

std::vector<EntrySignal> pullback_signals(const BacktestRequest& request, uint8_t kind,
                                          const RunColumns& columns, const DetectInputs& in,
                                          std::span<const std::optional<double>> upper,
                                          std::span<const std::optional<double>> lower) {
  std::optional<signal::pullback_detector::InnerCloses> inner;
  if (in.intrabar != nullptr && kind != kEntryHlBandPullback) {
    inner = signal::pullback_detector::InnerCloses{in.intrabar->closes, in.intrabar->bar_ranges};
  }
  return signal::pullback_detector::detect_pullback_signals_inner(
      columns.highs, columns.lows, columns.opens, columns.closes, upper, lower,
      request.pullback_confirm_bars.value_or(3), request.pullback_offset.value_or(0.0),
      request.mintick, inner, pullback_start_index(columns.times(), in.trade_start), nullptr);
}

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
    std::string_view ir_end) {
  const size_t n = times.size();
  indicators::IndicatorSeries highs(n);
  indicators::IndicatorSeries lows(n);
  const uint16_t end_minute = signal::ir_detector::parse_hhmm(ir_end).value_or(570);
  bar_times::LabelBuffer buffer;
  for (size_t i = 0; i < n; ++i) {
    const std::string_view label = times.label(i, buffer);
    const size_t space = label.find(' ');
    if (space == std::string_view::npos) continue;
    const uint16_t minute = signal::ir_detector::parse_hhmm(label.substr(space + 1)).value_or(0);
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

}  // namespace

bool detail::breaks_hl_band(uint8_t kind) {
  switch (kind) {
    case kEntryIrBreakout:
    case kEntryIndicatorSignal:
    case kEntryPbBreak:
    case kEntryCandleBreak:
    case kEntryTimed:
    case kEntryHlBandPullback:
    case kEntryIrPullback:
    case kEntrySignalBarPullback:
    case kEntryPbTrendTurn:
    case kEntryJournal:
      return false;
    default:
      return true;
  }
}

SignalSeries signal_series(const BacktestRequest& request, uint8_t entry_kind,
                           std::span<const double> highs, std::span<const double> lows,
                           std::optional<std::span<const OhlcBar>> source_1m) {
  return detail::signal_series_of(request, entry_kind, highs, lows, source_1m,
                                  reads_hl_band(entry_kind));
}

SignalSeries detail::signal_series_of(const BacktestRequest& request, uint8_t entry_kind,
                                      std::span<const double> highs, std::span<const double> lows,
                                      std::optional<std::span<const OhlcBar>> source_1m,
                                      bool hl_band) {
  SignalSeries s;
  if (hl_band) s.hl_band = hlband::calc_hlband_columns(highs, lows, request.hl_band_length);
  if (reads_peaks_bottoms(request, entry_kind)) {
    const HlBandValues band = hlband::calc_hlband(highs, lows, request.pb_length.value_or(7));
    s.peaks_bottoms = signal::pb_detector::detect_peaks_bottoms(highs, lows, band);
  }
  if ((entry_kind == kEntryIrBreakout || entry_kind == kEntryIrPullback) && source_1m) {
    s.ir_levels = indicators::calc_ir_by_date(*source_1m, ir_start_of(request), ir_end_of(request));
  }
  return s;
}

std::pair<indicators::IndicatorSeries, indicators::IndicatorSeries> build_ir_level_arrays(
    std::span<const std::string> labels, const IrLevelsByDate& levels, uint16_t bar_minutes,
    std::string_view ir_end) {
  return ir_level_arrays_of(bar_times::BarTimes::of_labels(labels), levels, bar_minutes, ir_end);
}

std::vector<JournalEntrySignal> trade_journal_candidates(const JournalEntries* candidates,
                                                         const IntrabarData* intrabar) {
  std::vector<JournalEntrySignal> out;
  if (candidates == nullptr || intrabar == nullptr) return out;
  out.reserve(candidates->size());
  for (const auto& c : *candidates) {
    JournalEntrySignal located;
    located.minute_index = minute_index_of(*intrabar, c.entry_datetime_i14 / 100);
    located.entry_time_i14 = c.entry_datetime_i14;
    located.signal.signal_bar_index = parent_of_minute(*intrabar, located.minute_index);
    located.signal.trigger_price = c.entry_price;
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
    if (minute == kNoIndex) continue;
    out.push_back(JournalEntrySignal{minute, trigger_times[i], signals[i], false});
  }
  return out;
}

EntrySignals detect_entry_signals(const BacktestRequest& request, const EntryMode& mode,
                                  const RunColumns& columns, const DetectInputs& in) {
  EntrySignals out;
  const SignalSeries empty_series;
  const SignalSeries& series = in.series != nullptr ? *in.series : empty_series;
  std::optional<RunPlan> own_plan;
  const RunPlan& plan = in.plan != nullptr ? *in.plan : own_plan.emplace(plan_of(request));
  switch (mode.kind) {
    case kEntryIrBreakout:
      if (series.ir_levels) {
        out.signals = signal::ir_detector::IrDetector::detect_inner(
            request.mintick, columns.highs, columns.lows, columns.opens, columns.datetimes,
            *series.ir_levels, request.timeframe_minutes, ir_end_of(request), nullptr);
      }
      break;
    case kEntryIndicatorSignal: {
      std::optional<Signal4Detection> found = detail::detect_signal4_on_columns(
          request, columns.closes, columns.highs, columns.lows, columns.datetimes,
          columns.volumes, in.source_1m, in.intrabar, in.mtf);
      if (found) {
        out.signals = std::move(found->signals);
        out.indicator_series.emplace(*request.indicator_filters, std::move(found->columns));
      }
      break;
    }
    case kEntryPbBreak:
      if (series.peaks_bottoms) {
        out.signals = signal::pb_detector::detect_pb_signals_inner(
            columns.highs, columns.lows, columns.opens, *series.peaks_bottoms, request.mintick,
            nullptr);
      }
      break;
    case kEntryCandleBreak:
      out.signals = signal::candle_break_detector::detect_candle_break_with_anchor_update_inner(
          columns.highs, columns.lows, columns.opens, columns.closes,
          request.candle_break_mode.value_or(1), request.candle_break_include_doji.value_or(false),
          request.candle_break_reverse.value_or(false), request.mintick,
          request.candle_break_valid_bars.value_or(1), plan.candle_break_preserves_structure,
          nullptr);
      break;
    case kEntryTimed: {
      // A day bar has no time of day to enter at.
      if (request.timeframe_minutes == 1440 || in.intrabar == nullptr ||
          !request.timed_entry_time) {
        break;
      }
      out.timed = signal::timed_entry_detector::detect_timed_entry_signals(
          *in.intrabar, *request.timed_entry_time, plan.timed_entry_long, in.trade_start);
      out.signals.reserve(out.timed->size());
      for (const TimedEntrySignal& t : *out.timed) out.signals.push_back(t.signal);
      break;
    }
    case kEntryHlBandPullback:
      if (series.hl_band) {
        const HlBandValues band = hlband::hlband_values_of(*series.hl_band);
        out.signals = pullback_signals(request, mode.kind, columns, in, band.upper, band.lower);
      }
      break;
    case kEntryIrPullback:
      if (series.ir_levels) {
        const auto [upper, lower] = ir_level_arrays_of(
            columns.times(), *series.ir_levels, static_cast<uint16_t>(request.timeframe_minutes),
            ir_end_of(request));
        out.signals = pullback_signals(request, mode.kind, columns, in, upper, lower);
      }
      break;
    case kEntrySignalBarPullback:
      if (series.peaks_bottoms) {
        out.signals =
            pullback_signals(request, mode.kind, columns, in, series.peaks_bottoms->last_peak,
                             series.peaks_bottoms->last_bottom);
      }
      break;
    case kEntryPbTrendTurn: {
      PbTrendTurnResult turns = detect_pb_trend_turn_for_v2_inner(
          columns.bars, in.bars_1m, in.source_1s, request.pb_length.value_or(7), request.mintick,
          pb_trend_turn_params_from(request), nullptr);
      out.pb_turn_counts = turns.coverage_from(
          columns.bars, detail::first_bar_from(columns.times(), in.trade_start));
      out.pb_coverage = pb_trend_turn_coverage_record(out.pb_turn_counts->covered_parent_bars,
                                                      out.pb_turn_counts->skipped_parent_bars,
                                                      out.pb_turn_counts->skipped_ranges);
      if (in.intrabar == nullptr) {
        out.signals = std::move(turns.signals);
        break;
      }
      // The turns are timed to the second: each enters on its own minute.
      out.located = locate_signals_on_minutes(turns.signals, turns.signal_times, *in.intrabar);
      out.signals = signal_parts(*out.located);
      break;
    }
    case kEntryJournal:
      out.located = trade_journal_candidates(request.journal_candidates.get(), in.intrabar);
      out.signals = signal_parts(*out.located);
      break;
    default:
      if (series.hl_band) {
        signal::hlband_detector::HlBandDetector detector{request.mintick, true};
        out.signals = detector.detect_columns(columns.highs, columns.lows, columns.opens,
                                              *series.hl_band);
      } else if (in.band_from_bars) {
        signal::hlband_detector::HlBandDetector detector{request.mintick, true};
        out.signals = detector.detect_from_bars(columns.highs, columns.lows, columns.opens,
                                                request.hl_band_length);
      }
      break;
  }
  return out;
}

}  // namespace zu225_vavivavu::engine::backtest_v2
