// A strategy document as a backtest request: the market checks, the entry
// parameters the request needs, the key-by-key assembly, the filters and the
// split; and the lookups and refusal texts both conversions share.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "convert_fixture.hpp"

namespace strategy_json_test {
namespace {

using Error = sj::ConversionError;

// Base document for most edits below: to_request accepts it as it stands, so when a test changes
// one member, a refusal can only come from that change.
json::Value hl20() {
  return document_with("ir_breakout", R"({"hl_band_length": 20})");
}

// Each case is converted on its own and the whole error is compared, so both the field path and
// the text of the refused value are pinned.
TEST(DocumentToRequest, TheMarketIsCheckedMemberByMemberInOrder) {
  struct Case {
    json::Value doc;
    Error expected;
  };
  // Three members are wrong at once here, and the expected error names only the symbol. The
  // conversion therefore stops at the first refusal instead of collecting them, and looks at the
  // symbol before the lot size and the time zone.
  json::Value all_wrong = edited("instrument.symbol", "NK225", hl20());
  all_wrong = edited("instrument.lot_size", 2, all_wrong);
  all_wrong = edited("session.timezone", "UTC", all_wrong);
  const std::vector<Case> cases = {
      {all_wrong, Error::unsupported_value("instrument.symbol", "NK225")},
      {edited("instrument.symbol", "de225d_mini", hl20()),
       Error::unsupported_value("instrument.symbol", "de225d_mini")},
      {edited("instrument.lot_size", 0, hl20()),
       Error::unsupported_value("instrument.lot_size", "0")},
      {edited("session.timezone", "Asia/Seoul", hl20()),
       Error::unsupported_value("session.timezone", "Asia/Seoul")},
      {edited("session.calendar", "jpx", hl20()),
       Error::unsupported_value("session.calendar", "jpx")},
      {edited("session.session_boundaries_source", "external", hl20()),
       Error::unsupported_value("session.session_boundaries_source", "external")},
  };
  for (const auto& c : cases) {
    auto r = to_request(c.doc);
    // The assertion has to end the test here, because r.error() may only be read when the result
    // holds no value.
    ASSERT_FALSE(r.has_value()) << json::to_text(c.doc);
    EXPECT_EQ(r.error(), c.expected);
  }
  // The lot size is a number in the document, yet the display puts it in quotes: 0 becomes "0".
  // The field path comes first, in square brackets.
  EXPECT_EQ(shown(to_request(edited("instrument.lot_size", 0, hl20()))),
            "[instrument.lot_size] 値 \"0\" は StrategySpec v1 では未対応です");
}

// Two refusals are told apart: params that are not an object are an unsupported value, while an
// object without the band length is a missing value.
TEST(DocumentToRequest, EntryParamsMustBeAnObjectHoldingTheHlBandLength) {
  // Each pair is the JSON text of params and the type name the refusal must carry. The refusal
  // reports the type and not the content, so 3 gives "number" and "x" gives "string".
  for (const auto& [params, type] :
       std::vector<std::pair<std::string, std::string>>{{"null", "null"},
                                                        {"[]", "array"},
                                                        {"true", "bool"},
                                                        {"3", "number"},
                                                        {"\"x\"", "string"}}) {
    auto r = to_request(document_with("ir_breakout", params));
    ASSERT_FALSE(r.has_value()) << params;
    EXPECT_EQ(r.error(), Error::unsupported_value("entry.params", type)) << params;
  }
  // An empty object passes the object check and fails on the missing key. Three signal kinds are
  // tried because the band length is needed whichever of them is chosen, even for timed_entry.
  for (const char* signal : {"hlband_breakout", "timed_entry", "pb_trend_turn"}) {
    auto r = to_request(document_with(signal, "{}"));
    ASSERT_FALSE(r.has_value()) << signal;
    EXPECT_EQ(r.error(), Error::missing_value("entry.params.hl_band_length")) << signal;
    EXPECT_EQ(shown(r), "[entry.params.hl_band_length] 必須の値が欠落しています");
  }
}

// The value must be written as an integer and lie between 1 and 9223372036854775807. Anything else
// is refused with its short form, whatever its JSON type.
TEST(DocumentToRequest, HlBandLengthMustBeAPlainPositiveInteger) {
  auto plain = to_request(document_with("ir_breakout", R"({"hl_band_length": 20})"));
  ASSERT_TRUE(plain.has_value()) << shown(plain);
  EXPECT_EQ(plain->hl_band_length, 20u);
  // This is 2^63 - 1, the top of the signed 64-bit range. It must arrive without rounding; one
  // more, 9223372036854775808, is in the refused list below.
  auto largest =
      to_request(document_with("ir_breakout", R"({"hl_band_length": 9223372036854775807})"));
  ASSERT_TRUE(largest.has_value()) << shown(largest);
  EXPECT_EQ(largest->hl_band_length, 9223372036854775807u);

  // written is pasted into the JSON text unchanged, and value is the short form expected in the
  // refusal. The two differ when reading the number changes its spelling.
  struct Case {
    const char* written;
    const char* value;
  };
  // 2e1 equals 20 but reads as a floating point number, so it is refused and shown as 20.0. A text
  // keeps its quotes in the short form, and arrays and objects shrink to a placeholder. An
  // explicit null is an unsupported value here, not a missing one.
  for (const Case& c :
       {Case{"20.0", "20.0"}, Case{"2e1", "20.0"}, Case{"\"20\"", "\"20\""}, Case{"0", "0"},
        Case{"-3", "-3"}, Case{"null", "null"}, Case{"false", "false"}, Case{"[20]", "<array>"},
        Case{"{}", "<object>"}, Case{"9223372036854775808", "9223372036854775808"}}) {
    // The document is built from text, not from a json::Value, so that spellings such as 2e1 and
    // 20.0 go through the parser. For 2e1 the params become {"hl_band_length": 2e1}.
    auto r = to_request(
        document_with("ir_breakout", std::string(R"({"hl_band_length": )") + c.written + "}"));
    ASSERT_FALSE(r.has_value()) << c.written;
    EXPECT_EQ(r.error(), Error::unsupported_value("entry.params.hl_band_length", c.value))
        << c.written;
  }
  // The whole display is checked once for a number and once for a text, because the two end up
  // with different quoting.
  EXPECT_EQ(shown(to_request(document_with("ir_breakout", R"({"hl_band_length": 20.0})"))),
            "[entry.params.hl_band_length] 値 \"20.0\" は StrategySpec v1 では未対応です");
  // The short form of a text is already quoted, and the display quotes it again.
  EXPECT_EQ(shown(to_request(document_with("ir_breakout", R"({"hl_band_length": "20"})"))),
            R"([entry.params.hl_band_length] 値 "\"20\"" は StrategySpec v1 では未対応です)");
}

TEST(DocumentToRequest, PbLengthIsReadOnlyForTheThreeKindsThatUseIt) {
  // "seven" would be refused if it were read, so a successful conversion shows that this signal
  // kind never looks at pb_length. The request key also stays unset.
  auto ignored =
      to_request(document_with("ir_breakout", R"({"hl_band_length": 20, "pb_length": "seven"})"));
  ASSERT_TRUE(ignored.has_value()) << shown(ignored);
  EXPECT_EQ(ignored->pb_length, std::nullopt);

  // Even a kind that uses pb_length does not require it: when the key is absent the request key is
  // left unset and no default is filled in.
  auto absent = to_request(document_with("pb_trend_turn", R"({"hl_band_length": 20})"));
  ASSERT_TRUE(absent.has_value()) << shown(absent);
  EXPECT_EQ(absent->pb_length, std::nullopt);

  // These are the kinds for which a valid pb_length reaches the request. A new kind that needs the
  // value has to be added to the conversion and to this list.
  for (const char* signal : {"hlband_close_break", "signal_bar_pullback", "pb_trend_turn"}) {
    auto read = to_request(document_with(signal, R"({"hl_band_length": 20, "pb_length": 9})"));
    ASSERT_TRUE(read.has_value()) << signal << shown(read);
    EXPECT_EQ(read->pb_length, 9u) << signal;
  }
  // Once pb_length is read it follows the same rule as the band length: zero and fractions are
  // refused, under its own field path.
  auto zero =
      to_request(document_with("signal_bar_pullback", R"({"hl_band_length": 20, "pb_length": 0})"));
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), Error::unsupported_value("entry.params.pb_length", "0"));
  auto fraction = to_request(
      document_with("hlband_close_break", R"({"hl_band_length": 20, "pb_length": 7.5})"));
  ASSERT_FALSE(fraction.has_value());
  EXPECT_EQ(fraction.error(), Error::unsupported_value("entry.params.pb_length", "7.5"));
  // The band length is checked first.
  auto both =
      to_request(document_with("hlband_close_break", R"({"hl_band_length": 0, "pb_length": 0})"));
  ASSERT_FALSE(both.has_value());
  // Both lengths are 0 and would be refused for the same reason, so the field is what tells which
  // check came first.
  EXPECT_EQ(both.error().field(), "entry.params.hl_band_length");
}

