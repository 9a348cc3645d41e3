/*
 * Checks how a backtest request is compiled into the run plan that later stages read. Most tests
 * add a JSON fragment to the fixture's request, compile it with plan_of and compare the whole plan
 * with an expected one, so an unintended change to another field fails too. Others follow the exit
 * settings along two routes, through the plan and through the request's own texts, and demand the
 * same rules from both. The rest cover the lists shared between plan copies, plans changed after
 * compiling, and the refusal of invalid requests with the validation's message.
 */
#include "zu225_vavivavu/engine/backtest_v2/plan.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/backtest_v2/trade_inputs.hpp"
#include "fixtures.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/models/backtest/validation.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

using fixtures::request;
using models::backtest::ConditionType;
using models::backtest::EntryFill;
using models::backtest::EntryKind;
using models::backtest::JudgeTiming;
using models::backtest::MultiUnitConfig;
using models::backtest::SessionExitExecution;

// The plan of the fixture's request with nothing added: the defaults.
RunPlan defaults() {
  // Only values that the fixture's request supplies are written here. The other fields keep
  // RunPlan's own defaults, so a changed default that the compiler does not match shows up in the
  // very first case.
  RunPlan p;
  p.hl_band_length = 20;
  p.target_profit = 300;
  p.mintick = 5;
  p.timeframe_minutes = 5;
  return p;
}

