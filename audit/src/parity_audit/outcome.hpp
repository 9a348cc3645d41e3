#pragma once
// What a parity_audit run leaves: the saved report of a gated run, and the
// verdict its exit status carries.
//
// The reports keep the audit's own status; a PASS that did not run every
// preset proves nothing, so the verdict also asks that every preset ran and
// none timed out.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/r2/audit/matrix.hpp"
#include "zu225_vavivavu/r2/audit/report.hpp"

namespace parity_audit::outcome {

using zu225_vavivavu::platform::result::Result;
using zu225_vavivavu::r2::audit::matrix::MatrixReport;
using zu225_vavivavu::r2::audit::report::ScenarioReport;

/// Exit status of a run that produced a report.
inline constexpr int kPassed = 0;
inline constexpr int kNotPassed = 1;
/// Bad arguments or unreadable data.
inline constexpr int kUsageOrData = 2;

struct Verdict {
  int exit_status = kNotPassed;
  /// One line, ending with a line feed.
  std::string line;
};

/// kPassed only when the status is PASS and every preset of the suite ran.
Verdict verdict(const MatrixReport& report);
/// kPassed only when the status is PASS, `total_presets` results arrived and
/// no preset timed out.
Verdict verdict(const ScenarioReport& gated, uint64_t total_presets);

/// Writes "{stem}_report.json" (pretty JSON, no final line feed) and
/// "{stem}_compact.txt" into `dir`, as MatrixReport::save does for a matrix
/// report. Returns the two paths or the first I/O error.
Result<std::pair<std::filesystem::path, std::filesystem::path>> save_scenario(
    const ScenarioReport& report, const std::filesystem::path& dir, std::string_view stem);

}  // namespace parity_audit::outcome
