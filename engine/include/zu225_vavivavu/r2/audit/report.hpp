#pragma once
// The records of the replay parity audit: one PresetResult per audited
// strategy document, one ScenarioReport per scenario run, one YearReport
// joining the scenario reports of consecutive date chunks, and the gate
// partition a scenario report may carry. Plain data; building them and their
// compact texts cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/platform/json/record.hpp"

namespace zu225_vavivavu::r2::audit::report {

/// Trade counts of one preset.
struct PresetCounts {
  /// Backtest trades under the preset's anchor.
  uint64_t v2_zenken = 0;
  uint64_t r4 = 0;
  uint64_t matched = 0;
  uint64_t r4_only = 0;
  /// Backtest-only trades, explained by the collapse of overlapping trades.
  uint64_t zenken_only_collapse = 0;

  bool operator==(const PresetCounts&) const = default;
};

/// Differences that are known and accepted.
struct KnownDiffCounts {
  uint64_t gap_open = 0;
  uint64_t reason_coincidence = 0;
  uint64_t projection_collapse = 0;
  /// Under the projection anchor the preset's tick-driver-only trades; 0
  /// under the zenken anchor.
  uint64_t projection_whitelist = 0;

  /// Adds `other` member by member.
  void add(const KnownDiffCounts& other);
  uint64_t total() const;

  bool operator==(const KnownDiffCounts&) const = default;
};

/// One audited strategy document.
struct PresetResult {
  std::string preset_label;
  std::string family;
  uint8_t entry_signal = 0;
  /// "PASS" when `unexpected_count` is 0, else "FAIL".
  std::string status;
  /// At least 1 for a preset that failed to run.
  uint64_t unexpected_count = 0;
  /// The preset ran and no tick-driver trade lacked a backtest counterpart.
  bool r4_subset_of_zenken = false;
  PresetCounts counts;
  KnownDiffCounts known_diff_counts;
  /// "siphash64:" and 16 hexadecimal digits of the document text.
  std::string strategy_hash;
  /// The first unexpected differences, or the error of a preset that failed
  /// to run.
  std::vector<std::string> first_unexpected_examples;

  bool operator==(const PresetResult&) const = default;
};

struct TimeoutInfo {
  uint64_t per_preset_timeout_secs = 0;
  /// Presets that delivered no result in time, in run order.
  std::vector<std::string> timed_out_preset_ids;

  bool operator==(const TimeoutInfo&) const = default;
};

/// One bucket of the gate partition.
struct ExcludedBucket {
  std::string key;
  uint64_t count = 0;
  /// The gate reason of the last preset filed in the bucket.
  std::string reason;
  /// In plan order.
  std::vector<std::string> preset_ids;

  bool operator==(const ExcludedBucket&) const = default;
};

/// Which presets of the full matrix count toward the pass gate.
struct GateCoverage {
  uint64_t green_gate_count = 0;
  uint64_t excluded_count = 0;
  /// Non-empty buckets in their fixed order.
  std::vector<ExcludedBucket> excluded_by_bucket;
  /// In plan order.
  std::vector<std::string> green_gate_ids;

  bool operator==(const GateCoverage&) const = default;
};

/// One scenario run.
struct ScenarioReport {
  std::string schema_version;
  /// "FAIL" when `total_unexpected` is above 0, else "PASS".
  std::string status;
  std::string scenario;
  std::string period;
  std::string from;
  std::string to;
  /// "synthetic_1s" or "real_1s".
  std::string data_source;
  std::string anchor;
  uint64_t total_unexpected = 0;
  KnownDiffCounts known_diff_counts;
  uint64_t elapsed_ms = 0;
  uint64_t preset_count = 0;
  uint64_t pass_count = 0;
  uint64_t fail_count = 0;
  /// In run order.
  std::vector<PresetResult> preset_results;
  /// "[label] text" lines of the failing presets, at most the cap.
  std::vector<std::string> examples;
  uint64_t examples_capped_at = 0;
  bool truncated = false;
  std::vector<std::string> warnings;
  // Set by a gated matrix run only; left out of the JSON form when absent.
  std::optional<GateCoverage> gate_coverage;
  std::optional<TimeoutInfo> timeout_info;
  /// (preset id, milliseconds).
  std::optional<std::vector<std::pair<std::string, uint64_t>>> slowest_presets;

  /// The summary a person reads; every line ends with a line feed.
  std::string compact() const;

  bool operator==(const ScenarioReport&) const = default;
};

/// The scenario reports of consecutive date chunks of one long range. It has
/// no JSON form; its output is its compact text.
struct YearReport {
  std::string schema_version;
  std::string status;
  std::string scenario;
  std::string period;
  std::string from;
  std::string to;
  std::string data_source;
  std::string anchor;
  /// In the order given.
  std::vector<ScenarioReport> chunks;
  /// "[from..to] example" lines of the chunks, at most `examples_cap`.
  std::vector<std::string> examples;
  std::vector<std::string> warnings;
  uint64_t total_unexpected = 0;
  KnownDiffCounts known_diff_counts;
  uint64_t elapsed_ms = 0;
  uint64_t chunk_count = 0;
  uint64_t chunks_attempted = 0;
  uint64_t pass_chunks = 0;
  uint64_t fail_chunks = 0;
  uint64_t examples_cap = 0;
  bool truncated = false;

