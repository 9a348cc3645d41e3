// The arguments of the trade builders, made one way for every caller.

#include "trade_stage.hpp"

#include "zu225_vavivavu/engine/signal/hlband_detector/trade_building.hpp"
#include "zu225_vavivavu/engine/stats.hpp"

namespace zu225_vavivavu::engine::backtest_v2::detail {

namespace hd = signal::hlband_detector;

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view{*s};
}

}  // namespace

SignalSide signal_side(std::span<const OhlcBar> bars, const BacktestRequest& request,
                       bool bars_at_timeframe, std::optional<std::span<const OhlcBar>> bars_1m,
                       const PrecomputedColumns* precomputed,
                       std::optional<std::span<const OhlcBar>> daily_bars,
                       std::optional<std::span<const OhlcBar>> all_bars_1m,
                       const TimeframeBarCache* timeframe_cache, const Bars1sSource* source_1s,
                       bool keep_hl_band) {
  using Clock = std::chrono::steady_clock;
  SignalSide side;
  const Clock::time_point start_mark = Clock::now();
  side.columns = make_run_columns(bars, request.timeframe_minutes, bars_at_timeframe, precomputed);
  side.convert = Clock::now() - start_mark;
  side.mode = entry_mode(request);
  side.mode_read = Clock::now();

  // Intrabar data decides how the trades are built.
  if (request.intrabar_precision.value_or(true) && bars_1m) {
    side.intrabar = IntrabarData::build(side.columns.bars, *bars_1m);
  }
  side.source_1m = source_1m_bars(side.columns, bars_1m);
  // The breakout detector reads the band once, as it is worked out; only
  // readers after it (debug texts, runs on shared data) need it kept.
  const bool band_in_detector = !keep_hl_band && breaks_hl_band(side.mode.kind);
  side.series = band_in_detector ? signal_series_of(request, side.mode.kind, side.columns.highs,
                                                    side.columns.lows, side.source_1m, false)
                                 : signal_series(request, side.mode.kind, side.columns.highs,
                                                 side.columns.lows, side.source_1m);
  side.mtf = build_mtf_filter_ctx(request, bars_1m, daily_bars, all_bars_1m, timeframe_cache);
  const RunColumns& c = side.columns;
  side.warmup =
      warmup_start_of_columns(request, side.mode.kind, c.closes, c.highs, c.lows, c.volumes,
                              c.datetimes, side.source_1m, side.mtf ? &*side.mtf : nullptr);
  side.start = trade_start(side.warmup.effective_start, request);

  DetectInputs detect;
  detect.series = &side.series;
  detect.intrabar = side.intrabar ? &*side.intrabar : nullptr;
  detect.trade_start = view(side.start);
  detect.source_1m = side.source_1m;
  detect.bars_1m = bars_1m;
  detect.source_1s = source_1s;
  detect.mtf = side.mtf ? &*side.mtf : nullptr;
  detect.band_from_bars = band_in_detector;
  side.entries = detect_entry_signals(request, side.mode, side.columns, detect);
  return side;
}

bool splits_positions(const BacktestRequest& request) {
  return request.multi_unit && request.multi_unit->num_units >= 2;
}

hd::CompactTrades grouped_compact_trades(const TradeStage& stage) {
  hd::TradeBuildInputs b;
  b.signals = stage.signals;
  b.highs = stage.highs;
  b.lows = stage.lows;
  b.opens = stage.opens;
  b.closes = stage.closes;
  b.datetimes = stage.datetimes;
  b.datetime_i = stage.bar_minutes;
  b.datetime_i_ascending = stage.bar_minutes_ascending;
  b.datetime_i_gives_labels = stage.bar_minutes_give_labels;
  b.trade_texts = stage.trade_texts;
  b.params = stage.exit_params;
  b.entry_signal_code = stage.mode.kind;
  b.entry_execution = stage.mode.execution;
  b.expiry_bars = stage.mode.expiry;
  b.sessions = stage.sessions;
  b.debug = stage.debug;
  b.debug_trade_index = stage.debug_trade_index;
  b.ir_end = view(stage.ir_end);
  b.entry_band_columns = stage.hl_band;
  b.entry_time_filter = stage.entry_time_filter;
  b.trade_direction = view(stage.trade_direction);
  b.start_date = view(stage.start);
  b.end_date = view(stage.end_date);
  b.indicator_filter = stage.indicator_ctx;
  b.mtf_filter = stage.mtf_ctx;
  b.candle_filters = stage.candle_filters;
  b.candle_logic_is_or = stage.candle_filter_or;
  b.exit_band = stage.exit_band;
  b.reverse_level_from_prev_bar = stage.candle_break_reverse;
  b.use_reverse_signal = stage.use_reverse_signal;
  b.holiday_filter = stage.holiday_filter;
  b.weekday_filter = stage.weekday_filter;
  // No limit is put on the number of trades, so the builder's flag stays
  // down and the result carries no warning.
  return hd::build_compact_trades_grouped(b, stage.filter_groups, stage.us_holiday_filter);
}

std::vector<TradeDetail> grouped_trades(const TradeStage& stage) {
  return hd::trade_details_of(grouped_compact_trades(stage));
}

