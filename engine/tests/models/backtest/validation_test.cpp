/*
 * Pins which backtest requests are accepted and which are refused, by comparing the full error
 * text, with an empty string standing for a pass. Most cases are fragments of JSON members: the
 * helpers add the required keys, parse the result into a request, validate it and hand back the
 * message. The IR window, candle-offset and US-holiday coverage checks are also called directly.
 * Since one message comes back per request, several cases break two rules at once, which fixes the
 * order in which the rules are applied.
 */
#include "zu225_vavivavu/models/backtest/validation.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bt = zu225_vavivavu::models::backtest;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace json = zu225_vavivavu::platform::json;

namespace {

// The required keys, with more members appended; a required key that `extra`
// names itself is left to `extra`.
std::string body(const std::string& extra = "") {
  // `extra` is pasted in unchecked, so it must be a comma-separated list of members without the
  // outer braces.
  std::string out = "{" + extra;
  for (const char* member : {R"("hl_band_length":20)", R"("target_profit":300)", R"("mintick":5)",
                             R"("timeframe_minutes":5)"}) {
    // The key keeps both quotes and the colon, so `"mintick":5` gives the ten characters
    // `"mintick":`. The opening quote matters: `"exit_hl_band_length":` in `extra` does not count
    // as `"hl_band_length":`, and the default band of 20 is still added.
    const std::string key(member, std::string_view(member).find(':') + 1);
    // This is a plain text search over all of `extra`, so the same key inside a nested object
    // would also suppress the default. The size test below leaves out the comma while only the
    // opening brace has been written.
    if (extra.find(key) == std::string::npos)
      out += (out.size() > 1 ? "," : "") + std::string(member);
  }
  return out + "}";
}

// A body that does not parse fails the test here with its text printed, then carries on with a
// default request instead of dereferencing an empty result.
bt::BacktestRequest read(const std::string& extra = "") {
  auto request = json::from_text<bt::BacktestRequest>(body(extra));
  EXPECT_TRUE(request.has_value()) << body(extra);
  return request ? *request : bt::BacktestRequest{};
}

// The message of the first failing rule, or "" when the request passes.
std::string message(const bt::BacktestRequest& request) {
  auto result = bt::validate_backtest_params(request);
  return result ? std::string() : result.error().message;
}

std::string message(const std::string& extra) {
  return message(read(extra));
}

// An absent side is replaced by the default, 09:00 for the start and 09:30 for the end, and the
// message shows the replaced value. The label is the word that opens the message.
std::string window(std::optional<std::string_view> start, std::optional<std::string_view> end,
                   std::string_view label = "IR") {
  auto result = bt::validate_ir_window(start, end, label);
  return result ? std::string() : result.error().message;
}

// The tail of the out-of-hours message. Callers put the label and the bracketed window in front of
// it.
const std::string kTradingHours =
    "に取引時間が含まれていません。日中 8:45〜15:45・ナイト 17:00〜翌 6:00 "
    "の中で指定してください。";

struct Case {
  std::string extra;
  std::string message;
};

// Uses EXPECT, so one wrong row does not hide the rows after it; the printed fragment tells which
// row failed.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(message(c.extra), c.message) << c.extra;
}

// The second request sits on the lower limit of the band length: 1 passes, and the next test shows
// 0 refused.
TEST(ValidateBacktestParams, PlainRequestPasses) {
  EXPECT_EQ(message(""), "");
  EXPECT_EQ(message(R"("hl_band_length":1)"), "");
}

// Entry signal 3 on 240-minute bars breaks the IR timeframe rule in both requests, so changing the
// band from 0 to 20 is what brings that message out.
TEST(ValidateBacktestParams, IssueChecksOnHlBandAndIrTimeframe) {
  // Rule order: the zero band is reported, the IR timeframe is not.
  auto ir_240 = [](int hl_band_length) {
    return json::from_text<bt::BacktestRequest>(
        R"({"hl_band_length":)" + std::to_string(hl_band_length) +
        R"(,"target_profit":300,"mintick":5,"timeframe_minutes":240,"entry_signal":3})");
  };
  // ASSERT stops the test before the dereference below. The lambda parses the same text afresh on
  // each call, so the check holds for the next call too.
  ASSERT_TRUE(ir_240(0).has_value());
  EXPECT_EQ(message(*ir_240(0)), "HL バンドの本数 は 1 以上にしてください。");
  ASSERT_TRUE(ir_240(20).has_value());
  EXPECT_EQ(message(*ir_240(20)), "IRブレイクは60分足以下でご利用いただけます: 240分足");
}

