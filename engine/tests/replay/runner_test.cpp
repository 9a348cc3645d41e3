/*
 * Runs ReplayRunner on small in-memory sources of one-second bars and compares its report with the
 * decision log it writes. A runner is built from a strategy, a source and prebuilt data, with or
 * without a log path; run() then consumes the source, and the log gets a start line, one line per
 * fill and a finish line. Setup errors must appear when the runner is built, before a run starts.
 * One test bypasses run() and hands transitions to absorb_transition directly.
 */
#include "zu225_vavivavu/replay/runner.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/replay/jsonl_events.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace json = zu225_vavivavu::platform::json;
namespace ev = zu225_vavivavu::runtime::event;
namespace je = zu225_vavivavu::replay::jsonl_events;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::replay::runner;
using zu225_vavivavu::replay::prebuilt::V2PrebuiltData;
using zu225_vavivavu::testing::TempDir;

// A valid strategy on 5-minute parents with target and stop both at 50. Tests copy it and change
// one field, such as the params or intrabar_precision.
StrategySpec spec() {
  StrategySpec s;
  s.strategy_id = "s1";
  s.revision = 2;
  s.engine_version = "v2-2026.05";
  s.timeframe_minutes = 5;
  s.intrabar_precision = true;
  s.instrument.tick_size = 5;
  json::Object params;
  params.emplace("hl_band_length", 3);
  s.entry.params = json::Value(std::move(params));
  s.exit.target_profit = {true, 50};
  s.exit.stop_loss = {true, 50};
  return s;
}

// A helper that returns a value cannot use ASSERT, so a refused source is recorded as a failure
// and the test goes on with an empty one.
Bars1sSource source_of(std::vector<Bar1s> bars) {
  auto s = Bars1sSource::from_bars(std::move(bars));
  EXPECT_TRUE(s) << (s ? "" : s.error());
  return s ? std::move(*s) : Bars1sSource{};
}

// getline drops the line ends, so the newline that closes the last line adds no empty element and
// the size is the number of events.
std::vector<std::string> lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Gives an empty string when the line is not JSON or has no event_type string, so the caller's
// comparison fails instead of reading a missing value.
std::string event_type(const std::string& line) {
  auto v = json::from_text<json::Value>(line);
  EXPECT_TRUE(v);
  if (!v) return "";
  const json::Value* t = v->find("event_type");
  return t && t->as_string() ? *t->as_string() : "";
}

