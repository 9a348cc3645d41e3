/*
 * Checks what the backtest reports about its entries: why each signal was rejected, how the counts
 * add up, and the text that explains a trade. A hand-built morning of bars is run through the real
 * trade builder, its trades are then cut to a single position, and the collector filled on the way
 * is turned into a funnel of counts and a ledger of rows per day. Other cases fill the collector,
 * drops or trades directly to reach edge cases, and the last one runs the whole engine on fixture
 * bars. The order matters where the stages are called by hand: drops must be recorded before the
 * funnel and the ledger are read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/backtest_v2/diagnostics.hpp"
#include "engine/backtest_v2/trade_inputs.hpp"
#include "fixtures.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/signal/hlband_detector/independent_trades.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

namespace ct = platform::civil_time;
using intrabar::datetime_to_i64;
using models::backtest::DropReason;
using models::backtest::EntryFill;
using models::backtest::EntryKind;
using models::backtest::FilterGroupDef;
using models::backtest::JudgedBar;
using models::backtest::RejectionRow;
using models::backtest::RejectStage;
using models::backtest::TradeDebugInfo;
using signal::SignalDirection;
using signal::hlband_detector::IndependentTradeInputs;

struct Ohlc {
  double o, h, l, c;
};

// One morning of 2024-11-06 from 09:00 in 5-minute parent bars, each of five
// 1-minute bars (padded flat at the last close).
struct Market {
  // `ib` holds the 1-minute columns, the vectors below hold one entry per parent bar, and
  // `ib.bar_ranges` ties the two together by parent index. The columns stay in step only if bars
  // are added through `parent`.
  IntrabarData ib;
  std::vector<double> highs, lows, opens, closes;
  std::vector<std::string> datetimes;
  // The clock in minutes of the day, moved on by each minute bar and never reset, so bars come out
  // in time order without gaps. It starts at 540, which is 09:00.
  int next_minute = 9 * 60;

  // Splits a minute of the day into hour and minute: 555 gives 9 and 15, so "2024-11-06 09:15".
  // Both are zero-padded, which keeps the labels of one width and their text order equal to their
  // time order.
  static std::string text(int minute_of_day) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-11-06 %02d:%02d", minute_of_day / 60, minute_of_day % 60);
    return buf;
  }
  // Adds one parent bar and its minutes. The list is taken by value because padding changes it; an
  // empty list becomes five flat minutes at 30000, and one price such as {30000, 30010, 30000,
  // 30010} is followed by four minutes at 30010.
  void parent(std::vector<Ohlc> minutes) {
    while (minutes.size() < 5) {
      const double c = minutes.empty() ? 30000 : minutes.back().c;
      minutes.push_back({c, c, c, c});
    }
    // Taken before the minutes are appended, so that the range written below covers just this
    // bar's minutes.
    const size_t start = ib.opens.size();
    // The parent's label is its opening minute, so it has to be read before the loop advances the
    // clock.
    datetimes.push_back(text(next_minute));
    double h = minutes.front().h, l = minutes.front().l;
    for (const Ohlc& m : minutes) {
      const std::string t = text(next_minute++);
      ib.opens.push_back(m.o);
      ib.highs.push_back(m.h);
      ib.lows.push_back(m.l);
      ib.closes.push_back(m.c);
      ib.datetime_i.push_back(datetime_to_i64(t));
      h = std::max(h, m.h);
      l = std::min(l, m.l);
    }
    // A half-open range: the second parent bar covers minutes 5 up to but not including 10.
    ib.bar_ranges.emplace_back(start, ib.opens.size());
    opens.push_back(minutes.front().o);
    highs.push_back(h);
    lows.push_back(l);
    closes.push_back(minutes.back().c);
  }
  void flat(int count, double price = 30000) {
    for (int i = 0; i < count; ++i) parent({{price, price, price, price}});
  }
};

// Only the bar and the direction differ between signals. The price fields are the same for all,
// 30000 with a range of 10 either side, so a test's outcome turns on where a signal sits and which
// way it points.
EntrySignal signal_at(uint64_t bar, SignalDirection d) {
  EntrySignal s;
  s.signal_bar_index = bar;
  s.direction = d;
  s.trigger_price = 30000;
  s.break_level = 30000;
  s.signal_bar_high = 30010;
  s.signal_bar_low = 29990;
  return s;
}

const std::string kRsi = fixtures::condition("rsi", R"({"period1":14})", "above_value");

// Builds a request with the RSI condition at a threshold of 50, plus optional extra JSON members,
// which are joined with a comma and so must not bring their own.
BacktestRequest rsi_request(const std::string& extra = "") {
  std::string filters = fixtures::filters({kRsi});
  // The condition's threshold.
  filters.replace(filters.find(R"("condition")"), 0, R"("threshold":50,)");
  return fixtures::request(filters + (extra.empty() ? "" : "," + extra));
}

// A strategy's run on the morning: a short-side ban, an RSI filter that
// fails on bar 0 only and "the bar before was bullish", with next-open
// entries judged at the close of their signal bars.
struct MorningRun {
  Market market;
  std::vector<EntrySignal> signals;
  signal::hlband_detector::TradeExitParams params;
  std::vector<IndicatorCondition> conditions;
  std::vector<ComputedIndicator> computed;
  // Counted back from the signal bar under next-open entry. A signal on bar 4 looks at bar 3,
  // which is bullish, and passes; a signal on bar 2 looks at the flat bar 1 and fails.
  std::vector<CandleFilterDef> candles{{.bars_ago = 1, .bullish = true}};
  IndicatorFilterCtx ctx;
  IndependentTradeInputs in;

  // Lays out eight bars, 0 to 7, from 09:00 to 09:35. The market must be complete before the
  // columns are handed to `ctx` and `in` further down.
  explicit MorningRun(EntryFill execution) {
    market.flat(3);
    market.parent({{30000, 30010, 30000, 30010}});  // bar 3, the one bullish bar
    market.flat(2, 30010);
    // An entry at bar 5's open of 30010 with a target of 20 needs 30030, and this bar's high of
    // 30050 reaches it.
    market.parent({{30010, 30050, 30010, 30050}});  // bar 6 reaches the targets
    market.flat(1, 30050);
    params.mintick = 5;
    params.target_profit = 20;
    conditions = rsi_request().indicator_filters->conditions;
    ComputedIndicator rsi;
    // The indicator values are set by hand, one per parent bar, so the filter's verdict does not
    // depend on the prices: 90 passes the threshold of 50, and the 10 on bar 0 fails it.
    rsi.values.assign(market.closes.size(), 90.0);
    rsi.values[0] = 10.0;
    computed.push_back(rsi);
    ctx.conditions = conditions;
    ctx.logic = "and";
    ctx.computed = computed;
    ctx.closes = market.closes;
    ctx.highs = market.highs;
    ctx.lows = market.lows;
    ctx.bar_index_by_datetime = indicators::filter::bar_index_by_datetime_of(market.datetimes);

    in.highs = market.highs;
    in.lows = market.lows;
    in.opens = market.opens;
    in.closes = market.closes;
    in.datetimes = market.datetimes;
    in.exit_params = &params;
    in.intrabar = &market.ib;
    in.entry_signal = EntryKind::HlbandBreakout;
    in.entry_execution = execution;
    in.mintick = 5;
    // Makes a short signal fail at the trade-direction stage, while long ones go on to the
    // filters.
    in.side = models::backtest::TradeSide::LongOnly;
    in.gate.indicator_filter = &ctx;
    in.gate.candle_filters = candles;
  }
  // Runs the builder over the current `signals` and lets it record rejections in `diag`. The
  // signals are handed over here and not in the constructor because tests fill them after
  // construction.
  std::vector<TradeDetail> build(EntryDiagnostics& diag) {
    in.signals = signals;
    return signal::hlband_detector::build_v2_independent_trades_inner(in, &diag);
  }
};

// Finds the first row of a stage, in day and then row order, or null when there is none. The
// pointer refers into `ledger`, so it is good only as long as that ledger lives unchanged.
const RejectionRow* row_of(const EntryRejectionLedger& ledger, RejectStage stage) {
  for (const auto& day : ledger.days) {
    for (const auto& row : day.rows) {
      if (row.stage == stage) return &row;
    }
  }
  return nullptr;
}

// The collector's start comes from the requested day alone: without a start, or with just an
// effective one, it stays unset. A requested 2024-11-06 becomes that day's midnight packed as
// year, month, day, hour and minute, 202411060000.
TEST(EntryDiagnostics, CollectorStartsAtTheRequestedDay) {
  EXPECT_FALSE(new_entry_diagnostics(std::nullopt).requested_start_minute);
  EffectiveStart start;
  start.effective_start = "2024-11-08";
  EXPECT_FALSE(new_entry_diagnostics(start).requested_start_minute);
  start.requested_start = "2024-11-06";
  EXPECT_EQ(new_entry_diagnostics(start).requested_start_minute, 202411060000);
}

TEST(EntryDiagnostics, LedgerOfARunJudgesEachStageAtItsTime) {
  MorningRun run(EntryFill::NextOpen);
  // One signal for each outcome. Bar 0 fails the RSI, the short on bar 1 fails the direction, bar
  // 2 has no bullish bar before it, and the two longs on bar 4 pass every filter but compete for
  // one position.
  run.signals = {signal_at(0, SignalDirection::Long), signal_at(1, SignalDirection::Short),
                 signal_at(2, SignalDirection::Long), signal_at(4, SignalDirection::Long),
                 signal_at(4, SignalDirection::Long)};
  EntryDiagnostics diag = new_entry_diagnostics(std::nullopt);
  const std::vector<TradeDetail> built = run.build(diag);
  // Both signals on bar 4 give a trade here, since trades are built independently of each other.
  // The single-position rule acts only in the projection that follows, which keeps the first and
  // returns the second in `drops`.
  ASSERT_EQ(built.size(), 2u);

  std::vector<ProjectionDrop> drops;
  const std::vector<TradeDetail> trades =
      stats::project_single_position_trades_inner(built, &drops, std::nullopt);
  ASSERT_EQ(trades.size(), 1u);
  const std::vector<uint64_t> bars = signal_list_bars(run.signals, nullptr);
  // The builder cannot know of drops made by the later projection, so they are added to the
  // collector here. Without this step the funnel's single-position count and the ledger's last row
  // would be missing.
  record_projection_drops(diag, drops, bars, run.market.datetimes);

  const BacktestRequest request = rsi_request();
  const EntryFunnel funnel = entry_funnel(diag, request, EntryKind::HlbandBreakout, trades.size(),
                                          condition_miss_labels(request, nullptr, run.candles));
  // The counts balance: 5 signals are 1 indicator, 1 direction, 1 candle and 1 single-position
  // rejection plus 1 final trade.
  EXPECT_EQ(funnel.signals_detected, 5u);
  EXPECT_EQ(funnel.rejected_indicator, 1u);
  EXPECT_EQ(funnel.excluded_trade_direction, 1u);
  EXPECT_EQ(funnel.rejected_candle, 1u);
  EXPECT_EQ(funnel.rejected_single_position, 1u);
  EXPECT_EQ(funnel.trades_final, 1u);
  // The short ban was applied to a signal already detected and counted, so the funnel must not say
  // that detection filtered by direction.
  EXPECT_FALSE(funnel.direction_applied_at_detection);
  ASSERT_EQ(funnel.indicator_condition_misses.size(), 1u);
  EXPECT_EQ(funnel.indicator_condition_misses[0].label, "①RSI(14) 短期RSI > 50");
  EXPECT_EQ(funnel.indicator_condition_misses[0].misses, 1u);

  const EntryRejectionLedger ledger =
      entry_rejection_ledger(diag, run.market.datetimes, trades, bars, "2024-11-06", "2024-11-06");
  ASSERT_EQ(ledger.days.size(), 1u);
  EXPECT_EQ(ledger.days[0].date, "2024-11-06");
  std::vector<RejectStage> stages;
  for (const auto& row : ledger.days[0].rows) stages.push_back(row.stage);
  EXPECT_EQ(stages, (std::vector<RejectStage>{RejectStage::Indicator, RejectStage::TradeDirection,
                                              RejectStage::Candle, RejectStage::SinglePosition}));
  // Bar 0 has no bar before it: its own time is shown.
  const RejectionRow* indicator = row_of(ledger, RejectStage::Indicator);
  EXPECT_EQ(indicator->signal_datetime, "2024-11-06 09:00");
  EXPECT_EQ(indicator->judged_datetime, "2024-11-06 09:00");
  // Failed conditions are given as zero-based positions in the condition list, so 0 is the RSI,
  // which the label shows as ①.
  EXPECT_EQ(indicator->failed_conditions, (std::vector<uint16_t>{0}));
  const RejectionRow* direction = row_of(ledger, RejectStage::TradeDirection);
  EXPECT_EQ(direction->direction, "short");
  // The signal is on bar 1, so its next-open entry is bar 2, and the direction check carries that
  // entry bar's time, 09:10.
  EXPECT_EQ(direction->judged_datetime, "2024-11-06 09:10");
  // Judged at the close of the signal bar, one bar before the entry.
  const RejectionRow* candle = row_of(ledger, RejectStage::Candle);
  EXPECT_EQ(candle->entry_datetime, "2024-11-06 09:15");
  EXPECT_EQ(candle->judged_datetime, "2024-11-06 09:14");
  const RejectionRow* single = row_of(ledger, RejectStage::SinglePosition);
  EXPECT_EQ(single->signal_datetime, "2024-11-06 09:20");
  EXPECT_EQ(single->entry_datetime, "2024-11-06 09:25");
  // The single-position rule is no filter judged on a bar, so the row has no judged time and
  // carries a drop reason instead.
  EXPECT_FALSE(single->judged_datetime);
  EXPECT_EQ(single->drop_reason, DropReason::DuplicateParentSide);

  ASSERT_EQ(ledger.accepted.size(), 1u);
  // The index points into the signal list, not the bars: signal 3 is the first of the two on bar
  // 4, hence 09:20.
  EXPECT_EQ(ledger.accepted[0].source_signal_index, 3u);
  EXPECT_EQ(ledger.accepted[0].signal_datetime, "2024-11-06 09:20");
  EXPECT_EQ(ledger.start_date, "2024-11-06");
  EXPECT_EQ(ledger.total_rows, 4u);
  EXPECT_FALSE(ledger.truncated);

  // An entry on its signal bar's open is judged there: the entry time shows.
  MorningRun open(EntryFill::CurrentOpen);
  // Bar 2 again fails the candle filter, as the bars before it are all flat, so no trade is built
  // and the row can be compared with the next-open one above.
  open.signals = {signal_at(2, SignalDirection::Long)};
  EntryDiagnostics at_open;
  EXPECT_TRUE(open.build(at_open).empty());
  const EntryRejectionLedger open_ledger =
      entry_rejection_ledger(at_open, open.market.datetimes, {}, {}, std::nullopt, std::nullopt);
  const RejectionRow* on_entry = row_of(open_ledger, RejectStage::Candle);
  ASSERT_NE(on_entry, nullptr);
  EXPECT_EQ(on_entry->judged_datetime, on_entry->entry_datetime);
  EXPECT_TRUE(on_entry->judged_datetime.has_value());
}

// Rows recorded by hand for what a small run does not show.
TEST(EntryDiagnostics, LedgerRowsByHand) {
  const std::vector<std::string> datetimes{"2024-01-04 09:00", "2024-01-04 09:05",
                                           "2024-01-05 09:00", "2024-01-05 09:05"};
  EntryDiagnostics diag;
  // A filter-group row judged on an earlier bar than its entry.
  diag.begin_signal(2, true);
  diag.set_entry(3, "2024-01-05 09:05");
  // The packed minute is deliberately in another month than bar 2, so the check below proves that
  // the judged time is written from this minute and not from the bar's label.
  diag.judged = JudgedBar{2, 202403050907};
  // One flag per condition, true for passed. {true, false} is therefore reported as failed
  // condition 1.
  diag.reject_filter_group(std::vector<bool>{true, false});
  // A higher-timeframe row judged on its entry bar.
  diag.begin_signal(3, false);
  diag.set_entry(3, "2024-01-05 09:06");
  diag.judged = JudgedBar{3, 202401050906};
  diag.reject(RejectStage::Mtf);
  // An indicator row without a judged bar reads the bar before its entry bar.
  diag.begin_signal(0, true);
  diag.set_entry(1, "2024-01-04 09:05");
  diag.reject(RejectStage::Indicator);
  // An expiry has no judged time; a signal beyond the bars keeps its own text.
  diag.begin_signal(9, true);
  diag.set_signal_datetime("2024-01-04 10:00");
  diag.reject(RejectStage::EntryExpiry);
  // Neither a bar nor a text: left out, but counted.
  diag.begin_signal(10, true);
  diag.reject(RejectStage::DataEnd);
  // Out of the bars with no bar index: no judged time.
  diag.begin_signal(1, true);
  // Entry bar 7 is beyond the four bars, so stepping back one bar finds no label to show, unlike
  // the indicator row for bar 1 above.
  diag.set_entry(7, "2024-01-04 09:10");
  diag.reject(RejectStage::Indicator);

  const EntryRejectionLedger ledger =
      entry_rejection_ledger(diag, datetimes, {}, {}, std::nullopt, "2024-01-05");
  // Days come out in date order although the first rows recorded belong to the later day. Within a
  // day the rows keep the order of recording: signals 0, 9 and 1.
  ASSERT_EQ(ledger.days.size(), 2u);
  EXPECT_EQ(ledger.days[0].date, "2024-01-04");
  EXPECT_EQ(ledger.days[1].date, "2024-01-05");
  ASSERT_EQ(ledger.days[0].rows.size(), 3u);
  EXPECT_EQ(ledger.days[0].rows[0].judged_datetime, "2024-01-04 09:00");
  EXPECT_EQ(ledger.days[0].rows[1].signal_datetime, "2024-01-04 10:00");
  EXPECT_FALSE(ledger.days[0].rows[1].judged_datetime);
  EXPECT_EQ(ledger.days[0].rows[2].judged_datetime, std::nullopt);
  ASSERT_EQ(ledger.days[1].rows.size(), 2u);
  EXPECT_EQ(ledger.days[1].rows[0].judged_datetime, "2024-03-05 09:07");
  EXPECT_EQ(ledger.days[1].rows[0].failed_conditions, (std::vector<uint16_t>{1}));
  EXPECT_EQ(ledger.days[1].rows[1].judged_datetime, "2024-01-05 09:06");
  EXPECT_EQ(ledger.days[1].rows[1].direction, "short");
  // Six rejections were recorded and five rows are listed, three and two. The difference is the
  // signal on bar 10, which has no time to file it under.
  EXPECT_EQ(ledger.total_rows, 6u);
  EXPECT_EQ(ledger.end_date, "2024-01-05");
  EXPECT_FALSE(ledger.start_date);
}

// The accepted signals are written from the bars' labels or from their
// packed minutes alike; a trade whose signal has no bar of the run is left out.
TEST(EntryDiagnostics, AcceptedSignalsOfTradesWithABarOfTheRun) {
  const std::vector<std::string> labels{"2024-01-04 09:00", "2024-01-04 09:05", "2024-01-05 09:00"};
  std::vector<int64_t> minutes;
  for (const std::string& l : labels) minutes.push_back(datetime_to_i64(l));
  // Signal 0 on bar 2, signal 1 beyond the bars, signal 2 on bar 0 and
  // signal 3 on bar 1, the same day: each label is whole whichever day the
  // one before it was on.
  const std::vector<uint64_t> signal_bars{2, 3, 0, 1};
  // Each entry is one trade's signal index. The second has no source, signal 1 sits on bar 3 of a
  // three-bar run, and 7 is beyond the signal list, so those three are left out; signal 0 appears
  // twice and is listed twice, in trade order.
  const std::vector<uint64_t> sources{0, detail::kNoSource, 1, 7, 2, 3, 0};
  for (const bar_times::BarTimes& times :
       {bar_times::BarTimes::of_labels(labels), bar_times::BarTimes::of_minutes(minutes)}) {
    const std::vector<models::backtest::AcceptedSignalRef> accepted =
        detail::accepted_signals(sources, signal_bars, times);
    ASSERT_EQ(accepted.size(), 4u);
    EXPECT_EQ(accepted[0].source_signal_index, 0u);
    EXPECT_EQ(accepted[0].signal_datetime, "2024-01-05 09:00");
    EXPECT_EQ(accepted[1].source_signal_index, 2u);
    EXPECT_EQ(accepted[1].signal_datetime, "2024-01-04 09:00");
    EXPECT_EQ(accepted[2].source_signal_index, 3u);
    EXPECT_EQ(accepted[2].signal_datetime, "2024-01-04 09:05");
    EXPECT_EQ(accepted[3].source_signal_index, 0u);
    EXPECT_EQ(accepted[3].signal_datetime, "2024-01-05 09:00");
  }
  // With no signal bars every index is beyond the list, so nothing is accepted.
  EXPECT_TRUE(
      detail::accepted_signals(sources, {}, bar_times::BarTimes::of_labels(labels)).empty());
}

// A drop is traced to its signal bar in steps: through its source index, else through the position
// of its entry bar's label, else bar 0. Here source 1 gives bar 2, source 5 falls back to 09:05 at
// position 1, and the last drop has neither.
TEST(EntryDiagnostics, ProjectionDropsFindTheirSignalBar) {
  const std::vector<std::string> datetimes{"2024-01-04 09:00", "2024-01-04 09:05",
                                           "2024-01-04 09:10"};
  const std::vector<uint64_t> bars{1, 2};
  std::vector<ProjectionDrop> drops(3);
  drops[0].source_signal_index = 1;
  drops[0].direction = "long";
  drops[0].entry_datetime = "2024-01-04 09:10";
  drops[1].source_signal_index = 5;  // beyond the list: its entry bar's position
  drops[1].direction = "short";
  drops[1].entry_bar_datetime = "2024-01-04 09:05";
  drops[1].drop_reason = DropReason::PositionHeld;
  drops[1].blocked_by = "2024-01-04 09:00";
  drops[2].direction = "Long";  // neither: bar 0, and only "long" is long
  drops[2].entry_bar_datetime = "2024-01-05 09:00";
  EntryDiagnostics diag;
  record_projection_drops(diag, drops, bars, datetimes);
  ASSERT_EQ(diag.rows.size(), 3u);
  EXPECT_EQ(diag.rows[0].signal_index, 2u);
  EXPECT_EQ(diag.rows[0].direction, "long");
  EXPECT_EQ(diag.rows[0].entry_datetime, "2024-01-04 09:10");
  EXPECT_EQ(diag.rows[1].signal_index, 1u);
  EXPECT_EQ(diag.rows[1].drop_reason, DropReason::PositionHeld);
  EXPECT_EQ(diag.rows[1].blocked_by, "2024-01-04 09:00");
  EXPECT_EQ(diag.rows[2].signal_index, 0u);
  EXPECT_EQ(diag.rows[2].direction, "short");
  // All three count, including the one whose bar could not be found.
  EXPECT_EQ(diag.funnel.rejected_single_position, 3u);
  for (const auto& row : diag.rows) EXPECT_EQ(row.stage, RejectStage::SinglePosition);
}

TEST(EntryDiagnostics, FunnelLabelsAndDirection) {
  const std::string sma = fixtures::condition("sma", R"({"period1":5,"period2":25})", "above");
  const std::string ema15 = fixtures::condition("ema", R"({"period1":20})", "below", 15);
  const BacktestRequest request =
      fixtures::request(fixtures::filters({sma, ema15, kRsi}) + R"(,"trade_direction":"short")");
  const std::vector<CandleFilterDef> candles{{.bars_ago = 2, .higher_high = true}};
  // The first card takes conditions 0 and 1, the second takes condition 2 and candle filter 0. The
  // circled numbers follow the whole condition list, so the RSI is ③ inside the second card.
  const std::vector<FilterGroupDef> defs{{"and", {0, 1}, {}}, {"or", {2}, {0}}};
  const auto& conditions = request.indicator_filters->conditions;
  const FilterGroupsCtx groups = FilterGroupsCtx::build(defs, conditions, 1, 5, nullptr);

  const std::vector<std::string> labels = condition_miss_labels(request, &groups, candles);
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "G1 ①SMA(5, 25) 価格 > 短期線", "G1 ②EMA(20) 価格 < 短期線 [15分]",
                        "G2 ③RSI(14) 短期RSI > 0.5", "G2 ローソク足(2本前) 高値切り上げ"}));
  // Without cards the own-timeframe conditions, numbered among themselves.
  EXPECT_EQ(condition_miss_labels(request, nullptr, candles),
            (std::vector<std::string>{"①SMA(5, 25) 価格 > 短期線", "②RSI(14) 短期RSI > 0.5"}));

  EntryDiagnostics diag;
  // Three counters meet only two labels below. The third keeps its count of 4 with an empty label,
  // so a short label list loses no misses.
  diag.funnel.indicator_condition_misses.resize(3);
  diag.funnel.indicator_condition_misses[2].misses = 4;
  EntryFunnel funnel =
      entry_funnel(diag, request, EntryKind::IndicatorSignal, 7, {labels.data(), 2});
  // True needs both an indicator-signal entry and a request for one side only. The checks below
  // change one of these at a time: another entry kind, "both", and no direction given.
  EXPECT_TRUE(funnel.direction_applied_at_detection);
  EXPECT_EQ(funnel.trades_final, 7u);
  EXPECT_EQ(funnel.indicator_condition_misses[1].label, labels[1]);
  EXPECT_EQ(funnel.indicator_condition_misses[2].label, "");
  EXPECT_EQ(funnel.indicator_condition_misses[2].misses, 4u);
  EXPECT_FALSE(entry_funnel(diag, request, EntryKind::HlbandBreakout, 0, labels)
                   .direction_applied_at_detection);
  const BacktestRequest both = fixtures::request(R"("entry_signal":4,"trade_direction":"both")");
  EXPECT_FALSE(
      entry_funnel(diag, both, EntryKind::IndicatorSignal, 0, {}).direction_applied_at_detection);
  EXPECT_FALSE(entry_funnel(diag, fixtures::request(), EntryKind::IndicatorSignal, 0, {})
                   .direction_applied_at_detection);
}

// The context is the bar, price and packed minute a trade's signal is explained with. The same
// trade is changed step by step, so each check builds on the fields left by the one before.
TEST(DebugExplanations, SignalContextOfATrade) {
  Market m;
  m.flat(4);
  m.parent({{30020, 30030, 30020, 30030}});
  const auto bars = indicators::filter::bar_index_by_datetime_of(m.datetimes);
  // The entry bar 09:15 is bar 3. Signal 0 on bar 2 lies before it and is used; signal 1 on bar 4
  // does not, and the context falls back to the entry.
  const std::vector<uint64_t> signal_bars{2, 4};
  TradeDetail t;
  t.entry_bar_datetime = "2024-11-06 09:15";
  t.entry_datetime = "2024-11-06 09:16";
  t.entry_price = 30005;
  t.source_signal_index = 0;
  // The signal bar's close and the minute it closed in.
  EXPECT_EQ(trade_signal_context(t, bars, signal_bars, m.closes, m.datetimes, &m.ib),
            (SignalContext{2, 30000, 202411060914}));
  // A signal not before the entry bar: the entry itself.
  t.source_signal_index = 1;
  EXPECT_EQ(trade_signal_context(t, bars, signal_bars, m.closes, m.datetimes, &m.ib),
            (SignalContext{3, 30005, 202411060916}));
  t.source_signal_index.reset();
  // A date without a time gives no minute, so the entry bar's own 09:15 is used in its place.
  t.entry_datetime = "2024-11-06";
  EXPECT_EQ(trade_signal_context(t, bars, signal_bars, m.closes, m.datetimes, &m.ib),
            (SignalContext{3, 30005, 202411060915}));
  // 09:16 is a minute inside a parent bar but no parent bar's label, so no entry bar is found and
  // there is no context at all.
  t.entry_bar_datetime = "2024-11-06 09:16";
  EXPECT_FALSE(trade_signal_context(t, bars, signal_bars, m.closes, m.datetimes, &m.ib));
}

TEST(DebugExplanations, IndicatorTextOrTheCardsAlone) {
  MorningRun run(EntryFill::NextOpen);
  IndicatorFilterParts parts;
  parts.conditions = run.conditions;
  parts.logic = "and";
  parts.computed = run.computed;
  parts.pb_events.resize(1);
  parts.pb_events_1s.resize(1);

  // The trades are made by hand, and the morning supplies only bars and indicator values. The
  // first has no source signal, so its entry bar 2 is judged at bar 1; the second's signal moves
  // that back to bar 0.
  std::vector<TradeDetail> trades(3);
  for (TradeDetail& t : trades) {
    t.debug = TradeDebugInfo{};
    t.direction = "long";
    t.entry_bar_datetime = "2024-11-06 09:10";
    t.entry_datetime = "2024-11-06 09:10";
    t.entry_price = 30000;
  }
  trades[1].source_signal_index = 0;  // signal on bar 1, judged at bar 0
  trades[2].debug.reset();            // no debug record: left alone
  const std::vector<uint64_t> signal_bars{1};

  DebugExplanationInputs in;
  in.highs = run.market.highs;
  in.lows = run.market.lows;
  in.opens = run.market.opens;
  in.closes = run.market.closes;
  in.datetimes = run.market.datetimes;
  in.signal_bars = signal_bars;
  in.intrabar = &run.market.ib;
  in.filter_parts = &parts;
  in.indicator_ctx = &run.ctx;
  write_debug_explanations(trades, in);
  // The expected text, formatted straight from the conditions at a given bar, so a match shows
  // which bar the explanation was judged on.
  const auto text_at = [&](size_t bar) {
    return indicators::filter::format_filter_debug(
        zu225_vavivavu::engine::indicators::filter::ConditionList{run.conditions, "and"},
        run.computed, bar, true,
        zu225_vavivavu::engine::indicators::filter::PriceColumns{
            run.market.highs, run.market.lows, {}, run.market.closes});
  };
  EXPECT_EQ(trades[0].debug->indicator_filter, text_at(1));
  EXPECT_EQ(trades[1].debug->indicator_filter, text_at(0));
  // Guards the two checks above: were the texts alike, they would pass whichever bar was used.
  EXPECT_NE(text_at(0), text_at(1));
  EXPECT_FALSE(trades[2].debug);

  const BacktestRequest request = rsi_request();
  const std::vector<FilterGroupDef> defs{{"and", {0}, {}}};
  const FilterGroupsCtx groups =
      FilterGroupsCtx::build(defs, request.indicator_filters->conditions, 0, 5, nullptr);
  const std::vector<std::string> labels = condition_miss_labels(request, &groups, {});
  in.filter_groups = &groups;
  in.card_labels = labels;
  // A second pass over the same trades replaces the text of the first. With cards present the RSI
  // of 90 at bar 1 reads OK and the 10 at bar 0 reads NG.
  write_debug_explanations(trades, in);
  // The card label loses its group word, which the group's own mark tells.
  EXPECT_EQ(trades[0].debug->indicator_filter, "[G1 AND] ①RSI(14) 短期RSI > 50 → OK");
  EXPECT_EQ(trades[1].debug->indicator_filter, "[G1 AND] ①RSI(14) 短期RSI > 50 → NG");
}

// The lookup may not assume sorted or unique labels. Bar 0 is the only one whose RSI fails, so its
// text tells an entry found at bar 1 from one found at bar 2.
TEST(DebugExplanations, EntryBarIsTheFirstBarOfItsLabelInAnyOrder) {
  MorningRun run(EntryFill::NextOpen);
  IndicatorFilterParts parts;
  parts.conditions = run.conditions;
  parts.logic = "and";
  parts.computed = run.computed;
  const auto text_at = [&](size_t bar) {
    return indicators::filter::format_filter_debug(
        zu225_vavivavu::engine::indicators::filter::ConditionList{run.conditions, "and"},
        run.computed, bar, true,
        zu225_vavivavu::engine::indicators::filter::PriceColumns{
            run.market.highs, run.market.lows, {}, run.market.closes});
  };
  const std::vector<std::string>& own = run.market.datetimes;
  const std::string entry = own[2];
  std::vector<std::string> repeated = own;
  // Now bars 1 and 2 both carry 09:10. Taking the first puts the entry on bar 1, judged at bar 0.
  repeated[1] = entry;
  std::vector<std::string> out_of_order = own;
  // After the swap 09:10 is bar 1 and 09:05 is bar 2, so a search relying on time order could miss
  // or misplace it.
  std::swap(out_of_order[1], out_of_order[2]);
  struct Case {
    const char* name;
    std::vector<std::string> labels;
    std::string entry;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases{
      {"in time order", own, entry, text_at(1)},
      {"repeated label: its first bar", repeated, entry, text_at(0)},
      {"out of time order", out_of_order, entry, text_at(0)},
      {"not a bar", own, "2024-11-06 23:59", std::nullopt},
  };
  for (const Case& c : cases) {
    std::vector<TradeDetail> trades(1);
    trades[0].debug = TradeDebugInfo{};
    trades[0].direction = "long";
    trades[0].entry_bar_datetime = c.entry;
    trades[0].entry_datetime = c.entry;
    trades[0].entry_price = 30000;
    DebugExplanationInputs in;
    in.highs = run.market.highs;
    in.lows = run.market.lows;
    in.opens = run.market.opens;
    in.closes = run.market.closes;
    in.datetimes = c.labels;
    in.intrabar = &run.market.ib;
    in.filter_parts = &parts;
    write_debug_explanations(trades, in);
    // The case name is printed on failure, since all cases share this line. For the label that is
    // no bar, an unset text is expected, not an empty one.
    EXPECT_EQ(trades[0].debug->indicator_filter, c.text) << c.name;
  }
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

// The same fixture minutes serve as the main bars and as the 1-minute bars, so a request with
// intrabar precision has the data it needs.
BacktestResult run_on_minutes(const BacktestRequest& request, bool diagnostics) {
  const std::vector<OhlcBar>& bars = fixtures::minutes();
  return run_backtest_v2_inner(
      {.bars = bars, .request = request, .bars_1m = std::span<const OhlcBar>(bars)}, diagnostics);
}

TEST(EntryDiagnostics, ThroughTheRun) {
  const std::string sma = fixtures::condition("sma", R"({"period1":5,"period2":25})", "above");
  const std::string rules = fixtures::filters({sma}) + R"(,"debug":true)";
  const BacktestRequest request =
      fixtures::request(rules + R"(,"filter_groups":[{"logic":"and","indicators":[0]}])");
  const BacktestResult result = run_on_minutes(request, true);
  ASSERT_TRUE(result.entry_funnel);
  ASSERT_TRUE(result.entry_rejections);
  const EntryFunnel& funnel = *result.entry_funnel;
  EXPECT_GT(funnel.signals_detected, 0u);
  EXPECT_EQ(funnel.trades_final, result.trades.size());
  ASSERT_FALSE(funnel.indicator_condition_misses.empty());
  EXPECT_EQ(funnel.indicator_condition_misses[0].label, "G1 ①SMA(5, 25) 価格 > 短期線");

  uint32_t single = 0;
  // Starts empty, which sorts before any date, so the strict comparison also holds for the first
  // day and then rejects repeated or unordered days.
  std::string previous_day;
  for (const auto& day : result.entry_rejections->days) {
    EXPECT_LT(previous_day, day.date);
    previous_day = day.date;
    for (const auto& row : day.rows) {
      EXPECT_EQ(row.signal_datetime.substr(0, 10), day.date);
      if (row.stage == RejectStage::SinglePosition) ++single;
    }
  }
  // The funnel and the ledger must agree: each single-position drop that is counted also has its
  // row.
  EXPECT_EQ(single, funnel.rejected_single_position);
  EXPECT_EQ(result.entry_rejections->accepted.size(), result.trades.size());

  ASSERT_FALSE(result.trades.empty());
  size_t explained = 0;
  for (const TradeDetail& t : result.trades) {
    if (!t.debug || !t.debug->indicator_filter) continue;
    ++explained;
    // `rfind` with position 0 can match only at the start, so this asks whether the text begins
    // with the card's mark.
    EXPECT_EQ(t.debug->indicator_filter->rfind("[G1 AND] ", 0), 0u) << *t.debug->indicator_filter;
  }
  // Keeps the loop above from passing without having looked at any explanation.
  EXPECT_GT(explained, 0u);

  // Without cards the own conditions explain themselves.
  const BacktestResult plain = run_on_minutes(fixtures::request(rules), false);
  // Explanations follow the request's debug flag and not the `diagnostics` argument: this run has
  // no funnel or ledger, yet its trades carry text.
  EXPECT_FALSE(plain.entry_funnel);
  EXPECT_FALSE(plain.entry_rejections);
  ASSERT_FALSE(plain.trades.empty());
  ASSERT_TRUE(plain.trades[0].debug && plain.trades[0].debug->indicator_filter);
  EXPECT_EQ(plain.trades[0].debug->indicator_filter->rfind("[AND] ", 0), 0u)
      << *plain.trades[0].debug->indicator_filter;

  // No intrabar data, no diagnostics.
  const BacktestResult coarse =
      run_on_minutes(fixtures::request(rules + R"(,"intrabar_precision":false)"), true);
  // Diagnostics are asked for here, so it is the request's switch alone that leaves both results
  // unset.
  EXPECT_FALSE(coarse.entry_funnel);
  EXPECT_FALSE(coarse.entry_rejections);
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
