/*
 * Runs saved replay settings, run requests and synthetic price seconds through the replay code and
 * compares the results with fixed values. Settings are read into a record, turned into a backtest
 * request and then into a strategy document, and each of these steps has its own tests for
 * defaults, refusals and error texts. The document then goes with seconds, warm-up minutes and
 * session rows into the replay core, whose events, summary and caveats are checked. Small builders
 * at the head of each part make the documents, bodies and bars, and report a failure themselves
 * when a fixture cannot be built. The last part replays one shared two-hour day many times and
 * compares runs that differ by a single setting.
 */
#include "zu225_vavivavu/r2/replay_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/platform/json.hpp"

#include "zu225_vavivavu/testing/bars_1s_image.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

// ---------------------------------------------------------------------------
// Saved replay settings and their conversion

namespace json = zu225_vavivavu::platform::json;
namespace rr = zu225_vavivavu::r2::replay_run;
using zu225_vavivavu::models::backtest::BacktestRequest;

// A parse failure is recorded without ending the test, and a default value is returned because
// dereferencing the empty result would be undefined. Texts that are meant not to parse therefore
// must not come through here; the table in ReaderAcceptsAndRefuses calls the parser itself for
// that reason.
json::Value value_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

// For texts that must be accepted. On a refusal the text and the reader's error are printed and a
// default record is returned, so the caller's comparisons still run and may fail as a consequence;
// the first message is the one to look at.
rr::PresetStateDto read_ok(std::string_view text) {
  auto s = rr::read_preset_state(value_of(text));
  EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error());
  return s ? *s : rr::PresetStateDto{};
}

// Goes one step further than read_ok: the text is read as settings and converted to a request. A
// failure here can thus come from either the reader or the conversion, and the printed error tells
// which.
BacktestRequest request_ok(std::string_view text) {
  auto r = rr::preset_state_to_backtest_request(value_of(text));
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error());
  return r ? *r : BacktestRequest{};
}

// compare cuts the range to the length of the text, so a text shorter than the prefix is simply
// unequal: "ab" against "abc" compares "ab" with "abc" and gives false, without reading past the
// end.
bool starts_with(const std::string& text, std::string_view prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

TEST(PresetStateTest, EmptyObjectAndEmptyArrayGiveTheDefaults) {
  // Kept as the baseline: the empty array and an object holding only foreign keys are later
  // compared with it as whole records, which also covers the fields not listed here.
  const rr::PresetStateDto d = read_ok("{}");
  EXPECT_EQ(d.hl_length, 7u);
  EXPECT_EQ(d.timeframe, 240u);
  EXPECT_EQ(d.entry_signal, 1);
  EXPECT_EQ(d.entry_execution, 1);
  EXPECT_EQ(d.entry_expiry, 5u);
  EXPECT_TRUE(d.target_profit_enabled);
  EXPECT_EQ(d.target_profit, 300.0);
  EXPECT_FALSE(d.stop_loss_enabled);
  EXPECT_EQ(d.stop_loss, 200.0);
  EXPECT_TRUE(d.use_reverse_signal);
  EXPECT_EQ(d.weekday_allowed, (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));
  // The switch has three states: unset, false and true. Unset must stay apart from false, because
  // the conversion decides from the list of days when it is unset and drops the filter when it is
  // false.
  EXPECT_EQ(d.weekday_filter_enabled, std::nullopt);
  EXPECT_EQ(d.time_filter4_to, "06:00");
  EXPECT_EQ(d.time_filter3_from, "08:30");
  EXPECT_EQ(d.session_exit_execution, "session_end");
  EXPECT_EQ(d.timed_entry_time, "09:00");
  EXPECT_EQ(d.candle_break_anchor_update, "latest");
  // An array sets fields by position, so one without elements sets nothing and every field keeps
  // its default.
  EXPECT_EQ(read_ok("[]"), d);
  // No snake_case request key is a settings key.
  EXPECT_EQ(
      read_ok(R"({"hl_band_length":9,"target_profit":100.0,"mintick":5.0,"timeframe_minutes":15})"),
      d);
}

TEST(PresetStateTest, ReaderAcceptsAndRefuses) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The table pins how strict the reader is. Integer fields refuse 5.0, 1e1, negatives and values
  // too large for the field (300, or 256 as a weekday), but not a code without a meaning, such as
  // 99. Null is refused except for the weekday switch. Unknown keys are skipped whatever they
  // hold, and indicator cards may be of any shape.
  const Case cases[] = {
      {R"({"timeframe":5.0})", false},
      {R"({"timeframe":-5})", false},
      {R"({"hlLength":1e1})", false},
      {R"({"entrySignal":300})", false},
      {R"({"entrySignal":99})", true},
      {R"({"stopLossEnabled":null})", false},
      {R"({"startDate":null})", false},
      {R"({"weekdayAllowed":[0,256]})", false},
      {R"({"weekdayAllowed":null})", false},
      {R"({"usHolidayFilterParts":[1]})", false},
      {R"({"indicatorCards":[1,"x",null,{"enabled":"true"}]})", true},
      {R"({"tradeDirection":5})", false},
      {R"({"weekdayFilterEnabled":null})", true},
      {R"({"unknown":{"deep":[null,true]}})", true},
      {R"("settings")", false},
      {"5", false},
      {"null", false},
      {"true", false},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.text);
    // Text that does not parse counts as refused too, so the table needs only one flag per row.
    if (!v) {
      EXPECT_FALSE(c.ok) << c.text;  // not even JSON
      continue;
    }
    auto got = rr::read_preset_state(*v);
    EXPECT_EQ(got.has_value(), c.ok) << c.text << (got ? "" : ": " + got.error());
  }
  // The looseness goes one way: an integer is taken for a decimal field, while 5.0 was refused
  // above for an integer field.
  EXPECT_EQ(read_ok(R"({"targetProfit":250})").target_profit, 250.0);
  // The reader keeps 99 as it stands. It is turned away only when the request becomes a strategy
  // document, as ErrorTextsInStepOrder shows.
  EXPECT_EQ(read_ok(R"({"entrySignal":99})").entry_signal, 99);
  // Keys are matched by exact case. "HLLength" is an unknown key, so it is skipped and the band
  // length stays at 7 instead of becoming 9.
  EXPECT_EQ(read_ok(R"({"HLLength":9})").hl_length, 7u);
  EXPECT_EQ(read_ok(R"({"weekdayFilterEnabled":null})"), read_ok("{}"));
  EXPECT_EQ(read_ok(R"({"weekdayFilterEnabled":false})").weekday_filter_enabled, false);

  auto refused = rr::read_preset_state(value_of(R"("settings")"));
  ASSERT_FALSE(refused.has_value());
  // The error has to name what was being read: the record when the whole value has the wrong type,
  // and the member when just one value is wrong. Only these parts of the message are fixed, not
  // its full wording.
  EXPECT_NE(refused.error().message.find("struct PresetStateDto"), std::string::npos)
      << refused.error();
  auto bad_member = rr::read_preset_state(value_of(R"({"timeframe":5.0})"));
  ASSERT_FALSE(bad_member.has_value());
  EXPECT_NE(bad_member.error().message.find("timeframe"), std::string::npos) << bad_member.error();
}

TEST(PresetStateTest, ArrayFormSetsKeysByPosition) {
  // 64 values: every key, each away from its default.
  const std::string all64 =
      R"([9,15,"2024-01-04","2024-02-01",6,2,3,"08:45","09:15",2,true,true,false,150.5,true,)"
      R"(120.0,true,4,true,"14:30",true,50.0,25.0,true,15.0,true,true,true,"1bar_before",)"
      R"("range",1.5,2.5,"next_session_open","long",true,"exclude","09:00","10:00",true,"10:00",)"
      R"("11:00",true,"12:00","13:00",true,"13:00","14:00","exclude","exclude",["dayBefore"],"or",)"
      R"([{"enabled":false}],5,2,1.0,true,3,false,[1,2],true,2,"first","10:00","short"])";
  // Since each value differs from its default, a field that was skipped or filled from a
  // neighbouring position shows up. The checks sample the start, the middle and the end of the
  // list; the last one, the 64th value, is the timed entry's direction.
  const rr::PresetStateDto d = read_ok(all64);
  EXPECT_EQ(d.hl_length, 9u);
  EXPECT_EQ(d.entry_signal, 6);
  EXPECT_EQ(d.session_exit_condition_type, "range");
  EXPECT_EQ(d.us_holiday_filter_parts, (std::vector<std::string>{"dayBefore"}));
  EXPECT_EQ(d.weekday_allowed, (std::vector<uint8_t>{1, 2}));
  EXPECT_EQ(d.weekday_filter_enabled, true);
  EXPECT_EQ(d.candle_break_anchor_update, "first");
  EXPECT_EQ(d.timed_entry_direction, "short");

  // An array may stop early: two values set the first two fields, and the fields after them keep
  // their defaults, such as the expiry of 5.
  const rr::PresetStateDto short_form = read_ok("[9,15]");
  EXPECT_EQ(short_form.hl_length, 9u);
  EXPECT_EQ(short_form.timeframe, 15u);
  EXPECT_EQ(short_form.entry_expiry, 5u);

  std::string all65 = all64;
  // The closing bracket becomes a comma and "1]" is added, which gives a well-formed array of 65
  // values. The refusal is therefore due to the length and not to broken JSON, which value_of
  // would report.
  all65.back() = ',';
  all65 += "1]";
  EXPECT_FALSE(rr::read_preset_state(value_of(all65)).has_value());
}