TEST(ReplayRunner, AnEmptySourceWritesTheStartAndFinishOnly) {
  TempDir dir;
  const auto path = dir.path() / "log.jsonl";
  auto runner = ReplayRunner::make_with_decision_log_path(spec(), source_of({}),
                                                          V2PrebuiltData::empty(), path.string());
  ASSERT_TRUE(runner);
  const auto report = runner->run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->total_seconds_processed, 0u);
  EXPECT_EQ(report->total_minutes_confirmed, 0u);
  EXPECT_EQ(report->total_parent_bars_confirmed, 0u);
  EXPECT_EQ(report->total_commands, 0u);
  // The runner is still alive, so run() itself must have written the log out before returning.
  const auto lines = lines_of(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(event_type(lines[0]), "runner_started");
  EXPECT_EQ(event_type(lines[1]), "runner_finished");
  EXPECT_NE(lines[0].find(R"("strategy_id":"s1","strategy_revision":2,"engine_version":"v2-2026.05")"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("report":{"total_seconds_processed":0,"total_minutes_confirmed":0,)"),
            std::string::npos)
      << lines[1];

  // Without a path: no file, the same report.
  ReplayRunner quiet = ReplayRunner::make(spec(), source_of({}), V2PrebuiltData::empty());
  const auto same = quiet.run();
  ASSERT_TRUE(same);
  // Compared as JSON text, which covers the fields the report serialises and shows that logging
  // does not alter the result.
  EXPECT_EQ(json::to_text(*same), json::to_text(*report));
}

TEST(ReplayRunner, RefusesWhatCannotBeRunBeforeWritingAnything) {
  TempDir dir;
  const auto missing = dir.path() / "no-such-folder" / "log.jsonl";
  auto r = ReplayRunner::make_with_decision_log_path(spec(), source_of({}), V2PrebuiltData::empty(),
                                                     missing.string());
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(display_text(r.error()).rfind("JSONL I/O error: File::create(", 0), 0u)
      << display_text(r.error());

  const auto path = dir.path() / "log.jsonl";
  StrategySpec bad = spec();
  // Null in place of the params object makes the conversion of the strategy fail.
  bad.entry.params = json::Value(nullptr);
  auto converted = ReplayRunner::from_strategy_1m_1s_with_decision_log_path(
      bad, synthetic::minute_bars({}), std::nullopt, {}, path.string());
  ASSERT_FALSE(converted);
  EXPECT_TRUE(std::holds_alternative<ConversionFailed>(converted.error()));
  // The conversion must come before the log is opened; in the other order a refused strategy would
  // leave an empty file behind, or wipe an earlier log at this path.
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ReplayRunner, AnUnknownStageEndsTheRun) {
  TempDir dir;
  auto runner = ReplayRunner::make_with_decision_log_path(
      spec(), source_of({}), V2PrebuiltData::empty(), (dir.path() / "log.jsonl").string());
  ASSERT_TRUE(runner);
  ev::StateTransition t;
  // The stage "x" is neither entry_filled nor exit_filled, so it has no event to be turned into
  // and the call returns an error.
  t.decision_logs.push_back(ev::DecisionLog{"s1", "x", "m", json::Value(json::Object{}), 0});
  const auto r = runner->absorb_transition(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(display_text(r.error()),
            "JSONL schema error (stage=x): unknown DecisionLog stage; only entry_filled / "
            "exit_filled are supported in P3-6-B");
  ev::StateTransition asks;
  // A request to exit is refused as a command, and the error carries the command's name.
  asks.commands.push_back(zu225_vavivavu::runtime::order::RequestExit{});
  EXPECT_EQ(runner->absorb_transition(asks).error(), ReplayError(UnexpectedCommand{"RequestExit"}));
}

TEST(ReplayRunner, CountsEveryMinuteClosed) {
  // 300 minutes from 09:00, two seconds each.
  std::vector<Bar1s> seconds;
  for (int64_t m = 0; m < 300; ++m) {
    const int64_t minute = 9 * 60 + m;
    for (int64_t s = 0; s < 2; ++s) {
      Bar1s b;
      // Builds a YYYYMMDDhhmmss number. For m = 61 the minute of the day is 601, so 10 * 10000 + 1
      // * 100 gives 10:01:00, that is 20241106100100.
      b.datetime_i = 20241106000000 + (minute / 60) * 10000 + (minute % 60) * 100 + s;
      // A constant price never breaks out of a band, hence the zero entries expected below.
      b.open = b.high = b.low = b.close = 38000;
      seconds.push_back(b);
    }
  }
  ReplayRunner runner = ReplayRunner::make(spec(), source_of(seconds), V2PrebuiltData::empty());
  const auto report = runner.run();
  ASSERT_TRUE(report) << display_text(report.error());
  EXPECT_EQ(report->total_seconds_processed, 600u);
  // No later bar follows minute 300, so the count is complete only if the end of the data closes
  // the last minute. The same holds for the last parent: 300 / 5 = 60.
  EXPECT_EQ(report->total_minutes_confirmed, 300u);
  EXPECT_EQ(report->total_parent_bars_confirmed, 60u);
  EXPECT_EQ(report->total_entries, 0u);
}

TEST(ReplayRunner, ADayOfSecondsTradesAndLogsEveryFill) {
  synthetic::Options o;
  o.first = o.last = {2024, 11, 6};
  std::vector<Bar1s> seconds;
  for (const auto& b : synthetic::second_bars(o)) {
    Bar1s s;
    // The synthetic bars carry a civil time, while the source wants a 14-digit number, so the time
    // goes through Unix seconds.
    s.datetime_i = zu225_vavivavu::engine::bars_1s::utc_ts_to_datetime_i14(ct::to_unix_seconds(b.datetime));
    s.open = dec::to_f64_or_zero(b.open);
    s.high = dec::to_f64_or_zero(b.high);
    s.low = dec::to_f64_or_zero(b.low);
    s.close = dec::to_f64_or_zero(b.close);
    seconds.push_back(s);
  }
  for (const bool intrabar : {true, false}) {
    SCOPED_TRACE(intrabar);
    TempDir dir;
    const auto path = dir.path() / "log.jsonl";
    StrategySpec s = spec();
    s.intrabar_precision = intrabar;
    // source_of takes its vector by value, so seconds stays intact for the second round of the
    // loop.
    auto runner = ReplayRunner::make_with_decision_log_path(s, source_of(seconds),
                                                            V2PrebuiltData::empty(), path.string());
    ASSERT_TRUE(runner);
    const auto report = runner->run();
    ASSERT_TRUE(report) << display_text(report.error());
    // Without at least one entry the checks below would hold trivially, with zero exits and a log
    // of two lines.
    EXPECT_GT(report->total_entries, 0u);
    // One unit: every entry exits, at the latest at the end of the data.
    EXPECT_EQ(report->total_exits, report->total_entries);
    EXPECT_FALSE(runner->state().active_position);
    const auto lines = lines_of(path);
    // The 2 stands for the start and finish lines; each entry and each exit adds exactly one.
    ASSERT_EQ(lines.size(), 2 + report->total_entries + report->total_exits);
    // Skips the first and last line, which are checked after the loop.
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
      const std::string type = event_type(lines[i]);
      if (type == "entry_filled") {
        // Reading the line back into its typed event checks the fields' names and types, beyond
        // the event_type string.
        EXPECT_TRUE(json::from_text<je::EntryFilledEvent>(lines[i])) << lines[i];
      } else {
        EXPECT_EQ(type, "exit_filled");
        EXPECT_TRUE(json::from_text<je::ExitFilledEvent>(lines[i])) << lines[i];
      }
    }
    EXPECT_EQ(event_type(lines.front()), "runner_started");
    EXPECT_EQ(event_type(lines.back()), "runner_finished");
  }
}

}  // namespace
