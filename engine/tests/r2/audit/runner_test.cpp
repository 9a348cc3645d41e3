#include "zu225_vavivavu/r2/audit/runner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/r2/audit/trade_diff.hpp"
#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"
#include "zu225_vavivavu/testing/bars_1s_image.hpp"
#include "zu225_vavivavu/testing/session_rows.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace sj = zu225_vavivavu::models::strategy_json;
namespace synthetic_bars = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::r2::audit::runner;
using zu225_vavivavu::r2::audit::report::PresetResult;
using zu225_vavivavu::r2::audit::report::ScenarioReport;

// One synthetic trading day: its seconds, the minutes folded from them and
// their session rows, the same market for both engines.
struct Market {
  std::vector<Bar1s> seconds;
  std::vector<OhlcBar> minutes;
  std::vector<SessionBoundaryRow> sessions;
};

Market market_of(unsigned first_day, unsigned last_day) {
  synthetic_bars::Options options;
  options.first = {2024, 11, first_day};
  options.last = {2024, 11, last_day};
  options.seed = 7;
  const std::vector<OhlcBar> utc_seconds = synthetic_bars::second_bars(options);
  const Bars1sSource source = zu225_vavivavu::testing::bars_1s_image::source_of(utc_seconds, 1);
  Market m;
  for (uint64_t i = 0; i < source.count; ++i) m.seconds.push_back(source.read_bar(i));
  m.minutes = zu225_vavivavu::r2::live::r4_live_driver::aggregate_1s_to_1m(m.seconds);
  m.sessions = zu225_vavivavu::testing::session_rows::sessions_of(m.minutes);
  return m;
}

const Market& one_day() {
  static const Market market = market_of(5, 5);
  return market;
}

AuditData day_data() {
  const Market& m = one_day();
  return {m.minutes, m.seconds, m.sessions, true};
}

const AuditRange kRange{"1d", "2024-11-05", "2024-11-05"};

TEST(AuditRunnerTest, SpecHash) {
  EXPECT_EQ(spec_hash(""), "siphash64:30406ea523c53def");
  EXPECT_EQ(spec_hash("abc"), "siphash64:ef09e0f4895a251d");
  // Longer than one word: pins the word loop, which was checked against the
  // published SipHash-2-4 vector of 15 bytes with the rounds changed.
  EXPECT_EQ(spec_hash(R"({"schema_version":"1.0.0"})"), "siphash64:c391cb1f076d8dd8");
  // Lengths around the 8-byte block, each hashed twice.
  std::set<std::string> seen;
  for (const std::string text :
       {"1234567", "12345678", "123456789", "1234567812345678", "{\"a\":1}", "{\"a\":2}"}) {
    const std::string h = spec_hash(text);
    EXPECT_EQ(h, spec_hash(text));
    EXPECT_EQ(h.size(), 26u);
    EXPECT_TRUE(seen.insert(h).second) << text;
  }
}

TEST(AuditRunnerTest, FailResult) {
  const PresetResult none = fail_result("L", "ir_breakout", 3, "siphash64:h", {});
  EXPECT_EQ(none.status, "FAIL");
  EXPECT_EQ(none.unexpected_count, 1u);
  EXPECT_FALSE(none.r4_subset_of_zenken);
  EXPECT_TRUE(none.first_unexpected_examples.empty());

  const PresetResult two = fail_result("L", "ir_breakout", 3, "siphash64:h", {"a", "b"});
  EXPECT_EQ(two.unexpected_count, 2u);
  EXPECT_EQ(two.preset_label, "L");
  EXPECT_EQ(two.family, "ir_breakout");
  EXPECT_EQ(two.entry_signal, 3);
  EXPECT_EQ(two.strategy_hash, "siphash64:h");
  EXPECT_EQ(two.counts, zu225_vavivavu::r2::audit::report::PresetCounts{});
  EXPECT_EQ(two.known_diff_counts, zu225_vavivavu::r2::audit::report::KnownDiffCounts{});
  EXPECT_EQ(two.first_unexpected_examples, (std::vector<std::string>{"a", "b"}));
}

