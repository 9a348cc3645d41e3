// A backtest request as a strategy document: refusal of the structured rules,
// the entry codes, the entry and exit sections, the fixed values, the order of
// the refusals, and the round trip through the request.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "convert_fixture.hpp"
#include "zu225_vavivavu/testing/backtest_request.hpp"

namespace strategy_json_test {
namespace {

using Error = sj::ConversionError;

// The result is handed back unopened, so a test can look at either the document or the refusal.
// `extra` overrides the four base keys: "target_profit": 0 replaces the default 300 rather than
// clashing with it.
sj::Converted<sj::StrategySpec> document_from(std::string_view extra) {
  return to_document(request_from(extra));
}

/// The document of a request that must convert.
sj::StrategySpec converted(std::string_view extra) {
  // A refusal is recorded as a test failure and the caller then continues with a default document.
  // EXPECT is used because a fatal gtest assertion cannot stand in a function that returns a
  // value. Further mismatches after this failure therefore say nothing about the conversion.
  auto r = document_from(extra);
  EXPECT_TRUE(r.has_value()) << extra << "\n" << shown(r);
  return r.value_or(sj::StrategySpec{});
}

// The order checked here is signal_groups, entry_config, exit_config, profit_take_config,
// stop_loss_config, unit. A request with several of these keys is refused for the earliest in that
// order, not for the one written first.
TEST(RequestToDocument, StructuredRuleKeysAreRefusedInTheirOrder) {
  // An empty object is refused as well: the presence of the key decides, not what it holds.
  auto empty_groups = document_from(R"("signal_groups": {})");
  // The assertion must be fatal, because calling error() on a result that holds a value is
  // undefined behaviour.
  ASSERT_FALSE(empty_groups.has_value());
  EXPECT_EQ(empty_groups.error(), Error::unsupported_new_format("signal_groups"));
  EXPECT_EQ(shown(empty_groups),
            "[signal_groups] Phase 1 では未対応の新形式フィールドが指定されました");

  struct Case {
    const char* keys;
    const char* field;
  };
  // Most cases pair a key with its successor in the order, so swapping two neighbouring checks
  // would fail a case. The last one writes "unit" first and adds entry code 17, which is refused
  // when given alone; signal_groups must still win, so the structured keys are checked before the
  // entry code is read.
  for (
      const Case& c : {
          Case{R"("unit": "yen")", "unit"},
          Case{R"("stop_loss_config": {"conditions": []}, "unit": "percent")", "stop_loss_config"},
          Case{
              R"("profit_take_config": {"conditions": []}, "stop_loss_config": {"conditions": []})",
              "profit_take_config"},
          Case{R"("exit_config": {}, "profit_take_config": {"conditions": []})", "exit_config"},
          Case{R"("entry_config": {"signal_group": "A", "method": 1}, "exit_config": {})",
               "entry_config"},
          Case{R"("unit": "yen", "signal_groups": {}, "entry_signal": 17)", "signal_groups"},
      }) {
    auto r = document_from(c.keys);
    ASSERT_FALSE(r.has_value()) << c.keys;
    EXPECT_EQ(r.error(), Error::unsupported_new_format(c.field)) << c.keys;
  }

  // The shared full request must also stop at signal_groups, the first key of the order, whatever
  // else it contains.
  auto full = json::from_text<bt::BacktestRequest>(
      zu225_vavivavu::testing::backtest_request::full_request_json());
  ASSERT_TRUE(full.has_value());
  auto refused = to_document(*full);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), Error::unsupported_new_format("signal_groups"));
}