// Each length is tried at 0 and at or just above the limit of 1. The holiday mode is matched
// exactly: a capital letter, a trailing space or an empty string is refused, and the message
// repeats the value unchanged.
TEST(ValidateBacktestParams, LengthsAndHolidayMode) {
  expect_cases({
      {R"("pb_length":0)", "PB の長さ は 1 以上にしてください。"},
      {R"("pb_length":1)", ""},
      {R"("exit_hl_band_length":0)", "決済の HL バンドの本数 は 1 以上にしてください。"},
      {R"("exit_hl_band_length":3)", ""},
      {R"("holiday_filter_mode":"only")", ""},
      {R"("holiday_filter_mode":"exclude")", ""},
      {R"("holiday_filter_mode":"Only")", "祝日取引フィルターの値が読み取れません: Only"},
      {R"("holiday_filter_mode":"only ")", "祝日取引フィルターの値が読み取れません: only "},
      {R"("holiday_filter_mode":"")", "祝日取引フィルターの値が読み取れません: "},
  });
  // All three lengths are zero once the band is overwritten. The band is reported first; after it
  // is repaired the PB length is reported, ahead of the exit band.
  bt::BacktestRequest request = read(R"("pb_length":0,"exit_hl_band_length":0)");
  request.hl_band_length = 0;
  EXPECT_EQ(message(request), "HL バンドの本数 は 1 以上にしてください。");
  request.hl_band_length = 1;
  EXPECT_EQ(message(request), "PB の長さ は 1 以上にしてください。");
}

// A repeated part is accepted, while an empty list or an unknown part is not. The last row has a
// bad mode, an empty parts list and a bad holiday-trading mode, and the US-holiday mode is the one
// reported.
TEST(ValidateBacktestParams, UsHolidayFilterMessagesPassThrough) {
  expect_cases({
      {R"("us_holiday_filter":{"mode":"only","parts":["night","night"]})", ""},
      {R"("us_holiday_filter":{"mode":"Exclude","parts":["night"]})",
       "米国休場のモードが読み取れません: Exclude"},
      {R"("us_holiday_filter":{"mode":"exclude","parts":[]})",
       "米国休場の時間帯を 1 つ以上選んでください"},
      {R"("us_holiday_filter":{"mode":"exclude","parts":["night","evening"]})",
       "米国休場の時間帯が読み取れません: evening"},
      // Rule 1 comes before the holiday-trading mode.
      {R"("us_holiday_filter":{"mode":"x","parts":[]},"holiday_filter_mode":"y")",
       "米国休場のモードが読み取れません: x"},
  });
}

// Reversal is refused for the combination of entry 6, break mode 2 and the reverse flag; the three
// rows after it change one of these each and pass. The reverse signal mode is checked even when
// `use_reverse_signal` is not given.
TEST(ValidateBacktestParams, CandleBreakAndReverseSignalMode) {
  expect_cases({
      {R"("entry_signal":6,"candle_break_mode":2,"candle_break_reverse":true)",
       "単純ブレイクでは反転は選択できません。"},
      {R"("entry_signal":6,"candle_break_mode":1,"candle_break_reverse":true)", ""},
      {R"("entry_signal":6,"candle_break_mode":2,"candle_break_reverse":false)", ""},
      {R"("entry_signal":1,"candle_break_mode":2,"candle_break_reverse":true)", ""},
      {R"("use_reverse_signal":true)", ""},
      {R"("reverse_signal_mode":"signal_only")", ""},
      {R"("reverse_signal_mode":"technical_filtered")", ""},
      {R"("reverse_signal_mode":"Signal_Only")",
       "反転返済の判定モードが不正です: \"Signal_Only\"（signal_only / technical_filtered）"},
      // Quotes and backslashes get a backslash, control characters their
      // escapes; Japanese stays as it is.
      {R"("reverse_signal_mode":"a\"b\\c\nd\te\u0001反転")",
       "反転返済の判定モードが不正です: \"a\\\"b\\\\c\\nd\\te\\u0001反転\""
       "（signal_only / technical_filtered）"},
  });
}

