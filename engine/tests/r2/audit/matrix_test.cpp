/*
 * Checks the audit matrix from preset generation to saved reports. Suites are generated and
 * compared by count, id and document; JSON edits are checked on small hand-written documents; gate
 * and coverage records are built from plans and printed through the compact summary. The run tests
 * then feed a seeded synthetic market through the audit, once directly and once with one job per
 * preset whose start and clock come from hooks. Preset ids tie these stages together, since
 * results, buckets and warnings are all looked up by them. The market and the weekly report are
 * built once per fixture and shared, so the tests there only read them.
 */
#include "zu225_vavivavu/r2/audit/matrix.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"
#include "zu225_vavivavu/testing/session_rows.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace sj = zu225_vavivavu::models::strategy_json;
using zu225_vavivavu::models::backtest::code_of;
using zu225_vavivavu::models::backtest::EntryKind;
using namespace zu225_vavivavu::r2::audit::matrix;

// A text that does not parse is recorded as a non-fatal failure, and a default Value comes back so
// that the calling test goes on to its other checks.
Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : Value();
}

// The result refers into the plan, so the plan must live as long as the reference is used. A
// temporary plan works only within one full expression, as in
// spec_of(preset_by_id(generate_m3mo(), id)), where spec_of returns its own copy before the plan
// is destroyed.
const GeneratedPreset& preset_by_id(const MatrixPlan& plan, std::string_view id) {
  for (const GeneratedPreset& p : plan.presets) {
    if (p.id == id) return p;
  }
  ADD_FAILURE() << "no preset " << id;
  // Static, because the function returns a reference: after a failed lookup the caller still needs
  // an object that outlives the call. Its empty document then makes further checks fail instead of
  // crashing here.
  static const GeneratedPreset none;
  return none;
}

// Goes through the strategy reader rather than the raw JSON, so a preset whose document the reader
// refuses fails here with its id and the reader's own message. The default spec returned then lets
// the loop over the remaining presets continue.
sj::StrategySpec spec_of(const GeneratedPreset& p) {
  auto spec = sj::read_strategy_spec(p.spec_json);
  EXPECT_TRUE(spec.has_value()) << p.id << ": " << (spec ? "" : spec.error().text());
  return spec ? *spec : sj::StrategySpec{};
}

// ---------------------------------------------------------------------------
// Suites

TEST(MatrixSuiteTest, PresetAndNoteCountsBySuite) {
  // The notes column counts the plan's excluded entries, which a suite can have without any
  // presets: LowCount1y has 0 presets and 1 note.
  struct Case {
    MatrixSuite suite;
    size_t presets;
    size_t notes;
  };
  const Case cases[] = {
      {MatrixSuite::SmokeSmall, 22, 8},        {MatrixSuite::M3mo, 195, 8},
      {MatrixSuite::M3moGreenGate, 195, 8},    {MatrixSuite::LowCount1y, 0, 1},
      {MatrixSuite::ReleaseCandidate, 195, 8}, {MatrixSuite::FullManual, 195, 9},
  };
  for (const Case& c : cases) {
    const MatrixPlan plan = generate_suite(c.suite);
    EXPECT_EQ(plan.presets.size(), c.presets) << static_cast<int>(c.suite);
    EXPECT_EQ(plan.excluded.size(), c.notes) << static_cast<int>(c.suite);
  }
  // FullManual has the same 195 presets as M3mo but 9 notes instead of 8. The checks below pin its
  // first and last note, so the order of the notes matters as well as their number.
  const MatrixPlan full = generate_suite(MatrixSuite::FullManual);
  EXPECT_EQ(full.excluded.back().item, "matrix-full-manual の pairwise option 全展開 + VERIFY 群");
  EXPECT_EQ(generate_suite(MatrixSuite::LowCount1y).excluded[0].item,
            "matrix-low-count-1y presets");
  EXPECT_EQ(full.excluded[0].item, "HL return (hlband_pullback, signal 11) all TF");
}

TEST(MatrixSuiteTest, EverySuiteIsTheSameOnEveryCall) {
  for (MatrixSuite suite :
       {MatrixSuite::SmokeSmall, MatrixSuite::M3mo, MatrixSuite::M3moGreenGate,
        MatrixSuite::LowCount1y, MatrixSuite::ReleaseCandidate, MatrixSuite::FullManual}) {
    // Generates twice and compares whole plans, so a difference in any compared part, such as the
    // order of presets or a document's text, shows up. Stable output matters because other tests
    // look presets up by id in a plan generated separately.
    EXPECT_EQ(generate_suite(suite), generate_suite(suite)) << static_cast<int>(suite);
  }
}

TEST(MatrixSuiteTest, M3moDimensionsIdsAndAnchors) {
  const MatrixPlan plan = generate_m3mo();
  std::map<std::string, size_t> by_dimension;
  std::map<std::string, size_t> family_tf_by_family;
  std::set<std::string> ids;
  std::map<std::string, EntryKind> signal_of_family;
  // Takes the expected signal of each family from the family table itself, so the check below
  // compares presets with that table and not with a second copy of the codes.
  for (const AuditFamily& f : audit_families())
    signal_of_family[std::string(f.name)] = f.entry_signal;

  for (const GeneratedPreset& p : plan.presets) {
    ++by_dimension[p.dimension];
    // Only the family and timeframe sweep varies the family. Presets of the other dimensions
    // change one aspect of the hlband_breakout base document, so any other family there means a
    // preset was built on the wrong base.
    if (p.dimension == "family_tf")
      ++family_tf_by_family[p.family];
    else
      EXPECT_EQ(p.family, "hlband_breakout") << p.id;
    // insert reports false in its second member when the id is already in the set. Ids have to be
    // unique because lookups by id stop at the first match.
    EXPECT_TRUE(ids.insert(p.id).second) << "duplicate id " << p.id;
    // Ties the anchor to the dimension in both directions: exit presets are audited against the
    // projection anchor, and presets of any other dimension against zenken.
    EXPECT_EQ(p.projection_anchor, p.dimension == "exit") << p.id;
    // Uses at() so that a family name not in the table throws and fails the test, where operator[]
    // would quietly insert a default signal.
    EXPECT_EQ(p.entry_signal, signal_of_family.at(p.family)) << p.id;
    // A default GateClass is what the gate partition counts as green, so this is the per-preset
    // form of the later check that all 195 presets are green.
    EXPECT_EQ(p.gate, GateClass{}) << p.id;
  }
  // Comparing whole maps also catches an unexpected dimension name, which separate lookups would
  // miss. The counts add up to the suite's size: 32 + 44 + 85 + 23 + 9 + 2 = 195.
  EXPECT_EQ(by_dimension, (std::map<std::string, size_t>{{"family_tf", 32},
                                                         {"filter_single", 44},
                                                         {"filter_pair", 85},
                                                         {"exit", 23},
                                                         {"time", 9},
                                                         {"holiday", 2}}));
  // Splits the 32 family_tf presets: four families have 6 timeframes and the two ir families have
  // 4, so 4 * 6 + 2 * 4 = 32.
  EXPECT_EQ(family_tf_by_family, (std::map<std::string, size_t>{{"hlband_breakout", 6},
                                                                {"hlband_close_break", 6},
                                                                {"ir_breakout", 4},
                                                                {"candle_break", 6},
                                                                {"signal_bar_pullback", 6},
                                                                {"ir_pullback", 4}}));
  // A pair that would join an indicator with the same indicator on the higher timeframe is left
  // out. The mixed pair rsi with mtfsma, checked below, stays in.
  for (const char* skipped : {"r4mat_hlband_tf5_f_rsi_mtfrsi", "r4mat_hlband_tf5_f_macd_mtfmacd",
                              "r4mat_hlband_tf5_f_stc_mtfstc"}) {
    EXPECT_EQ(ids.count(skipped), 0u) << skipped;
  }
  EXPECT_EQ(ids.count("r4mat_hlband_tf5_f_rsi_mtfsma"), 1u);
  // The ir families stop at 60 minutes, which gives them two timeframes fewer than the others. The
  // excluded notes give the reason for 120 and 240.
  EXPECT_EQ(ids.count("r4mat_irreturn_tf60"), 1u);
  EXPECT_EQ(ids.count("r4mat_irreturn_tf120"), 0u);
}

TEST(MatrixSuiteTest, SmokeSmallCopiesTheM3moPresetsInPickOrder) {
  // Generated apart from the smoke suite, so the comparison below is between two independently
  // built plans and not between a plan and itself.
  const MatrixPlan m3mo = generate_m3mo();
  const MatrixPlan smoke = generate_suite(MatrixSuite::SmokeSmall);
  // A fatal check, since the fixed indexes below reach into the vector and would read past its end
  // if the suite were shorter.
  ASSERT_EQ(smoke.presets.size(), 22u);
  EXPECT_EQ(smoke.presets.front().id, "r4mat_hlband_tf5");
  EXPECT_EQ(smoke.presets[6].id, "r4mat_pbreturn_tf5");
  EXPECT_EQ(smoke.presets[7].id, "r4mat_hlband_tf5_f_rsi_above");
  EXPECT_EQ(smoke.presets[13].id, "r4mat_hlband_tf5_f_vwap_above");
  EXPECT_EQ(smoke.presets[19].id, "r4mat_hlband_tf5_x_tp_sl_rev");
  EXPECT_EQ(smoke.presets.back().id, "r4mat_hlband_tf5_time_none");
  // Compares whole presets and not only ids, so a smoke preset cannot differ from its M3mo
  // namesake in document, signal or gate. The notes are carried over unchanged too.
  for (const GeneratedPreset& p : smoke.presets) EXPECT_EQ(p, preset_by_id(m3mo, p.id));
  EXPECT_EQ(smoke.excluded, m3mo.excluded);
}