TEST(RequestToDocument, EntryCodeFillCodeAndExpiry) {
  // Without entry_signal the signal is HlbandBreakout and the fill comes from entry_method, where
  // 2 means Close. The other two keys are not read in this case: entry_execution 5 would give
  // CurrentOpen, and entry_expiry 20 would replace the 5 bars expected here.
  auto no_signal = converted(R"("entry_method": 2, "entry_expiry": 20, "entry_execution": 5)");
  EXPECT_EQ(no_signal.entry.signal, sj::SignalKind::HlbandBreakout);
  EXPECT_EQ(no_signal.entry.execution, sj::ExecutionKind::Close);
  EXPECT_EQ(no_signal.entry.expiry_bars, 5u);

  // With a signal code but no further keys, the document states the defaults outright: an Intrabar
  // fill and an expiry of 5 bars.
  auto defaults = converted(R"("entry_signal": 2)");
  EXPECT_EQ(defaults.entry.signal, sj::SignalKind::SignalBarBreak);
  EXPECT_EQ(defaults.entry.execution, sj::ExecutionKind::Intrabar);
  EXPECT_EQ(defaults.entry.expiry_bars, 5u);

  // Code 4 gives Close both when the fill code is absent and when it is 1. The fill is not fixed
  // for this signal, though, since 3 still gives NextOpen.
  EXPECT_EQ(converted(R"("entry_signal": 4)").entry.execution, sj::ExecutionKind::Close);
  EXPECT_EQ(converted(R"("entry_signal": 4, "entry_execution": 1)").entry.execution,
            sj::ExecutionKind::Close);
  EXPECT_EQ(converted(R"("entry_signal": 4, "entry_execution": 3)").entry.execution,
            sj::ExecutionKind::NextOpen);
  // This is the reverse of the first case: once entry_signal is present, entry_execution and
  // entry_expiry decide and entry_method 3 has no effect.
  auto given = converted(R"("entry_signal": 5, "entry_execution": 5, "entry_expiry": 12,
                            "entry_method": 3)");
  EXPECT_EQ(given.entry.signal, sj::SignalKind::HlbandCloseBreak);
  EXPECT_EQ(given.entry.execution, sj::ExecutionKind::CurrentOpen);
  EXPECT_EQ(given.entry.expiry_bars, 12u);
  // 4294967295 is the largest unsigned 32-bit number and must pass unchanged; the next one up is
  // refused in the table below.
  EXPECT_EQ(converted(R"("entry_signal": 1, "entry_expiry": 4294967295)").entry.expiry_bars,
            4294967295u);

  // Each case gives the complete refusal: the field it is reported under and the offending value
  // as text. That field can differ from the request key, as a bad entry_method is reported as
  // entry_execution.
  struct Case {
    const char* keys;
    Error expected;
  };
  // Two rows fix an order as well as a value. Signal 0 with fill 4 is refused for the signal, so
  // the signal code is checked before the fill. Expiry 0 with direction "up" is refused for the
  // direction, because the expiry is not looked at without entry_signal. "Long" fails because the
  // direction is matched by exact case.
  for (const Case& c : std::vector<Case>{
           {R"("entry_method": 0)", Error::unsupported_value("entry_execution", "0")},
           {R"("entry_method": 4)", Error::unsupported_value("entry_execution", "4")},
           {R"("entry_signal": 2, "entry_execution": 6)",
            Error::unsupported_value("entry_execution", "6")},
           {R"("entry_signal": 17)", Error::unsupported_value("entry_signal", "17")},
           {R"("entry_signal": 8)", Error::unsupported_value("entry_signal", "8")},
           {R"("entry_signal": 0, "entry_execution": 4)",
            Error::unsupported_value("entry_signal", "0")},
           {R"("entry_signal": 1, "entry_expiry": 0)",
            Error::unsupported_value("entry.expiry_bars", "0")},
           // Keeping the low 32 bits would make these 0 and 1 bars.
           {R"("entry_signal": 1, "entry_expiry": 4294967296)",
            Error::unsupported_value("entry.expiry_bars", "4294967296")},
           {R"("entry_signal": 1, "entry_expiry": 4294967297)",
            Error::unsupported_value("entry.expiry_bars", "4294967297")},
           {R"("entry_expiry": 0, "trade_direction": "up")",
            Error::unsupported_value("trade_direction", "up")},
           {R"("trade_direction": "Long")", Error::unsupported_value("trade_direction", "Long")},
       }) {
    auto r = document_from(c.keys);
    ASSERT_FALSE(r.has_value()) << c.keys;
    EXPECT_EQ(r.error(), c.expected) << c.keys;
  }
  // The message must quote the number as the request gave it, not a value already cut down to 32
  // bits.
  EXPECT_EQ(shown(document_from(R"("entry_signal": 1, "entry_expiry": 4294967296)")),
            "[entry.expiry_bars] 値 \"4294967296\" は StrategySpec v1 では未対応です");

  // An absent direction means both sides, and it is written into the document as such.
  EXPECT_EQ(converted("").entry.trade_direction, sj::TradeDirection::Both);
  EXPECT_EQ(converted(R"("trade_direction": "short")").entry.trade_direction,
            sj::TradeDirection::Short);
}

