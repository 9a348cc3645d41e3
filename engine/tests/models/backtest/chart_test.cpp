/*
 * Pins the JSON form of the chart and bar-trace records in both directions. Requests are parsed
 * from literal texts and checked by member, or by the path and message of the error; answers are
 * filled in memory and compared with the exact text written. Key order, number shape (37000 comes
 * out as 37000.0) and whether an unset member is null or left out are therefore all part of what
 * is held fixed. The tests share nothing that changes, only one constant request text, so they can
 * run in any order.
 */
#include "zu225_vavivavu/models/backtest/chart.hpp"
#include "zu225_vavivavu/platform/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::models::backtest;

namespace {

// Spliced without quotes into larger texts, as the value of "params" or as the first element of an
// array, so it has to stay a complete JSON object by itself.
constexpr std::string_view kRequest =
    R"({"hl_band_length":20,"target_profit":300,"mintick":5,"timeframe_minutes":5})";

// ---------------------------------------------------------------------------
// Chart-data request

TEST(ChartDataRequest, OnlyTheTimeframeGivenTakesTheDefaults) {
  auto req = json::from_text<ChartDataRequest>(R"({"timeframe_minutes":5})");
  ASSERT_TRUE(req.has_value()) << req.error().text();
  EXPECT_EQ(req->timeframe_minutes, 5u);
  EXPECT_EQ(req->limit, 1000u);
  EXPECT_FALSE(req->cut_at_to);
  // Comparing with a default-made record ties the parser's defaults to the struct's own: if one
  // changes without the other, this fails even for members not checked singly above.
  ChartDataRequest expected;
  expected.timeframe_minutes = 5;
  EXPECT_EQ(*req, expected);
}

TEST(ChartDataRequest, ReadsEveryMember) {
  // The texts in "to" and "from" come back exactly as sent, one a bare date and the other a date
  // with a time. The unknown member "extra" is skipped along with its array value and does not
  // fail the read.
  auto req = json::from_text<ChartDataRequest>(
      R"({"timeframe_minutes":1440,"to":"2025-03-04","from":"2025-01-06 08:45","limit":300,)"
      R"("indicator_filters":{"conditions":[],"logic":"or"},"pb_length":5,"entry_signal":3,)"
      R"("ir_start":"08:45","ir_end":"09:15","hl_band_length":20,"cut_at_to":true,"extra":[1]})");
  ASSERT_TRUE(req.has_value()) << req.error().text();
  EXPECT_EQ(req->to, "2025-03-04");
  EXPECT_EQ(req->from, "2025-01-06 08:45");
  EXPECT_EQ(req->limit, 300u);
  ASSERT_TRUE(req->indicator_filters.has_value());
  EXPECT_EQ(req->indicator_filters->logic, "or");
  EXPECT_EQ(req->pb_length, 5u);
  EXPECT_EQ(req->entry_signal, 3);
  EXPECT_EQ(req->ir_start, "08:45");
  EXPECT_EQ(req->ir_end, "09:15");
  EXPECT_EQ(req->hl_band_length, 20u);
  EXPECT_TRUE(req->cut_at_to);
}

TEST(ChartDataRequest, NullIsAbsentForOptionalMembersAndRefusedForDefaults) {
  // A null for each of the eight optional members must give the same record as leaving them out,
  // so the whole result is compared with one where just the timeframe is set.
  auto nulls = json::from_text<ChartDataRequest>(
      R"({"timeframe_minutes":5,"to":null,"from":null,"indicator_filters":null,)"
      R"("pb_length":null,"entry_signal":null,"ir_start":null,"ir_end":null,)"
      R"("hl_band_length":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().text();
  ChartDataRequest expected;
  expected.timeframe_minutes = 5;
  EXPECT_EQ(*nulls, expected);

  struct Case {
    std::string_view text;
    std::string_view path;
    std::string_view message;
  };
  // The path names the member whose value could not be read, with a dot for nesting; it is empty
  // when the fault belongs to the object itself, as with a missing or repeated field. Members with
  // a plain default, such as limit, refuse null instead of falling back to it. Numbers are not
  // bent to fit: 256 is one more than a u8 holds, and 10.0 is refused as a count although it is
  // whole.
  const Case refused[] = {
      {R"({"timeframe_minutes":5,"limit":null})", "limit", "invalid type: null, expected u64"},
      {R"({"timeframe_minutes":5,"cut_at_to":null})", "cut_at_to",
       "invalid type: null, expected a boolean"},
      {R"({})", "", "missing field `timeframe_minutes`"},
      {R"({"limit":5})", "", "missing field `timeframe_minutes`"},
      {R"({"timeframe_minutes":5,"limit":1,"limit":2})", "", "duplicate field `limit`"},
      {R"({"timeframe_minutes":5,"entry_signal":256})", "entry_signal",
       "invalid value: integer `256`, expected u8"},
      {R"({"timeframe_minutes":5,"limit":10.0})", "limit",
       "invalid type: floating point `10.0`, expected u64"},
      {R"({"timeframe_minutes":5,"indicator_filters":{"conditions":7}})",
       "indicator_filters.conditions", "invalid type: integer `7`, expected a sequence"},
  };
  for (const auto& c : refused) {
    auto r = json::from_text<ChartDataRequest>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

// In the array form a value is known by its position alone: 0 is the timeframe, 1 "to", 2 "from",
// 3 the limit and 10 cut_at_to. A shorter array leaves the remaining members at their defaults, so
// reordering or inserting members in the record changes what existing arrays mean.
TEST(ChartDataRequest, TheArrayFormEndsAfterAnyMemberButTheFirst) {
  auto one = json::from_text<ChartDataRequest>("[15]");
  ASSERT_TRUE(one.has_value()) << one.error().text();
  ChartDataRequest expected;
  expected.timeframe_minutes = 15;
  EXPECT_EQ(*one, expected);

  auto three = json::from_text<ChartDataRequest>(R"([15,null,"2025-01-06"])");
  ASSERT_TRUE(three.has_value()) << three.error().text();
  EXPECT_FALSE(three->to.has_value());
  EXPECT_EQ(three->from, "2025-01-06");
  EXPECT_EQ(three->limit, 1000u);

  // All eleven positions filled: the 20 at index 3 lands in limit and the true at index 10 in
  // cut_at_to, with nulls for the optional members in between.
  auto eleven =
      json::from_text<ChartDataRequest>(R"([15,null,null,20,null,null,null,null,null,null,true])");
  ASSERT_TRUE(eleven.has_value()) << eleven.error().text();
  EXPECT_EQ(eleven->limit, 20u);
  EXPECT_TRUE(eleven->cut_at_to);

  // One element too many is an error, unlike an unknown key in the object form, which is ignored.
  // The message gives the length that was sent, 12, beside the 11 expected.
  auto twelve = json::from_text<ChartDataRequest>(
      R"([15,null,null,20,null,null,null,null,null,null,true,1])");
  ASSERT_FALSE(twelve.has_value());
  EXPECT_EQ(twelve.error().message,
            "invalid length 12, expected struct ChartDataRequest with 11 elements");

  auto empty = json::from_text<ChartDataRequest>("[]");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message,
            "invalid length 0, expected struct ChartDataRequest with 11 elements");

  // Null is as wrong for limit here as in the object form, but the error path can give just the
  // index, 3, because no member name was read.
  auto null_limit = json::from_text<ChartDataRequest>("[15,null,null,null]");
  ASSERT_FALSE(null_limit.has_value());
  EXPECT_EQ(null_limit.error().path, "?[3]");
}

TEST(ChartDataRequest, AnythingButAnObjectOrArrayIsRefusedWithTheRecordsName) {
  auto r = json::from_text<ChartDataRequest>("5");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "invalid type: integer `5`, expected struct ChartDataRequest");
}

// ---------------------------------------------------------------------------
// Chart-data answer and its elements

TEST(ChartDataResponse, EmptyListsAreWrittenAndAbsentTimesAreNull) {
  // Three kinds of unset member meet here: lists written as [], times written as null, and
  // trade_dates, which is not written at all while empty and so does not appear in this text.
  EXPECT_EQ(json::to_text(ChartDataResponse{}),
            R"({"bars":[],"indicator_lines":[],"peaks_bottoms":[],"peaks_bottoms_confirmed":[],)"
            R"("has_more":false,"has_more_right":false,"earliest_datetime":null,)"
            R"("latest_datetime":null,"data_end_datetime":null,"mtf_indicator_lines":[],)"
            R"("pb_trend_background_segments":[]})");
}

TEST(ChartDataResponse, AFullAnswerInTableOrder) {
  ChartDataResponse r;
  r.bars = {OhlcBarJson{"2025-03-04 09:00", 37000, 37025, 36990, 37010.5}};
  IndicatorLine line;
  line.id = "sma_20";
  line.name = "SMA(20)";
  line.color = "#4CAF50";
  // One point without a reveal second and one with it, so that the text shows the key left out in
  // the first and written in the second.
  line.data = {IndicatorPoint{PackedMinute::of("2025-03-04 09:00"), 37001.25, std::nullopt},
               IndicatorPoint{PackedMinute::of("2025-03-04 09:05"), 37002.0, 20250304091000}};
  r.indicator_lines = {line};
  r.peaks_bottoms = {PbPointJson{"2025-03-04 09:00", 37025, "peak"}};
  ReplayPbPointJson confirmed;
  confirmed.datetime_jst = "2025-03-04 09:00";
  confirmed.price = 37025;
  confirmed.pb_type = "peak";
  confirmed.confirmed_at = "2025-03-04 09:20";
  confirmed.confirmed_at_i14 = 20250304092000;
  // A copy that differs just in the reveal pair: the first entry must be written without either
  // reveal key, the second with both after the confirmed ones.
  ReplayPbPointJson revealed = confirmed;
  revealed.reveal_at = "2025-03-04 09:25";
  revealed.reveal_at_i14 = 20250304092500;
  r.peaks_bottoms_confirmed = {confirmed, revealed};
  r.has_more = true;
  r.earliest_datetime = "2020-01-06 08:45";
  r.latest_datetime = "2025-03-04 15:40";
  r.data_end_datetime = "2025-03-04 15:45";
  // The line was copied into indicator_lines above, so changing it now leaves that entry alone.
  // Its name and colour are kept, which is why the expected text shows "SMA(20)" under the id
  // mtf_sma_20_60 as well.
  line.id = "mtf_sma_20_60";
  line.pane = "oscillator";
  line.line_type = "step";
  line.data.clear();
  r.mtf_indicator_lines = {line};
  r.pb_trend_background_segments = {
      PbTrendBgSegment{20250304090000, 20250304093000, -1, "rgba(255,0,0,0.1)", 2, "c0"}};
  r.trade_dates = {"2025-03-04"};
  // Some pieces use the raw string delimiter j because their text holds a closing bracket directly
  // followed by a quote, as in "SMA(20)", which would end a plain raw string too early. Keep it
  // when editing such a piece.
  EXPECT_EQ(
      json::to_text(r),
      R"({"bars":[{"datetime_jst":"2025-03-04 09:00","open":37000.0,"high":37025.0,)"
      R"("low":36990.0,"close":37010.5}],)"
      R"j("indicator_lines":[{"id":"sma_20","name":"SMA(20)","color":"#4CAF50","data":[)j"
      R"({"datetime_jst":"2025-03-04 09:00","value":37001.25},)"
      R"({"datetime_jst":"2025-03-04 09:05","value":37002.0,"reveal_at_i14":20250304091000}],)"
      R"("pane":"price","line_type":"line"}],)"
      R"("peaks_bottoms":[{"datetime_jst":"2025-03-04 09:00","price":37025.0,"pb_type":"peak"}],)"
      R"("peaks_bottoms_confirmed":[{"datetime_jst":"2025-03-04 09:00","price":37025.0,)"
      R"("pb_type":"peak","confirmed_at":"2025-03-04 09:20","confirmed_at_i14":20250304092000},)"
      R"({"datetime_jst":"2025-03-04 09:00","price":37025.0,"pb_type":"peak",)"
      R"("confirmed_at":"2025-03-04 09:20","confirmed_at_i14":20250304092000,)"
      R"("reveal_at":"2025-03-04 09:25","reveal_at_i14":20250304092500}],)"
      R"("has_more":true,"has_more_right":false,"earliest_datetime":"2020-01-06 08:45",)"
      R"("latest_datetime":"2025-03-04 15:40","data_end_datetime":"2025-03-04 15:45",)"
      R"j("mtf_indicator_lines":[{"id":"mtf_sma_20_60","name":"SMA(20)","color":"#4CAF50",)j"
      R"("data":[],"pane":"oscillator","line_type":"step"}],)"
      R"("pb_trend_background_segments":[{"start_i14":20250304090000,"end_i14":20250304093000,)"
      R"j("state":-1,"color":"rgba(255,0,0,0.1)","card_index":2,"condition_key":"c0"}],)j"
      R"("trade_dates":["2025-03-04"]})");
}

TEST(ChartElements, APointsMinuteIsReadAndWrittenAsItsLabel) {
  // Midnight, the last minute of a year, a leap day and the first year.
  for (const std::string_view label :
       {"2024-03-01 00:00", "2024-12-31 23:59", "2024-02-29 09:05", "0001-01-01 00:01"}) {
    SCOPED_TRACE(label);
    // The label goes from text to record and back, and the final text must equal the input byte
    // for byte, so a lost leading zero in a year such as 0001 would show.
    const std::string text = std::string(R"({"datetime_jst":")") + std::string(label) +
                             R"(","value":1.5})";
    auto p = json::from_text<IndicatorPoint>(text);
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(p->datetime_jst, PackedMinute::of(label));
    EXPECT_EQ(p->datetime_jst.text(), label);
    EXPECT_EQ(json::to_text(*p), text);
  }
  // The packed number is the label's twelve digits read as one decimal: 2024, 03, 01, 09 and 05
  // give 202403010905.
  EXPECT_EQ(PackedMinute::of("2024-03-01 09:05").i12, 202403010905);
  // Compared with a text, a minute compares as its label does.
  const PackedMinute nine = PackedMinute::of("2024-03-01 09:00");
  EXPECT_TRUE(nine == "2024-03-01 09:00");
  EXPECT_TRUE(nine < "2024-03-01 09:01");
  // The other side need not be a valid minute. A bare date is a prefix of the label and so sorts
  // before it, and "99:99" sorts after it because the hours already differ at 0 against 9.
  EXPECT_TRUE(nine > "2024-03-01");
  EXPECT_TRUE(nine < "2024-03-01 99:99");
}