// Each case states only its difference from the default plan, and a misread text usually shows as
// a setting that stays at its default.
TEST(RunPlan, EveryDefaultResolvedAndEveryTextAnEnumeration) {
  struct Case {
    std::string extra;
    std::function<void(RunPlan&)> expect;
  };
  // Malformed entry times compile without an error: "10-15", "9:05", "24:00" and "09:60" give the
  // same plan as no time at all, while the seconds of "23:59:30" are dropped. An empty lambda
  // therefore means that the text has no effect on the plan.
  const std::vector<Case> cases = {
      {"", [](RunPlan&) {}},
      // Without an entry signal the older fill code decides, with expiry 5.
      {R"("entry_method":2,"entry_expiry":9)", [](RunPlan& p) { p.fill = EntryFill::Close; }},
      // The indicator entry fills at a close at the earliest.
      {R"("entry_signal":4,"entry_execution":1)",
       [](RunPlan& p) {
         p.kind = EntryKind::IndicatorSignal;
         p.fill = EntryFill::Close;
         // Naming an entry signal turns off exits on the entry bar in each case of this table that
         // has one; the cases without a signal keep the default.
         p.exit_on_entry_bar = false;
       }},
      // A code without a name keeps its number; the breakout's exits stay.
      {R"("entry_signal":9)",
       [](RunPlan& p) {
         p.kind = models::backtest::entry_kind_of(9);
         p.exit_on_entry_bar = false;
       }},
      // The kinds whose opposite signal does not end a trade.
      {R"("entry_signal":6,"entry_execution":6,"entry_expiry":7,"candle_break_mode":2,)"
       R"("candle_break_anchor_update":"preserve_structure","candle_break_valid_bars":3)",
       [](RunPlan& p) {
         p.kind = EntryKind::CandleBreak;
         p.fill = EntryFill::SignalBarBreakOpposite;
         // The expiry is taken from the request here because an entry signal is given. In the case
         // with only entry_method the 9 is ignored and the default 5 stays.
         p.expiry = 7;
         p.exit_on_entry_bar = false;
         // In this table the reverse signal goes off by itself for codes 6, 7 and 17. The other
         // codes listed leave the field at its default.
         p.use_reverse_signal = false;
         p.candle_break_mode = 2;
         p.candle_break_valid_bars = 3;
         p.candle_break_preserves_structure = true;
       }},
      {R"("entry_signal":7,"timed_entry_time":"09:05","timed_entry_direction":"short")",
       [](RunPlan& p) {
         p.kind = EntryKind::TimedEntry;
         p.exit_on_entry_bar = false;
         p.use_reverse_signal = false;
         // Times of day are packed as hours * 100 + minutes, so "09:05" becomes 905.
         p.timed_entry_time = 905;
         p.timed_entry_long = false;
       }},
      // Only the exact text turns a setting on.
      {R"("entry_signal":7,"timed_entry_direction":"Short","candle_break_anchor_update":"Preserve")",
       [](RunPlan& p) {
         // Neither "Short" nor "Preserve" matches its setting's exact word, so the direction and
         // the anchor rule both stay at their defaults.
         p.kind = EntryKind::TimedEntry;
         p.exit_on_entry_bar = false;
         p.use_reverse_signal = false;
       }},
      {R"("entry_signal":17,"entry_expiry":0)",
       [](RunPlan& p) {
         p.kind = EntryKind::JournalEntries;
         // An expiry of 0 is a real value and must not be mistaken for a missing one and replaced
         // by the default 5.
         p.expiry = 0;
         p.exit_on_entry_bar = false;
         p.use_reverse_signal = false;
       }},
      {R"("entry_signal":3,"ir_start":"08:45","ir_end":"10:00")",
       [](RunPlan& p) {
         p.kind = EntryKind::IrBreakout;
         p.exit_on_entry_bar = false;
         // The range limits use the same packing as the other times: "08:45" is 845 and "10:00" is
         // 1000.
         p.ir_start = 845;
         p.ir_end = 1000;
       }},
      {R"("entry_signal":16,"pb_length":3,"pb_trend_turn_target":"effective_only")",
       [](RunPlan& p) {
         p.kind = EntryKind::PbTrendTurn;
         p.exit_on_entry_bar = false;
         p.pb_length = 3;
         p.pb_turn_target = PbTurnTarget::EffectiveOnly;
       }},
      {R"("pb_trend_turn_target":"with_effective","pb_enabled":true)",
       [](RunPlan& p) {
         // The turn settings are compiled although no entry signal is given, so they do not depend
         // on the entry kind.
         p.pb_turn_target = PbTurnTarget::WithEffective;
         p.pb_enabled = true;
       }},
      {R"("pb_trend_turn_from_effective":true,"pb_trend_turn_from_trendless":true,)"
       R"("pb_trend_turn_reverse":true)",
       [](RunPlan& p) {
         p.pb_turn_from_effective = true;
         p.pb_turn_from_trendless = true;
         p.pb_turn_reverse = true;
       }},
      // The entry time is read as the timed-entry detector reads it.
      {R"("timed_entry_time":"23:59:30")", [](RunPlan& p) { p.timed_entry_time = 2359; }},
      {R"("timed_entry_time":"10-15")", [](RunPlan&) {}},
      {R"("timed_entry_time":"9:05")", [](RunPlan&) {}},
      {R"("timed_entry_time":"24:00")", [](RunPlan&) {}},
      {R"("timed_entry_time":"09:60")", [](RunPlan&) {}},
      {R"("entry_signal":11,"pullback_confirm_bars":1,"pullback_offset":10)",
       [](RunPlan& p) {
         p.kind = EntryKind::HlbandPullback;
         p.exit_on_entry_bar = false;
         p.pullback_confirm_bars = 1;
         p.pullback_offset = 10;
       }},
      // Sides and the date window as packed minutes.
      {R"("trade_direction":"short","start_date":"2023-03-06","end_date":"2023-03-17")",
       [](RunPlan& p) {
         p.side = TradeSide::ShortOnly;
         p.start_date = "2023-03-06";
         p.end_date = "2023-03-17";
         // The window is packed as year, month, day, hour and minute. Its end uses 9999 as the
         // time, above the largest real 2359, so every minute of the last day falls inside; the
         // start uses 0000 for the same reason.
         p.first_minute = 202303060000;
         p.last_minute = 202303179999;
       }},
      {R"("trade_direction":"long")", [](RunPlan& p) { p.side = TradeSide::LongOnly; }},
      {R"("trade_direction":"both")", [](RunPlan&) {}},
      // The word is read exactly: any other spelling trades both sides.
      {R"("trade_direction":"Long")", [](RunPlan&) {}},
      // Exits, times of day as integers.
      {R"("stop_loss":100,"trailing_start":100,"trailing_offset":50,)"
       R"("time_expire_bars":12,"time_of_day_exit":"14:55","exit_hl_band_length":10,)"
       R"("use_reverse_signal":false,"reverse_signal_mode":"technical_filtered")",
       [](RunPlan& p) {
         p.stop_loss = 100;
         p.trailing_start = 100;
         p.trailing_offset = 50;
         p.time_expire_bars = 12;
         p.time_of_day_exit = 1455;
         // The text is kept beside the number because later output shows the time as the request
         // wrote it.
         p.time_of_day_exit_text = "14:55";
         p.exit_hl_band_length = 10;
         p.use_reverse_signal = false;
         p.reverse_signal_mode = ReverseSignalMode::TechnicalFiltered;
       }},
      {R"("session_exit_day":true,"session_exit_conditional":true,)"
       R"("session_exit_judge_timing":"1bar_before","session_exit_condition_type":"range",)"
       R"("session_exit_condition_value1":-100,"session_exit_condition_value2":100,)"
       R"("session_exit_execution":"next_session_open")",
       [](RunPlan& p) {
         p.session_exit.day = true;
         p.session_exit.conditional = true;
         p.session_exit.timing = JudgeTiming::OneBarBefore;
         p.session_exit.condition = ConditionType::Range;
         p.session_exit.value1 = -100;
         p.session_exit.value2 = 100;
         p.session_exit.execution = SessionExitExecution::NextSessionOpen;
       }},
      // A condition of no kind is kept as none (it never holds).
      {R"("session_exit_night":true,"session_exit_conditional":true,)"
       R"("session_exit_condition_type":"Above")",
       [](RunPlan& p) {
         p.session_exit.night = true;
         p.session_exit.conditional = true;
         // Clears the default condition, because the capitalised "Above" matches no kind. The exit
         // stays conditional, so it must not fall back to an unconditional one.
         p.session_exit.condition.reset();
       }},
      {R"("multi_unit":{"num_units":2,"unit_rules":[{"target_profit":600},{"stop_loss":150}]},)"
       R"("intrabar_precision":false,"include_chart":true,"debug":true,"debug_trade_index":3,)"
       R"("candle_filter_logic":"or")",
       [](RunPlan& p) {
         // The rules of the single units are not listed here; the loop below copies them from the
         // request into the expected plan.
         p.units = 2;
         p.intrabar_precision = false;
         p.include_chart = true;
         p.debug = true;
         p.debug_trade_index = 3;
         p.candle_filters_or = true;
       }},
  };
  for (const Case& c : cases) {
    RunPlan expected = defaults();
    c.expect(expected);
    const BacktestRequest r = request(c.extra);
    // The split-position settings are carried as the request gives them.
    if (r.multi_unit) expected.multi_unit = {std::make_shared<const MultiUnitConfig>(*r.multi_unit)};
    // Compares the complete plans, so a case also proves that its fragment touched nothing but the
    // fields it names.
    EXPECT_EQ(plan_of(r), expected) << c.extra;
  }
}

