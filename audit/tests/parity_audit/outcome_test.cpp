/*
 * Checks how an audit's report becomes an exit status and a one-line verdict, and how a gated
 * report is saved. A report's own PASS is not enough: the verdict also compares the number of
 * presets that ran with the number expected and, for a gated run, looks for time-outs. Saving is
 * checked by reading both files back and comparing them with the texts the report itself gives.
 */
#include "parity_audit/outcome.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace outcome = parity_audit::outcome;
namespace json = zu225_vavivavu::platform::json;
namespace report = zu225_vavivavu::r2::audit::report;
using zu225_vavivavu::r2::audit::matrix::MatrixReport;

// Binary mode keeps the bytes as they are on disk, which the exact comparisons need. A file that
// cannot be opened reads as an empty text.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(ParityAuditVerdictTest, PassNeedsEveryPresetRun) {
  struct Case {
    std::string status;
    uint64_t total;
    uint64_t executed;
    int exit_status;
    std::string_view line;
  };
  // The rule is that executed equals total, so 0 of 0 passes. The note in brackets belongs to a
  // PASS turned down for its count, 21 of 22; a report that says FAIL gets the plain line.
  const Case cases[] = {
      {"PASS", 22, 22, outcome::kPassed, "VERDICT: PASS   status=PASS executed=22/22\n"},
      {"PASS", 0, 0, outcome::kPassed, "VERDICT: PASS   status=PASS executed=0/0\n"},
      {"PASS", 22, 21, outcome::kNotPassed,
       "VERDICT: FAIL   status=PASS executed=21/22   (全 preset が実行されていないため PASS "
       "とみなさない)\n"},
      {"FAIL", 22, 22, outcome::kNotPassed, "VERDICT: FAIL   status=FAIL executed=22/22\n"},
  };
  for (const Case& c : cases) {
    MatrixReport m;
    m.status = c.status;
    m.total_presets = c.total;
    m.executed = c.executed;
    const outcome::Verdict v = outcome::verdict(m);
    EXPECT_EQ(v.exit_status, c.exit_status) << c.line;
    EXPECT_EQ(v.line, c.line);
  }
}

TEST(ParityAuditVerdictTest, GatedPassNeedsEveryResultAndNoTimeOut) {
  report::ScenarioReport r;
  r.status = "PASS";
  r.preset_count = 3;
  // Time-out information with no ids in it does not spoil a pass; a listed id does.
  r.timeout_info = report::TimeoutInfo{5, {}};
  EXPECT_EQ(outcome::verdict(r, 3).exit_status, outcome::kPassed);
  // The second argument is the number of presets expected: 3 results against 4 fail although the
  // status says PASS.
  EXPECT_EQ(outcome::verdict(r, 4).exit_status, outcome::kNotPassed);
  // All 3 results are present, so the listed id alone turns the verdict, and the line gains
  // timed_out=1.
  r.timeout_info->timed_out_preset_ids = {"r4mat_hlband_tf5"};
  const outcome::Verdict v = outcome::verdict(r, 3);
  EXPECT_EQ(v.exit_status, outcome::kNotPassed);
  EXPECT_EQ(v.line,
            "VERDICT: FAIL   status=PASS executed=3/3 timed_out=1   (全 preset が実行されていないため "
            "PASS とみなさない)\n");
  r.status = "FAIL";
  // Cleared so that the FAIL status is the only reason left.
  r.timeout_info->timed_out_preset_ids.clear();
  EXPECT_EQ(outcome::verdict(r, 3).exit_status, outcome::kNotPassed);
}

TEST(ParityAuditSaveTest, GatedReportIsSavedAsPrettyJsonAndCompactText) {
  zu225_vavivavu::testing::TempDir tmp;
  report::ScenarioReport r;
  r.schema_version = "r4-matrix-scenario/1";
  r.status = "PASS";
  r.scenario = r.anchor = "SmokeSmall";
  r.timeout_info = report::TimeoutInfo{0, {"a"}};
  r.slowest_presets = std::vector<std::pair<std::string, uint64_t>>{{"a", 12}};
  // Neither folder level exists yet; saving has to create both.
  const auto dir = tmp.path() / "new" / "reports";
  const auto saved = outcome::save_scenario(r, dir, "nightly");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->first, dir / "nightly_report.json");
  EXPECT_EQ(saved->second, dir / "nightly_compact.txt");
  const std::string text = read_all(saved->first);
  EXPECT_EQ(text, json::to_pretty_text(r));
  EXPECT_TRUE(text.starts_with("{\n  \"schema_version\": \"r4-matrix-scenario/1\","));
  // The file holds exactly the JSON text, with no line end added, so it can be compared and parsed
  // as it stands.
  EXPECT_FALSE(text.ends_with("\n"));
  const auto back = json::from_text<report::ScenarioReport>(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
  EXPECT_EQ(read_all(saved->second), r.compact());

  // Saving again replaces both files.
  r.status = "FAIL";
  // A failed report is saved like a passed one. The paths from the first call stay valid because
  // folder and name are the same.
  ASSERT_TRUE(outcome::save_scenario(r, dir, "nightly").has_value());
  EXPECT_EQ(read_all(saved->first), json::to_pretty_text(r));
  EXPECT_EQ(read_all(saved->second), r.compact());

  // A folder that is a file cannot hold the report.
  std::ofstream(tmp.path() / "file") << "x";
  // The temporary stream above closes at the end of its statement, so the plain file exists by
  // now. The error must name the path that stood in the way.
  const auto bad = outcome::save_scenario(r, tmp.path() / "file", "nightly");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().message.find("file"), std::string::npos) << bad.error();
}

}  // namespace
