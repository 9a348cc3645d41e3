// The sections built from several request keys when a request becomes a
// document: filters, session exit and split, and the 32-bit count check.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "convert_fixture.hpp"

namespace strategy_json_test {
namespace {

using Error = sj::ConversionError;

// Takes bare JSON members without the outer braces and adds them to the fixture's request. The
// result has three outcomes: an error, success without a section, and success with one.
sj::Converted<std::optional<sj::Filters>> filters_of(std::string_view extra) {
  return sj::build_filters(request_from(extra));
}

/// The filters section of a request that must convert and have one.
sj::Filters section_of(std::string_view extra) {
  // Reports problems with EXPECT and ADD_FAILURE because gtest's ASSERT macros need a function
  // returning void. The empty section returned after a failure only lets the caller go on; the
  // test has already failed by then.
  auto r = filters_of(extra);
  EXPECT_TRUE(r.has_value()) << extra << "\n" << shown(r);
  // The first test is for a conversion error, the second for a conversion that worked but gave no
  // section.
  if (!r || !*r) {
    ADD_FAILURE() << "no filters section for " << extra;
    return {};
  }
  return **r;
}

// The input is an optional 64-bit count and the result an optional 32-bit one. An absent count is
// a success that holds nothing, not an error, so callers can pass optional request keys straight
// through.
TEST(EnsurePositive, NoneStaysNoneAndZeroOrCountsAbove32BitsAreRefused) {
  using Count = sj::Converted<std::optional<uint32_t>>;
  EXPECT_EQ(sj::ensure_positive_or_error(std::nullopt, "exit.time_expire_bars"), Count{});
  EXPECT_EQ(sj::ensure_positive_or_error(1, "p"), Count{1u});
  // 4294967295 is 2^32 - 1, the largest count that fits; the first refused value above it is
  // 4294967296.
  EXPECT_EQ(sj::ensure_positive_or_error(4294967295u, "p"), Count{4294967295u});
  // Keeping the low 32 bits would turn these into 0 and 1 bars.
  for (uint64_t count : {uint64_t{0}, uint64_t{4294967296u}, uint64_t{4294967297u},
                         std::numeric_limits<uint64_t>::max()}) {
    auto r = sj::ensure_positive_or_error(count, "exit.time_expire_bars");
    ASSERT_FALSE(r.has_value()) << count;
    // The error quotes the full 64-bit count under the path the caller passed in, so the user sees
    // the number from the request and not a shortened one.
    EXPECT_EQ(r.error(), Error::unsupported_value("exit.time_expire_bars", std::to_string(count)));
  }
  EXPECT_EQ(shown(sj::ensure_positive_or_error(4294967296u, "exit.time_expire_bars")),
            "[exit.time_expire_bars] 値 \"4294967296\" は StrategySpec v1 では未対応です");
}

TEST(BuildFilters, NoFilterKeyGivesNoSectionAndEachKeyGivesOnlyItsMember) {
  // Keys that belong to other parts of the document must not bring an empty filters section into
  // being.
  auto none = filters_of(R"("entry_signal": 3, "start_date": "2026-01-05")");
  ASSERT_TRUE(none.has_value()) << shown(none);
  EXPECT_EQ(*none, std::nullopt);

  sj::Filters groups_only;
  // The indexes for indicators and candles are carried over as written, in their two separate
  // lists.
  groups_only.groups = std::vector<bt::FilterGroupDef>{{"or", {0, 2}, {1}}};
  EXPECT_EQ(
      section_of(R"("filter_groups": [{"logic": "or", "indicators": [0, 2], "candles": [1]}])"),
      groups_only);

  sj::Filters weekday_only;
  // The member is set but holds an empty list, which equality tells apart from an unset member.
  // The weekday filter thus keeps an empty list, unlike the candle list below.
  weekday_only.weekday = std::vector<uint8_t>{};
  EXPECT_EQ(section_of(R"("entry_weekday_filter": [])"), weekday_only);

  // An empty candle list is a filter key, but gives no candle member.
  EXPECT_EQ(section_of(R"("candle_filters": [])"), sj::Filters{});
}

TEST(BuildFilters, TheEntryTimeNeedsBothItsModeAndItsRanges) {
  sj::Filters both;
  // A range whose end is earlier than its start, such as 22:00 to 02:00, is accepted and keeps its
  // order and its texts.
  both.entry_time =
      sj::EntryTimeFilter{sj::EntryTimeMode::Only, {{"09:00", "10:00"}, {"22:00", "02:00"}}};
  EXPECT_EQ(section_of(R"("entry_time_filter_mode": "only", "entry_time_filters":
                          [{"from": "09:00", "to": "10:00"}, {"from": "22:00", "to": "02:00"}])"),
            both);

  struct Case {
    const char* keys;
    Error expected;
  };
  // Presence is checked before the mode's text: a"b is no known mode, yet the error is about the
  // absent ranges. An empty range list counts as present, so the last case gets as far as the mode
  // and fails on its capital letter. The message shows a quote inside the mode escaped.
  for (
      const Case& c : std::vector<Case>{
          {R"("entry_time_filters": [{"from": "09:00", "to": "10:00"}])",
           Error::structural_mismatch(
               "filters.entry_time",
               "entry_time_filters が指定されていますが entry_time_filter_mode がありません")},
          {R"("entry_time_filter_mode": "only")",
           Error::structural_mismatch(
               "filters.entry_time",
               R"(entry_time_filter_mode="only" が指定されていますが entry_time_filters がありません)")},
          {R"("entry_time_filter_mode": "a\"b")",
           Error::structural_mismatch(
               "filters.entry_time",
               R"(entry_time_filter_mode="a\"b" が指定されていますが entry_time_filters がありません)")},
          {R"("entry_time_filter_mode": "Only", "entry_time_filters": [])",
           Error::unsupported_value("filters.entry_time.mode", "Only")},
      }) {
    auto r = filters_of(c.keys);
    ASSERT_FALSE(r.has_value()) << c.keys;
    EXPECT_EQ(r.error(), c.expected) << c.keys;
  }
}

TEST(BuildFilters, HolidayModesAreExactTexts) {
  sj::Filters exclude;
  exclude.holiday = sj::HolidayFilter{sj::HolidayMode::Exclude};
  EXPECT_EQ(section_of(R"("holiday_filter_mode": "exclude")"), exclude);
  // An empty text is a value like any other and is refused; only leaving the key out means no
  // holiday filter.
  for (const char* mode : {"", "EXCLUDE", "skip"}) {
    auto r = filters_of(std::string(R"("holiday_filter_mode": ")") + mode + "\"");
    ASSERT_FALSE(r.has_value()) << mode;
    EXPECT_EQ(r.error(), Error::unsupported_value("filters.holiday.mode", mode));
  }
}

TEST(BuildFilters, UsHolidayIsCheckedByTheCalendarAndKeepsTheKnownPartsInOrder) {
  sj::Filters parts;
  // The request lists night, day_before, night. The result holds day_before, then night: repeats
  // are dropped and the order is fixed, not taken from the request.
  parts.us_holiday = bt::UsHolidayFilterReq{"exclude", {"day_before", "night"}};
  EXPECT_EQ(section_of(R"("us_holiday_filter": {"mode": "exclude",
                          "parts": ["night", "day_before", "night"]})"),
            parts);