// Unlike the two lengths, these members never cause a refusal. A member of the wrong JSON type, or
// one that belongs to another signal kind, is left out of the request without an error.
TEST(DocumentToRequest, KindMembersAreTakenOnlyWithTheirKindAndTypeAndNeverRefused) {
  // The time is the integer 930 where a text is needed, so it is dropped, while the direction
  // beside it is still taken. Each member is judged by itself.
  auto timed = to_request(document_with(
      "timed_entry",
      R"({"hl_band_length": 20, "timed_entry_time": 930, "timed_entry_direction": "long"})"));
  ASSERT_TRUE(timed.has_value()) << shown(timed);
  EXPECT_EQ(timed->timed_entry_time, std::nullopt);
  EXPECT_EQ(timed->timed_entry_direction, "long");

  // Here timed_entry_time has the right type, but the signal is not timed_entry, so the type alone
  // is not enough for it to be taken.
  auto other_kind = to_request(document_with(
      "hlband_breakout",
      R"({"hl_band_length": 20, "timed_entry_time": "09:30", "pb_trend_turn_target": "x"})"));
  ASSERT_TRUE(other_kind.has_value()) << shown(other_kind);
  EXPECT_EQ(other_kind->timed_entry_time, std::nullopt);
  EXPECT_EQ(other_kind->pb_trend_turn_target, std::nullopt);

  // Four members belong to this kind and one does not. The reverse flag is the text "yes" instead
  // of a boolean and is dropped; the time is well formed but belongs to another kind.
  auto turn = to_request(document_with("pb_trend_turn", R"({"hl_band_length": 20,
      "pb_trend_turn_target": "effective", "pb_trend_turn_from_effective": true,
      "pb_trend_turn_from_trendless": false, "pb_trend_turn_reverse": "yes",
      "timed_entry_time": "09:30"})"));
  ASSERT_TRUE(turn.has_value()) << shown(turn);
  EXPECT_EQ(turn->pb_trend_turn_target, "effective");
  EXPECT_EQ(turn->pb_trend_turn_from_effective, true);
  // Comparing with false also proves that the key is set, since an unset optional is not equal to
  // false. A dropped member would fail here.
  EXPECT_EQ(turn->pb_trend_turn_from_trendless, false);
  EXPECT_EQ(turn->pb_trend_turn_reverse, std::nullopt);
  EXPECT_EQ(turn->timed_entry_time, std::nullopt);
}

