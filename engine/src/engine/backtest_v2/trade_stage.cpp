// The arguments of the trade builders, made one way for every caller.

#include "trade_stage.hpp"

#include <algorithm>
#include <utility>

#include "columns.hpp"
#include "mtf_context.hpp"
#include "signals.hpp"
#include "warmup_start.hpp"
#include "zu225_vavivavu/engine/backtest_v2/multi_unit.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/trade_building.hpp"
#include "zu225_vavivavu/engine/stats.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"

namespace zu225_vavivavu::engine::backtest_v2::detail {

using models::condition_words::IndicatorKind;
using models::condition_words::is_indicator;

namespace {

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view{*s};
}

// The parents' minutes. Where the parents are the 1-minute bars themselves
// (the same bars, or each one of them its own bar at timeframe 1) the
// columns already hold every minute: read once more from the bars they
// would give the same.
std::optional<IntrabarData> intrabar_of(const RunColumns& c, std::span<const OhlcBar> bars_1m,
                                        uint32_t timeframe_minutes) {
  const size_t n = bars_1m.size();
  const bool same_bars = c.bars.data() == bars_1m.data() && c.bars.size() == n;
  // At timeframe 1 the run's bars are a copy of these.
  const bool own_minutes = timeframe_minutes == 1 && !c.bars_at_timeframe &&
                           c.input_bars.data() == bars_1m.data() && c.input_bars.size() == n &&
                           c.bars.size() == n;
  if ((same_bars || own_minutes) && c.minutes_give_labels && c.minutes.size() == n) {
    if (auto own = IntrabarData::of_own_minutes(c.highs, c.lows, c.opens, c.closes, c.minutes,
                                                c.minutes_ascend)) {
      return own;
    }
  }
  return IntrabarData::build(c.bars, bars_1m);
}

}  // namespace

SignalSide signal_side(const BacktestRunContext& context, const RunPlan& plan, bool keep_hl_band,
                       bool labels_on_demand) {
  const std::optional<std::span<const OhlcBar>> bars_1m = context.bars_1m;
  using Clock = std::chrono::steady_clock;
  SignalSide side;
  const Clock::time_point start_mark = Clock::now();
  const bool label_texts = !labels_on_demand || stages_read_labels(plan);
  side.columns = run_columns_of(context.bars, plan.timeframe_minutes, context.bars_at_timeframe,
                                context.precomputed ? &*context.precomputed : nullptr, label_texts);
  side.convert = Clock::now() - start_mark;
  side.mode = {plan.kind, plan.fill, plan.expiry};
  side.mode_read = Clock::now();

  // Intrabar data decides how the trades are built.
  if (plan.intrabar_precision && bars_1m) {
    side.intrabar = intrabar_of(side.columns, *bars_1m, plan.timeframe_minutes);
  }
  side.source_1m = source_1m_bars(side.columns, bars_1m);
  // The breakout detector reads the band once, as it is worked out; only
  // readers after it (debug texts, runs on shared data) need it kept.
  const bool band_in_detector = !keep_hl_band && breaks_hl_band(plan.kind);
  side.series =
      band_in_detector
          ? signal_series_of(plan, side.columns.highs, side.columns.lows, side.source_1m, false)
          : signal_series(plan, side.columns.highs, side.columns.lows, side.source_1m);
  side.mtf = build_mtf_filter_ctx(plan, bars_1m, context.daily_bars, context.all_bars_1m,
                                  context.timeframe_cache);
  const RunColumns& c = side.columns;
  side.warmup = warmup_start_of_columns(plan, {c.highs, c.lows, c.opens, c.closes}, c.volumes,
                                        c.times(), side.source_1m,
                                        side.mtf ? &*side.mtf : nullptr);
  side.start = trade_start(side.warmup.effective_start, plan);

  DetectInputs detect;
  detect.series = &side.series;
  detect.intrabar = side.intrabar ? &*side.intrabar : nullptr;
  detect.trade_start = view(side.start);
  detect.source_1m = side.source_1m;
  detect.bars_1m = bars_1m;
  detect.source_1s = context.source_1s;
  detect.mtf = side.mtf ? &*side.mtf : nullptr;
  detect.band_from_bars = band_in_detector;
  detect.journal_candidates = context.request.journal_candidates.get();
  side.entries = detect_entry_signals(plan, side.columns, detect);
  return side;
}