// The run ends the process, so the macro executes the call in a child process and matches the
// child's error output against the pattern. A wrong pick therefore cannot shrink the smoke suite
// silently.
TEST(MatrixSuiteDeathTest, SmokeSmallPickOfAMissingIdEndsTheRun) {
  const MatrixPlan m3mo = generate_m3mo();
  // This id belongs to the family_tf dimension. Asking for it under exit shows that a pick has to
  // match both the dimension and the id.
  const std::string_view missing[] = {"r4mat_hlband_tf5"};
  // The id exists, but not in this dimension.
  EXPECT_DEATH(generate_smoke_small(m3mo, "exit", missing),
               "SmokeSmall pick: M3mo に id=r4mat_hlband_tf5");
}

// ---------------------------------------------------------------------------
// Documents

TEST(MatrixDocumentTest, EveryPresetReadsAsAStrategyDocumentOfItsFamily) {
  // The loop binds to a member of the temporary plan, which keeps the whole plan alive until the
  // loop ends. Reaching the presets through a function that returns a reference would not extend
  // its life in the same way.
  for (const GeneratedPreset& p : generate_m3mo().presets) {
    const sj::StrategySpec spec = spec_of(p);
    // The signal is stored twice, as a code inside the document and as an enum beside it. Both are
    // brought to the numeric code here so that they can be compared.
    EXPECT_EQ(sj::signal_kind_code(spec.entry.signal), code_of(p.entry_signal)) << p.id;
  }
  for (const AuditFamily& f : audit_families()) {
    auto spec = sj::read_strategy_spec(f.base_document);
    ASSERT_TRUE(spec.has_value()) << f.name;
    EXPECT_EQ(sj::signal_kind_code(spec->entry.signal), code_of(f.entry_signal)) << f.name;
    // The base documents all start at 5 minutes, which is why a tf5 preset can equal its base
    // document while other timeframes need an edit.
    EXPECT_EQ(spec->timeframe_minutes, 5u) << f.name;
  }
}

TEST(MatrixDocumentTest, UnchangedPresetsCarryTheBaseDocument) {
  const MatrixPlan plan = generate_m3mo();
  // Compares parsed values, not text, because a preset's document is written again in compact form
  // with sorted members and need not look like the base text.
  const Value base = parsed(audit_families()[0].base_document);
  EXPECT_EQ(parsed(preset_by_id(plan, "r4mat_hlband_tf5").spec_json), base);
  // The time_none preset adds no time filter, so it carries the same document as the plain tf5
  // preset under another id and dimension.
  EXPECT_EQ(parsed(preset_by_id(plan, "r4mat_hlband_tf5_time_none").spec_json), base);
  EXPECT_EQ(parsed(preset_by_id(plan, "r4mat_irreturn_tf5").spec_json),
            parsed(audit_families()[5].base_document));
  // The text is compact, its members sorted.
  const std::string& text = preset_by_id(plan, "r4mat_hlband_tf5").spec_json;
  EXPECT_EQ(text.find(' '), std::string::npos);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  // created_at comes first because the members are sorted by name.
  EXPECT_EQ(text.rfind("{\"created_at\":\"2026-05-16T10:00:00+09:00\",", 0), 0u) << text;
}

TEST(MatrixDocumentTest, FamilyTimeframeChangesOnlyTheTimeframe) {
  const MatrixPlan plan = generate_m3mo();
  // Builds the expected document by making the one permitted edit to the base by hand. Comparing
  // it whole then proves that nothing else changed, which checking the timeframe alone could not.
  Value expected = parsed(audit_families()[2].base_document);
  (*expected.as_object())["timeframe_minutes"] = Value(uint64_t{60});
  EXPECT_EQ(parsed(preset_by_id(plan, "r4mat_irbreak_tf60").spec_json), expected);
}

TEST(MatrixDocumentTest, SingleFilterConditions) {
  const MatrixPlan plan = generate_m3mo();
  // An empty optional means the condition must carry no such value, not that the check is skipped:
  // sma_priceline has neither a threshold nor a timeframe of its own, while mtfmacd_below has
  // threshold 0.0 and timeframe 15.
  struct Case {
    const char* id;
    const char* indicator;
    sj::IndicatorConditionKind condition;
    std::optional<double> threshold;
    bool direction_aware;
    std::optional<uint32_t> timeframe;
  };
  using K = sj::IndicatorConditionKind;
  const Case cases[] = {
      {"r4mat_hlband_tf5_f_mtfmacd_below", "macd", K::BelowValue, 0.0, false, 15},
      {"r4mat_hlband_tf5_f_sma_priceline", "sma", K::Above, std::nullopt, false, std::nullopt},
      {"r4mat_hlband_tf5_f_rsi_dir", "rsi", K::AboveValue, 50.0, true, std::nullopt},
      {"r4mat_hlband_tf5_f_pbtrend_line4below", "pb_trend", K::Line4BelowValue, 0.5, false,
       std::nullopt},
      {"r4mat_hlband_tf5_f_vwap_above", "vwap", K::AboveValue, 28000.0, false, std::nullopt},
      {"r4mat_hlband_tf5_f_stc_crossup", "stc", K::CrossUpValue, 50.0, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const sj::StrategySpec spec = spec_of(preset_by_id(plan, c.id));
    // Stops the test before the dereference below when either level is absent. The same pattern
    // guards the other optional filter parts in these tests.
    ASSERT_TRUE(spec.filters && spec.filters->indicator_filters) << c.id;
    const auto& f = *spec.filters->indicator_filters;
    EXPECT_EQ(f.logic, sj::FilterLogic::And);
    ASSERT_EQ(f.conditions.size(), 1u) << c.id;
    const sj::IndicatorCondition& k = f.conditions[0];
    EXPECT_EQ(k.indicator, c.indicator) << c.id;
    EXPECT_EQ(k.condition, c.condition) << c.id;
    EXPECT_EQ(k.threshold, c.threshold) << c.id;
    EXPECT_EQ(k.direction_aware, c.direction_aware) << c.id;
    EXPECT_EQ(k.timeframe, c.timeframe) << c.id;
    // An indicator filter must leave the other three filter kinds unset, otherwise the preset
    // would measure more than the one condition it is named after.
    EXPECT_FALSE(spec.filters->entry_time || spec.filters->holiday || spec.filters->candle_filters);
  }
  // Looks at the JSON as well as the typed spec, because the spec cannot tell 0 from 0.0. The
  // threshold has to stay a floating number and the timeframe an integer, as the text of the
  // document is hashed.
  const Value macd = parsed(preset_by_id(plan, "r4mat_hlband_tf5_f_mtfmacd_below").spec_json);
  const Value& c0 =
      (*macd.find("filters")->find("indicator_filters")->find("conditions")->as_array())[0];
  EXPECT_EQ(to_json(*c0.find("params")), R"({"period1":12,"period2":26,"signal_period":9})");
  EXPECT_EQ(to_json(*c0.find("threshold")), "0.0");
  EXPECT_EQ(to_json(*c0.find("timeframe")), "15");
}

TEST(MatrixDocumentTest, PairFiltersHoldBothConditionsInOrder) {
  const sj::StrategySpec spec =
      spec_of(preset_by_id(generate_m3mo(), "r4mat_hlband_tf5_f_pbtrend_mtfrsi"));
  ASSERT_TRUE(spec.filters && spec.filters->indicator_filters);
  // The order of the conditions follows the order of the two parts in the id: pbtrend gives the
  // first, without its own timeframe, and mtfrsi gives the second, on 15 minutes.
  const auto& c = spec.filters->indicator_filters->conditions;
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].indicator, "pb_trend");
  EXPECT_EQ(c[0].threshold, 0.5);
  EXPECT_EQ(c[0].timeframe, std::nullopt);
  EXPECT_EQ(c[1].indicator, "rsi");
  EXPECT_EQ(c[1].condition, sj::IndicatorConditionKind::AboveValue);
  EXPECT_EQ(c[1].timeframe, 15u);
}

TEST(MatrixDocumentTest, ExitPresetIdsFollowTheCaseOrder) {
  const std::vector<GeneratedPreset> exits = generate_exit();
  // Fatal, so that the fixed indexes up to 22 below are within the vector.
  ASSERT_EQ(exits.size(), 23u);
  EXPECT_EQ(exits[0].id, "r4mat_hlband_tf5_x_target");
  EXPECT_EQ(exits[7].id, "r4mat_hlband_tf5_x_data_end");
  EXPECT_EQ(exits[16].id, "r4mat_hlband_tf5_x_se_1bar_cond_below");
  EXPECT_EQ(exits[17].id, "r4mat_hlband_tf5_x_tp_sl_rev");
  EXPECT_EQ(exits[22].id, "r4mat_hlband_tf5_x_tp_sl_trailing_rev");
  // Ties three things together for each preset: the position, the _rev ending of the id and the
  // flag in the document. Indexes 0 to 16 are the plain exits and 17 to 22 the six with the
  // reverse signal, so an exit inserted in the middle breaks this at once.
  for (size_t i = 0; i < exits.size(); ++i) {
    const bool rev = exits[i].id.ends_with("_rev");
    EXPECT_EQ(rev, i >= 17) << exits[i].id;
    EXPECT_EQ(spec_of(exits[i]).entry.use_reverse_signal, rev) << exits[i].id;
  }
}

