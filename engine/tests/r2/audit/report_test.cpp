/*
 * Pins the exact JSON and plain-text output of the audit report records, and how a year report is
 * built from per-chunk scenario reports. Two builders fill records with fixed values, and each
 * test changes just the members it is about before serializing, printing or joining them. Expected
 * output is mostly compared as literal strings, so member order, spacing and line order are part
 * of what is checked. JSON output is also read back and compared with the source record.
 */
#include "zu225_vavivavu/r2/audit/report.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::r2::audit::report;

// Status and the subset flag both follow from unexpected: 0 gives PASS and true, anything else
// FAIL and false. The examples are stored as given, so callers keep their number in step with
// unexpected themselves.
PresetResult preset(std::string label, uint64_t unexpected, std::vector<std::string> examples) {
  PresetResult p;
  p.preset_label = std::move(label);
  p.family = "hlband_breakout";
  using zu225_vavivavu::models::backtest::EntryKind;
  p.entry_signal = zu225_vavivavu::models::backtest::code_of(EntryKind::HlbandBreakout);
  p.status = unexpected == 0 ? "PASS" : "FAIL";
  p.unexpected_count = unexpected;
  p.r4_subset_of_zenken = unexpected == 0;
  // In JSON order: v2_zenken 4, r4 5, matched 4, r4_only 1, zenken_only_collapse 0. The numbers
  // stay the same whatever unexpected is.
  p.counts = {4, 5, 4, 1, 0};
  p.known_diff_counts = {1, 0, 0, 0};
  p.strategy_hash = "siphash64:0000000000000001";
  p.first_unexpected_examples = std::move(examples);
  return p;
}

// Leaves presets, preset tallies, elapsed time, warnings and the optional members at their
// defaults. A test that needs them must set them afterwards.
ScenarioReport scenario(std::string from, std::string to, uint64_t unexpected,
                        std::vector<std::string> examples, bool truncated = false) {
  ScenarioReport r;
  r.schema_version = "r4-audit-1";
  r.status = unexpected > 0 ? "FAIL" : "PASS";
  r.scenario = "family";
  r.period = "1w";
  r.from = std::move(from);
  r.to = std::move(to);
  r.data_source = "synthetic_1s";
  r.anchor = "zenken";
  r.total_unexpected = unexpected;
  // Three different non-zero values, so two swapped members would show up in the expected text.
  r.known_diff_counts = {2, 1, 3, 0};
  r.examples = std::move(examples);
  r.examples_capped_at = 20;
  r.truncated = truncated;
  return r;
}

TEST(AuditReportTest, ScenarioReportJsonLeavesOutAbsentOptionalMembers) {
  ScenarioReport r = scenario("2024-06-03", "2024-06-07", 0, {});
  r.preset_results = {preset("HL band break", 0, {})};
  r.preset_count = 1;
  r.pass_count = 1;
  const std::string text = json::to_text(r);
  // Searching for null catches an absent optional that is written as a null member instead of
  // being left out. It works because no string in this record contains that word.
  for (const char* key : {"\"gate_coverage\"", "\"timeout_info\"", "\"slowest_presets\"", "null"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  EXPECT_EQ(text,
            R"({"schema_version":"r4-audit-1","status":"PASS","scenario":"family","period":"1w",)"
            R"("from":"2024-06-03","to":"2024-06-07","data_source":"synthetic_1s","anchor":"zenken",)"
            R"("total_unexpected":0,"known_diff_counts":{"gap_open":2,"reason_coincidence":1,)"
            R"("projection_collapse":3,"projection_whitelist":0},"elapsed_ms":0,"preset_count":1,)"
            R"("pass_count":1,"fail_count":0,"preset_results":[{"preset_label":"HL band break",)"
            R"("family":"hlband_breakout","entry_signal":1,"status":"PASS","unexpected_count":0,)"
            R"("r4_subset_of_zenken":true,"counts":{"v2_zenken":4,"r4":5,"matched":4,"r4_only":1,)"
            R"("zenken_only_collapse":0},"known_diff_counts":{"gap_open":1,"reason_coincidence":0,)"
            R"("projection_collapse":0,"projection_whitelist":0},)"
            R"("strategy_hash":"siphash64:0000000000000001","first_unexpected_examples":[]}],)"
            R"("examples":[],"examples_capped_at":20,"truncated":false,"warnings":[]})");
  // Reading back must accept the missing members and leave them unset, otherwise the records would
  // not compare equal.
  const auto back = json::from_text<ScenarioReport>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, r);
}

TEST(AuditReportTest, GatedScenarioReportCarriesTheThreeOptionalMembers) {
  ScenarioReport r = scenario("2024-06-03", "2024-06-07", 0, {});
  r.schema_version = "r4-matrix-scenario/1";
  GateCoverage gate;
  gate.green_gate_count = 1;
  gate.excluded_count = 1;
  gate.excluded_by_bucket = {{"pending_holiday", 1, "holiday data", {"r4mat_holiday_skip"}}};
  gate.green_gate_ids = {"r4mat_hlband_tf5"};
  r.gate_coverage = gate;
  // The list of timed-out ids is empty but the member itself is set, so it must appear as [] and
  // not vanish.
  r.timeout_info = TimeoutInfo{30, {}};
  // Each pair is written as a two-element array, id first, not as an object.
  r.slowest_presets = std::vector<std::pair<std::string, uint64_t>>{{"r4mat_hlband_tf5", 1234}};
  const std::string text = json::to_text(r);
  // Only the tail is compared: the optional members come after warnings, in the order
  // gate_coverage, timeout_info, slowest_presets.
  EXPECT_TRUE(text.ends_with(
      R"("warnings":[],"gate_coverage":{"green_gate_count":1,"excluded_count":1,)"
      R"("excluded_by_bucket":[{"key":"pending_holiday","count":1,"reason":"holiday data",)"
      R"("preset_ids":["r4mat_holiday_skip"]}],"green_gate_ids":["r4mat_hlband_tf5"]},)"
      R"("timeout_info":{"per_preset_timeout_secs":30,"timed_out_preset_ids":[]},)"
      R"("slowest_presets":[["r4mat_hlband_tf5",1234]]})"))
      << text;
  const auto back = json::from_text<ScenarioReport>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, r);
}

