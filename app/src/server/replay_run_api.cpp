/*
 * Runs a strategy over a window of stored 1-second bars with one of two engines, allowing one run
 * at a time in the process. The handler takes the permit first, then resolves and checks the
 * strategy and the dates, and gathers what the run needs into a job that no longer depends on the
 * request. The engine wrappers turn results, errors and exceptions into answers, and a common step
 * runs them under a time-out. The permit travels with the work as a shared handle, so an early
 * refusal, a finished run and a time-out all give it back exactly once.
 */
#include "server/replay_run_api.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <utility>
#include <variant>

#include "app_logging.hpp"
#include "local_db/store.hpp"
#include "server/backtest_api.hpp"
#include "server/heavy_runs.hpp"
#include "server/replay_chart_api.hpp"
#include "server/run_inputs.hpp"
#include "zu225_vavivavu/r2/live/r4_event_bridge.hpp"
#include "zu225_vavivavu/r2/replay_caveats.hpp"

namespace kovalin::server {

namespace json = zu225_vavivavu::platform::json;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace rr = zu225_vavivavu::r2::replay_run;
namespace sj = zu225_vavivavu::models::strategy_json;
namespace r4 = zu225_vavivavu::r2::live::r4_replay_core;
namespace bridge = zu225_vavivavu::r2::live::r4_event_bridge;
using zu225_vavivavu::platform::result::Result;

std::counting_semaphore<1> R2_REPLAY_LOCAL_SEMAPHORE{1};

namespace {

constexpr std::string_view kLogTarget = "kovalin::server";
constexpr int64_t kSecondsPerDay = 86'400;

/// The process's one permit while held. Given back once, by whichever comes
/// first: release() when an answer has been built, or the last copy of the
/// handle going (a request refused before its run).
class Permit {
 public:
  // Does not acquire anything: an instance may be made only after try_acquire has succeeded, as
  // try_take_permit does.
  Permit() = default;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  void release() {
    // exchange returns the previous value, so when the run and the time-out get here together only
    // one of them sees false. A second release would raise the semaphore above its maximum of 1,
    // which the standard forbids.
    if (!released_.exchange(true)) R2_REPLAY_LOCAL_SEMAPHORE.release();
  }

 private:
  std::atomic<bool> released_{false};
};

std::shared_ptr<Permit> try_take_permit() {
  // Never waits: null means another replay holds the permit, and the caller refuses the request.
  if (!R2_REPLAY_LOCAL_SEMAPHORE.try_acquire()) return nullptr;
  return std::make_shared<Permit>();
}

std::string timed_out_text(std::string_view engine) {
  return std::string(engine) + " がタイムアウトしました (" +
         std::to_string(kReplayRunTimeoutSeconds) + " 秒超過)";
}

/// The strategy the body names, or the answer that refuses it.
std::expected<sj::StrategySpec, Response> resolve_strategy(const LocalAppState& state,
                                                           R2ReplayRunRequest& body) {
  // Moves these three members out of body. The handler must not read them afterwards; it uses only
  // the other members.
  auto source = rr::resolve_spec_source(std::move(body.strategy), std::move(body.preset_params),
                                        std::move(body.preset_id));
  if (!source) {
    return std::unexpected(
        r2_bad_request("strategy / preset_params / preset_id のいずれかが必要です"));
  }
  if (auto* spec = std::get_if<sj::StrategySpec>(&*source)) return std::move(*spec);
  // Parameters sent inline are converted without touching the database.
  if (auto* params = std::get_if<json::Value>(&*source)) {
    auto spec = rr::inline_preset_params_to_spec(*params);
    if (!spec) {
      return std::unexpected(r2_bad_request("preset_params conversion failed: " + spec.error()));
    }
    return std::move(*spec);
  }
  // Neither a spec nor parameters, so the source holds a preset id; std::get would throw on
  // anything else.
  const std::string& preset_id = std::get<std::string>(*source);
  // Declared outside the block so that the database lock ends with the read and is not held while
  // the parameters are parsed and converted.
  std::optional<local_db::StoredPreset> preset;
  {
    auto db = lock_db(*state.db);
    if (!db) return std::unexpected(std::move(db.error()));
    auto read = local_db::get_preset_by_id((*db)->conn(), preset_id);
    if (!read)
      return std::unexpected(
          error_answer(ErrorKind::Internal, "preset 取得 DB error: " + read.error()));
    preset = std::move(*read);
  }
  // A failed read has already been answered as Internal, so an empty optional here means only that
  // the read found no preset.
  if (!preset)
    return std::unexpected(error_answer(ErrorKind::NotFound, "preset not found or not accessible"));
  // Stored text that is not JSON is the server's own data at fault and answers Internal;
  // parameters that parse but do not convert answer as a bad request.
  auto params = json::parse(preset->params);
  if (!params) {
    return std::unexpected(
        error_answer(ErrorKind::Internal, "preset params JSON 解析失敗: " + params.error().text()));
  }
  auto spec = rr::preset_params_to_spec(*params, preset->id, preset->name, preset->created_at);
  if (!spec) {
    return std::unexpected(r2_bad_request("preset params conversion failed: " + spec.error()));
  }
  return std::move(*spec);
}

/// The document's own checks, then the US-holiday filter the replay cannot
/// apply.
std::optional<Response> check_strategy(const sj::StrategySpec& spec) {
  // All errors are joined with "; " so the client sees them in one answer instead of one per
  // attempt.
  const auto errors = spec.validate();
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) {
      if (!joined.empty()) joined += "; ";
      joined += sj::display_text(e);
    }
    return r2_bad_request("StrategySpec validate 失敗: " + joined);
  }
  // Mind the sense of the name: the result holds a value when the strategy is acceptable, and the
  // negated test picks the refusal, whose text is in error().
  if (auto refused = sj::reject_us_holiday_unsupported(spec, "再生"); !refused) {
    return r2_bad_request(refused.error());
  }
  return std::nullopt;
}