TEST(AuditRunnerTest, EmptyPresetListPasses) {
  const ScenarioReport r = run_suite_audit({}, "family", Anchor::Zenken, {}, kRange, 20);
  EXPECT_EQ(r.schema_version, "r4-audit-1");
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.scenario, "family");
  EXPECT_EQ(r.period, "1d");
  EXPECT_EQ(r.from, "2024-11-05");
  EXPECT_EQ(r.data_source, "real_1s");
  EXPECT_EQ(r.anchor, "zenken");
  EXPECT_EQ(r.total_unexpected + r.preset_count + r.pass_count + r.fail_count, 0u);
  EXPECT_TRUE(r.examples.empty());
  EXPECT_FALSE(r.truncated);
  EXPECT_EQ(r.examples_capped_at, 20u);
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_FALSE(r.gate_coverage || r.timeout_info || r.slowest_presets);
}

TEST(AuditRunnerTest, UnreadableDocumentFailsItsPresetOnly) {
  const std::vector<SuitePreset> presets{
      {"broken", "hlband_breakout", 1, "{not json"},
      {"not a document", "hlband_breakout", 1, "[]"},
  };
  struct Case {
    uint64_t cap;
    size_t example_lines;
    bool truncated;
  };
  for (const Case c : {Case{20, 2, false}, Case{1, 1, true}, Case{0, 0, true}}) {
    SCOPED_TRACE(c.cap);
    const ScenarioReport r =
        run_suite_audit(presets, "exit", Anchor::Projection, day_data(), kRange, c.cap);
    EXPECT_EQ(r.status, "FAIL");
    EXPECT_EQ(r.anchor, "projection");
    EXPECT_EQ(r.data_source, "synthetic_1s");
    EXPECT_EQ(r.total_unexpected, 2u);
    EXPECT_EQ(r.preset_count, 2u);
    EXPECT_EQ(r.fail_count, 2u);
    EXPECT_EQ(r.examples.size(), c.example_lines);
    EXPECT_EQ(r.truncated, c.truncated);
    ASSERT_EQ(r.preset_results.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      const PresetResult& p = r.preset_results[i];
      EXPECT_EQ(p.status, "FAIL");
      EXPECT_EQ(p.unexpected_count, 1u);
      EXPECT_FALSE(p.r4_subset_of_zenken);
      EXPECT_EQ(p.strategy_hash, spec_hash(presets[i].spec_json));
      ASSERT_EQ(p.first_unexpected_examples.size(), 1u);
      EXPECT_TRUE(p.first_unexpected_examples[0].starts_with("spec parse error: "))
          << p.first_unexpected_examples[0];
    }
    if (c.example_lines > 0) {
      EXPECT_EQ(r.examples[0], "[broken] " + r.preset_results[0].first_unexpected_examples[0]);
    }
  }
}

TEST(AuditRunnerTest, FamilyTheTickDriverRefusesFailsItsPreset) {
  json::Value doc = *json::parse(family_suite()[0].spec_json);
  json::Object& entry = *(*doc.as_object())["entry"].as_object();
  entry["signal"] = json::Value("hlband_pullback");
  entry["pullback"] = *json::parse(R"({"confirm_bars":3,"offset":0.0})");
  const std::vector<SuitePreset> presets{
      {"HL return", "hlband_pullback", 11, json::to_text(doc)},
      family_suite()[0],
  };
  ASSERT_TRUE(sj::read_strategy_spec(presets[0].spec_json).has_value());
  const ScenarioReport r =
      run_suite_audit(presets, "family", Anchor::Zenken, day_data(), kRange, 20);
  ASSERT_EQ(r.preset_results.size(), 2u);
  const PresetResult& refused = r.preset_results[0];
  ASSERT_EQ(refused.first_unexpected_examples.size(), 1u);
  EXPECT_TRUE(refused.first_unexpected_examples[0].starts_with("R4LiveDriver error: "))
      << refused.first_unexpected_examples[0];
  EXPECT_EQ(refused.unexpected_count, 1u);
  EXPECT_EQ(r.examples.front(), "[HL return] " + refused.first_unexpected_examples[0]);
  // The next preset still runs.
  EXPECT_GT(r.preset_results[1].counts.r4, 0u);
}