// Entries 3 and 13 both carry the IR rules. When one end of the window is given, the other takes
// its default before checking: an end of 08:00 is compared with a start of 09:00 and fails the
// order rule.
TEST(ValidateBacktestParams, IrEntries) {
  expect_cases({
      {R"("entry_signal":3,"timeframe_minutes":60)", ""},
      {R"("entry_signal":13,"timeframe_minutes":90)", ""},
      {R"("entry_signal":13,"timeframe_minutes":120)",
       "IRブレイクは60分足以下でご利用いただけます: 120分足"},
      // Other entries may use any timeframe.
      {R"("entry_signal":1,"timeframe_minutes":240)", ""},
      {R"("entry_signal":3,"ir_start":"16:00","ir_end":"16:20")",
       "IRの時間帯（16:00〜16:20）" + kTradingHours},
      {R"("entry_signal":13,"ir_end":"08:00")",
       "IRの時間帯（09:00〜08:00）は、終わりを始まりより後にしてください。"},
      {R"("entry_signal":3,"ir_start":"9:00")",
       "IRの時刻（9:00〜09:30）は 09:00 のように 2 桁:2 桁で入力してください。"},
      // The window is only the IR entries' concern.
      {R"("entry_signal":1,"ir_start":"9:00")", ""},
  });
}

// A window passes if it touches trading time at all, so 06:00 to 07:00 passes on its first minute
// and 15:45 to 16:00 likewise. Windows lying wholly within 06:01 to 08:44 or 15:46 to 16:29 are
// refused. Equal start and end is a valid window.
TEST(ValidateIrWindow, TradingHoursOrderAndForm) {
  EXPECT_EQ(window(std::nullopt, std::nullopt), "");
  const std::vector<std::pair<const char*, const char*>> passing = {
      {"08:45", "09:00"}, {"16:30", "16:45"}, {"06:00", "07:00"}, {"15:45", "16:00"},
      {"09:00", "09:00"}, {"00:00", "23:59"}, {"05:00", "05:30"}, {"20:00", "23:00"},
  };
  for (const auto& [start, end] : passing) EXPECT_EQ(window(start, end), "") << start << end;

  const std::vector<std::pair<const char*, const char*>> outside = {
      {"16:00", "16:20"}, {"06:01", "08:44"}, {"15:46", "16:29"}};
  for (const auto& [start, end] : outside) {
    EXPECT_EQ(window(start, end, "IR フィルター"),
              std::string("IR フィルターの時間帯（") + start + "〜" + end + "）" + kTradingHours);
  }
  // Both times lie in trading hours, so the order is the only thing left to refuse.
  EXPECT_EQ(window("10:00", "09:00"),
            "IRの時間帯（10:00〜09:00）は、終わりを始まりより後にしてください。");
  // These cover a one-digit hour, added seconds, an hour and a minute just past their range, a
  // full-width digit, a wrong separator and letters. The empty string counts as a given value, so
  // it is refused and not replaced by 09:00 as an absent start would be.
  for (const char* bad : {"9:00", "09:00:00", "24:00", "09:60", "０9:00", "09-00", "", "ab:cd"}) {
    EXPECT_EQ(window(bad, std::nullopt, "IR のエントリーパターン"),
              std::string("IR のエントリーパターンの時刻（") + bad +
                  "〜09:30）は 09:00 のように 2 桁:2 桁で入力してください。");
  }
  // A malformed time is reported before the order.
  EXPECT_EQ(window("23:00", "24:00"),
            "IRの時刻（23:00〜24:00）は 09:00 のように 2 桁:2 桁で入力してください。");
}