// Covers settings whose result depends on more than one input, such as a filter's mode with its
// ranges, or the bar length.
TEST(RunPlan, TradeStageSettingsAreCompiledFromTheRequest) {
  namespace hd = signal::hlband_detector;
  struct Case {
    std::string extra;
    uint32_t timeframe;
    std::function<void(RunPlan&)> expect;
  };
  const std::vector<Case> cases = {
      {R"("entry_time_filter_mode":"only","entry_time_filters":[{"from":"09:00","to":"10:30"}])",
       5,
       [](RunPlan& p) {
         // Filter ranges are minutes since midnight, unlike the packed times elsewhere in the
         // plan: 09:00 is 9 * 60 = 540 and 10:30 is 630.
         p.entry_time_filter = hd::EntryTimeFilter{"only", {{540, 630}}};
       }},
      // The mode alone, or the ranges alone, make no filter.
      {R"("entry_time_filter_mode":"only")", 5, [](RunPlan&) {}},
      {R"("entry_time_filters":[{"from":"09:00","to":"10:30"}])", 5, [](RunPlan&) {}},
      {"", 1440,
       [](RunPlan& p) {
         p.timeframe_minutes = 1440;
         // With bars of 1440 minutes, a full day each, the plan switches the day filters off.
         p.day_filters_apply = false;
       }},
      // A unit's own session exit needs the session ends as well.
      {R"("multi_unit":{"num_units":2,"unit_rules":[{},{"session_exit_night":true}]},)"
       R"("multi_unit_unset_is_off":true)",
       5,
       [](RunPlan& p) {
         p.units = 2;
         // Set because the second unit turns on its night exit, although the trade's own session
         // exit is off. The later case with an explicit false leaves it unset.
         p.unit_exits_at_session_ends = true;
         p.multi_unit_unset_is_off = true;
       }},
      {R"("multi_unit":{"num_units":2,"unit_rules":[{"session_exit_day":false}]})", 5,
       [](RunPlan& p) { p.units = 2; }},
      {R"("candle_break_mode":2,"candle_break_reverse":true)", 5,
       [](RunPlan& p) {
         p.candle_break_mode = 2;
         p.candle_break_reverse = true;
         // The reverse exit follows from mode 2 together with the reverse switch. With mode 1, in
         // the next case, the same switch leaves it off.
         p.candle_break_reverse_exit = true;
       }},
      {R"("candle_break_mode":1,"candle_break_reverse":true)", 5,
       [](RunPlan& p) { p.candle_break_reverse = true; }},
  };
  for (const Case& c : cases) {
    RunPlan expected = defaults();
    // Set before the case's own changes, and the same number is passed to the request, so both
    // sides describe bars of the same length.
    expected.timeframe_minutes = c.timeframe;
    c.expect(expected);
    const BacktestRequest r = request(c.extra, c.timeframe);
    // The expected plan gets its own copy of the unit settings. Equality still holds because
    // shared lists compare by content.
    if (r.multi_unit) expected.multi_unit = {std::make_shared<const MultiUnitConfig>(*r.multi_unit)};
    EXPECT_EQ(plan_of(r), expected) << c.extra;
  }
}

