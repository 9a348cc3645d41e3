/*
 * Checks the arithmetic of the backtest figures and the exact JSON they are written as. Small
 * builders make trades in which only direction and profit vary; the statistics functions turn them
 * into figures, which are compared one by one and as text. The JSON has two forms that must agree:
 * the direct text, whose members keep a fixed order, and the generic value, whose members are
 * sorted by key. Optional parts are expected to be left out when unset rather than written as
 * null, while undefined figures are written as null.
 */
#include "zu225_vavivavu/models/backtest/result.hpp"
#include "zu225_vavivavu/platform/json.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::models::backtest;

namespace {

// The member names of the object `text` holds, in the order written.
std::vector<std::string> member_order(std::string_view text) {
  // Read with the streaming reader, because a generic value lists its keys sorted and could not
  // show the order they were written in.
  json::Reader r(text);
  std::vector<std::string> keys;
  EXPECT_TRUE(r.begin_object()) << text;
  std::string_view key;
  while (r.next_member(key)) {
    keys.emplace_back(key);
    // Each value has to be consumed before the next key can be read. Nested objects are skipped
    // whole, so only the outermost names are collected.
    EXPECT_TRUE(r.skip_value());
  }
  // The loop stops when no further member is read, which alone does not tell a finished object
  // from broken text, so the reader's failure flag is asked as well.
  EXPECT_FALSE(r.failed()) << r.error().text();
  return keys;
}

// Keys in the order in which the value itself iterates them. The value must hold an object, since
// the pointer from as_object() is followed without a check.
std::vector<std::string> value_keys(const json::Value& v) {
  std::vector<std::string> keys;
  for (const auto& [k, e] : *v.as_object()) keys.push_back(k);
  return keys;
}

// Goes down through arrays and objects and stops at the first object out of order. Scalars count
// as sorted, and the order of an array's elements is not judged, only the objects inside it.
bool is_sorted_at_every_level(const json::Value& v) {
  if (const auto* a = v.as_array()) {
    for (const auto& e : *a) {
      if (!is_sorted_at_every_level(e)) return false;
    }
  }
  if (const auto* o = v.as_object()) {
    for (const auto& [k, e] : *o) {
      if (!is_sorted_at_every_level(e)) return false;
    }
    // The text made from the value must list the members in byte order.
    auto keys = member_order(json::to_text(v));
    // std::string compares its characters as unsigned bytes, which is the byte order wanted here.
    // Equal neighbours also pass, so a repeated key would not be noticed by this check.
    return std::is_sorted(keys.begin(), keys.end());
  }
  return true;
}

// One trade with fixed times and an entry at 37000. The exit price is the entry plus the profit
// for both directions, so a short with -12.5 exits at 36987.5, the number the record test expects
// in the text.
TradeDetail trade(std::string direction, double profit) {
  TradeDetail t;
  t.direction = std::move(direction);
  t.entry_datetime = "2025-03-04 09:05";
  t.exit_datetime = "2025-03-04 09:40";
  t.entry_bar_datetime = "2025-03-04 09:05";
  t.exit_bar_datetime = "2025-03-04 09:35";
  t.entry_price = 37000;
  t.exit_price = 37000 + profit;
  t.range = 25;
  t.mfe = 30.5;
  t.mae = 10;
  t.profit = profit;
  t.exit_reason = "target";
  t.bars_held = 7;
  return t;
}

// One trade for each profit, in the given order, with directions alternating from long: {10, -5,
// 20} gives long, short, long. The order matters because drawdown, runs and the equity curve all
// depend on it.
std::vector<TradeDetail> trades_of(const std::vector<double>& profits) {
  std::vector<TradeDetail> out;
  for (size_t i = 0; i < profits.size(); ++i) {
    out.push_back(trade(i % 2 == 0 ? "long" : "short", profits[i]));
  }
  return out;
}

// A request with a few fields set and the others at their defaults. The result tests compare
// against its own JSON text, so changing these numbers does not break them.
BacktestRequest request() {
  BacktestRequest r;
  r.hl_band_length = 20;
  r.target_profit = 300;
  r.mintick = 5;
  r.timeframe_minutes = 5;
  return r;
}

// What a ratio becomes when there are wins but no loss to divide by.
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Figures

TEST(TradeStatistics, MixedProfitsGiveEveryFigure) {
  // Two wins, two losses and one even trade. The running sum goes 10, 5, 25, 25, 10, and the
  // expected figures below follow from it.
  auto trades = trades_of({10, -5, 20, 0, -15});
  TradeStatistics s = trade_statistics(trades);
  EXPECT_EQ(s.total_trades, 5u);
  EXPECT_EQ(s.win_count, 2u);
  EXPECT_EQ(s.loss_count, 2u);
  EXPECT_EQ(s.even_count, 1u);
  // Even trades stay in the denominator: 2 wins of 5 trades give 40, where leaving the even one
  // out would give 50.
  EXPECT_EQ(s.win_rate, 40.0);
  EXPECT_EQ(s.total_pnl, 10.0);
  EXPECT_EQ(s.total_profit, 30.0);
  // Losses keep their minus sign in the total, the average and the extreme. The ratios still come
  // out positive: 30 over 20 and 15 over 10 are both 1.5.
  EXPECT_EQ(s.total_loss, -20.0);
  // The overall average divides by all 5 trades, while the averages of wins and losses divide by
  // their own counts: 30 / 2 and -20 / 2.
  EXPECT_EQ(s.avg_pnl, 2.0);
  EXPECT_EQ(s.avg_win, 15.0);
  EXPECT_EQ(s.avg_loss, -10.0);
  EXPECT_EQ(s.max_win, 20.0);
  EXPECT_EQ(s.max_loss, -15.0);
  EXPECT_EQ(s.profit_factor, 1.5);
  EXPECT_EQ(s.payoff_ratio, 1.5);
  // The fall from the peak of 25 to the final 10. The earlier dip from 10 to 5 is smaller and does
  // not count.
  EXPECT_EQ(s.max_drawdown, 15.0);
  // The wins 10 and 20 have a loss between them, and the two losses have a win and an even trade
  // between them, so neither run gets past 1.
  EXPECT_EQ(s.max_consecutive_wins, 1u);
  EXPECT_EQ(s.max_consecutive_losses, 1u);
  EXPECT_EQ(equity_curve(trades), (std::vector<double>{10, 5, 25, 25, 10}));

  // The whole text is compared, so a renamed or moved member fails here. Counts are written as
  // integers, while doubles keep a decimal part even when whole, as in 40.0.
  EXPECT_EQ(json::to_text(s),
            R"({"total_trades":5,"win_count":2,"loss_count":2,"even_count":1,"win_rate":40.0,)"
            R"("total_pnl":10.0,"total_profit":30.0,"total_loss":-20.0,"avg_pnl":2.0,)"
            R"("avg_win":15.0,"avg_loss":-10.0,"max_win":20.0,"max_loss":-15.0,)"
            R"("profit_factor":1.5,"payoff_ratio":1.5,"max_drawdown":15.0,)"
            R"("max_consecutive_wins":1,"max_consecutive_losses":1})");
  // Bare profits and trades carrying the same profits must give the same figures; later tests rely
  // on this to state their input as plain numbers.
  const std::vector<double> profits = {10, -5, 20, 0, -15};
  EXPECT_EQ(statistics_of_profits(profits), s);
}

// With no trades the averages and ratios must stay 0 instead of coming from 0 / 0. A NaN in any
// compared figure would also break the equality, because NaN equals nothing, not even itself.
TEST(TradeStatistics, NoTradesGiveZeroEverywhere) {
  EXPECT_EQ(trade_statistics(std::vector<TradeDetail>{}), TradeStatistics{});
  EXPECT_TRUE(equity_curve(std::vector<TradeDetail>{}).empty());
  EXPECT_EQ(json::to_text(TradeStatistics{}),
            R"({"total_trades":0,"win_count":0,"loss_count":0,"even_count":0,"win_rate":0.0,)"
            R"("total_pnl":0.0,"total_profit":0.0,"total_loss":0.0,"avg_pnl":0.0,)"
            R"("avg_win":0.0,"avg_loss":0.0,"max_win":0.0,"max_loss":0.0,)"
            R"("profit_factor":0.0,"payoff_ratio":0.0,"max_drawdown":0.0,)"
            R"("max_consecutive_wins":0,"max_consecutive_losses":0})");
}

// JSON has no number for infinity, so both the text and the generic value hold null. The loss
// figures themselves stay 0, since there simply was no loss.
TEST(TradeStatistics, OnlyWinnersHaveUndefinedRatiosWrittenAsNull) {
  TradeStatistics s = trade_statistics(trades_of({10, 30}));
  EXPECT_EQ(s.profit_factor, kInf);
  EXPECT_EQ(s.payoff_ratio, kInf);
  EXPECT_EQ(s.total_loss, 0.0);
  EXPECT_EQ(s.avg_loss, 0.0);
  EXPECT_EQ(s.max_loss, 0.0);
  EXPECT_EQ(s.max_consecutive_wins, 2u);
  std::string text = json::to_text(s);
  EXPECT_NE(text.find(R"("profit_factor":null,"payoff_ratio":null,)"), std::string::npos) << text;
  json::Value v = json::to_value(s);
  EXPECT_TRUE(v.find("profit_factor")->is_null());
  EXPECT_TRUE(v.find("payoff_ratio")->is_null());
}

TEST(TradeStatistics, EdgeCasesOfDrawdownRunsAndRatios) {
  struct Case {
    std::vector<double> profits;
    double max_drawdown;
    uint64_t wins_run;
    uint64_t losses_run;
    double profit_factor;
    double payoff_ratio;
  };
  // The columns are profits, drawdown, longest win run, longest loss run, profit factor and payoff
  // ratio. For {-30, 50, 10} the sum goes -30, 20, 30, so the drawdown is 30, measured from the
  // starting 0. Wins of 60 over losses of 30 give 2, and an average win of 30 over an average loss
  // of 30 gives 1. With neither wins nor losses both ratios are 0, not infinite.
  const Case cases[] = {
      // The highest earlier value starts at 0, so an opening loss is a drawdown.
      {{-5}, 5, 0, 1, 0, 0},
      {{-30, 50, 10}, 30, 2, 1, 2, 1},
      {{0, 0, 0}, 0, 0, 0, 0, 0},
      // A trade at exactly 0 ends a run.
      {{5, 0, 5}, 0, 1, 0, kInf, kInf},
      {{-10, -20, 5, -1}, 30, 1, 2, 5.0 / 31.0, 5.0 / (31.0 / 3.0)},
      {{100, -50, -50, 200, 0}, 100, 1, 2, 3, 3},
  };
  for (const auto& c : cases) {
    TradeStatistics s = statistics_of_profits(c.profits);
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(json::to_text(c.profits));
    EXPECT_EQ(s.max_drawdown, c.max_drawdown);
    EXPECT_EQ(s.max_consecutive_wins, c.wins_run);
    EXPECT_EQ(s.max_consecutive_losses, c.losses_run);
    // Quotients such as 5 / 31 are not exact in binary, so a few units in the last place are
    // allowed. Two equal infinities also pass this comparison.
    EXPECT_DOUBLE_EQ(s.profit_factor, c.profit_factor);
    EXPECT_DOUBLE_EQ(s.payoff_ratio, c.payoff_ratio);
  }
  TradeStatistics zeros = statistics_of_profits(std::vector<double>{0, 0, 0});
  EXPECT_EQ(zeros.even_count, 3u);
  EXPECT_EQ(zeros.win_rate, 0.0);
}

// NaN is neither above nor below 0, so the trade lands in the even count. It still enters the sum,
// which turns the total into NaN, and that is written as null.
TEST(TradeStatistics, ANotANumberProfitCountsAsEvenAndWritesNull) {
  const std::vector<double> profits = {10, std::nan("")};
  TradeStatistics s = statistics_of_profits(profits);
  EXPECT_EQ(s.win_count, 1u);
  EXPECT_EQ(s.even_count, 1u);
  EXPECT_NE(json::to_text(s).find(R"("total_pnl":null,)"), std::string::npos);
}

// Comparing whole structs with the figures of {10, -4, 1} and {-5, 7} shows that the filter keeps
// the trades' order and that drawdown and runs are computed over the filtered list alone.
TEST(TradeStatistics, PerDirectionFiguresTakeOnlyThatDirectionsTrades) {
  std::vector<TradeDetail> trades = {trade("long", 10), trade("short", -5), trade("long", -4),
                                     trade("short", 7), trade("long", 1)};
  TradeStatistics longs = trade_statistics(trades, "long");
  TradeStatistics shorts = trade_statistics(trades, "short");
  EXPECT_EQ(longs, statistics_of_profits(std::vector<double>{10, -4, 1}));
  EXPECT_EQ(shorts, statistics_of_profits(std::vector<double>{-5, 7}));
  // The direction is compared exactly, including case. An unknown direction gives zero trades, not
  // an error.
  EXPECT_EQ(trade_statistics(trades, "LONG").total_trades, 0u);
}

// ---------------------------------------------------------------------------
// Unit figures

UnitExitResult unit_exit(uint64_t index, double profit, std::string reason) {
  // The members in order are index, exit price, exit time, reason and profit. The price follows
  // the profit, so a profit of 2.5 gives 37002.5.
  return {index, 37000 + profit, "2025-03-04 10:00", std::move(reason), profit};
}

// Unit figures need both a count above 1 and at least one trade that carries unit results.
TEST(UnitStatistics, AbsentWithoutASplitOrWithoutUnitResults) {
  auto plain = trades_of({10, -5});
  EXPECT_FALSE(unit_statistics(plain, 3).has_value());
  auto split = plain;
  // Only the second trade gets unit results, so the answer cannot be taken from the first trade
  // alone.
  split[1].unit_results = std::vector{unit_exit(0, 5, "target")};
  // Counts of 1 and 0 mean there is no split, even though a trade carries unit results.
  EXPECT_FALSE(unit_statistics(split, 1).has_value());
  EXPECT_FALSE(unit_statistics(split, 0).has_value());
  EXPECT_TRUE(unit_statistics(split, 2).has_value());
  EXPECT_FALSE(unit_statistics(std::vector<TradeDetail>{}, 2).has_value());
}

// Exits are assigned by their unit index, not by their place in the list; the last trade names
// unit 1 before unit 0. Unit 0 collects 10, -5 and 6, which makes 11 in total, and unit 1 collects
// 4, 0 and 2.
TEST(UnitStatistics, OneRowPerUnitCountingOnlyUnitsBelowTheCount) {
  auto trades = trades_of({10, -5, 3, 8});
  trades[0].unit_results = std::vector{unit_exit(0, 10, "target"), unit_exit(1, 4, "trailing")};
  trades[1].unit_results = std::vector{unit_exit(0, -5, "stop_loss"), unit_exit(1, 0, "stop_loss"),
                                       unit_exit(3, 99, "target")};  // unit 3 is not counted
  // A list that is present but empty adds no exit to any unit.
  trades[2].unit_results = std::vector<UnitExitResult>{};
  trades[3].unit_results = std::vector{unit_exit(1, 2, "trailing"), unit_exit(0, 6, "target")};

  auto rows = unit_statistics(trades, 3);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  const UnitStatistics& u0 = (*rows)[0];
  EXPECT_EQ(u0.unit_index, 0u);
  // The name counts from 1 while the index counts from 0.
  EXPECT_EQ(u0.unit_name, "ユニット1");
  EXPECT_EQ(u0.exit_count, 3u);
  EXPECT_EQ(u0.win_count, 2u);
  EXPECT_EQ(u0.loss_count, 1u);
  EXPECT_DOUBLE_EQ(u0.win_rate, 2.0 / 3.0 * 100.0);
  EXPECT_EQ(u0.total_pnl, 11.0);
  EXPECT_DOUBLE_EQ(u0.avg_pnl, 11.0 / 3.0);
  // The reason seen most often for this unit: target twice against stop_loss once.
  EXPECT_EQ(u0.primary_exit_reason, "target");
  const UnitStatistics& u1 = (*rows)[1];
  EXPECT_EQ(u1.exit_count, 3u);
  EXPECT_EQ(u1.win_count, 2u);
  // The exit at exactly 0 counts as an exit but neither as a win nor as a loss, so 2 and 0 do not
  // add up to 3.
  EXPECT_EQ(u1.loss_count, 0u);
  EXPECT_EQ(u1.primary_exit_reason, "trailing");

  // A unit that never exited keeps its row, with zeros and no reason.
  EXPECT_EQ(json::to_text((*rows)[2]),
            R"({"unit_index":2,"unit_name":"ユニット3","exit_count":0,"win_count":0,)"
            R"("loss_count":0,"win_rate":0.0,"total_pnl":0.0,"avg_pnl":0.0,)"
            R"("primary_exit_reason":""})");
}

// The number of rows is limited to kMaxUnitStatistics however large the count is. The second exit
// carries an index equal to that limit, one past the last row, so it has to be passed over and not
// stored.
TEST(UnitStatistics, AnUncheckedHugeCountIsCutInsteadOfExhaustingMemory) {
  auto trades = trades_of({10});
  trades[0].unit_results =
      std::vector{unit_exit(0, 10, "target"), unit_exit(kMaxUnitStatistics, 1, "target")};
  auto rows = unit_statistics(trades, std::numeric_limits<uint64_t>::max());
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(rows->size(), kMaxUnitStatistics);
  // The last row has index kMaxUnitStatistics - 1, and its name, counting from 1, ends in the
  // limit itself.
  EXPECT_EQ(rows->back().unit_name, "ユニット" + std::to_string(kMaxUnitStatistics));
  EXPECT_EQ((*rows)[0].exit_count, 1u);
}

// ---------------------------------------------------------------------------
// Trade record

TEST(TradeDetailJson, WithoutOptionalMembersItHasExactlyTheFourteen) {
  // Unset optional members are left out entirely. The builder does not touch target_reached, so it
  // shows its default of false beside an exit reason of "target".
  EXPECT_EQ(json::to_text(trade("short", -12.5)),
            R"({"direction":"short","entry_datetime":"2025-03-04 09:05",)"
            R"("exit_datetime":"2025-03-04 09:40","entry_bar_datetime":"2025-03-04 09:05",)"
            R"("exit_bar_datetime":"2025-03-04 09:35","entry_price":37000.0,)"
            R"("exit_price":36987.5,"range":25.0,"mfe":30.5,"mae":10.0,"profit":-12.5,)"
            R"("target_reached":false,"exit_reason":"target","bars_held":7})");
}

// What decides whether a member is written is that it is set, not what it holds: a false
// exit_on_open and an empty unit list both appear. The 14 fixed members and these 9 make 23.
TEST(TradeDetailJson, OptionalMembersFollowInOrderAndAnEmptyUnitListIsWritten) {
  TradeDetail t = trade("long", 10);
  t.entry_on_open = true;
  t.entry_fill_kind = "open";
  t.exit_on_open = false;
  t.exit_fill_kind = "limit";
  t.debug = TradeDebugInfo{};
  t.unit_results = std::vector<UnitExitResult>{};
  t.source_signal_index = 4;
  t.entry_datetime_1s = "2025-03-04 09:05:17";
  // This number does not fit in 32 bits, and it must be written as a plain integer with all its
  // digits.
  t.entry_datetime_i14 = 20250304090517;
  std::string text = json::to_text(t);
  auto keys = member_order(text);
  ASSERT_EQ(keys.size(), 23u);
  EXPECT_EQ(std::vector<std::string>(keys.begin() + 14, keys.end()),
            (std::vector<std::string>{
                "entry_on_open", "entry_fill_kind", "exit_on_open", "exit_fill_kind", "debug",
                "unit_results", "source_signal_index", "entry_datetime_1s", "entry_datetime_i14"}));
  EXPECT_NE(text.find(R"("unit_results":[],"source_signal_index":4,)"), std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("entry_datetime_i14":20250304090517})"));

  // A filled list also pins the order of the members inside each unit record.
  t.unit_results = std::vector{unit_exit(1, 2.5, "trailing")};
  EXPECT_NE(json::to_text(t).find(R"("unit_results":[{"unit_index":1,"exit_price":37002.5,)"
                                  R"("exit_datetime":"2025-03-04 10:00",)"
                                  R"("exit_reason":"trailing","profit":2.5}])"),
            std::string::npos);
}

// The unit list gives the recursive check an array of objects to go into. The 14 fixed members
// plus unit_results make 15, and an unset member is not found at all, as opposed to found and
// null.
TEST(TradeDetailJson, TheGenericValueSortsTheMembers) {
  TradeDetail t = trade("long", 10);
  t.unit_results = std::vector{unit_exit(0, 10, "target")};
  json::Value v = json::to_value(t);
  EXPECT_TRUE(is_sorted_at_every_level(v));
  EXPECT_EQ(value_keys(v).front(), "bars_held");
  EXPECT_EQ(value_keys(v).size(), 15u);
  EXPECT_EQ(v.find("entry_on_open"), nullptr);
}

// ---------------------------------------------------------------------------
// Result record

TEST(BacktestResultJson, WithNothingOptionalItWritesTheNineMembersInOrder) {
  BacktestResult r;
  r.params = request();
  std::string text = json::to_text(r);
  EXPECT_EQ(member_order(text),
            (std::vector<std::string>{"params", "stats_all", "stats_long", "stats_short", "trades",
                                      "equity_curve", "bars", "indicator_lines", "peaks_bottoms"}));
  // The expected text is put together from the texts of the parts, so this test judges only the
  // outer frame; the zero statistics are spelled out in a test of their own.
  const std::string zero = json::to_text(TradeStatistics{});
  EXPECT_EQ(text, "{\"params\":" + json::to_text(r.params) + ",\"stats_all\":" + zero +
                      ",\"stats_long\":" + zero + ",\"stats_short\":" + zero +
                      R"(,"trades":[],"equity_curve":[],"bars":[],"indicator_lines":[],)"
                      R"("peaks_bottoms":[]})");
}

TEST(BacktestResultJson, EveryOptionalPartAppearsInItsPlace) {
  BacktestResult r;
  r.params = request();
  // A long of 10 and a short of -5, so the equity curve expected further down is 10, 5.
  r.trades = trades_of({10, -5});
  r.stats_all = trade_statistics(r.trades);
  r.candidate_entries = {CandidateEntry{}};
  r.projected_trades = {r.trades[0]};
  r.projected_stats_all = trade_statistics(r.projected_trades);
  r.projected_stats_long = trade_statistics(r.projected_trades, "long");
  r.projected_stats_short = trade_statistics(r.projected_trades, "short");
  r.projected_equity_curve = equity_curve(r.projected_trades);
  r.pb_trend_turn_coverage = PbTrendTurnCoverage::from_counts(3, 1);
  r.effective_start = EffectiveStart{};
  r.equity_curve = equity_curve(r.trades);
  r.bars = {OhlcBarJson{"2025-03-04 09:05", 37000, 37010, 36995, 37005}};
  r.indicator_lines = {IndicatorLine{}};
  r.mtf_indicator_lines = {IndicatorLine{}};
  r.peaks_bottoms = {PbPointJson{"2025-03-04 09:05", 37010, "peak"}};
  r.warning = "取引数の上限に達したため、途中で打ち切りました";
  r.perf_debug = BacktestPerfDebug{};
  r.entry_funnel = EntryFunnel{};
  r.entry_rejections = EntryRejectionLedger{};
  // Set but empty, so it is written as []. The projected trades behave differently: their list is
  // left out when it is empty.
  r.unit_stats = std::vector<UnitStatistics>{};
  const std::vector<std::string> order = {"params",
                                          "stats_all",
                                          "stats_long",
                                          "stats_short",
                                          "trades",
                                          "candidate_entries",
                                          "projected_trades",
                                          "projected_stats_all",
                                          "projected_stats_long",
                                          "projected_stats_short",
                                          "projected_equity_curve",
                                          "pb_trend_turn_coverage",
                                          "effective_start",
                                          "equity_curve",
                                          "bars",
                                          "indicator_lines",
                                          "mtf_indicator_lines",
                                          "peaks_bottoms",
                                          "warning",
                                          "perf_debug",
                                          "entry_funnel",
                                          "entry_rejections",
                                          "unit_stats"};
  std::string text = json::to_text(r);
  // Only the outermost names are compared here; the order inside nested records is not looked at.
  EXPECT_EQ(member_order(text), order);
  EXPECT_NE(text.find(R"("equity_curve":[10.0,5.0],"bars":[{"datetime_jst":"2025-03-04 09:05",)"
                      R"("open":37000.0,"high":37010.0,"low":36995.0,"close":37005.0}],)"),
            std::string::npos);
  // Non-ASCII text is written as it is.
  EXPECT_NE(text.find(R"("warning":"取引数の上限に達したため、途中で打ち切りました")"),
            std::string::npos);
  EXPECT_TRUE(text.ends_with(R"("unit_stats":[]})"));
  // The text is well-formed JSON.
  EXPECT_TRUE(json::parse(text).has_value());

  // The generic value: the same members, sorted by key at every level.
  json::Value v = json::to_value(r);
  // Sorting the same list keeps both expectations on one set of names, so a new member has to be
  // added in one place only.
  std::vector<std::string> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(value_keys(v), sorted);
  EXPECT_EQ(value_keys(v).front(), "bars");
  EXPECT_TRUE(is_sorted_at_every_level(v));
  EXPECT_EQ(value_keys(*v.find("stats_all")).front(), "avg_loss");
  // Both forms hold the same data.
  EXPECT_EQ(json::parse(text).value(), v);
}

TEST(BacktestResultJson, EmptyOptionalListsAreLeftOutInBothForms) {
  BacktestResult r;
  r.params = request();
  // A set statistics block appears even when all its figures are zero. It is the one member beyond
  // the nine fixed ones, hence the 10 below.
  r.projected_stats_all = TradeStatistics{};
  json::Value v = json::to_value(r);
  for (const char* key : {"candidate_entries", "projected_trades", "projected_equity_curve",
                          "mtf_indicator_lines", "unit_stats", "warning", "effective_start"}) {
    EXPECT_EQ(v.find(key), nullptr) << key;
  }
  EXPECT_NE(v.find("projected_stats_all"), nullptr);
  EXPECT_EQ(value_keys(v).size(), 10u);
  // The trades are a fixed member, so an empty list stays as an empty array.
  EXPECT_TRUE(v.find("trades")->as_array()->empty());
}

// The text must be added after what the buffer already holds, without clearing it, and must be the
// same text that to_text gives.
TEST(BacktestResultJson, AppendsToTheCallersBuffer) {
  BacktestResult r;
  r.params = request();
  r.trades = trades_of({1, 2});
  std::string body = "prefix:";
  json::append_text(body, r);
  EXPECT_EQ(body, "prefix:" + json::to_text(r));
}

}  // namespace
