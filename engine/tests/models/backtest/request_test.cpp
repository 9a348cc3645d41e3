/*
 * Pins down the JSON contract of the backtest request in both its shapes, an object with named
 * keys and an array with one value per position. Most tests pass a text through one helper that
 * has two readers agree, then compare the result with a request built by hand, an expected error
 * or the exact text written back. Two hand-kept items drive the expectations: the list of 73 keys
 * in writing order and the smallest request that reads. Later tests embed a request in a larger
 * body to check error paths, and the last ones cover copies, the shared journal list and reading
 * over a used request.
 */
#include "zu225_vavivavu/models/backtest/request.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/backtest_request.hpp"
#include "zu225_vavivavu/testing/json_reading.hpp"

namespace bt = zu225_vavivavu::models::backtest;
namespace tr = zu225_vavivavu::models::trading_rules;
namespace json = zu225_vavivavu::platform::json;
namespace fixture = zu225_vavivavu::testing::backtest_request;
namespace reading = zu225_vavivavu::testing::json_reading;
using reading::keys_of;

namespace {

// Stands for the larger bodies that carry a request: `base_params` of the
// optimisation and walk-forward requests, the optional `params` of the replay
// start request.
struct Body {
  std::string name;
  bt::BacktestRequest base_params;
  std::optional<bt::BacktestRequest> params;
  // Compares member by member, so two bodies are equal only when both embedded requests are; the
  // read from a parsed value is checked against the read from text this way.
  friend bool operator==(const Body&, const Body&) = default;
};

}  // namespace

// An explicit specialization has to stand in a scope that encloses the primary template's
// namespace, which is why the unnamed namespace closes above and reopens below. It must also come
// before the first use that reads or writes a Body.
template <>
struct json::Record<Body> {
  static constexpr std::string_view name = "Body";
  // The order here is the order in which the keys are written, and the embedding test compares
  // that text exactly. `required` makes a missing key an error, while a missing `name` or `params`
  // keeps the member's default.
  static constexpr auto fields = json::fields(json::defaulted("name", &Body::name),
                                              json::required("base_params", &Body::base_params),
                                              json::defaulted("params", &Body::params));
};