// Fills the optional sections as well as the required ones, and gives neighbouring members
// different values, such as 250.0 and 120.0 for profit and stop, so that two swapped keys show up.
// Changing a value here means changing the matching line of the expected request below.
constexpr std::string_view kFullDocument = R"({
  "schema_version": "1.0.0", "strategy_id": "01HZX3K9Q4W8V2M6N7P5R1T0YB", "revision": 4,
  "name": "全部入り", "description": "d", "created_at": "2026-05-16T10:00:00+09:00",
  "created_by": "me", "engine_version": "v2-2026.05",
  "instrument": {"symbol": "DE225D_MINI", "tick_size": 5.0, "lot_size": 1},
  "timeframe_minutes": 15,
  "intrabar_precision": true,
  "entry": {
    "signal": "candle_break", "params": {"hl_band_length": 12, "pb_length": 4, "other": [1]},
    "execution": "current_open", "expiry_bars": 8, "trade_direction": "short",
    "use_reverse_signal": true, "exit_on_entry_bar": false,
    "pullback": {"confirm_bars": 2, "offset": 10.0},
    "ir": {"start": "08:45", "end": "09:15"},
    "candle_break": {"mode": 2, "include_doji": true, "reverse": false, "valid_bars": 6,
                     "anchor_update": "latest"}
  },
  "exit": {
    "target_profit": {"enabled": true, "value": 250.0},
    "stop_loss": {"enabled": true, "value": 120.0},
    "signal_bar_stop": {"enabled": true, "offset": 15.0},
    "trailing": {"enabled": true, "start": 100.0, "offset": 40.0},
    "time_expire_bars": 30,
    "time_of_day_exit": "14:55",
    "session_exit": {"day": true, "night": true, "conditional": true, "judge_timing": "1bar_before",
                     "condition_type": "range", "condition_value1": -50.0,
                     "condition_value2": 80.0, "execution": "next_session_open"},
    "exit_hl_band_length": 9
  },
  "filters": {
    "entry_time": {"mode": "only", "ranges": [{"from": "22:00", "to": "02:00"}]},
    "holiday": {"mode": "exclude"},
    "indicator_filters": {"logic": "or", "conditions": [
      {"indicator": "stc", "params": {"period1": 14, "period2": 3, "slowing": 3},
       "condition": "line4_above_value", "threshold": 20.0, "threshold2": 80.0,
       "sell_condition": "line2_below_line3", "direction_aware": true, "cross_lookback": 3,
       "timeframe": 60, "cross_from": 1, "cross_within": 4}]},
    "candle_filters": {"logic": "or", "items": [{"bars_ago": 2, "bullish": true}, {}]},
    "weekday": [0, 4],
    "groups": [{"logic": "or", "indicators": [0], "candles": [0, 1]}],
    "us_holiday": {"mode": "only", "parts": ["night", "holiday"]}
  },
  "split": {"num_units": 2, "shared_stop_loss": 90.0, "unit_rules": [
    {"target_profit": 500.0, "time_expire_bars": 12, "session_exit_judge_timing": "1bar_before",
     "session_exit_condition_type": "below", "session_exit_execution": "session_end",
     "exit_hl_band_length": 5, "use_reverse_signal": false}]},
  "session": {"timezone": "Asia/Tokyo", "calendar": "tv_rules_de225d",
              "session_boundaries_source": "embedded"}
})";