TEST(MatrixDocumentTest, ExitPresets) {
  const MatrixPlan plan = generate_m3mo();
  // data_end is the preset with each exit switched off, checked field by field. A leftover exit
  // from the base document would otherwise close trades early and hide what the preset is for.
  const sj::StrategySpec data_end = spec_of(preset_by_id(plan, "r4mat_hlband_tf5_x_data_end"));
  EXPECT_EQ(data_end.exit.target_profit, (sj::ToggledValue{false, 0.0}));
  EXPECT_EQ(data_end.exit.stop_loss, (sj::ToggledValue{false, 0.0}));
  EXPECT_EQ(data_end.exit.signal_bar_stop, (sj::ToggledOffset{false, 0.0}));
  EXPECT_EQ(data_end.exit.trailing, (sj::TrailingExit{false, 0.0, 0.0}));
  EXPECT_EQ(data_end.exit.session_exit, sj::SessionExit{});
  EXPECT_EQ(data_end.exit.time_expire_bars, std::nullopt);
  EXPECT_EQ(data_end.exit.time_of_day_exit, std::nullopt);
  EXPECT_FALSE(data_end.entry.use_reverse_signal);

  // Several exits have to survive side by side: setting the trailing exit must not clear the
  // target or stop set before it, nor the reverse signal on the entry.
  const sj::StrategySpec both =
      spec_of(preset_by_id(plan, "r4mat_hlband_tf5_x_tp_sl_trailing_rev"));
  EXPECT_EQ(both.exit.target_profit, (sj::ToggledValue{true, 300.0}));
  EXPECT_EQ(both.exit.stop_loss, (sj::ToggledValue{true, 200.0}));
  EXPECT_EQ(both.exit.trailing, (sj::TrailingExit{true, 200.0, 100.0}));
  EXPECT_TRUE(both.entry.use_reverse_signal);

  // The range condition needs both bounds, here -1000000 and 1000000, whereas the below condition
  // is told by its type. The target of the base document must be off here, so that the session
  // exit is tested without it.
  const sj::StrategySpec range = spec_of(preset_by_id(plan, "r4mat_hlband_tf5_x_se_cond_range"));
  EXPECT_EQ(
      range.exit.session_exit,
      (sj::SessionExit{true, true, true, sj::JudgeTiming::SessionEnd, sj::ConditionType::Range,
                       -1000000.0, 1000000.0, sj::SessionExitExecution::SessionEnd}));
  EXPECT_EQ(range.exit.target_profit.enabled, false);

  const sj::StrategySpec one_bar =
      spec_of(preset_by_id(plan, "r4mat_hlband_tf5_x_se_1bar_cond_below"));
  EXPECT_EQ(one_bar.exit.session_exit.judge_timing, sj::JudgeTiming::OneBarBefore);
  EXPECT_EQ(one_bar.exit.session_exit.condition_type, sj::ConditionType::Below);

  const sj::StrategySpec expire = spec_of(preset_by_id(plan, "r4mat_hlband_tf5_x_time_expire_rev"));
  EXPECT_EQ(expire.exit.time_expire_bars, 5u);
  EXPECT_TRUE(expire.entry.use_reverse_signal);
  EXPECT_EQ(spec_of(preset_by_id(plan, "r4mat_hlband_tf5_x_time_of_day")).exit.time_of_day_exit,
            "11:00");
}

TEST(MatrixDocumentTest, TimeAndHolidayPresets) {
  const MatrixPlan plan = generate_m3mo();
  const sj::StrategySpec spanning = spec_of(preset_by_id(plan, "r4mat_hlband_tf5_time_spanning"));
  ASSERT_TRUE(spanning.filters && spanning.filters->entry_time);
  EXPECT_EQ(spanning.filters->entry_time->mode, sj::EntryTimeMode::Exclude);
  // The range starts later than it ends because it crosses midnight. It is stored as one range
  // from 23:00 to 01:00 and is not split in two at 00:00.
  EXPECT_EQ(spanning.filters->entry_time->ranges, (std::vector<sj::TimeRange>{{"23:00", "01:00"}}));
  const sj::StrategySpec four = spec_of(preset_by_id(plan, "r4mat_hlband_tf5_time_four"));
  ASSERT_TRUE(four.filters && four.filters->entry_time);
  EXPECT_EQ(four.filters->entry_time->mode, sj::EntryTimeMode::Only);
  EXPECT_EQ(four.filters->entry_time->ranges.size(), 4u);
  EXPECT_EQ(four.filters->entry_time->ranges[3], (sj::TimeRange{"14:00", "15:00"}));

  const sj::StrategySpec include = spec_of(preset_by_id(plan, "r4mat_hlband_tf5_hol_include"));
  ASSERT_TRUE(include.filters && include.filters->holiday);
  // The id says include but the mode is Only: entries are restricted to holidays, not merely
  // permitted on them.
  EXPECT_EQ(include.filters->holiday->mode, sj::HolidayMode::Only);
  const sj::StrategySpec exclude = spec_of(preset_by_id(plan, "r4mat_hlband_tf5_hol_exclude"));
  ASSERT_TRUE(exclude.filters && exclude.filters->holiday);
  EXPECT_EQ(exclude.filters->holiday->mode, sj::HolidayMode::Exclude);
}

// ---------------------------------------------------------------------------
// Edits

TEST(MatrixEditTest, EnsureFiltersObjectFillsANullAndKeepsWhatWasWritten) {
  // A null member counts as nothing written, so it is replaced by an object with the four known
  // filter kinds, each null. The steps below work on this same document and rely on that.
  Value doc = parsed(R"({"filters":null})");
  ensure_filters_object(doc);
  EXPECT_EQ(to_json(*doc.find("filters")),
            R"({"candle_filters":null,"entry_time":null,"holiday":null,"indicator_filters":null})");

  const TimeWindow windows[] = {{"23:00", "01:00"}};
  set_entry_time(doc, "exclude", windows);
  // An empty list still writes the filter object with logic and an empty conditions array. That
  // differs from null, which is what a filter kind that has not been set keeps.
  set_indicator_filters(doc, {});
  EXPECT_EQ(
      to_json(*doc.find("filters")),
      R"({"candle_filters":null,"entry_time":{"mode":"exclude","ranges":[{"from":"23:00","to":"01:00"}]},)"
      R"("holiday":null,"indicator_filters":{"conditions":[],"logic":"and"}})");

  // An existing object is kept as it is: weekday survives, only entry_time is added, and the other
  // known kinds are not filled in as null. The full set of four appears only when filters was
  // null.
  Value other = parsed(R"({"filters":{"weekday":[1]}})");
  set_entry_time(other, "only", {});
  EXPECT_EQ(to_json(other),
            R"({"filters":{"entry_time":{"mode":"only","ranges":[]},"weekday":[1]}})");
}

// A condition writes out all its members, with null for those not given, so two conditions differ
// in their values and not in their set of keys. Its text stays comparable between presets for that
// reason.
TEST(MatrixEditTest, ConditionsAndDefaultParams) {
  EXPECT_EQ(
      to_json(cond("sma", params_for("sma"), "above", std::nullopt, false, std::nullopt)),
      R"({"condition":"above","cross_from":null,"cross_lookback":null,"cross_within":null,)"
      R"("direction_aware":false,"indicator":"sma","params":{"period1":20},"sell_condition":null,)"
      R"("threshold":null,"threshold2":null,"timeframe":null})");
  const Value with_tf = cond("rsi", params_for("rsi"), "above_value", 50.0, true, 15);
  EXPECT_EQ(to_json(*with_tf.find("timeframe")), "15");
  EXPECT_EQ(to_json(*with_tf.find("threshold")), "50.0");

  // Besides the defaults of the known indicators, the table pins the fallback: a kind with no
  // entry of its own, such as bollinger, gets period1 14 and no error. A misspelt kind would
  // therefore produce a document that looks valid.
  const std::pair<const char*, const char*> params[] = {
      {"macd", R"({"period1":12,"period2":26,"signal_period":9})"},
      {"stc", R"({"period1":14,"period2":3,"slowing":3})"},
      {"vwap", R"({"vwap_reset":"session"})"},
      {"pb_trend", R"({"period1":7})"},
      {"rci", R"({"period1":9})"},
      {"ema", R"({"period1":20})"},
      {"", R"({"period1":14})"},
      {"RSI", R"({"period1":14})"},
      {"bollinger", R"({"period1":14})"},
  };
  for (const auto& [kind, text] : params) EXPECT_EQ(to_json(params_for(kind)), text) << kind;
}

TEST(MatrixEditTest, ClearAllExitsAddsMissingMembersAndLeavesTheBandExit) {
  // Starts from an exit object that is partly filled. Clearing merges into it: day turns from true
  // to false, the unknown member extra stays, absent members are added in their switched-off form,
  // and exit_hl_band_length is left at 3.
  Value doc = parsed(R"({"exit":{"session_exit":{"day":true,"extra":1},"exit_hl_band_length":3}})");
  clear_all_exits(doc);
  EXPECT_EQ(
      to_json(doc),
      R"({"exit":{"exit_hl_band_length":3,)"
      R"("session_exit":{"condition_type":"above","condition_value1":0.0,"condition_value2":0.0,)"
      R"("conditional":false,"day":false,"execution":"session_end","extra":1,)"
      R"("judge_timing":"session_end","night":false},)"
      R"("signal_bar_stop":{"enabled":false,"offset":0.0},"stop_loss":{"enabled":false,"value":0.0},)"
      R"("target_profit":{"enabled":false,"value":0.0},"time_expire_bars":null,"time_of_day_exit":null,)"
      R"("trailing":{"enabled":false,"offset":0.0,"start":0.0}}})");
}