  struct Case {
    const char* filter;
    const char* message;
  };
  // A wrong mode or part here gives a structural mismatch on the whole filters.us_holiday section
  // with a Japanese message, not the unsupported-value error with a .mode path that the plain
  // holiday filter gives.
  for (const Case& c : {
           Case{R"({"mode": "exclude", "parts": []})", "米国休場の時間帯を 1 つ以上選んでください"},
           Case{R"({"mode": "only", "parts": ["night", "weekend"]})",
                "米国休場の時間帯が読み取れません: weekend"},
           Case{R"({"mode": "Only", "parts": ["night"]})",
                "米国休場のモードが読み取れません: Only"},
       }) {
    auto r = filters_of(std::string(R"("us_holiday_filter": )") + c.filter);
    ASSERT_FALSE(r.has_value()) << c.filter;
    EXPECT_EQ(r.error(), Error::structural_mismatch("filters.us_holiday", c.message));
  }
}

TEST(BuildFilters, IndicatorConditionsAreParsedAndCheckedInOrder) {
  // An empty condition list still yields the member, so the chosen logic is not lost.
  auto empty = section_of(R"("indicator_filters": {"logic": "or", "conditions": []})");
  ASSERT_TRUE(empty.indicator_filters.has_value());
  EXPECT_EQ(*empty.indicator_filters, (sj::IndicatorFilters{sj::FilterLogic::Or, {}}));

  // No logic key is given, so the result must fall back to And. The first condition sets each
  // optional member once, with cross_lookback at the largest 32-bit value; the second leaves them
  // out and has null params.
  auto full = section_of(R"("indicator_filters": {"conditions": [
      {"indicator": "stc", "params": {"period1": 14, "slowing": 3}, "condition": "line2_above_value",
       "threshold": 20.0, "threshold2": 80.0, "sell_condition": "line2_below_line3",
       "direction_aware": true, "cross_lookback": 4294967295, "timeframe": 60,
       "cross_from": 1, "cross_within": 4},
      {"indicator": "rsi", "params": null, "condition": "line4_above_value"}]})");
  ASSERT_TRUE(full.indicator_filters.has_value());
  EXPECT_EQ(full.indicator_filters->logic, sj::FilterLogic::And);
  ASSERT_EQ(full.indicator_filters->conditions.size(), 2u);
  sj::IndicatorCondition stc;
  stc.indicator = "stc";
  stc.params = parsed(R"({"period1": 14, "slowing": 3})");
  // The buy condition becomes an enum value, while sell_condition stays the text from the request.
  stc.condition = sj::IndicatorConditionKind::Line2AboveValue;
  stc.threshold = 20.0;
  stc.threshold2 = 80.0;
  stc.sell_condition = "line2_below_line3";
  stc.direction_aware = true;
  stc.cross_lookback = 4294967295u;
  stc.timeframe = 60;
  stc.cross_from = 1;
  stc.cross_within = 4;
  EXPECT_EQ(full.indicator_filters->conditions[0], stc);
  // The params member is left at its default, so null in the request must convert to the same
  // state. A line4 condition passes for rsi, although line2_above_value is refused for it below.
  sj::IndicatorCondition line4;
  line4.indicator = "rsi";
  line4.condition = sj::IndicatorConditionKind::Line4AboveValue;
  EXPECT_EQ(full.indicator_filters->conditions[1], line4);

  // A condition that passes, placed ahead of a bad one so that the error path has to carry index 1
  // and not 0.
  constexpr const char* kOk = R"({"indicator": "rsi", "params": {}, "condition": "above_value"})";
  // Whether a condition name is accepted depends on the indicator too: line2_above_value converts
  // for stc above but is refused for rsi. The lookback follows the same count rule as other bar
  // counts: 0 and 4294967296 are refused with the number quoted in full.
  const std::vector<std::pair<std::string, Error>> cases = {
      {R"({"logic": "OR", "conditions": [{"indicator": "rsi", "params": {}, "condition": "up"}]})",
       Error::unsupported_value("filters.indicator_filters.logic", "OR")},
      {R"({"conditions": [{"indicator": "rsi", "params": {}, "condition": "line2_above_value"}]})",
       Error::unsupported_value("filters.indicator_filters.conditions[0].condition",
                                "line2_above_value")},
      {R"({"conditions": [{"indicator": "STC", "params": {}, "condition": "line3_below_value"}]})",
       Error::unsupported_value("filters.indicator_filters.conditions[0].condition",
                                "line3_below_value")},
      {std::string(R"({"conditions": [)") + kOk +
           R"(, {"indicator": "rsi", "params": {}, "condition": "line1_cross_up_line3"}]})",
       Error::unsupported_value("filters.indicator_filters.conditions[1].condition",
                                "line1_cross_up_line3")},
      {R"({"conditions": [{"indicator": "rsi", "params": {}, "condition": "above",
                            "cross_lookback": 0}]})",
       Error::unsupported_value("filters.indicator_filters.conditions[0].cross_lookback", "0")},
      {R"({"conditions": [{"indicator": "rsi", "params": {}, "condition": "above",
                            "cross_lookback": 4294967296}]})",
       Error::unsupported_value("filters.indicator_filters.conditions[0].cross_lookback",
                                "4294967296")},
  };
  for (const auto& [filter, expected] : cases) {
    auto r = filters_of(R"("indicator_filters": )" + filter);
    ASSERT_FALSE(r.has_value()) << filter;
    EXPECT_EQ(r.error(), expected) << filter;
  }
}

