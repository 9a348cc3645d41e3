#pragma once
// The backtest run and the per-bar decision trace of one day: both cut the
// loaded 1-minute bars to the requested period with the look-back the
// strategy needs and hand them to the engine. The run goes to the blocking
// pool under a time-out; the trace is short and runs on the worker.
//
// Log target: "kovalin::server".

#include <chrono>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "blocking_pool/run_bound.hpp"
#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "server/run_inputs.hpp"
#include "trade_journal_api.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/backtest/chart.hpp"
#include "zu225_vavivavu/models/backtest/result.hpp"

namespace kovalin::server {

using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::engine::bars_1s::SharedBars1sSource;
using zu225_vavivavu::engine::backtest_v2::BacktestRunContext;
using zu225_vavivavu::engine::backtest_v2::RunPlan;
using zu225_vavivavu::models::backtest::BacktestResult;
using zu225_vavivavu::models::backtest::BarTraceRequest;
using zu225_vavivavu::models::backtest::BarTraceResponse;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;

inline constexpr std::chrono::milliseconds kBacktestTimeout{120'000};
inline constexpr std::string_view kBacktestTimedOut =
    "バックテストがタイムアウトしました（120秒超過）。";

/// Everything a backtest run needs, owned or shared, so that it outlives a
/// handler that stopped waiting and a swap of the loaded data.
struct BacktestJob {
  BacktestRequest request;
  /// The request's plan, compiled where the request was checked.
  RunPlan plan;
  std::shared_ptr<const Bars1mCache> bars_1m;
  BarRange range;
  uint32_t timeframe_minutes = 0;
  std::optional<SessionList> sessions;
  std::optional<std::vector<OhlcBar>> daily_bars;
  std::shared_ptr<const TfMap> tf_cache;
  SharedBars1sSource bars_1s;
};

/// Runs the engine on a job's data, viewed by the engine's own run context,
/// with the job's plan; may throw, which counts as a failed run.
using BacktestEngine =
    std::function<BacktestResult(const BacktestRunContext& context, const RunPlan& plan)>;
using JournalAttacher =
    std::function<std::expected<trade_journal_api::AttachedJournal, ErrorResponse>(
        const local_state::LocalAppState&, BacktestRequest&)>;

/// The description of a failed run: the exception's own text, or
/// "不明なエラー" for anything that is not a std::exception.
std::string failure_text(std::exception_ptr error);

/// The endpoint's run, with the entry funnel and the rejection ledger.
BacktestResult run_engine(const BacktestRunContext& context, const RunPlan& plan);

/// Builds the job's bars at its timeframe and runs `engine` on them.
BacktestResult run_backtest_job(const BacktestJob& job, const BacktestEngine& engine);

/// The JSON text of the answer to a run without a journal to verify, as the
/// handler sends it: written into one buffer reserved for the result's size.
std::string answer_text(const BacktestResult& result);

/// Blanks what a run without trade details does not show; the number, order,
/// entry times and profits of the trades and every figure stay.
void thin_trades(BacktestResult& result);

struct BacktestRunOptions {
  std::chrono::milliseconds timeout = kBacktestTimeout;
  /// Empty: run_engine.
  BacktestEngine engine;
  /// Empty: trade_journal_api::attach_journal_entries.
  JournalAttacher attach_journal;
};

/// POST /api/backtest/run: the guards, the request's checks and the cut of
/// the loaded data, then the run on the blocking pool. 504 when it has not
/// answered within the time-out (the run goes on and its result is dropped),
/// 500 "バックテスト実行エラー: …" when it fails.
Reply run_backtest_handler(const local_state::LocalAppState& state, BacktestRequest request,
                           const BacktestRunOptions& options = {});

/// build_bar_trace()'s arguments.
using BarTraceEngine = std::function<BarTraceResponse(
    std::span<const OhlcBar> bars, std::optional<std::span<const OhlcBar>> bars_1m,
    uint32_t source_1s_state, const Bars1sSource* source_1s, const BacktestRequest& request,
    std::string_view day)>;

/// POST /api/diagnostics/bar-trace: the trace of `request.date` over its
/// bars and look-back, built as a heavy run through `bound` (the process's
/// run bound by default). The refusals, and an entry kind without a trace
/// (200 unsupported, without reading the date), are answered at once.
Reply bar_trace_handler(const local_state::LocalAppState& state, BarTraceRequest request,
                        const BarTraceEngine& engine = {},
                        blocking_pool::run_bound::RunBound* bound = nullptr);

/// Both routes, in group B.
void add_backtest_routes(Router& router, const local_state::LocalAppState& state);

}  // namespace kovalin::server
