#pragma once
// The report of one matrix run: the counts over its sub-reports, how the
// suite covers the seven dimensions, the gate partition of the full matrix,
// the compact text a person reads and the two files a run leaves. Building
// them cannot fail; saving returns the first I/O error.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/r2/audit/matrix_plan.hpp"
#include "zu225_vavivavu/r2/audit/report.hpp"

namespace zu225_vavivavu::r2::audit::matrix_report {

using matrix_plan::MatrixPlan;
using matrix_presets::GeneratedPreset;
using report::ExcludedBucket;
using report::GateCoverage;

/// How many presets of a suite cover one dimension, and the excluded notes
/// filed under it.
struct DimensionCoverage {
  /// "timeframe", "family", "filter", "filter_pair", "exit", "time" or
  /// "holiday".
  std::string dimension;
  uint64_t covered = 0;
  /// (subject, reason).
  std::vector<std::pair<std::string, std::string>> not_covered;

  bool operator==(const DimensionCoverage&) const = default;
};

struct MatrixCoverage {
  /// In the order of the dimensions above.
  std::vector<DimensionCoverage> dimensions;

  bool operator==(const MatrixCoverage&) const = default;
};

/// One matrix run.
struct MatrixReport {
  std::string schema_version;
  /// "FAIL" when `new_unexpected` is above 0, else "PASS".
  std::string status;
  std::string suite;
  std::string period;
  std::string from;
  std::string to;
  std::string data_source;
  uint64_t total_presets = 0;
  /// Preset results over all sub-reports.
  uint64_t executed = 0;
  uint64_t skipped = 0;
  uint64_t pass = 0;
  uint64_t known_diff_total = 0;
  uint64_t new_unexpected = 0;
  /// Presets that failed to run.
  uint64_t runner_error = 0;
  std::vector<std::string> top_failing_preset_ids;
  std::vector<std::string> first_unexpected_examples;
  uint64_t examples_capped_at = 0;
  bool truncated = false;
  /// Labels of presets with fewer than 3 backtest trades.
  std::vector<std::string> low_count_candidates;
  report::KnownDiffCounts known_diff_counts;
  MatrixCoverage coverage;
  /// The gate partition of the full matrix, whatever the suite.
  GateCoverage gate_coverage;
  uint64_t elapsed_ms = 0;
  /// Zenken first.
  std::vector<report::ScenarioReport> sub_reports;

  /// Writes "{stem}_report.json" (pretty JSON) and "{stem}_compact.txt" into
  /// `dir`, creating it and its parents, replacing files of those names in
  /// place. Returns (report path, summary path), or the first I/O error; a
  /// file already written stays.
  platform::result::Result<std::pair<std::filesystem::path, std::filesystem::path>> save(
      const std::filesystem::path& dir, std::string_view stem) const;

  /// The summary a person reads; every line ends with a line feed.
  std::string compact_summary() const;

  bool operator==(const MatrixReport&) const = default;
};

/// The gate partition of `presets`: green-gate ids in order, the others
/// filed into the non-empty buckets of gate_bucket_keys(), each bucket
/// showing the reason of the last preset filed in it.
GateCoverage build_gate_coverage(std::span<const GeneratedPreset> presets);

/// How the presets and notes of `plan` cover the seven dimensions.
MatrixCoverage build_coverage(const MatrixPlan& plan);

}  // namespace zu225_vavivavu::r2::audit::matrix_report

namespace zu225_vavivavu::platform::json {

template <>
struct Record<r2::audit::matrix_report::DimensionCoverage> {
  using T = r2::audit::matrix_report::DimensionCoverage;
  static constexpr std::string_view name = "DimensionCoverage";
  static constexpr auto fields =
      json::fields(required("dimension", &T::dimension), required("covered", &T::covered),
                   required("not_covered", &T::not_covered));
};

template <>
struct Record<r2::audit::matrix_report::MatrixCoverage> {
  using T = r2::audit::matrix_report::MatrixCoverage;
  static constexpr std::string_view name = "MatrixCoverage";
  static constexpr auto fields = json::fields(required("dimensions", &T::dimensions));
};

template <>
struct Record<r2::audit::matrix_report::MatrixReport> {
  using T = r2::audit::matrix_report::MatrixReport;
  static constexpr std::string_view name = "MatrixReport";
  static constexpr auto fields = json::fields(
      required("schema_version", &T::schema_version), required("status", &T::status),
      required("suite", &T::suite), required("period", &T::period), required("from", &T::from),
      required("to", &T::to), required("data_source", &T::data_source),
      required("total_presets", &T::total_presets), required("executed", &T::executed),
      required("skipped", &T::skipped), required("pass", &T::pass),
      required("known_diff_total", &T::known_diff_total),
      required("new_unexpected", &T::new_unexpected), required("runner_error", &T::runner_error),
      required("top_failing_preset_ids", &T::top_failing_preset_ids),
      required("first_unexpected_examples", &T::first_unexpected_examples),
      required("examples_capped_at", &T::examples_capped_at), required("truncated", &T::truncated),
      required("low_count_candidates", &T::low_count_candidates),
      required("known_diff_counts", &T::known_diff_counts), required("coverage", &T::coverage),
      required("gate_coverage", &T::gate_coverage), required("elapsed_ms", &T::elapsed_ms),
      required("sub_reports", &T::sub_reports));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<r2::audit::matrix_report::DimensionCoverage>;
extern template struct Compiled<r2::audit::matrix_report::MatrixCoverage>;
extern template struct Compiled<r2::audit::matrix_report::MatrixReport>;

}  // namespace zu225_vavivavu::platform::json