TEST(BuildFilters, CandleItemsAreTheWrittenFiltersTheSingleOneLast) {
  bt::CandleFilterDef bullish;
  bullish.bullish = true;
  bt::CandleFilterDef doji;
  doji.bars_ago = 3;
  doji.doji = true;
  bt::CandleFilterDef single;
  single.higher_low = true;
  single.reverse = true;

  // The list and the single filter can come together. They merge into one list of three with the
  // single one last, and without a logic key the items are joined by And.
  auto three = section_of(R"("candle_filters": [{"bullish": true}, {"bars_ago": 3, "doji": true}],
                             "candle_filter": {"higher_low": true, "reverse": true})");
  ASSERT_TRUE(three.candle_filters.has_value());
  EXPECT_EQ(three.candle_filters->logic, sj::FilterLogic::And);
  // Items are held as JSON values, so the expected ones are written with the same to_value. Were a
  // member added to the filter type, both sides would change together.
  EXPECT_EQ(three.candle_filters->items,
            (std::vector<json::Value>{json::to_value(bullish), json::to_value(doji),
                                      json::to_value(single)}));
  // Each item reads back as the filter it was written from.
  auto back = bt::read_candle_filter_items(three.candle_filters->items);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<bt::CandleFilterDef>{bullish, doji, single}));

  // The logic key alone creates the member, with no items. An empty candle_filters list alone does
  // not, as an earlier case shows.
  auto logic_only = section_of(R"("candle_filter_logic": "or")");
  EXPECT_EQ(logic_only.candle_filters, (sj::CandleFilters{sj::FilterLogic::Or, {}}));

  auto r = filters_of(R"("candle_filter_logic": "AND", "candle_filters": [{}])");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::unsupported_value("filters.candle_filters.logic", "AND"));
}