/// The stored session rows that overlap [from, to], in their order.
std::shared_ptr<const local_state::SessionList> session_rows_of(const LocalAppState& state,
                                                                const ct::DateTime& from,
                                                                const ct::DateTime& to) {
  // The rows are copied into a list of the job's own while the shared lock is held, so the run
  // later reads them without a lock. The result is never null; with nothing stored it is an empty
  // list.
  auto rows = std::make_shared<local_state::SessionList>();
  std::shared_lock lock(state.sessions->lock);
  if (const auto& stored = state.sessions->value) {
    for (const auto& row : *stored) {
      // Both ends are inclusive, unlike the half-open bar window: a row that ends exactly at from
      // or starts exactly at to is kept.
      if (row.end_datetime >= from && row.start_datetime <= to) rows->push_back(row);
    }
  }
  return rows;
}

/// Runs `work` on the blocking pool under the time-out. The permit goes with
/// whichever answer is built first, the run's or the time-out's; a client
/// that goes away earlier leaves it held, so that a retry cannot start a
/// second run beside the first.
Reply run_with_permit(std::function<Response()> work, std::string timed_out,
                      std::chrono::milliseconds timeout, std::shared_ptr<Permit> permit) {
  // std::function needs a copyable closure and Permit cannot be copied, hence the shared handle.
  // The answer, its JSON text included, is complete before the permit is released. If work throws,
  // release() is skipped and the permit returns when the last handle goes.
  auto run = [work = std::move(work), permit]() {
    Response answer = work();
    permit->release();
    return answer;
  };
  // Not read-only for the bound: a run skipped because its client left
  // before its turn would never give the permit back.
  return run_heavy(std::move(run), timeout, [timed_out = std::move(timed_out), permit] {
    Response answer = error_answer(ErrorKind::TimedOut, timed_out);
    // A run that finishes after this finds the flag already set, so its own release() does
    // nothing.
    permit->release();
    return answer;
  });
}

// An engine given in the options replaces the real one. The default takes the job by value, which
// lets it move the large bar lists on to the core instead of copying them.
Reply run_r2(ReplayRunJob job, const ReplayRunOptions& options, std::shared_ptr<Permit> permit) {
  R2ReplayEngine engine = options.r2 ? options.r2 : [](ReplayRunJob j) {
    return rr::run_r2_replay_core(j.strategy, {.run_id = j.run_id,
                                               .bars_1s = std::move(j.bars_1s),
                                               .warmup_1m = std::move(j.warmup_1m),
                                               .session_rows = std::move(j.session_rows),
                                               .event_limit = j.event_limit,
                                               .start_date = j.start_date,
                                               .include_events = j.include_events});
  };
  // mutable because the job is moved into the engine, so the closure is good for one call only.
  auto work = [job = std::move(job), engine = std::move(engine)]() mutable -> Response {
    Result<R2ReplayRunResponse> out;
    try {
      out = engine(std::move(job));
    } catch (...) {
      const std::string why = failure_text(std::current_exception());
      app_logging::logger(kLogTarget)->error("[R2 REPLAY] run ended abnormally: {}", why);
      return error_answer(ErrorKind::Internal, "r2 replay 実行が異常終了しました: " + why);
    }
    if (!out) return error_answer(ErrorKind::Internal, "r2 replay 実行エラー: " + out.error());
    return json_response(200, replay_answer_text(*out));
  };
  return run_with_permit(std::move(work), timed_out_text("r2 replay"), options.timeout,
                         std::move(permit));
}

