/*
 * Drives validate_optimization_request through a table of JSON bodies and checks the exact text of
 * the first failure, or that none is reported. Small helpers splice JSON fragments into a body,
 * the JSON reader turns it into an OptimizationRequest, and the validator then judges that value.
 * Reading has to succeed for every row, so a rejection comes from validation and not from parsing.
 * Several rows break two rules at once, which fixes the order of the checks as well as their
 * wording.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace opt = zu225_vavivavu::engine::local::optimizer;
namespace json = zu225_vavivavu::platform::json;

namespace {

// Left without its closing brace on purpose: body() may still append members to the base object
// before it closes it.
constexpr const char* kBase =
    R"({"hl_band_length":20,"target_profit":300,"mintick":5,"timeframe_minutes":5)";
// Holds a single condition, so index 0 is the one that a range named filter.0.period1 can address.
constexpr const char* kSmaFilter =
    R"("indicator_filters":{"logic":"and","conditions":)"
    R"([{"indicator":"sma","condition":"above","params":{"period1":25}}]})";

// An optimisation body: the base with `base_extra` members, the ranges
// (inner array text) and `members` (inner object text).
std::string body(const std::string& ranges, const std::string& members = "",
                 const std::string& base_extra = "") {
  // The order of the pieces matters: base_extra has to go in before the brace that closes
  // base_params, while members land beside param_ranges at the top level. Each optional part
  // brings its own leading comma, so leaving it empty still gives valid JSON.
  std::string text = std::string(R"({"base_params":)") + kBase;
  if (!base_extra.empty()) text += "," + base_extra;
  text += R"(},"param_ranges":[)" + ranges + "]";
  if (!members.empty()) text += "," + members;
  return text + "}";
}

// The numbers go through json::to_text, so they are written as the library writes doubles. The
// name is pasted in unescaped and must not contain quotes or backslashes.
std::string range(const std::string& name, double from, double to, double step, bool off = false) {
  std::string text = R"({"name":")" + name + R"(","from":)" + json::to_text(from) + R"(,"to":)" +
                     json::to_text(to) + R"(,"step":)" + json::to_text(step);
  if (off) text += R"(,"include_off":true)";
  return text + "}";
}

// The time is pasted in as given, so surrounding blanks reach the validator, and its message can
// be checked to quote them unchanged.
std::string timed(const std::string& time) {
  return R"("timed_patterns":[{"id":"t","time":")" + time + R"("}])";
}

// Added to the base request, this value makes the rows below fall under the trade-journal rules.
constexpr const char* kJournal = R"("entry_signal":17)";

// One past the limit that applies with filter periods: 3 periods times 66,667 stop values make
// 200,001.
const std::string kTooMany200k =
    "検証する組合せが多すぎます: 最大 200001 通り（上限 200000 通り）。範囲を狭めるか刻みを"
    "大きくしてください。";
const std::string kTooMany1m =
    "検証する組合せが多すぎます: 最大 1000001 通り（上限 1000000 通り）。範囲を狭めるか刻みを"
    "大きくしてください。";
// The validator appends the time as it was typed, including blanks: " 24:00 " is quoted with both
// spaces.
const std::string kBadTime = "指定時刻セットの時刻形式が不正です: ";

}  // namespace

// The rows sit on both sides of each limit. The grid size is the product of all range and pattern
// counts: 500,000 stops, 2 time filters and 2 set times give 2,000,000, with "9:00" and "09:00"
// counted as two entries. With a filter period, 2 times 100,000 hits 200,000 exactly and passes,
// while 200,001 stops without one also pass under the larger limit.
TEST(ValidateOptimizationRequest, TheFirstFailingCheckGivesItsText) {
  struct Case {
    std::string text;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {body(range("stop_loss", 10, 50, 10)), ""},
      // The base request is checked first, whatever follows.
      {body(range("pb_length", 0, 10, 1), "", R"("holiday_filter_mode":"x")"),
       "祝日取引フィルターの値が読み取れません: x"},

      // Trade-journal mode.
      {body(range("target_profit", 100, 300, 100) + "," + range("use_reverse_signal", 0, 1, 1), "",
            kJournal),
       "売買記録ではこの項目は最適化できません（use_reverse_signal）"},
      {body(range("signal_bar_stop_offset", 0, 10, 5), "", kJournal),
       "売買記録ではこの項目は最適化できません（signal_bar_stop_offset）"},
      {body(range("target_profit", 100, 300, 100), "", kJournal), ""},
      {body("", R"("entry_patterns":[])", kJournal),
       "売買記録ではエントリーパターンは使えません。"},
      {body("", R"("entry_patterns":null)", kJournal), ""},

      // The IR window of entry patterns, only for the IR codes.
      {body(
           "",
           R"("entry_patterns":[{"id":"a","entry_signal":13,"ir_start":"09:30","ir_end":"09:00"}])"),
       "IR のエントリーパターンの時間帯（09:30〜09:00）は、終わりを始まりより後にしてください。"},
      {body(
           "",
           R"("entry_patterns":[{"id":"a","entry_signal":1,"ir_start":"09:30","ir_end":"09:00"}])"),
       ""},

      // Filter-period ranges give their own texts, before the length checks.
      {body(range("pb_length", 0, 10, 1) + "," + range("filter.0.period1", 5, 50, 5)),
       "フィルター期間を最適化するには、インジケーターフィルターを設定してください。"},

      // The three length parameters.
      {body(range("pb_length", 0, 10, 1)), "PB の長さ は 1 以上の整数にしてください。"},
      {body(range("pb_length", 2.5, 10, 1)), "PB の長さ は 1 以上の整数にしてください。"},
      {body(range("hl_band_length", 10, 5, 1)), "HL バンドの本数 の範囲が逆さまです。"},
      {body(range("exit_hl_band_length", 5, 10, 0.5)),
       "決済の HL バンドの本数 の刻みは 1 以上にしてください。"},

      // A step that cannot reach `to`, for any name; a single value needs none.
      {body(range("stop_loss", 10, 50, 0)), "刻みは 0 より大きい値で指定してください: stop_loss"},
      {body(range("target_profit", 100, 300, -10)),
       "刻みは 0 より大きい値で指定してください: target_profit"},
      {body(range("stop_loss", 10, 10, 0)), ""},

      // The bound of every grid: one range of 1,000,001 values, or patterns.
      {body(range("stop_loss", 1, 1000000, 1)), ""},
      {body(range("stop_loss", 1, 1000001, 1)), kTooMany1m},
      // One range past the walk's own cut names its whole count.
      {body(range("stop_loss", 1, 10000000, 1)),
       "検証する組合せが多すぎます: 最大 10000000 通り（上限 1000000 通り）。範囲を狭めるか刻みを"
       "大きくしてください。"},
      {body(range("stop_loss", 1, 500000, 1),
            R"("time_filter_patterns":[{"mode":"include","filters":[]},)"
            R"({"mode":"exclude","filters":[]}],"timed_patterns":[{"id":"a","time":"9:00"},)"
            R"({"id":"b","time":"09:00"}])"),
       "検証する組合せが多すぎます: 最大 2000000 通り（上限 1000000 通り）。範囲を狭めるか刻みを"
       "大きくしてください。"},
      // With filter periods the bound is 200,000, counted before the period
      // constraint thins the grid.
      {body(range("filter.0.period1", 1, 2, 1) + "," + range("stop_loss", 1, 100000, 1), "",
            kSmaFilter),
       ""},
      {body(range("filter.0.period1", 1, 3, 1) + "," + range("stop_loss", 1, 66667, 1), "",
            kSmaFilter),
       kTooMany200k},
      {body(range("stop_loss", 1, 200001, 1)), ""},
      // Past both bounds, the filter-period grid names its own.
      {body(range("filter.0.period1", 1, 2, 1) + "," + range("stop_loss", 1, 1000000, 1), "",
            kSmaFilter),
       "検証する組合せが多すぎます: 最大 2000000 通り（上限 200000 通り）。範囲を狭めるか刻みを"
       "大きくしてください。"},

      // Weekday sets: the size first, then each day.
      {body("", R"("weekday_patterns":[{"id":"a","days":[0,1,2,3,4,5]}])"), ""},
      {body("", R"("weekday_patterns":[{"id":"a","days":[1]},{"id":"b","days":[]}])"),
       "曜日セットに曜日が選択されていません。"},
      {body("", R"("weekday_patterns":[{"id":"a","days":[0,6]}])"),
       "曜日セットに日曜は指定できません。"},

      // Set times.
      {body("", timed("9:30")), ""},
      {body("", timed("09:05")), ""},
      {body("", timed("+9:30")), ""},
      {body("", timed(" 23:59 ")), ""},
      {body("", timed("\u3000"
                      "08:45")),
       ""},
      {body("", timed("24:00")), kBadTime + "24:00"},
      {body("", timed("12:60")), kBadTime + "12:60"},
      {body("", timed("12")), kBadTime + "12"},
      {body("", timed("12:30:00")), kBadTime + "12:30:00"},
      {body("", timed("12: 30")), kBadTime + "12: 30"},
      {body("", timed("-1:30")), kBadTime + "-1:30"},
      {body("", timed("++1:30")), kBadTime + "++1:30"},
      {body("", timed(":30")), kBadTime + ":30"},
      {body("", timed(" 24:00 ")), kBadTime + " 24:00 "},
      {body("", timed("   ")), "指定時刻セットに時刻が入力されていません。"},
  };
  for (const auto& c : cases) {
    // The reader accepts values that the validator refuses, such as a zero step or an unknown
    // holiday mode. A row that stops here has malformed JSON and says nothing about validation.
    const auto request = json::from_text<opt::OptimizationRequest>(c.text);
    ASSERT_TRUE(request) << c.text << ": " << request.error().message;
    const auto checked = opt::validate_optimization_request(*request);
    if (c.message.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an accepted request.
      EXPECT_TRUE(checked) << c.text << ": " << checked.error();
    } else {
      // An assertion rather than an expectation, because the next line reads error(), which exists
      // only on a refused request.
      ASSERT_FALSE(checked) << c.text;
      EXPECT_EQ(checked.error(), c.message) << c.text;
    }
  }
}