// A point's minute and second go straight into the point's text; alone and
// in a list they go through the writer: the texts must agree, also for
// numbers no label was made from.
TEST(ChartElements, APointsMinuteAndSecondAreWrittenAlikeEverywhere) {
  // Beside one real minute, these are numbers that no label gives: zero, a negative, twelve nines
  // and the largest int64, which has more than twelve digits. Each is paired with four seconds,
  // among them none, -1 and 0.
  for (const int64_t i12 : {int64_t{202403010905}, int64_t{0}, int64_t{-1}, int64_t{999999999999},
                            std::numeric_limits<int64_t>::max()}) {
    for (const OptionalSecond second : {OptionalSecond{}, OptionalSecond{20250304091000},
                                        OptionalSecond{-1}, OptionalSecond{0}}) {
      const IndicatorPoint p{PackedMinute{i12}, -0.5, second};
      // The expected text is put together from the parts written alone, so the loop proves that
      // the ways of writing agree, not that they are right; the literals after the loop pin the
      // actual form.
      const std::string minute = json::to_text(p.datetime_jst);
      // Inside a point an unset second drops its key together with the comma before it. Alone or
      // in a list it has no key to drop and is written as null.
      const std::string reveal = second ? "," + std::string(R"("reveal_at_i14":)") +
                                              json::to_text(p.reveal_at_i14)
                                        : "";
      EXPECT_EQ(json::to_text(p), R"({"datetime_jst":)" + minute + R"(,"value":-0.5)" + reveal + "}");
      EXPECT_EQ(json::to_text(std::vector<PackedMinute>{p.datetime_jst, p.datetime_jst}),
                "[" + minute + "," + minute + "]");
      EXPECT_EQ(json::to_text(std::vector<OptionalSecond>{second}),
                "[" + json::to_text(p.reveal_at_i14) + "]");
    }
  }
  EXPECT_EQ(json::to_text(PackedMinute{202403010905}), R"("2024-03-01 09:05")");
  EXPECT_EQ(json::to_text(std::vector<OptionalSecond>{OptionalSecond{}, OptionalSecond{7}}),
            "[null,7]");
}