// The lists are compiled once and shared by the plan's copies; plans compare
// by the lists' contents, not by where they are kept.
TEST(RunPlan, ListsAreSharedByCopiesAndCompareByContent) {
  const std::string filters =
      R"("indicator_filters":{"conditions":[{"indicator":"sma","params":{"period1":5},)"
      R"("condition":"price_above"}],"logic":"and"},)"
      R"("filter_groups":[{"logic":"or","indicators":[0]}])";
  // Kept as an object because the expectations below compare the plan's lists with the request's
  // and compile the same request again.
  const BacktestRequest req = request(filters);
  const RunPlan plan = plan_of(req);
  ASSERT_TRUE(plan.indicator_filters);
  ASSERT_TRUE(plan.filter_groups);
  EXPECT_EQ(*plan.indicator_filters, *req.indicator_filters);
  EXPECT_EQ(*plan.filter_groups, *req.filter_groups);

  const RunPlan copy = plan;
  // Copying a plan copies the pointers, not the lists, so both plans hold the same list object.
  EXPECT_EQ(copy.indicator_filters.get(), plan.indicator_filters.get());
  EXPECT_EQ(plan_of(req), plan);
  // A fresh compile builds a list of its own. Together with the line above this shows that plans
  // can be equal while their lists live at different addresses.
  EXPECT_NE(plan_of(req).indicator_filters.get(), plan.indicator_filters.get());

  BacktestRequest other = req;
  // One changed word inside the list has to make the plans unequal, which a comparison that only
  // checked for the list's presence would miss.
  other.indicator_filters->logic = "or";
  EXPECT_NE(plan_of(other), plan);
  EXPECT_NE(plan_of(request()), plan);
  // A request without filters gives a null pointer and not an empty list, so readers have to test
  // it before use.
  EXPECT_FALSE(plan_of(request()).indicator_filters);
}