namespace {

// The writing order, kept here apart from the record's declaration so that a
// slip in either shows.
const std::vector<std::string_view> kKeyOrder = {"hl_band_length",
                                                 "target_profit",
                                                 "stop_loss",
                                                 "entry_method",
                                                 "mintick",
                                                 "start_date",
                                                 "end_date",
                                                 "timeframe_minutes",
                                                 "signal_groups",
                                                 "entry_config",
                                                 "exit_config",
                                                 "profit_take_config",
                                                 "stop_loss_config",
                                                 "unit",
                                                 "time_expire_bars",
                                                 "time_of_day_exit",
                                                 "trailing_start",
                                                 "trailing_offset",
                                                 "signal_bar_stop_offset",
                                                 "entry_time_filter_mode",
                                                 "entry_time_filters",
                                                 "holiday_filter_mode",
                                                 "us_holiday_filter",
                                                 "entry_weekday_filter",
                                                 "session_exit_day",
                                                 "session_exit_night",
                                                 "session_exit_conditional",
                                                 "session_exit_judge_timing",
                                                 "session_exit_condition_type",
                                                 "session_exit_condition_value1",
                                                 "session_exit_condition_value2",
                                                 "session_exit_execution",
                                                 "entry_signal",
                                                 "entry_execution",
                                                 "entry_expiry",
                                                 "ir_start",
                                                 "ir_end",
                                                 "candle_break_mode",
                                                 "candle_break_include_doji",
                                                 "candle_break_reverse",
                                                 "candle_break_valid_bars",
                                                 "candle_break_anchor_update",
                                                 "timed_entry_time",
                                                 "timed_entry_direction",
                                                 "indicator_filters",
                                                 "candle_filters",
                                                 "candle_filter_logic",
                                                 "candle_filter",
                                                 "filter_groups",
                                                 "trade_direction",
                                                 "debug",
                                                 "debug_trade_index",
                                                 "pb_enabled",
                                                 "pb_length",
                                                 "pb_trend_turn_target",
                                                 "pb_trend_turn_from_effective",
                                                 "pb_trend_turn_from_trendless",
                                                 "pb_trend_turn_reverse",
                                                 "include_chart",
                                                 "include_trades",
                                                 "intrabar_precision",
                                                 "pullback_confirm_bars",
                                                 "pullback_offset",
                                                 "exit_hl_band_length",
                                                 "exit_on_entry_bar",
                                                 "use_reverse_signal",
                                                 "reverse_signal_mode",
                                                 "engine_mode",
                                                 "rt_all_entries_mode",
                                                 "use_1s_bar",
                                                 "multi_unit",
                                                 "multi_unit_unset_is_off",
                                                 "journal_id"};

// The four keys an object can't do without, and the base of most texts below. It must end in its
// closing brace, because minimal_with cuts off the last character to append members. The whole
// numbers 300 and 5 also show that a double member accepts an integer.
constexpr const char* kMinimal =
    R"({"hl_band_length":20,"target_profit":300,"mintick":5,"timeframe_minutes":5})";

// The minimal request's written text: the five values it holds, every other
// key null except the five that are left out when unset.
std::string minimal_written() {
  // Walks the key list, so the expected text follows the hand-kept order and not the record's. A
  // key added to the request needs a place in that list, and a place in the skip condition below
  // if it is left out when unset.
  std::string out = "{";
  for (std::string_view key : kKeyOrder) {
    // Four of these are optionals with no value; multi_unit_unset_is_off is a plain bool that is
    // left out while false. The remaining optionals are written as null.
    if (key == "us_holiday_filter" || key == "filter_groups" || key == "multi_unit" ||
        key == "multi_unit_unset_is_off" || key == "journal_id") {
      continue;
    }
    std::string value = "null";
    // Doubles come back with a decimal point, so the 300 that was read is expected as 300.0 and
    // the mintick 5 as 5.0, while integer members keep their bare form. The entry_method of 1 is
    // the default, as the minimal text doesn't name it.
    if (key == "hl_band_length") value = "20";
    if (key == "target_profit") value = "300.0";
    if (key == "entry_method") value = "1";
    if (key == "mintick") value = "5.0";
    if (key == "timeframe_minutes") value = "5";
    // Only the opening brace is present before the first key, so a size above 1 means a member
    // precedes this one. Testing the text and not the loop index keeps the commas right when keys
    // are skipped.
    if (out.size() > 1) out += ',';
    out += '"' + std::string(key) + "\":" + value;
  }
  return out + "}";
}

// The minimal request with `members` (a JSON object's inner text) added.
std::string minimal_with(std::string_view members) {
  // Swaps the closing brace for a comma, the new members and a new brace. `members` must not be
  // empty, or the comma would dangle, and must not name one of the four keys already present,
  // since a repeated key refuses the object.
  std::string text = kMinimal;
  text.pop_back();
  return text + "," + std::string(members) + "}";
}

// Both readers must agree; some texts here are not JSON at all.
json::Expected<bt::BacktestRequest> read(const std::string& text) {
  return reading::read_both<bt::BacktestRequest>(text, false);
}

// --- Object form -----------------------------------------------------------------

TEST(BacktestRequest, FourRequiredKeysReadWithEveryDefaultAndWrite68Keys) {
  auto req = read(kMinimal);
  ASSERT_TRUE(req) << req.error().text();
  // Starting from a default-constructed request and setting just the four members makes the
  // comparison below cover the defaults of the members that were not named.
  bt::BacktestRequest expected;
  expected.hl_band_length = 20;
  expected.target_profit = 300.0;
  expected.mintick = 5.0;
  expected.timeframe_minutes = 5;
  EXPECT_TRUE(*req == expected);
  // Stated as a literal because the comparison above takes its default from the same type: a
  // changed default would alter both sides and still compare equal.
  EXPECT_EQ(req->entry_method, 1);
  EXPECT_FALSE(req->multi_unit_unset_is_off);
  EXPECT_EQ(req->journal_candidates, nullptr);

  const std::string written = json::to_text(*req);
  EXPECT_EQ(written, minimal_written());
  const auto keys = keys_of(written);
  // 73 keys less the five that are left out when unset gives 68.
  EXPECT_EQ(keys.size(), 68u);
  size_t nulls = 0;
  // Counts occurrences by restarting one character past the last match. The colon ties each match
  // to a value that directly follows a key.
  for (size_t at = written.find(":null"); at != std::string::npos;
       at = written.find(":null", at + 1)) {
    ++nulls;
  }
  // Of the 68 written keys, five hold a value: the four required ones and entry_method. That
  // leaves 63 nulls.
  EXPECT_EQ(nulls, 63u);
}

TEST(BacktestRequest, TheFirstMissingRequiredKeyInDeclarationOrderIsNamed) {
  struct Case {
    const char* text;
    const char* missing;
  };
  // Where several keys are missing, the one declared first is named, whatever order the text uses.
  // The second case lacks both target_profit and mintick and reports target_profit; the last
  // starts with timeframe_minutes, yet reports hl_band_length.
  for (const auto& c : {
           Case{"{}", "hl_band_length"},
           Case{R"({"hl_band_length":20,"timeframe_minutes":5})", "target_profit"},
           Case{R"({"hl_band_length":20,"target_profit":300,"timeframe_minutes":5})", "mintick"},
           Case{R"({"hl_band_length":20,"target_profit":300,"mintick":5})", "timeframe_minutes"},
           // Only the four are required; the rest may be missing in any mix.
           Case{R"({"timeframe_minutes":5,"mintick":5,"target_profit":1,"debug":true})",
                "hl_band_length"},
       }) {
    auto req = read(c.text);
    ASSERT_FALSE(req) << c.text;
    EXPECT_EQ(req.error().message, "missing field `" + std::string(c.missing) + "`") << c.text;
    // A missing key is reported at the object that lacks it, and not at the key. For a request
    // that is the whole text, that path is empty; inside a body it becomes the member's name, such
    // as base_params.
    EXPECT_EQ(req.error().path, "") << c.text;
  }
}

TEST(BacktestRequest, ValuesOfTheWrongKindFailAtTheirKeyBeforeMissingKeysAreChecked) {
  struct Case {
    std::string text;
    std::string path;
    std::string message;
  };
  // Each text holds a single key and so lacks at least three required ones; getting the type error
  // shows that values are judged as they are met. The integers sit one step outside their type:
  // 4294967296 is 2^32 for a u32, 256 for a u8, and 9223372036854775808 is 2^63 for an i64. A
  // whole number written as 5.0 or 5e0 is still no integer. The last cases check how paths are
  // built, with dots for members and map keys and zero-based brackets for list elements.
  const std::vector<Case> cases = {
      {R"({"timeframe_minutes":"5"})", "timeframe_minutes",
       R"(invalid type: string "5", expected u32)"},
      {R"({"timeframe_minutes":5.0})", "timeframe_minutes",
       "invalid type: floating point `5.0`, expected u32"},
      {R"({"timeframe_minutes":5e0})", "timeframe_minutes", "expected u32"},
      {R"({"timeframe_minutes":4294967296})", "timeframe_minutes",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"timeframe_minutes":null})", "timeframe_minutes", "invalid type: null, expected u32"},
      {R"({"hl_band_length":-1})", "hl_band_length", "invalid value: integer `-1`, expected u64"},
      {R"({"entry_signal":256})", "entry_signal", "invalid value: integer `256`, expected u8"},
      {R"({"entry_signal":-1})", "entry_signal", "invalid value: integer `-1`, expected u8"},
      {R"({"entry_signal":1.0})", "entry_signal",
       "invalid type: floating point `1.0`, expected u8"},
      {R"({"entry_method":null})", "entry_method", "invalid type: null, expected u8"},
      {R"({"multi_unit_unset_is_off":null})", "multi_unit_unset_is_off",
       "invalid type: null, expected a boolean"},
      {R"({"target_profit":null})", "target_profit", "invalid type: null, expected f64"},
      {R"({"mintick":"5"})", "mintick", R"(invalid type: string "5", expected f64)"},
      {R"({"stop_loss":"x"})", "stop_loss", R"(invalid type: string "x", expected f64)"},
      {R"({"journal_id":9223372036854775808})", "journal_id", "expected i64"},
      {R"({"journal_id":1.5})", "journal_id", "expected i64"},
      {R"({"debug":1})", "debug", "invalid type: integer `1`, expected a boolean"},
      {R"({"ir_start":900})", "ir_start", "invalid type: integer `900`, expected a string"},
      {R"({"unit":"YEN"})", "unit", "unknown variant `YEN`"},
      {R"({"entry_weekday_filter":[1,256]})", "entry_weekday_filter[1]",
       "invalid value: integer `256`, expected u8"},
      {R"({"entry_time_filters":{}})", "entry_time_filters", "expected a sequence"},
      {R"({"signal_groups":[]})", "signal_groups", "expected a map"},
      {R"({"entry_time_filters":[{"from":"09:00"}]})", "entry_time_filters[0]",
       "missing field `to`"},
      {R"({"signal_groups":{"A":{"conditions":[{"indicator":"rsi","params":null,"condition":1}]}}})",
       "signal_groups.A.conditions[0].condition", "expected a string"},
      {R"({"stop_loss_config":{"conditions":[{"type":"fixed","value":"x"}]}})",
       "stop_loss_config.conditions[0].value", "expected f64"},
  };
  for (const auto& c : cases) {
    auto req = read(c.text);
    ASSERT_FALSE(req) << c.text;
    EXPECT_EQ(req.error().path, c.path) << c.text;
    // Searches for a fragment because several cases give just the tail of the message, such as
    // "expected i64". The path above is compared in full.
    EXPECT_NE(req.error().message.find(c.message), std::string::npos)
        << c.text << " gave: " << req.error().message;
  }
}

