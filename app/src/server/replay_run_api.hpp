#pragma once
// The one-shot replay run: one strategy replayed second by second over a
// range of trading dates inside one request, by the minute-close runtime
// ("r2") or the tick position engine's dry run ("r4").
//
// The handler checks the strategy and the dates on the worker, copies the
// range's bars out of the shared data and hands the run to the blocking pool
// under a time-out. One run at a time in the whole process: a second request
// is refused at once rather than queued, since a run can take a minute and
// holds a core.
//
// Log target: "kovalin::server".

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "local_state.hpp"
#include "server/db_lock.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/result.hpp"
#include "zu225_vavivavu/r2/live/r4_replay_core.hpp"
#include "zu225_vavivavu/r2/replay_run.hpp"

namespace kovalin::server {

using zu225_vavivavu::r2::live::r4_replay_core::R4ReplayDryRunOutput;
using zu225_vavivavu::r2::replay_run::R2ReplayRunRequest;
using zu225_vavivavu::r2::replay_run::R2ReplayRunResponse;

inline constexpr std::chrono::milliseconds kReplayRunTimeout{120'000};
/// The time-out as the 504 answers name it.
inline constexpr int64_t kReplayRunTimeoutSeconds = 120;
inline constexpr uint64_t kReplayRunDefaultEventLimit = 5'000;
inline constexpr uint64_t kReplayRunMaxEventLimit = 50'000;
inline constexpr int64_t kReplayRunMaxDays = 31;

/// The only caveat line of an "r4" answer.
inline constexpr std::string_view kR4Caveat =
    "engine=r4 dry-run: 親足 source は saved 1s の 1m 集約(volume=0)。warm-up は実 1m bars を "
    "replayStart 前に状態構築のみ prefeed(flat 開始、warmup=false 時は range 内のみ)。broker / "
    "realtime / interactive step-play は G4+ (未実装)。";

/// The permit of the one replay run the process allows; taken without
/// waiting.
extern std::counting_semaphore<1> R2_REPLAY_LOCAL_SEMAPHORE;

/// Everything one run reads, owned, so that it outlives a handler that
/// stopped waiting and any swap of the loaded data.
struct ReplayRunJob {
  zu225_vavivavu::models::strategy_json::StrategySpec strategy;
  std::string run_id;
  std::vector<zu225_vavivavu::engine::bars_1s::Bar1s> bars_1s;
  /// Set only when warm-up was asked for (possibly empty).
  std::optional<std::vector<zu225_vavivavu::models::market_data::OhlcBar>> warmup_1m;
  /// Null unless session rows were asked for.
  std::shared_ptr<const local_state::SessionList> session_rows;
  uint64_t event_limit = kReplayRunDefaultEventLimit;
  zu225_vavivavu::platform::civil_time::Date start_date;
  bool include_events = false;
};

/// Runs engine "r2" over a job; may throw, which counts as an abnormal end.
using R2ReplayEngine =
    std::function<zu225_vavivavu::platform::result::Result<R2ReplayRunResponse>(ReplayRunJob)>;
/// Runs the "r4" dry run over a job; may throw likewise.
using R4ReplayEngine = std::function<zu225_vavivavu::platform::result::Result<R4ReplayDryRunOutput>(
    const ReplayRunJob&)>;

struct ReplayRunOptions {
  std::chrono::milliseconds timeout = kReplayRunTimeout;
  /// Empty: run_r2_replay_core.
  R2ReplayEngine r2;
  /// Empty: run_r4_replay_dry.
  R4ReplayEngine r4;
};

/// The answer of an "r4" run: its trades and rejections as events (the
/// first `event_limit` of them when asked for), the minutes it built as the
/// bars processed and the trades as both fill counts.
R2ReplayRunResponse r4_replay_response(const ReplayRunJob& job, const R4ReplayDryRunOutput& dry);

/// The answer's JSON text, written into one buffer sized for its events up
/// front: an answer of 50,000 events is tens of megabytes, and growing the
/// buffer step by step copies and faults in most of it again.
std::string replay_answer_text(const R2ReplayRunResponse& answer);

/// POST /api/r2/replay/run over a body already read. Answers 200 with the
/// run's answer, or the error status with {"error": message}.
Reply run_r2_replay_handler_local(const local_state::LocalAppState& state, R2ReplayRunRequest body,
                                  const ReplayRunOptions& options = {});

/// The route, in group B (a replay is user activity).
void add_replay_run_routes(Router& router, const local_state::LocalAppState& state);

}  // namespace kovalin::server