bool stages_read_labels(const RunPlan& plan) {
  using models::backtest::EntryKind;
  // The filter and the groups (whose conditions are the filter's) judge a bar
  // by its index. What still reads the labels: the VWAP and the opening range
  // find their sessions and dates in them, the PB-trend events are timed by
  // them, and the filter's lines, the chart's and the higher timeframes',
  // are drawn over them.
  if (plan.indicator_filters) {
    const auto& conditions = plan.indicator_filters->conditions;
    if (!conditions.empty() && plan.include_chart) return true;
    const uint32_t own = plan.timeframe_minutes;
    if (std::any_of(conditions.begin(), conditions.end(), [own](const auto& c) {
          return is_indicator(c.indicator, IndicatorKind::Vwap) || is_indicator(c.indicator, IndicatorKind::Ir) ||
                 is_indicator(c.indicator, IndicatorKind::PbTrend) ||
                 (c.timeframe && *c.timeframe != own);
        })) {
      return true;
    }
  }
  if (plan.kind == EntryKind::IrBreakout || plan.kind == EntryKind::IndicatorSignal) return true;
  // The opening-range pullback's chart draws the range over the labels.
  if (plan.kind == EntryKind::IrPullback && plan.include_chart) return true;
  return plan.debug;
}

hd::CompactTrades grouped_compact_trades(const hd::TradeInputs& in, bool trade_texts) {
  hd::CompactTrades out;
  grouped_compact_trades(in, trade_texts, out);
  return out;
}

hd::SinglePositionInputs single_position_inputs(const hd::TradeInputs& in, bool trade_texts) {
  hd::SinglePositionInputs b;
  static_cast<hd::TradeInputs&>(b) = in;
  b.trade_texts = trade_texts;
  return b;
}

void grouped_compact_trades(const hd::TradeInputs& in, bool trade_texts, hd::CompactTrades& out) {
  hd::build_compact_trades_grouped(single_position_inputs(in, trade_texts), out);
}

std::vector<TradeDetail> grouped_trades(const hd::TradeInputs& in) {
  return hd::build_trades_from_signals_grouped(single_position_inputs(in, true)).trades;
}

MultiUnitExitInputs multi_unit_inputs(const hd::TradeInputs& in, const RunPlan& plan) {
  MultiUnitExitInputs x;
  static_cast<hd::TradeInputs&>(x) = in;
  x.exit_hl_band_length = plan.exit_hl_band_length;
  x.unset_is_off = plan.multi_unit_unset_is_off;
  return x;
}

hd::IndependentTradeInputs independent_inputs(const hd::TradeInputs& in) {
  hd::IndependentTradeInputs x;
  static_cast<hd::TradeInputs&>(x) = in;
  return x;
}

void mark_filtered_reverse_signals(hd::IndependentTradeInputs& in, std::vector<bool>& marks) {
  // Only a signal that passes the technical filters may reverse a trade.
  marks.assign(in.signals.size(), false);
  in.pass_marks = hd::PassMarkMode::collect_pass_marks(marks);
  (void)hd::build_v2_independent_trades_inner(in, nullptr);
  in.pass_marks = hd::PassMarkMode::screen_reverse(marks);
}

std::optional<std::vector<int64_t>> journal_ids(const JournalEntries* candidates,
                                                models::backtest::EntryKind kind) {
  if (kind != models::backtest::EntryKind::JournalEntries || candidates == nullptr) {
    return std::nullopt;
  }
  std::vector<int64_t> ids;
  ids.reserve(candidates->size());
  for (const auto& c : *candidates) ids.push_back(c.row_id);
  return ids;
}

namespace {

// `side(trade)` is 1 for a long trade, -1 for a short one, 0 for neither.
template <class Trade, class Side>
void fill_statistics(BacktestResult& r, std::span<const Trade> trades, Side&& side) {
  stats::StatisticsPass all, longs, shorts;
  for (const Trade& t : trades) {
    all.add(t.profit);
    const int s = side(t);
    if (s > 0) longs.add(t.profit);
    if (s < 0) shorts.add(t.profit);
  }
  r.stats_all = std::move(all).finish();
  r.stats_long = std::move(longs).finish();
  r.stats_short = std::move(shorts).finish();
}

}  // namespace

void fill_trade_statistics(BacktestResult& r) {
  fill_statistics(r, std::span<const TradeDetail>(r.trades), [](const TradeDetail& t) {
    return t.direction == "long" ? 1 : t.direction == "short" ? -1 : 0;
  });
}

void fill_figures_of_compact(BacktestResult& r, std::span<const hd::CompactTrade> trades) {
  const size_t n = trades.size();
  stats::StatisticsPass all, longs, shorts;
  r.equity_curve.reserve(n);
  // The trades are cold by now and read for two members each: the line of
  // each is fetched well ahead, as the stream of whole records is not.
  constexpr size_t kAhead = 16;
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) {
      __builtin_prefetch(&trades[i + kAhead].profit);
      __builtin_prefetch(&trades[i + kAhead].is_long);
    }
    const hd::CompactTrade& t = trades[i];
    all.add(t.profit);
    (t.is_long ? longs : shorts).add(t.profit);
    r.equity_curve.push_back(total += t.profit);
  }
  r.stats_all = std::move(all).finish();
  r.stats_long = std::move(longs).finish();
  r.stats_short = std::move(shorts).finish();
}

}  // namespace zu225_vavivavu::engine::backtest_v2::detail