// The optional blocks of the entry section follow the entry code, not the keys present: a block
// its code does not use stays unset even if the request has keys for it, and a block its code uses
// is filled with defaults where keys are missing.
TEST(RequestToDocument, PullbackIrAndCandleBreakOnlyForTheirCodesWithDefaults) {
  // Code 13 uses two blocks at once, ir and pullback, and with no keys for either both come
  // entirely from defaults. candle_break_mode belongs to another code and is dropped.
  auto ir_pullback = converted(R"("entry_signal": 13, "candle_break_mode": 2)");
  // The parentheses around the braced value are needed: the preprocessor does not treat braces as
  // grouping, so the comma inside would split the macro argument.
  EXPECT_EQ(ir_pullback.entry.ir, (sj::IrParams{"09:00", "09:30"}));
  EXPECT_EQ(ir_pullback.entry.pullback, (sj::PullbackParams{3, 0.0}));
  EXPECT_EQ(ir_pullback.entry.candle_break, std::nullopt);

  // Defaults apply per member: the given start 08:45 is kept while the missing end becomes 09:30.
  auto ir = converted(R"("entry_signal": 3, "ir_start": "08:45", "pullback_confirm_bars": 2)");
  EXPECT_EQ(ir.entry.ir, (sj::IrParams{"08:45", "09:30"}));
  EXPECT_EQ(ir.entry.pullback, std::nullopt);

  // Codes 11 and 15 take the pullback block but not ir, so ir_start leaves nothing behind.
  for (const char* code : {"11", "15"}) {
    auto pullback = converted(std::string(R"("entry_signal": )") + code +
                              R"(, "pullback_confirm_bars": 2, "pullback_offset": 15.0,
                                   "ir_start": "10:00")");
    EXPECT_EQ(pullback.entry.pullback, (sj::PullbackParams{2, 15.0})) << code;
    EXPECT_EQ(pullback.entry.ir, std::nullopt) << code;
  }

  // The mode and the two flags have concrete defaults, while valid_bars and anchor_update stay
  // unset, so the document can tell "not given" from a chosen value.
  auto candle_default = converted(R"("entry_signal": 6)");
  EXPECT_EQ(candle_default.entry.candle_break,
            (sj::CandleBreakParams{1, false, false, std::nullopt, std::nullopt}));
  auto candle = converted(R"("entry_signal": 6, "candle_break_mode": 3,
      "candle_break_include_doji": true, "candle_break_reverse": true,
      "candle_break_valid_bars": 4, "candle_break_anchor_update": "latest")");
  EXPECT_EQ(candle.entry.candle_break, (sj::CandleBreakParams{3, true, true, 4u, "latest"}));

  // Without entry_signal none of the three blocks is written, although each has a key in the
  // request.
  auto plain = converted(R"("pullback_confirm_bars": 2, "ir_start": "10:00",
                            "candle_break_mode": 2)");
  EXPECT_EQ(plain.entry.pullback, std::nullopt);
  EXPECT_EQ(plain.entry.ir, std::nullopt);
  EXPECT_EQ(plain.entry.candle_break, std::nullopt);
}