// `params` is inserted as raw JSON, which lets the cases pass null or an array where an object is
// usual.
std::string ir_condition(const std::string& params) {
  return R"({"indicator":"ir","params":)" + params + R"(,"condition":"above"})";
}

// Returns a member without outer braces, ready for `body`. An empty vector yields a `conditions`
// list that is present but empty, which is a different case from leaving the member out.
std::string indicator_filters(const std::vector<std::string>& conditions) {
  std::string list;
  for (const std::string& c : conditions) list += (list.empty() ? "" : ",") + c;
  return R"("indicator_filters":{"conditions":[)" + list + "]}";
}

TEST(ValidateBacktestParams, IrIndicatorConditions) {
  // 99:99 would fail the time format, so its passing shows that the window rule looks at `ir`
  // conditions alone.
  const std::string rsi =
      R"({"indicator":"rsi","params":{"ir_start":"99:99"},"condition":"above"})";
  // Params that are null or an array act as if no keys were given. For price sources, `high` and
  // `low` pass, and a refused value is printed as JSON, so text is quoted and numbers are not.
  // `price_source` is judged before `sell_price_source`, even when the JSON lists them the other
  // way round.
  expect_cases({
      {indicator_filters({rsi}), ""},
      {indicator_filters({ir_condition(R"({"ir_start":"08:45","ir_end":"09:00"})")}), ""},
      // A missing or non-text start is 09:00.
      {indicator_filters({ir_condition(R"({"ir_end":"08:30"})")}),
       "IR フィルターの時間帯（09:00〜08:30）は、終わりを始まりより後にしてください。"},
      {indicator_filters({ir_condition(R"({"ir_start":900,"ir_end":"08:30"})")}),
       "IR フィルターの時間帯（09:00〜08:30）は、終わりを始まりより後にしてください。"},
      {indicator_filters({ir_condition("null")}), ""},
      {indicator_filters({ir_condition(R"(["16:00","16:20"])")}), ""},
      // In list order: the second IR condition is the first to fail.
      {indicator_filters({ir_condition("{}"),
                          ir_condition(R"({"ir_start":"16:00","ir_end":"16:20"})"),
                          ir_condition(R"({"ir_start":"x"})")}),
       "IR フィルターの時間帯（16:00〜16:20）" + kTradingHours},
      {indicator_filters({ir_condition(R"({"price_source":"high","sell_price_source":"low"})")}),
       ""},
      {indicator_filters({ir_condition(R"({"price_source":"close"})")}),
       "IR フィルターの価格の指定が不正です（price_source: \"close\"）。"},
      {indicator_filters({ir_condition(R"({"price_source":"low","sell_price_source":1})")}),
       "IR フィルターの価格の指定が不正です（sell_price_source: 1）。"},
      {indicator_filters({ir_condition(R"({"sell_price_source":"High","price_source":2.5})")}),
       "IR フィルターの価格の指定が不正です（price_source: 2.5）。"},
      // The window of every IR condition is checked before any price source.
      {indicator_filters({ir_condition(R"({"price_source":"close"})"),
                          ir_condition(R"({"ir_start":"16:00","ir_end":"16:20"})")}),
       "IR フィルターの時間帯（16:00〜16:20）" + kTradingHours},
  });
}

// For entry 17 the precision flags may be absent or true but not false. A stop offset of 0 is
// refused as well, so giving the value is enough, whatever its size. The split-trade row has the
// one rule that two units need, so its own rules are met. The last row breaks two rules and the
// execution method is reported.
TEST(ValidateBacktestParams, TradeJournalVerification) {
  expect_cases({
      {R"("entry_signal":17)", ""},
      {R"("entry_signal":17,"entry_execution":1,"intrabar_precision":true,"use_1s_bar":true,"use_reverse_signal":false)",
       ""},
      {R"("entry_signal":17,"entry_execution":2)",
       "売買記録で検証する場合、約定方式は即仕掛けのみです。"},
      {R"("entry_signal":17,"intrabar_precision":false)",
       "売買記録では1分足・1秒足の精度をオフにできません。"},
      {R"("entry_signal":17,"use_1s_bar":false)",
       "売買記録では1分足・1秒足の精度をオフにできません。"},
      {R"("entry_signal":17,"signal_bar_stop_offset":0)",
       "売買記録ではシグナル足基準の損切りは使えません。"},
      {R"("entry_signal":17,"multi_unit":{"num_units":2,"unit_rules":[{}]})",
       "売買記録では分割売買は使えません。"},
      {R"("entry_signal":17,"use_reverse_signal":true)", "売買記録では反転返済は使えません。"},
      {R"("entry_signal":17,"entry_execution":3,"use_reverse_signal":true)",
       "売買記録で検証する場合、約定方式は即仕掛けのみです。"},
  });
}

