#include "server/backtest_api.hpp"

#include <atomic>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app_logging.hpp"
#include "server/data_guards.hpp"
#include "server/heavy_runs.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/bar_trace.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/validation.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"

namespace kovalin::server {

namespace bar_trace = zu225_vavivavu::engine::bar_trace;
namespace backtest = zu225_vavivavu::models::backtest;
namespace trading_rules = zu225_vavivavu::models::trading_rules;

namespace {

constexpr std::string_view kLogTarget = "kovalin::server";
constexpr std::string_view kNoMarketData = "No market data found";
constexpr std::string_view kPbTrendTurnLabel = "PBトレンド転換エントリー";
constexpr std::string_view kJournalLabel = "売買記録での検証";
constexpr std::string_view kBadTraceDate = "date は YYYY-MM-DD 形式で指定してください";

Response error_with_reason(std::string error, std::string_view reason) {
  return reasoned_error_answer(ErrorKind::InvalidInput, std::move(error), reason);
}

std::span<const OhlcBar> bars_of(const std::shared_ptr<const Bars1mCache>& cache) {
  if (!cache) return {};
  return cache->bars;
}

std::span<const OhlcBar> slice(std::span<const OhlcBar> bars, BarRange range) {
  return bars.subspan(range.first, range.end - range.first);
}

std::string text_or_absent(const std::optional<std::string>& text) {
  return text ? "\"" + *text + "\"" : std::string("なし");
}

/// Warns when the bars before `start_date` cannot fill the entry's look-back;
/// the run goes ahead, it only judges its first days with less history.
void log_warmup_shortage(const BacktestRequest& request, std::span<const OhlcBar> bars,
                         BarRange range) {
  if (!request.start_date) return;
  const auto start = parse_date_jst(*request.start_date, 0);
  if (!start) return;
  const size_t s = bars_before(bars, *start);
  const uint32_t tf = request.timeframe_minutes == 0 ? 1 : request.timeframe_minutes;
  const auto available = static_cast<int64_t>((s > range.first ? s - range.first : 0) / tf);
  const backtest::EntryKind kind = entry_kind(request);
  const int64_t needed = trading_rules::entry_lookback_bars(
      kind, request.hl_band_length, request.pb_length, indicator_conditions(request));
  const int64_t shortage = needed - available;
  if (shortage < 1) return;
  app_logging::logger(kLogTarget)
      ->warn(
          "ウォームアップ不足: 必要{}本に対し約{}本しか確保できず（不足約{}本）。"
          "保有データの最古に到達した可能性があります。tf={} entry_signal={} start_date={}",
          needed, available, shortage, request.timeframe_minutes, backtest::code_of(kind),
          text_or_absent(request.start_date));
}

// Room for the answer's text, a little more than its usual length: a text
// that grows by doubling copies itself over and over, and past 32 MiB each
// new block is mapped and faulted in afresh.
size_t answer_size_hint(const BacktestResult& result) {
  constexpr size_t kPerTrade = 480;
  constexpr size_t kPerFigure = 24;
  constexpr size_t kPerBar = 96;
  constexpr size_t kFixed = 16 << 10;
  return kFixed + kPerTrade * (result.trades.size() + result.projected_trades.size()) +
         kPerFigure * (result.equity_curve.size() + result.projected_equity_curve.size()) +
         kPerBar * result.bars.size();
}

/// What a run over `range` of the minutes holds at its height, told to the
/// run bound: the columns of its bars and their timeframe, its signals and
/// the trades with their equity. Measured with the release program on the
/// synthetic data (scripts/soak_client.py need): the growth of the peak
/// resident memory (VmHWM, reset through /proc/<pid>/clear_refs) over one,
/// two, four and seven two-year timeframe-1 runs with a PB-trend filter at
/// once (605,910 minutes each), after a short run had filled the caches
/// the program keeps, was 475 to 535 bytes a minute of each run; the same
/// runs without a filter need almost nothing, at timeframe 5 about 245.
/// The figure is the highest measured with a margin; the first run of a
/// process adds some 75 MiB of caches that stay for every later run.
constexpr uint64_t kRunBytesPerMinute = 576;

uint64_t backtest_bytes(const BarRange& range) {
  return static_cast<uint64_t>(range.end - range.first) * kRunBytesPerMinute;
}

}  // namespace

std::string failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
  }
  return "不明なエラー";
}

