#pragma once
// The matrix of the replay parity audit: strategy documents derived from six
// built-in base documents, one dimension changed at a time, grouped into
// suites.
//
// Generation is pure and deterministic: a suite always yields the same
// presets, in the same order, with byte-identical document texts. Each preset
// is made from a fresh parse of its base document, so no edit leaks into the
// next one. The generators work only on built-in data; a broken invariant of
// that data is a programming error and ends the process with a message on
// standard error.
//
// The base documents and the edits the presets are made with are in
// documents.hpp, which the audit runner's suites use as well.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/r2/audit/documents.hpp"
#include "zu225_vavivavu/r2/audit/report.hpp"
#include "zu225_vavivavu/r2/audit/runner.hpp"

namespace zu225_vavivavu::r2::audit::matrix {

using platform::json::Value;

enum class MatrixSuite : uint8_t {
  SmokeSmall,
  M3mo,
  M3moGreenGate,
  LowCount1y,
  ReleaseCandidate,
  FullManual,
};

/// Whether a preset counts toward the audit's green gate; every kind but
/// `GreenGate` carries a fixed reason.
struct GateClass {
  enum class Kind : uint8_t { GreenGate, Pending, Backlog, ProjectionResidual };
  Kind kind = Kind::GreenGate;
  std::string reason;

  bool operator==(const GateClass&) const = default;
};

/// "GreenGate", or the kind with its reason: "Pending(reason)".
std::string gate_name(const GateClass& gate);

struct GeneratedPreset {
  GateClass gate;
  /// Unique within a suite ("r4mat_hlband_tf5").
  std::string id;
  /// The base document's family ("hlband_breakout").
  std::string family;
  /// "family_tf", "filter_single", "filter_pair", "exit", "time" or "holiday".
  std::string dimension;
  /// The strategy document as compact JSON text.
  std::string spec_json;
  /// True for the "exit" presets: compared with the single-position
  /// projection rather than with every independent trade.
  bool projection_anchor = false;
  uint8_t entry_signal = 0;

  bool operator==(const GeneratedPreset&) const = default;
};

struct ExcludedNote {
  std::string item;
  std::string reason;

  bool operator==(const ExcludedNote&) const = default;
};

struct MatrixPlan {
  std::vector<GeneratedPreset> presets;
  std::vector<ExcludedNote> excluded;