// hl_band_length is in the params for each code tested. The other members are chosen by code, and
// the comparison is of the whole object, so a stray extra member fails just as a missing one does.
TEST(RequestToDocument, EntryParamsHoldTheBandLengthAndTheMembersOfTheCode) {
  EXPECT_EQ(converted(R"("entry_signal": 1, "pb_length": 4, "timed_entry_time": "09:30",
                         "pb_trend_turn_target": "effective")")
                .entry.params,
            parsed(R"({"hl_band_length": 20})"));
  EXPECT_EQ(converted("").entry.params, parsed(R"({"hl_band_length": 20})"));
  // For code 16 the defaults are written out in full, including pb_length 7 and the flags that are
  // false. The next check leaves out one flag, pb_trend_turn_from_trendless, and it still appears
  // as false.
  EXPECT_EQ(converted(R"("entry_signal": 16)").entry.params, parsed(R"({"hl_band_length": 20,
      "pb_length": 7, "pb_trend_turn_target": "normal", "pb_trend_turn_from_effective": false,
      "pb_trend_turn_from_trendless": false, "pb_trend_turn_reverse": false})"));
  EXPECT_EQ(converted(R"("entry_signal": 16, "pb_length": 9, "pb_trend_turn_target": "effective",
                         "pb_trend_turn_from_effective": true, "pb_trend_turn_reverse": true)")
                .entry.params,
            parsed(R"({"hl_band_length": 20, "pb_length": 9, "pb_trend_turn_target": "effective",
                       "pb_trend_turn_from_effective": true, "pb_trend_turn_from_trendless": false,
                       "pb_trend_turn_reverse": true})"));
  for (const char* code : {"5", "15"}) {
    EXPECT_EQ(converted(std::string(R"("entry_signal": )") + code).entry.params,
              parsed(R"({"hl_band_length": 20, "pb_length": 7})"))
        << code;
  }
  // Unlike code 16, code 7 does not fill in what is missing: with no timed_entry_direction in the
  // request, the member is absent from the params instead of holding a default.
  EXPECT_EQ(converted(R"("entry_signal": 7, "timed_entry_time": "09:05")").entry.params,
            parsed(R"({"hl_band_length": 20, "timed_entry_time": "09:05"})"));
  EXPECT_EQ(converted(R"("entry_signal": 7, "timed_entry_time": "21:00",
                         "timed_entry_direction": "short", "pb_length": 3)")
                .entry.params,
            parsed(R"({"hl_band_length": 20, "timed_entry_time": "21:00",
                       "timed_entry_direction": "short"})"));
}

// The default of these two switches depends on the entry code: false for code 6, true when no
// entry_signal is given. The document stores the resolved value, and an explicit true overrides
// the false of code 6.
TEST(RequestToDocument, AbsentSwitchesAreWrittenAsTheRunWouldReadThem) {
  auto candle = converted(R"("entry_signal": 6)");
  EXPECT_FALSE(candle.entry.use_reverse_signal);
  EXPECT_FALSE(candle.entry.exit_on_entry_bar);
  auto breakout = converted("");
  EXPECT_TRUE(breakout.entry.use_reverse_signal);
  EXPECT_TRUE(breakout.entry.exit_on_entry_bar);
  auto given = converted(R"("entry_signal": 6, "use_reverse_signal": true,
                            "exit_on_entry_bar": true)");
  EXPECT_TRUE(given.entry.use_reverse_signal);
  EXPECT_TRUE(given.entry.exit_on_entry_bar);
}

