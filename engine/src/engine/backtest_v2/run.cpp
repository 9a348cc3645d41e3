// One backtest from request to result: the stages in their order.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "builder_inputs.hpp"
#include "diagnostics.hpp"
#include "pb_bands.hpp"
#include "run.hpp"
#include "signals.hpp"
#include "trade_inputs.hpp"
#include "trade_stage.hpp"
#include "warmup_start.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/chart_lines.hpp"
#include "zu225_vavivavu/engine/backtest_v2/multi_unit.hpp"
#include "zu225_vavivavu/engine/backtest_v2/plan.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/stats.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/platform/pages.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {

namespace hd = signal::hlband_detector;
using Clock = std::chrono::steady_clock;
using models::backtest::EntryDiagnostics;

namespace {

int64_t whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

template <typename T>
const T* ptr(const std::optional<T>& v) {
  return v ? &*v : nullptr;
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view{*s};
}

/// The trade builders' inputs over the full run's own columns, signals and
/// trade setup.
hd::TradeInputs trade_inputs(const RunPlan& plan, const RunColumns& columns,
                             const EntrySignals& entries,
                             const SignalSeries& series, const TradeSetup& setup,
                             const std::optional<IntrabarData>& intrabar,
                             const std::optional<std::string>& start,
                             const Bars1sSource* source_1s) {
  hd::TradeInputs in = trade_inputs_of(
      plan,
      TradeInputParts{
          .signals = entries.signals,
          .timed_entries = ptr(entries.timed),
          .journal_entries = ptr(entries.located),
          .prices = {columns.highs, columns.lows, columns.opens, columns.closes},
          .datetimes = columns.datetimes,
          .bar_minutes = columns.minutes,
          // Intrabar data that views these very minutes was made only after
          // they were found to strictly ascend: no need to look at every
          // minute again.
          .bar_minutes_ascending =
              (intrabar && intrabar->views_own_minutes(columns.minutes)) ||
              columns.minutes_ascend ||
              std::is_sorted(columns.minutes.begin(), columns.minutes.end()),
          .bar_minutes_give_labels = columns.minutes_give_labels,
          .intrabar = ptr(intrabar),
          .entry_signal = plan.kind,
          .entry_execution = plan.fill,
          .entry_expiry = plan.expiry,
          .sessions = ptr(setup.session_boundaries),
          .time_filter = ptr(setup.entry_time_filter),
          .holiday_filter = ptr(setup.holiday_filter),
          .us_holiday_filter = ptr(setup.us_holiday_filter),
          .weekday_filter = ptr(setup.weekday_filter),
          .gate = {{.indicator_filter = ptr(setup.indicator_ctx),
                   .mtf_filter = setup.mtf_ctx,
                   .events_1s = setup.mtf_events_1s,
                   .candle_filters = setup.candle_filters,
                   .candle_logic_is_or = plan.candle_filters_or,
                   .filter_groups = ptr(setup.filter_groups)}},
          .entry_band = ptr(series.hl_band),
          .trade_start = &start,
          .use_reverse_signal = plan.use_reverse_signal,
          .candle_break_reverse = setup.candle_break_reverse,
          .mintick = plan.mintick,
          .bars_1s = source_1s,
      });
  in.exit_params = &setup.exit_params;
  in.exit_rules = &setup.exit_rules;
  in.exit_band = ptr(setup.exit_band);
  in.debug = plan.debug;
  in.debug_trade_index = plan.debug_trade_index;
  return in;
}

// The IR lines over the bars whose packed minutes lie in [first, last]
// (either bound none when absent).
std::vector<IndicatorLine> ir_lines_in(const BacktestRequest& request,
                                       std::span<const OhlcBar> source_1m,
                                       std::span<const std::string> datetimes,
                                       std::optional<int64_t> first, std::optional<int64_t> last);

void fill_chart(BacktestResult& r, const BacktestRequest& request, const RunPlan& plan,
                const RunColumns& columns, const SignalSeries& series,
                std::optional<std::span<const OhlcBar>> source_1m,
                std::vector<IndicatorLine> filter_lines, const MtfFilterCtx* mtf) {
  const bar_times::BarTimes times = columns.times();
  bar_times::LabelBuffer buffer;
  if (series.peaks_bottoms) {
    for (const auto& p : series.peaks_bottoms->points) {
      if (p.index >= times.size()) continue;
      if (!in_test_period(times.minute(p.index), plan)) continue;
      r.peaks_bottoms.push_back(
          {std::string(times.label(p.index, buffer)), p.price, p.is_bottom ? "bottom" : "peak"});
    }
  }
  if (plan.include_chart) {
    for (size_t i = 0; i < times.size(); ++i) {
      if (!in_test_period(times.minute(i), plan)) continue;
      r.bars.push_back({std::string(times.label(i, buffer)), columns.opens[i], columns.highs[i],
                        columns.lows[i], columns.closes[i]});
    }
    r.indicator_lines = std::move(filter_lines);
    if (reads_opening_range(plan.kind) && source_1m) {
      for (IndicatorLine& line : ir_lines_in(request, *source_1m, columns.datetimes,
                                             plan.first_minute, plan.last_minute)) {
        r.indicator_lines.push_back(std::move(line));
      }
    }
  }
  r.mtf_indicator_lines = build_mtf_indicator_lines(
      mtf, columns.datetimes, view(request.start_date), view(request.end_date), columns.closes);
}

}  // namespace