TEST(PresetConversionTest, DefaultsBecomeARequest) {
  const BacktestRequest r = request_ok("{}");
  EXPECT_EQ(r.hl_band_length, 7u);
  EXPECT_EQ(r.timeframe_minutes, 240u);
  EXPECT_EQ(r.target_profit, 300.0);
  // The settings do carry a stop of 200, but its switch is off, so the request gets no stop at all
  // instead of an unused number.
  EXPECT_EQ(r.stop_loss, std::nullopt);
  EXPECT_EQ(r.entry_method, 1);
  // The settings have no key for the tick size, so the conversion supplies 5.0 itself.
  EXPECT_EQ(r.mintick, 5.0);
  EXPECT_EQ(r.entry_signal, 1);
  EXPECT_EQ(r.entry_execution, 1);
  // The settings' expiry of 5 is left out because the default execution code 1 does not use it;
  // ConditionalKeys shows codes that do.
  EXPECT_EQ(r.entry_expiry, std::nullopt);
  EXPECT_EQ(r.use_reverse_signal, true);
  EXPECT_EQ(r.pb_enabled, true);
  EXPECT_EQ(r.pb_length, 7u);
  // The default list allows all six days from 0 to 5 and the switch is unset, so there is nothing
  // to filter and no filter is written.
  EXPECT_EQ(r.entry_weekday_filter, std::nullopt);
  EXPECT_EQ(r.session_exit_day, false);
  EXPECT_EQ(r.session_exit_night, false);
  EXPECT_EQ(r.session_exit_conditional, std::nullopt);
  EXPECT_EQ(r.engine_mode, "v2");
  EXPECT_EQ(r.trade_direction, std::nullopt);
  EXPECT_EQ(r.start_date, std::nullopt);
  EXPECT_EQ(r.entry_time_filters, std::nullopt);
  EXPECT_EQ(r.holiday_filter_mode, std::nullopt);
  EXPECT_EQ(r.us_holiday_filter, std::nullopt);
  EXPECT_EQ(r.ir_start, std::nullopt);
  EXPECT_EQ(r.candle_break_mode, std::nullopt);
  EXPECT_EQ(r.pullback_confirm_bars, std::nullopt);
  EXPECT_FALSE(r.multi_unit_unset_is_off);
  EXPECT_EQ(request_ok("[]"), r);
}

TEST(PresetConversionTest, ConditionalKeys) {
  // A target that is switched off becomes 0.0, whereas a stop that is switched off becomes no
  // value. Code that reads the request has to tell the two conventions apart.
  EXPECT_EQ(request_ok(R"({"targetProfitEnabled":false,"targetProfit":300})").target_profit, 0.0);
  EXPECT_EQ(request_ok(R"({"stopLossEnabled":true,"stopLoss":150})").stop_loss, 150.0);
  // The expiry is passed on by execution code: 8 is dropped for code 1 and kept for codes 4 and 6.
  EXPECT_EQ(request_ok(R"({"entryExecution":1,"entryExpiry":8})").entry_expiry, std::nullopt);
  EXPECT_EQ(request_ok(R"({"entryExecution":4,"entryExpiry":8})").entry_expiry, 8u);
  EXPECT_EQ(request_ok(R"({"entryExecution":6,"entryExpiry":8})").entry_expiry, 8u);
  EXPECT_EQ(request_ok(R"({"tradeDirection":"BOTH"})").trade_direction, "BOTH");
  EXPECT_EQ(request_ok(R"({"startDate":"2024-01-04","endDate":""})").start_date, "2024-01-04");
  // An empty date text means no date. It must not reach the request as an empty string, so the end
  // date is left unset while the given start date is kept.
  EXPECT_EQ(request_ok(R"({"startDate":"2024-01-04","endDate":""})").end_date, std::nullopt);
  // Turning a switch on without its value takes the settings' default, here a band of 2 and, on
  // the next line, the time 15:10.
  EXPECT_EQ(request_ok(R"({"hlBandExitEnabled":true})").exit_hl_band_length, 2u);
  EXPECT_EQ(request_ok(R"({"timeOfDayEnabled":true})").time_of_day_exit, "15:10");
  // The reverse case: a value whose switch is not turned on is dropped, so the 4 bars do not reach
  // the request.
  EXPECT_EQ(request_ok(R"({"timeExpireBars":4})").time_expire_bars, std::nullopt);

  // Only the end of the third window is given. Its start comes from the default 08:30, and the two
  // windows that are not enabled add nothing, so the list has exactly one range.
  const BacktestRequest window3 = request_ok(
      R"({"timeFilter3Enabled":true,"timeFilterMode":"exclude","timeFilter3To":"15:00"})");
  EXPECT_EQ(window3.entry_time_filter_mode, "exclude");
  EXPECT_EQ(window3.entry_time_filters,
            (std::vector<zu225_vavivavu::models::backtest::TimeRange>{{"08:30", "15:00"}}));
  const BacktestRequest windows12 =
      request_ok(R"({"timeFilter2Enabled":true,"timeFilter1Enabled":true})");
  // Ends the test when the list is absent, because the lines below dereference it.
  ASSERT_TRUE(windows12.entry_time_filters.has_value());
  EXPECT_EQ(windows12.entry_time_filters->size(), 2u);
  EXPECT_EQ((*windows12.entry_time_filters)[1].from, "16:30");

  // The type defaults to "above", which needs one bound, so the given second value 7 is dropped.
  // With the type "range" below, the same value is kept.
  const BacktestRequest above = request_ok(
      R"({"sessionExitConditional":true,"sessionExitConditionValue1":5,"sessionExitConditionValue2":7})");
  EXPECT_EQ(above.session_exit_conditional, true);
  EXPECT_EQ(above.session_exit_condition_type, "above");
  EXPECT_EQ(above.session_exit_condition_value1, 5.0);
  EXPECT_EQ(above.session_exit_condition_value2, std::nullopt);
  EXPECT_EQ(above.session_exit_execution, "session_end");
  const BacktestRequest range = request_ok(
      R"({"sessionExitConditional":true,"sessionExitConditionType":"range","sessionExitConditionValue2":7})");
  EXPECT_EQ(range.session_exit_condition_value2, 7.0);

  // No amounts are given, so the start of 200, the offset of 100 and the signal bar's 10 are the
  // settings' defaults.
  const BacktestRequest trailing =
      request_ok(R"({"trailingEnabled":true,"signalBarStopEnabled":true})");
  EXPECT_EQ(trailing.trailing_start, 200.0);
  EXPECT_EQ(trailing.trailing_offset, 100.0);
  EXPECT_EQ(trailing.signal_bar_stop_offset, 10.0);

  // The entry code decides which group of members is filled. Code 13 takes both the opening-range
  // times and the pullback members, so the given end of 10:00 arrives together with the defaults
  // 09:00, 3 bars and offset 0.
  const BacktestRequest ir = request_ok(R"({"entrySignal":13,"irEntryEnd":"10:00"})");
  EXPECT_EQ(ir.ir_start, "09:00");
  EXPECT_EQ(ir.ir_end, "10:00");
  EXPECT_EQ(ir.pullback_confirm_bars, 3);
  EXPECT_EQ(ir.pullback_offset, 0.0);
  const BacktestRequest candle = request_ok(R"({"entrySignal":6,"candleBreakValidBars":3})");
  EXPECT_EQ(candle.candle_break_mode, 1);
  EXPECT_EQ(candle.candle_break_valid_bars, 3u);
  EXPECT_EQ(candle.candle_break_anchor_update, "latest");
  // The members of another entry kind stay unset even though the settings hold defaults for them;
  // code 6 must not carry opening-range times.
  EXPECT_EQ(candle.ir_start, std::nullopt);
  const BacktestRequest timed = request_ok(R"({"entrySignal":7})");
  EXPECT_EQ(timed.timed_entry_time, "09:00");
  EXPECT_EQ(timed.timed_entry_direction, "long");
}