// Differs from run_r2 in lending the job to the engine by reference: r4_replay_response still
// needs its strategy, run id and event limit after the run.
Reply run_r4(ReplayRunJob job, const ReplayRunOptions& options, std::shared_ptr<Permit> permit) {
  R4ReplayEngine engine = options.r4 ? options.r4 : [](const ReplayRunJob& j) {
    // Static so that the reference passed for a job without session rows is to an object that
    // lasts. Missing warm-up bars become an empty span in the same way.
    static const local_state::SessionList kNoRows;
    const std::span<const OhlcBar> warmup =
        j.warmup_1m ? std::span<const OhlcBar>(*j.warmup_1m) : std::span<const OhlcBar>();
    return r4::run_r4_replay_dry(j.strategy, j.bars_1s, warmup,
                                 j.session_rows ? *j.session_rows : kNoRows, j.run_id);
  };
  auto work = [job = std::move(job), engine = std::move(engine)]() -> Response {
    try {
      auto dry = engine(job);
      // An error from this engine answers as a bad request, whereas run_r2 answers Internal.
      if (!dry) return r2_bad_request("R4LiveDriver 構築/実行エラー: " + dry.error());
      // Converting the events and writing the text stay inside the try, so a throw in either also
      // becomes an answer.
      return json_response(200, replay_answer_text(r4_replay_response(job, *dry)));
    } catch (...) {
      const std::string why = failure_text(std::current_exception());
      app_logging::logger(kLogTarget)->error("[R4 REPLAY] dry run ended abnormally: {}", why);
      return error_answer(ErrorKind::Internal, "r4 dry-run が異常終了しました: " + why);
    }
  };
  return run_with_permit(std::move(work), timed_out_text("r4 dry-run"), options.timeout,
                         std::move(permit));
}

}  // namespace