bool in_date_window(std::string_view datetime, const BacktestRequest& request) {
  if (request.start_date && datetime < std::string_view{*request.start_date}) return false;
  if (request.end_date) {
    // "{} 99:99" sorts after every time of that day.
    const std::string end = *request.end_date + " 99:99";
    if (datetime > std::string_view{end}) return false;
  }
  return true;
}

namespace {

std::vector<IndicatorLine> ir_lines_in(const BacktestRequest& request,
                                       std::span<const OhlcBar> source_1m,
                                       std::span<const std::string> datetimes,
                                       std::optional<int64_t> first, std::optional<int64_t> last) {
  const auto in_period = [first, last](std::string_view label) {
    const int64_t minute = models::bar_label::datetime_to_i64(label);
    return (!first || minute >= *first) && (!last || minute <= *last);
  };
  const std::string start =
      request.ir_start.value_or(std::string(models::condition_words::kOpeningRangeStart));
  const std::string end =
      request.ir_end.value_or(std::string(models::condition_words::kOpeningRangeEnd));
  const indicators::IrSeries ir = indicators::calc_ir(source_1m, datetimes, start, end);
  const std::string key = std::to_string(request.timeframe_minutes) + "|ir|" + start + "-" + end;
  const std::string window = "IR(" + start + "-" + end + ")";
  const auto line = [&](const indicators::IndicatorSeries& values, std::string_view side,
                        std::string name, std::string color) {
    IndicatorLine out;
    out.id = key + "|" + std::string{side};
    out.name = std::move(name);
    out.color = std::move(color);
    for (size_t i = 0; i < values.size() && i < datetimes.size(); ++i) {
      if (!values[i] || !in_period(datetimes[i])) continue;
      out.data.push_back({PackedMinute::of(datetimes[i]), *values[i], std::nullopt});
    }
    out.pane = "price";
    out.line_type = "line";
    return out;
  };
  std::vector<IndicatorLine> lines;
  lines.push_back(line(ir.ir_high, "high", "IR High(" + window + ")", "#FF9800"));
  lines.push_back(line(ir.ir_low, "low", "IR Low(" + window + ")", "#2196F3"));
  return lines;
}

}  // namespace