TEST(PresetConversionTest, WeekdayAndHolidayRules) {
  struct Case {
    const char* text;
    // No value means that no filter is written. An empty list is a filter that is present and
    // names no day, so the two must not be merged.
    std::optional<std::vector<uint8_t>> filter;
  };
  // Days come out sorted and without repeats: 4,0,4,2 gives 0,2,4. With the switch unset, a filter
  // is written only for one to five distinct days: 0,1,2,3,4,4,4 has seven elements but five days
  // and gives a filter, while 6,1,2,3,4,0 has six and gives none. A switch set to true writes the
  // list even when it is empty or complete, and false writes nothing.
  const Case cases[] = {
      {R"({"weekdayAllowed":[4,0,4,2]})", std::vector<uint8_t>{0, 2, 4}},
      {R"({"weekdayAllowed":[4,0,4,2],"weekdayFilterEnabled":false})", std::nullopt},
      {R"({"weekdayAllowed":[],"weekdayFilterEnabled":true})", std::vector<uint8_t>{}},
      {R"({"weekdayAllowed":[]})", std::nullopt},
      {R"({"weekdayAllowed":[0,1,2,3,4]})", std::vector<uint8_t>{0, 1, 2, 3, 4}},
      {R"({"weekdayAllowed":[0,1,2,3,4,4,4]})", std::vector<uint8_t>{0, 1, 2, 3, 4}},
      {R"({"weekdayAllowed":[6,1,2,3,4,0]})", std::nullopt},
      {R"({"weekdayFilterEnabled":true})", std::vector<uint8_t>{0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(request_ok(c.text).entry_weekday_filter, c.filter) << c.text;

  // On a timeframe of 1440 minutes both holiday filters are dropped although they are set; the
  // request on 60 minutes below keeps them.
  const BacktestRequest daily = request_ok(
      R"({"timeframe":1440,"holidayFilterMode":"exclude","usHolidayFilterMode":"exclude"})");
  EXPECT_EQ(daily.holiday_filter_mode, std::nullopt);
  EXPECT_EQ(daily.us_holiday_filter, std::nullopt);
  const BacktestRequest hourly =
      request_ok(R"({"timeframe":60,"holidayFilterMode":"exclude","usHolidayFilterMode":"only",)"
                 R"("usHolidayFilterParts":["dayBefore","day","dayAfter","DayAfter"]})");
  EXPECT_EQ(hourly.holiday_filter_mode, "exclude");
  ASSERT_TRUE(hourly.us_holiday_filter.has_value());
  EXPECT_EQ(hourly.us_holiday_filter->mode, "only");
  // The three known camelCase parts are renamed to snake_case. "DayAfter" is not one of them
  // because of its capital, and it passes through unchanged instead of being refused.
  EXPECT_EQ(hourly.us_holiday_filter->parts,
            (std::vector<std::string>{"day_before", "day", "day_after", "DayAfter"}));
}

TEST(PresetConversionTest, RefusalsComeInOrder) {
  // The indicator text is also the answer to entry code 4, without any card in the settings.
  const std::string indicator = "indicator filters in preset not yet supported in replay";
  const std::string pb_turn =
      "PBトレンド転換エントリーは、現時点ではバックテスト（検証）でのみ対応しています。再生モードに"
      "は今後"
      "対応予定です。";
  struct Case {
    const char* text;
    std::optional<std::string> refusal;
  };
  // The first row meets both refusals and gets the indicator text, which fixes the order of the
  // two checks. A card counts as enabled only when it is an object whose "enabled" is the JSON
  // value true: 1, "true", a missing key and an array do not count. Code 99 passes here, since
  // this step does not judge unknown codes.
  const Case cases[] = {
      {R"({"entrySignal":16,"indicatorCards":[{"enabled":true}]})", indicator},
      {R"({"entrySignal":16})", pb_turn},
      {R"({"entrySignal":4})", indicator},
      {R"({"indicatorCards":[{"enabled":false},{"id":1},{"enabled":1},{"enabled":"true"},[true]]})",
       std::nullopt},
      {R"({"indicatorCards":[{"enabled":false},{"enabled":true}]})", indicator},
      {R"({"entrySignal":99})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = rr::preset_state_to_backtest_request(value_of(c.text));
    if (c.refusal) {
      ASSERT_FALSE(got.has_value()) << c.text;
      // Compares the whole text, because the refusal is handed on unchanged and other steps only
      // put their own prefix in front of it.
      EXPECT_EQ(got.error(), *c.refusal) << c.text;
    } else {
      EXPECT_TRUE(got.has_value()) << c.text << ": " << (got ? "" : got.error());
    }
  }
  // Reading comes before the refusals, and its errors carry a prefix that sets them apart from the
  // refusal texts.
  auto unreadable = rr::preset_state_to_backtest_request(value_of(R"({"timeframe":5.0})"));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_TRUE(starts_with(unreadable.error(), "PresetState(camelCase) deserialize 失敗: "))
      << unreadable.error();
}

TEST(PresetConversionTest, InlineParametersGetTheFixedIdentity) {
  auto spec = rr::inline_preset_params_to_spec(value_of("{}"));
  ASSERT_TRUE(spec.has_value()) << spec.error();
  // This is the ULID of the UUID 00000000-0000-4000-8000-000000000000, as the table in UuidToUlid
  // shows. Inline parameters have no stored row to take an id, a name or a time from, so these are
  // constants and equal parameters give equal documents.
  EXPECT_EQ(spec->strategy_id, "00000000008008000000000000");
  EXPECT_EQ(spec->name, "inline_preset_params");
  EXPECT_EQ(spec->created_at, "1970-01-01T00:00:00Z");
  EXPECT_EQ(spec->revision, 1u);
  EXPECT_EQ(spec->description, std::nullopt);
  EXPECT_EQ(spec->created_by, std::nullopt);
  EXPECT_EQ(spec->engine_version, "v2-2026.05");
  EXPECT_EQ(spec->timeframe_minutes, 240u);
  // The band length has to be stored as an unsigned integer, since as_u64 yields null for a value
  // it cannot give as one; the next line reads through that pointer.
  EXPECT_EQ(spec->entry.params.find("hl_band_length")->as_u64() != nullptr, true);
  EXPECT_EQ(*spec->entry.params.find("hl_band_length")->as_u64(), 7u);
  EXPECT_EQ(spec->exit.target_profit.value, 300.0);
  EXPECT_FALSE(spec->exit.stop_loss.enabled);
  // Compares the two results as wholes, so the array form must give the same document down to the
  // identity fields.
  EXPECT_EQ(rr::inline_preset_params_to_spec(value_of("[]")), spec);
}

TEST(PresetConversionTest, StoredParametersInEitherForm) {
  // A complete request is used as it is, code 16 included.
  auto request_form = rr::preset_params_to_spec(
      value_of(R"({"hl_band_length":9,"target_profit":100.0,"mintick":5.0,"timeframe_minutes":15,)"
               R"("entry_signal":16})"),
      "0190a3c4-5b6d-7e8f-9a0b-1c2d3e4f5a6b", "preset A", "2024-05-01 10:20:30");
  // The complete request skips the settings conversion and with it the refusal of code 16, which
  // the settings form gets in RefusalsComeInOrder.
  ASSERT_TRUE(request_form.has_value()) << request_form.error();
  EXPECT_EQ(request_form->timeframe_minutes, 15u);
  EXPECT_EQ(request_form->entry.signal,
            zu225_vavivavu::models::strategy_json::SignalKind::PbTrendTurn);
  EXPECT_EQ(request_form->name, "preset A");
  // A time without an offset is taken as Japan time: the space becomes "T" and +09:00 is added,
  // with the clock time unchanged.
  EXPECT_EQ(request_form->created_at, "2024-05-01T10:20:30+09:00");
  EXPECT_EQ(request_form->strategy_id.size(), 26u);

  // Without `mintick` the request form is read as settings of defaults.
  auto fallback = rr::preset_params_to_spec(
      value_of(R"({"hl_band_length":9,"target_profit":100.0,"timeframe_minutes":15})"),
      "00000000-0000-0000-0000-000000000000", "p", "yesterday");
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  // The request's 15 minutes are lost: its snake_case keys are unknown to the settings reader, so
  // the default of 240 is used. No error tells the caller about it.
  EXPECT_EQ(fallback->timeframe_minutes, 240u);
  EXPECT_EQ(fallback->strategy_id, std::string(26, '0'));
  EXPECT_EQ(fallback->created_at, "1970-01-01T00:00:00+00:00");

  auto settings = rr::preset_params_to_spec(value_of(R"({"timeframe":15,"entrySignal":3})"),
                                            "00000000-0000-4000-8000-000000000000", "p",
                                            "2026-05-16T10:00:00+09:00");
  ASSERT_TRUE(settings.has_value()) << settings.error();
  EXPECT_EQ(settings->entry.signal, zu225_vavivavu::models::strategy_json::SignalKind::IrBreakout);
  // Code 3 needs the opening-range block. The settings give no times, so its start is the default
  // 09:00.
  ASSERT_TRUE(settings->entry.ir.has_value());
  EXPECT_EQ(settings->entry.ir->start, "09:00");
  EXPECT_EQ(settings->created_at, "2026-05-16T10:00:00+09:00");
}

TEST(PresetConversionTest, ErrorTextsInStepOrder) {
  const char* good_id = "00000000-0000-4000-8000-000000000000";
  struct Case {
    const char* params;
    const char* id;
    const char* prefix;
  };
  // The steps run in the order parameters, id, document, and the first failure wins. The row with
  // both a text as parameters and the id "abc" proves the first two places. Codes 99 and 4 pass
  // the settings step and fail only when the request becomes a document, which is why they need a
  // good id to get that far.
  const Case cases[] = {
      {R"("text")", good_id,
       "preset params → BacktestRequest 失敗: PresetState(camelCase) deserialize 失敗: "},
      {"12", good_id,
       "preset params → BacktestRequest 失敗: PresetState(camelCase) deserialize 失敗: "},
      {"null", good_id,
       "preset params → BacktestRequest 失敗: PresetState(camelCase) deserialize 失敗: "},
      {R"({"entrySignal":16})", good_id,
       "preset params → BacktestRequest 失敗: PBトレンド転換エントリーは"},
      {"{}", "abc", "preset id(abc) → ULID 変換失敗: preset id を UUID として parse 失敗 (abc): "},
      // Unreadable parameters are reported before a bad id.
      {R"("text")", "abc", "preset params → BacktestRequest 失敗: "},
      {R"({"entrySignal":99})", good_id, "BacktestRequest → StrategySpec 変換失敗: "},
      {R"({"entryExecution":4})", good_id, "BacktestRequest → StrategySpec 変換失敗: "},
  };
  for (const Case& c : cases) {
    auto got = rr::preset_params_to_spec(value_of(c.params), c.id, "p", "yesterday");
    ASSERT_FALSE(got.has_value()) << c.params;
    EXPECT_TRUE(starts_with(got.error(), c.prefix))
        << c.params << " / " << c.id << ": " << got.error();
  }
  auto bad_id = rr::preset_params_to_spec(value_of("{}"), "abc", "p", "yesterday");
  ASSERT_FALSE(bad_id.has_value());
  // The fixed text ends with a colon and the parser's own reason follows. The wording of that
  // reason is left open, so only its presence is checked, by length.
  EXPECT_GT(
      bad_id.error().message.size(),
      std::string("preset id(abc) → ULID 変換失敗: preset id を UUID として parse 失敗 (abc): ")
          .size());
}

TEST(PresetConversionTest, UuidToUlid) {
  // A ULID writes the 128 bits as 26 digits of 5 bits. That makes 130, so the first digit holds
  // only the top 3 bits and goes up to 7. Hex 20 is 32, written "10" in base 32; a lone top bit is
  // binary 100 in the first digit, so 4. The middle rows show that hyphens may be missing and that
  // braces are accepted.
  const std::pair<const char*, const char*> cases[] = {
      {"00000000-0000-0000-0000-000000000000", "00000000000000000000000000"},
      {"ffffffff-ffff-ffff-ffff-ffffffffffff", "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {"00000000-0000-4000-8000-000000000000", "00000000008008000000000000"},
      {"00000000000040008000000000000000", "00000000008008000000000000"},
      {"{00000000-0000-4000-8000-000000000000}", "00000000008008000000000000"},
      {"00000000-0000-0000-0000-000000000001", "00000000000000000000000001"},
      {"00000000-0000-0000-0000-000000000020", "00000000000000000000000010"},
      {"80000000-0000-0000-0000-000000000000", "40000000000000000000000000"},
  };
  for (const auto& [uuid, ulid] : cases) {
    auto got = rr::uuid_to_ulid(uuid);
    ASSERT_TRUE(got.has_value()) << uuid << ": " << got.error();
    EXPECT_EQ(*got, ulid) << uuid;
  }
  auto bad = rr::uuid_to_ulid("abc");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(starts_with(bad.error(), "preset id を UUID として parse 失敗 (abc): "))
      << bad.error();
}

TEST(PresetConversionTest, NormalizeCreatedAt) {
  // Three outcomes: a plain date and time gets Japan's offset, a time that already has an offset
  // stays exactly as written, fraction included, and everything else becomes the start of 1970.
  // The last group includes well-shaped but impossible values, such as 30 February and the hour
  // 24, and a time without seconds. No input is an error.
  const std::pair<const char*, const char*> cases[] = {
      {"2024-05-01 10:20:30", "2024-05-01T10:20:30+09:00"},
      {"2024-01-01 00:00:00", "2024-01-01T00:00:00+09:00"},
      {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30Z"},
      {"2024-05-01T10:20:30.125+02:00", "2024-05-01T10:20:30.125+02:00"},
      {"yesterday", "1970-01-01T00:00:00+00:00"},
      {"", "1970-01-01T00:00:00+00:00"},
      {"2024-02-30 10:20:30", "1970-01-01T00:00:00+00:00"},
      {"2024-05-01 24:00:00", "1970-01-01T00:00:00+00:00"},
      {"2024-05-01 10:20", "1970-01-01T00:00:00+00:00"},
      {"2024-05-01 10:20:3x", "1970-01-01T00:00:00+00:00"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(rr::normalize_created_at(in), out) << in;
}

namespace synthetic_bars = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::civil_time::DateTime;
using zu225_vavivavu::r2::replay_run::slice_1s_source;
using zu225_vavivavu::r2::replay_run::utc_to_jst_datetime_i14;

TEST(ReplayRunTest, PacksJapanTimeWithSeconds) {
  // Japan is nine hours ahead, so 08:00:00 becomes 17:00:00 and is packed as year, month, day,
  // hour, minute and second. The other rows cross a year's end (15:30:45 on 31 December is
  // 00:30:45 on 1 January) and enter 29 February, and the last one stops a second before midnight
  // in Japan.
  EXPECT_EQ(utc_to_jst_datetime_i14(DateTime{{2024, 11, 5}, 8, 0, 0}), 20241105170000);
  EXPECT_EQ(utc_to_jst_datetime_i14(DateTime{{2024, 12, 31}, 15, 30, 45}), 20250101003045);
  EXPECT_EQ(utc_to_jst_datetime_i14(DateTime{{2024, 2, 28}, 15, 0, 1}), 20240229000001);
  EXPECT_EQ(utc_to_jst_datetime_i14(DateTime{{2024, 2, 29}, 14, 59, 59}), 20240229235959);
}

// Three seconds at 00:30:00, 00:30:01 and 00:30:02 UTC on 2024-03-05.
Bars1sSource three_seconds() {
  std::vector<OhlcBar> seconds;
  for (uint32_t s = 0; s < 3; ++s) {
    // The bars are stamped in Japan time, 09:30 for 00:30 UTC. The price rises by 5 each second,
    // 38,000, 38,005 and 38,010, so that a bar returned from the wrong position can be told by its
    // price.
    seconds.push_back(synthetic_bars::flat_bar(DateTime{{2024, 3, 5}, 9, 30, s}, 38'000 + 5 * s));
  }
  return zu225_vavivavu::testing::bars_1s_image::source_of(seconds, 1);
}

TEST(ReplayRunTest, Slice1sSourceIsHalfOpenOnUtcBounds) {
  const Bars1sSource source = three_seconds();
  const DateTime at0{{2024, 3, 5}, 0, 30, 0};
  const DateTime at2{{2024, 3, 5}, 0, 30, 2};
  const auto got = slice_1s_source(source, at0, at2);
  // The bar at the end bound itself is left out: seconds 0 and 1 are returned and second 2 is not.
  // The size is asserted because the lines below index into the result.
  ASSERT_EQ(got.size(), 2u);
  // The bounds are UTC but the bars come back keyed in Japan time, so 00:30:00 is found as
  // 09:30:00.
  EXPECT_EQ(got[0].datetime_i, 20240305093000);
  EXPECT_EQ(got[0].datetime.view(), "2024-03-05 09:30:00");
  EXPECT_EQ(got[1].datetime_i, 20240305093001);
  EXPECT_EQ(got[1].high, 38'005.0);

  // Equal bounds hold nothing even though a bar sits exactly there, and bounds in the wrong order
  // give an empty result, not an error.
  EXPECT_TRUE(slice_1s_source(source, at2, at2).empty());
  EXPECT_TRUE(slice_1s_source(source, at2, at0).empty());
  EXPECT_EQ(
      slice_1s_source(source, DateTime{{2024, 3, 4}, 0, 0, 0}, DateTime{{2024, 3, 6}, 0, 0, 0})
          .size(),
      3u);
  EXPECT_TRUE(slice_1s_source(Bars1sSource{}, at0, at2).empty());
}

// ---------------------------------------------------------------------------
// Replay ranges and warm-up windows

namespace sj = zu225_vavivavu::models::strategy_json;
namespace ct = zu225_vavivavu::platform::civil_time;

TEST(ReplayRangeTest, ParseDateJstAndDefaultRunId) {
  // A date means midnight in Japan, which is 15:00 UTC on the day before.
  EXPECT_EQ(rr::parse_date_jst("2024-06-03"), (ct::DateTime{{2024, 6, 2}, 15, 0, 0}));
  // The shape must be exact: slashes, digits without a leading zero, a trailing space and the
  // empty text are refused, as is a day the month does not have.
  for (const char* bad : {"2024/06/03", "2024-6-3", "2024-02-30", "2024-06-03 ", ""}) {
    EXPECT_EQ(rr::parse_date_jst(bad), std::nullopt) << bad;
  }
  EXPECT_EQ(rr::default_run_id("01ABC", "2024-06-03", "2024-06-05"),
            "replay-01ABC-2024-06-03-2024-06-05");
  // Each character outside the allowed set becomes one underscore, counted by character and not by
  // byte: the space, the slash and the three-byte 日 give one each, so "a b/日" becomes "a_b__".
  EXPECT_EQ(rr::default_run_id("a b/日", "2024-06-03", "2024-06-05"),
            "replay-a_b__-2024-06-03-2024-06-05");
}

/// A document made from a request of the given keys (5-yen tick, profit
/// target 300) and `conditions`, the JSON of its indicator conditions.
sj::StrategySpec lookback_spec(int entry_signal, uint32_t tf, uint64_t hl,
                               const std::string& conditions = "") {
  std::string text = R"({"hl_band_length":)" + std::to_string(hl) +
                     R"(,"target_profit":300.0,"mintick":5.0,"timeframe_minutes":)" +
                     std::to_string(tf) + R"(,"entry_signal":)" + std::to_string(entry_signal);
  // The filter block is added only when there are conditions, so that a plain document carries no
  // empty filter.
  if (!conditions.empty()) {
    text += R"(,"indicator_filters":{"logic":"and","conditions":[)" + conditions + "]}";
  }
  text += "}";
  auto request = json::from_text<BacktestRequest>(text);
  EXPECT_TRUE(request) << text;
  sj::ConversionMeta meta;
  meta.strategy_id = "01J0PRESET0000000000000000";
  meta.name = "n";
  meta.created_at = "2026-05-16T10:00:00+09:00";
  meta.engine_version = "v";
  auto spec = sj::StrategySpec::from_backtest_request(*request, meta);
  EXPECT_TRUE(spec) << text;
  if (spec) {
    // The look-back computation works from the document converted back to a request, and falls
    // back to the band length alone when that fails. A fixture that could not convert back would
    // quietly test the fallback instead.
    EXPECT_TRUE(spec->to_backtest_request()) << text;
  }
  return spec.value_or(sj::StrategySpec{});
}

// The parameters are pasted in as raw JSON. Without a timeframe the key is left out, and the
// condition then runs on the strategy's own timeframe.
std::string condition_of(const std::string& indicator, const std::string& params,
                         std::optional<uint32_t> timeframe) {
  std::string c =
      R"({"indicator":")" + indicator + R"(","params":)" + params + R"(,"condition":"above")";
  if (timeframe) c += R"(,"timeframe":)" + std::to_string(*timeframe);
  return c + "}";
}

TEST(ReplayRangeTest, LookBackDays) {
  struct Case {
    const char* name;
    sj::StrategySpec spec;
    uint16_t expected;
  };
  // As a decimal text this is 9223372036854775808. Multiplying it by a number of bars per period
  // would overflow 64 bits, so the rows that use it check that the arithmetic saturates and ends
  // at 65535, the largest value of the 16-bit result.
  const std::string huge = std::to_string(uint64_t{1} << 63);
  // The days are the bars needed divided by the bars in a day, rounded down, plus 7. A day has 240
  // bars of 5 minutes and so 20 bars of 60 minutes. Thus 50 / 240 + 7 is 7, the capped 1000 / 20 +
  // 7 is 57 and 600 / 20 + 7 is 37.
  const std::vector<Case> cases = {
      {"ir_breakout on 5 minutes: 50 bars of 240 a day", lookback_spec(3, 5, 20), 7},
      {"hlband_breakout 20 on 1 minute", lookback_spec(1, 1, 20), 7},
      {"hlband_breakout 400 on 60 minutes: capped at 1000 bars", lookback_spec(1, 60, 400), 57},
      {"a condition of period 200 on the own timeframe: 600 bars",
       lookback_spec(1, 60, 20, condition_of("sma", R"({"period1":200})", std::nullopt)), 37},
      {"pb_trend on 60 minutes under 5",
       lookback_spec(1, 5, 20, condition_of("pb_trend", R"({"period1":10})", 60)), 16},
      {"a condition on the own timeframe adds nothing in the last step",
       lookback_spec(1, 5, 20, condition_of("pb_trend", R"({"period1":10})", 5)), 7},
      {"period1 2^63 saturates and caps the days",
       lookback_spec(1, 5, 20, condition_of("rsi", R"({"period1":)" + huge + "}", 60)), 65535},
      {"pb_trend with period1 2^63",
       lookback_spec(1, 5, 20, condition_of("pb_trend", R"({"period1":)" + huge + "}", 60)), 65535},
  };
  for (const Case& c : cases) {
    // Adds the row's name to a failure message, since the number of days alone would not tell
    // which row failed.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rr::warmup_lookback_days_from_spec(c.spec), c.expected);
  }
  // A document that does not convert still gets days, from its own band length.
  sj::StrategySpec unconvertible;
  unconvertible.timeframe_minutes = 60;
  unconvertible.entry.params = json::Value(json::Object{{"hl_band_length", json::Value(400)}});
  // Makes sure the document really takes the fallback path. Its result must equal that of the
  // convertible band of 400 on 60 minutes in the table, 57 days.
  ASSERT_FALSE(unconvertible.to_backtest_request());
  EXPECT_EQ(rr::warmup_lookback_days_from_spec(unconvertible), 57);

  using zu225_vavivavu::models::backtest::EntryKind;
  const uint64_t big = uint64_t{1} << 63;
  // 400 bars of 240 a day.
  EXPECT_EQ(rr::warmup_window_range(EntryKind::HlbandCloseBreak, 0, 100, 0, 5), 8);
  // The last argument is the timeframe. A value of 0 must not lead to a division by zero; the
  // result is the bare 7 days.
  EXPECT_EQ(rr::warmup_window_range(EntryKind::CandleBreak, 0, std::nullopt, 0, 0), 7);
  // Lengths of 2^63 are held by the cap of 1000 bars. That is less than a day's 1200 one-minute
  // bars, so no whole day is added to the 7.
  EXPECT_EQ(rr::warmup_window_range(EntryKind::HlbandBreakout, big, std::nullopt, big, 1), 7);
}

TEST(ReplayRangeTest, WarmUpWindowAndSlice) {
  namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
  std::vector<zu225_vavivavu::models::market_data::OhlcBar> bars;
  for (uint32_t m = 0; m < 5; ++m) {
    bars.push_back(synthetic::flat_bar(ct::DateTime{{2024, 1, 5}, 9, m, 0}, 38000));
  }
  // The bars are stamped in Japan time while the window's bounds are UTC, so each bound is written
  // as a Japanese minute and converted here.
  const auto utc = [](uint32_t minute) {
    return ct::from_unix_seconds(
        ct::unix_seconds_from_jst(ct::DateTime{{2024, 1, 5}, 9, minute, 0}));
  };
  // The result is a pair of indices with the end left out: minutes 1 and 2 are inside, minute 3 is
  // not. A bound that is not given leaves its side open, so the next check gets all five bars.
  EXPECT_EQ(rr::warmup_1m_window(bars, utc(1), utc(3)), (std::pair<size_t, size_t>{1, 3}));
  EXPECT_EQ(rr::warmup_1m_window(bars, std::nullopt, std::nullopt),
            (std::pair<size_t, size_t>{0, 5}));
  // The start would be index 4, but it is drawn back to the end at index 2. The pair therefore
  // never describes a negative length, and slice_1m can use it as it is.
  EXPECT_EQ(rr::warmup_1m_window(bars, utc(4), utc(2)), (std::pair<size_t, size_t>{2, 2}))
      << "a start after the end is empty";
  EXPECT_EQ(rr::slice_1m(bars, 1, 3).size(), 2u);
  // An end past the data is cut to the five bars, which leaves indices 3 and 4. A start past the
  // data gives an empty slice.
  EXPECT_EQ(rr::slice_1m(bars, 3, 99).size(), 2u);
  EXPECT_TRUE(rr::slice_1m(bars, 7, 99).empty());
  EXPECT_TRUE(rr::slice_1m(bars, 3, 3).empty());
}

/// Seconds of 2024-01-05 from 14:40 that fall through an HL band of 3 at the
/// parent 14:55 (a short breaking at 37,985) and stay at 37,950: the entry
/// fills at 15:01:00 and nothing closes it.
std::vector<zu225_vavivavu::engine::bars_1s::Bar1s> falls_through_the_band() {
  namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
  std::vector<zu225_vavivavu::engine::bars_1s::Bar1s> out;
  int64_t key = 202401051440;
  const auto minute = [&](double o, double h, double l, double c) {
    synthetic::append_minute_seconds(out, key, o, h, l, c);
    // The key is a date and time written as digits, so the step after minute 59 has to skip to the
    // next hour: 202401051459 + 41 is 202401051500. This carries the hour only, which is enough
    // for the stretch built here.
    key = (key % 100 == 59) ? key + 41 : key + 1;
  };
  for (int i = 0; i < 17; ++i) minute(38000, 38010, 37990, 38000);
  // Minute 14:57, inside the 5-minute parent that starts at 14:55. The band's low is 37,990, and
  // the short's price of 37,985 is one tick of 5 below it. The fall to 37,900 passes it.
  minute(38000, 38000, 37900, 37950);
  // The flat minutes 14:58 to 15:02 complete the parent and supply the second at 15:01:00 in which
  // the entry fills. With them the data is 17 + 1 + 5 = 23 minutes long.
  for (int i = 0; i < 5; ++i) minute(37950, 37950, 37950, 37950);
  return out;
}

TEST(ReplayCoreTest, EventsSummaryAndCaveats) {
  const sj::StrategySpec spec = lookback_spec(1, 5, 3);
  auto all = rr::run_r2_replay_core(spec, {"run", falls_through_the_band(), std::nullopt, nullptr,
                                           5000, ct::Date{2024, 1, 5}, true});
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->summary.run_id, "run");
  // The bars counted are the seconds fed in, 23 minutes of 60, and not the 5-minute parents.
  EXPECT_EQ(all->summary.bars_processed, 23u * 60);
  EXPECT_EQ(all->summary.entry_fills, 1u);
  EXPECT_EQ(all->summary.exit_fills, 0u);
  ASSERT_TRUE(all->events);
  // Must hold before the first event is read below; the event itself is a JSON object, not a typed
  // record.
  ASSERT_EQ(all->events->size(), 1u);
  EXPECT_EQ(all->total_events, 1u);
  EXPECT_FALSE(all->truncated) << "exactly the limit's worth is not cut";
  const auto* event = (*all->events)[0].as_object();
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(*event->at("event_type").as_string(), "entry_filled");
  EXPECT_EQ(*event->at("event_id").as_string(), "0000000000");
  // Compares the complete list, so both the order and the exact texts matter. The run had neither
  // warm-up nor session rows, which gives the first two lines; the last one names a setting of the
  // document that this runtime does not follow.
  EXPECT_EQ(
      all->caveats,
      (std::vector<std::string>{
          "[caveat] warm-up disabled (warmup_1m_bars=None): range 先頭の signal が server "
          "prefeed 比で欠落",
          "[caveat] session rows disabled (session_rows=None): session_end / session_open "
          "exit dispatch なし",
          "[caveat] deterministic replay だが exact startup/session replay ではない(dev 用)",
          "[caveat] engine=r2 は次の設定に従いません(未設定として再生): entry.expiry_bars=5"}));
  EXPECT_FALSE(all->exact_warmup_applied);

  // The limit cuts the list; without events asked for the key is left out.
  auto none = rr::run_r2_replay_core(spec, {"run", falls_through_the_band(), std::nullopt, nullptr,
                                            0, ct::Date{2024, 1, 5}, true});
  ASSERT_TRUE(none);
  ASSERT_TRUE(none->events);
  // A limit of 0 leaves an empty list that is still present, and the run is marked as cut because
  // one event did not fit.
  EXPECT_TRUE(none->events->empty());
  EXPECT_TRUE(none->truncated);
  auto left_out = rr::run_r2_replay_core(spec, {"run", falls_through_the_band(), std::nullopt,
                                                nullptr, 0, ct::Date{2024, 1, 5}, false});
  ASSERT_TRUE(left_out);
  const std::string text = json::to_text(*left_out);
  // When events are not asked for the key is missing altogether, neither null nor an empty array.
  // The count and the cut mark are still written and still follow the limit, hence one event and
  // "truncated" true.
  EXPECT_EQ(text.find("\"events\""), std::string::npos) << text;
  EXPECT_NE(text.find(R"("total_events":1,"truncated":true})"), std::string::npos) << text;
  // Fixes the order of the members in the written text as well as their values, which a comparison
  // of parsed documents would not notice.
  EXPECT_TRUE(text.starts_with(
      R"({"summary":{"run_id":"run","bars_processed":1380,"entry_fills":1,"exit_fills":0},"caveats":[)"))
      << text;
}

TEST(ReplayCoreTest, WarmUpAndRefusal) {
  namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
  // Ten flat minutes from the day before the replayed date. The runs that use them get no seconds,
  // so what is checked comes from the warm-up alone.
  std::vector<zu225_vavivavu::models::market_data::OhlcBar> warm;
  for (uint32_t m = 0; m < 10; ++m) {
    warm.push_back(synthetic::flat_bar(ct::DateTime{{2024, 1, 4}, 9, m, 0}, 38000));
  }
  const sj::StrategySpec pullback = lookback_spec(13, 5, 3);
  // The expectations below depend on the entry kind, so the test first makes sure that code 13 led
  // to the pullback one.
  ASSERT_EQ(pullback.entry.signal, sj::SignalKind::IrPullback);
  auto exact =
      rr::run_r2_replay_core(pullback, {"run", {}, warm, nullptr, 10, ct::Date{2024, 1, 5}, false});
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_TRUE(exact->exact_warmup_applied);
  EXPECT_EQ(exact->caveats.front(),
            "[note] warm-up enabled (exact 1m: IR/IR-Pullback ir_by_date + PB-Pullback confirm "
            "充填済)");
  // The same minutes with an HL band entry: the run succeeds, but the exact mark stays off. The
  // session rows are an empty list behind a valid pointer, and that is enough to drop the session
  // caveat; it is a null pointer that brings the caveat in.
  auto parents_only = rr::run_r2_replay_core(
      lookback_spec(1, 5, 3),
      {"run",
       {},
       warm,
       std::make_shared<
           const std::vector<zu225_vavivavu::models::market_data::SessionBoundaryRow>>(),
       10,
       ct::Date{2024, 1, 5},
       false});
  ASSERT_TRUE(parents_only);
  EXPECT_FALSE(parents_only->exact_warmup_applied);
  // One fewer than the four lines of a run without session rows.
  ASSERT_EQ(parents_only->caveats.size(), 3u);
  EXPECT_TRUE(std::none_of(
      parents_only->caveats.begin(), parents_only->caveats.end(),
      [](const std::string& c) { return c.find("session rows") != std::string::npos; }))
      << "session rows given: no session line";

  sj::StrategySpec timed = lookback_spec(1, 5, 3);
  // The kind is changed after the document is built, so everything else still belongs to a band
  // entry. The core has to refuse by the kind itself, before it replays any seconds.
  timed.entry.signal = sj::SignalKind::TimedEntry;
  auto refused = rr::run_r2_replay_core(timed, {"run", falls_through_the_band(), std::nullopt,
                                                nullptr, 10, ct::Date{2024, 1, 5}, true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "R2 runtime does not support TimedEntry (entry_signal=7); use engine=r4");
}

TEST(ReplayCoreTest, ResolveSpecSourceTakesTheFirstGiven) {
  // The order is document, inline settings, stored preset id. The document wins here although an
  // id is given as well, and below the settings win over the id. With none of the three the result
  // is an error.
  auto both = rr::resolve_spec_source(sj::StrategySpec{}, std::nullopt, std::string("p"));
  ASSERT_TRUE(both);
  EXPECT_TRUE(std::holds_alternative<sj::StrategySpec>(*both));
  auto settings = rr::resolve_spec_source(std::nullopt, json::Value(json::Object{}), "p");
  ASSERT_TRUE(settings);
  EXPECT_TRUE(std::holds_alternative<json::Value>(*settings));
  EXPECT_FALSE(rr::resolve_spec_source(std::nullopt, std::nullopt, std::nullopt));
}

}  // namespace

// ---------------------------------------------------------------------------
// The run request body

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace rr = zu225_vavivavu::r2::replay_run;

// Drops `"key":"text",` (a string member followed by another) from a document.
std::string without_string_member(std::string text, const std::string& key) {
  // Works on text written without spaces, for a plain string value with no quote inside it. From
  // {"a":"x","b":1} without "a", the head is found at 1 and the closing quote at 7; erasing 7 + 2
  // - 1 = 8 characters also takes the comma and leaves {"b":1}. The last member of an object has
  // no comma after it and must not be dropped this way.
  const std::string head = "\"" + key + "\":\"";
  const size_t at = text.find(head);
  EXPECT_NE(at, std::string::npos) << key;
  if (at == std::string::npos) return text;
  const size_t close = text.find('"', at + head.size());
  text.erase(at, close + 2 - at);
  return text;
}

// Supplies both required dates, so that an error in the read can only come from the strategy.
std::string body_with(const std::string& strategy) {
  return R"({"strategy":)" + strategy + R"(,"from":"2024-01-04","to":"2024-01-05"})";
}

TEST(ReplayRunRequestTest, NestedStrategyFieldsAreReportedWithTheirPaths) {
  const std::string doc = json::to_text(zu225_vavivavu::models::strategy_json::StrategySpec{});
  // Shows that the untouched document is accepted; otherwise the refusals below could have another
  // cause than the dropped member.
  ASSERT_TRUE(json::from_text<rr::R2ReplayRunRequest>(body_with(doc)).has_value()) << doc;
  struct Case {
    std::vector<std::string> dropped;
    std::string message;
  };
  // With both members gone only one is reported, and it is `timezone`: the first missing field in
  // the record's own order, not in the order in which the test dropped them.
  const Case cases[] = {
      {{"calendar"}, "missing field `calendar`"},
      {{"timezone", "calendar"}, "missing field `timezone`"},
  };
  for (const Case& c : cases) {
    std::string text = doc;
    for (const auto& key : c.dropped) text = without_string_member(text, key);
    const auto read = json::from_text<rr::R2ReplayRunRequest>(body_with(text));
    ASSERT_FALSE(read.has_value()) << text;
    // The path names the record that lacks the member, while the member itself appears only in the
    // message.
    EXPECT_EQ(read.error().path, "strategy.session") << text;
    EXPECT_EQ(read.error().message, c.message) << text;
  }
}

/// The default document with the member at `path` replaced by `raw` (JSON
/// text, which may repeat a key), or with its member `drop` removed when
/// `raw` is empty.
std::string edited_body(const std::vector<std::string>& path, const std::string& raw,
                        const std::string& drop = "") {
  json::Value doc = json::to_value(zu225_vavivavu::models::strategy_json::StrategySpec{});
  json::Value* at = &doc;
  for (const auto& key : path) {
    json::Object* object = at->as_object();
    EXPECT_NE(object, nullptr) << key;
    if (object == nullptr) return "";
    // Each step moves the pointer into the member of that name, so after the loop it stands on the
    // value to replace or on the object that loses a member.
    at = &(*object)[key];
  }
  // An empty `raw` selects removal. The erase must report exactly one member, otherwise a misspelt
  // `drop` would leave the document whole.
  if (raw.empty()) {
    EXPECT_NE(at->as_object(), nullptr);
    if (at->as_object() != nullptr) {
      EXPECT_EQ(at->as_object()->erase(drop), 1u) << drop;
    }
    return body_with(json::to_text(doc));
  }
  *at = json::Value("@RAW@");
  // The marker is written out as a string and then exchanged in the text, because an object in
  // memory could not hold the same key twice. The 7 characters replaced are the five of the marker
  // and its two quotes, so `raw` lands as bare JSON.
  std::string text = json::to_text(doc);
  text.replace(text.find("\"@RAW@\""), 7, raw);
  return body_with(text);
}

TEST(ReplayRunRequestTest, NestedRecordsOfTheStrategyFailAtTheirOwnPaths) {
  struct Case {
    const char* name;
    std::string body;
    std::string path;
    std::string message;
  };
  // A complete condition, placed before the incomplete one so that the error has to point at index
  // 1. Indices in paths count from 0.
  const std::string cond = R"({"indicator":"rsi","params":{},"condition":"above"})";
  // Each row breaks one nested record and expects the path of that record, not of the request. A
  // repeated key is refused even when both values agree, and since keys are matched by exact case,
  // "Logic" is skipped as unknown and `logic` counts as missing.
  const Case cases[] = {
      {"session exit without day", edited_body({"exit", "session_exit"}, "", "day"),
       "strategy.exit.session_exit", "missing field `day`"},
      {"session exit without execution", edited_body({"exit", "session_exit"}, "", "execution"),
       "strategy.exit.session_exit", "missing field `execution`"},
      {"pullback without confirm_bars", edited_body({"entry", "pullback"}, R"({"offset":1.0})"),
       "strategy.entry.pullback", "missing field `confirm_bars`"},
      {"split without num_units", edited_body({"split"}, R"({"unit_rules":[]})"), "strategy.split",
       "missing field `num_units`"},
      {"second group without logic",
       edited_body({"filters"}, R"({"groups":[{"logic":"and"},{"indicators":[]}]})"),
       "strategy.filters.groups[1]", "missing field `logic`"},
      {"logic given twice, both equal",
       edited_body({"filters"}, R"({"groups":[{"logic":"and","logic":"and"}]})"),
       "strategy.filters.groups[0]", "duplicate field `logic`"},
      {"Logic is not logic", edited_body({"filters"}, R"({"groups":[{"Logic":"and"}]})"),
       "strategy.filters.groups[0]", "missing field `logic`"},
      {"condition without condition",
       edited_body({"filters"}, R"({"indicator_filters":{"logic":"and","conditions":[)" + cond +
                                    R"(,{"indicator":"rsi","params":{}}]}})"),
       "strategy.filters.indicator_filters.conditions[1]", "missing field `condition`"},
  };
  for (const Case& c : cases) {
    const auto read = json::from_text<rr::R2ReplayRunRequest>(c.body);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().path, c.path) << c.name;
    EXPECT_EQ(read.error().message, c.message) << c.name;
  }
}

TEST(ReplayRunRequestTest, NestedRecordsTakeTheirDefaultsAndSkipUnknownKeys) {
  const auto split = json::from_text<rr::R2ReplayRunRequest>(
      edited_body({"split"}, R"({"num_units":2,"unit_rules":[],"later":{"a":[1]}})"));
  ASSERT_TRUE(split.has_value()) << split.error().text();
  ASSERT_TRUE(split->strategy->split);
  // Read without trouble although the record also holds the unknown key "later" with nested
  // content; it is skipped at this depth as it is at the top.
  EXPECT_EQ(split->strategy->split->num_units, 2u);
  EXPECT_FALSE(split->strategy->split->shared_stop_loss);

  const auto groups = json::from_text<rr::R2ReplayRunRequest>(
      edited_body({"filters"}, R"({"groups":[{"logic":"or","x":{"y":null}}]})"));
  ASSERT_TRUE(groups.has_value()) << groups.error().text();
  const auto& group = groups->strategy->filters->groups->at(0);
  EXPECT_TRUE(group.indicators.empty());
  EXPECT_TRUE(group.candles.empty());

  const auto cond = json::from_text<rr::R2ReplayRunRequest>(edited_body(
      {"filters"},
      R"({"indicator_filters":{"logic":"and","conditions":[{"indicator":"rsi","params":{},"condition":"above"}]}})"));
  ASSERT_TRUE(cond.has_value()) << cond.error().text();
  const auto& c = cond->strategy->filters->indicator_filters->conditions.at(0);
  EXPECT_FALSE(c.direction_aware);
  // Reads as true when at least one of the optional members has a value, so a single check covers
  // them all.
  EXPECT_FALSE(c.threshold || c.threshold2 || c.sell_condition || c.cross_lookback || c.timeframe ||
               c.cross_from || c.cross_within);
}

TEST(ReplayRunRequestTest, DefaultsNullsAndRequiredDates) {
  const auto plain = json::from_text<rr::R2ReplayRunRequest>(
      R"({"from":"2024-01-04","to":"2024-01-05","event_limit":null,"engine":null,"x":1})");
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  // A null for an optional member is the same as leaving it out, and the unknown key "x" does no
  // harm.
  EXPECT_FALSE(plain->strategy || plain->event_limit || plain->engine || plain->preset_params);
  EXPECT_FALSE(plain->warmup || plain->session || plain->include_events);

  // The body without either date reports `from`, the first of the two. A repeated `from` is an
  // error of its own and neither value is chosen.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"to":"2024-01-05"})", "missing field `from`"},
      {R"({})", "missing field `from`"},
      {R"({"from":"2024-01-04"})", "missing field `to`"},
      {R"({"from":"a","from":"b","to":"c"})", "duplicate field `from`"},
  };
  for (const auto& [body, message] : refused) {
    const auto read = json::from_text<rr::R2ReplayRunRequest>(body);
    ASSERT_FALSE(read.has_value()) << body;
    EXPECT_EQ(read.error().message, message) << body;
  }
  // The plain switches are not optional values: `warmup` may be left out, but a null for it is
  // refused.
  EXPECT_FALSE(json::from_text<rr::R2ReplayRunRequest>(R"({"from":"a","to":"b","warmup":null})")
                   .has_value());

  // The positional form: two optional members, the two dates, then `warmup`. The members after the
  // fifth are not given and take their defaults.
  const auto array =
      json::from_text<rr::R2ReplayRunRequest>(R"([null,null,"2024-01-04","2024-01-05",true])");
  ASSERT_TRUE(array.has_value()) << array.error().text();
  EXPECT_TRUE(array->warmup);
  EXPECT_EQ(array->to, "2024-01-05");
  const auto short_array = json::from_text<rr::R2ReplayRunRequest>(R"([null,null,"2024-01-04"])");
  ASSERT_FALSE(short_array.has_value());
  // Three elements end before the required `to`. In this form the error tells the length reached
  // and the full number of elements instead of the missing field's name.
  EXPECT_EQ(short_array.error().message,
            "invalid length 3, expected struct R2ReplayRunRequest with 11 elements");
}

}  // namespace

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::models::market_data::OhlcBar;

// Two hours of synthetic seconds (2024-11-06 from the day session's open)
// and the minutes before them as the warm-up, as the endpoint slices them.
struct SecondsAndWarmUp {
  std::vector<Bar1s> seconds;
  std::vector<OhlcBar> warmup;
};

const SecondsAndWarmUp& replay_day() {
  // Built on the first call and kept for the rest of the run, because many replays use it. It is
  // handed out as a const reference, so no test can change the data another one sees.
  static const SecondsAndWarmUp day = [] {
    synthetic::Options options;
    options.first = {2024, 11, 5};
    options.last = {2024, 11, 6};
    options.seed = 7;
    // This is UTC: 23:45 on 5 November is 08:45 on 6 November in Japan, the day that fills_of
    // names as the replay's date.
    const ct::DateTime from{{2024, 11, 5}, 23, 45, 0};
    const std::vector<OhlcBar> utc_seconds = synthetic::second_bars(options, from);
    const auto source = zu225_vavivavu::testing::bars_1s_image::source_of(utc_seconds, 1);
    SecondsAndWarmUp out;
    const int64_t to = ct::to_unix_seconds(from) + 2 * 3600;
    // The index runs over the source and the bars it was made from together, so the time is taken
    // from the one and the bar from the other. The end, two hours or 7200 seconds later, is left
    // out.
    for (uint64_t i = 0; i < source.count && ct::to_unix_seconds(utc_seconds[i].datetime) < to;
         ++i) {
      out.seconds.push_back(source.read_bar(i));
    }
    for (const OhlcBar& bar : synthetic::minute_bars(options)) {
      // Strictly before the first second: the minute that starts there is part of the replay, and
      // taking it into the warm-up as well would feed the same prices twice.
      if (ct::to_unix_seconds(bar.datetime) < ct::to_unix_seconds(from)) out.warmup.push_back(bar);
    }
    return out;
  }();
  return day;
}

// An HL band of 5 on 1-minute parents, target 300, stop 100; `extra` adds
// request members.
sj::StrategySpec day_spec(const std::string& extra = "") {
  // The text of `extra` goes directly before the closing brace, so it has to start with a comma.
  // An empty one leaves the plain request that the tests use as their baseline.
  const std::string text =
      R"({"hl_band_length":5,"target_profit":300.0,"stop_loss":100.0,"mintick":5.0,)"
      R"("timeframe_minutes":1,"entry_signal":1,"intrabar_precision":true)" +
      extra + "}";
  auto request = json::from_text<BacktestRequest>(text);
  // The request is dereferenced further down, so an unreadable text is recorded as a failure and a
  // default document is returned instead.
  if (!request) {
    ADD_FAILURE() << text;
    return sj::StrategySpec{};
  }
  sj::ConversionMeta meta;
  meta.strategy_id = "01J0PRESET0000000000000000";
  meta.name = "n";
  meta.created_at = "2026-05-16T10:00:00+09:00";
  meta.engine_version = "v";
  auto spec = sj::StrategySpec::from_backtest_request(*request, meta);
  EXPECT_TRUE(spec) << text;
  return spec.value_or(sj::StrategySpec{});
}

// The fill events of one run over the day, by kind and the value of `key`.
struct Fills {
  std::vector<std::string> entries;  // directions
  std::vector<std::string> exits;    // exit reasons
};

Fills fills_of(const sj::StrategySpec& spec) {
  const SecondsAndWarmUp& day = replay_day();
  // Each call is a complete replay on its own copies of the seconds and the warm-up, so runs with
  // different documents do not influence each other. The limit of a million events is far above
  // what the tests need, and the check below confirms that nothing was cut.
  auto out = rr::run_r2_replay_core(
      spec, {"run", day.seconds, day.warmup, nullptr, 1'000'000, ct::Date{2024, 11, 6}, true});
  Fills f;
  if (!out) {
    ADD_FAILURE() << out.error();
    return f;
  }
  EXPECT_FALSE(out->truncated);
  // The list is present because events are asked for in the call above. Entries are recorded by
  // direction and exits by reason; events of other types are passed over.
  for (const json::Value& e : *out->events) {
    const json::Object* o = e.as_object();
    if (o == nullptr) continue;
    const std::string type = *o->at("event_type").as_string();
    if (type == "entry_filled") f.entries.push_back(*o->at("direction").as_string());
    if (type == "exit_filled") f.exits.push_back(*o->at("exit_reason").as_string());
  }
  return f;
}

size_t count_of(const std::vector<std::string>& texts, std::string_view text) {
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

TEST(ReplayCoreHoursTest, EntersOnlyTheSidesTheStrategyTrades) {
  const Fills both = fills_of(day_spec());
  // Without trades on both sides in the plain run, finding no shorts in the long-only run would
  // prove nothing about the setting.
  ASSERT_GT(count_of(both.entries, "long"), 0u) << "the fixture must trade both sides";
  ASSERT_GT(count_of(both.entries, "short"), 0u);
  const Fills long_only = fills_of(day_spec(R"(,"trade_direction":"long")"));
  // Guards against passing for the wrong reason: a run without any entries would also contain no
  // shorts.
  EXPECT_GT(long_only.entries.size(), 0u);
  EXPECT_EQ(count_of(long_only.entries, "short"), 0u);
  const Fills short_only = fills_of(day_spec(R"(,"trade_direction":"short")"));
  EXPECT_GT(short_only.entries.size(), 0u);
  EXPECT_EQ(count_of(short_only.entries, "long"), 0u);
}

// The indicator gate judges each entry, warmed by the warm-up's parents: an
// RSI that can never lie above 100 turns every entry away, one above 60
// (mirrored for shorts) only some.
TEST(ReplayCoreHoursTest, EntryFiltersTurnEntriesAway) {
  // Ends in the middle of the condition, right after the threshold's colon. Each use adds the
  // number and closes the condition, the list and the filter block with }]}.
  const std::string rsi = R"(,"indicator_filters":{"logic":"and","conditions":[{"indicator":"rsi",)"
                          R"("params":{"period1":14},"condition":"above_value","threshold":)";
  // The number of entries without a filter, which the filtered runs are measured against; it has
  // to be above 0 for the comparisons to mean anything.
  const size_t free = fills_of(day_spec()).entries.size();
  ASSERT_GT(free, 0u);
  EXPECT_EQ(fills_of(day_spec(rsi + R"(100.0}]})")).entries.size(), 0u);
  // Direction-aware, so that shorts are judged by the mirrored condition rather than by the same
  // one as longs. Only a smaller number than without the filter is required, not a particular one.
  const size_t some = fills_of(day_spec(rsi + R"(60.0,"direction_aware":true}]})")).entries.size();
  EXPECT_LT(some, free);
  // The clock filters are asked too: a day shut out whole takes nothing.
  EXPECT_EQ(fills_of(day_spec(R"(,"entry_time_filter_mode":"exclude","entry_time_filters":[)"
                              R"({"from":"00:00","to":"23:59"}])"))
                .entries.size(),
            0u);
}

TEST(ReplayCoreHoursTest, AnExitBandClosesByTheBand) {
  // The plain run never exits for this reason, so the exits counted in the next run can only come
  // from the added exit band of 3.
  EXPECT_EQ(count_of(fills_of(day_spec()).exits, "hlband_reverse"), 0u);
  const Fills banded = fills_of(day_spec(R"(,"exit_hl_band_length":3)"));
  EXPECT_GT(count_of(banded.exits, "hlband_reverse"), 0u);
}

}  // namespace