std::string replay_answer_text(const R2ReplayRunResponse& answer) {
  // An event object of either engine writes to 400 to 700 bytes.
  constexpr size_t kBytesPerEvent = 640;
  std::string text;
  // Reserves once to avoid repeated regrowth of a large text: 1,000 events give 4,096 + 640,000 =
  // 644,096 bytes. It is only an estimate, and a longer answer still grows the string.
  text.reserve(4'096 + (answer.events ? answer.events->size() * kBytesPerEvent : 0));
  json::append_text(text, answer);
  return text;
}

// Puts the dry run's signals and trades into the answer shape of the other engine, so clients read
// one format.
R2ReplayRunResponse r4_replay_response(const ReplayRunJob& job, const R4ReplayDryRunOutput& dry) {
  std::vector<json::Value> events =
      bridge::r4_dry_run_to_r2_events(job.strategy, dry.family_name, job.run_id,
                                      dry.accepted_signals, dry.rejected_signals, dry.trades);
  R2ReplayRunResponse out;
  const uint64_t trades = dry.trades.size();
  // The trade count fills both of the last two summary fields.
  out.summary = rr::R2ReplaySummaryDto{job.run_id, dry.minute_bars, trades, trades};
  out.caveats = {std::string(kR4Caveat)};
  if (auto unfollowed = zu225_vavivavu::r2::replay_caveats::unfollowed_settings_caveat(
          job.strategy, zu225_vavivavu::r2::replay_caveats::ReplayEngine::R4)) {
    out.caveats.push_back(std::move(*unfollowed));
  }
  out.exact_warmup_applied = false;
  // Counted before any cut. With 1,200 events and a limit of 1,000 the answer says 1,200 and
  // truncated, and carries the first 1,000. Both fields are set even when the events themselves
  // are not asked for.
  out.total_events = events.size();
  out.truncated = out.total_events > job.event_limit;
  if (job.include_events) {
    // The test matters because resize would otherwise pad a shorter list with default values up to
    // the limit.
    if (events.size() > job.event_limit) events.resize(job.event_limit);
    out.events = std::move(events);
  }
  return out;
}

Reply run_r2_replay_handler_local(const LocalAppState& state, R2ReplayRunRequest body,
                                  const ReplayRunOptions& options) {
  // A copy of the handle: the run reads the source after this request is gone.
  const auto source_1s = state.bars_1s;
  if (!source_1s) {
    return error_answer(ErrorKind::Unavailable,
                        "saved 1s source が未設定です (= server 起動時 bars_1s_path 未指定)");
  }
  // Taken before the strategy and the bars are read, so a refused second request costs little.
  // Each return below drops the handle, which gives the permit back.
  std::shared_ptr<Permit> permit = try_take_permit();
  if (!permit) {
    return error_answer(ErrorKind::TooMany,
                        "r2 replay 同時実行上限に達しました。後で再試行してください");
  }

  auto strategy = resolve_strategy(state, body);
  if (!strategy) return std::move(strategy.error());
  if (auto refused = check_strategy(*strategy)) return std::move(*refused);
  {
    // The check may fill in a blank start; the request's own texts are
    // parsed below.
    std::optional<std::string> start = body.from;
    if (auto refused = check_visible_dates(state, start, std::optional<std::string>(body.to))) {
      return json_response(*refused);
    }
  }
  const auto from = rr::parse_date_jst(body.from);
  if (!from) return r2_bad_request("from 日付不正: " + body.from);
  const auto to = rr::parse_date_jst(body.to);
  if (!to) return r2_bad_request("to 日付不正: " + body.to);
  // Equal dates are refused too, because the half-open range would be empty.
  if (!(*from < *to)) {
    return r2_bad_request("from (" + body.from + ") は to (" + body.to +
                          ") より前である必要があります (半開 [from, to))");
  }
  const int64_t from_s = ct::to_unix_seconds(*from);
  const int64_t seconds = ct::to_unix_seconds(*to) - from_s;
  // Compares in whole days: a range of exactly the maximum passes and one day more is refused. The
  // division in the message then always shows a number above the maximum.
  if (seconds >= (kReplayRunMaxDays + 1) * kSecondsPerDay) {
    return r2_bad_request("range が上限を超えています (" +
                          std::to_string(seconds / kSecondsPerDay) + " 日 > 最大 " +
                          std::to_string(kReplayRunMaxDays) + " 日)");
  }

  ReplayRunJob job;
  // The date as seen in Japan: the instant 2024-01-04 15:00 UTC gives 2024-01-05, where the UTC
  // date would be a day early.
  job.start_date = ct::jst_from_unix_seconds(from_s).date;
  job.run_id =
      body.run_id ? *body.run_id : rr::default_run_id(strategy->strategy_id, body.from, body.to);
  job.bars_1s = rr::slice_1s_source(*source_1s, *from, *to);
  std::shared_ptr<Bars1mCache> bars_1m;
  {
    std::shared_lock lock(state.bars_1m->lock);
    bars_1m = state.bars_1m->value;
  }
  if (body.warmup) {
    const std::span<const OhlcBar> all =
        bars_1m ? std::span<const OhlcBar>(bars_1m->bars) : std::span<const OhlcBar>();
    const int64_t lookback = rr::warmup_lookback_days_from_spec(*strategy);
    // The warm-up reaches back by the days the strategy asks for; 10 days move the start 864,000
    // seconds before from.
    const ct::DateTime warm_start = ct::from_unix_seconds(from_s - lookback * kSecondsPerDay);
    const auto [low, high] = rr::warmup_1m_window(all, warm_start, *from);
    const auto slice = rr::slice_1m(all, low, high);
    // Copied, since the slice points into the shared cache. If warm-up was asked for but no bars
    // exist, the job holds an empty list, which is distinct from holding none.
    job.warmup_1m.emplace(slice.begin(), slice.end());
  }
  // Everything needed has been copied, so the handle is dropped now; a cache replaced in the
  // meantime need not stay in memory for the length of the run.
  bars_1m.reset();
  if (body.session) job.session_rows = session_rows_of(state, *from, *to);
  // The client may lower the limit, even to 0, but a larger request is cut to the maximum.
  job.event_limit =
      std::min(body.event_limit.value_or(kReplayRunDefaultEventLimit), kReplayRunMaxEventLimit);
  job.include_events = body.include_events;
  // Moved last, because the run id and the warm-up length above are read from the strategy.
  job.strategy = std::move(*strategy);

  // Any other text selects r2 here, just as a missing engine does.
  const bool r4_engine = body.engine && *body.engine == "r4";
  // Logged before the job is moved into the run, while its id and bar count can still be read.
  app_logging::logger(kLogTarget)
      ->info("[R2 REPLAY] engine={} run_id={} range=[{}, {}) bars_1s={}", r4_engine ? "r4" : "r2",
             job.run_id, body.from, body.to, job.bars_1s.size());
  if (r4_engine) return run_r4(std::move(job), options, std::move(permit));
  return run_r2(std::move(job), options, std::move(permit));
}

void add_replay_run_routes(Router& router, const LocalAppState& state) {
  router.add(Method::Post, "/api/r2/replay/run", Group::B, [state](Request& req) -> Reply {
    // A body that does not parse is answered here, before the permit is touched.
    auto body = read_json<R2ReplayRunRequest>(req);
    if (!body) return std::move(body.error());
    return run_r2_replay_handler_local(state, std::move(*body));
  });
}

}  // namespace kovalin::server