// The plan's conditions are compiled with the filters, under the backtest's
// defaults, and every later change of the filters compiles them again.
TEST(RunPlan, IndicatorConditionsAreCompiledWithTheirFilters) {
  const std::string filters =
      R"("indicator_filters":{"conditions":[{"indicator":"rsi","params":{},)"
      R"("condition":"above_value","direction_aware":true},)"
      R"({"indicator":"pb_trend","params":{"period1":9},"condition":"line4_above_value"}],)"
      R"("logic":"and"})";
  const RunPlan plan = plan_of(request(filters));
  // The span points into the plan's compiled list, so the plan has to stay alive while the span is
  // read.
  const std::span<const models::indicator_condition::CompiledCondition> compiled =
      compiled_conditions(plan);
  ASSERT_EQ(compiled.size(), 2u);
  using Kind = models::condition_words::IndicatorConditionKind;
  EXPECT_EQ(compiled[0].indicator, models::condition_words::IndicatorKind::Rsi);
  // The first condition gives no period and no level, so 25 and 50.0 are the defaults for this
  // indicator. Direction awareness has also produced the mirrored sell word.
  EXPECT_EQ(compiled[0].period1, 25u);
  EXPECT_EQ(compiled[0].sell.word, Kind::BelowValue);
  EXPECT_EQ(compiled[0].buy.level, 50.0);
  EXPECT_EQ(compiled[1].period1, 9u);
  EXPECT_EQ(compiled[1].buy.level, 0.5);

  RunPlan changed = plan;
  models::trading_rules::IndicatorFilterDef one = *plan.indicator_filters;
  // Works on a copy of the filter definition: the plan's list is shared with other plans and must
  // not be edited in place. Only the first condition is kept.
  one.conditions.resize(1);
  one.conditions[0].threshold = 70.0;
  // The filters are replaced through this function, not by assigning the field, because it renews
  // the compiled conditions along with them. The level below then reads 70 and no longer 50.
  set_indicator_filters(changed, one);
  ASSERT_EQ(compiled_conditions(changed).size(), 1u);
  EXPECT_EQ(compiled_conditions(changed)[0].buy.level, 70.0);
  EXPECT_EQ(changed.indicator_filters->conditions.size(), 1u);
  // The original plan's lists are untouched.
  EXPECT_EQ(compiled_conditions(plan).size(), 2u);
  // The temporary plan lives until the end of the full expression, which is long enough for the
  // span to be checked inside it.
  EXPECT_TRUE(compiled_conditions(plan_of(request())).empty());
}

TEST(RunPlan, CandleAndDayFiltersAsTheTradeStageReadsThem) {
  using models::backtest::CandleFilterDef;
  // Returns a copy because the plan ends with the lambda. A missing list comes back as an empty
  // one, so the test for a null list has to be made separately, as the next statement does.
  const auto candles = [](const std::string& extra) {
    const RunPlan plan = plan_of(request(extra));
    return plan.candle_filters ? *plan.candle_filters : std::vector<CandleFilterDef>{};
  };
  EXPECT_FALSE(plan_of(request()).candle_filters);
  CandleFilterDef two;
  two.bars_ago = 2;
  two.bullish = true;
  // The list wins over the single filter; the single one alone is a list of one.
  EXPECT_EQ(candles(R"("candle_filter":{"bars_ago":2,"bullish":true})"),
            std::vector<CandleFilterDef>{two});
  // An empty list still wins over the single filter: the result has no filter, not the one with
  // bars_ago 2.
  EXPECT_EQ(candles(R"("candle_filter":{"bars_ago":2,"bullish":true},"candle_filters":[])"),
            std::vector<CandleFilterDef>{});

  // The day filters are carried over as the request wrote them: mode and parts as texts, weekdays
  // as numbers.
  const RunPlan days = plan_of(request(
      R"("holiday_filter_mode":"exclude","us_holiday_filter":{"mode":"exclude","parts":["night"]},)"
      R"("entry_weekday_filter":[0,2])"));
  EXPECT_EQ(days.holiday_filter_mode, "exclude");
  ASSERT_TRUE(days.us_holiday_filter);
  EXPECT_EQ(days.us_holiday_filter->parts, std::vector<std::string>{"night"});
  ASSERT_TRUE(days.entry_weekday_filter);
  EXPECT_EQ(*days.entry_weekday_filter, (std::vector<uint8_t>{0, 2}));
}