TEST(MatrixEditTest, ToJsonSortsKeysAndKeepsNumberKinds) {
  json::Object o;
  o.emplace("b", Value(5.0));
  // An unsigned 5 beside the double 5.0 above: the first must print as 5 and the second as 5.0.
  // Losing that difference would change document text, and so the hashes, although the numbers are
  // equal.
  o.emplace("a", Value(uint64_t{5}));
  // JSON has no form for NaN, so it is written as null and the output stays parseable.
  o.emplace("c", Value(std::numeric_limits<double>::quiet_NaN()));
  o.emplace("d", Value(-0.25));
  o.emplace("e", Value("a\"b"));
  EXPECT_EQ(to_json(Value(std::move(o))), R"({"a":5,"b":5.0,"c":null,"d":-0.25,"e":"a\"b"})");
  // A default Value has no members at all. The setter creates exit and then target_profit on the
  // way, so edits need no prepared document.
  Value doc;
  set_target(doc, true, 300.0);
  EXPECT_EQ(to_json(doc), R"({"exit":{"target_profit":{"enabled":true,"value":300.0}}})");
}

// Contrast with the default Value above, where the path is created: an array at exit holds
// something that is not an object, and replacing it would destroy what was written. The run ends
// instead.
TEST(MatrixEditDeathTest, APathThroughANonObjectEndsTheRun) {
  Value doc = parsed(R"({"exit":[]})");
  EXPECT_DEATH(set_stop(doc, true, 1.0), "non-object");
}

// ---------------------------------------------------------------------------
// Matrix reports

namespace report = zu225_vavivavu::r2::audit::report;

// Fills a report by hand so that the expected summary does not depend on an audit run. The values
// are chosen to make each optional block of the summary appear, and tests that need a block gone
// clear its source field.
MatrixReport small_matrix_report() {
  MatrixReport m;
  m.schema_version = "r4-matrix-1";
  m.status = "FAIL";
  m.suite = "SmokeSmall";
  m.period = "1m";
  m.from = "2024-06-01";
  m.to = "2024-06-30";
  m.data_source = "real_1s";
  m.total_presets = 22;
  m.executed = 21;
  m.skipped = 1;
  m.pass = 20;
  m.known_diff_total = 6;
  m.new_unexpected = 2;
  m.runner_error = 1;
  m.top_failing_preset_ids = {"r4mat_pbbreak_tf7"};
  m.first_unexpected_examples = {"[r4mat_pbbreak_tf7] V2 anchor error: x", "[r4mat_ir_tf5] y"};
  // The cap equals the number of examples listed, and truncated is set as well. Together they give
  // the line "(capped at 2)" in the summary.
  m.examples_capped_at = 2;
  m.truncated = true;
  m.low_count_candidates = {"r4mat_holiday_skip"};
  // The order is gap_open, reason_coincidence, collapse, projection_whitelist, as the summary
  // prints them. Their sum, 3 + 1 + 2 + 0, is the known_diff_total of 6 set above.
  m.known_diff_counts = {3, 1, 2, 0};
  m.coverage.dimensions = {{"timeframe", 5, {{"IR break timeframe 120/240m", "too few trades"}}},
                           {"holiday", 0, {}}};
  // 194 green and 1 excluded make the 195 in the last summary line. These describe the whole M3mo
  // gate, which is why they do not add up to the report's 22 presets.
  m.gate_coverage.green_gate_count = 194;
  m.gate_coverage.excluded_count = 1;
  m.gate_coverage.excluded_by_bucket = {{"pending_holiday", 1, "holiday data", {"r4mat_x"}}};
  report::ScenarioReport zenken;
  zenken.status = "FAIL";
  zenken.anchor = "zenken";
  zenken.preset_count = 18;
  zenken.pass_count = 16;
  zenken.total_unexpected = 2;
  report::ScenarioReport projection;
  projection.status = "PASS";
  projection.anchor = "projection";
  projection.preset_count = 3;
  projection.pass_count = 3;
  m.sub_reports = {zenken, projection};
  return m;
}

TEST(MatrixReportTest, CompactSummary) {
  // The text is compared whole, so spacing, line order and the final line break are part of the
  // contract. The elapsed time shows 0ms because the helper leaves it unset, and the NOTE line
  // appears because gap_open is 3 on real_1s data.
  EXPECT_EQ(small_matrix_report().compact_summary(),
            "=== R4 MATRIX AUDIT: suite=SmokeSmall / 1m / real_1s ===\n"
            "range 2024-06-01..2024-06-30\n"
            "STATUS: FAIL   total_presets=22 executed=21 skipped=1\n"
            "pass=20 known_diff_total=6 new_unexpected=2 runner_error=1   elapsed=0ms\n"
            "  [FAIL] anchor=zenken preset=18 pass=16 unexpected=2\n"
            "  [PASS] anchor=projection preset=3 pass=3 unexpected=0\n"
            "top failing presets:\n"
            "  - r4mat_pbbreak_tf7\n"
            "unexpected examples:\n"
            "  [r4mat_pbbreak_tf7] V2 anchor error: x\n"
            "  [r4mat_ir_tf5] y\n"
            "  (capped at 2)\n"
            "known_diff: gap_open=3 reason_coincidence=1 collapse=2 projection_whitelist=0\n"
            "NOTE: data_source=real_1s で gap_open=3 → artifact でなく ★要調査★\n"
            "low_count_candidates (v2 trades<3, 1y 再実行候補) [1]:\n"
            "  - r4mat_holiday_skip\n"
            "coverage:\n"
            "  timeframe: covered=5 not_covered=1\n"
            "      - IR break timeframe 120/240m :: too few trades\n"
            "  holiday: covered=0 not_covered=0\n"
            "=== GATE PARTITION (FULL M3mo) ===\n"
            "GREEN-GATE (pass-gate set, R4-confirmed-parity): 194 preset\n"
            "NOT-COVERED (excluded, with reasons): 1 preset\n"
            "  [pending_holiday] count=1\n"
            "      reason: holiday data\n"
            "GATE TOTAL: green(194) + excluded(1) = 195\n");
}

TEST(MatrixReportTest, CompactSummaryLeavesOutEmptyBlocks) {
  // Begins with the full report and removes one source after another, so each absent phrase
  // follows from the field changed here and not from an otherwise empty report.
  MatrixReport m = small_matrix_report();
  m.top_failing_preset_ids.clear();
  m.first_unexpected_examples.clear();
  m.low_count_candidates.clear();
  // gap_open is still 3, so the NOTE line disappears only because of the data source: such gaps
  // call for a closer look on real data, not on synthetic data.
  m.data_source = "synthetic_1s";
  // Stays true on purpose: with no example lines left, the cap line must not be printed either,
  // since it belongs to the examples block.
  m.truncated = true;
  const std::string text = m.compact_summary();
  for (const char* absent :
       {"top failing presets:", "unexpected examples:", "capped at", "NOTE:", "low_count"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
}

TEST(MatrixReportTest, JsonFormWritesPairsAsArraysAndReadsBack) {
  const MatrixReport m = small_matrix_report();
  // Members come out in declaration order here, with schema_version first, unlike the strategy
  // documents, whose members are sorted. A pair of strings becomes an array of two, not an object.
  const std::string text = json::to_text(m);
  EXPECT_NE(text.find(R"("coverage":{"dimensions":[{"dimension":"timeframe","covered":5,)"
                      R"("not_covered":[["IR break timeframe 120/240m","too few trades"]]},)"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with(R"({"schema_version":"r4-matrix-1","status":"FAIL",)")) << text;
  const auto back = json::from_text<MatrixReport>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, m);
  // Valid JSON of the wrong kind has to be refused with the name of the struct that was expected,
  // so that the reader of the error knows which type did not fit.
  const auto error = json::from_text<MatrixReport>("true");
  ASSERT_FALSE(error.has_value());
  EXPECT_NE(error.error().message.find("struct MatrixReport"), std::string::npos)
      << error.error().message;
}

// Reads in binary mode, so line ends are not translated and the comparisons with saved reports are
// byte for byte.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class MatrixReportSaveTest : public ::testing::Test {
 protected:
  // Has to be declared before root_, because members are initialised in declaration order and
  // root_ takes its path from this object.
  zu225_vavivavu::testing::TempDir temp_;
  const std::filesystem::path root_ = temp_.path();
};

TEST_F(MatrixReportSaveTest, CreatesTheFolderAndReplacesBothFiles) {
  MatrixReport m = small_matrix_report();
  // Neither a nor b exists yet, so saving has to create both levels.
  const std::filesystem::path dir = root_ / "a" / "b";
  const auto saved = m.save(dir, "smoke");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_EQ(saved->first, dir / "smoke_report.json");
  EXPECT_EQ(saved->second, dir / "smoke_compact.txt");
  const std::string report_text = file_text(saved->first);
  EXPECT_EQ(report_text, json::to_pretty_text(m));
  EXPECT_TRUE(report_text.starts_with("{\n  \"schema_version\": \"r4-matrix-1\",\n")) << report_text;
  EXPECT_TRUE(report_text.ends_with("}")) << report_text;
  EXPECT_EQ(file_text(saved->second), m.compact_summary());
  const auto back = json::from_text<MatrixReport>(report_text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, m);

  // A smaller report over the same stem leaves nothing of the first.
  MatrixReport second;
  // Almost empty, so both of its files come out shorter than those saved above. If save wrote over
  // the old content without truncating, the end of the first report would remain and the
  // comparisons below would fail.
  second.status = "PASS";
  const auto again = second.save(dir, "smoke");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(file_text(again->first), json::to_pretty_text(second));
  EXPECT_EQ(file_text(again->second), second.compact_summary());
}

TEST_F(MatrixReportSaveTest, FailuresAreReturned) {
  // A regular file stands where a folder is needed, so creating the folder must fail on any
  // platform and for any user. The error starts with the path that could not be made.
  const std::filesystem::path blocker = root_ / "file";
  std::ofstream(blocker) << "x";
  const auto under_file = small_matrix_report().save(blocker / "sub", "s");
  ASSERT_FALSE(under_file.has_value());
  EXPECT_TRUE(under_file.error().message.starts_with((blocker / "sub").string() + ": "))
      << under_file.error();
  EXPECT_FALSE(std::filesystem::exists(blocker / "sub"));

  // The summary file cannot be written: the report file stays.
  std::filesystem::create_directories(root_ / "d" / "s_compact.txt");
  const auto summary_blocked = small_matrix_report().save(root_ / "d", "s");
  ASSERT_FALSE(summary_blocked.has_value());
  EXPECT_NE(summary_blocked.error().message.find("s_compact.txt"), std::string::npos)
      << summary_blocked.error();
  // The report file is written before the summary and is not taken back when the second write
  // fails, so a caller that gets an error may still find a complete JSON report in the folder.
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ / "d" / "s_report.json"));
}