TEST(AuditRunnerTest, EachPresetThatFailsToRunCarriesItsKind) {
  json::Value refused_doc = *json::parse(family_suite()[0].spec_json);
  json::Object& entry = *(*refused_doc.as_object())["entry"].as_object();
  entry["signal"] = json::Value("hlband_pullback");
  entry["pullback"] = *json::parse(R"({"confirm_bars":3,"offset":0.0})");
  struct Case {
    SuitePreset preset;
    RunFailure kind;
  };
  // The kind follows the failing step, not the text: the good preset's label
  // reads like a failure.
  const Case cases[] = {
      {{"broken", "hlband_breakout", 1, "{not json"}, RunFailure::SpecParse},
      {{"HL return", "hlband_pullback", 11, json::to_text(refused_doc)}, RunFailure::TickDriver},
      {family_suite()[1], RunFailure::BacktestAnchor},
      {{"V2 anchor error: ", "hlband_breakout", 1, family_suite()[0].spec_json}, RunFailure::None},
  };
  std::vector<SuitePreset> presets;
  for (const Case& c : cases) presets.push_back(c.preset);
  const SuiteRun run = run_suite(presets, "family", Anchor::Zenken, day_data(), kRange, 20);
  ASSERT_EQ(run.failures.size(), std::size(cases));
  ASSERT_EQ(run.report.preset_results.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].preset.label);
    EXPECT_EQ(run.failures[i], cases[i].kind);
    const PresetResult& r = run.report.preset_results[i];
    if (cases[i].kind == RunFailure::None) {
      EXPECT_GT(r.counts.r4, 0u);
      continue;
    }
    ASSERT_EQ(r.first_unexpected_examples.size(), 1u);
    EXPECT_TRUE(r.first_unexpected_examples[0].starts_with(run_failure_prefix(cases[i].kind)))
        << r.first_unexpected_examples[0];
  }
  // run_suite_audit() is the same run without the kinds; only the elapsed
  // time may differ.
  ScenarioReport plain = run_suite_audit(presets, "family", Anchor::Zenken, day_data(), kRange, 20);
  ScenarioReport with_kinds = run.report;
  plain.elapsed_ms = with_kinds.elapsed_ms = 0;
  EXPECT_EQ(with_kinds, plain);
}

TEST(AuditRunnerTest, UnknownScenario) {
  const auto r = run_scenario_audit("foo", day_data(), kRange, 20);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "未対応 scenario: foo(family | filter | exit のみ)");
}

TEST(AuditRunnerTest, FixedSuitesAreReadableDocuments) {
  struct Case {
    const char* name;
    std::vector<SuitePreset> presets;
    size_t size;
  };
  const Case cases[] = {
      {"exit", exit_suite(), 10}, {"family", family_suite(), 6}, {"filter", filter_suite(), 15}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.presets.size(), c.size);
    std::set<std::string> labels;
    for (const SuitePreset& p : c.presets) {
      SCOPED_TRACE(p.label);
      EXPECT_TRUE(labels.insert(p.label).second);
      const auto spec = sj::read_strategy_spec(p.spec_json);
      ASSERT_TRUE(spec.has_value()) << spec.error().text();
      EXPECT_EQ(json::to_text(spec->entry.signal), "\"" + p.family + "\"");
      EXPECT_EQ(spec->timeframe_minutes, 5u);
      EXPECT_TRUE(spec->to_backtest_request().has_value());
    }
  }
}

