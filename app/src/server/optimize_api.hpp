#pragma once
// The grid optimisation and the walk-forward run, and the progress and cancel
// endpoints that follow and stop either. Both runs cut the loaded bars as the
// backtest run does, hold the one progress record of the shared state for as
// long as they run, and are waited for without a time-out.
//
// Log target: "kovalin::server".

#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>

#include "local_state.hpp"
#include "server/backtest_api.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/local/optimizer.hpp"
#include "zu225_vavivavu/engine/local/wfo.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::server {

using zu225_vavivavu::engine::backtest_v2::BacktestRunContext;
using zu225_vavivavu::engine::local::optimizer::OptimizationRequest;
using zu225_vavivavu::engine::local::optimizer::OptimizationResult;
using zu225_vavivavu::engine::local::wfo::WfoRequest;
using zu225_vavivavu::engine::local::wfo::WfoResult;

/// The answer to a run started while another optimisation or walk-forward
/// run holds the progress record (status 409).
inline constexpr std::string_view kOptimizeBusy =
    "別の最適化または期間分割検証（WFO）が実行中です。終了するか中止してから実行してください。";

/// run_optimization()'s signature; may throw, which counts as a failed run.
using OptimizeEngine = std::function<OptimizationResult(
    const OptimizationRequest&, const BacktestRunContext&, std::atomic<uint64_t>* completed,
    const std::atomic<bool>* cancel)>;
/// run_wfo()'s signature; may throw, which counts as a failed run.
using WfoEngine = std::function<zu225_vavivavu::platform::result::Result<WfoResult>(
    const WfoRequest&, const BacktestRunContext&, std::atomic<uint64_t>* completed,
    std::atomic<uint64_t>* total, const std::atomic<bool>* cancel)>;

struct OptimizeRunOptions {
  /// Empty: run_optimization.
  OptimizeEngine engine;
  /// Empty: trade_journal_api::attach_journal_entries.
  JournalAttacher attach_journal;
};

struct WfoRunOptions {
  /// Empty: run_wfo.
  WfoEngine engine;
};

/// POST /api/optimize/run: the guards, the request's checks and the cut of
/// the loaded data, then the grid search on the blocking pool. 409 while
/// another run holds the progress record; 500 "最適化実行エラー: …" when the
/// run fails.
Reply run_optimize_handler(const local_state::LocalAppState& state, OptimizationRequest request,
                           const OptimizeRunOptions& options = {});

/// POST /api/wfo/run: as the optimisation, with run_wfo(); its refusal is
/// 400 with its text, a failure 500 "WFO実行エラー: …".
Reply run_wfo_handler(const local_state::LocalAppState& state, WfoRequest request,
                      const WfoRunOptions& options = {});

/// GET /api/optimize/progress.
Response optimize_progress_handler(const local_state::LocalAppState& state);
/// POST /api/optimize/cancel: asks a running run to stop; changes nothing
/// when none runs.
Response optimize_cancel_handler(const local_state::LocalAppState& state);

/// The four routes, in group B; only the two runs count as user activity
/// that holds off the automatic import.
void add_optimize_routes(Router& router, const local_state::LocalAppState& state);

}  // namespace kovalin::server