MultiUnitExitInputs multi_unit_inputs(const TradeStage& stage) {
  MultiUnitExitInputs x;
  x.exit_params = stage.exit_params;
  x.signals = stage.signals;
  x.highs = stage.highs;
  x.lows = stage.lows;
  x.opens = stage.opens;
  x.closes = stage.closes;
  x.datetimes = stage.datetimes;
  x.use_reverse_signal = stage.use_reverse_signal;
  x.exit_hl_band_length = stage.exit_hl_band_length;
  x.exit_band = stage.exit_band;
  x.sessions = stage.sessions;
  x.source_1s = stage.source_1s;
  x.entry_signal = stage.mode.kind;
  x.entry_execution = stage.mode.execution;
  x.candle_break_reverse = stage.candle_break_reverse;
  x.ir_end = stage.ir_end;
  x.unset_is_off = stage.multi_unit_unset_is_off;
  return x;
}

hd::IndependentTradeInputs independent_inputs(const TradeStage& stage,
                                              const IntrabarData& intrabar) {
  hd::IndependentTradeInputs x;
  x.signals = stage.signals;
  x.timed_entries = stage.timed;
  x.journal_entries = stage.located;
  x.highs = stage.highs;
  x.lows = stage.lows;
  x.opens = stage.opens;
  x.closes = stage.closes;
  x.datetimes = stage.datetimes;
  x.exit_params = stage.exit_params;
  x.intrabar = &intrabar;
  x.entry_signal = stage.mode.kind;
  x.entry_execution = stage.mode.execution;
  x.entry_expiry = stage.mode.expiry;
  x.time_filter = stage.entry_time_filter;
  x.trade_direction = stage.trade_direction;
  x.start_date = stage.start;
  x.end_date = stage.end_date;
  x.gate.indicator_filter = stage.indicator_ctx;
  x.gate.mtf_filter = stage.mtf_ctx;
  x.gate.events_1s = stage.mtf_events_1s;
  x.gate.candle_filters = stage.candle_filters;
  x.gate.candle_logic_is_or = stage.candle_filter_or;
  x.gate.filter_groups = stage.filter_groups;
  x.exit_band = stage.exit_band;
  x.ir_end = stage.ir_end;
  x.use_reverse_signal = stage.use_reverse_signal;
  x.candle_break_reverse = stage.candle_break_reverse;
  x.mintick = stage.mintick;
  x.sessions = stage.sessions;
  x.debug = stage.debug;
  x.debug_trade_index = stage.debug_trade_index;
  x.debug_band_values = stage.hl_band;
  x.holiday_filter = stage.holiday_filter;
  x.us_holiday_filter = stage.us_holiday_filter;
  x.weekday_filter = stage.weekday_filter;
  x.bars_1s = stage.source_1s;
  return x;
}

void mark_filtered_reverse_signals(hd::IndependentTradeInputs& in, std::vector<bool>& marks) {
  // Only a signal that passes the technical filters may reverse a trade.
  marks.assign(in.signals.size(), false);
  in.pass_marks = hd::PassMarkMode::collect_pass_marks(marks);
  (void)hd::build_v2_independent_trades_inner(in, nullptr);
  in.pass_marks = hd::PassMarkMode::screen_reverse(marks);
}

std::optional<std::vector<int64_t>> journal_ids(const BacktestRequest& request, uint8_t kind) {
  if (kind != kEntryJournal || !request.journal_candidates) return std::nullopt;
  std::vector<int64_t> ids;
  ids.reserve(request.journal_candidates->size());
  for (const auto& c : *request.journal_candidates) ids.push_back(c.row_id);
  return ids;
}

namespace {

// `side(trade)` is 1 for a long trade, -1 for a short one, 0 for neither.
template <class Trade, class Side>
void fill_statistics(BacktestResult& r, std::span<const Trade> trades, Side&& side) {
  std::vector<double> all, longs, shorts;
  all.reserve(trades.size());
  for (const Trade& t : trades) {
    all.push_back(t.profit);
    const int s = side(t);
    if (s > 0) longs.push_back(t.profit);
    if (s < 0) shorts.push_back(t.profit);
  }
  r.stats_all = stats::calc_statistics_from_profits(all);
  r.stats_long = stats::calc_statistics_from_profits(longs);
  r.stats_short = stats::calc_statistics_from_profits(shorts);
}

}  // namespace

void fill_trade_statistics(BacktestResult& r) {
  fill_statistics(r, std::span<const TradeDetail>(r.trades), [](const TradeDetail& t) {
    return t.direction == "long" ? 1 : t.direction == "short" ? -1 : 0;
  });
}

void fill_figures_of_compact(BacktestResult& r, std::span<const hd::CompactTrade> trades) {
  fill_statistics(r, trades, [](const hd::CompactTrade& t) { return t.is_long ? 1 : -1; });
  r.equity_curve.reserve(trades.size());
  double total = 0;
  for (const hd::CompactTrade& t : trades) r.equity_curve.push_back(total += t.profit);
}

}  // namespace zu225_vavivavu::engine::backtest_v2::detail
