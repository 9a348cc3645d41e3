#pragma once
// The gated matrix run: the presets of a suite one by one, each in a worker
// of its own that the run waits for at most a set time. A preset that runs
// too long is only listed; the run goes on without it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/r2/audit/matrix_plan.hpp"
#include "zu225_vavivavu/r2/audit/report.hpp"
#include "zu225_vavivavu/r2/audit/runner.hpp"

namespace zu225_vavivavu::r2::audit::matrix_gated {

using engine::bars_1s::Bar1s;
using matrix_plan::MatrixSuite;
using models::market_data::OhlcBar;
using models::market_data::SessionBoundaryRow;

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
report::ScenarioReport run_matrix_audit_gated(MatrixSuite suite, std::string_view label,
                                              const runner::AuditData& data,
                                              const runner::AuditRange& range,
                                              uint64_t examples_cap,
                                              uint64_t per_preset_timeout_secs,
                                              const GatedHooks& hooks = default_gated_hooks());

}  // namespace zu225_vavivavu::r2::audit::matrix_gated