TEST(BacktestRequest, CodesAndValuesOutsideTheirTablesReadAndAreKept) {
  // Reading checks that a code fits in eight bits and nothing more, so both ends of the range, 0
  // and 255, are kept as given. Deciding whether a code means anything is left to later code.
  for (uint8_t code : {17, 9, 0, 255}) {
    auto req = read(minimal_with(R"("entry_signal":)" + std::to_string(code)));
    ASSERT_TRUE(req) << req.error().text();
    EXPECT_EQ(req->entry_signal, code);
  }
  // The same holds for the other members: a negative target, a zero mintick and timeframe, an
  // unlisted holiday mode and a repeated weekday 9 all read without an error.
  auto req = read(
      R"({"hl_band_length":18446744073709551615,"target_profit":-1,"mintick":0,"timeframe_minutes":0,)"
      R"("journal_id":-3,"holiday_filter_mode":"sometimes","entry_weekday_filter":[9,9],)"
      R"("entry_execution":4,"unit":{"percent":null}})");
  ASSERT_TRUE(req) << req.error().text();
  // The largest 64-bit value must survive exactly. A path through a double would round
  // 18446744073709551615 to 2^64, which no longer fits.
  EXPECT_EQ(req->hl_band_length, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(req->target_profit, -1.0);
  EXPECT_EQ(req->timeframe_minutes, 0u);
  EXPECT_EQ(req->journal_id, -3);
  EXPECT_EQ(req->holiday_filter_mode, "sometimes");
  EXPECT_EQ(req->entry_weekday_filter, (std::vector<uint8_t>{9, 9}));
  EXPECT_EQ(req->entry_execution, 4);
  // The unit may also be given as an object whose single key is the variant's name with a null
  // value; `{"percent":null}` reads as Percent.
  EXPECT_EQ(req->unit, tr::ValueUnit::Percent);
}

TEST(BacktestRequest, NullAndAnAbsentKeyBothLeaveAnOptionalMemberUnset) {
  auto bare = read(kMinimal);
  ASSERT_TRUE(bare);
  for (std::string_view key : kKeyOrder) {
    // These six are not optional, so null is an error for them. The first four are also in the
    // minimal text already, where adding them again would be a duplicate.
    if (key == "hl_band_length" || key == "target_profit" || key == "mintick" ||
        key == "timeframe_minutes" || key == "entry_method" || key == "multi_unit_unset_is_off") {
      continue;
    }
    auto with_null = read(minimal_with("\"" + std::string(key) + "\":null"));
    ASSERT_TRUE(with_null) << key << ": " << with_null.error().text();
    EXPECT_TRUE(*with_null == *bare) << key;
  }
}

// An empty list and no list are different requests, and the difference must survive a round trip.
// For filter_groups that works because an empty list is written as [] while an unset one leaves no
// key at all; entry_time_filters writes [] against null.
TEST(BacktestRequest, AnEmptyListIsKeptApartFromAnUnsetOne) {
  auto empty = read(minimal_with(R"("filter_groups":[],"entry_time_filters":[])"));
  ASSERT_TRUE(empty) << empty.error().text();
  ASSERT_TRUE(empty->filter_groups.has_value());
  EXPECT_TRUE(empty->filter_groups->empty());
  ASSERT_TRUE(empty->entry_time_filters.has_value());
  const std::string written = json::to_text(*empty);
  EXPECT_NE(written.find(R"("filter_groups":[])"), std::string::npos);
  EXPECT_NE(written.find(R"("entry_time_filters":[])"), std::string::npos);

  auto unset = read(minimal_with(R"("filter_groups":null)"));
  ASSERT_TRUE(unset);
  EXPECT_FALSE(unset->filter_groups.has_value());
  EXPECT_EQ(json::to_text(*unset).find("filter_groups"), std::string::npos);
}

TEST(BacktestRequest, UnknownKeysAreSkippedWhateverTheyHoldAndAreNotWrittenBack) {
  // Key names match exactly: a different case or a trailing space makes an unknown key. Unknown
  // keys may repeat, as "x" does, although a known key may not. Their contents are not judged, so
  // the ill-typed hl_band_length inside "params" causes no error.
  auto req = read(minimal_with(
      R"("x":{"a":[1,{"b":null}],"c":"d"},"x":[true],"Entry_signal":9,"ENTRY_SIGNAL":9,)"
      R"("entry_signal ":9,"journal_candidates":[{"row_id":1}],"params":{"hl_band_length":"no"})"));
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_FALSE(req->entry_signal.has_value());
  // The candidate list is not part of the JSON form. A text that names it can't fill the member,
  // which stays null until code sets it.
  EXPECT_EQ(req->journal_candidates, nullptr);
  EXPECT_EQ(json::to_text(*req), minimal_written());
}

TEST(BacktestRequest, AKeyGivenTwiceRefusesTheObjectEvenWithTheSameValue) {
  for (
      const char* text : {
          R"({"hl_band_length":20,"mintick":5,"target_profit":300,"mintick":5,"timeframe_minutes":5})",
          R"({"mintick":5,"mintick":6})",
      }) {
    // Calls the text reader directly instead of the two-reader helper, since the position checked
    // below belongs to the text. The second text also lacks three required keys, so the duplicate
    // is reported ahead of them.
    auto req = json::from_text<bt::BacktestRequest>(text);
    ASSERT_FALSE(req) << text;
    EXPECT_EQ(req.error().message, "duplicate field `mintick`");
    // The error stands at the second occurrence.
    const size_t second = std::string_view(text).rfind("\"mintick\"");
    // `rfind` counts from 0 and columns from 1, so second + 1 is the column of the repeated key's
    // opening quote. The upper bound allows the 11 characters of `"mintick":5`, which accepts an
    // error placed at the key, the colon or the value but not beyond.
    EXPECT_GE(req.error().column, second + 1) << req.error().text();
    EXPECT_LT(req.error().column, second + std::string_view("\"mintick\":5").size() + 1)
        << req.error().text();
  }
}

TEST(BacktestRequest, SignalGroupsKeepTheLaterOfTwoGroupsOfOneName) {
  // A map keyed by group name follows another rule than the request object: a repeated name is no
  // error, and the later group replaces the earlier. Three entries with two names leave a size of
  // 2, with "B" untouched.
  auto req = read(
      minimal_with(R"("signal_groups":{"A":{"name":"first","conditions":[]},"B":{"conditions":[]},)"
                   R"("A":{"name":"second","conditions":[]}})"));
  ASSERT_TRUE(req) << req.error().text();
  ASSERT_TRUE(req->signal_groups.has_value());
  ASSERT_EQ(req->signal_groups->size(), 2u);
  EXPECT_EQ(req->signal_groups->at("A").name, "second");
}

TEST(BacktestRequest, MultiUnitUnsetIsOffIsWrittenOnlyWhenTrue) {
  auto off = read(minimal_with(R"("multi_unit_unset_is_off":false)"));
  ASSERT_TRUE(off);
  EXPECT_EQ(json::to_text(*off), minimal_written());
  auto on = read(minimal_with(R"("multi_unit_unset_is_off":true)"));
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->multi_unit_unset_is_off);
  // The expected tail also shows what is skipped: multi_unit would stand between these two keys
  // and journal_id after them, but both are unset and leave nothing behind.
  EXPECT_TRUE(
      json::to_text(*on).ends_with(R"(,"use_1s_bar":null,"multi_unit_unset_is_off":true})"));
}

