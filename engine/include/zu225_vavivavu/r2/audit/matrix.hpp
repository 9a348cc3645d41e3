#pragma once
// The matrix of the replay parity audit: strategy documents derived from six
// built-in base documents, one dimension changed at a time, grouped into
// suites, and the runs that audit a suite.
//
// Its parts are modules of their own, each named here as well so that
// `matrix::` reaches all of them: matrix_presets.hpp (the generators),
// matrix_plan.hpp (the suites, gate buckets and coverage dimensions),
// matrix_report.hpp (the run's report and its files) and matrix_gated.hpp
// (the run with a worker and a deadline per preset). The base documents and
// the edits the presets are made with are in documents.hpp, which the audit
// runner's suites use as well.

#include <cstdint>
#include <span>
#include <string_view>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/json/codecs.hpp"
#include "zu225_vavivavu/r2/audit/documents.hpp"
#include "zu225_vavivavu/r2/audit/matrix_gated.hpp"
#include "zu225_vavivavu/r2/audit/matrix_plan.hpp"
#include "zu225_vavivavu/r2/audit/matrix_presets.hpp"
#include "zu225_vavivavu/r2/audit/matrix_report.hpp"
#include "zu225_vavivavu/r2/audit/report.hpp"
#include "zu225_vavivavu/r2/audit/runner.hpp"

namespace zu225_vavivavu::r2::audit::matrix {

using platform::json::Value;

// The presets.
using matrix_presets::gate_name;
using matrix_presets::GateClass;
using matrix_presets::generate_exit;
using matrix_presets::GeneratedPreset;

// The suites.
using matrix_plan::coverage_dimensions;
using matrix_plan::CoverageDimension;
using matrix_plan::ExcludedNote;
using matrix_plan::gate_bucket_key;
using matrix_plan::gate_bucket_keys;
using matrix_plan::generate_m3mo;
using matrix_plan::generate_smoke_small;
using matrix_plan::generate_suite;
using matrix_plan::MatrixPlan;
using matrix_plan::MatrixSuite;
using matrix_plan::note_belongs_to;
using matrix_plan::suite_from_name;
using matrix_plan::suite_name;

// The base documents and their edits.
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

// The reports. The gate partition is shared with the scenario reports, which
// carry it after a gated run.
using matrix_report::build_coverage;
using matrix_report::build_gate_coverage;
using matrix_report::DimensionCoverage;
using matrix_report::MatrixCoverage;
using matrix_report::MatrixReport;
using report::ExcludedBucket;
using report::GateCoverage;

// The gated run.
using matrix_gated::default_gated_hooks;
using matrix_gated::GatedHooks;
using matrix_gated::run_matrix_audit_gated;

using engine::bars_1s::Bar1s;
using engine::bars_1s::Bars1sSource;
using models::market_data::OhlcBar;
using models::market_data::SessionBoundaryRow;

// ---------------------------------------------------------------------------
// Matrix audit runs. Preset failures are recorded in the reports; a run never
// fails.

/// One preset through both engines, as a gated worker runs it. `source` is
/// a 1-second source of `data.bars_1s`.
report::PresetResult audit_one_preset(const runner::SuitePreset& preset, runner::Anchor anchor,
                                      const runner::AuditData& data, const Bars1sSource& source,
                                      uint64_t examples_cap);

/// The suite in the calling thread: its zenken presets, then its projection
/// presets, each group one suite audit ("matrix-zenken", "matrix-projection";
/// an empty group runs none), with the suite's coverage and the gate
/// partition of the full M3mo matrix.
MatrixReport run_matrix_audit(MatrixSuite suite, const runner::AuditData& data,
                              const runner::AuditRange& range, uint64_t examples_cap);

}  // namespace zu225_vavivavu::r2::audit::matrix