// Checks the helpers that turn packed values back into the texts their readers expect.
TEST(RunPlan, TimesAndSidesAsTheirReadersTakeThem) {
  EXPECT_EQ(hhmm_text(900), "09:00");
  EXPECT_EQ(hhmm_text(2359), "23:59");
  // Both parts are padded to two digits: 5 is hour 0 and minute 5, so the text is "00:05".
  EXPECT_EQ(hhmm_text(5), "00:05");
  EXPECT_EQ(direction_text_of(TradeSide::LongOnly), "long");
  EXPECT_EQ(direction_text_of(TradeSide::ShortOnly), "short");
  EXPECT_FALSE(direction_text_of(TradeSide::Both));
  // Every side a direction text compiles to gives that text back, or none
  // for the texts that trade both sides.
  for (const std::string text : {"long", "short", "both", "Long", ""}) {
    // Makes a round trip from text to side and back. "Long" and the empty text trade both sides,
    // so no text comes back for them.
    const std::optional<std::string_view> back =
        direction_text_of(models::backtest::trade_side_of(text));
    if (text == "long" || text == "short") {
      EXPECT_EQ(back, text);
    } else {
      EXPECT_FALSE(back) << text;
    }
  }
}

// The walks read the plan's rules where they read the exit record's; both
// must say the same for every exit.
TEST(RunPlan, ExitRulesAreThoseOfTheExitRecord) {
  // The fragments cover stops, time exits, conditional session exits and texts that match no
  // setting, because these are where the two routes could read the same request differently.
  const std::vector<std::string> cases = {
      "",
      R"("stop_loss":100,"signal_bar_stop_offset":10,"trailing_start":100,"trailing_offset":50)",
      R"("time_expire_bars":12,"time_of_day_exit":"14:55")",
      R"("time_of_day_exit":"2:0")",
      R"("session_exit_day":true,"session_exit_night":true,"session_exit_conditional":true,)"
      R"("session_exit_judge_timing":"1bar_before","session_exit_condition_type":"range",)"
      R"("session_exit_condition_value1":-100,"session_exit_condition_value2":100,)"
      R"("session_exit_execution":"next_session_open")",
      R"("session_exit_night":true,"session_exit_conditional":true,)"
      R"("session_exit_judge_timing":"session_end","session_exit_condition_type":"below",)"
      R"("session_exit_execution":"session_end")",
      R"("session_exit_day":true,"session_exit_condition_type":"Above")",
  };
  // Builds the exit rules once straight from the plan and once from the exit record made from the
  // request, then compares them. The two exit_rules_of functions are different overloads.
  const auto same = [](const BacktestRequest& r) {
    return exit_rules_of(plan_of(r)) ==
           signal::hlband_detector::exit_rules_of(trade_exit_params(r));
  };
  for (const std::string& extra : cases) EXPECT_TRUE(same(request(extra))) << extra;
  BacktestRequest no_target = request();
  // Written into the request directly, since the fixture starts with a target of 300. A target of
  // 0 has to mean no target on both routes.
  no_target.target_profit = 0;
  EXPECT_TRUE(same(no_target));
}