TEST(BacktestRequest, OtherJsonValuesInPlaceOfTheRecordAreRefused) {
  struct Case {
    const char* text;
    const char* got;
  };
  // An array is the one other kind that can stand for a request, as the tests below show; scalars
  // and null are refused with the kind that was found.
  for (const auto& c :
       {Case{"5", "integer `5`"}, Case{R"("x")", R"(string "x")"}, Case{"null", "null"},
        Case{"true", "boolean `true`"}, Case{"1.5", "floating point `1.5`"}}) {
    auto req = read(c.text);
    ASSERT_FALSE(req) << c.text;
    EXPECT_EQ(req.error().message,
              "invalid type: " + std::string(c.got) + ", expected struct BacktestRequest");
  }
}

// --- Array form ------------------------------------------------------------------

TEST(BacktestRequest, EightValuesReadLikeTheObjectWithTheRequiredKeys) {
  // Eight is the shortest array that reads, because the last required value, timeframe_minutes,
  // sits at position 7 counted from 0. The positions after it fall back to their defaults.
  auto array = read("[20,300,null,1,5,null,null,5]");
  auto object = read(kMinimal);
  ASSERT_TRUE(array) << array.error().text();
  ASSERT_TRUE(object);
  EXPECT_TRUE(*array == *object);
  // A date, when given, sits in its position.
  auto dated = read(R"([20,0,150.5,2,5,"2024-01-04","2024-02-01",15])");
  ASSERT_TRUE(dated) << dated.error().text();
  EXPECT_EQ(dated->stop_loss, 150.5);
  EXPECT_EQ(dated->entry_method, 2);
  EXPECT_EQ(dated->start_date, "2024-01-04");
  EXPECT_EQ(dated->end_date, "2024-02-01");
  EXPECT_EQ(dated->timeframe_minutes, 15u);
}