TEST(BuildFilters, ChecksRunInTheirOrder) {
  // Entry time, holiday, US holiday, indicator logic, candle logic.
  std::string keys = R"("entry_time_filter_mode": "x", "entry_time_filters": [],
                        "holiday_filter_mode": "x", "us_holiday_filter": {"mode": "x", "parts": []},
                        "indicator_filters": {"logic": "x", "conditions": []},
                        "candle_filter_logic": "x")";
  const std::vector<std::string> fields = {"filters.entry_time.mode", "filters.holiday.mode",
                                           "filters.us_holiday", "filters.indicator_filters.logic",
                                           "filters.candle_filters.logic"};
  // Each text must match its stretch of keys exactly, including the trailing comma, or the request
  // would no longer be valid JSON after the cut. The last fault has no entry because nothing is
  // checked after it.
  std::vector<std::string> removed = {R"("entry_time_filter_mode": "x", "entry_time_filters": [],)",
                                      R"("holiday_filter_mode": "x",)",
                                      R"("us_holiday_filter": {"mode": "x", "parts": []},)",
                                      R"("indicator_filters": {"logic": "x", "conditions": []},)"};
  for (size_t i = 0; i < fields.size(); ++i) {
    auto r = filters_of(keys);
    ASSERT_FALSE(r.has_value()) << keys;
    // Only the field is compared, as the order is the point here. The US holiday check reports the
    // section itself, so its path has no .mode.
    EXPECT_EQ(r.error().field(), fields[i]) << keys;
    if (i < removed.size()) {
      size_t at = keys.find(removed[i]);
      // find returns npos if the two texts drift apart, and erase would throw on that position.
      ASSERT_NE(at, std::string::npos);
      keys.erase(at, removed[i].size());
    }
  }
}