TEST(AuditRunnerTest, FixedSuiteRows) {
  const std::vector<SuitePreset> family = family_suite();
  const std::vector<std::pair<std::string, int>> numbers = {
      {"HL band break", 1}, {"PB break", 3},  {"IR break", 5},
      {"candle break", 6},  {"PB return", 15}, {"IR return", 13}};
  ASSERT_EQ(family.size(), numbers.size());
  for (size_t i = 0; i < family.size(); ++i) {
    EXPECT_EQ(family[i].label, numbers[i].first);
    EXPECT_EQ(family[i].entry_signal, numbers[i].second) << family[i].label;
  }

  const auto doc = [](const std::vector<SuitePreset>& suite, std::string_view label) {
    for (const SuitePreset& p : suite) {
      if (p.label == label) return *json::parse(p.spec_json);
    }
    ADD_FAILURE() << "no preset " << label;
    return json::Value();
  };
  const auto at = [](const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* cur = &v;
    for (std::string_view key : path) {
      cur = cur->find(key);
      if (cur == nullptr) return std::string("<absent>");
    }
    return json::to_text(*cur);
  };
  const std::vector<SuitePreset> exits = exit_suite();
  const json::Value trailing = doc(exits, "exit trailing");
  EXPECT_EQ(at(trailing, {"exit", "target_profit"}), R"({"enabled":true,"value":600.0})");
  EXPECT_EQ(at(trailing, {"exit", "stop_loss", "enabled"}), "false");
  EXPECT_EQ(at(trailing, {"exit", "signal_bar_stop"}), R"({"enabled":true,"offset":10.0})");
  EXPECT_EQ(at(trailing, {"exit", "trailing"}),
            R"({"enabled":true,"offset":100.0,"start":200.0})");
  const json::Value next_open = doc(exits, "exit session next_open");
  EXPECT_EQ(at(next_open, {"exit", "session_exit"}),
            R"({"condition_type":"below","condition_value1":1000000.0,"condition_value2":0.0,)"
            R"("conditional":true,"day":true,"execution":"next_session_open",)"
            R"("judge_timing":"session_end","night":true})");
  const json::Value data_end = doc(exits, "exit data_end (session simple)");
  EXPECT_EQ(at(data_end, {"entry", "use_reverse_signal"}), "false");
  EXPECT_EQ(at(data_end, {"exit", "target_profit", "enabled"}), "false");
  EXPECT_EQ(at(data_end, {"exit", "session_exit", "night"}), "false");
  EXPECT_EQ(at(doc(exits, "exit time_of_day"), {"exit", "time_of_day_exit"}), "\"11:00\"");
  EXPECT_EQ(at(doc(exits, "exit time_expire"), {"exit", "time_expire_bars"}), "5");

  const std::vector<SuitePreset> filters = filter_suite();
  EXPECT_EQ(at(doc(filters, "filter MTF PB trend"), {"filters", "indicator_filters"}),
            R"({"conditions":[{"condition":"line4_above_value","cross_from":null,)"
            R"("cross_lookback":null,"cross_within":null,"direction_aware":true,)"
            R"("indicator":"pb_trend","params":{"period1":3},"sell_condition":null,)"
            R"("threshold":0.5,"threshold2":null,"timeframe":15}],"logic":"and"})");
  EXPECT_EQ(at(doc(filters, "filter VWAP"),
               {"filters", "indicator_filters", "conditions"}),
            R"([{"condition":"above_value","cross_from":null,"cross_lookback":null,)"
            R"("cross_within":null,"direction_aware":false,"indicator":"vwap",)"
            R"("params":{"vwap_reset":"session"},"sell_condition":null,"threshold":28000.0,)"
            R"("threshold2":null,"timeframe":null}])");
}

// Both engines over one synthetic day. The engines' agreement is what the
// audit measures, so the checks hold whatever it finds.
void expect_consistent(const ScenarioReport& r, Anchor anchor) {
  uint64_t unexpected = 0;
  uint64_t passed = 0;
  for (const PresetResult& p : r.preset_results) {
    SCOPED_TRACE(p.preset_label);
    unexpected += p.unexpected_count;
    passed += p.unexpected_count == 0 ? 1 : 0;
    EXPECT_EQ(p.status, p.unexpected_count == 0 ? "PASS" : "FAIL");
    EXPECT_LE(p.first_unexpected_examples.size(), r.examples_capped_at);
    EXPECT_EQ(p.known_diff_counts.projection_collapse, p.counts.zenken_only_collapse);
    if (p.first_unexpected_examples.size() == 1 &&
        p.first_unexpected_examples[0].starts_with("V2 anchor error: ")) {
      continue;
    }
    EXPECT_EQ(p.r4_subset_of_zenken, p.counts.r4_only == 0);
    EXPECT_EQ(p.known_diff_counts.projection_whitelist,
              anchor == Anchor::Projection ? p.counts.r4_only : 0);
    if (anchor == Anchor::Zenken) {
      EXPECT_EQ(p.counts.matched + p.counts.r4_only, p.counts.r4);
      EXPECT_EQ(p.counts.matched + p.counts.zenken_only_collapse, p.counts.v2_zenken);
    } else {
      EXPECT_LE(p.counts.zenken_only_collapse, p.counts.v2_zenken);
      EXPECT_LE(p.counts.r4_only, p.counts.r4);
    }
  }
  EXPECT_EQ(r.total_unexpected, unexpected);
  EXPECT_EQ(r.pass_count, passed);
  EXPECT_EQ(r.status, unexpected > 0 ? "FAIL" : "PASS");
}