TEST(RequestToDocument, ExitsAreSwitchedOnByTheirKeys) {
  // The profit target is a required key, so 0 is its way of being off. The other exits are off
  // because their keys are absent, with their numbers written as 0.
  auto plain = converted(R"("target_profit": 0)");
  EXPECT_EQ(plain.exit.target_profit, (sj::ToggledValue{false, 0.0}));
  EXPECT_EQ(plain.exit.stop_loss, (sj::ToggledValue{false, 0.0}));
  EXPECT_EQ(plain.exit.signal_bar_stop, (sj::ToggledOffset{false, 0.0}));
  EXPECT_EQ(plain.exit.trailing, (sj::TrailingExit{false, 0.0, 0.0}));
  EXPECT_EQ(plain.exit.time_expire_bars, std::nullopt);
  EXPECT_EQ(plain.exit.time_of_day_exit, std::nullopt);
  EXPECT_EQ(plain.exit.exit_hl_band_length, std::nullopt);
  EXPECT_EQ(plain.exit.session_exit, sj::SessionExit{});

  // Here stop_loss 0 switches the stop on with value 0, unlike the profit target. A trailing start
  // without an offset leaves trailing off but keeps the 80 in the document. The time "25:99" is
  // copied as it is: this conversion does not check the clock time.
  auto set = converted(R"("stop_loss": 0, "signal_bar_stop_offset": 10.0, "trailing_start": 80.0,
                          "time_expire_bars": 4294967295, "time_of_day_exit": "25:99",
                          "exit_hl_band_length": 6, "session_exit_night": true,
                          "session_exit_execution": "next_session_open")");
  EXPECT_EQ(set.exit.target_profit, (sj::ToggledValue{true, 300.0}));
  EXPECT_EQ(set.exit.stop_loss, (sj::ToggledValue{true, 0.0}));
  EXPECT_EQ(set.exit.signal_bar_stop, (sj::ToggledOffset{true, 10.0}));
  EXPECT_EQ(set.exit.trailing, (sj::TrailingExit{false, 80.0, 0.0}));
  EXPECT_EQ(set.exit.time_expire_bars, 4294967295u);
  EXPECT_EQ(set.exit.time_of_day_exit, "25:99");
  EXPECT_EQ(set.exit.exit_hl_band_length, 6u);
  EXPECT_TRUE(set.exit.session_exit.night);
  EXPECT_EQ(set.exit.session_exit.execution, sj::SessionExitExecution::NextSessionOpen);

  // Trailing is switched on when both of its numbers are present.
  EXPECT_EQ(converted(R"("trailing_start": 80.0, "trailing_offset": 30.0)").exit.trailing,
            (sj::TrailingExit{true, 80.0, 30.0}));

  struct Case {
    const char* keys;
    Error expected;
  };
  // Zero is refused rather than taken as "no limit", which is expressed by leaving the key out.
  // The values above 32 bits must be refused too: cut to the low 32 bits, 4294967296 would become
  // 0 and 4294967297 would become 1.
  for (const Case& c : std::vector<Case>{
           {R"("time_expire_bars": 0)", Error::unsupported_value("exit.time_expire_bars", "0")},
           {R"("time_expire_bars": 4294967296)",
            Error::unsupported_value("exit.time_expire_bars", "4294967296")},
           {R"("exit_hl_band_length": 0)",
            Error::unsupported_value("exit.exit_hl_band_length", "0")},
           {R"("exit_hl_band_length": 4294967297)",
            Error::unsupported_value("exit.exit_hl_band_length", "4294967297")},
       }) {
    auto r = document_from(c.keys);
    ASSERT_FALSE(r.has_value()) << c.keys;
    EXPECT_EQ(r.error(), c.expected) << c.keys;
  }
}