TEST(ChartElements, APointWhoseMinuteIsNoLabelIsRefused) {
  // Each entry is spliced in as a bare JSON value and brings its own quotes, which lets a number
  // and null be tried too. The number 202403010900 is refused even though it has the packed form:
  // a minute is read from its label alone.
  for (const std::string_view bad :
       {R"("2024-03-01 9:00")", R"("2024-03-01T09:00")", R"("2024-03-01 09:00:00")",
        R"("2024-03-01")", R"("")", R"("2024-0a-01 09:00")", "202403010900", "null"}) {
    SCOPED_TRACE(bad);
    const std::string text = std::string(R"({"datetime_jst":)") + std::string(bad) +
                             R"(,"value":1.5})";
    auto p = json::from_text<IndicatorPoint>(text);
    ASSERT_FALSE(p.has_value());
    EXPECT_NE(p.error().text().find("expected a Japan minute"), std::string::npos)
        << p.error().text();
  }
}

TEST(ChartElements, APointsRevealSecondReadsAsAnOptionalNumber) {
  struct Case {
    std::string_view member;  // as read, empty for none
    std::optional<int64_t> read;
    bool written_back;  // written again as read, else left out
  };
  // Null is the one case that does not come back as it was read: it counts as no second, and no
  // second is written by leaving the key out. Zero and -1 are real values and must not be mistaken
  // for none.
  for (const Case& c : std::vector<Case>{{"", std::nullopt, true},
                                         {R"(,"reveal_at_i14":null)", std::nullopt, false},
                                         {R"(,"reveal_at_i14":20250304091000)", 20250304091000, true},
                                         {R"(,"reveal_at_i14":0)", 0, true},
                                         {R"(,"reveal_at_i14":-1)", -1, true}}) {
    SCOPED_TRACE(c.member);
    const std::string head = R"({"datetime_jst":"2025-03-04 09:00","value":1.5)";
    auto p = json::from_text<IndicatorPoint>(head + std::string(c.member) + "}");
    ASSERT_TRUE(p.has_value()) << p.error().text();
    EXPECT_EQ(std::optional<int64_t>(p->reveal_at_i14), c.read);
    EXPECT_EQ(p->reveal_at_i14.has_value(), c.read.has_value());
    EXPECT_EQ(json::to_text(*p), head + std::string(c.written_back ? c.member : "") + "}");
  }
  // The one number kept for none is refused rather than read as none.
  auto least = json::from_text<IndicatorPoint>(
      R"({"datetime_jst":"2025-03-04 09:00","value":1.5,"reveal_at_i14":-9223372036854775808})");
  // The text holds the smallest int64, so every other int64 stays available as a second, negative
  // ones included.
  ASSERT_FALSE(least.has_value());
  EXPECT_NE(least.error().text().find("expected a second"), std::string::npos)
      << least.error().text();
}