TEST(AuditRunnerTest, FamilySuiteOverOneDay) {
  const auto r = run_scenario_audit("family", day_data(), kRange, 50);
  ASSERT_TRUE(r.has_value());
  std::cout << r->compact();
  EXPECT_EQ(r->anchor, "zenken");
  ASSERT_EQ(r->preset_results.size(), 6u);
  expect_consistent(*r, Anchor::Zenken);
  // The close-break document leaves intrabar precision off, which the
  // independent-trade builder refuses: the preset fails with that text.
  const PresetResult& pb = r->preset_results[1];
  EXPECT_EQ(pb.preset_label, "PB break");
  EXPECT_EQ(pb.first_unexpected_examples,
            std::vector<std::string>{
                "V2 anchor error: build_v2_independent_trades_for_layer_b_test_support: "
                "intrabar_data=None (= intrabar_precision=false) は本 test-support wrapper の "
                "scope 外"});
  EXPECT_EQ(pb.unexpected_count, 1u);
  EXPECT_FALSE(pb.r4_subset_of_zenken);
  // Both engines make the HL band document's trades of the fixture day one
  // for one; the zenken anchor whitelists nothing.
  const PresetResult& hl = r->preset_results[0];
  EXPECT_GT(hl.counts.r4, 0u);
  EXPECT_EQ(hl.counts.r4, hl.counts.v2_zenken);
  EXPECT_EQ(hl.counts.matched, hl.counts.r4);
  EXPECT_EQ(hl.counts.r4_only, 0u);
  EXPECT_EQ(hl.unexpected_count, 0u);
  EXPECT_EQ(hl.status, "PASS");
  EXPECT_EQ(hl.known_diff_counts.projection_whitelist, 0u);
  ASSERT_LE(hl.unexpected_count, 50u);
  uint64_t r4_only_lines = 0;
  for (const std::string& line : hl.first_unexpected_examples) {
    r4_only_lines += line.starts_with("R4_ONLY entry ") ? 1 : 0;
  }
  EXPECT_EQ(r4_only_lines, hl.counts.r4_only);
  EXPECT_EQ(hl.strategy_hash, spec_hash(family_suite()[0].spec_json));
}

TEST(AuditRunnerTest, ExitSuiteOverOneDay) {
  const auto r = run_scenario_audit("exit", day_data(), kRange, 50);
  ASSERT_TRUE(r.has_value());
  std::cout << r->compact();
  EXPECT_EQ(r->anchor, "projection");
  EXPECT_EQ(r->preset_results.size(), 10u);
  expect_consistent(*r, Anchor::Projection);
}

TEST(AuditRunnerTest, FilterSuiteOverOneDay) {
  const ScenarioReport r = run_filter_audit(day_data(), kRange, 50);
  std::cout << r.compact();
  EXPECT_EQ(r.scenario, "filter");
  EXPECT_EQ(r.anchor, "zenken");
  EXPECT_EQ(r.preset_results.size(), 15u);
  expect_consistent(r, Anchor::Zenken);
}

// The replay's trades when its gate is also given the seconds, as the dry
// tick replay builds it: a PB-trend event then counts from its second, as in
// the backtest, instead of from the start of its minute.
std::vector<R4Trade> second_timed_replay(const Market& m, const StrategySpec& spec) {
  auto driver = zu225_vavivavu::r2::live::r4_live_driver::R4LiveDriver::new_with_1s(
      spec, m.minutes, std::span<const Bar1s>(m.seconds), m.sessions, "seconds");
  if (!driver) {
    ADD_FAILURE() << driver.error();
    return {};
  }
  driver->run(m.seconds);
  return driver->engine.trades;
}

const SuitePreset& filter_preset(std::string_view label) {
  static const std::vector<SuitePreset> presets = filter_suite();
  for (const SuitePreset& p : presets) {
    if (p.label == label) return p;
  }
  ADD_FAILURE() << "no filter preset " << label;
  return presets.front();
}