// N units need N - 1 rules: four units pass with three, and three units with three rules are
// refused. The range is judged before the rule count, so five units with a matching four rules
// still get the range message. The largest unsigned 64-bit value must be printed intact, without
// wrapping or turning negative.
TEST(ValidateBacktestParams, MultiUnit) {
  expect_cases({
      {R"("multi_unit":{"num_units":1})", ""},
      {R"("multi_unit":{"num_units":4,"unit_rules":[{},{},{"stop_loss":50}]})", ""},
      {R"("multi_unit":{"num_units":0})", "分割売買のユニット数は 1〜4 で指定してください: 0"},
      {R"("multi_unit":{"num_units":5,"unit_rules":[{},{},{},{}]})",
       "分割売買のユニット数は 1〜4 で指定してください: 5"},
      {R"("multi_unit":{"num_units":18446744073709551615})",
       "分割売買のユニット数は 1〜4 で指定してください: 18446744073709551615"},
      {R"("multi_unit":{"num_units":3,"unit_rules":[{},{},{}]})",
       "分割売買のユニット別決済ルール数が不正です。ユニット数 3 に対して 2 件必要ですが 3 "
       "件です。"},
      {R"("multi_unit":{"num_units":2})",
       "分割売買のユニット別決済ルール数が不正です。ユニット数 2 に対して 1 件必要ですが 0 "
       "件です。"},
  });
}

// Once groups are given, every filter must belong to exactly one. Positions count from 0 while
// group numbers in messages count from 1, so with two indicators position 2 is the first that does
// not exist. Both `logic` and `engine_mode` are case-sensitive: `AND` is refused, and `RT` does
// not trigger the `rt` restriction.
TEST(ValidateBacktestParams, FilterGroups) {
  const std::string two_indicators =
      indicator_filters({R"({"indicator":"rsi","params":{},"condition":"above"})",
                         R"({"indicator":"sma","params":{},"condition":"below"})"});
  const std::string one_candle = R"("candle_filters":[{"bars_ago":1,"bullish":true}])";
  expect_cases({
      {two_indicators + "," + one_candle +
           R"(,"filter_groups":[{"logic":"and","indicators":[0,1]},{"logic":"or","candles":[0]}])",
       ""},
      {R"("filter_groups":[])", "フィルターのグループがありますが、フィルターがありません。"},
      {two_indicators + R"(,"filter_groups":[])",
       "どのグループにも入っていないフィルターがあります。"},
      {two_indicators + R"(,"filter_groups":[{"logic":"AND","indicators":[0,1]}])",
       "フィルターのグループ 1 の結合が不正です（AND）。"},
      {two_indicators + R"(,"filter_groups":[{"logic":"and","indicators":[2]}])",
       "フィルターのグループ 1 の指標の位置 2 がありません。"},
      {two_indicators + "," + one_candle +
           R"(,"filter_groups":[{"logic":"and","indicators":[0,1],"candles":[0]},{"logic":"and","candles":[0]}])",
       "ローソク足のフィルター 0 が 2 つのグループに入っています。"},
      {two_indicators +
           R"(,"engine_mode":"rt","filter_groups":[{"logic":"and","indicators":[0,1]}])",
       "フィルターのグループは engine_mode=rt では使えません。"},
      {two_indicators +
           R"(,"engine_mode":"RT","filter_groups":[{"logic":"and","indicators":[0,1]}])",
       ""},
      {two_indicators +
           R"(,"candle_filter":{"bars_ago":1},"filter_groups":[{"logic":"and","indicators":[0,1]}])",
       "フィルターのグループは candle_filters で指定してください（candle_filter は使えません）。"},
      // An OR card may mix the kinds except for the indicator signal.
      {two_indicators + "," + one_candle +
           R"(,"filter_groups":[{"logic":"or","indicators":[0,1],"candles":[0]}])",
       ""},
      {R"("entry_signal":4,)" + two_indicators + "," + one_candle +
           R"(,"filter_groups":[{"logic":"or","indicators":[0,1],"candles":[0]}])",
       "インジケーターカスタム条件では、OR のグループ 1 "
       "に指標とローソク足を一緒に入れられません。"},
      {R"("entry_signal":4,)" + two_indicators + "," + one_candle +
           R"(,"filter_groups":[{"logic":"and","indicators":[0,1],"candles":[0]}])",
       ""},
  });
}

