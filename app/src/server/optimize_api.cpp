/*
 * Takes an optimisation or a walk-forward request through its checks and data preparation on the
 * calling thread, then hands the computation to post_heavy() and returns a pending reply. The
 * checks come before try_start(), so a request they refuse never holds the progress record. The
 * posted task owns its job and request, gives the engine the record's counters and cancel flag,
 * and marks the record finished before it completes the reply. The progress and cancel handlers
 * work on that same record, which is how they reach a run on another thread.
 */
#include "server/optimize_api.hpp"

#include <chrono>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "app_logging.hpp"
#include "server/data_guards.hpp"
#include "server/heavy_runs.hpp"
#include "zu225_vavivavu/engine/local/filter_param.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/validation.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::server {

namespace backtest = zu225_vavivavu::models::backtest;
namespace optimizer = zu225_vavivavu::engine::local::optimizer;
namespace trading_rules = zu225_vavivavu::models::trading_rules;
namespace wfo = zu225_vavivavu::engine::local::wfo;

namespace {

/// The running optimisation's counters as the page polls them.
struct ProgressAnswer {
  // True once a cancel was asked for; the run may still be working until its engine notices the
  // flag.
  bool cancel_requested = false;
  uint64_t completed = 0;
  uint64_t status = 0;
  uint64_t total = 0;
};

// `ok` is true only when a run was in progress as the cancel arrived; `message` says the same in
// words.
struct CancelAnswer {
  std::string message;
  bool ok = false;
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

// The namespaces are closed and reopened around these two records because a specialisation must be
// declared in a namespace that encloses the template, and before the json::to_text() calls below
// would instantiate it.
template <>
struct Record<kovalin::server::ProgressAnswer> {
  using T = kovalin::server::ProgressAnswer;
  static constexpr std::string_view name = "ProgressAnswer";
  static constexpr auto fields = json::fields(
      required("cancel_requested", &T::cancel_requested), required("completed", &T::completed),
      required("status", &T::status), required("total", &T::total));
};

template <>
struct Record<kovalin::server::CancelAnswer> {
  using T = kovalin::server::CancelAnswer;
  static constexpr std::string_view name = "CancelAnswer";
  static constexpr auto fields =
      json::fields(required("message", &T::message), required("ok", &T::ok));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

using local_state::OptimizeProgress;

namespace {

constexpr std::string_view kLogTarget = "kovalin::server";
constexpr std::string_view kNoMarketData = "No market data found";
constexpr std::string_view kJournalLabel = "売買記録での最適化";

using Clock = std::chrono::steady_clock;

// Whole milliseconds, cut rather than rounded: 1.9 ms gives 1. The steady clock keeps the figure
// right when the system time is changed during a run.
int64_t ms_since(Clock::time_point started) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
}

/// Both runs' preparation after their own request check: the visible-start
/// check, the cut of the loaded bars to the period and its look-back, and
/// the side data the run is handed. `base` may get its start date filled in.
std::expected<BacktestJob, Response> prepare_run(const LocalAppState& state,
                                                 BacktestRequest& base, int64_t lookback_days,
                                                 bool check_holidays) {
  // One snapshot serves the whole preparation, so the visible start, bars, sessions and cache used
  // below come from the same read.
  const DataSnapshot snapshot = read_data_snapshot(state);
  {
    // The end date goes in as a copy, while base.start_date itself is handed over and may be
    // filled in. This has to come before tested_range(), which reads the dates from `base`.
    const std::optional<std::string> end_date = base.end_date;
    if (auto refused = check_visible_dates(snapshot.visible_start, base.start_date, end_date)) {
      return std::unexpected(json_response(*refused));
    }
  }
  // The span owns nothing and relies on `snapshot` staying alive. Without loaded bars it is empty,
  // which leads to the "no market data" refusal below.
  const std::span<const OhlcBar> bars =
      snapshot.bars_1m ? std::span<const OhlcBar>(snapshot.bars_1m->bars) : std::span<const OhlcBar>();
  const BarRange range = tested_range(bars, base, lookback_days);
  if (range.empty()) return std::unexpected(error_answer(ErrorKind::InvalidInput, kNoMarketData));
  if (check_holidays) {
    // range.end is exclusive: for a range of 100 to 250 the bars looked at are 100 and 249. The
    // empty check above must stay first, as range.end - 1 has no bar to name in an empty range.
    if (auto uncovered = backtest::check_us_holiday_coverage(base, bars[range.first].datetime,
                                                             bars[range.end - 1].datetime);
        !uncovered) {
      return std::unexpected(error_answer(ErrorKind::InvalidInput, uncovered.error()));
    }
  }

  // Stands in when the snapshot has no sessions, so that the call below receives an empty list
  // instead of following a null pointer.
  static const SessionList kNoSessions;
  BacktestJob job;
  // The job gets the loaded bars uncut; the cut is carried by `range`, whose indexes count from
  // the first loaded bar.
  job.bars_1m = snapshot.bars_1m;
  job.range = range;
  job.timeframe_minutes = base.timeframe_minutes;
  job.sessions =
      sessions_for_range(snapshot.sessions ? *snapshot.sessions : kNoSessions, bars, range);
  job.tf_cache = snapshot.tf_cache;
  job.daily_bars = daily_bars_for(base, snapshot.tf_cache.get(), bars);
  // An unset use_1s_bar counts as true. With an explicit false the job has no 1-second bars even
  // if they are loaded, and the journal run further down refuses such a job.
  if (base.use_1s_bar.value_or(true)) job.bars_1s = state.bars_1s;
  return job;
}

Response busy() {
  return error_answer(ErrorKind::Conflict, kOptimizeBusy);
}

/// Completes `reply` after the run. A caller that stopped waiting leaves the
/// record at its final status until the next run takes it.
void answer(const std::shared_ptr<PendingReply>& reply, OptimizeProgress& progress,
            Response response) {
  // The reset has to precede complete(): once the client has its answer it may start another run,
  // and a later reset would hit that run's record.
  if (!reply->done()) progress.reset();
  reply->complete(std::move(response));
}

}  // namespace

Reply run_optimize_handler(const LocalAppState& state, OptimizationRequest request,
                           const OptimizeRunOptions& options) {
  if (auto refused = require_data_ready(state)) return json_response(*refused);
  if (auto refused = require_data_update_idle(state)) return json_response(*refused);
  if (auto invalid = optimizer::validate_optimization_request(request); !invalid) {
    return error_answer(ErrorKind::InvalidInput, invalid.error());
  }
  // A reference into `request`, so the start date filled in by prepare_run() also reaches the
  // request the engine is given.
  BacktestRequest& base = request.base_params;
  const auto started = Clock::now();

  // The look-back is worked out from the filters this call returns for the whole optimisation, not
  // from the base request alone. `widened` must outlive `conditions`, which only points into it;
  // when it is empty, no conditions are passed.
  const auto widened = zu225_vavivavu::engine::local::filter_param::lookback_filters_for_optimization(
      request);
  const std::span<const trading_rules::IndicatorCondition> conditions =
      widened ? std::span<const trading_rules::IndicatorCondition>(widened->conditions)
              : std::span<const trading_rules::IndicatorCondition>();
  const int64_t lookback_days = trading_rules::entry_lookback_days(
      base.timeframe_minutes, entry_kind(base), base.hl_band_length, base.pb_length, conditions);
  auto prepared = prepare_run(state, base, lookback_days, true);
  if (!prepared) return std::move(prepared.error());
  BacktestJob job = std::move(*prepared);

  // Journal entries need 1-second bars. They can be missing because none are loaded or because the
  // request turned them off, so the flag goes along to choose the message.
  if (entry_kind(base) == backtest::EntryKind::JournalEntries) {
    if (!job.bars_1s) {
      std::string message = missing_1s_bars_message(kJournalLabel, base.use_1s_bar.value_or(true));
      return reasoned_error_answer(ErrorKind::InvalidInput, std::move(message),
                                   "trade_journal_requires_1s_bars");
    }
    auto attached = options.attach_journal ? options.attach_journal(state, base)
                                           : trade_journal_api::attach_journal_entries(state, base);
    if (!attached) return json_response(attached.error());
    app_logging::logger(kLogTarget)
        ->info("[OPTIMIZE] 売買記録 id={} 行={} 候補={}",
               base.journal_id ? std::to_string(*base.journal_id) : std::string("なし"),
               attached->outcome.row_count, attached->outcome.candidates.size());
  }

  const std::shared_ptr<OptimizeProgress> progress = state.optimize_progress;
  // Claims the shared record for this run, or answers 409. It comes after the refusals above
  // because none of them releases the record; a return added below this line would have to do so.
  if (!progress->try_start()) return busy();
  // Copied from `base` only now, after the steps that may have changed it, so the job and its plan
  // see the filled-in start date.
  job.request = base;
  job.plan = zu225_vavivavu::engine::backtest_v2::plan_of(base);

  // Shared by the returned value and the task: the caller waits on it while the task completes it.
  auto reply = std::make_shared<PendingReply>();
  const OptimizeEngine engine =
      options.engine ? options.engine
                     : OptimizeEngine([](const OptimizationRequest& r, const BacktestRunContext& c,
                                         std::atomic<uint64_t>* done, const std::atomic<bool>* cancel) {
                         return optimizer::run_optimization(r, c, done, cancel);
                       });
  // `request` is moved into the task, and `base` refers into it, so `base` must not be used after
  // this statement. `progress` is held by shared pointer and outlives this call.
  post_heavy([reply, progress, engine, started, job = std::move(job),
                 request = std::move(request)] {
    std::optional<OptimizationResult> result;
    try {
      // The cancel request stays: try_start() cleared it, and one sent since
      // is this run's own.
      progress->completed.store(0);
      // The total is stored before the engine starts, so that a poll during the run can set
      // `completed` against it.
      progress->total.store(optimizer::count_total_evaluations(request));
      // The optimisation's result leaves through the captured `result`; the empty BacktestResult
      // only satisfies the callback's return type. If the callback is never called, `result` stays
      // empty and is answered as a failure below.
      run_backtest_job(job, [&](const BacktestRunContext& context, const RunPlan&) {
        result = engine(request, context, &progress->completed, &progress->cancel_requested);
        return BacktestResult{};
      });
    } catch (...) {
      // Exceptions from the counting, the job or the engine end here and become a 500. The record
      // is finished on this path too, otherwise later runs would keep getting 409.
      const std::string why = failure_text(std::current_exception());
      app_logging::logger(kLogTarget)->error("[OPTIMIZE] run failed: {}", why);
      progress->finish();
      answer(reply, *progress, error_answer(ErrorKind::Internal, "最適化実行エラー: " + why));
      return;
    }
    if (!result) {
      progress->finish();
      answer(reply, *progress,
             error_answer(ErrorKind::Internal, "最適化実行エラー: 結果がありません"));
      return;
    }
    // A cancelled run is still answered 200 with what the engine returned; only the record's final
    // status differs. That status is set before answer(), which leaves it in place if the caller
    // has gone.
    if (result->cancelled) {
      progress->finish_cancelled();
    } else {
      progress->finish();
    }
    // `elapsed` is the engine's own figure, while total_request counts from `started` and so
    // includes the data preparation and any wait before the task began.
    app_logging::logger(kLogTarget)
        ->info("[OPTIMIZE] tf={}min combos={} elapsed={}ms cancelled={} total_request={}ms",
               job.timeframe_minutes, result->total_combinations,
               static_cast<uint64_t>(result->elapsed_ms), result->cancelled, ms_since(started));
    answer(reply, *progress, json_response(200, json::to_text(*result)));
  });
  return reply;
}

Reply run_wfo_handler(const LocalAppState& state, WfoRequest request,
                      const WfoRunOptions& options) {
  if (auto refused = require_data_ready(state)) return json_response(*refused);
  if (auto refused = require_data_update_idle(state)) return json_response(*refused);
  if (auto invalid = wfo::validate_wfo_request(request); !invalid) {
    return error_answer(ErrorKind::InvalidInput, invalid.error());
  }
  BacktestRequest& base = request.base_params;
  const auto started = Clock::now();
  // run_wfo makes the US-holiday check itself, over each fold.
  auto prepared = prepare_run(state, base, lookback_days_of(base), false);
  if (!prepared) return std::move(prepared.error());
  BacktestJob job = std::move(*prepared);

  // The same record as the optimisation's, so the two kinds of run exclude each other.
  const std::shared_ptr<OptimizeProgress> progress = state.optimize_progress;
  if (!progress->try_start()) return busy();
  job.request = base;
  job.plan = zu225_vavivavu::engine::backtest_v2::plan_of(base);

  auto reply = std::make_shared<PendingReply>();
  const WfoEngine engine =
      options.engine ? options.engine
                     : WfoEngine([](const WfoRequest& r, const BacktestRunContext& c,
                                    std::atomic<uint64_t>* done, std::atomic<uint64_t>* total,
                                    const std::atomic<bool>* cancel) {
                         return wfo::run_wfo(r, c, done, total, cancel);
                       });
  post_heavy([reply, progress, engine, started, job = std::move(job),
                 request = std::move(request)] {
    // Three states: empty when the engine was never called, an error when run_wfo() refused the
    // request, and a result otherwise. They are answered 500, 400 and 200 in that order below.
    std::optional<zu225_vavivavu::platform::result::Result<WfoResult>> outcome;
    try {
      run_backtest_job(job, [&](const BacktestRunContext& context, const RunPlan&) {
        // Unlike the optimisation, the total is not counted beforehand: the engine receives a
        // pointer to it and reports it itself.
        outcome = engine(request, context, &progress->completed, &progress->total,
                         &progress->cancel_requested);
        return BacktestResult{};
      });
    } catch (...) {
      const std::string why = failure_text(std::current_exception());
      app_logging::logger(kLogTarget)->error("[WFO] run failed: {}", why);
      progress->finish();
      answer(reply, *progress, error_answer(ErrorKind::Internal, "WFO実行エラー: " + why));
      return;
    }
    if (!outcome) {
      progress->finish();
      answer(reply, *progress,
             error_answer(ErrorKind::Internal, "WFO実行エラー: 結果がありません"));
      return;
    }
    if (!*outcome) {
      progress->finish();
      answer(reply, *progress, error_answer(ErrorKind::InvalidInput, outcome->error()));
      return;
    }
    // The first star opens the optional, the second the Result; both were checked above.
    const WfoResult& result = **outcome;
    if (result.cancelled) {
      progress->finish_cancelled();
    } else {
      progress->finish();
    }
    app_logging::logger(kLogTarget)
        ->info("[WFO] tf={}min folds={} elapsed={}ms cancelled={} total_request={}ms",
               job.timeframe_minutes, result.total_folds, static_cast<uint64_t>(result.elapsed_ms),
               result.cancelled, ms_since(started));
    answer(reply, *progress, json_response(200, json::to_text(result)));
  });
  return reply;
}

Response optimize_progress_handler(const LocalAppState& state) {
  const OptimizeProgress& p = *state.optimize_progress;
  // Filled by position, so the order must match ProgressAnswer's members. The values are loaded
  // one after another and may stem from slightly different moments of a run.
  const ProgressAnswer answer{p.cancel_requested.load(), p.completed.load(), p.status.load(),
                              p.total.load()};
  return json_response(200, json::to_text(answer));
}

Response optimize_cancel_handler(const LocalAppState& state) {
  OptimizeProgress& p = *state.optimize_progress;
  // The flag is raised only for a running run. With none running the answer is still 200, with
  // `ok` false.
  const bool running = p.status.load() == OptimizeProgress::kRunning;
  if (running) p.request_cancel();
  const CancelAnswer answer{running ? "cancel requested" : "no running optimization", running};
  return json_response(200, json::to_text(answer));
}

void add_optimize_routes(Router& router, const LocalAppState& state) {
  // Each route keeps its own copy of `state`; the copies point to one progress record, which lets
  // the cancel route reach a run started by another.
  router.add(Method::Post, "/api/optimize/run", Group::B, [state](Request& req) -> Reply {
    auto body = read_json<OptimizationRequest>(req);
    if (!body) return std::move(body.error());
    return run_optimize_handler(state, std::move(*body));
  });
  router.add(Method::Post, "/api/wfo/run", Group::B, [state](Request& req) -> Reply {
    auto body = read_json<WfoRequest>(req);
    if (!body) return std::move(body.error());
    return run_wfo_handler(state, std::move(*body));
  });
  router.add(Method::Get, "/api/optimize/progress", Group::B,
             [state](Request&) -> Reply { return optimize_progress_handler(state); });
  router.add(Method::Post, "/api/optimize/cancel", Group::B,
             [state](Request&) -> Reply { return optimize_cancel_handler(state); });
}

}  // namespace kovalin::server
