// Chart answers of today's code kept as golden texts: every request of the
// table, written as the route writes it, must stay byte-identical whatever
// the inner form of the lines and bands becomes.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../../../engine/tests/engine/backtest_v2/golden.hpp"
#include "chart_fixture.hpp"
#include "server/chart_api.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/testing/bars_1s_image.hpp"

namespace kovalin::server {
namespace {

namespace golden = zu225_vavivavu::engine::backtest_v2::golden;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic_bars = zu225_vavivavu::testing::synthetic_bars;

constexpr const char* kFile = "tests/server/golden/chart_answers.txt.gz";

const synthetic_bars::Options kDays{.first = {2024, 3, 4}, .last = {2024, 3, 12}, .seed = 7};

// Built on the first call and then shared by all cases, which is sound because it is const and
// each answer only reads it.
const DataSnapshot& snapshot() {
  static const DataSnapshot s = [] {
    std::vector<OhlcBar> bars = synthetic_bars::minute_bars(kDays);
    TfMap tf;
    for (const uint32_t t : {5u, 60u, 1440u}) {
      // The higher timeframes must be aggregated here, before `bars` is moved into the snapshot.
      // Together with the one-minute bars, 5, 60 and 1440 cover each timeframe the table uses.
      tf[t] = zu225_vavivavu::engine::aggregator::aggregate_bars(bars, t);
    }
    return testing::snapshot_of(std::move(bars), std::move(tf));
  }();
  return s;
}

// Seconds under the minutes of 2024-03-05 and 2024-03-06 only, so that
// charts reaching past them show both kinds of PB-trend background.
const Bars1sSource& seconds() {
  // Static, so the address the test hands to build_chart_data stays valid for the whole run.
  static const Bars1sSource s = zu225_vavivavu::testing::bars_1s_image::source_of(
      synthetic_bars::second_bars({.first = {2024, 3, 5}, .last = {2024, 3, 6}, .seed = 7}), 1);
  return s;
}

// Returns one member without outer braces; the rows of the table open the request object before it
// and close it after it.
std::string filters(const std::string& conditions) {
  return R"("indicator_filters":{"conditions":[)" + conditions + R"(],"logic":"and"})";
}

const std::string kSma =
    R"({"indicator":"sma","params":{"period1":5,"period2":20},"condition":"above"})";
const std::string kRsi =
    R"({"indicator":"rsi","params":{"period1":14},"condition":"above_value","threshold":50})";
const std::string kMacd = R"({"indicator":"macd","params":{},"condition":"above"})";
// Two PB-trend conditions with different periods, 2 here and 3 in the next, so a chart carrying
// both has to keep their lines and backgrounds apart.
const std::string kPbAware =
    R"({"indicator":"pb_trend","params":{"period1":2},"condition":"line4_above_value",)"
    R"("direction_aware":true})";
const std::string kPbUp =
    R"({"indicator":"pb_trend","params":{"period1":3},"condition":"uptrend_effective",)"
    R"("direction_aware":true})";
// The same RSI as `kRsi` but on 60 minutes, so a 5-minute chart asking for both has to serve one
// indicator on two timeframes.
const std::string kHourlyRsi =
    R"({"indicator":"rsi","params":{"period1":14},"condition":"above_value","threshold":50,)"
    R"("timeframe":60})";
const std::string kHourlyPb =
    R"({"indicator":"pb_trend","params":{"period1":2},"condition":"uptrend","timeframe":60})";

// `body` is a complete request, braces included. `with_seconds` is false unless a row sets it, and
// the chart is then built without second bars.
struct Case {
  std::string name;
  std::string body;
  bool with_seconds = false;
};

// One set of five conditions is reused across timeframes, edges and both directions of loading, so
// those rows differ in their window and seconds rather than in their indicators. The row
// `nothing_before` ends on 2024-03-01, ahead of the first bar on 2024-03-04, and so pins the text
// of an answer with no bars.
std::vector<Case> cases() {
  const std::string five = filters(kSma + "," + kRsi + "," + kMacd + "," + kPbAware + "," + kPbUp);
  return {
      {"plain_1m", R"({"timeframe_minutes":1,"limit":120})"},
      {"five_conditions_1m",
       R"({"timeframe_minutes":1,"limit":300,"to":"2024-03-05 12:00",)" + five + "}", true},
      {"five_conditions_1m_no_seconds", R"({"timeframe_minutes":1,"limit":300,)" + five + "}"},
      {"five_conditions_5m", R"({"timeframe_minutes":5,"limit":400,)" + five + "}", true},
      {"five_conditions_to", R"({"timeframe_minutes":5,"limit":200,"to":"2024-03-06 10:00",)" +
                                 five + "}",
       true},
      {"five_conditions_right",
       R"({"timeframe_minutes":5,"limit":150,"from":"2024-03-05 09:00",)" + five + "}", true},
      {"mtf_lines_5m",
       R"({"timeframe_minutes":5,"limit":300,)" + filters(kRsi + "," + kHourlyRsi + "," + kHourlyPb) +
           "}",
       true},
      {"daily_lines", R"({"timeframe_minutes":1440,"limit":20,"to":"2024-03-11 12:00",)"
                      R"("cut_at_to":true,)" +
                          filters(kSma + "," + kHourlyRsi) + "}"},
      {"hlband_and_ir_1m",
       R"({"timeframe_minutes":1,"limit":200,"hl_band_length":10,"entry_signal":3,)" +
           filters(kSma) + "}"},
      {"ir_5m_own_window",
       R"({"timeframe_minutes":5,"limit":200,"entry_signal":13,"ir_start":"09:00",)"
       R"("ir_end":"09:15","pb_length":3})"},
      {"hourly_pb", R"({"timeframe_minutes":60,"limit":100,)" + filters(kPbUp + "," + kMacd) + "}",
       true},
      {"nothing_before", R"({"timeframe_minutes":5,"to":"2024-03-01 00:00",)" + five + "}"},
  };
}

TEST(ChartGolden, AnswersStayByteIdentical) {
  golden::Results results;
  for (const Case& c : cases()) {
    auto request = json::from_text<ChartDataRequest>(c.body);
    // A body that does not parse ends the test here, before the comparison, because the request is
    // dereferenced next.
    ASSERT_TRUE(request) << c.name << ": " << c.body;
    // Calls the builder directly rather than the route, with null for the seconds when the case
    // has none.
    const ChartDataResponse answer =
        build_chart_data(*request, snapshot(), c.with_seconds ? &seconds() : nullptr);
    // The text is what gets compared, so a change in member order or number format fails just as a
    // changed value does.
    results.emplace_back(c.name, json::to_text(answer));
  }
  // Checked in one go after the loop, with each answer stored under its case name in table order.
  golden::check(kFile, results);
}

}  // namespace
}  // namespace kovalin::server