// An offset of 0 is looked for in both the list and the single filter, so a valid list does not
// excuse a zero in the other. Entry 4 permits it in both places.
TEST(ValidateBacktestParams, SignalBarCandleOnlyForIndicatorSignal) {
  // This local hides the `message` function for the rest of the test, so the requests go through
  // `expect_cases` instead.
  const std::string message =
      "ローソク足の 0本前（シグナル足）は、インジケーターカスタム条件のときだけ使えます。";
  expect_cases({
      {R"("candle_filters":[{"bars_ago":1},{"bars_ago":0}])", message},
      {R"("candle_filters":[{"bars_ago":2}],"candle_filter":{"bars_ago":0})", message},
      {R"("entry_signal":6,"candle_filter":{"bars_ago":0})", message},
      {R"("entry_signal":4,"candle_filter":{"bars_ago":0},"candle_filters":[{"bars_ago":0}])", ""},
      {R"("candle_filters":[{"bars_ago":1}],"candle_filter":{"bars_ago":3})", ""},
  });
  EXPECT_EQ(bt::validate_candle_bars_ago(read(R"("candle_filters":[{"bars_ago":0}])")).error(),
            message);
  EXPECT_TRUE(bt::validate_candle_bars_ago(read()).has_value());
}

// With entry 4, leaving the filters out passes but giving an empty list does not; other entries
// accept the empty list.
TEST(ValidateBacktestParams, IndicatorSignalConditions) {
  // Higher is relative to the 5-minute bars that `body` supplies: 60 is above them, while 5 is the
  // same timeframe and stays allowed under `rt`.
  const std::string higher =
      R"({"indicator":"rsi","params":{},"condition":"above","timeframe":60})";
  const std::string same = R"({"indicator":"rsi","params":{},"condition":"above","timeframe":5})";
  const std::string plain = R"({"indicator":"rsi","params":{},"condition":"above"})";
  expect_cases({
      {R"("entry_signal":4)", ""},
      {R"("entry_signal":4,)" + indicator_filters({}),
       "インジケーターカスタム条件には、指標の条件が 1 つ以上要ります。"},
      {indicator_filters({}), ""},
      {R"("entry_signal":4,"engine_mode":"rt",)" + indicator_filters({plain, higher}),
       "インジケーターカスタム条件の上位足のカードは engine_mode=rt では使えません。"},
      {R"("entry_signal":4,"engine_mode":"rt",)" + indicator_filters({plain, same}), ""},
      {R"("entry_signal":4,)" + indicator_filters({higher}), ""},
      {R"("entry_signal":1,"engine_mode":"rt",)" + indicator_filters({higher}), ""},
  });
}