  /// What the year is of, as its report heads it.
  struct Labels {
    std::string scenario;
    std::string period;
    std::string data_source;
    std::string anchor;
    std::string from;
    std::string to;
  };
  static YearReport from_chunks(Labels labels, std::vector<ScenarioReport> chunks,
                                uint64_t chunks_attempted, uint64_t examples_cap,
                                uint64_t elapsed_ms, std::vector<std::string> warnings);

  std::string compact() const;

  bool operator==(const YearReport&) const = default;
};

/// The warning line of a compact text when real data shows gap_open
/// differences (which synthetic data explains, real data does not); empty
/// otherwise. Ends with a line feed.
std::string real_data_gap_open_note(std::string_view data_source, uint64_t gap_open);

}  // namespace zu225_vavivavu::r2::audit::report

namespace zu225_vavivavu::platform::json {

template <>
struct Record<r2::audit::report::PresetCounts> {
  using T = r2::audit::report::PresetCounts;
  static constexpr std::string_view name = "PresetCounts";
  static constexpr auto fields = json::fields(
      required("v2_zenken", &T::v2_zenken), required("r4", &T::r4),
      required("matched", &T::matched), required("r4_only", &T::r4_only),
      required("zenken_only_collapse", &T::zenken_only_collapse));
};

template <>
struct Record<r2::audit::report::KnownDiffCounts> {
  using T = r2::audit::report::KnownDiffCounts;
  static constexpr std::string_view name = "KnownDiffCounts";
  static constexpr auto fields = json::fields(
      required("gap_open", &T::gap_open), required("reason_coincidence", &T::reason_coincidence),
      required("projection_collapse", &T::projection_collapse),
      required("projection_whitelist", &T::projection_whitelist));
};

template <>
struct Record<r2::audit::report::PresetResult> {
  using T = r2::audit::report::PresetResult;
  static constexpr std::string_view name = "PresetResult";
  static constexpr auto fields = json::fields(
      required("preset_label", &T::preset_label), required("family", &T::family),
      required("entry_signal", &T::entry_signal), required("status", &T::status),
      required("unexpected_count", &T::unexpected_count),
      required("r4_subset_of_zenken", &T::r4_subset_of_zenken), required("counts", &T::counts),
      required("known_diff_counts", &T::known_diff_counts),
      required("strategy_hash", &T::strategy_hash),
      required("first_unexpected_examples", &T::first_unexpected_examples));
};

template <>
struct Record<r2::audit::report::TimeoutInfo> {
  using T = r2::audit::report::TimeoutInfo;
  static constexpr std::string_view name = "TimeoutInfo";
  static constexpr auto fields =
      json::fields(required("per_preset_timeout_secs", &T::per_preset_timeout_secs),
                   required("timed_out_preset_ids", &T::timed_out_preset_ids));
};

template <>
struct Record<r2::audit::report::ExcludedBucket> {
  using T = r2::audit::report::ExcludedBucket;
  static constexpr std::string_view name = "ExcludedBucket";
  static constexpr auto fields =
      json::fields(required("key", &T::key), required("count", &T::count),
                   required("reason", &T::reason), required("preset_ids", &T::preset_ids));
};

template <>
struct Record<r2::audit::report::GateCoverage> {
  using T = r2::audit::report::GateCoverage;
  static constexpr std::string_view name = "GateCoverage";
  static constexpr auto fields = json::fields(
      required("green_gate_count", &T::green_gate_count),
      required("excluded_count", &T::excluded_count),
      required("excluded_by_bucket", &T::excluded_by_bucket),
      required("green_gate_ids", &T::green_gate_ids));
};

template <>
struct Record<r2::audit::report::ScenarioReport> {
  using T = r2::audit::report::ScenarioReport;
  static constexpr std::string_view name = "ScenarioReport";
  static constexpr auto fields = json::fields(
      required("schema_version", &T::schema_version), required("status", &T::status),
      required("scenario", &T::scenario), required("period", &T::period),
      required("from", &T::from), required("to", &T::to), required("data_source", &T::data_source),
      required("anchor", &T::anchor), required("total_unexpected", &T::total_unexpected),
      required("known_diff_counts", &T::known_diff_counts), required("elapsed_ms", &T::elapsed_ms),
      required("preset_count", &T::preset_count), required("pass_count", &T::pass_count),
      required("fail_count", &T::fail_count), required("preset_results", &T::preset_results),
      required("examples", &T::examples), required("examples_capped_at", &T::examples_capped_at),
      required("truncated", &T::truncated), required("warnings", &T::warnings),
      optional("gate_coverage", &T::gate_coverage).omit_if_none(),
      optional("timeout_info", &T::timeout_info).omit_if_none(),
      optional("slowest_presets", &T::slowest_presets).omit_if_none());
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<r2::audit::report::PresetCounts>;
extern template struct Compiled<r2::audit::report::KnownDiffCounts>;
extern template struct Compiled<r2::audit::report::PresetResult>;
extern template struct Compiled<r2::audit::report::TimeoutInfo>;
extern template struct Compiled<r2::audit::report::ExcludedBucket>;
extern template struct Compiled<r2::audit::report::GateCoverage>;
extern template struct Compiled<r2::audit::report::ScenarioReport>;

}  // namespace zu225_vavivavu::platform::json
