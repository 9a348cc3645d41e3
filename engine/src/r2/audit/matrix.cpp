/*
 * Runs the presets of one suite through the audit runner and folds the outcome into a single
 * report. Presets are split by anchor into at most two runs, and the totals, labels and examples
 * of both are added up with the zenken run first. Caps, status and the skipped count are worked
 * out only after that, since they rest on the sums.
 */
#include "zu225_vavivavu/r2/audit/matrix.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace zu225_vavivavu::r2::audit::matrix {

namespace {

using Clock = std::chrono::steady_clock;

std::string data_source_text(bool synthetic) {
  return synthetic ? "synthetic_1s" : "real_1s";
}

uint64_t millis_between(Clock::time_point start, Clock::time_point end) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  // A negative span would turn into a huge unsigned number, so it counts as 0; parts of a
  // millisecond are cut off, 1.9 ms giving 1.
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace

report::PresetResult audit_one_preset(const runner::SuitePreset& preset, runner::Anchor anchor,
                                      const runner::AuditData& data, const Bars1sSource& source,
                                      uint64_t examples_cap) {
  return runner::audit_preset(preset, anchor, data, &source, {}, examples_cap).result;
}

MatrixReport run_matrix_audit(MatrixSuite suite, const runner::AuditData& data,
                              const runner::AuditRange& range, uint64_t examples_cap) {
  const Clock::time_point start = Clock::now();
  const MatrixPlan plan = generate_suite(suite);
  MatrixReport out;
  out.coverage = build_coverage(plan);
  // Taken from its own generated plan, so this part is the same whichever suite runs.
  out.gate_coverage = build_gate_coverage(generate_m3mo().presets);

  std::vector<runner::SuitePreset> zenken, projection;
  for (const GeneratedPreset& p : plan.presets) {
    (p.projection_anchor ? projection : zenken)
        .push_back({p.id, p.family, code_of(p.entry_signal), p.spec_json});
  }
  // A sub-report of each group that has presets, with the failure kinds of
  // its results: those count as runner errors, whatever their text.
  std::vector<runner::SuiteRun> runs;
  if (!zenken.empty()) {
    runs.push_back(runner::run_suite(zenken, "matrix-zenken", runner::Anchor::Zenken, data, range,
                                     examples_cap));
  }
  if (!projection.empty()) {
    runs.push_back(runner::run_suite(projection, "matrix-projection", runner::Anchor::Projection,
                                     data, range, examples_cap));
  }

  for (runner::SuiteRun& run : runs) {
    const report::ScenarioReport& sub = run.report;
    out.executed += sub.preset_count;
    out.pass += sub.pass_count;
    out.new_unexpected += sub.total_unexpected;
    out.known_diff_counts.add(sub.known_diff_counts);
    out.truncated = out.truncated || sub.truncated;
    for (const runner::RunFailure f : run.failures)
      out.runner_error += f != runner::RunFailure::None;
    for (const report::PresetResult& r : sub.preset_results) {
      if (r.unexpected_count > 0) out.top_failing_preset_ids.push_back(r.preset_label);
      // Counts of 0, 1 and 2 qualify, for results of either anchor, and this list is not capped.
      if (r.counts.v2_zenken < 3) out.low_count_candidates.push_back(r.preset_label);
    }
    out.first_unexpected_examples.insert(out.first_unexpected_examples.end(), sub.examples.begin(),
                                         sub.examples.end());
    // Moved out last, because `sub` refers to this report and the lines above still read it.
    out.sub_reports.push_back(std::move(run.report));
  }
  out.known_diff_total = out.known_diff_counts.total();
  // Must come before the trimming below, which hides the excess. With a cap of 20, two runs giving
  // 15 examples each make 30: 20 are kept and the report is marked truncated.
  if (out.first_unexpected_examples.size() > examples_cap) out.truncated = true;
  if (out.top_failing_preset_ids.size() > examples_cap) {
    out.top_failing_preset_ids.resize(examples_cap);
  }
  if (out.first_unexpected_examples.size() > examples_cap) {
    out.first_unexpected_examples.resize(examples_cap);
  }

  out.schema_version = "r4-matrix-1";
  out.status = out.new_unexpected > 0 ? "FAIL" : "PASS";
  out.suite = std::string(suite_name(suite));
  out.period = range.period;
  out.from = range.from;
  out.to = range.to;
  out.data_source = data_source_text(data.synthetic);
  out.total_presets = plan.presets.size();
  // The comparison keeps the unsigned subtraction from wrapping below zero.
  out.skipped = out.total_presets > out.executed ? out.total_presets - out.executed : 0;
  out.examples_capped_at = examples_cap;
  out.elapsed_ms = millis_between(start, Clock::now());
  return out;
}

}  // namespace zu225_vavivavu::r2::audit::matrix