// Both inputs are well-formed JSON of the wrong kind, so the failure has to come from reading the
// record. Only the struct name is required in the message; the rest of the wording is free.
TEST(AuditReportTest, ReadingErrorsNameTheRecord) {
  const auto scenario_error = json::from_text<ScenarioReport>("5");
  ASSERT_FALSE(scenario_error.has_value());
  EXPECT_NE(scenario_error.error().message.find("struct ScenarioReport"), std::string::npos)
      << scenario_error.error().message;
  const auto preset_error = json::from_text<PresetResult>("[]");
  ASSERT_FALSE(preset_error.has_value());
  EXPECT_NE(preset_error.error().message.find("struct PresetResult"), std::string::npos)
      << preset_error.error().message;
}

TEST(AuditReportTest, ScenarioCompactText) {
  // The total of 7 is the 6 and 1 unexpected of the two failing presets below. The scenario's own
  // example line is not expected in the compact text, which takes its lines from the presets.
  ScenarioReport r = scenario("2024-06-03", "2024-06-07", 7, {"[PB break] a"}, true);
  r.data_source = "real_1s";
  r.elapsed_ms = 812;
  r.preset_results = {preset("HL band break", 0, {}),
                      preset("PB break", 6, {"e1", "e2", "e3", "e4", "e5", "e6"}),
                      preset("IR break", 1, {"only"})};
  // Overrides the false set by the builder, to show that the printed flag is the stored member and
  // is not worked out from the unexpected count.
  r.preset_results[2].r4_subset_of_zenken = true;
  r.preset_count = 3;
  r.pass_count = 1;
  r.fail_count = 2;
  r.warnings = {"not shown"};
  r.timeout_info = TimeoutInfo{30, {"not shown either"}};
  // The passing preset appears only in the 1/3 tally. PB break has six examples but prints five,
  // with no mark for e6. The last line is there because truncated is true.
  EXPECT_EQ(r.compact(),
            "=== R4 PARITY AUDIT: family / 1w / real_1s / anchor=zenken ===\n"
            "STATUS: FAIL   total_unexpected=7   elapsed=812ms\n"
            "range 2024-06-03..2024-06-07\n"
            "PASS 1/3 preset\n"
            "FAIL: PB break (hlband_breakout)  unexpected=6  r4_subset_of_zenken=false\n"
            "  e1\n  e2\n  e3\n  e4\n  e5\n"
            "FAIL: IR break (hlband_breakout)  unexpected=1  r4_subset_of_zenken=true\n"
            "  only\n"
            "known_diff(total): gap_open=2 reason_coincidence=1 collapse=3 projection_whitelist=0\n"
            "NOTE: data_source=real_1s で gap_open=2 → artifact でなく ★要調査★\n"
            "(examples capped at 20)\n");

  // Synthetic data, or real data without gap_open, has no note.
  r.data_source = "synthetic_1s";
  EXPECT_EQ(r.compact().find("NOTE:"), std::string::npos);
  r.data_source = "real_1s";
  r.known_diff_counts.gap_open = 0;
  EXPECT_EQ(r.compact().find("NOTE:"), std::string::npos);
}