TEST(BacktestRequest, AShortArrayNamesTheFirstMissingPositionWithoutADefault) {
  struct Case {
    const char* text;
    int position;
  };
  // stop_loss at 2 and entry_method at 3 have defaults, so an array that ends after two, three or
  // four values reports position 4, mintick. The dates at 5 and 6 have none here: an object may
  // omit them, but an array has to give at least null.
  for (const auto& c :
       {Case{"[]", 0}, Case{"[20]", 1}, Case{"[20,300]", 4}, Case{"[20,300,null]", 4},
        Case{"[20,300,null,1]", 4}, Case{"[20,300,null,1,5]", 5}, Case{"[20,300,null,1,5,null]", 6},
        Case{"[20,300,null,1,5,null,null]", 7}}) {
    auto req = read(c.text);
    ASSERT_FALSE(req) << c.text;
    EXPECT_EQ(req.error().message, "invalid length " + std::to_string(c.position) +
                                       ", expected struct BacktestRequest with 73 elements")
        << c.text;
  }
}

// 73 values with every optional position null (multi_unit_unset_is_off is
// not optional and takes false), then `extra` more nulls.
std::string full_length_array(size_t extra) {
  // These are the eight values for positions 0 to 7, equal to the minimal request, so the loop
  // starts at 8.
  std::string text = "[20,300,null,1,5,null,null,5";
  // Position 71 is multi_unit_unset_is_off, whose null would be refused. With `extra` 0 the loop
  // adds positions 8 to 72, making 73 values. A new key declared before that position moves it,
  // and then 71 and 73 must change together with the key list.
  for (size_t pos = 8; pos < 73 + extra; ++pos) text += pos == 71 ? ",false" : ",null";
  return text + "]";
}