// ---------------------------------------------------------------------------
// Suite names, gate buckets and coverage dimensions

TEST(MatrixNameTest, SuiteNamesReadBackAndNothingElseDoes) {
  for (MatrixSuite suite :
       {MatrixSuite::SmokeSmall, MatrixSuite::M3mo, MatrixSuite::M3moGreenGate,
        MatrixSuite::LowCount1y, MatrixSuite::ReleaseCandidate, MatrixSuite::FullManual}) {
    EXPECT_EQ(suite_from_name(suite_name(suite)), suite) << suite_name(suite);
  }
  EXPECT_EQ(suite_name(MatrixSuite::M3moGreenGate), "M3moGreenGate");
  // Names have to match exactly: different case, a trailing blank or a shortened name all give no
  // suite instead of a near match.
  for (std::string_view bad : {"", "smokesmall", "SmokeSmall ", "M3"}) {
    EXPECT_FALSE(suite_from_name(bad).has_value()) << bad;
  }
}

TEST(MatrixGateTest, BucketOfEachGateClass) {
  using K = GateClass::Kind;
  struct Case {
    K kind;
    std::string reason;
    std::string_view bucket;
  };
  const Case cases[] = {
      {K::GreenGate, "", ""},
      {K::Pending, "R4 FilterGate は single-condition のみ; multi-condition AND 未実装 (passthrough)",
       "pending_multicond"},
      {K::Pending, "R4 driver は entry_time gating 未実装", "pending_entry_time"},
      {K::Pending, "R4 driver は holiday gating 未実装", "pending_holiday"},
      {K::Pending,
       "R4 RuntimeFilterState は above_value/below_value/cross_*_value のみ; price-vs-line "
       "(above/below) 未実装 → passthrough",
       "pending_priceline"},
      // The reason must match byte for byte.
      {K::Pending, "R4 driver は holiday gating 未実装 ", "pending_other"},
      {K::Pending, "something else", "pending_other"},
      {K::Backlog,
       "aggregation parity backlog (R4 README §25-6: 2h/4h provisional idx/timeframe boundary)",
       "backlog_aggregation"},
      {K::Backlog, "IR window 09:00-09:30 が 60m 親足に内包 → post-IR break 無効 (IR-window)",
       "backlog_ir_window"},
      // A known reason under another kind is that kind's own "other".
      {K::Backlog, "R4 driver は holiday gating 未実装", "backlog_other"},
      {K::ProjectionResidual, "R4 driver は holiday gating 未実装", "projection_residual"},
      {K::ProjectionResidual, "", "projection_residual"},
  };
  // The bucket depends on kind and reason together. The holiday reason gives pending_holiday under
  // Pending, backlog_other under Backlog and projection_residual under ProjectionResidual, where
  // the reason plays no part.
  for (const Case& c : cases) {
    EXPECT_EQ(gate_bucket_key(GateClass{c.kind, c.reason}), c.bucket) << c.reason;
  }
  // The nine keys are the nine different non-empty buckets in the table above. Their order
  // matters, because the gate partition lists its buckets in it.
  EXPECT_EQ(gate_bucket_keys().size(), 9u);
  EXPECT_EQ(gate_bucket_keys().front(), "pending_multicond");
  EXPECT_EQ(gate_bucket_keys().back(), "projection_residual");
}