// The expected request is written out by hand and compared as a whole. A key added to the
// conversion therefore breaks this test until it is listed here too.
TEST(DocumentToRequest, EveryKeyOfTheRequestIsSetFromTheDocumentOrFixed) {
  auto r = to_request(parsed(kFullDocument));
  ASSERT_TRUE(r.has_value()) << shown(r);

  // Starts from the defaults, so a key that the conversion sets but that is not assigned below
  // shows up as a difference.
  bt::BacktestRequest want;
  want.mintick = 5.0;
  want.timeframe_minutes = 15;
  want.intrabar_precision = true;
  // The request holds number codes where the document holds names: candle_break becomes 6, and
  // current_open becomes 5 on the next line.
  want.entry_signal = 6;
  want.entry_execution = 5;
  // The document has no member for the entry method, so this 1 comes from the conversion itself.
  want.entry_method = 1;
  want.trade_direction = "short";
  want.entry_expiry = 8;
  want.use_reverse_signal = true;
  want.exit_on_entry_bar = false;
  want.pullback_confirm_bars = 2;
  want.pullback_offset = 10.0;
  want.ir_start = "08:45";
  want.ir_end = "09:15";
  want.candle_break_mode = 2;
  want.candle_break_include_doji = true;
  want.candle_break_reverse = false;
  want.candle_break_valid_bars = 6;
  want.candle_break_anchor_update = "latest";
  want.hl_band_length = 12;  // pb_length is not read for the candle break
  // The document's pair of enabled and value is flattened: an enabled exit leaves only its number
  // in the request.
  want.target_profit = 250.0;
  want.stop_loss = 120.0;
  want.signal_bar_stop_offset = 15.0;
  want.trailing_start = 100.0;
  want.trailing_offset = 40.0;
  want.time_expire_bars = 30;
  want.time_of_day_exit = "14:55";
  want.exit_hl_band_length = 9;
  want.session_exit_day = true;
  want.session_exit_night = true;
  want.session_exit_conditional = true;
  want.session_exit_judge_timing = "1bar_before";
  want.session_exit_condition_type = "range";
  want.session_exit_condition_value1 = -50.0;
  want.session_exit_condition_value2 = 80.0;
  want.session_exit_execution = "next_session_open";
  want.entry_time_filter_mode = "only";
  // The window runs past midnight. It is carried over as one range with its texts unchanged, and
  // is neither split in two nor reordered.
  want.entry_time_filters = std::vector<bt::TimeRange>{{"22:00", "02:00"}};
  want.holiday_filter_mode = "exclude";
  want.us_holiday_filter = bt::UsHolidayFilterReq{"only", {"night", "holiday"}};
  want.entry_weekday_filter = std::vector<uint8_t>{0, 4};
  // The optional must hold a value before the arrow below may be used on it.
  want.indicator_filters.emplace();
  want.indicator_filters->logic = "or";
  // The reference stays valid because nothing more is appended to conditions while it is being
  // filled in.
  auto& condition = want.indicator_filters->conditions.emplace_back();
  condition.indicator = "stc";
  // The indicator's params stay a JSON value in the request; the conversion does not turn them
  // into typed members.
  condition.params = parsed(R"({"period1": 14, "period2": 3, "slowing": 3})");
  condition.condition = "line4_above_value";
  condition.threshold = 20.0;
  condition.threshold2 = 80.0;
  condition.sell_condition = "line2_below_line3";
  condition.direction_aware = true;
  condition.cross_lookback = 3;
  condition.timeframe = 60;
  condition.cross_from = 1;
  condition.cross_within = 4;
  // Only the first candle item names any members. The second item in the document is {}, which
  // must read as a default CandleFilterDef and keep its place in the list.
  bt::CandleFilterDef second_bar;
  second_bar.bars_ago = 2;
  second_bar.bullish = true;
  want.candle_filters = std::vector<bt::CandleFilterDef>{second_bar, bt::CandleFilterDef{}};
  want.candle_filter_logic = "or";
  want.filter_groups = std::vector<bt::FilterGroupDef>{{"or", {0}, {0, 1}}};
  // Holds just the members the document's single unit rule names; the rest must stay unset so that
  // they are not taken for overrides.
  bt::UnitExitRule rule;
  rule.target_profit = 500.0;
  rule.time_expire_bars = 12;
  rule.session_exit_judge_timing = "1bar_before";
  rule.session_exit_condition_type = "below";
  rule.session_exit_execution = "session_end";
  rule.exit_hl_band_length = 5;
  rule.use_reverse_signal = false;
  // Two units need one rule, since the first unit has none of its own. The shared stop loss comes
  // last in this record.
  want.multi_unit = bt::MultiUnitConfig{2, {rule}, 90.0};
  // The flag stays false even though a split is present, so a conversion that derived it from the
  // split would fail here.
  want.multi_unit_unset_is_off = false;

  // The texts are compared first because a failure then prints both requests, while the equality
  // check below can only say that they differ.
  EXPECT_EQ(json::to_text(*r), json::to_text(want));
  EXPECT_TRUE(*r == want);
  EXPECT_EQ(r->journal_candidates, nullptr);

  // The same document always gives the same request.
  auto again = to_request(parsed(kFullDocument));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *r);
}

