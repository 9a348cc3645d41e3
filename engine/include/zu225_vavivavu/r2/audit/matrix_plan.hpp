#pragma once
// The suites of the parity audit's matrix: which presets each runs and which
// items it leaves out with their reasons, the gate buckets a preset outside
// the green gate is filed in, and the dimensions the coverage is counted by.
// Pure and deterministic, like the presets; a broken invariant of the
// built-in data ends the process with a message on standard error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/r2/audit/matrix_presets.hpp"

namespace zu225_vavivavu::r2::audit::matrix_plan {

using matrix_presets::GateClass;
using matrix_presets::GeneratedPreset;

enum class MatrixSuite : uint8_t {
  SmokeSmall,
  M3mo,
  M3moGreenGate,
  LowCount1y,
  ReleaseCandidate,
  FullManual,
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

}  // namespace zu225_vavivavu::r2::audit::matrix_plan
