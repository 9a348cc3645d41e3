/*
 * Turns the results of a matrix audit into files and readable text, and builds the two coverage
 * summaries shown there. build_gate_coverage splits the generated presets into a green set and
 * buckets of exclusions, while build_coverage counts presets and gathers exclusion notes by
 * dimension. Both return plain records and touch no MatrixReport themselves. MatrixReport::save
 * writes the whole record as JSON and, next to it, the text of compact_summary, which formats the
 * fields as they stand and recomputes little beyond list sizes and the gate total.
 */
#include "zu225_vavivavu/r2/audit/matrix_report.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::r2::audit::matrix_report {

namespace json = platform::json;
using matrix_plan::coverage_dimensions;
using matrix_plan::CoverageDimension;
using matrix_plan::ExcludedNote;
using matrix_plan::gate_bucket_key;
using matrix_plan::gate_bucket_keys;
using matrix_plan::note_belongs_to;

namespace {

// Creates or truncates `path` and writes `text` into it, with no temporary
// file: the audit's files are read by people after the run, never by the
// program.
platform::result::Result<void> write_text_file(const std::filesystem::path& path,
                                               std::string_view text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    return std::unexpected(path.string() + ": " + std::strerror(errno));
  }
  // A default string_view may hold a null pointer, so empty text skips fwrite. Zero written then
  // equals the size of zero, and the result is an empty file.
  const size_t written = text.empty() ? 0 : std::fwrite(text.data(), 1, text.size(), file);
  // Saved at once, because fflush and fclose below may overwrite errno before the failed write is
  // reported.
  const int write_errno = errno;
  const bool flushed = std::fflush(file) == 0;
  const int flush_errno = errno;
  // Runs after a failed write or flush as well, so the handle is released on every path once the
  // file is open.
  const bool closed = std::fclose(file) == 0;
  if (written != text.size()) {
    return std::unexpected(path.string() + ": " + std::strerror(write_errno));
  }
  if (!flushed || !closed) {
    return std::unexpected(path.string() + ": " + std::strerror(flushed ? errno : flush_errno));
  }
  return {};
}

std::string count_text(uint64_t v) {
  return std::to_string(v);
}

}  // namespace

platform::result::Result<std::pair<std::filesystem::path, std::filesystem::path>>
MatrixReport::save(const std::filesystem::path& dir, std::string_view stem) const {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Tests ec and not the return value, because create_directories also returns false when the
  // directory already exists.
  if (ec) return std::unexpected(dir.string() + ": " + ec.message());
  // A stem of "m3" gives m3_report.json and m3_compact.txt inside dir.
  const std::filesystem::path report_path = dir / (std::string(stem) + "_report.json");
  const std::filesystem::path summary_path = dir / (std::string(stem) + "_compact.txt");
  if (auto written = write_text_file(report_path, json::to_pretty_text(*this)); !written) {
    return std::unexpected(written.error());
  }
  // Written second, so when this step fails the JSON report is already on disk although save
  // returns an error.
  if (auto written = write_text_file(summary_path, compact_summary()); !written) {
    return std::unexpected(written.error());
  }
  return std::pair{report_path, summary_path};
}