// Each switched-off exit still carries a number, so a conversion that ignored the enabled flag
// would let that number through and fail.
TEST(DocumentToRequest, SwitchedOffExitsAreLeftUnsetButTheSessionExitIsAlwaysCarried) {
  json::Value doc = hl20();
  doc = edited("exit.target_profit", parsed(R"({"enabled": false, "value": 300.0})"), doc);
  doc = edited("exit.stop_loss", parsed(R"({"enabled": false, "value": 30.0})"), doc);
  doc = edited("exit.signal_bar_stop", parsed(R"({"enabled": false, "offset": 5.0})"), doc);
  doc =
      edited("exit.trailing", parsed(R"({"enabled": false, "start": 100.0, "offset": 20.0})"), doc);
  // The conditional flag is off, yet the judge timing, the condition and both values must still
  // arrive. Callers cannot tell from these keys alone that the condition is in use.
  doc = edited("exit.session_exit", parsed(R"({"day": false, "night": true, "conditional": false,
      "judge_timing": "session_end", "condition_type": "below", "condition_value1": 12.5,
      "condition_value2": 7.0, "execution": "session_end"})"),
               doc);
  auto r = to_request(doc);
  ASSERT_TRUE(r.has_value()) << shown(r);
  // A switched-off target profit is 0.0 and not unset, unlike the stop loss on the next line. Code
  // that reads the request has to treat the two differently.
  EXPECT_EQ(r->target_profit, 0.0);
  EXPECT_EQ(r->stop_loss, std::nullopt);
  EXPECT_EQ(r->signal_bar_stop_offset, std::nullopt);
  EXPECT_EQ(r->trailing_start, std::nullopt);
  EXPECT_EQ(r->trailing_offset, std::nullopt);
  EXPECT_EQ(r->time_expire_bars, std::nullopt);
  EXPECT_EQ(r->exit_hl_band_length, std::nullopt);
  EXPECT_EQ(r->session_exit_day, false);
  EXPECT_EQ(r->session_exit_night, true);
  EXPECT_EQ(r->session_exit_conditional, false);
  EXPECT_EQ(r->session_exit_condition_value1, 12.5);
  EXPECT_EQ(r->session_exit_condition_value2, 7.0);
  EXPECT_EQ(r->session_exit_judge_timing, "session_end");
  EXPECT_EQ(r->session_exit_condition_type, "below");
  EXPECT_EQ(r->session_exit_execution, "session_end");
  // The fixture has an IR window but no pullback or candle break member.
  EXPECT_EQ(r->ir_start, "09:00");
  EXPECT_EQ(r->pullback_confirm_bars, std::nullopt);
  EXPECT_EQ(r->pullback_offset, std::nullopt);
  EXPECT_EQ(r->candle_break_mode, std::nullopt);
  EXPECT_EQ(r->candle_break_valid_bars, std::nullopt);
  EXPECT_EQ(r->entry_expiry, 3u);
  EXPECT_EQ(r->multi_unit, std::nullopt);
  EXPECT_FALSE(r->multi_unit_unset_is_off);
  // These request keys have no source in a strategy document, so the conversion leaves them unset.
  EXPECT_EQ(r->start_date, std::nullopt);
  EXPECT_EQ(r->signal_groups, std::nullopt);
  EXPECT_EQ(r->candle_filter, std::nullopt);

  // The expiry of 3 checked above comes from the fixture. With the member removed the key is
  // unset, so no default is put in its place.
  auto no_expiry = to_request(without("entry.expiry_bars", hl20()));
  ASSERT_TRUE(no_expiry.has_value()) << shown(no_expiry);
  EXPECT_EQ(no_expiry->entry_expiry, std::nullopt);
}