TEST(RequestToDocument, HeaderInstrumentAndSessionAreFixedOrFromTheMeta) {
  // The values come from three places: the id, name, revision and creation data from test_meta(),
  // the tick size and bar length from the request, and the schema version, instrument name and
  // session from the conversion itself.
  auto spec =
      converted(R"("mintick": 10.0, "timeframe_minutes": 15, "multi_unit_unset_is_off": true,
                           "start_date": "2026-01-05", "journal_id": 4, "debug": true,
                           "engine_mode": "fast", "use_1s_bar": true)");
  EXPECT_EQ(spec.schema_version, "1.0.0");
  EXPECT_EQ(spec.strategy_id, "01J0PRESET0000000000000000");
  EXPECT_EQ(spec.revision, 3u);
  EXPECT_EQ(spec.name, "保存済みプリセット");
  EXPECT_EQ(spec.description, "説明");
  EXPECT_EQ(spec.created_at, "2026-05-16T10:00:00+09:00");
  EXPECT_EQ(spec.created_by, std::nullopt);
  EXPECT_EQ(spec.engine_version, "v2-2026.05");
  EXPECT_EQ(spec.instrument, (sj::Instrument{"DE225D_MINI", 10.0, 1}));
  EXPECT_EQ(spec.timeframe_minutes, 15u);
  // The request does not set intrabar_precision, so true is the default here; the last check of
  // this test shows that an explicit false is kept.
  EXPECT_TRUE(spec.intrabar_precision);
  EXPECT_EQ(spec.session,
            (sj::Session{"Asia/Tokyo", "tv_rules_de225d", sj::SessionBoundariesSource::Embedded}));
  EXPECT_EQ(spec.runtime_hints, std::nullopt);
  EXPECT_EQ(spec.filters, std::nullopt);
  EXPECT_EQ(spec.split, std::nullopt);
  // The ignored keys leave no trace: the same document as without them.
  EXPECT_EQ(spec, converted(R"("mintick": 10.0, "timeframe_minutes": 15)"));

  EXPECT_FALSE(converted(R"("intrabar_precision": false)").intrabar_precision);
}

TEST(RequestToDocument, FiltersAndSplitComeFromTheSectionBuilders) {
  // Two units come with a single rule, and the document keeps that one rule without padding the
  // list to the unit count. The shared stop of 60 stays apart from the rule's own stop of 40.
  auto spec = converted(R"("holiday_filter_mode": "only",
      "multi_unit": {"num_units": 2, "unit_rules": [{"stop_loss": 40.0}], "shared_stop_loss": 60.0})");
  ASSERT_TRUE(spec.filters.has_value());
  EXPECT_EQ(spec.filters->holiday, sj::HolidayFilter{sj::HolidayMode::Only});
  sj::UnitExitRule rule;
  rule.stop_loss = 40.0;
  EXPECT_EQ(spec.split, (sj::Split{2, 60.0, {rule}}));

  // A refusal raised while building a section must reach the caller as the refusal of the whole
  // conversion, with its field path intact.
  auto bad_split = document_from(R"("multi_unit": {"num_units": 0})");
  ASSERT_FALSE(bad_split.has_value());
  EXPECT_EQ(bad_split.error().field(), "split.num_units");
}

// The fault list is in step order, so moving a check in the conversion means moving its row here.
TEST(RequestToDocument, ARequestWithSeveralFaultsIsRefusedForTheFirstInStepOrder) {
  // Each fault removed in turn reveals the next.
  std::vector<std::pair<std::string, std::string>> faults = {
      {R"("unit": "yen", )", "unit"},
      {R"("entry_signal": 9, )", "entry_signal"},
      {R"("entry_execution": 4, )", "entry_execution"},
      {R"("entry_expiry": 0, )", "entry.expiry_bars"},
      {R"("trade_direction": "BOTH", )", "trade_direction"},
      {R"("session_exit_condition_type": "x", )", "exit.session_exit.condition_type"},
      {R"("time_expire_bars": 0, )", "exit.time_expire_bars"},
      {R"("exit_hl_band_length": 0, )", "exit.exit_hl_band_length"},
      {R"("holiday_filter_mode": "x", )", "filters.holiday.mode"},
      {R"("multi_unit": {"num_units": 9})", "split.num_units"},
  };
  // Pass `first` sends the faults from that position to the end. For example, pass 3 sends
  // entry_execution 2, entry_signal 2 and then the faults from entry_expiry 0 onwards, and must be
  // refused for entry.expiry_bars.
  for (size_t first = 0; first < faults.size(); ++first) {
    std::string keys;
    // The last fault has no trailing comma and is part of every pass, so the joined members form
    // valid JSON from any starting point.
    for (size_t i = first; i < faults.size(); ++i) keys += faults[i].first;
    // The first pass compares the complete refusal, because "unit" is refused as an unsupported
    // format; the later passes compare the field alone.
    if (first == 0) {
      auto r = document_from(keys);
      ASSERT_FALSE(r.has_value()) << keys;
      EXPECT_EQ(r.error(), Error::unsupported_new_format("unit"));
      continue;
    }
    // Keep the codes readable once their own fault is gone.
    if (first > 1) keys = R"("entry_signal": 2, )" + keys;
    // The valid signal is added from pass 2 on, since without entry_signal neither the fill code
    // nor the expiry would be read and their faults would stay hidden. Each valid value is added
    // only after the faulty one has left the list, so no key appears twice.
    if (first > 2) keys = R"("entry_execution": 2, )" + keys;
    auto r = document_from(keys);
    ASSERT_FALSE(r.has_value()) << keys;
    EXPECT_EQ(r.error().field(), faults[first].second) << keys;
  }
}