std::string answer_text(const BacktestResult& result) {
  std::string text;
  text.reserve(answer_size_hint(result));
  json::append_text(text, result);
  return text;
}

BacktestResult run_engine(const BacktestRunContext& context, const RunPlan& plan) {
  return zu225_vavivavu::engine::backtest_v2::run_with_plan(context, plan, true);
}

BacktestResult run_backtest_job(const BacktestJob& job, const BacktestEngine& engine) {
  static const Bars1mCache kNoBars;
  const Bars1mCache& cache = job.bars_1m ? *job.bars_1m : kNoBars;
  const RunBars run = run_bars(cache, job.range, job.timeframe_minutes, job.tf_cache.get());
  const std::span<const OhlcBar> all(cache.bars);
  BarRange range = job.range;
  range.end = std::min(range.end, all.size());
  range.first = std::min(range.first, range.end);

  BacktestRunContext context{.bars = run.bars, .request = job.request};
  context.bars_at_timeframe = run.pre_aggregated;
  context.bars_1m = slice(all, range);
  if (job.sessions) context.session_rows = std::span<const SessionBoundaryRow>(*job.sessions);
  context.precomputed = run.columns;
  if (job.daily_bars) {
    context.daily_bars = std::span<const OhlcBar>(*job.daily_bars);
    context.all_bars_1m = all;
  }
  context.timeframe_cache = job.tf_cache.get();
  context.source_1s = job.bars_1s.get();
  return engine ? engine(context, job.plan) : run_engine(context, job.plan);
}

void thin_trades(BacktestResult& result) {
  for (auto& t : result.trades) {
    t.direction.clear();
    t.exit_datetime.clear();
    t.entry_bar_datetime.clear();
    t.exit_bar_datetime.clear();
    t.exit_reason.clear();
    t.entry_price = 0;
    t.exit_price = 0;
    t.range = 0;
    t.mfe = 0;
    t.mae = 0;
    t.bars_held = 0;
    t.target_reached = false;
    t.debug.reset();
  }
}