// An absent filter leaves its key unset, which differs from a filter that is present but empty.
TEST(DocumentToRequest, FilterKeysAreSetOnlyForTheMembersTheSectionHolds) {
  auto none = to_request(hl20());
  ASSERT_TRUE(none.has_value()) << shown(none);
  EXPECT_EQ(none->entry_time_filter_mode, std::nullopt);
  EXPECT_EQ(none->entry_time_filters, std::nullopt);
  EXPECT_EQ(none->holiday_filter_mode, std::nullopt);
  EXPECT_EQ(none->us_holiday_filter, std::nullopt);
  EXPECT_EQ(none->entry_weekday_filter, std::nullopt);
  EXPECT_EQ(none->indicator_filters, std::nullopt);
  EXPECT_EQ(none->candle_filters, std::nullopt);
  EXPECT_EQ(none->candle_filter_logic, std::nullopt);
  EXPECT_EQ(none->filter_groups, std::nullopt);

  auto weekday = to_request(edited("filters", parsed(R"({"weekday": [1, 2]})"), hl20()));
  ASSERT_TRUE(weekday.has_value()) << shown(weekday);
  // Takes the unfiltered request and changes one key. Comparing the whole request then proves that
  // the weekday list touched nothing else.
  bt::BacktestRequest only_weekday = *none;
  only_weekday.entry_weekday_filter = std::vector<uint8_t>{1, 2};
  EXPECT_TRUE(*weekday == only_weekday);

  // The holiday section is present but names no mode. That is accepted, and the mode stays unset.
  auto holiday = to_request(edited("filters", parsed(R"({"holiday": {}})"), hl20()));
  ASSERT_TRUE(holiday.has_value()) << shown(holiday);
  EXPECT_EQ(holiday->holiday_filter_mode, std::nullopt);

  // An empty list of items gives a set but empty list, and the logic is still carried. Treating
  // empty as absent would fail both checks below.
  auto empty_items = to_request(
      edited("filters", parsed(R"({"candle_filters": {"logic": "and", "items": []}})"), hl20()));
  ASSERT_TRUE(empty_items.has_value()) << shown(empty_items);
  EXPECT_EQ(empty_items->candle_filters, std::vector<bt::CandleFilterDef>{});
  EXPECT_EQ(empty_items->candle_filter_logic, "and");
}