// One request per entry code, each with options of its own, most with filters
// or a split. Trailing values are only given in pairs, and the profit target is
// never negative: the request keeps a switched-off exit's numbers nowhere.
const std::vector<std::string>& round_trip_requests() {
  // The codes covered are 1 to 7, 11, 13, 15 and 16. A newly supported code needs a request here
  // and a higher count in the round trip test.
  static const std::vector<std::string> requests = {
      R"("entry_signal": 1, "entry_execution": 3, "entry_expiry": 7, "trade_direction": "long",
         "stop_loss": 150.0, "trailing_start": 100.0, "trailing_offset": 50.0,
         "entry_weekday_filter": [0, 2, 4])",
      R"("entry_signal": 2, "signal_bar_stop_offset": 5.0, "target_profit": 0,
         "entry_time_filter_mode": "exclude",
         "entry_time_filters": [{"from": "08:45", "to": "09:00"}, {"from": "23:30", "to": "01:00"}],
         "holiday_filter_mode": "only")",
      R"("entry_signal": 3, "ir_start": "08:45", "ir_end": "09:15", "entry_execution": 2,
         "time_expire_bars": 12, "time_of_day_exit": "15:10", "exit_on_entry_bar": true,
         "us_holiday_filter": {"mode": "exclude", "parts": ["day_after", "night", "night"]})",
      R"("entry_signal": 4, "indicator_filters": {"logic": "or", "conditions": [
           {"indicator": "rsi", "params": {"period1": 14}, "condition": "above_value",
            "threshold": 50.0, "cross_lookback": 3, "timeframe": 15},
           {"indicator": "stc", "params": {"period1": 14, "period2": 3, "slowing": 3},
            "condition": "line3_below_value", "threshold": 20.0, "threshold2": 80.0,
            "sell_condition": "line1_cross_up_line3", "direction_aware": true,
            "cross_from": 1, "cross_within": 5}]},
         "filter_groups": [{"logic": "and", "indicators": [0, 1]}])",
      R"("entry_signal": 5, "pb_length": 9, "entry_execution": 5,
         "candle_filters": [{"bars_ago": 2, "bullish": true}, {"doji": true, "reverse": true}],
         "candle_filter": {"higher_high": true}, "candle_filter_logic": "or")",
      R"("entry_signal": 6, "candle_break_mode": 2, "candle_break_include_doji": true,
         "candle_break_valid_bars": 3, "candle_break_anchor_update": "latest",
         "session_exit_day": true, "session_exit_conditional": true,
         "session_exit_judge_timing": "1bar_before", "session_exit_condition_type": "range",
         "session_exit_condition_value1": -30.0, "session_exit_condition_value2": 60.0,
         "session_exit_execution": "next_session_open")",
      R"("entry_signal": 7, "timed_entry_time": "21:05", "timed_entry_direction": "short",
         "exit_hl_band_length": 4, "intrabar_precision": false)",
      R"("entry_signal": 11, "pullback_confirm_bars": 2, "pullback_offset": 10.0,
         "multi_unit": {"num_units": 3, "shared_stop_loss": 80.0, "unit_rules": [
           {"target_profit": 500.0, "time_expire_bars": 20, "session_exit_judge_timing": "session_end",
            "session_exit_condition_type": "above", "session_exit_execution": "session_end",
            "exit_hl_band_length": 3, "use_reverse_signal": false, "time_of_day_exit": "14:00"},
           {"stop_loss": 70.0, "session_exit_night": true}]})",
      R"("entry_signal": 13, "ir_end": "10:00", "pullback_offset": 5.0, "use_reverse_signal": false,
         "candle_filter_logic": "and")",
      R"("entry_signal": 15, "pullback_confirm_bars": 4, "pb_length": 5, "entry_expiry": 1,
         "multi_unit": {"num_units": 1})",
      R"("entry_signal": 16, "pb_length": 12, "pb_trend_turn_target": "effective",
         "pb_trend_turn_from_trendless": true, "trade_direction": "short",
         "filter_groups": [{"logic": "or", "candles": [0]}], "candle_filters": [{}])",
  };
  return requests;
}