// The ticks are set on the parsed request because JSON numbers cannot express NaN or infinity.
TEST(ValidateBacktestParams, MintickMustBePositiveAndFinite) {
  const std::string refused = "呼値の単位（mintick）は 0 より大きい数にしてください。";
  bt::BacktestRequest request = read();
  // NaN compares false with everything, so a rule that refused only `tick <= 0` would let it
  // through; infinity needs its own test too.
  for (double tick :
       {0.0, -0.0, -5.0, std::numeric_limits<double>::quiet_NaN(),
        std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    request.mintick = tick;
    EXPECT_EQ(message(request), refused) << tick;
  }
  // The smallest positive double passes, so there is no lower limit other than zero.
  for (double tick : {0.5, 5.0, std::numeric_limits<double>::denorm_min()}) {
    request.mintick = tick;
    EXPECT_EQ(message(request), "") << tick;
  }
  // As read from JSON, too: a zero tick reads and is refused here.
  auto zero = json::from_text<bt::BacktestRequest>(
      R"({"hl_band_length":20,"target_profit":300,"mintick":0,"timeframe_minutes":5})");
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(message(*zero), refused);
}

// Both the mode and the tick are bad here, and the mode is reported. Period dates come later
// still, as the last row of the dates test shows.
TEST(ValidateBacktestParams, MintickComesAfterTheOtherRules) {
  bt::BacktestRequest request = read(R"("reverse_signal_mode":"x")");
  request.mintick = 0;
  EXPECT_EQ(message(request),
            "反転返済の判定モードが不正です: \"x\"（signal_only / technical_filtered）");
}

// ---------------------------------------------------------------------------
// US-holiday coverage

ct::DateTime utc(int32_t year, uint32_t month, uint32_t day, uint32_t hour = 0) {
  return ct::DateTime{ct::Date{year, month, day}, hour, 0, 0};
}

// `first` and `last` are the UTC times of the first and last bar; nullopt means there is none.
std::string coverage(const bt::BacktestRequest& request, std::optional<ct::DateTime> first,
                     std::optional<ct::DateTime> last) {
  auto result = bt::check_us_holiday_coverage(request, first, last);
  return result ? std::string() : result.error().message;
}

const std::string kUsFilter = R"("us_holiday_filter":{"mode":"exclude","parts":["night"]})";
// The leading year is that of the period's own start, or of its end in the message below, so these
// constants fit only periods that start in 2022 or end in 2027.
const std::string kBefore2023 =
    "2022 年の米国休場日は入っていません。米国休場を使うときは、期間を 2023 年 1 月 1 "
    "日からにしてください。";
const std::string kAfter2026 =
    "2027 年の米国休場日はまだ入っていません。米国休場を使うときは、期間を 2026 年 12 月 31 "
    "日までにしてください。";

// Blank text counts as no date, and a time may follow the date after a space. February 30 has the
// right shape but is refused for not existing. The value is quoted with escapes, so a trailing
// newline appears as a backslash and an n.
TEST(ValidateBacktestParams, PeriodDatesMustBeCalendarDates) {
  const std::string bad = " の日付が読み取れません（YYYY-MM-DD の形で指定してください）: ";
  const std::vector<Case> cases = {
      {R"("start_date":"2025-10-01","end_date":"2025-10-31")", ""},
      {R"("start_date":"2025-10-01 09:00","end_date":null)", ""},
      {R"("start_date":"","end_date":"  ")", ""},
      {R"("start_date":"2025-10-1")", "start_date" + bad + R"("2025-10-1")"},
      {R"("start_date":"20251001")", "start_date" + bad + R"("20251001")"},
      {R"("start_date":"2025-02-30")", "start_date" + bad + R"("2025-02-30")"},
      {R"("start_date":"2025-10-01x")", "start_date" + bad + R"("2025-10-01x")"},
      {R"("start_date":" 2025-10-01")", "start_date" + bad + R"(" 2025-10-01")"},
      {R"("start_date":"2025-10-01","end_date":"2025/10/31")", "end_date" + bad + R"("2025/10/31")"},
      {R"("end_date":"2025-10-31\n")", "end_date" + bad + R"("2025-10-31\n")"},
      // The other rules come first.
      {R"("start_date":"x","mintick":0)", "呼値の単位（mintick）は 0 より大きい数にしてください。"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.extra), c.message) << c.extra;
}

// The period starts at the later of `start_date` and the first bar. With bars from 2022-12-01, a
// start of 2023-01-05 moves it into covered years, while 2021-01-01 leaves it in 2022.
TEST(CheckUsHolidayCoverage, StartDateNarrowsTheBars) {
  const auto first = utc(2022, 12, 1);
  const auto last = utc(2023, 3, 31);
  EXPECT_EQ(coverage(read(kUsFilter + R"(,"start_date":"2023-01-05")"), first, last), "");
  EXPECT_EQ(coverage(read(kUsFilter), first, last), kBefore2023);
  // A start inside the bars' range but still before 2023 names its own year.
  EXPECT_EQ(coverage(read(kUsFilter + R"(,"start_date":"2022-12-20T00:00")"), first, last),
            kBefore2023);
  // A start that does not read is ignored; an earlier one does not widen.
  EXPECT_EQ(coverage(read(kUsFilter + R"(,"start_date":"2023/01/05")"), first, last), kBefore2023);
  EXPECT_EQ(coverage(read(kUsFilter + R"(,"start_date":"2023-1-5")"), first, last), kBefore2023);
  EXPECT_EQ(coverage(read(kUsFilter + R"(,"start_date":"2021-01-01")"), first, last), kBefore2023);
  const std::string from_2019 =
      "2019 年の米国休場日は入っていません。米国休場を使うときは、期間を 2023 年 1 月 1 "
      "日からにしてください。";
  EXPECT_EQ(coverage(read(kUsFilter), utc(2019, 6, 1), utc(2024, 1, 1)), from_2019);
}

// The period ends at the earlier of `end_date` and the last bar. 2026-12-31 is still covered, and
// an end in 2028 leaves the bars' own 2027 in the message.
TEST(CheckUsHolidayCoverage, EndDateNarrowsTheBars) {
  const auto first = utc(2026, 6, 1);
  const auto last = utc(2027, 2, 1);
  EXPECT_EQ(coverage(read(kUsFilter), first, last), kAfter2026);
  EXPECT_EQ(coverage(read(kUsFilter + R"(,"end_date":"2026-12-31")"), first, last), "");
  EXPECT_EQ(coverage(read(kUsFilter + R"(,"end_date":"2028-01-01")"), first, last), kAfter2026);
  // The end is judged before the start.
  EXPECT_EQ(coverage(read(kUsFilter), utc(2020, 1, 1), last), kAfter2026);
}

// Japan is nine hours ahead of UTC, so the year turns at 15:00 UTC on December 31. Each pair of
// cases sits an hour apart across that point: 14:00 is 23:00 of the old year.
TEST(CheckUsHolidayCoverage, BarsAreTakenInJapanTime) {
  // 2022-12-31 15:00 UTC is 2023-01-01 00:00 in Japan.
  EXPECT_EQ(coverage(read(kUsFilter), utc(2022, 12, 31, 15), utc(2023, 2, 1)), "");
  EXPECT_EQ(coverage(read(kUsFilter), utc(2022, 12, 31, 14), utc(2023, 2, 1)), kBefore2023);
  // 2026-12-31 15:00 UTC is already 2027 in Japan.
  EXPECT_EQ(coverage(read(kUsFilter), utc(2026, 1, 5), utc(2026, 12, 31, 14)), "");
  EXPECT_EQ(coverage(read(kUsFilter), utc(2026, 1, 5), utc(2026, 12, 31, 15)), kAfter2026);
}

// Bars from 2020 to 2030 overrun the covered years on both sides, so each pass must come from the
// exemption under test. A timeframe of 1440 minutes is one day.
TEST(CheckUsHolidayCoverage, PassesWithoutFilterDailyBarsMissingBarsOrEmptyPeriod) {
  const auto first = utc(2020, 1, 1);
  const auto last = utc(2030, 1, 1);
  EXPECT_EQ(coverage(read(), first, last), "");
  EXPECT_EQ(coverage(read(kUsFilter + R"(,"timeframe_minutes":1440)"), first, last), "");
  EXPECT_EQ(coverage(read(kUsFilter), std::nullopt, last), "");
  EXPECT_EQ(coverage(read(kUsFilter), first, std::nullopt), "");
  // The dates leave no period between them: nothing to cover.
  EXPECT_EQ(coverage(read(kUsFilter + R"(,"start_date":"2029-06-01","end_date":"2021-01-01")"),
                     first, last),
            "");
}

}  // namespace
