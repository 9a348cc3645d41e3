// The filters section: its seven optional filters, the document's own
// indicator condition, and the request records it reuses.

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace strategy_json_test {
namespace {

using EC = json::ErrorClass;

// Feeds small JSON texts to the reader of the filters section and of a single condition, then
// checks the values read or the exact error message, path and class. Most section tests go through
// read_filters, which starts at the section itself, so the paths they expect begin at a filter
// name such as weekday[0]. Tests that need the surrounding document bend the fixture with edited
// and pass it to read, and one uses read_body to see the path grow from the outermost record.
// Failing inputs mostly sit in tables that a loop walks. The tests share no state, so their order
// does not matter.
json::Expected<sj::Filters> read_filters(std::string_view text) {
  return json::from_text<sj::Filters>(text);
}

TEST(FiltersSection, AbsentNullEmptyObjectAndEmptyArray) {
  for (const char* absent : {"absent", "null"}) {
    // The loop text is wrapped in string_view because comparing two const char pointers would
    // compare addresses. The fixture document has no filters member, so leaving it unedited gives
    // the absent case.
    json::Value doc = std::string_view(absent) == "null" ? edited("filters", json::Value(nullptr))
                                                         : document_value();
    auto r = read(doc);
    // The streamed r.error() is evaluated only when the assertion fails, so a result that holds a
    // value is never asked for its error. ASSERT also leaves the test before the next line could
    // reach into a failed result.
    ASSERT_TRUE(r.has_value()) << absent << r.error().text();
    EXPECT_FALSE(r->filters.has_value()) << absent;
  }
  // An empty object and an empty array both give a section that is present with nothing set,
  // unlike null or a missing member, which leave the optional itself empty.
  for (const char* empty : {"{}", "[]"}) {
    auto r = read(edited("filters", parsed(empty)));
    ASSERT_TRUE(r.has_value()) << empty << r.error().text();
    EXPECT_EQ(r->filters, sj::Filters{}) << empty;
  }
  // The array form fills filters by position: null leaves the first slot unset and the object
  // lands in the second, holiday. The array may stop early because the remaining filters are
  // optional.
  auto holiday = read_filters(R"([null, {"mode": "only"}])");
  ASSERT_TRUE(holiday.has_value()) << holiday.error().text();
  sj::Filters expected;
  expected.holiday = sj::HolidayFilter{sj::HolidayMode::Only};
  EXPECT_EQ(*holiday, expected);
}

TEST(FiltersSection, ReadsAllSevenFilters) {
  // Object and array forms are mixed on purpose: the second time range, the stc condition and the
  // second group are arrays. Reordering the fields of those records would break these entries
  // while the object forms kept reading.
  auto r = read_filters(R"({
    "entry_time": {"mode": "only", "ranges": [{"from": "22:00", "to": "02:00"}, ["09:00", "09:30"]]},
    "holiday": {"mode": "exclude"},
    "indicator_filters": {"logic": "or", "conditions": [
      {"indicator": "rsi", "params": {"period1": 14}, "condition": "above_value", "threshold": 50},
      ["stc", {"period1": 14, "period2": 3, "slowing": 3}, "line2_above_value", 20, 80,
       "line2_below_value", true, 3, 15, 1, 4]]},
    "candle_filters": {"logic": "and", "items": [{"bars_ago": 1, "bullish": true}]},
    "weekday": [0, 1, 2, 3, 4],
    "groups": [{"logic": "and", "indicators": [0, 1], "candles": [0]}, ["or"]],
    "us_holiday": {"mode": "exclude", "parts": ["night", "day_after"]}
  })");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The first range runs past midnight, from 22:00 to 02:00, and is kept as written; reading does
  // not demand that from comes before to.
  EXPECT_EQ(r->entry_time, (sj::EntryTimeFilter{sj::EntryTimeMode::Only,
                                                {{"22:00", "02:00"}, {"09:00", "09:30"}}}));
  EXPECT_EQ(r->holiday, sj::HolidayFilter{sj::HolidayMode::Exclude});

  ASSERT_TRUE(r->indicator_filters.has_value());
  EXPECT_EQ(r->indicator_filters->logic, sj::FilterLogic::Or);
  ASSERT_EQ(r->indicator_filters->conditions.size(), 2u);
  // This entry fills all eleven slots by position. The four integers 3, 15, 1 and 4 differ from
  // each other, so swapping cross_lookback, timeframe, cross_from or cross_within in the field
  // order shows up below.
  const sj::IndicatorCondition& stc = r->indicator_filters->conditions[1];
  EXPECT_EQ(stc.indicator, "stc");
  EXPECT_EQ(stc.params, parsed(R"({"period1": 14, "period2": 3, "slowing": 3})"));
  EXPECT_EQ(stc.condition, sj::IndicatorConditionKind::Line2AboveValue);
  EXPECT_EQ(stc.threshold, 20.0);
  EXPECT_EQ(stc.threshold2, 80.0);
  EXPECT_EQ(stc.sell_condition, "line2_below_value");
  EXPECT_TRUE(stc.direction_aware);
  EXPECT_EQ(stc.cross_lookback, 3u);
  EXPECT_EQ(stc.timeframe, 15u);
  EXPECT_EQ(stc.cross_from, 1u);
  EXPECT_EQ(stc.cross_within, 4u);

  ASSERT_TRUE(r->candle_filters.has_value());
  EXPECT_EQ(r->candle_filters->logic, sj::FilterLogic::And);
  // Each item stays a raw JSON value, so the comparison is with a parsed value and not with a
  // typed record.
  EXPECT_EQ(r->candle_filters->items,
            std::vector<json::Value>{parsed(R"({"bars_ago": 1, "bullish": true})")});
  EXPECT_EQ(r->weekday, (std::vector<uint8_t>{0, 1, 2, 3, 4}));

  namespace bt = zu225_vavivavu::models::backtest;
  ASSERT_TRUE(r->groups.has_value());
  // The short form ["or"] gives only the logic, and both index lists come out empty. Logic is
  // compared as plain text here, whereas the indicator and candle filters use the FilterLogic
  // enum.
  EXPECT_EQ(*r->groups, (std::vector<bt::FilterGroupDef>{{"and", {0, 1}, {0}}, {"or", {}, {}}}));
  EXPECT_EQ(r->us_holiday, (bt::UsHolidayFilterReq{"exclude", {"night", "day_after"}}));
}

// Both mode and ranges must be present, though ranges may be empty. With neither given, the error
// names mode. An array that is too short is reported by its length, not by the missing member, and
// variant names are case-sensitive.
TEST(FiltersSection, EntryTimeFilterNeedsBothMembers) {
  struct Case {
    const char* text;
    const char* message;  // empty: reads
  };
  for (const Case& c : {Case{R"({"entry_time": {"mode": "only"}})", "missing field `ranges`"},
                        Case{R"({"entry_time": {"ranges": []}})", "missing field `mode`"},
                        Case{R"({"entry_time": {}})", "missing field `mode`"},
                        Case{R"({"entry_time": {"mode": "only", "ranges": []}})", ""},
                        Case{R"({"entry_time": ["exclude"]})",
                             "invalid length 1, expected struct EntryTimeFilter with 2 elements"},
                        Case{R"({"entry_time": {"mode": "only", "ranges": null}})",
                             "invalid type: null, expected a sequence"},
                        Case{R"({"entry_time": {"mode": "Only", "ranges": []}})",
                             "unknown variant `Only`, expected `exclude` or `only`"}}) {
    auto r = read_filters(c.text);
    if (std::string_view(c.message).empty()) {
      EXPECT_TRUE(r.has_value()) << c.text << r.error().text();
      // A row with an empty message is expected to read, so it has no error to compare and must
      // skip the checks below.
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

// Times are kept as text and not parsed: "9:00" without a leading zero comes back unchanged, while
// the number 900 is refused for its type.
TEST(FiltersSection, TimeWindowsTakeAnyTextButOnlyText) {
  auto text = read_filters(
      R"({"entry_time": {"mode": "exclude", "ranges": [{"from": "9:00", "to": "10:00"}]}})");
  ASSERT_TRUE(text.has_value()) << text.error().text();
  EXPECT_EQ(text->entry_time->ranges[0].from, "9:00");

  struct Case {
    const char* range;
    const char* message;
    const char* path;
  };
  // The path shows which level is at fault. A member of the wrong type is named itself, as in
  // ranges[0].from, while a missing member, a short array or a plain string is reported at the
  // range that holds it.
  for (const Case& c :
       {Case{R"({"from": 900, "to": "10:00"})", "invalid type: integer `900`, expected a string",
             "entry_time.ranges[0].from"},
        Case{R"({"from": "09:00"})", "missing field `to`", "entry_time.ranges[0]"},
        Case{R"(["09:00"])", "invalid length 1, expected struct TimeRange with 2 elements",
             "entry_time.ranges[0]"},
        Case{R"("09:00-10:00")", "invalid type: string \"09:00-10:00\", expected struct TimeRange",
             "entry_time.ranges[0]"}}) {
    // The range under test is spliced in as the only element of an otherwise valid filter, so any
    // error comes from it and its index is 0.
    auto r = read_filters(R"({"entry_time": {"mode": "exclude", "ranges": [)" +
                          std::string(c.range) + "]}}");
    ASSERT_FALSE(r.has_value()) << c.range;
    EXPECT_EQ(r.error().message, c.message) << c.range;
    EXPECT_EQ(r.error().path, c.path) << c.range;
  }
}

// The three states are no filter, a filter without a mode, and a filter with one. Unlike in
// entry_time, mode may be left out here.
TEST(FiltersSection, HolidayFilterKeepsThreeStatesApart) {
  // The last spelling has a capital in "Mode". Keys are matched exactly, so it counts as an
  // unknown key, is skipped, and leaves the mode unset.
  for (const char* none :
       {R"({"holiday": {}})", R"({"holiday": []})", R"({"holiday": {"mode": null}})",
        R"({"holiday": [null]})", R"({"holiday": {"Mode": "only"}})"}) {
    auto r = read_filters(none);
    ASSERT_TRUE(r.has_value()) << none << r.error().text();
    // Comparing the optional with a plain HolidayFilter holds only if the optional has a value, so
    // this also proves that the filter is present.
    EXPECT_EQ(r->holiday, sj::HolidayFilter{}) << none;
  }
  // Null for the whole filter removes it, whereas null for mode, as in the list above, keeps the
  // filter and leaves only its mode unset.
  auto absent = read_filters(R"({"holiday": null})");
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->holiday.has_value());

  auto capital = read_filters(R"({"holiday": {"mode": "Exclude"}})");
  ASSERT_FALSE(capital.has_value());
  EXPECT_EQ(capital.error().message, "unknown variant `Exclude`, expected `exclude` or `only`");
  EXPECT_EQ(capital.error().path, "holiday.mode");

  // A repeated key is an error even when its first value was null, so the check follows whether
  // the key was seen, not whether a value was stored. The path names the record, not the member.
  auto twice = read_filters(R"({"holiday": {"mode": null, "mode": "only"}})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().message, "duplicate field `mode`");
  EXPECT_EQ(twice.error().path, "holiday");
}

// Elements are held only to the range of u8, not to the days of a week: 7 reads, 256 and -1 do
// not. A floating point 1.0 is refused by type although it is a whole number.
TEST(FiltersSection, WeekdayList) {
  struct Case {
    const char* value;
    bool reads;
    // The defaults let rows that read give only their value. The row with a string in place of the
    // list keeps the default path, because the fault lies with weekday itself and not with an
    // element.
    const char* message = "";
    const char* path = "weekday";
  };
  for (const Case& c :
       {Case{"[]", true}, Case{"[7]", true}, Case{"[4, 4, 0]", true}, Case{"null", true},
        Case{"[256]", false, "invalid value: integer `256`, expected u8", "weekday[0]"},
        Case{"[0, -1]", false, "invalid value: integer `-1`, expected u8", "weekday[1]"},
        Case{"[1.0]", false, "invalid type: floating point `1.0`, expected u8", "weekday[0]"},
        Case{"\"0-4\"", false, "invalid type: string \"0-4\", expected a sequence"}}) {
    auto r = read_filters(R"({"weekday": )" + std::string(c.value) + "}");
    if (c.reads) {
      ASSERT_TRUE(r.has_value()) << c.value << r.error().text();
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.value;
    EXPECT_EQ(r.error().message, c.message) << c.value;
    EXPECT_EQ(r.error().path, c.path) << c.value;
  }
  // An empty list is kept apart from none, and the list is kept as written.
  EXPECT_EQ(read_filters(R"({"weekday": []})")->weekday, std::vector<uint8_t>{});
  EXPECT_FALSE(read_filters(R"({"weekday": null})")->weekday.has_value());
  // Duplicates and order survive: [4, 4, 0] is neither sorted nor reduced to a set, so code that
  // uses the list must cope with both.
  EXPECT_EQ(read_filters(R"({"weekday": [4, 4, 0]})")->weekday, (std::vector<uint8_t>{4, 4, 0}));
}

TEST(FiltersSection, IndicatorFiltersNeedLogicAndConditions) {
  for (const char* bad : {R"({"indicator_filters": {"conditions": []}})",
                          R"({"indicator_filters": {"logic": "and"}})",
                          R"({"indicator_filters": {"logic": "AND", "conditions": []}})",
                          R"({"indicator_filters": {"logic": null, "conditions": []}})"}) {
    EXPECT_FALSE(read_filters(bad).has_value()) << bad;
  }
  auto no_logic = read_filters(R"({"indicator_filters": {"conditions": []}})");
  EXPECT_EQ(no_logic.error().message, "missing field `logic`");
  // Null where a variant name is expected counts as a Syntax error, not as Data. The null
  // condition in the IndicatorConditionRecord table behaves the same way.
  EXPECT_EQ(read_filters(R"({"indicator_filters": {"logic": null, "conditions": []}})")
                .error()
                .error_class,
            EC::Syntax);
  auto empty = read_filters(R"({"indicator_filters": {"logic": "and", "conditions": []}})");
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_TRUE(empty->indicator_filters->conditions.empty());
}

// Reads one condition without the section around it, so the texts below need no indicator_filters
// wrapper and a failure can come only from this record.
json::Expected<sj::IndicatorCondition> read_condition(std::string_view text) {
  return json::from_text<sj::IndicatorCondition>(text);
}

TEST(IndicatorConditionRecord, ObjectAndArrayForms) {
  auto r = read_condition(
      R"({"indicator": "rsi", "params": {"period1": 14}, "condition": "above_value", "threshold": 50})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  sj::IndicatorCondition expected;
  expected.indicator = "rsi";
  expected.params = parsed(R"({"period1": 14})");
  expected.condition = sj::IndicatorConditionKind::AboveValue;
  expected.threshold = 50.0;
  EXPECT_EQ(*r, expected);

  // The array form may stop after the third slot because indicator, params and condition are the
  // required members. The same expected record is reused with its threshold cleared, which shows
  // that both forms otherwise give equal results.
  auto array = read_condition(R"(["rsi", {"period1": 14}, "above_value"])");
  ASSERT_TRUE(array.has_value()) << array.error().text();
  expected.threshold.reset();
  EXPECT_EQ(*array, expected);

  // Null is an accepted value for params and is stored as a JSON null, but the key must be there:
  // the first row of the table below leaves it out and fails.
  auto null_params =
      read_condition(R"({"indicator": "rsi", "params": null, "condition": "above"})");
  ASSERT_TRUE(null_params.has_value()) << null_params.error().text();
  EXPECT_TRUE(null_params->params.is_null());

  struct Bad {
    const char* text;
    const char* message;
    // Data is the usual class, so only the row with a null condition has to name another one.
    EC error_class = EC::Data;
  };
  // When several members are missing, the first in field order is reported: {"params": {}} lacks
  // indicator and condition, and the error names indicator. Arrays of 2 and of 12 elements fall
  // just outside the accepted 3 to 11. The value 4294967296 is one more than a u32 can hold. The
  // flag direction_aware may be left out but not set to null.
  for (
      const Bad& b : {
          Bad{R"({"indicator": "rsi", "condition": "above_value"})", "missing field `params`"},
          Bad{R"({"params": {}})", "missing field `indicator`"},
          Bad{R"({"indicator": "rsi", "params": {}})", "missing field `condition`"},
          Bad{R"(["rsi", {"period1": 14}])",
              "invalid length 2, expected struct IndicatorCondition with 11 elements"},
          Bad{R"(["rsi", {}, "above", null, null, null, false, null, null, null, null, null])",
              "invalid length 12, expected struct IndicatorCondition with 11 elements"},
          Bad{R"({"indicator": "rsi", "params": {}, "condition": "line1_cross_up_line3"})",
              "unknown variant `line1_cross_up_line3`, expected one of `above`, `below`, "
              "`cross_up`, `cross_down`, `line1_above_line2`, `above_value`, `below_value`, "
              "`within_range`, `cross_up_value`, `cross_down_value`, `line4_above_value`, "
              "`line4_below_value`, `line2_above_value`, `line2_below_value`, "
              "`line3_above_value`, `line3_below_value`"},
          Bad{R"({"indicator": "rsi", "params": {}, "condition": "above", "sell_condition": 1})",
              "invalid type: integer `1`, expected a string"},
          Bad{R"({"indicator": "rsi", "params": {}, "condition": "above", "threshold": "50"})",
              "invalid type: string \"50\", expected f64"},
          Bad{R"({"indicator": "rsi", "params": {}, "condition": "above", "direction_aware": null})",
              "invalid type: null, expected a boolean"},
          Bad{R"({"indicator": "rsi", "params": {}, "condition": "above", "direction_aware": 1})",
              "invalid type: integer `1`, expected a boolean"},
          Bad{R"({"indicator": "rsi", "params": {}, "condition": "above", "cross_lookback": 4294967296})",
              "invalid value: integer `4294967296`, expected u32"},
          Bad{R"({"indicator": "rsi", "params": {}, "condition": "above", "cross_lookback": 2.5})",
              "invalid type: floating point `2.5`, expected u32"},
          Bad{R"({"indicator": "rsi", "params": {}, "condition": "above", "cross_lookback": -1})",
              "invalid value: integer `-1`, expected u32"},
          Bad{R"({"indicator": "rsi", "params": {}, "condition": null})", "expected value",
              EC::Syntax},
          Bad{R"({"indicator": "rsi", "params": {}, "params": {}, "condition": "above"})",
              "duplicate field `params`"},
      }) {
    auto c = read_condition(b.text);
    ASSERT_FALSE(c.has_value()) << b.text;
    EXPECT_EQ(c.error().message, b.message) << b.text;
    EXPECT_EQ(c.error().error_class, b.error_class) << b.text;
  }
}

// Reading checks types and not meaning: params may be the bare number 7, and a rsi condition may
// ask for line2. Whoever uses the record cannot take a successful read as proof that the condition
// makes sense.
TEST(IndicatorConditionRecord, ValuesTheReaderLeavesToValidation) {
  auto stc_kind =
      read_condition(R"({"indicator": "rsi", "params": 7, "condition": "line2_above_value",
                                     "timeframe": 7, "cross_lookback": 4294967295,
                                     "sell_condition": "line1_cross_up_line3", "zz": [1]})");
  ASSERT_TRUE(stc_kind.has_value()) << stc_kind.error().text();
  EXPECT_EQ(stc_kind->condition, sj::IndicatorConditionKind::Line2AboveValue);
  EXPECT_EQ(stc_kind->params, json::Value(7));
  EXPECT_EQ(stc_kind->timeframe, 7u);
  // This is the largest u32, the last value accepted before the 4294967296 that the table above
  // refuses.
  EXPECT_EQ(stc_kind->cross_lookback, 4294967295u);
  // The same text is refused as a condition in the table above. It reads here because
  // sell_condition is stored as plain text and is not matched against the known kinds.
  EXPECT_EQ(stc_kind->sell_condition, "line1_cross_up_line3");
  EXPECT_FALSE(stc_kind->direction_aware);
}

// The list has to follow the order of the enum, since the position of a text is cast to its kind.
// A new kind needs its text at the matching place, or the entries after it no longer line up.
TEST(IndicatorConditionRecord, ConditionTextsAreTheJsonTexts) {
  const char* texts[] = {"above",
                         "below",
                         "cross_up",
                         "cross_down",
                         "line1_above_line2",
                         "above_value",
                         "below_value",
                         "within_range",
                         "cross_up_value",
                         "cross_down_value",
                         "line4_above_value",
                         "line4_below_value",
                         "line2_above_value",
                         "line2_below_value",
                         "line3_above_value",
                         "line3_below_value"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    // For example, i = 5 must be the kind whose text is "above_value". The loop checks both
    // directions: from kind to text, and from text back to the same kind through the reader.
    auto kind = static_cast<sj::IndicatorConditionKind>(i);
    EXPECT_EQ(sj::indicator_condition_text(kind), texts[i]);
    auto r = read_condition(R"({"indicator": "x", "params": {}, "condition": ")" +
                            std::string(texts[i]) + "\"}");
    ASSERT_TRUE(r.has_value()) << texts[i];
    EXPECT_EQ(r->condition, kind);
  }
}

// The conditions the built-in parity documents carry all read.
TEST(IndicatorConditionRecord, BuiltInAuditConditionsRead) {
  for (
      const char* c : {
          R"({"indicator": "rsi", "params": {"period1": 14}, "condition": "above_value", "threshold": 50.0, "direction_aware": false, "timeframe": 15})",
          R"({"indicator": "macd", "params": {"period1": 12, "period2": 26, "signal_period": 9}, "condition": "above_value", "threshold": 0.0, "direction_aware": false, "timeframe": null})",
          R"({"indicator": "vwap", "params": {"vwap_reset": "session"}, "condition": "above_value", "threshold": 28000.0, "direction_aware": false, "timeframe": null})",
          R"({"indicator": "pb_trend", "params": {"period1": 3}, "condition": "line4_above_value", "threshold": 0.5, "direction_aware": true, "timeframe": 15})",
      }) {
    std::string text(c);
    // The position size() - 1 is that of the closing brace, so the extra members land inside the
    // object: {"a": 1} would become {"a": 1, "threshold2": null and so on, then the brace. The
    // texts above must therefore end in the brace, with nothing after it.
    text.insert(text.size() - 1, R"(, "threshold2": null, "sell_condition": null,
        "cross_lookback": null, "cross_from": null, "cross_within": null)");
    json::Value with_nulls =
        parsed(R"({"indicator_filters": {"logic": "and", "conditions": [)" + text + "]}}");
    // The condition is read as part of a whole strategy document, which is written to text and
    // parsed again, so the explicit nulls must survive that trip.
    auto r = read(edited("filters", with_nulls));
    ASSERT_TRUE(r.has_value()) << c << r.error().text();
    const auto& cond = r->filters->indicator_filters->conditions.at(0);
    // An optional used as a condition tests whether it holds a value, not what the value is, so a
    // stored 0 would fail here as well. Explicit nulls must leave all five members unset.
    EXPECT_FALSE(cond.threshold2 || cond.sell_condition || cond.cross_lookback || cond.cross_from ||
                 cond.cross_within);
  }
}

// A number, a string and an empty object all pass as items and keep their order. Only the frame is
// checked: logic and items must both be present, and items must be a list.
TEST(FiltersSection, CandleItemsAreNotLookedInto) {
  auto r = read_filters(R"({"candle_filters": {"logic": "or", "items": [1, "doji", {}]}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->candle_filters->logic, sj::FilterLogic::Or);
  EXPECT_EQ(r->candle_filters->items,
            (std::vector<json::Value>{json::Value(1), json::Value("doji"), parsed("{}")}));
  for (const char* bad :
       {R"({"candle_filters": {"logic": "or"}})", R"({"candle_filters": {"items": []}})",
        R"({"candle_filters": {"logic": "or", "items": {}}})"}) {
    EXPECT_FALSE(read_filters(bad).has_value()) << bad;
  }
  EXPECT_EQ(read_filters(R"({"candle_filters": {"items": []}})").error().message,
            "missing field `logic`");
}

TEST(FiltersSection, GroupsAndUsHolidayFollowTheRequestRecords) {
  struct Bad {
    const char* text;
    const char* message;
    const char* path;
  };
  // Leaving out indicators gives an empty list, but writing null for it is an error. A capital
  // "Logic" is skipped as an unknown key, so the group then fails for its missing logic. The index
  // in the path is that of the failing group, so a valid first group gives groups[1].
  for (const Bad& b : {
           Bad{R"({"groups": [{"logic": "and"}, {"indicators": [0]}]})", "missing field `logic`",
               "groups[1]"},
           Bad{R"({"groups": [{"logic": "and", "logic": "and"}]})", "duplicate field `logic`",
               "groups[0]"},
           Bad{R"({"groups": [{"logic": "and", "indicators": null}]})",
               "invalid type: null, expected a sequence", "groups[0].indicators"},
           Bad{R"({"groups": [{"Logic": "and"}]})", "missing field `logic`", "groups[0]"},
           Bad{R"({"us_holiday": {"mode": "only"}})", "missing field `parts`", "us_holiday"},
       }) {
    auto r = read_filters(b.text);
    ASSERT_FALSE(r.has_value()) << b.text;
    EXPECT_EQ(r.error().message, b.message) << b.text;
    EXPECT_EQ(r.error().path, b.path) << b.text;
  }
  // Values are checked later: an empty parts list and an unknown mode read.
  auto later = read_filters(
      R"({"us_holiday": {"mode": "sometimes", "parts": []}, "groups": [{"logic": "xor"}]})");
  ASSERT_TRUE(later.has_value()) << later.error().text();
  EXPECT_TRUE(later->us_holiday->parts.empty());

  // The second group lacks its logic, as in the first row above, but here the section is read
  // inside a request body. The path therefore starts at the body's strategy member and passes
  // through filters.
  auto body = read_body(edited("filters", parsed(R"({"groups": [{"logic": "and"}, {}]})")));
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().path, "strategy.filters.groups[1]");
}

// The unknown key takes a different kind of value in each place, including nested ones, and stands
// before, between or after the known members. Skipping must consume the whole value, or the
// members that follow would be misread.
TEST(FiltersSection, UnknownKeysAreSkippedInEveryFilterRecord) {
  auto r = read_filters(R"({"zz": 1,
    "entry_time": {"zz": {}, "mode": "only", "ranges": [{"from": "09:00", "zz": null, "to": "10:00"}]},
    "holiday": {"zz": [1, 2]},
    "indicator_filters": {"logic": "and", "zz": "x", "conditions": [
      {"indicator": "rsi", "params": {}, "condition": "above", "zz": {"a": [true]}}]},
    "candle_filters": {"zz": false, "logic": "and", "items": []}})");
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->entry_time->ranges.size(), 1u);
  // A holiday filter holding nothing but an unknown key is still present, and equals the one read
  // from an empty object.
  EXPECT_EQ(r->holiday, sj::HolidayFilter{});
}

}  // namespace
}  // namespace strategy_json_test