TEST(BacktestRequest, AnArrayOfAllPositionsReadsAndOneMoreIsRefused) {
  auto full = read(full_length_array(0));
  ASSERT_TRUE(full) << full.error().text();
  // Explicit nulls and the one false give the same request as leaving the keys out, so the array's
  // tail adds nothing of its own.
  EXPECT_TRUE(*full == *read(kMinimal));

  // The length in this message is the 74 values given, while a short array reports the position
  // that has no value.
  auto longer = read(full_length_array(1));
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message,
            "invalid length 74, expected struct BacktestRequest with 73 elements");
}

TEST(BacktestRequest, EveryPositionOfTheArrayFormIsItsKeyInDeclarationOrder) {
  auto parsed = json::parse(fixture::full_request_json());
  ASSERT_TRUE(parsed);
  json::Array values;
  // Picks the values by key in the hand-kept order, so position n of the array holds what key n
  // holds in the object. The found pointer is dereferenced unchecked, so the fixture must contain
  // every listed key. Two swapped positions of one type show up only if the fixture gives them
  // different values.
  for (std::string_view key : kKeyOrder) values.push_back(*parsed->find(key));
  const std::string array_text = json::to_text(json::Value(values));

  auto from_array = read(array_text);
  auto from_object = read(fixture::full_request_json());
  ASSERT_TRUE(from_array) << from_array.error().text();
  ASSERT_TRUE(from_object);
  EXPECT_TRUE(*from_array == *from_object);
}