TEST(MatrixCoverageTest, NoteSubjectsByDimension) {
  struct Case {
    std::string_view subject;
    std::vector<std::string_view> dimensions;
  };
  const Case cases[] = {
      {"IR break (ir_breakout, signal 3) timeframe 120/240m", {"timeframe", "family"}},
      {"reverse_signal_mode = technical_filtered (all signals / all TF)", {"filter"}},
      // "break" and "filter" together: filter only.
      {"break filter", {"filter"}},
      {"MTF VWAP filter", {"filter"}},
      {"Candle 120-240", {"timeframe", "family"}},
      // "ir " needs its blank.
      {"ir window", {"family"}},
      {"irregular", {}},
      {"exit pair", {"filter_pair", "exit"}},
      {"ENTRY_TIME", {"time"}},
      {"time filter", {"filter", "time"}},
      {"Holiday", {"holiday"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // Collected in the order of coverage_dimensions(), so the expected lists have to use that
    // order too: "exit pair" gives filter_pair before exit.
    std::vector<std::string_view> got;
    for (const CoverageDimension& d : coverage_dimensions()) {
      if (note_belongs_to(d.name, c.subject)) got.push_back(d.name);
    }
    EXPECT_EQ(got, c.dimensions) << c.subject;
  }
  // The subject does match a real dimension, so the false result comes from the unknown dimension
  // name alone.
  EXPECT_FALSE(note_belongs_to("nothing", "timeframe"));
}

TEST(MatrixCoverageTest, M3moCoveredPresetsAndNotesByDimension) {
  struct Row {
    std::string_view dimension;
    size_t covered;
    size_t notes;
  };
  // timeframe and family both show 32 because both count the same family_tf presets. Notes may
  // also fall under several dimensions: the column adds up to 11 although the plan has only 8.
  const Row expected[] = {{"timeframe", 32, 2}, {"family", 32, 4},    {"filter", 44, 4},
                          {"filter_pair", 85, 0}, {"exit", 23, 1},    {"time", 9, 0},
                          {"holiday", 2, 0}};
  const MatrixPlan plan = generate_m3mo();
  ASSERT_EQ(coverage_dimensions().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const CoverageDimension& d = coverage_dimensions()[i];
    EXPECT_EQ(d.name, expected[i].dimension);
    size_t covered = 0, notes = 0;
    // Adds the result of the comparison as 0 or 1. It compares with preset_dimension and not with
    // name, since the two differ: no preset has the dimension timeframe or family.
    for (const GeneratedPreset& p : plan.presets) covered += p.dimension == d.preset_dimension;
    for (const ExcludedNote& n : plan.excluded) notes += note_belongs_to(d.name, n.item);
    EXPECT_EQ(covered, expected[i].covered) << d.name;
    EXPECT_EQ(notes, expected[i].notes) << d.name;
  }
}

// ---------------------------------------------------------------------------
// Gate partition and dimension coverage

GeneratedPreset gated_preset(std::string id, GateClass::Kind kind, std::string reason) {
  GeneratedPreset p;
  p.id = std::move(id);
  p.gate = GateClass{kind, std::move(reason)};
  return p;
}

TEST(MatrixGateCoverageTest, FullM3moIsAllGreen) {
  const MatrixPlan m3mo = generate_m3mo();
  // Takes the full M3mo presets, whatever suite is being audited, so the same 195 turns up in the
  // reports of much smaller suites below.
  const GateCoverage g = build_gate_coverage(m3mo.presets);
  EXPECT_EQ(g.green_gate_count, 195u);
  EXPECT_EQ(g.excluded_count, 0u);
  EXPECT_TRUE(g.excluded_by_bucket.empty());
  ASSERT_EQ(g.green_gate_ids.size(), 195u);
  EXPECT_EQ(g.green_gate_ids.front(), m3mo.presets.front().id);
  EXPECT_EQ(g.green_gate_ids.back(), m3mo.presets.back().id);

  // A default report with only the gate coverage filled. The test looks at the end of the summary
  // alone, because the lines before it depend on the other, empty fields.
  MatrixReport report;
  report.gate_coverage = g;
  const std::string summary = report.compact_summary();
  EXPECT_TRUE(summary.ends_with(
      "=== GATE PARTITION (FULL M3mo) ===\n"
      "GREEN-GATE (pass-gate set, R4-confirmed-parity): 195 preset\n"
      "NOT-COVERED (excluded, with reasons): 0 preset\n"
      "GATE TOTAL: green(195) + excluded(0) = 195\n"))
      << summary;
}

TEST(MatrixGateCoverageTest, PresetsOutsideTheGateFallIntoNonEmptyBucketsInOrder) {
  using K = GateClass::Kind;
  // The kinds are mixed on purpose. Preset a comes first but its bucket comes last, which shows
  // that buckets follow the key order and not the input order; ids within a bucket, such as a and
  // d, keep their input order.
  const std::vector<GeneratedPreset> presets = {
      gated_preset("a", K::ProjectionResidual, "first residual"),
      gated_preset("b", K::GreenGate, ""),
      gated_preset("c", K::Pending, "an unknown reason"),
      gated_preset("d", K::ProjectionResidual, "second residual"),
      gated_preset("e", K::Backlog,
                   "IR window 09:00-09:30 が 60m 親足に内包 → post-IR break 無効 (IR-window)"),
      gated_preset("f", K::GreenGate, ""),
      gated_preset("g", K::Pending, "R4 driver は holiday gating 未実装"),
  };
  const GateCoverage g = build_gate_coverage(presets);
  EXPECT_EQ(g.green_gate_count, 2u);
  EXPECT_EQ(g.green_gate_ids, (std::vector<std::string>{"b", "f"}));
  // The five are a, c, d, e and g. Buckets without a preset are not listed, so four appear and not
  // nine.
  EXPECT_EQ(g.excluded_count, 5u);
  const std::vector<ExcludedBucket> expected = {
      {"pending_holiday", 1, "R4 driver は holiday gating 未実装", {"g"}},
      {"pending_other", 1, "an unknown reason", {"c"}},
      {"backlog_ir_window", 1,
       "IR window 09:00-09:30 が 60m 親足に内包 → post-IR break 無効 (IR-window)", {"e"}},
      // Two reasons: the later one shows.
      {"projection_residual", 2, "second residual", {"a", "d"}},
  };
  EXPECT_EQ(g.excluded_by_bucket, expected);

  MatrixReport report;
  report.gate_coverage = g;
  EXPECT_TRUE(report.compact_summary().ends_with(
      "NOT-COVERED (excluded, with reasons): 5 preset\n"
      "  [pending_holiday] count=1\n"
      "      reason: R4 driver は holiday gating 未実装\n"
      "  [pending_other] count=1\n"
      "      reason: an unknown reason\n"
      "  [backlog_ir_window] count=1\n"
      "      reason: IR window 09:00-09:30 が 60m 親足に内包 → post-IR break 無効 (IR-window)\n"
      "  [projection_residual] count=2\n"
      "      reason: second residual\n"
      "GATE TOTAL: green(2) + excluded(5) = 7\n"));
  EXPECT_EQ(build_gate_coverage({}), GateCoverage{});
}

TEST(MatrixCoverageTest, M3moCoverageRecordListsTheNotesUnderTheirDimensions) {
  const MatrixCoverage c = build_coverage(generate_m3mo());
  ASSERT_EQ(c.dimensions.size(), 7u);
  const std::tuple<std::string_view, uint64_t, size_t> counts[] = {
      {"timeframe", 32, 2}, {"family", 32, 4}, {"filter", 44, 4}, {"filter_pair", 85, 0},
      {"exit", 23, 1},      {"time", 9, 0},    {"holiday", 2, 0}};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(c.dimensions[i].dimension, std::get<0>(counts[i]));
    EXPECT_EQ(c.dimensions[i].covered, std::get<1>(counts[i])) << std::get<0>(counts[i]);
    EXPECT_EQ(c.dimensions[i].not_covered.size(), std::get<2>(counts[i])) << std::get<0>(counts[i]);
  }
  // Points into the coverage record, which is not changed afterwards. It keeps the entry found so
  // that its reason can be compared, not only its presence.
  const std::pair<std::string, std::string>* ir_break = nullptr;
  for (const auto& n : c.dimensions[0].not_covered) {
    if (n.first == "IR break (ir_breakout, signal 3) timeframe 120/240m") ir_break = &n;
  }
  ASSERT_NE(ir_break, nullptr);
  EXPECT_EQ(ir_break->second,
            "IR 窓 09:00–09:30 が 120/240 親足に内包 → post-IR break 無効、parity 未検証・fixture 無");
  const auto listed = [&](size_t dim, std::string_view subject) {
    for (const auto& n : c.dimensions[dim].not_covered) {
      if (n.first == subject) return true;
    }
    return false;
  };
  // The same note was found under timeframe above and is listed under family as well, so the
  // entries must not be summed to count notes.
  EXPECT_TRUE(listed(1, "IR break (ir_breakout, signal 3) timeframe 120/240m"));
  const std::string_view technical = "reverse_signal_mode = technical_filtered (all signals / all TF)";
  // Requires the note under index 2, filter, and in the same loop its absence from the other six
  // dimensions.
  for (size_t dim = 0; dim < 7; ++dim) EXPECT_EQ(listed(dim, technical), dim == 2) << dim;

  // A plan without presets still gives all seven dimensions, each with covered 0, so a report has
  // the same rows whatever the suite.
  const MatrixCoverage empty = build_coverage(generate_suite(MatrixSuite::LowCount1y));
  ASSERT_EQ(empty.dimensions.size(), 7u);
  for (const DimensionCoverage& d : empty.dimensions) EXPECT_EQ(d.covered, 0u) << d.dimension;
}

// ---------------------------------------------------------------------------
// Matrix audit runs

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace report = zu225_vavivavu::r2::audit::report;
namespace runner = zu225_vavivavu::r2::audit::runner;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;

// Seeded synthetic seconds over Japan dates first..last, the minutes folded
// from them, and their sessions: both engines see one market.
struct Market {
  // The source of the other two: minutes are folded from these bars and sessions are read off the
  // minutes. Replacing one vector alone would make the two engines compare different markets.
  std::vector<Bar1s> seconds;
  std::vector<OhlcBar> minutes;
  std::vector<SessionBoundaryRow> sessions;
};

Market synthetic_market(zu225_vavivavu::platform::civil_time::Date first,
                        zu225_vavivavu::platform::civil_time::Date last) {
  namespace ct = zu225_vavivavu::platform::civil_time;
  namespace dec = zu225_vavivavu::platform::decimal;
  synthetic::Options o;
  o.first = first;
  o.last = last;
  // A fixed seed gives the same bars on each run, so a failing audit can be repeated and results
  // from separate tests can be compared.
  o.seed = 20241104;
  Market m;
  for (const OhlcBar& b : synthetic::second_bars(o)) {
    Bar1s s;
    s.datetime_i =
        zu225_vavivavu::engine::bars_1s::utc_ts_to_datetime_i14(ct::to_unix_seconds(b.datetime));
    s.open = dec::to_f64_or_zero(b.open);
    s.high = dec::to_f64_or_zero(b.high);
    s.low = dec::to_f64_or_zero(b.low);
    s.close = dec::to_f64_or_zero(b.close);
    m.seconds.push_back(s);
  }
  // The seconds must be complete before this step, and the minutes before the next. Folding with
  // the live driver's own function keeps the minute bars consistent with how that engine builds
  // them.
  m.minutes = zu225_vavivavu::r2::live::r4_live_driver::aggregate_1s_to_1m(m.seconds);
  m.sessions = zu225_vavivavu::testing::session_rows::sessions_of(m.minutes);
  return m;
}

// Searches the sub-reports in order and returns the first preset with the label, or null when
// there is none. The pointer goes into the caller's vector, so it is valid only while that report
// lives and is unchanged.
const report::PresetResult* result_of(const std::vector<report::ScenarioReport>& subs,
                                      std::string_view label) {
  for (const report::ScenarioReport& s : subs) {
    for (const report::PresetResult& r : s.preset_results) {
      if (r.preset_label == label) return &r;
    }
  }
  return nullptr;
}

class SmokeSmallWeekTest : public ::testing::Test {
 protected:
  // Runs the audit of all 22 presets once for the whole fixture, as repeating it for each test
  // would multiply its cost. The tests share the result and must not modify it.
  static void SetUpTestSuite() {
    market_ = new Market(synthetic_market({2024, 11, 4}, {2024, 11, 8}));
    // The last input field, true here, marks the bars as synthetic. It is what makes the report
    // say synthetic_1s, where the empty input of the low-count test gives real_1s.
    report_ = new MatrixReport(run_matrix_audit(
        MatrixSuite::SmokeSmall, {market_->minutes, market_->seconds, market_->sessions, true},
        {"week", "2024-11-04", "2024-11-08"}, 20));
  }
  static void TearDownTestSuite() {
    delete report_;
    delete market_;
  }
  static Market* market_;
  static MatrixReport* report_;
};
Market* SmokeSmallWeekTest::market_ = nullptr;
MatrixReport* SmokeSmallWeekTest::report_ = nullptr;

TEST_F(SmokeSmallWeekTest, EveryPresetIsAccountedForZenkenFirst) {
  const MatrixReport& r = *report_;
  EXPECT_EQ(r.schema_version, "r4-matrix-1");
  EXPECT_EQ(r.suite, "SmokeSmall");
  EXPECT_EQ(r.data_source, "synthetic_1s");
  EXPECT_EQ(r.period, "week");
  EXPECT_EQ(r.from, "2024-11-04");
  EXPECT_EQ(r.to, "2024-11-08");
  EXPECT_EQ(r.total_presets, 22u);
  EXPECT_EQ(r.executed, 22u);
  EXPECT_EQ(r.skipped, 0u);
  // Fatal, as both sub-reports are indexed below. The zenken one has to come first, even though
  // the anchors are set per preset in the plan.
  ASSERT_EQ(r.sub_reports.size(), 2u);
  EXPECT_EQ(r.sub_reports[0].scenario, "matrix-zenken");
  EXPECT_EQ(r.sub_reports[0].anchor, "zenken");
  EXPECT_EQ(r.sub_reports[1].scenario, "matrix-projection");
  EXPECT_EQ(r.sub_reports[1].anchor, "projection");
  // The plan's presets, each once, split by anchor in plan order.
  const MatrixPlan plan = generate_suite(MatrixSuite::SmokeSmall);
  std::vector<std::string> zenken, projection;
  // The conditional picks one of the two vectors itself, not a copy, so push_back changes the
  // chosen one. Both lists keep the plan's order, which the sub-reports have to match.
  for (const GeneratedPreset& p : plan.presets) (p.projection_anchor ? projection : zenken).push_back(p.id);
  const auto labels = [](const report::ScenarioReport& s) {
    std::vector<std::string> out;
    for (const report::PresetResult& p : s.preset_results) out.push_back(p.preset_label);
    return out;
  };
  EXPECT_EQ(labels(r.sub_reports[0]), zenken);
  EXPECT_EQ(labels(r.sub_reports[1]), projection);

  uint64_t pass = 0, unexpected = 0;
  for (const report::ScenarioReport& s : r.sub_reports) {
    pass += s.pass_count;
    unexpected += s.total_unexpected;
  }
  EXPECT_EQ(r.pass, pass);
  EXPECT_EQ(r.new_unexpected, unexpected);
  // The overall status depends on unexpected differences alone; known differences are counted but
  // do not fail the run. The test derives the expected value, so it holds whatever the other
  // presets yield.
  EXPECT_EQ(r.status, unexpected > 0 ? "FAIL" : "PASS");
  EXPECT_EQ(r.known_diff_total, r.known_diff_counts.total());
  EXPECT_EQ(r.gate_coverage.green_gate_count, 195u);
  EXPECT_EQ(r.coverage, build_coverage(plan));
  // The bound is the cap of 20 passed to the audit in the fixture. It limits only the lists shown,
  // not the totals.
  EXPECT_LE(r.first_unexpected_examples.size(), 20u);
  EXPECT_LE(r.top_failing_preset_ids.size(), 20u);
}

TEST_F(SmokeSmallWeekTest, TheCloseBreakFamilyCarriesTheAnchorRefusal) {
  const MatrixReport& r = *report_;
  const report::PresetResult* pb = result_of(r.sub_reports, "r4mat_pbbreak_tf7");
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(pb->status, "FAIL");
  // A refusal by the anchor counts as one unexpected difference, so a preset that could not be
  // compared fails and cannot pass for want of differences. Its message takes the place of the
  // example lines.
  EXPECT_EQ(pb->unexpected_count, 1u);
  EXPECT_FALSE(pb->r4_subset_of_zenken);
  ASSERT_EQ(pb->first_unexpected_examples.size(), 1u);
  EXPECT_EQ(pb->first_unexpected_examples[0],
            "V2 anchor error: build_v2_independent_trades_for_layer_b_test_support: "
            "intrabar_data=None (= intrabar_precision=false) は本 test-support wrapper の scope 外");
  // At least one, because this test pins only the refused preset and says nothing about how the
  // others ran.
  EXPECT_GE(r.runner_error, 1u);
  EXPECT_EQ(r.status, "FAIL");
  EXPECT_NE(std::find(r.top_failing_preset_ids.begin(), r.top_failing_preset_ids.end(),
                      "r4mat_pbbreak_tf7"),
            r.top_failing_preset_ids.end());
  // A preset that failed to run has no backtest trades: a low-count candidate.
  EXPECT_NE(std::find(r.low_count_candidates.begin(), r.low_count_candidates.end(),
                      "r4mat_pbbreak_tf7"),
            r.low_count_candidates.end());
}

TEST_F(SmokeSmallWeekTest, SavedReportReadsBack) {
  zu225_vavivavu::testing::TempDir tmp;
  const auto saved = report_->save(tmp.path() / "out", "smoke");
  ASSERT_TRUE(saved.has_value()) << saved.error();
  std::ifstream f(saved->first, std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them the compiler would
  // read the line as the declaration of a function named text.
  const std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto back = json::from_text<MatrixReport>(text);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(*back, *report_);
}

TEST_F(SmokeSmallWeekTest, OnePresetAloneGivesItsSuiteResult) {
  const MatrixPlan plan = generate_suite(MatrixSuite::SmokeSmall);
  auto source = Bars1sSource::from_bars(market_->seconds);
  ASSERT_TRUE(source.has_value());
  // A zenken preset, the refused one and the first projection preset.
  std::vector<const GeneratedPreset*> picked;
  // The pointers refer into plan.presets, so the plan has to stay alive and unchanged until the
  // last loop is done.
  for (const GeneratedPreset& p : plan.presets) {
    if (p.id == "r4mat_hlband_tf5" || p.id == "r4mat_pbbreak_tf7") picked.push_back(&p);
  }
  // A loop of its own, stopped at the first hit, takes exactly one projection preset whatever its
  // position among the zenken ones. The size check below then expects 2 + 1 = 3.
  for (const GeneratedPreset& p : plan.presets) {
    if (p.projection_anchor) {
      picked.push_back(&p);
      break;
    }
  }
  ASSERT_EQ(picked.size(), 3u);
  for (const GeneratedPreset* p : picked) {
    // Uses the market and the cap of 20 of the suite run. With another cap the example lists could
    // differ in length, and the comparison of whole results below would fail for a reason
    // unrelated to the audit.
    const report::PresetResult one =
        audit_one_preset({p->id, p->family, code_of(p->entry_signal), p->spec_json},
                         p->projection_anchor ? runner::Anchor::Projection : runner::Anchor::Zenken,
                         {market_->minutes, market_->seconds, market_->sessions}, *source, 20);
    const report::PresetResult* in_suite = result_of(report_->sub_reports, p->id);
    ASSERT_NE(in_suite, nullptr) << p->id;
    EXPECT_EQ(one, *in_suite) << p->id;
  }
}

TEST(MatrixAuditTest, AnUnreadableDocumentFailsItsPreset) {
  // The text is broken JSON and the market is empty, so the failure has to come from reading the
  // document. It is returned as a failed result with one example, and the other presets of a suite
  // can still run.
  const report::PresetResult r =
      audit_one_preset({"bad", "hlband_breakout", 1, "{not json"}, runner::Anchor::Zenken, {},
                       *Bars1sSource::from_bars({}), 3);
  EXPECT_EQ(r.status, "FAIL");
  EXPECT_EQ(r.unexpected_count, 1u);
  // The hash is taken from the raw text, so even a document that does not parse can be identified
  // in a report.
  EXPECT_EQ(r.strategy_hash, runner::spec_hash("{not json"));
  ASSERT_EQ(r.first_unexpected_examples.size(), 1u);
  EXPECT_TRUE(r.first_unexpected_examples[0].starts_with("spec parse error: "));
}

TEST(MatrixAuditTest, LowCountSuiteRunsNothingAndPasses) {
  // An empty input is enough because the suite has no presets. With nothing compared there is
  // nothing unexpected, and the status is PASS; the gate lines still describe the full M3mo set.
  const MatrixReport r = run_matrix_audit(MatrixSuite::LowCount1y, {}, {"p", "a", "b"}, 5);
  EXPECT_TRUE(r.sub_reports.empty());
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.total_presets, 0u);
  EXPECT_EQ(r.executed, 0u);
  EXPECT_EQ(r.skipped, 0u);
  EXPECT_EQ(r.data_source, "real_1s");
  EXPECT_EQ(r.examples_capped_at, 5u);
  EXPECT_TRUE(r.compact_summary().ends_with("GATE TOTAL: green(195) + excluded(0) = 195\n"));
  ASSERT_EQ(r.coverage.dimensions.size(), 7u);
}

// ---------------------------------------------------------------------------
// Gated runs: workers started by a test executor, timings read from a test
// clock, so that nothing depends on how fast the machine is.

using TimePoint = std::chrono::steady_clock::time_point;

// Takes the jobs without running them and answers true, as if a worker had started. The returned
// hooks hold a pointer to this object, so it must outlive them and must not be moved while they
// are in use.
struct HeldJobs {
  std::vector<std::function<void()>> jobs;
  GatedHooks hooks(std::function<TimePoint()> now) {
    return {[this](std::function<void()> job) {
              jobs.push_back(std::move(job));
              return true;
            },
            std::move(now)};
  }
};

// Returns the same instant on each call, so all measured times come out as 0 and results do not
// depend on the machine.
std::function<TimePoint()> frozen_clock() {
  return [] { return TimePoint(std::chrono::hours(1)); };
}

// Runs the job before the start call returns, so its result has been delivered before the run
// begins to wait. This gives a complete run on one thread, used as the reference for the threaded
// one.
GatedHooks inline_hooks() {
  return {[](std::function<void()> job) {
            job();
            return true;
          },
          frozen_clock()};
}

std::vector<std::string> smoke_ids() {
  std::vector<std::string> ids;
  for (const GeneratedPreset& p : generate_suite(MatrixSuite::SmokeSmall).presets) ids.push_back(p.id);
  return ids;
}

class GatedRunTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { market_ = new Market(synthetic_market({2024, 11, 5}, {2024, 11, 5})); }
  static void TearDownTestSuite() { delete market_; }
  // Wraps the gated audit so that tests vary only the time-out, hooks, cap and suite. The market
  // of a single day is shared by the fixture, and the scenario name given here is what the report
  // shows as both scenario and anchor.
  report::ScenarioReport run(uint64_t timeout, const GatedHooks& hooks, uint64_t cap = 20,
                             MatrixSuite suite = MatrixSuite::SmokeSmall) {
    return run_matrix_audit_gated(suite, "gated-smoke",
                                  {market_->minutes, market_->seconds, market_->sessions, true},
                                  {"day", "2024-11-05", "2024-11-05"}, cap, timeout, hooks);
  }
  static Market* market_;
};
Market* GatedRunTest::market_ = nullptr;

