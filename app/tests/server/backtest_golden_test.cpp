// Answers of the backtest endpoint at timeframe 1, with the real engine, kept
// as golden texts: whatever form the columns it hands the run take, every
// answer of the table must stay byte-identical.

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../../../engine/tests/engine/backtest_v2/golden.hpp"
#include "../local_state_fixture.hpp"
#include "await_reply.hpp"
#include "data_loader/sessions.hpp"
#include "server/backtest_api.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace kovalin::server {
namespace {

namespace golden = zu225_vavivavu::engine::backtest_v2::golden;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

constexpr const char* kFile = "tests/server/golden/backtest_answers.txt.gz";

// Wraps condition objects that are already JSON text, joined by commas, into one member. No outer
// braces are added, so the result can only stand inside a request object.
std::string filters(const std::string& conditions) {
  return R"("indicator_filters":{"conditions":[)" + conditions + R"(],"logic":"and"})";
}

// `extra` holds request members with no leading comma and no braces; the test adds both. An empty
// `extra` sends the base request alone.
struct Case {
  std::string name;
  std::string extra;
};

std::vector<Case> cases() {
  const std::string sma =
      R"({"indicator":"sma","params":{"period1":50},"condition":"price_above"})";
  const std::string rsi =
      R"({"indicator":"rsi","params":{"period1":14},"condition":"above_value","threshold":50})";
  return {
      {"plain", ""},
      {"chart", R"("include_chart":true)"},
      {"no_trade_details", R"("include_trades":false)"},
      {"no_intrabar_chart", R"("intrabar_precision":false,"include_chart":true)"},
      {"filters_chart", R"("include_chart":true,)" + filters(sma + "," + rsi)},
      {"ir_chart", R"("entry_signal":3,"include_chart":true)"},
      {"candle_break", R"("entry_signal":6,"use_reverse_signal":true)"},
      {"multi_unit",
       R"("multi_unit":{"num_units":3,"unit_rules":[{"target_profit":600},)"
       R"({"stop_loss":150,"session_exit_night":true}]})"},
      {"session_and_time_rules",
       R"("session_exit_day":true,"session_exit_night":true,"entry_time_filter_mode":"only",)"
       R"("entry_time_filters":[{"from":"09:00","to":"10:30"},{"from":"21:00","to":"23:00"}])"},
      {"debug", R"("debug":true,)" + filters(sma)},
  };
}

TEST(BacktestGolden, AnswersAtTimeframeOneStayByteIdentical) {
  zu225_vavivavu::testing::TempDir dir;
  local_state::LocalAppState state = local_state::testing::make_state(dir.path());
  std::vector<OhlcBar> bars = synthetic::minute_bars({{2024, 3, 4}, {2024, 3, 15}, 7});
  // The boundaries must be computed before the next statement moves `bars` into the cache;
  // afterwards the vector no longer holds them.
  state.sessions->value =
      std::make_shared<const SessionList>(data_loader::compute_session_boundaries(bars));
  state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(std::move(bars)));

  golden::Results results;
  for (const Case& c : cases()) {
    // The bars run from 2024-03-04 to 2024-03-15, so the tested range of 11 to 13 March has a week
    // of earlier bars before it and further bars behind it.
    std::string text =
        R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
        R"("timeframe_minutes":1,"start_date":"2024-03-11","end_date":"2024-03-13")";
    // The comma goes in only with `extra`, since `,}` at the end would not be valid JSON.
    if (!c.extra.empty()) text += "," + c.extra;
    text += "}";
    auto request = json::from_text<BacktestRequest>(text);
    ASSERT_TRUE(request) << c.name << ": " << text;
    ::testing::internal::CaptureStderr();
    // Whatever the handler writes to stderr is captured and dropped. The capture has to end before
    // the next ASSERT, which returns from the test when it fails and would leave the capture open.
    const Response r = await(run_backtest_handler(state, *request));
    ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(r.status, 200) << c.name << ": " << r.body;
    // Keeps a run without trades from becoming a golden text that proves little. Only the exact
    // text of an empty array fails, so an answer with no such member passes.
    EXPECT_EQ(r.body.find(R"("trades":[])"), std::string::npos) << c.name << " has no trades";
    results.emplace_back(c.name, r.body);
  }
  // Compared once, after all cases have run; a failed ASSERT in the loop returns before this
  // point.
  golden::check(kFile, results);
}

}  // namespace
}  // namespace kovalin::server