std::string MatrixReport::compact_summary() const {
  std::string out;
  out += "=== R4 MATRIX AUDIT: suite=" + suite + " / " + period + " / " + data_source + " ===\n";
  out += "range " + from + ".." + to + "\n";
  out += "STATUS: " + status + "   total_presets=" + count_text(total_presets) +
         " executed=" + count_text(executed) + " skipped=" + count_text(skipped) + "\n";
  out += "pass=" + count_text(pass) + " known_diff_total=" + count_text(known_diff_total) +
         " new_unexpected=" + count_text(new_unexpected) +
         " runner_error=" + count_text(runner_error) + "   elapsed=" + count_text(elapsed_ms) +
         "ms\n";
  for (const report::ScenarioReport& r : sub_reports) {
    out += "  [" + r.status + "] anchor=" + r.anchor + " preset=" + count_text(r.preset_count) +
           " pass=" + count_text(r.pass_count) + " unexpected=" + count_text(r.total_unexpected) +
           "\n";
  }
  if (!top_failing_preset_ids.empty()) {
    out += "top failing presets:\n";
    for (const std::string& id : top_failing_preset_ids) out += "  - " + id + "\n";
  }
  if (!first_unexpected_examples.empty()) {
    out += "unexpected examples:\n";
    for (const std::string& e : first_unexpected_examples) out += "  " + e + "\n";
    // Printed only beneath a list of examples, so truncated has no effect on the text when the
    // list is empty.
    if (truncated) out += "  (capped at " + count_text(examples_capped_at) + ")\n";
  }
  out += "known_diff: gap_open=" + count_text(known_diff_counts.gap_open) +
         " reason_coincidence=" + count_text(known_diff_counts.reason_coincidence) +
         " collapse=" + count_text(known_diff_counts.projection_collapse) +
         " projection_whitelist=" + count_text(known_diff_counts.projection_whitelist) + "\n";
  // Adds nothing unless the data is real_1s with a nonzero gap_open. The note carries its own line
  // end.
  out += report::real_data_gap_open_note(data_source, known_diff_counts.gap_open);
  if (!low_count_candidates.empty()) {
    out += "low_count_candidates (v2 trades<3, 1y 再実行候補) [" +
           count_text(low_count_candidates.size()) + "]:\n";
    for (const std::string& label : low_count_candidates) out += "  - " + label + "\n";
  }
  out += "coverage:\n";
  for (const DimensionCoverage& d : coverage.dimensions) {
    out += "  " + d.dimension + ": covered=" + count_text(d.covered) +
           " not_covered=" + count_text(d.not_covered.size()) + "\n";
    for (const auto& [subject, reason] : d.not_covered) {
      out += "      - " + subject + " :: " + reason + "\n";
    }
  }
  out += "=== GATE PARTITION (FULL M3mo) ===\n";
  out += "GREEN-GATE (pass-gate set, R4-confirmed-parity): " +
         count_text(gate_coverage.green_gate_count) + " preset\n";
  out += "NOT-COVERED (excluded, with reasons): " + count_text(gate_coverage.excluded_count) +
         " preset\n";
  for (const ExcludedBucket& b : gate_coverage.excluded_by_bucket) {
    out += "  [" + b.key + "] count=" + count_text(b.count) + "\n";
    out += "      reason: " + b.reason + "\n";
  }
  // The total is summed here. For figures made by build_gate_coverage it equals the number of
  // presets given to it, for example green 3 + excluded 2 = 5.
  out += "GATE TOTAL: green(" + count_text(gate_coverage.green_gate_count) + ") + excluded(" +
         count_text(gate_coverage.excluded_count) +
         ") = " + count_text(gate_coverage.green_gate_count + gate_coverage.excluded_count) + "\n";
  return out;
}

// ---------------------------------------------------------------------------
// Matrix audit runs

GateCoverage build_gate_coverage(std::span<const GeneratedPreset> presets) {
  std::vector<ExcludedBucket> buckets;
  // One bucket per known key, created up front so that the output follows the order of
  // gate_bucket_keys() and not that of the presets.
  for (std::string_view key : gate_bucket_keys()) buckets.push_back({std::string(key), 0, "", {}});
  GateCoverage out;
  for (const GeneratedPreset& p : presets) {
    const std::string_view key = gate_bucket_key(p.gate);
    if (key.empty()) {
      out.green_gate_ids.push_back(p.id);
      continue;
    }
    // Counted before the bucket is looked up, so the bucket counts add up to this number only
    // while gate_bucket_key returns keys that gate_bucket_keys() also lists.
    ++out.excluded_count;
    for (ExcludedBucket& b : buckets) {
      if (b.key != key) continue;
      ++b.count;
      b.preset_ids.push_back(p.id);
      // Each match overwrites the text, so a bucket ends up with the reason of its last preset in
      // input order.
      b.reason = p.gate.reason;
      break;
    }
  }
  for (ExcludedBucket& b : buckets) {
    if (b.count > 0) out.excluded_by_bucket.push_back(std::move(b));
  }
  out.green_gate_count = out.green_gate_ids.size();
  return out;
}

// Yields one entry per coverage dimension, even for one with no presets. Presets are matched by
// preset_dimension but notes by the dimension's name, so the two must be kept in step in the
// dimension table.
MatrixCoverage build_coverage(const MatrixPlan& plan) {
  MatrixCoverage out;
  for (const CoverageDimension& d : coverage_dimensions()) {
    DimensionCoverage c;
    c.dimension = std::string(d.name);
    // The comparison adds 1 or 0: with three presets of which two match, covered becomes 2.
    for (const GeneratedPreset& p : plan.presets) c.covered += p.dimension == d.preset_dimension;
    for (const ExcludedNote& n : plan.excluded) {
      // Each dimension tests the notes independently, so a note appears under every dimension that
      // claims it and under none if no dimension does.
      if (note_belongs_to(d.name, n.item)) c.not_covered.emplace_back(n.item, n.reason);
    }
    out.dimensions.push_back(std::move(c));
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::audit::matrix_report

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// An explicit instantiation compiles the codec's members here, including those that nothing in
// this translation unit calls.
template struct Compiled<r2::audit::matrix_report::DimensionCoverage>;
template struct Compiled<r2::audit::matrix_report::MatrixCoverage>;
template struct Compiled<r2::audit::matrix_report::MatrixReport>;

}  // namespace zu225_vavivavu::platform::json