// --- Writing ---------------------------------------------------------------------

TEST(BacktestRequest, AFullRequestWritesAll73KeysAndReadsBackToTheSameText) {
  const std::string& text = fixture::full_request_json();
  auto first = read(text);
  ASSERT_TRUE(first) << first.error().text();
  const std::string written = json::to_text(*first);
  // Compares character for character, so the fixture must already be in the writer's own form:
  // same key order, same spelling of numbers and no extra spaces.
  EXPECT_EQ(written, text);
  EXPECT_EQ(keys_of(written), std::vector<std::string>(kKeyOrder.begin(), kKeyOrder.end()));

  auto second = read(written);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_TRUE(*second == *first);
  EXPECT_EQ(json::to_text(*second), written);
  EXPECT_EQ(second->entry_signal, 17);
  // The largest unsigned value and the Japanese group name below check that big integers and
  // non-ASCII text pass through writing and reading unchanged.
  EXPECT_EQ(second->debug_trade_index, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(second->signal_groups->at("A").name, "買いシグナル");
}

TEST(BacktestRequest, AsAGenericValueTheKeysComeOutSortedAndReadBackTheSame) {
  auto req = read(fixture::full_request_json());
  ASSERT_TRUE(req);
  // A generic value doesn't keep the declaration order; its keys come out sorted. The order
  // returns once the value has been read into a request and written from there, which the last
  // comparison confirms.
  const json::Value value = json::to_value(*req);
  const std::string sorted_text = json::to_text(value);
  auto keys = keys_of(sorted_text);
  EXPECT_EQ(keys.size(), 73u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));

  auto back = json::from_value<bt::BacktestRequest>(value);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_TRUE(*back == *req);
  EXPECT_EQ(json::to_text(*back), fixture::full_request_json());
}

TEST(BacktestRequest, DoublesThatAreNotFiniteAreWrittenAsNull) {
  auto req = read(kMinimal);
  ASSERT_TRUE(req);
  // JSON has no spelling for infinity or NaN. Written as null, an optional member comes back
  // unset, so such a value is lost in a round trip without an error.
  req->trailing_start = std::numeric_limits<double>::infinity();
  req->pullback_offset = std::nan("");
  const std::string written = json::to_text(*req);
  EXPECT_NE(written.find(R"("trailing_start":null)"), std::string::npos);
  EXPECT_NE(written.find(R"("pullback_offset":null)"), std::string::npos);
  auto back = read(written);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->trailing_start.has_value());

  // A required double has no unset to come back as: its null is refused.
  req->target_profit = std::numeric_limits<double>::quiet_NaN();
  auto refused = read(json::to_text(*req));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().path, "target_profit");
}

// --- Inside a larger body ----------------------------------------------------------

TEST(BacktestRequest, AFailureInsideAnEmbeddedRequestReportsItsPathFromTheBody) {
  // The first rule is an empty object and reads, which puts the failure at index 1. The path has
  // to run from the body through base_params down to the member, so that a caller who sent the
  // whole body can find it.
  const std::string bad_rule =
      R"({"name":"grid","base_params":{"hl_band_length":20,"target_profit":0,"mintick":5,)"
      R"("timeframe_minutes":5,"multi_unit":{"num_units":2,"unit_rules":[{},{"stop_loss":"x"}]}}})";
  auto from_text = json::from_text<Body>(bad_rule);
  ASSERT_FALSE(from_text);
  EXPECT_EQ(from_text.error().path, "base_params.multi_unit.unit_rules[1].stop_loss");
  EXPECT_EQ(from_text.error().message, R"(invalid type: string "x", expected f64)");
  EXPECT_EQ(from_text.error().line, 1u);

  auto parsed = json::parse(bad_rule);
  ASSERT_TRUE(parsed);
  // The same body read from a parsed value must give the same path. The line is checked for the
  // text reader alone.
  auto from_value = json::from_value<Body>(*parsed);
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().path, "base_params.multi_unit.unit_rules[1].stop_loss");

  auto missing = json::from_text<Body>(R"({"base_params":{"hl_band_length":20}})");
  ASSERT_FALSE(missing);
  // The path ends at the object that lacks the key, and the message names the key itself. `name`
  // is missing too but has a default, so it raises nothing.
  EXPECT_EQ(missing.error().path, "base_params");
  EXPECT_EQ(missing.error().message, "missing field `target_profit`");

  // Both embedded requests use the array form here. The eight values of base_params suffice, while
  // the two of params run out at mintick, position 4.
  auto short_params =
      json::from_text<Body>(R"({"base_params":[20,300,null,1,5,null,null,5],"params":[20,300]})");
  ASSERT_FALSE(short_params);
  EXPECT_EQ(short_params.error().path, "params");
  EXPECT_EQ(short_params.error().message,
            "invalid length 4, expected struct BacktestRequest with 73 elements");
}