TEST_F(GatedRunTest, ZeroTimeOutCountsEveryPresetNotYetDeliveredAndKeepsTheStatus) {
  HeldJobs held;
  // The jobs are only held, so no result can arrive, and with a time-out of 0 the run gives up on
  // each preset at once.
  const report::ScenarioReport r = run(0, held.hooks(frozen_clock()));
  const std::vector<std::string> ids = smoke_ids();
  ASSERT_EQ(ids.size(), 22u);
  EXPECT_EQ(held.jobs.size(), 22u);
  EXPECT_EQ(r.schema_version, "r4-matrix-scenario/1");
  // Presets that timed out appear in timeout_info and in a warning but not among the unexpected
  // differences, so the status stays PASS. Whoever reads the report has to look at the time-outs
  // too, as preset_count is 0 here.
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.scenario, "gated-smoke");
  EXPECT_EQ(r.anchor, "gated-smoke");
  EXPECT_EQ(r.preset_count, 0u);
  EXPECT_EQ(r.total_unexpected, 0u);
  EXPECT_TRUE(r.preset_results.empty());
  ASSERT_TRUE(r.timeout_info.has_value());
  EXPECT_EQ(r.timeout_info->per_preset_timeout_secs, 0u);
  // The ids are listed in plan order, and the warning joins them in that same order, separated by
  // a comma and a blank.
  EXPECT_EQ(r.timeout_info->timed_out_preset_ids, ids);
  std::string joined;
  for (const std::string& id : ids) joined += (joined.empty() ? "" : ", ") + id;
  EXPECT_EQ(r.warnings, (std::vector<std::string>{
                            "per-preset timeout(0s)で 22 preset が timeout(new_unexpected "
                            "には含めない): " + joined}));
  // Equal timings: ascending id, five at most.
  std::vector<std::string> sorted = ids;
  // With the clock frozen all 22 timings are 0, so the order comes from the tie rule alone: the
  // five smallest ids, not the first five of the plan.
  std::sort(sorted.begin(), sorted.end());
  ASSERT_TRUE(r.slowest_presets.has_value());
  ASSERT_EQ(r.slowest_presets->size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ((*r.slowest_presets)[i], (std::pair<std::string, uint64_t>{sorted[i], 0}));
  }
  EXPECT_EQ(r.gate_coverage->green_gate_count, 195u);
  EXPECT_EQ(r.elapsed_ms, 0u);
  // Workers that finish after their deadline find nobody listening.
  for (auto& job : held.jobs) job();
}