Reply run_backtest_handler(const LocalAppState& state, BacktestRequest request,
                           const BacktestRunOptions& options) {
  if (auto refused = require_data_ready(state)) return json_response(*refused);
  if (auto refused = require_data_update_idle(state)) return json_response(*refused);
  const auto started = std::chrono::steady_clock::now();

  if (auto invalid = backtest::validate_backtest_params(request); !invalid) {
    return error_answer(ErrorKind::InvalidInput, invalid.error());
  }
  // The bars, sessions, caches and visible start of one load, so that a
  // swap in between cannot pair bars with another load's sessions.
  const DataSnapshot snapshot = read_data_snapshot(state);
  {
    const std::optional<std::string> end_date = request.end_date;
    if (auto refused = check_visible_dates(snapshot.visible_start, request.start_date, end_date)) {
      return json_response(*refused);
    }
  }

  const std::span<const OhlcBar> bars = bars_of(snapshot.bars_1m);
  const BarRange range = tested_range(bars, request, lookback_days_of(request));
  if (range.empty()) return error_answer(ErrorKind::InvalidInput, kNoMarketData);

  if (auto uncovered = backtest::check_us_holiday_coverage(request, bars[range.first].datetime,
                                                           bars[range.end - 1].datetime);
      !uncovered) {
    return error_answer(ErrorKind::InvalidInput, uncovered.error());
  }
  log_warmup_shortage(request, bars, range);

  static const SessionList kNoSessions;
  BacktestJob job;
  job.bars_1m = snapshot.bars_1m;
  job.range = range;
  job.timeframe_minutes = request.timeframe_minutes;
  job.sessions =
      sessions_for_range(snapshot.sessions ? *snapshot.sessions : kNoSessions, bars, range);
  job.tf_cache = snapshot.tf_cache;
  job.daily_bars = daily_bars_for(request, snapshot.tf_cache.get(), bars);
  const bool use_1s = request.use_1s_bar.value_or(true);
  if (use_1s) job.bars_1s = state.bars_1s;

  std::optional<json::Value> journal_verify;
  const backtest::EntryKind kind = entry_kind(request);
  if (kind == backtest::EntryKind::PbTrendTurn && !job.bars_1s) {
    return error_with_reason(missing_1s_bars_message(kPbTrendTurnLabel, use_1s),
                             "pb_trend_turn_requires_1s_bars");
  }
  if (kind == backtest::EntryKind::JournalEntries) {
    if (!job.bars_1s) {
      return error_with_reason(missing_1s_bars_message(kJournalLabel, use_1s),
                               "trade_journal_requires_1s_bars");
    }
    auto attached = options.attach_journal
                        ? options.attach_journal(state, request)
                        : trade_journal_api::attach_journal_entries(state, request);
    if (!attached) return json_response(attached.error());
    app_logging::logger(kLogTarget)
        ->info("[BACKTEST] 売買記録 id={} 行={} 候補={} 期間外={} 売買方向={} 価格なし等={}",
               request.journal_id ? std::to_string(*request.journal_id) : std::string("なし"),
               attached->outcome.row_count, attached->outcome.candidates.size(),
               attached->outcome.out_of_period, attached->outcome.other_direction,
               attached->outcome.unusable);
    journal_verify = std::move(attached->summary);
  }
  // Compiled only now: the visible start may have filled in the start date,
  // and the plan must steer the run by the request the run reports.
  job.plan = zu225_vavivavu::engine::backtest_v2::plan_of(request);
  // The job keeps the request the run writes into its result.
  job.request = std::move(request);

  // Set once the handler stopped waiting: the run still ends, but nothing
  // of it is shaped or logged.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  auto work = [job = std::move(job), engine = options.engine, journal_verify, abandoned,
               started]() -> Response {
    BacktestResult result;
    try {
      result = run_backtest_job(job, engine);
    } catch (...) {
      const std::string why = failure_text(std::current_exception());
      app_logging::logger(kLogTarget)->error("[BACKTEST] run failed: {}", why);
      return error_answer(ErrorKind::Internal, "バックテスト実行エラー: " + why);
    }
    if (abandoned->load()) return error_answer(ErrorKind::TimedOut, kBacktestTimedOut);
    if (job.request.include_trades == false) thin_trades(result);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    app_logging::logger(kLogTarget)
        ->info("[BACKTEST] tf={}min trades={} elapsed={}ms", job.timeframe_minutes,
               result.stats_all.total_trades, elapsed.count());
    if (!journal_verify) return json_response(200, answer_text(result));
    json::Value value = json::to_value(result);
    json::Object* object = value.as_object();
    if (object == nullptr) {
      return error_answer(ErrorKind::Internal,
                          "結果の変換に失敗しました: 結果がオブジェクトになりませんでした");
    }
    object->insert_or_assign("journal_verify", *journal_verify);
    return json_response(200, value);
  };
  // Read only: a run whose time-out came while it waited for its turn is
  // not started, so that a burst past the bound does not keep the machine
  // busy with answers nobody waits for.
  return run_heavy(
      std::move(work), options.timeout,
      [abandoned] {
        abandoned->store(true);
        return error_answer(ErrorKind::TimedOut, kBacktestTimedOut);
      },
      HeavyRun{.bytes = backtest_bytes(range), .read_only = true});
}