TEST(DocumentToRequest, ACandleItemThatDoesNotReadIsRefusedAtItsPosition) {
  // Item 0 is valid and item 1 is the number 3, which is no candle filter. Positions count from 0,
  // so the refusal must name items[1].
  auto r = to_request(edited(
      "filters", parsed(R"({"candle_filters": {"logic": "and", "items": [{"doji": true}, 3]}})"),
      hl20()));
  ASSERT_FALSE(r.has_value());
  const auto* mismatch = std::get_if<Error::StructuralMismatch>(&r.error().reason);
  // get_if gives a null pointer when the refusal has another reason, so the test must stop here
  // before the pointer is used.
  ASSERT_NE(mismatch, nullptr) << shown(r);
  EXPECT_EQ(mismatch->field, "filters.candle_filters.items[1]");
  // Only the fixed opening of the message is pinned; the reader's own words follow it. The size
  // check below makes sure that something does follow.
  EXPECT_TRUE(mismatch->message.starts_with("CandleFilterDef への deserialize に失敗: "))
      << mismatch->message;
  EXPECT_GT(mismatch->message.size(),
            std::string_view("CandleFilterDef への deserialize に失敗: ").size());
  EXPECT_EQ(shown(r), "[filters.candle_filters.items[1]] " + mismatch->message);
}

TEST(DocumentToRequest, TheSplitNeedsOneToFourUnitsAndOneRulePerUnitAfterTheFirst) {
  // The lower bound: one unit is valid and needs an empty list of rules, because 1 - 1 = 0.
  auto one = to_request(edited("split", parsed(R"({"num_units": 1, "unit_rules": []})"), hl20()));
  ASSERT_TRUE(one.has_value()) << shown(one);
  // The extra parentheses keep the commas inside the braces from being taken as macro argument
  // separators.
  EXPECT_EQ(one->multi_unit, (bt::MultiUnitConfig{1, {}, std::nullopt}));
  EXPECT_FALSE(one->multi_unit_unset_is_off);

  struct Case {
    const char* split;
    const char* shown;
  };
  // Five units come with four rules, so the length is right and only the range can fail. Three
  // units with one rule pass the range and fail the length, since 3 - 1 = 2 rules are needed.
  for (const Case& c : {
           Case{R"({"num_units": 0, "unit_rules": []})",
                "[split.num_units] num_units は 1..=4 である必要があります: 0"},
           Case{R"({"num_units": 5, "unit_rules": [{}, {}, {}, {}]})",
                "[split.num_units] num_units は 1..=4 である必要があります: 5"},
           Case{R"({"num_units": 3, "unit_rules": [{}]})",
                "[split.unit_rules] unit_rules の長さは num_units - 1 = 2 である必要があります: 1"},
       }) {
    auto r = to_request(edited("split", parsed(c.split), hl20()));
    ASSERT_FALSE(r.has_value()) << c.split;
    EXPECT_TRUE(std::holds_alternative<Error::StructuralMismatch>(r.error().reason));
    EXPECT_EQ(shown(r), c.shown);
  }
}