TEST_F(GatedRunTest, ResultsAlreadyDeliveredCountEvenWithZeroTimeOut) {
  // The counterpart of the test before: the time-out is again 0, but the results are already there
  // when the run looks for them, so they must be taken before the deadline is applied.
  const report::ScenarioReport r = run(0, inline_hooks());
  EXPECT_EQ(r.preset_count, 22u);
  EXPECT_TRUE(r.timeout_info->timed_out_preset_ids.empty());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(r.pass_count + r.fail_count, 22u);
  const report::PresetResult* pb = nullptr;
  for (const report::PresetResult& p : r.preset_results) {
    if (p.preset_label == "r4mat_pbbreak_tf7") pb = &p;
  }
  ASSERT_NE(pb, nullptr);
  EXPECT_TRUE(pb->first_unexpected_examples.at(0).starts_with("V2 anchor error: "));
  EXPECT_EQ(r.status, "FAIL");
  EXPECT_GE(r.total_unexpected, 1u);
  // Example lines carry their preset's label.
  EXPECT_NE(std::find(r.examples.begin(), r.examples.end(),
                      "[r4mat_pbbreak_tf7] " + pb->first_unexpected_examples[0]),
            r.examples.end());

  // Cap 0: the report keeps no example line and says it cut some; a preset
  // that failed to run still carries its one error.
  const report::ScenarioReport capped = run(0, inline_hooks(), 0);
  EXPECT_TRUE(capped.examples.empty());
  EXPECT_TRUE(capped.truncated);
  EXPECT_EQ(capped.examples_capped_at, 0u);
  EXPECT_EQ(capped.total_unexpected, r.total_unexpected);
  for (const report::PresetResult& p : capped.preset_results) {
    // Tells apart presets that were compared from those the anchor refused. Under a cap of 0 the
    // compared ones may list no examples, while a refused one keeps its message, since that is its
    // only explanation.
    const bool ran = p.first_unexpected_examples.empty() ||
                     !p.first_unexpected_examples[0].starts_with("V2 anchor error: ");
    if (ran) {
      EXPECT_TRUE(p.first_unexpected_examples.empty()) << p.preset_label;
    }
  }
}

TEST_F(GatedRunTest, AnOverflowingDeadlineWaitsForEveryWorker) {
  // So many seconds cannot be added to a clock reading without overflow. The run has to treat this
  // as having no deadline; a wrapped sum would lie in the past and time out each preset at once.
  const report::ScenarioReport waited = run(UINT64_MAX, default_gated_hooks());
  const report::ScenarioReport inline_run = run(0, inline_hooks());
  EXPECT_EQ(waited.preset_count, 22u);
  EXPECT_TRUE(waited.timeout_info->timed_out_preset_ids.empty());
  EXPECT_EQ(waited.timeout_info->per_preset_timeout_secs, UINT64_MAX);
  // The default hooks may let workers finish in any order, yet the results must equal those of the
  // inline run, in order too. Timings are left out of the comparison because they come from the
  // real clock.
  EXPECT_EQ(waited.preset_results, inline_run.preset_results);
  EXPECT_EQ(waited.examples, inline_run.examples);
}

TEST_F(GatedRunTest, WorkersThatNeverSendOrNeverStartEndTheWait) {
  // Accepts the job and then destroys it without running it. As the deadline is out of reach, the
  // wait can end only by noticing that nobody is left who could deliver a result.
  GatedHooks dropping{[](std::function<void()>) { return true; }, frozen_clock()};
  const report::ScenarioReport dropped = run(UINT64_MAX, dropping);
  EXPECT_EQ(dropped.preset_count, 0u);
  EXPECT_EQ(dropped.timeout_info->timed_out_preset_ids.size(), 22u);
  EXPECT_EQ(dropped.warnings.size(), 1u);

  // Reports that no worker could be started. The presets count as timed out just as for dropped
  // jobs, but a second warning names the ones that had no worker.
  GatedHooks refusing{[](std::function<void()>) { return false; }, frozen_clock()};
  const report::ScenarioReport refused = run(UINT64_MAX, refusing);
  EXPECT_EQ(refused.preset_count, 0u);
  EXPECT_EQ(refused.timeout_info->timed_out_preset_ids.size(), 22u);
  ASSERT_EQ(refused.warnings.size(), 2u);
  EXPECT_TRUE(refused.warnings[1].starts_with("worker thread を起動できず結果なし: r4mat_"))
      << refused.warnings[1];
}

TEST_F(GatedRunTest, SlowestPresetsLargestFirstTiesByAscendingId) {
  // Starting a preset's worker takes that preset's own time on the test
  // clock; nothing is delivered, so each wait ends at once.
  const std::vector<std::string> ids = smoke_ids();
  // Each preset takes 1 ms unless set below. Indexes 2 and 10 share 25 ms to force a tie near the
  // top, and the 18 presets left at 1 ms tie for the fifth place.
  std::vector<int64_t> took(ids.size(), 1);
  took[3] = 40;
  took[2] = 25;
  took[10] = 25;
  took[7] = 9;
  // Shared, because one hook advances this time and the other reads it. Each lambda holds its own
  // copy of the pointer, so both see the same value.
  auto clock_ms = std::make_shared<int64_t>(0);
  auto started = std::make_shared<size_t>(0);
  std::vector<std::function<void()>> held;
  const GatedHooks hooks{[&, clock_ms, started](std::function<void()> job) {
                           *clock_ms += took.at((*started)++);
                           held.push_back(std::move(job));
                           return true;
                         },
                         [clock_ms] { return TimePoint(std::chrono::milliseconds(*clock_ms)); }};
  const report::ScenarioReport r = run(0, hooks);
  std::vector<std::string> ones;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (took[i] == 1) ones.push_back(ids[i]);
  }
  // The list ends after five entries: 40, the two at 25 by ascending id, 9, and then the smallest
  // id among the 1 ms presets. min and max order the tied pair, so the test does not depend on
  // which of the two names sorts first.
  const std::vector<std::pair<std::string, uint64_t>> expected = {
      {ids[3], 40},
      {std::min(ids[2], ids[10]), 25},
      {std::max(ids[2], ids[10]), 25},
      {ids[7], 9},
      {*std::min_element(ones.begin(), ones.end()), 1},
  };
  EXPECT_EQ(r.slowest_presets, expected);
  // The clock moves only when workers start, so the elapsed time is the sum of all the steps: 18 +
  // 40 + 25 + 25 + 9 = 117 ms.
  EXPECT_EQ(r.elapsed_ms, static_cast<uint64_t>(18 * 1 + 40 + 25 + 25 + 9));
}

TEST_F(GatedRunTest, EmptySuiteGivesAnEmptyPassingReport) {
  HeldJobs held;
  const report::ScenarioReport r =
      run(0, held.hooks(frozen_clock()), 20, MatrixSuite::LowCount1y);
  EXPECT_TRUE(held.jobs.empty());
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.preset_count, 0u);
  EXPECT_TRUE(r.warnings.empty());
  // The optional fields are present and empty, not absent, even when nothing ran. A reader can so
  // tell a gated run without time-outs from a report that does not carry this information.
  ASSERT_TRUE(r.timeout_info.has_value());
  EXPECT_TRUE(r.timeout_info->timed_out_preset_ids.empty());
  ASSERT_TRUE(r.slowest_presets.has_value());
  EXPECT_TRUE(r.slowest_presets->empty());
  const std::string text = json::to_text(r);
  // The saved form keeps the same distinction: the object is written with a time-out of 0 and an
  // empty array, and neither is dropped for being empty.
  EXPECT_NE(text.find("\"timeout_info\":{\"per_preset_timeout_secs\":0,\"timed_out_preset_ids\":[]}"),
            std::string::npos) << text;
}

}  // namespace