// Every difference must be an R4-only entry; answers the entry times of those
// after the warm-up day and counts the others in `first_day`.
std::vector<int64_t> later_r4_only_entries(std::span<const std::string> lines,
                                           uint64_t& first_day) {
  std::vector<int64_t> later;
  first_day = 0;
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("R4_ONLY entry ")) << line;
    const size_t at = line.find(" i14=");
    if (at == std::string::npos) continue;
    if (line.compare(at, 13, " i14=20241105") == 0) {
      ++first_day;
    } else {
      later.push_back(std::stoll(line.substr(at + 5)));
    }
  }
  return later;
}

// Two days of the filtered HL band documents. The backtest takes entries
// only from the day after its filter indicators have their values, while the
// replay's gate lets an entry through while its indicator has none yet: the
// first day's replay trades have no backtest partner. From the second day on
// every replay trade must have one. VWAP is the exception: minutes folded
// from seconds carry no volume, so the backtest's VWAP never gets a value and
// the backtest never starts trading, while the replay passes every entry.
// The PB-trend rows are the other: the audit gives the replay's gate no
// seconds, so it takes a higher timeframe's PB-trend event from the start of
// the event's minute and one of the strategy's own timeframe only from the
// next bar, while the backtest takes either from its second. A later
// replay-only entry is allowed there only when the replay given the seconds
// does not take it.
TEST(AuditRunnerTest, FilterSuiteAgreesFromTheDayAfterTheWarmUp) {
  const Market m = market_of(5, 6);
  const AuditRange range{"2d", "2024-11-05", "2024-11-06"};
  const ScenarioReport r = run_filter_audit({m.minutes, m.seconds, m.sessions, true}, range, 1000);
  std::cout << r.compact();
  ASSERT_EQ(r.preset_results.size(), 15u);
  expect_consistent(r, Anchor::Zenken);
  uint64_t matched = 0;
  for (const PresetResult& p : r.preset_results) {
    SCOPED_TRACE(p.preset_label);
    ASSERT_EQ(p.first_unexpected_examples.size(), p.unexpected_count);
    uint64_t first_day = 0;
    const std::vector<int64_t> later = later_r4_only_entries(p.first_unexpected_examples, first_day);
    EXPECT_EQ(p.unexpected_count, p.counts.r4_only);
    EXPECT_GT(first_day, 0u);
    if (p.preset_label == "filter VWAP") {
      EXPECT_EQ(p.counts.v2_zenken, 0u);
      EXPECT_EQ(p.counts.r4_only, p.counts.r4);
      EXPECT_LT(first_day, p.counts.r4_only);
      continue;
    }
    matched += p.counts.matched;
    if (p.preset_label.find("PB trend") == std::string::npos) {
      EXPECT_TRUE(later.empty());
      continue;
    }
    const auto spec = sj::read_strategy_spec(filter_preset(p.preset_label).spec_json);
    ASSERT_TRUE(spec);
    std::set<int64_t> taken;
    for (const R4Trade& t : second_timed_replay(m, *spec)) taken.insert(t.entry_datetime_i14);
    for (const int64_t entry : later) EXPECT_FALSE(taken.contains(entry)) << entry;
  }
  EXPECT_GT(matched, 0u);
}

// Given the seconds, the replay times a PB-trend event as the backtest does,
// and then every filter document, the PB-trend ones included, agrees from the
// day after the warm-up, with no backtest trade left without a replay partner.
TEST(AuditRunnerTest, SecondTimedReplayAgreesFromTheDayAfterTheWarmUp) {
  const Market m = market_of(5, 6);
  const auto source = Bars1sSource::from_bars(std::vector<Bar1s>(m.seconds));
  ASSERT_TRUE(source);
  for (const SuitePreset& p : filter_suite()) {
    SCOPED_TRACE(p.label);
    const auto spec = sj::read_strategy_spec(p.spec_json);
    ASSERT_TRUE(spec);
    const std::vector<R4Trade> r4 = second_timed_replay(m, *spec);
    const auto c = classify_for_anchor(Anchor::Zenken, *spec, m.minutes, m.sessions, *source, r4);
    ASSERT_TRUE(c) << c.error();
    uint64_t first_day = 0;
    const std::vector<int64_t> later = later_r4_only_entries(c->unexpected, first_day);
    EXPECT_EQ(c->v2_only, 0u);
    EXPECT_GT(first_day, 0u);
    if (p.label == "filter VWAP") {
      EXPECT_EQ(c->v2_trade_count, 0u);
    } else {
      EXPECT_TRUE(later.empty()) << later.front();
      EXPECT_EQ(c->matched, c->v2_trade_count);
    }
  }
}

}  // namespace