TEST(ConversionLookups, CodesAndTextsGiveTheirKindsAndNothingElse) {
  int kinds = 0;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int code = 0; code < 256; ++code) {
    auto kind = sj::signal_kind_from_u8(static_cast<uint8_t>(code));
    if (kind) {
      ++kinds;
      // Converting the kind back must give the code it came from, so no two codes can share a
      // kind.
      EXPECT_EQ(sj::signal_kind_code(*kind), code);
    } else {
      EXPECT_EQ(kind.error(), Error::unsupported_value("entry_signal", std::to_string(code)));
    }
  }
  // Of the 256 codes 11 have a kind and the other 245 are refused. Adding a signal kind means
  // raising this number.
  EXPECT_EQ(kinds, 11);
  EXPECT_EQ(sj::signal_kind_from_u8(7), sj::SignalKind::TimedEntry);
  // The codes are not contiguous: 7 is a kind and 8 is not, so a plain range check could not
  // replace the lookup. The execution codes have such a gap at 4.
  EXPECT_EQ(shown(sj::signal_kind_from_u8(8)),
            "[entry_signal] 値 \"8\" は StrategySpec v1 では未対応です");
  EXPECT_EQ(sj::execution_kind_from_u8(5), sj::ExecutionKind::CurrentOpen);
  EXPECT_EQ(sj::execution_kind_from_u8(4).error(),
            Error::unsupported_value("entry_execution", "4"));

  // The second argument is the field path, and it is used only when the text is refused: "AND"
  // under "a.b" gives an error for a.b. The match is exact, so upper case is refused.
  EXPECT_EQ(sj::parse_filter_logic("or", "p"), sj::FilterLogic::Or);
  EXPECT_EQ(sj::parse_filter_logic("AND", "a.b").error(), Error::unsupported_value("a.b", "AND"));
  EXPECT_EQ(sj::parse_filter_logic("", "a.b").error(), Error::unsupported_value("a.b", ""));
  EXPECT_EQ(sj::parse_judge_timing("1bar_before", "p"), sj::JudgeTiming::OneBarBefore);
  EXPECT_FALSE(sj::parse_judge_timing("Session_End", "p").has_value());
  EXPECT_EQ(sj::parse_condition_type("range", "p"), sj::ConditionType::Range);
  EXPECT_FALSE(sj::parse_condition_type("between", "p").has_value());
  EXPECT_EQ(sj::parse_session_exit_execution("next_session_open", "p"),
            sj::SessionExitExecution::NextSessionOpen);
  EXPECT_FALSE(sj::parse_session_exit_execution("next_open", "p").has_value());
  EXPECT_EQ(sj::parse_indicator_condition_kind("line3_below_value", "p"),
            sj::IndicatorConditionKind::Line3BelowValue);
  // The name follows the pattern of the other conditions but is not one of them, so names must be
  // looked up whole and not put together from parts.
  EXPECT_EQ(sj::parse_indicator_condition_kind("line1_cross_up_line3", "x").error(),
            Error::unsupported_value("x", "line1_cross_up_line3"));
}

TEST(ConversionLookups, RefusalsDisplayTheirFieldAndAQuotedValue) {
  EXPECT_EQ(sj::display_text(Error::unsupported_new_format("signal_groups")),
            "[signal_groups] Phase 1 では未対応の新形式フィールドが指定されました");
  EXPECT_EQ(sj::display_text(Error::missing_value("entry.params.hl_band_length")),
            "[entry.params.hl_band_length] 必須の値が欠落しています");
  // A structural mismatch shows its message as it is, with the quotes and the line break
  // unescaped. Only the value of an unsupported-value refusal is quoted and escaped.
  EXPECT_EQ(sj::display_text(Error::structural_mismatch("split.num_units", "a \"b\"\n")),
            "[split.num_units] a \"b\"\n");
  // The members are std::string and not const char* because one value holds a NUL, which would end
  // a C string early.
  struct Case {
    std::string value;
    std::string quoted;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", R"("plain")"},
           {"日本語", R"("日本語")"},
           {R"(a"b\c)", R"("a\"b\\c")"},
           {"l\nr\rt\t", R"("l\nr\rt\t")"},
           {std::string("nul\0", 4), R"("nul\0")"},
           {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
           {"\xc2\x85|\xc2\xa0", "\"\\u{85}|\xc2\xa0\""},
       }) {
    EXPECT_EQ(sj::display_text(Error::unsupported_value("f", c.value)),
              "[f] 値 " + c.quoted + " は StrategySpec v1 では未対応です")
        << c.quoted;
  }
  EXPECT_EQ(Error::unsupported_value("f", "v").field(), "f");
  EXPECT_EQ(Error::structural_mismatch("g", "m").field(), "g");
}

TEST(ConversionLookups, ShortValueReprOfEachJsonKind) {
  struct Case {
    const char* json;
    const char* repr;
  };
  // A text is only wrapped in quotes and its content is not escaped, so a"b becomes "a"b";
  // escaping is left to the display. Whole floats keep their .0, which tells 20.0 from 20.
  for (const Case& c :
       {Case{"null", "null"}, Case{"true", "true"}, Case{"false", "false"}, Case{"20", "20"},
        Case{"-3", "-3"}, Case{"20.0", "20.0"}, Case{"0.5", "0.5"}, Case{R"("a\"b")", R"("a"b")"},
        Case{"[1]", "<array>"}, Case{"{\"a\": 1}", "<object>"}}) {
    EXPECT_EQ(sj::short_value_repr(parsed(c.json)), c.repr) << c.json;
  }
}

}  // namespace
}  // namespace strategy_json_test