namespace {

// The filter's lines on the chart, drawn before the trade setup takes the
// warm-up's series over.
std::vector<IndicatorLine> chart_filter_lines(const BacktestRequest& request, const RunPlan& plan,
                                              const RunColumns& columns,
                                              const WarmupStart& warmup) {
  std::vector<IndicatorLine> filter_lines;
  if (plan.include_chart && request.indicator_filters && !warmup.columns.empty()) {
    filter_lines = build_indicator_lines_inner(
        &*request.indicator_filters, std::span<const IndicatorColumns>(warmup.columns),
        {columns.datetimes, columns.closes, view(request.start_date), view(request.end_date)},
        request.timeframe_minutes, {});
  }
  return filter_lines;
}

// The trades of a run without intrabar data, from the single-position
// builder over the parent bars; `built` is set when the builder is done.
// True when the statistics and the equity curve were read off the compact
// trades: nothing after them changes a profit or a side.
bool parent_bar_trades(BacktestResult& result, const hd::TradeInputs& trades_in,
                       const RunPlan& plan, Clock::time_point& built) {
  const bool splits = plan.units >= 2;
  bool figures_done = false;
  signal::hlband_detector::CompactTrades compact = detail::grouped_compact_trades(trades_in);
  if (!splits) {
    detail::fill_figures_of_compact(result, compact.trades);
    figures_done = true;
  }
  result.trades = signal::hlband_detector::trade_details_of(std::move(compact));
  built = Clock::now();
  if (splits) {
    resolve_multi_unit_exits_intrabar_none(result.trades,
                                           detail::multi_unit_inputs(trades_in, plan));
  }
  return figures_done;
}

// The detail of one trade, made where a vector constructs its element: a
// finished detail moved in would be copied once more, and the kept trades
// of a run are tens of megabytes.
struct DetailOf {
  const hd::IntrabarTrades& trades;
  size_t position;
  models::backtest::TradeDebugInfo* debug;
  operator TradeDetail() const {  // NOLINT: converts where the element is built
    return hd::trade_detail_of(trades, position, debug);
  }
};

// The trades at positions `taken`, in that order: their details with their
// debug records, and the run's figures and equity curve from their profits
// and sides, as fill_trade_statistics() and calc_equity_curve() read them
// off the details; with `accepted` the ledger's accepted signal of each too.
// All in one pass, each trade read while it is at hand: the built trades
// are cold by now.
void write_taken(BacktestResult& r, hd::IntrabarTrades& trades, std::span<const size_t> taken,
                 detail::AcceptedSignals* accepted) {
  std::vector<models::backtest::TradeDebugInfo*> debug(
      trades.debug.empty() ? 0 : trades.trades.size(), nullptr);
  for (auto& [pos, info] : trades.debug) debug[pos] = &info;
  std::vector<TradeDetail>& out = r.trades;
  out.clear();
  out.reserve(taken.size());
  // A fresh block for each run: on huge pages it faults in a few times
  // instead of once per 4 KiB written.
  platform::pages::advise_huge_pages(out.data(), out.capacity() * sizeof(TradeDetail));
  stats::StatisticsPass all, longs, shorts;
  r.equity_curve.reserve(taken.size());
  double total = 0;
  constexpr size_t kAhead = 4;
  for (size_t n = 0; n < taken.size(); ++n) {
    if (n + kAhead < taken.size()) {
      const char* next = reinterpret_cast<const char*>(out.data() + n + kAhead);
      for (size_t b = 0; b < sizeof(TradeDetail); b += 64) __builtin_prefetch(next + b, 1);
      const char* src = reinterpret_cast<const char*>(&trades.trades[taken[n + kAhead]]);
      for (size_t b = 0; b < sizeof(hd::IntrabarTrade); b += 64) __builtin_prefetch(src + b);
    }
    // The trade two ahead is in by now: its signal bar's minute is asked for.
    if (accepted != nullptr && n + 2 < taken.size()) {
      accepted->fetch_ahead(trades.trades[taken[n + 2]].source_signal_index);
    }
    const size_t pos = taken[n];
    const hd::IntrabarTrade& t = trades.trades[pos];
    out.emplace_back(DetailOf{trades, pos, debug.empty() ? nullptr : debug[pos]});
    all.add(t.profit);
    (t.is_long ? longs : shorts).add(t.profit);
    r.equity_curve.push_back(total += t.profit);
    if (accepted != nullptr) accepted->add(t.source_signal_index);
  }
  r.stats_all = std::move(all).finish();
  r.stats_long = std::move(longs).finish();
  r.stats_short = std::move(shorts).finish();
}

// The kept trades of a split position: its units are resolved on the
// details, as the unit exits change the trades the projection then reads;
// the trades left out are booked in `collector` when there is one.
std::vector<TradeDetail> split_trades(hd::IntrabarTrades&& compact, const IntrabarData& intrabar,
                                      const MultiUnitExitInputs& units,
                                      std::optional<EntryDiagnostics>& collector,
                                      std::optional<std::span<const int64_t>> journal_ids,
                                      std::span<const uint64_t> signal_bars,
                                      const bar_times::BarTimes& times) {
  std::vector<TradeDetail> trades = hd::trade_details_of(std::move(compact));
  // The reverse marks stay with the trade builder: every signal may
  // reverse a unit, where the runs on shared data let only the marked ones.
  resolve_multi_unit_exits(trades, intrabar, units);
  std::vector<stats::ProjectionDrop> drops;
  // The trades taken are moved out: the built list is not read again.
  const std::vector<size_t> taken =
      stats::single_position_picks(trades, collector ? &drops : nullptr, journal_ids);
  std::vector<TradeDetail> kept;
  kept.reserve(taken.size());
  for (const size_t pos : taken) kept.push_back(std::move(trades[pos]));
  if (collector) detail::record_projection_drops(*collector, drops, signal_bars, times);
  return kept;
}

// The trades of a run with intrabar data: every independent trade, its
// units resolved, projected onto a single position; with `diagnostics` the
// entry funnel and the rejection ledger too. `built` is set when the
// independent trades are built. True when the statistics and the equity
// curve were read off the compact trades, as for parent_bar_trades().
bool intrabar_trades(BacktestResult& result, const hd::TradeInputs& trades_in, const RunPlan& plan,
                     const BacktestRequest& request, const detail::SignalSide& side,
                     const TradeSetup& setup, bool diagnostics, Clock::time_point& built) {
  const bool splits = plan.units >= 2;
  const RunColumns& columns = side.columns;
  const EntrySignals& entries = side.entries;
  hd::IndependentTradeInputs in = detail::independent_inputs(trades_in);
  std::vector<bool> reverse_marks;
  if (plan.reverse_signal_mode == ReverseSignalMode::TechnicalFiltered) {
    detail::mark_filtered_reverse_signals(in, reverse_marks);
  }
  std::optional<EntryDiagnostics> collector;
  if (diagnostics) collector = new_entry_diagnostics(side.warmup.effective_start);
  hd::IntrabarTrades compact =
      hd::build_v2_independent_compact_trades(in, collector ? &*collector : nullptr);
  built = Clock::now();
  // The journal's entries are attached to the request after it is compiled.
  const std::optional<std::vector<int64_t>> ids =
      detail::journal_ids(request.journal_candidates.get(), plan.kind);
  const std::optional<std::span<const int64_t>> id_span =
      ids ? std::optional<std::span<const int64_t>>{*ids} : std::nullopt;
  const std::vector<uint64_t> signal_bars =
      collector ? signal_list_bars(entries.signals, ptr(entries.timed)) : std::vector<uint64_t>{};
  const bar_times::BarTimes times = columns.times();
  std::optional<detail::AcceptedSignals> accepted;
  if (splits) {
    result.trades = split_trades(std::move(compact), *side.intrabar,
                                 detail::multi_unit_inputs(trades_in, plan), collector, id_span,
                                 signal_bars, times);
    if (collector) {
      accepted.emplace(signal_bars, times, result.trades.size());
      for (const TradeDetail& t : result.trades) {
        accepted->add(t.source_signal_index.value_or(detail::kNoSource));
      }
    }
  } else {
    std::vector<stats::KeyDrop> drops;
    const std::vector<size_t> taken =
        stats::single_position_picks(compact.keys, collector ? &drops : nullptr, id_span);
    if (collector) accepted.emplace(signal_bars, times, taken.size());
    write_taken(result, compact, taken, accepted ? &*accepted : nullptr);
    if (collector) detail::record_projection_drops(*collector, drops, compact, signal_bars);
  }
  if (collector) {
    result.entry_funnel = entry_funnel(
        *collector, request, side.mode.kind, result.trades.size(),
        condition_miss_labels(request, ptr(setup.filter_groups), setup.candle_filters));
    result.entry_rejections = detail::entry_rejection_ledger(
        std::move(*collector), times, std::move(*accepted).take(), side.start, plan.end_date);
  }
  return !splits;
}

// The debug texts of the trades: the indicator filter's conditions, or for
// the indicator entry kind the conditions its detector judged.
void write_debug_texts(std::span<TradeDetail> trades, const RunPlan& plan,
                       const BacktestRequest& request, const detail::SignalSide& side,
                       const TradeSetup& setup, std::span<const TimeframeEvents1s> mtf_events_1s,
                       std::optional<std::span<const OhlcBar>> bars_1m,
                       const Bars1sSource* source_1s) {
  const RunColumns& columns = side.columns;
  const EntrySignals& entries = side.entries;
  const bool indicator_kind = plan.kind == models::backtest::EntryKind::IndicatorSignal;
  std::optional<IndicatorFilterParts> detector_parts;
  if (indicator_kind && entries.indicator_series) {
    detector_parts = debug_filter_parts(plan, entries.indicator_series->first, columns, bars_1m, {},
                                        source_1s, entries.indicator_series->second);
  }
  const std::vector<uint64_t> signal_bars = signal_list_bars(entries.signals, ptr(entries.timed));
  const std::vector<std::string> card_labels =
      setup.filter_groups
          ? condition_miss_labels(request, ptr(setup.filter_groups), setup.candle_filters)
          : std::vector<std::string>{};
  DebugExplanationInputs explain;
  explain.entry_kind = plan.kind;
  explain.highs = columns.highs;
  explain.lows = columns.lows;
  explain.opens = columns.opens;
  explain.closes = columns.closes;
  explain.datetimes = columns.datetimes;
  explain.signal_bars = signal_bars;
  explain.intrabar = ptr(side.intrabar);
  explain.filter_parts = indicator_kind ? ptr(detector_parts) : setup.indicator_parts.get();
  explain.indicator_ctx = ptr(setup.indicator_ctx);
  explain.mtf_ctx = ptr(side.mtf);
  explain.mtf_events_1s = mtf_events_1s;
  explain.filter_groups = ptr(setup.filter_groups);
  explain.candle_filters = setup.candle_filters;
  explain.card_labels = card_labels;
  write_debug_explanations(trades, explain);
}

// The performance line, written to stderr for every run.
void write_perf_line(size_t bar_count, size_t signal_count, size_t trade_count,
                     Clock::duration convert, Clock::duration indicator_signal,
                     Clock::duration build_trades, Clock::duration post) {
  const std::string perf =
      "[PERF-CALC] bars=" + std::to_string(bar_count) + " signals=" + std::to_string(signal_count) +
      " trades=" + std::to_string(trade_count) + " | convert=" + std::to_string(whole_ms(convert)) +
      "ms indicator+signal=" + std::to_string(whole_ms(indicator_signal)) +
      "ms build_trades=" + std::to_string(whole_ms(build_trades)) +
      "ms post=" + std::to_string(whole_ms(post)) + "ms\n";
  std::fputs(perf.c_str(), stderr);
}

}  // namespace