namespace {

using zu225_vavivavu::r2::types::R2Direction;

// The HL band document of the family suite, as a record to change.
StrategySpec hl_document() {
  auto spec = sj::read_strategy_spec(family_suite()[0].spec_json);
  EXPECT_TRUE(spec.has_value());
  return spec.value_or(StrategySpec{});
}

struct Compared {
  std::vector<R4Trade> r4;
  AnchorClassification c;
};

Compared compare_with_backtest(const Market& m, const StrategySpec& spec) {
  Compared out;
  auto r4 = r4_trades(spec, m.minutes, m.seconds, m.sessions, "audit");
  if (!r4) {
    ADD_FAILURE() << r4.error();
    return out;
  }
  out.r4 = std::move(*r4);
  const auto source = Bars1sSource::from_bars(std::vector<Bar1s>(m.seconds));
  if (!source) {
    ADD_FAILURE() << source.error();
    return out;
  }
  auto c = classify_for_anchor(Anchor::Zenken, spec, m.minutes, m.sessions, *source, out.r4);
  if (!c) {
    ADD_FAILURE() << c.error();
    return out;
  }
  out.c = std::move(*c);
  return out;
}

size_t count_if_trades(std::span<const R4Trade> trades, auto&& keep) {
  return static_cast<size_t>(std::count_if(trades.begin(), trades.end(), keep));
}

// A one-sided document enters only its own side, and every entry it makes is
// one the backtest of the same document makes too.
TEST(AuditRunnerTest, TheTickDriverEntersOnlyTheSidesTheDocumentTrades) {
  const Market& m = one_day();
  const Compared both = compare_with_backtest(m, hl_document());
  const auto is_short = [](const R4Trade& t) { return t.direction == R2Direction::Short; };
  const auto is_long = [](const R4Trade& t) { return t.direction == R2Direction::Long; };
  ASSERT_GT(count_if_trades(both.r4, is_short), 0u) << "the fixture must trade both sides";
  ASSERT_GT(count_if_trades(both.r4, is_long), 0u);

  for (const auto side : {sj::TradeDirection::Long, sj::TradeDirection::Short}) {
    SCOPED_TRACE(json::to_text(side));
    StrategySpec spec = hl_document();
    spec.entry.trade_direction = side;
    const Compared one = compare_with_backtest(m, spec);
    const bool long_only = side == sj::TradeDirection::Long;
    EXPECT_GT(one.r4.size(), 0u);
    EXPECT_EQ(count_if_trades(one.r4, long_only ? is_short : is_long), 0u);
    EXPECT_EQ(one.c.r4_only, 0u);
    EXPECT_TRUE(one.c.unexpected.empty()) << one.c.unexpected.front();
    EXPECT_EQ(one.c.matched, one.r4.size());
  }
}

// With an exit band, short or as long as the entry band, the tick driver
// leaves by the band where the backtest does: every trade has its backtest
// partner with the same exit, its reason included.
TEST(AuditRunnerTest, AnExitBandOfThreeExitsAsTheBacktestDoes) {
  const Market m = market_of(5, 6);
  for (const uint32_t band : {3u, 20u}) {
    SCOPED_TRACE(band);
    StrategySpec spec = hl_document();
    spec.exit.exit_hl_band_length = band;
    const Compared banded = compare_with_backtest(m, spec);
    const auto by_band = [](const R4Trade& t) { return t.exit_reason == "hlband_reverse"; };
    EXPECT_GT(count_if_trades(banded.r4, by_band), 0u);
    EXPECT_TRUE(banded.c.unexpected.empty()) << banded.c.unexpected.size()
                                             << " differences, the first: "
                                             << banded.c.unexpected.front();
    EXPECT_EQ(banded.c.r4_only, 0u);
    EXPECT_EQ(banded.c.matched, banded.r4.size());
    EXPECT_EQ(banded.c.reason_coincidence, 0u);
  }
}

}  // namespace