  bool operator==(const MatrixPlan&) const = default;
};

/// The presets and notes of a suite, in generation order.
MatrixPlan generate_suite(MatrixSuite suite);
/// The full matrix: 195 presets and 8 excluded notes.
MatrixPlan generate_m3mo();
/// The 23 "exit" presets on the hlband_breakout document.
std::vector<GeneratedPreset> generate_exit();
/// Copies of the presets of `plan` with `dimension` and each of `ids`, in the
/// order of `ids` (the first match of each). An id without a match, or a match
/// outside the green gate, ends the process.
std::vector<GeneratedPreset> generate_smoke_small(const MatrixPlan& plan,
                                                  std::string_view dimension,
                                                  std::span<const std::string_view> ids);

/// "SmokeSmall", "M3mo", "M3moGreenGate", "LowCount1y", "ReleaseCandidate" or
/// "FullManual".
std::string_view suite_name(MatrixSuite suite);
/// The suite suite_name() writes as `name` (exact text); nothing otherwise.
std::optional<MatrixSuite> suite_from_name(std::string_view name);

// ---------------------------------------------------------------------------
// Coverage of a suite's dimensions and the gate partition of its presets.

/// The nine gate buckets in their report order.
std::span<const std::string_view> gate_bucket_keys();
/// The bucket a preset outside the green gate is filed in: a known reason
/// (exact text) picks its own bucket, any other falls into its kind's
/// "*_other" bucket; empty for `GreenGate`.
std::string_view gate_bucket_key(const GateClass& gate);

/// One coverage dimension: `preset_dimension` is the preset tag that covers
/// it.
struct CoverageDimension {
  std::string_view name;
  std::string_view preset_dimension;
};
/// The seven dimensions in report order.
std::span<const CoverageDimension> coverage_dimensions();
/// Whether an excluded note with `subject` is filed under the dimension
/// `dimension` (one of coverage_dimensions()); a note may belong to several
/// dimensions or to none.
bool note_belongs_to(std::string_view dimension, std::string_view subject);

// The base documents and their edits, named here as well.
using documents::AuditFamily;
using documents::TimeWindow;
using documents::audit_families;
using documents::clear_all_exits;
using documents::cond;
using documents::ensure_filters_object;
using documents::params_for;
using documents::set_entry_time;
using documents::set_indicator_filters;
using documents::set_path;
using documents::set_session_exit;
using documents::set_signal_bar_stop;
using documents::set_stop;
using documents::set_target;
using documents::set_trailing;
using documents::to_json;

// ---------------------------------------------------------------------------
// Reports of a matrix run. The gate partition is shared with the scenario
// reports, which carry it after a gated run.

using engine::bars_1s::Bar1s;
using engine::bars_1s::Bars1sSource;
using models::market_data::OhlcBar;
using models::market_data::SessionBoundaryRow;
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


// ---------------------------------------------------------------------------
// Matrix audit runs. Preset failures are recorded in the reports; a run never
// fails.

/// The gate partition of `presets`: green-gate ids in order, the others
/// filed into the non-empty buckets of gate_bucket_keys(), each bucket
/// showing the reason of the last preset filed in it.
GateCoverage build_gate_coverage(std::span<const GeneratedPreset> presets);

/// How the presets and notes of `plan` cover the seven dimensions.
MatrixCoverage build_coverage(const MatrixPlan& plan);

/// One preset through both engines: the body of a gated worker. `source` is
/// a 1-second source of `bars_1s`.
report::PresetResult audit_one_preset(std::string_view label, std::string_view family,
                                      uint8_t entry_signal, std::string_view spec_json,
                                      runner::Anchor anchor, std::span<const OhlcBar> bars_1m,
                                      std::span<const Bar1s> bars_1s,
                                      std::span<const SessionBoundaryRow> sessions,
                                      const Bars1sSource& source, uint64_t examples_cap);

/// The suite in the calling thread: its zenken presets, then its projection
/// presets, each group one suite audit ("matrix-zenken", "matrix-projection";
/// an empty group runs none), with the suite's coverage and the gate
/// partition of the full M3mo matrix.
MatrixReport run_matrix_audit(MatrixSuite suite, std::span<const OhlcBar> bars_1m,
                              std::span<const Bar1s> bars_1s,
                              std::span<const SessionBoundaryRow> sessions, bool synthetic,
                              std::string_view period, std::string_view from, std::string_view to,
                              uint64_t examples_cap);

/// What a gated run starts its workers with and reads its timings from.
struct GatedHooks {
  /// Runs `job` on a worker of its own that is never joined; false when no
  /// worker could be started (the job is then dropped unrun).
  std::function<bool(std::function<void()> job)> start_worker;
  /// Timings and elapsed times; the per-preset deadline is always taken on
  /// the steady clock.
  std::function<std::chrono::steady_clock::time_point()> now;
};
/// Detached threads and the steady clock.
GatedHooks default_gated_hooks();

/// The suite preset by preset, each in a detached worker, waiting for its
/// result at most `per_preset_timeout_secs` seconds (without limit when the
/// deadline cannot be represented). A preset without a result in time is
/// only listed as timed out: it changes neither the counts nor the status,
/// and its late result is dropped. `label` is the report's scenario and
/// anchor text. Workers read one shared copy of the bars.
report::ScenarioReport run_matrix_audit_gated(
    MatrixSuite suite, std::string_view label, std::span<const OhlcBar> bars_1m,
    std::span<const Bar1s> bars_1s, std::span<const SessionBoundaryRow> sessions, bool synthetic,
    std::string_view period, std::string_view from, std::string_view to, uint64_t examples_cap,
    uint64_t per_preset_timeout_secs, const GatedHooks& hooks = default_gated_hooks());

}  // namespace zu225_vavivavu::r2::audit::matrix

namespace zu225_vavivavu::platform::json {

template <>
struct Record<r2::audit::matrix::DimensionCoverage> {
  using T = r2::audit::matrix::DimensionCoverage;
  static constexpr std::string_view name = "DimensionCoverage";
  static constexpr auto fields =
      json::fields(required("dimension", &T::dimension), required("covered", &T::covered),
                   required("not_covered", &T::not_covered));
};

template <>
struct Record<r2::audit::matrix::MatrixCoverage> {
  using T = r2::audit::matrix::MatrixCoverage;
  static constexpr std::string_view name = "MatrixCoverage";
  static constexpr auto fields = json::fields(required("dimensions", &T::dimensions));
};

template <>
struct Record<r2::audit::matrix::MatrixReport> {
  using T = r2::audit::matrix::MatrixReport;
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

}  // namespace zu225_vavivavu::platform::json