namespace {

Response trace_response(const LocalAppState& state, const BarTraceRequest& request,
                        const BarTraceEngine& build, const std::string& day, const DateTime& from,
                        const DateTime& to) {
  const BacktestRequest& params = request.params;
  const DataSnapshot snapshot = read_data_snapshot(state);
  const std::span<const OhlcBar> minutes = bars_of(snapshot.bars_1m);
  const uint32_t tf = params.timeframe_minutes;
  std::vector<OhlcBar> aggregated;
  std::span<const OhlcBar> series = minutes;
  if (tf != 1) {
    if (const auto* cached = cached_timeframe(snapshot.tf_cache.get(), tf)) {
      series = *cached;
    } else {
      aggregated = zu225_vavivavu::engine::aggregator::aggregate_bars(minutes, tf);
      series = aggregated;
    }
  }
  const std::span<const OhlcBar> run = slice(series, bar_range(series, from, to));
  const std::span<const OhlcBar> run_1m = slice(minutes, bar_range(minutes, from, to));

  uint32_t source_state = bar_trace::kSource1sNotUsed;
  const Bars1sSource* source = nullptr;
  if (params.use_1s_bar.value_or(true)) {
    source = state.bars_1s.get();
    source_state = source ? bar_trace::kSource1sAvailable : bar_trace::kSource1sNotLoaded;
  }
  return json_response(200, json::to_text(build(run, run_1m, source_state, source, params, day)));
}

}  // namespace

Reply bar_trace_handler(const LocalAppState& state, BarTraceRequest request,
                        const BarTraceEngine& engine, blocking_pool::run_bound::RunBound* bound) {
  const BarTraceEngine build = engine ? engine : BarTraceEngine(bar_trace::build_bar_trace);
  if (auto refused = require_data_ready(state)) return json_response(*refused);
  const BacktestRequest& params = request.params;
  if (auto invalid = backtest::validate_backtest_params(params); !invalid) {
    return error_answer(ErrorKind::InvalidInput, invalid.error());
  }
  std::optional<std::string> date = request.date;
  if (auto refused = check_visible_dates(state, date, std::nullopt)) return json_response(*refused);
  const std::string day = date.value_or(std::string());

  switch (entry_kind(params)) {
    case backtest::EntryKind::HlbandBreakout:
    case backtest::EntryKind::IrBreakout:
    case backtest::EntryKind::HlbandCloseBreak:
    case backtest::EntryKind::CandleBreak:
    case backtest::EntryKind::IrPullback:
    case backtest::EntryKind::SignalBarPullback:
    case backtest::EntryKind::PbTrendTurn:
      break;
    default:
      return json_response(200, json::to_text(build({}, std::nullopt, bar_trace::kSource1sNotLoaded,
                                                    nullptr, params, day)));
  }

  const int64_t days = lookback_days_of(params);
  const auto from_date = parse_date_jst(day, -days);
  const auto to_date = parse_date_jst(day, 1);
  if (!from_date || !to_date) return error_answer(ErrorKind::InvalidInput, kBadTraceDate);

  // Aggregating the look-back and tracing it over seconds weighs like a
  // short backtest: it waits its turn among the heavy runs.
  auto work = [state, request = std::move(request), build, day, from = *from_date,
               to = *to_date]() -> Response {
    return trace_response(state, request, build, day, from, to);
  };
  return run_heavy(std::move(work), HeavyRun{.bytes = 0, .read_only = true}, bound);
}

void add_backtest_routes(Router& router, const LocalAppState& state) {
  router.add(Method::Post, "/api/backtest/run", Group::B, [state](Request& req) -> Reply {
    auto body = read_json<BacktestRequest>(req);
    if (!body) return std::move(body.error());
    return run_backtest_handler(state, std::move(*body));
  });
  router.add(Method::Post, "/api/diagnostics/bar-trace", Group::B, [state](Request& req) -> Reply {
    auto body = read_json<BarTraceRequest>(req);
    if (!body) return std::move(body.error());
    return bar_trace_handler(state, std::move(*body));
  });
}

}  // namespace kovalin::server