TEST(ChartElements, ALineDeclaresItsPaneAndLineTypeDefaults) {
  IndicatorLine line;
  // The defaults can be reached in two ways, through the members of a fresh line and through the
  // two functions; checking both keeps them from drifting apart.
  EXPECT_EQ(line.pane, "price");
  EXPECT_EQ(line.line_type, "line");
  EXPECT_EQ(default_pane(), "price");
  EXPECT_EQ(default_line_type(), "line");
}

TEST(ChartElements, NonFiniteValuesAreNullAndTheGenericValueSortsKeys) {
  // JSON has no notation for NaN, so the value becomes null while its key stays, unlike an unset
  // reveal second, whose key goes.
  IndicatorPoint p{PackedMinute::of("2025-03-04 09:00"), std::numeric_limits<double>::quiet_NaN(), std::nullopt};
  EXPECT_EQ(json::to_text(p), R"({"datetime_jst":"2025-03-04 09:00","value":null})");
  // Going through the generic value sorts the keys by name: confirmed_at now comes before
  // datetime_jst, whereas the record written directly starts with datetime_jst. Text from the two
  // routes can therefore not be compared byte for byte.
  json::Value v = json::to_value(ReplayPbPointJson{});
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(json::to_text(v),
            R"({"confirmed_at":"","confirmed_at_i14":0,"datetime_jst":"","pb_type":"",)"
            R"("price":0.0})");
}