TEST(AuditReportTest, YearReportOverNoChunks) {
  // The braces hold scenario, period, data source, anchor, from and to. After the chunks come
  // chunks attempted, example cap, elapsed milliseconds and warnings. With no chunks the result is
  // still PASS, with zero sums.
  const YearReport y = YearReport::from_chunks(
      {"exit", "1y", "synthetic_1s", "projection", "2024-01-01", "2024-12-31"}, {}, 0, 20, 5, {});
  EXPECT_EQ(y.schema_version, "r4-audit-year/1");
  EXPECT_EQ(y.status, "PASS");
  EXPECT_EQ(y.chunk_count, 0u);
  EXPECT_FALSE(y.truncated);
  EXPECT_EQ(y.compact(),
            "=== R4 PARITY AUDIT (chunked): exit / 1y / synthetic_1s / anchor=projection ===\n"
            "STATUS: PASS   total_unexpected=0   elapsed=5ms\n"
            "range 2024-01-01..2024-12-31\n"
            "chunks: 0/0 PASS (0 attempted)\n"
            "known_diff(total): gap_open=0 reason_coincidence=0 collapse=0 projection_whitelist=0\n");
}

TEST(AuditReportTest, YearReportJoinsChunks) {
  std::vector<ScenarioReport> chunks{
      scenario("2024-01-01", "2024-01-31", 0, {}),
      scenario("2024-02-01", "2024-02-29", 4, {"[PB break] x1", "[PB break] x2", "[PB break] x3",
                                               "[PB break] x4"}),
      scenario("2024-03-01", "2024-03-31", 1, {"[IR break] y1"}),
  };
  chunks[0].data_source = "real_1s";  // the year's own data source is what counts
  const YearReport y =
      YearReport::from_chunks({"family", "1y", "real_1s", "zenken", "2024-01-01", "2024-03-31"},
                              chunks, 4, 3, 900, {"chunk 4 failed"});
  EXPECT_EQ(y.status, "FAIL");
  EXPECT_EQ(y.total_unexpected, 5u);
  // Three chunks of {2, 1, 3, 0} each, summed member by member.
  EXPECT_EQ(y.known_diff_counts, (KnownDiffCounts{6, 3, 9, 0}));
  EXPECT_EQ(y.pass_chunks, 1u);
  EXPECT_EQ(y.fail_chunks, 2u);
  EXPECT_EQ(y.chunk_count, 3u);
  // Taken from the argument, not from the number of chunks, so a chunk that produced no report
  // still counts as attempted: 4 against 3.
  EXPECT_EQ(y.chunks_attempted, 4u);
  EXPECT_EQ(y.chunks, chunks);
  // Five lines made, cap 3: the first three kept.
  EXPECT_TRUE(y.truncated);
  // Lines are taken in chunk order, each prefixed with its chunk's date range. February alone
  // fills the cap, so its x4 and March's y1 are dropped.
  EXPECT_EQ(y.examples,
            (std::vector<std::string>{"[2024-02-01..2024-02-29] [PB break] x1",
                                      "[2024-02-01..2024-02-29] [PB break] x2",
                                      "[2024-02-01..2024-02-29] [PB break] x3"}));
  // The lines under a failing chunk come from that chunk's own examples, without the range prefix.
  // That is why y1 is printed here although the cap kept it out of y.examples. Unlike the scenario
  // text, this one prints warnings.
  EXPECT_EQ(y.compact(),
            "=== R4 PARITY AUDIT (chunked): family / 1y / real_1s / anchor=zenken ===\n"
            "STATUS: FAIL   total_unexpected=5   elapsed=900ms\n"
            "range 2024-01-01..2024-03-31\n"
            "chunks: 1/3 PASS (4 attempted)\n"
            "  [PASS] 2024-01-01..2024-01-31  unexpected=0\n"
            "  [FAIL] 2024-02-01..2024-02-29  unexpected=4\n"
            "      [PB break] x1\n"
            "      [PB break] x2\n"
            "      [PB break] x3\n"
            "  [FAIL] 2024-03-01..2024-03-31  unexpected=1\n"
            "      [IR break] y1\n"
            "known_diff(total): gap_open=6 reason_coincidence=3 collapse=9 projection_whitelist=0\n"
            "NOTE: data_source=real_1s で gap_open=6 → artifact でなく ★要調査★\n"
            "WARN: chunk 4 failed\n"
            "(examples capped at 3)\n");
}

TEST(AuditReportTest, YearReportTruncation) {
  // chunk_truncated is the flag on the input chunk; truncated and lines are what the year report
  // should hold.
  struct Case {
    const char* name;
    uint64_t cap;
    bool chunk_truncated;
    bool truncated;
    size_t lines;
  };
  // The chunk always brings two lines. A cap of 2 is met but not exceeded, so nothing counts as
  // cut. A chunk that was already cut marks the whole year even when its lines fit. A cap of 0
  // keeps no lines; it does not mean unlimited.
  const Case cases[] = {
      {"lines equal to the cap", 2, false, false, 2},
      {"a chunk was cut", 2, true, true, 2},
      {"cap zero", 0, false, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ScenarioReport> chunks{scenario("a", "b", 2, {"x", "y"}, c.chunk_truncated)};
    const YearReport y = YearReport::from_chunks(
        {"exit", "1y", "synthetic_1s", "projection", "a", "b"}, chunks, 1, c.cap, 0, {});
    EXPECT_EQ(y.truncated, c.truncated);
    EXPECT_EQ(y.examples.size(), c.lines);
  }
}

}  // namespace