// The exit record as the request writes it, texts and all.
signal::hlband_detector::TradeExitParams written_record(const BacktestRequest& r) {
  // Fills the record field by field without going through the plan. It is the independent side of
  // the comparison below, so a new exit field has to be added here as well.
  signal::hlband_detector::TradeExitParams p;
  // Only a positive target is copied; 0 or less leaves the field empty, as the plan does.
  if (r.target_profit > 0) p.target_profit = r.target_profit;
  p.stop_loss = r.stop_loss;
  p.signal_bar_stop_offset = r.signal_bar_stop_offset;
  p.trailing_start = r.trailing_start;
  p.trailing_offset = r.trailing_offset;
  p.time_expire_bars = r.time_expire_bars;
  p.time_of_day_exit = r.time_of_day_exit;
  // An unset switch counts as off, and the unset texts below become empty strings.
  p.session_exit_day = r.session_exit_day.value_or(false);
  p.session_exit_night = r.session_exit_night.value_or(false);
  p.session_exit_conditional = r.session_exit_conditional.value_or(false);
  p.session_exit_judge_timing = r.session_exit_judge_timing.value_or("");
  p.session_exit_condition_type = r.session_exit_condition_type.value_or("");
  p.session_exit_condition_value1 = r.session_exit_condition_value1.value_or(0.0);
  p.session_exit_condition_value2 = r.session_exit_condition_value2.value_or(0.0);
  p.session_exit_execution = r.session_exit_execution.value_or("");
  p.mintick = r.mintick;
  p.multi_unit = r.multi_unit;
  return p;
}

// The plan's exit record holds the session exit as words its enumerations
// read back: every unit of a split position, inheriting them or not, must
// get the exits it gets from the texts the request wrote, and the exit time
// must stay the request's text, which the debug texts show.
TEST(RunPlan, ExitRecordGivesEveryUnitTheExitsOfTheRequestsTexts) {
  // Three units but only two rules, so the last unit has no rule of its own. The first overrides
  // timing, condition and exit time, the second its stop and execution, and what they leave out
  // has to be settled per unit.
  const std::string units =
      R"("multi_unit":{"num_units":3,"unit_rules":[{"session_exit_judge_timing":"1bar_before",)"
      R"("session_exit_condition_type":"below","time_of_day_exit":"13:00"},)"
      R"({"stop_loss":80,"session_exit_execution":"next_session_open"}]})";
  // The units fragment comes last in each case, and the parts before it end with a comma because
  // the pieces are joined into one JSON text. "Session_end", "Above" and "next" put unusual
  // spellings through both routes.
  const std::vector<std::string> cases = {
      units,
      R"("time_of_day_exit":"2:0",)" + units,
      R"("session_exit_day":true,"session_exit_conditional":true,)"
      R"("session_exit_judge_timing":"Session_end","session_exit_condition_type":"Above",)"
      R"("session_exit_condition_value1":50,"session_exit_execution":"next",)" +
          units,
      R"("session_exit_night":true,"session_exit_judge_timing":"1bar_before",)"
      R"("session_exit_condition_type":"range","session_exit_condition_value2":100,)"
      R"("session_exit_execution":"next_session_open","time_of_day_exit":"14:55",)" +
          units,
  };
  for (const std::string& extra : cases) {
    SCOPED_TRACE(extra);
    const BacktestRequest r = request(extra);
    // Made from the plan, whose session words have been through the enumerations, while the record
    // on the next line still holds the request's texts.
    const signal::hlband_detector::TradeExitParams planned = trade_exit_params(plan_of(r));
    const signal::hlband_detector::TradeExitParams written = written_record(r);
    // The text must survive unchanged: "2:0" rebuilt from a packed number would come back as
    // "02:00".
    EXPECT_EQ(planned.time_of_day_exit, written.time_of_day_exit);
    EXPECT_EQ(planned.multi_unit, written.multi_unit);
    // Both readings of a missing unit setting are tried, since this flag decides how a unit treats
    // what its rule leaves out.
    for (const bool unset_is_off : {false, true}) {
      for (uint64_t unit = 0; unit < 3; ++unit) {
        const auto a = planned.for_unit(unit, unset_is_off);
        const auto b = written.for_unit(unit, unset_is_off);
        // Compares the compiled rules and not the records, because the session texts may differ in
        // spelling while giving the same exits.
        EXPECT_EQ(signal::hlband_detector::exit_rules_of(a),
                  signal::hlband_detector::exit_rules_of(b))
            << unit << " " << unset_is_off;
        EXPECT_EQ(a.time_of_day_exit, b.time_of_day_exit) << unit << " " << unset_is_off;
      }
    }
  }
}