// ---------------------------------------------------------------------------
// Bar trace

TEST(BarTraceRequest, ReadsAsObjectOrTwoElementArray) {
  // The object form takes its members in any order, here the date before the params, and skips the
  // unknown one.
  auto object = json::from_text<BarTraceRequest>(
      std::string(R"({"date":"2025-03-04","ignored":1,"params":)") + std::string(kRequest) + "}");
  ASSERT_TRUE(object.has_value()) << object.error().text();
  EXPECT_EQ(object->date, "2025-03-04");
  EXPECT_EQ(object->params.timeframe_minutes, 5u);
  EXPECT_EQ(object->params.target_profit, 300.0);

  // By position the params come first and the date second, the reverse of the object text above,
  // yet both forms must give equal records.
  auto array = json::from_text<BarTraceRequest>("[" + std::string(kRequest) + R"(,"2025-03-04"])");
  ASSERT_TRUE(array.has_value()) << array.error().text();
  EXPECT_EQ(*array, *object);

  struct Case {
    // Owns its text, unlike the same member in the chart request's cases: several texts here are
    // joined at run time, and a view would point into a temporary that is gone before the loop
    // reads it.
    std::string text;
    std::string_view path;
    std::string_view message;
  };
  // Both members are required, so a one-element array is refused here, while the chart request
  // accepts one because its later members have defaults. An error inside the params carries the
  // outer name too, as in params.target_profit. In the last case the null date stands first in the
  // text, and its error is the one reported.
  const Case refused[] = {
      {R"({"date":"2025-03-04"})", "", "missing field `params`"},
      {"{\"params\":" + std::string(kRequest) + "}", "", "missing field `date`"},
      {"[" + std::string(kRequest) + "]", "",
       "invalid length 1, expected struct BarTraceRequest with 2 elements"},
      {"[" + std::string(kRequest) + R"(,"2025-03-04",1])", "",
       "invalid length 3, expected struct BarTraceRequest with 2 elements"},
      {R"({"date":"2025-03-04","date":"2025-03-05","params":{}})", "", "duplicate field `date`"},
      {R"({"date":"2025-03-04","params":{"hl_band_length":20,"target_profit":"x"}})",
       "params.target_profit", R"(invalid type: string "x", expected f64)"},
      {R"({"date":null,"params":{}})", "date", "invalid type: null, expected a string"},
  };
  for (const auto& c : refused) {
    auto r = json::from_text<BarTraceRequest>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().path, c.path) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(BarTraceResponse, AnUnsupportedSignalWritesOnlyWhatIsSet) {
  // supported and entry_signal are written even when false or merely set to a number; the label,
  // the rows and the list of supported labels vanish while empty.
  BarTraceResponse r;
  r.entry_signal = 7;
  r.unsupported_reason = "このエントリー方式はバー判定トレースに対応していません";
  EXPECT_EQ(json::to_text(r),
            R"({"supported":false,"entry_signal":7,)"
            R"("unsupported_reason":"このエントリー方式はバー判定トレースに対応していません"})");
  // Set after the reason but written before it: the place in the text follows the record's fixed
  // order, not the order of assignment.
  r.supported_labels = {"HLバンドブレイク", "IRブレイク"};
  EXPECT_EQ(
      json::to_text(r),
      R"({"supported":false,"entry_signal":7,"supported_labels":["HLバンドブレイク",)"
      R"("IRブレイク"],"unsupported_reason":"このエントリー方式はバー判定トレースに対応していません"})");
}

TEST(BarTraceResponse, RowsWithFieldsAndSignals) {
  BarTraceResponse r;
  r.supported = true;
  r.entry_signal = 1;
  r.entry_signal_label = "HLバンドブレイク";
  // The smallest row: its field has neither value nor text and is written as a label alone, and
  // its empty signal list leaves no "signals" key.
  BarObservation quiet{12, "2025-03-04 09:00", {ObsField{"only", std::nullopt, std::nullopt}}, {}};
  // Its three fields cover the other combinations: a number alone, a text alone and both together.
  // The last is used again below.
  BarObservation busy{13,
                      "2025-03-04 09:05",
                      {ObsField{"上限", 37025, std::nullopt},
                       ObsField{"状態", std::nullopt, "待機"}, ObsField{"終値", 37030.5, "上抜け"}},
                      {"long_breakout"}};
  r.rows = {quiet, busy};
  EXPECT_EQ(
      json::to_text(r),
      R"({"supported":true,"entry_signal":1,"entry_signal_label":"HLバンドブレイク",)"
      R"("rows":[{"bar_index":12,"datetime_jst":"2025-03-04 09:00","fields":[{"label":"only"}]},)"
      R"({"bar_index":13,"datetime_jst":"2025-03-04 09:05","fields":[)"
      R"({"label":"上限","value":37025.0},{"label":"状態","text":"待機"},)"
      R"({"label":"終値","value":37030.5,"text":"上抜け"}],"signals":["long_breakout"]}]})");
  // The third field of the second row holds both parts, so the change of order shows: written
  // directly, value comes before text, but the generic value sorts text before value.
  EXPECT_EQ(json::to_text(json::to_value(r.rows[1].fields[2])),
            R"({"label":"終値","text":"上抜け","value":37030.5})");
}

}  // namespace