BacktestResult run_with_plan(const BacktestRunContext& context, const RunPlan& plan,
                             bool diagnostics) {
  const std::span<const OhlcBar> bars = context.bars;
  const BacktestRequest& request = context.request;
  const bool bars_at_timeframe = context.bars_at_timeframe;
  const std::optional<std::span<const OhlcBar>> bars_1m = context.bars_1m;
  const std::optional<std::span<const SessionBoundaryRow>> session_rows = context.session_rows;
  const std::optional<std::span<const OhlcBar>> daily_bars = context.daily_bars;
  const std::optional<std::span<const OhlcBar>> all_bars_1m = context.all_bars_1m;
  const TimeframeBarCache* timeframe_cache = context.timeframe_cache;
  const Bars1sSource* source_1s = context.source_1s;
  // Columns, entry mode, intrabar data, bands and levels, the
  // higher-timeframe context, the warm-up start and the entry signals.
  detail::SignalSide side = detail::signal_side(context, plan, plan.debug, true);
  const RunColumns& columns = side.columns;
  const std::optional<MtfFilterCtx>& mtf = side.mtf;
  WarmupStart& warmup = side.warmup;

  // The higher-timeframe context's second-timed events.
  const std::vector<TimeframeEvents1s> mtf_events_1s =
      mtf ? build_mtf_filter_events_1s(mtf->timeframes, bars_1m, daily_bars, all_bars_1m,
                                       timeframe_cache, source_1s)
          : std::vector<TimeframeEvents1s>{};
  std::vector<IndicatorLine> filter_lines = chart_filter_lines(request, plan, columns, warmup);

  const TradeSetup setup = prepare_trade_setup(
      plan, columns,
      {.bars_1m = bars_1m,
       .session_rows = session_rows,
       .mtf = ptr(mtf),
       .mtf_events_1s = mtf_events_1s,
       .source_1s = source_1s},
      warmup.computed ? std::move(*warmup.computed) : std::vector<ComputedIndicator>{},
      std::move(warmup.columns));
  const Clock::time_point t2 = Clock::now();

  BacktestResult result;
  Clock::time_point t3;
  const hd::TradeInputs trades_in = trade_inputs(plan, columns, side.entries, side.series, setup,
                                                 side.intrabar, side.start, source_1s);
  bool figures_done = false;
  if (!side.intrabar) {
    figures_done = parent_bar_trades(result, trades_in, plan, t3);
  } else {
    figures_done = intrabar_trades(result, trades_in, plan, request, side, setup, diagnostics, t3);
  }

  if (plan.debug) {
    write_debug_texts(result.trades, plan, request, side, setup, mtf_events_1s, bars_1m, source_1s);
  }

  if (!figures_done) detail::fill_trade_statistics(result);
  if (request.multi_unit) {
    result.unit_stats = stats::calc_unit_statistics(result.trades, request.multi_unit->num_units);
  }

  const Clock::time_point t4 = Clock::now();
  const size_t bar_count = bars_at_timeframe ? bars.size() : (bars_1m ? bars_1m->size() : 0);
  write_perf_line(bar_count, side.entries.signals.size(), result.trades.size(), side.convert,
                  t2 - side.mode_read, t3 - t2, t4 - t3);

  // Equity curve, chart series and the remaining members.
  if (!figures_done) result.equity_curve = stats::calc_equity_curve(result.trades);
  fill_chart(result, request, plan, columns, side.series, side.source_1m, std::move(filter_lines),
             ptr(mtf));
  result.pb_trend_turn_coverage = side.entries.pb_coverage;
  result.effective_start = warmup.effective_start;
  result.params = request;
  return result;
}

BacktestResult run_backtest_v2_inner(const BacktestRunContext& context, bool diagnostics) {
  return run_with_plan(context, plan_of(context.request), diagnostics);
}

BacktestResult run_backtest_v2(const BacktestRunContext& context) {
  return run_backtest_v2_inner(context, false);
}

BacktestResult run_with_context(const BacktestRunContext& context) {
  return run_backtest_v2(context);
}

}  // namespace zu225_vavivavu::engine::backtest_v2