TEST(BacktestRequest, AnEmbeddedRequestReadsAndWritesLikeAWholeOne) {
  const std::string text = R"({"name":"wf","base_params":)" + fixture::full_request_json() +
                           R"(,"params":)" + std::string(kMinimal) + "}";
  auto body = json::from_text<Body>(text);
  ASSERT_TRUE(body) << body.error().text();
  EXPECT_TRUE(body->base_params == *read(fixture::full_request_json()));
  ASSERT_TRUE(body->params.has_value());
  EXPECT_TRUE(*body->params == *read(kMinimal));
  // The minimal params don't come back as they were sent: embedded or not, a request is written
  // with its default entry_method and the nulls of its unset members.
  EXPECT_EQ(json::to_text(*body), R"({"name":"wf","base_params":)" + fixture::full_request_json() +
                                      R"(,"params":)" + minimal_written() + "}");

  // A saved preset comes as an already parsed value.
  auto preset = json::parse(text);
  ASSERT_TRUE(preset);
  auto from_value = json::from_value<Body>(*preset);
  ASSERT_TRUE(from_value) << from_value.error().text();
  EXPECT_TRUE(*from_value == *body);
}

// --- Copies and the journal list -------------------------------------------------

TEST(BacktestRequest, CopiesShareTheJournalListAndDuplicateEverythingElse) {
  // Held in an optional so that the original can be destroyed before its copy, which the end of
  // the test needs. The list is attached by hand because reading can't supply it.
  std::optional<bt::BacktestRequest> original = *read(fixture::full_request_json());
  original->journal_candidates = fixture::journal_candidates(10'000);
  const bt::JournalEntries* list = original->journal_candidates.get();

  bt::BacktestRequest copy = *original;
  // The same address and a use count of 2 show that copying a request adds a holder and doesn't
  // duplicate the 10,000 entries.
  EXPECT_EQ(copy.journal_candidates.get(), list);
  EXPECT_EQ(original->journal_candidates.use_count(), 2);
  EXPECT_TRUE(copy == *original);

  // Edits the copy inside a map, a nested list, a filter's parameters and a string. If one of
  // these were shared as the list is, the change would show in the original. The fixture must
  // supply group "A", at least two unit rules and one indicator condition.
  copy.signal_groups->at("A").conditions.clear();
  copy.multi_unit->unit_rules[1].stop_loss = 1.0;
  copy.indicator_filters->conditions[0].params = json::Value(nullptr);
  copy.start_date->assign("2025-01-01");
  std::optional<bt::BacktestRequest> untouched = *read(fixture::full_request_json());
  // Gives the freshly read request the same list, so that the comparison turns on the members
  // edited above. It also makes a third holder, which has to be released below before the count
  // can fall to 1.
  untouched->journal_candidates = original->journal_candidates;
  EXPECT_TRUE(*original == *untouched);

  // The list lives as long as its last holder and is never written.
  original.reset();
  untouched.reset();
  EXPECT_EQ(copy.journal_candidates.use_count(), 1);
  EXPECT_EQ(copy.journal_candidates->size(), 10'000u);
  EXPECT_EQ(json::to_text(copy).find("journal_candidates"), std::string::npos);
}

TEST(BacktestRequest, ReadingIntoAnExistingRequestStartsFromTheDefaults) {
  bt::BacktestRequest req;
  // Sets three members that the minimal text doesn't mention. Had reading only overwritten the
  // keys it finds, all three would survive, and a reused request would carry over the journal list
  // of the one before it.
  req.journal_candidates = fixture::journal_candidates(3);
  req.debug = true;
  req.multi_unit_unset_is_off = true;
  json::Reader r{std::string_view(kMinimal)};
  ASSERT_TRUE(json::read(r, req));
  EXPECT_EQ(req.journal_candidates, nullptr);
  EXPECT_FALSE(req.debug.has_value());
  EXPECT_FALSE(req.multi_unit_unset_is_off);
}

}  // namespace