// The optimiser writes an unset reverse-signal switch into a plan by its
// entry kind: the rule must be the request's for every code.
TEST(RunPlan, UnsetReverseSignalFollowsTheRequestsRuleForEveryKind) {
  // The counter is an int on purpose: a uint8_t is never above 255, so a loop on one would not
  // end. The range covers each value the field can hold, including codes without a name.
  for (int code = 0; code <= 255; ++code) {
    BacktestRequest r = request();
    r.entry_signal = static_cast<uint8_t>(code);
    EXPECT_EQ(reverses_on_opposite_signal_by_default(plan_of(r).kind),
              r.effective_use_reverse_signal())
        << code;
  }
  // Repeats the check with no entry signal set, a state that none of the codes above stands for.
  EXPECT_EQ(reverses_on_opposite_signal_by_default(plan_of(request()).kind),
            request().effective_use_reverse_signal());
}

// The session ends are needed when the trade's own session exit or a unit's
// is on; the trade's own is a field the optimiser writes into a compiled
// plan, so the answer must follow a plan changed after compiling.
TEST(RunPlan, SessionEndsAreNeededByTheTradesExitOrAUnits) {
  struct Case {
    std::string extra;
    bool needed;
  };
  const std::vector<Case> cases = {
      {"", false},
      {R"("session_exit_day":true)", true},
      {R"("session_exit_night":true)", true},
      {R"("session_exit_day":false,"session_exit_night":false)", false},
      {R"("multi_unit":{"num_units":2,"unit_rules":[{},{"session_exit_day":true}]})", true},
      {R"("multi_unit":{"num_units":2,"unit_rules":[{"session_exit_night":false}]})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exits_at_session_ends(plan_of(request(c.extra))), c.needed) << c.extra;
  }
  RunPlan written = plan_of(request());
  // Written straight into the compiled plan, as the optimiser does. The answer has to be worked
  // out from the field at the time of the call and not remembered from compiling.
  written.session_exit.night = true;
  EXPECT_TRUE(exits_at_session_ends(written));
  RunPlan unit = plan_of(
      request(R"("multi_unit":{"num_units":2,"unit_rules":[{},{"session_exit_day":true}]})"));
  // Clearing the trade's own exit must not hide the second unit's, which still needs the session
  // ends.
  unit.session_exit.day = false;
  EXPECT_TRUE(exits_at_session_ends(unit));
}

// Zero and negative targets both compile to an empty value, so a reader never sees a target that
// the entry price already meets.
TEST(RunPlan, ATargetOfNothingIsNoTarget) {
  for (const double target : {0.0, -5.0}) {
    BacktestRequest r = request();
    r.target_profit = target;
    EXPECT_EQ(plan_of(r).target_profit, std::nullopt) << target;
  }
}

// Runs the validation and the compiler on the same request and compares their errors, so a request
// is turned down with one message whichever of the two is asked.
TEST(RunPlan, CompileRefusesWhatTheValidationRefusesWithItsMessage) {
  const std::vector<std::string> refused = {
      R"("pb_length":0)",
      R"("entry_signal":6,"candle_break_mode":2,"candle_break_reverse":true)",
      R"("reverse_signal_mode":"Technical")",
      R"("entry_signal":3,"ir_start":"10:00","ir_end":"09:00")",
      R"("multi_unit":{"num_units":9,"unit_rules":[]})",
  };
  for (const std::string& extra : refused) {
    const BacktestRequest r = request(extra);
    const auto valid = models::backtest::validate_backtest_params(r);
    // Has to be an assertion that stops the test, because the error may be read only when there is
    // no value. The same holds for the plan below.
    ASSERT_FALSE(valid.has_value()) << extra;
    const auto plan = compile_run_plan(r);
    ASSERT_FALSE(plan.has_value()) << extra;
    EXPECT_EQ(plan.error(), valid.error()) << extra;
  }
  // The opposite direction: a request that passes the validation compiles, and gives the same plan
  // as the plan_of helper the other tests rely on.
  const BacktestRequest accepted = request(R"("stop_loss":100)");
  ASSERT_TRUE(models::backtest::validate_backtest_params(accepted).has_value());
  const auto plan = compile_run_plan(accepted);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(*plan, plan_of(accepted));
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