namespace {

using zu225_vavivavu::models::backtest::TradeDetail;

// The backtest of `spec` under the reverse mode `mode` (none: the document's
// own request, which names no mode), its kept trades.
std::vector<TradeDetail> backtest_trades(const Market& m, const StrategySpec& spec,
                                         std::optional<std::string> mode) {
  auto request = spec.to_backtest_request();
  EXPECT_TRUE(request.has_value());
  if (!request) return {};
  request->reverse_signal_mode = std::move(mode);
  const auto source = Bars1sSource::from_bars(std::vector<Bar1s>(m.seconds));
  EXPECT_TRUE(source.has_value());
  if (!source) return {};
  ::testing::internal::CaptureStderr();
  auto result = zu225_vavivavu::engine::backtest_v2::run_backtest_v2_inner(
      {.bars = m.minutes,
       .request = *request,
       .bars_1m = std::optional<std::span<const OhlcBar>>{m.minutes},
       .session_rows = std::optional<std::span<const SessionBoundaryRow>>{m.sessions},
       .source_1s = &*source},
      false);
  ::testing::internal::GetCapturedStderr();
  return std::move(result.trades);
}

// The tick driver reverses a position on an opposite signal its entry filter
// turns away, as the backtest of the same document does: the document names
// no reverse mode, which the backtest reads as "signal_only", any signal
// reversing. From the day after the filters' warm-up the two trade alike,
// trade for trade and exit for exit. Under "technical_filtered", which a
// document cannot carry, the backtest leaves those positions otherwise.
TEST(AuditRunnerTest, TheTickDriverReversesOnTheSignalsTheBacktestsModeReversesOn) {
  const Market m = market_of(5, 6);
  for (const std::string_view label : {"filter STC", "filter RCI"}) {
    SCOPED_TRACE(label);
    const auto spec = sj::read_strategy_spec(filter_preset(label).spec_json);
    ASSERT_TRUE(spec);
    ASSERT_TRUE(spec->entry.use_reverse_signal);
    auto driver = zu225_vavivavu::r2::live::r4_live_driver::R4LiveDriver::new_with_1s(
        *spec, m.minutes, std::nullopt, m.sessions, "audit");
    ASSERT_TRUE(driver) << driver.error();
    driver->run(m.seconds);
    const std::vector<R4Trade>& r4 = driver->engine.trades;
    // Some of its reverses are at signals the filter turned away.
    size_t reversed_by_rejected = 0;
    for (const R4Trade& t : r4) {
      if (t.exit_reason != "reverse_signal") continue;
      for (const auto& [signal, reason] : driver->rejected_signals) {
        reversed_by_rejected += signal.datetime_i14 == t.exit_datetime_i14;
      }
    }
    EXPECT_GT(reversed_by_rejected, 0u);
    const size_t r4_after_warm_up = count_if_trades(
        r4, [](const R4Trade& t) { return t.entry_datetime_i14 >= 20241106000000; });

    for (const std::optional<std::string>& mode :
         {std::optional<std::string>{}, std::optional<std::string>{"signal_only"}}) {
      SCOPED_TRACE(mode.value_or("no mode"));
      const std::vector<TradeDetail> trades = backtest_trades(m, *spec, mode);
      const auto c = zu225_vavivavu::r2::audit::trade_diff::classify_trades_proj(trades, r4);
      EXPECT_GT(trades.size(), 0u);
      EXPECT_TRUE(c.unexpected.empty()) << c.unexpected.size() << " differences, the first: "
                                        << c.unexpected.front();
      EXPECT_EQ(c.v2_only, 0u);
      EXPECT_EQ(c.exact, trades.size());
      EXPECT_EQ(trades.size(), r4_after_warm_up);
    }
    const std::vector<TradeDetail> filtered = backtest_trades(m, *spec, "technical_filtered");
    const auto apart = zu225_vavivavu::r2::audit::trade_diff::classify_trades_proj(filtered, r4);
    EXPECT_FALSE(apart.unexpected.empty()) << "the filter turns away no reversing signal";
  }
}

}  // namespace