// The comparison is between documents, not requests: the first conversion writes defaults the
// request left out, so the request that comes back may spell out more than the original did.
TEST(RequestToDocument, RoundTripThroughTheRequestGivesTheSameDocumentForEveryEntryCode) {
  std::vector<sj::SignalKind> kinds;
  for (const std::string& keys : round_trip_requests()) {
    auto first = document_from(keys);
    ASSERT_TRUE(first.has_value()) << keys << "\n" << shown(first);
    kinds.push_back(first->entry.signal);
    auto request = first->to_backtest_request();
    ASSERT_TRUE(request.has_value()) << keys << "\n" << shown(request);
    // Both conversions use the same test_meta(), so the id, name and timestamps match and any
    // difference comes from the strategy itself.
    auto second = to_document(*request);
    ASSERT_TRUE(second.has_value()) << keys << "\n" << shown(second);
    // The text comparison shows where two documents differ when it fails; the next line compares
    // the values in memory as well.
    EXPECT_EQ(json::to_text(*second), json::to_text(*first)) << keys;
    EXPECT_TRUE(*second == *first) << keys;
    // The document also survives its own JSON text.
    auto reread = sj::read_strategy_spec(json::to_text(*first));
    // gtest evaluates the streamed message only when the assertion fails, so error() is not called
    // on a successful read.
    ASSERT_TRUE(reread.has_value()) << reread.error().text();
    EXPECT_TRUE(*reread == *first) << keys;
  }
  // std::unique removes only neighbouring duplicates, hence the sort before it.
  std::sort(kinds.begin(), kinds.end());
  kinds.erase(std::unique(kinds.begin(), kinds.end()), kinds.end());
  // Eleven requests must give eleven different signals. A code mapped to the wrong signal could
  // survive the round trip unnoticed, but it would lower this count if it landed on one already
  // present.
  EXPECT_EQ(kinds.size(), 11u);
}

TEST(RequestToDocument, TheDocumentSharesNothingWithTheRequest) {
  bt::BacktestRequest request = request_from(R"("entry_signal": 7, "timed_entry_time": "09:05",
      "indicator_filters": {"conditions": [{"indicator": "rsi", "params": {"period1": 14},
                                            "condition": "above"}]})");
  // The copy is taken before the conversion to show that converting leaves the request as it was.
  const bt::BacktestRequest before = request;
  auto spec = to_document(request);
  ASSERT_TRUE(spec.has_value()) << shown(spec);
  EXPECT_TRUE(request == before);
  // The request is changed after the conversion, once in a nested JSON value and once in a plain
  // string. The document must still hold the period 14 and the time 09:05 it was built from.
  request.indicator_filters->conditions[0].params = json::Value(nullptr);
  request.timed_entry_time = "10:00";
  EXPECT_EQ(spec->filters->indicator_filters->conditions[0].params, parsed(R"({"period1": 14})"));
  EXPECT_EQ(*spec->entry.params.find("timed_entry_time")->as_string(), "09:05");
}

}  // namespace
}  // namespace strategy_json_test