TEST(BuildSessionExit, AbsentKeysGiveTheDefaultsAndTextsAreParsedInOrder) {
  auto defaults = sj::build_session_exit(request_from());
  ASSERT_TRUE(defaults.has_value()) << shown(defaults);
  // This alone would still pass if the struct's defaults changed, so the three enum defaults are
  // named one by one below.
  EXPECT_EQ(*defaults, sj::SessionExit{});
  EXPECT_EQ(defaults->judge_timing, sj::JudgeTiming::SessionEnd);
  EXPECT_EQ(defaults->condition_type, sj::ConditionType::Above);
  EXPECT_EQ(defaults->execution, sj::SessionExitExecution::SessionEnd);

  auto full = sj::build_session_exit(request_from(R"("session_exit_day": true,
      "session_exit_night": false, "session_exit_conditional": true,
      "session_exit_judge_timing": "1bar_before", "session_exit_condition_type": "range",
      "session_exit_condition_value1": -20.0, "session_exit_condition_value2": 35.5,
      "session_exit_execution": "next_session_open")"));
  ASSERT_TRUE(full.has_value()) << shown(full);
  // The values follow the member order of the struct: day, night, conditional, judge timing,
  // condition type, the two values, execution. Reordering its members would shift them.
  EXPECT_EQ(*full, (sj::SessionExit{true, false, true, sj::JudgeTiming::OneBarBefore,
                                    sj::ConditionType::Range, -20.0, 35.5,
                                    sj::SessionExitExecution::NextSessionOpen}));

  // All three texts are bad at once. Clearing the reported one each time brings out the next:
  // judge timing, then condition type, then execution.
  auto all_bad = request_from(R"("session_exit_judge_timing": "end",
      "session_exit_condition_type": "over", "session_exit_execution": "now")");
  EXPECT_EQ(sj::build_session_exit(all_bad).error(),
            Error::unsupported_value("exit.session_exit.judge_timing", "end"));
  all_bad.session_exit_judge_timing.reset();
  EXPECT_EQ(sj::build_session_exit(all_bad).error(),
            Error::unsupported_value("exit.session_exit.condition_type", "over"));
  all_bad.session_exit_condition_type.reset();
  EXPECT_EQ(sj::build_session_exit(all_bad).error(),
            Error::unsupported_value("exit.session_exit.execution", "now"));
}

// A config text that does not parse is recorded as a failure, and a default config is returned so
// the caller can go on.
bt::MultiUnitConfig multi_unit(std::string_view json_text) {
  auto r = json::from_text<bt::MultiUnitConfig>(json_text);
  EXPECT_TRUE(r.has_value()) << json_text;
  return r.value_or(bt::MultiUnitConfig{});
}

TEST(BuildSplit, UnitCountAndRuleCountAreCheckedFirst) {
  struct Case {
    const char* config;
    const char* shown;
  };
  // Five units come with four rules, a matching length, so only the limit of 4 can refuse them.
  // 4294967298 is 2^32 + 2: cut to 32 bits it would be 2, which fits its single rule, so the check
  // must run on the full number. In the last case the length error wins over the zero bar count
  // inside the first rule.
  for (const Case& c : {
           Case{R"({"num_units": 0})",
                "[split.num_units] num_units は 1..=4 である必要があります: 0"},
           Case{R"({"num_units": 5, "unit_rules": [{}, {}, {}, {}]})",
                "[split.num_units] num_units は 1..=4 である必要があります: 5"},
           Case{R"({"num_units": 4294967298, "unit_rules": [{}]})",
                "[split.num_units] num_units は 1..=4 である必要があります: 4294967298"},
           Case{R"({"num_units": 2, "unit_rules": [{}, {}]})",
                "[split.unit_rules] unit_rules の長さは num_units - 1 = 1 である必要があります: 2"},
           Case{R"({"num_units": 2, "unit_rules": [{"time_expire_bars": 0}, {}]})",
                "[split.unit_rules] unit_rules の長さは num_units - 1 = 1 である必要があります: 2"},
       }) {
    auto r = sj::build_split(multi_unit(c.config));
    ASSERT_FALSE(r.has_value()) << c.config;
    EXPECT_EQ(shown(r), c.shown);
  }
  // One unit needs 1 - 1 = 0 rules, so leaving unit_rules out is valid.
  auto one = sj::build_split(multi_unit(R"({"num_units": 1, "shared_stop_loss": 80.0})"));
  ASSERT_TRUE(one.has_value()) << shown(one);
  EXPECT_EQ(*one, (sj::Split{1, 80.0, {}}));
}

TEST(BuildSplit, UnitRulesAreCopiedWithTheirTextsParsedAndCountsChecked) {
  // Three units need two rules: the first sets every member, the second none, so both the copying
  // and the defaults are covered in one request.
  auto r = sj::build_split(multi_unit(R"({"num_units": 3, "unit_rules": [
      {"target_profit": 400.0, "stop_loss": 100.0, "signal_bar_stop_offset": 5.0,
       "trailing_start": 50.0, "trailing_offset": 20.0, "time_expire_bars": 10,
       "time_of_day_exit": "14:00", "session_exit_day": true, "session_exit_night": false,
       "session_exit_conditional": true, "session_exit_judge_timing": "1bar_before",
       "session_exit_condition_type": "below", "session_exit_condition_value1": 1.5,
       "session_exit_condition_value2": 2.5, "session_exit_execution": "next_session_open",
       "exit_hl_band_length": 7, "use_reverse_signal": true},
      {}]})"));
  ASSERT_TRUE(r.has_value()) << shown(r);
  // Filled by position, so the order must follow the struct. The two counts are unsigned 32-bit
  // values here because they went through the count check, and the three session texts have become
  // enum values.
  sj::UnitExitRule full{400.0,
                        100.0,
                        5.0,
                        50.0,
                        20.0,
                        10u,
                        "14:00",
                        true,
                        false,
                        true,
                        sj::JudgeTiming::OneBarBefore,
                        sj::ConditionType::Below,
                        1.5,
                        2.5,
                        sj::SessionExitExecution::NextSessionOpen,
                        7u,
                        true};
  // No shared stop loss was given, so that member stays empty, and an empty rule object equals a
  // default-constructed rule.
  EXPECT_EQ(*r, (sj::Split{3, std::nullopt, {full, sj::UnitExitRule{}}}));

  struct Case {
    const char* second_rule;
    Error expected;
  };
  // The texts are matched exactly, capitals included. Both bar counts refuse 0, and a band length
  // of 2^32 is refused as well instead of wrapping to 0.
  for (const Case& c : std::vector<Case>{
           {R"({"session_exit_judge_timing": "Session_End"})",
            Error::unsupported_value("split.unit_rules[1].session_exit_judge_timing",
                                     "Session_End")},
           {R"({"session_exit_condition_type": "Above"})",
            Error::unsupported_value("split.unit_rules[1].session_exit_condition_type", "Above")},
           {R"({"session_exit_execution": "next_open"})",
            Error::unsupported_value("split.unit_rules[1].session_exit_execution", "next_open")},
           {R"({"time_expire_bars": 0})",
            Error::unsupported_value("split.unit_rules[1].time_expire_bars", "0")},
           {R"({"exit_hl_band_length": 0})",
            Error::unsupported_value("split.unit_rules[1].exit_hl_band_length", "0")},
           {R"({"exit_hl_band_length": 4294967296})",
            Error::unsupported_value("split.unit_rules[1].exit_hl_band_length", "4294967296")},
           // Both faults: the judge timing comes first.
           {R"({"time_expire_bars": 0, "session_exit_judge_timing": "SESSION_END"})",
            Error::unsupported_value("split.unit_rules[1].session_exit_judge_timing",
                                     "SESSION_END")},
       }) {
    // The bad rule always stands second behind an empty one that passes, so the path must name
    // unit_rules[1], its place in the request counted from 0.
    auto bad = sj::build_split(
        multi_unit(std::string(R"({"num_units": 3, "unit_rules": [{}, )") + c.second_rule + "]}"));
    ASSERT_FALSE(bad.has_value()) << c.second_rule;
    EXPECT_EQ(bad.error(), c.expected) << c.second_rule;
  }
}

}  // namespace
}  // namespace strategy_json_test
