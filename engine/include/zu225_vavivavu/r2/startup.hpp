#pragma once
// One strategy replayed second by second as if it traded live: the live
// realtime driver assembled around a fresh runner, live engine and detector
// set, the detectors warmed up on history before the range, every second fed
// and the paper broker drained after each. Runs on the caller's thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/r2/event_sink.hpp"
#include "zu225_vavivavu/r2/live/paper.hpp"
#include "zu225_vavivavu/r2/realtime_driver/live_bridge.hpp"

namespace zu225_vavivavu::r2::startup {

using models::market_data::OhlcBar;
using models::market_data::SessionBoundaryRow;
using realtime_driver::live_bridge::LiveRealtimeDriver;
using runtime_detector::parent_streamer::ConfirmedParentOutput;

using SessionRows = std::shared_ptr<const std::vector<SessionBoundaryRow>>;

/// What one run did.
struct ReplaySummary {
  std::string run_id;
  uint64_t bars_processed = 0;
  /// Distinct entry and exit fills the live engine applied.
  uint64_t entry_fills = 0;
  uint64_t exit_fills = 0;
};

/// What a run starts from beside its strategy: the date it starts at, its
/// id, the warm-up minutes before the range (none without), the session
/// rows (none is no rows) and the seconds to be replayed.
struct RunStart {
  platform::civil_time::Date start_date{};
  std::string run_id{};
  std::optional<std::span<const OhlcBar>> warmup_1m{};
  SessionRows session_rows{};
  std::span<const engine::bars_1s::Bar1s> bars_1s{};
};

/// The parents of `warmup_1m`, the last one however few minutes it has.
std::vector<ConfirmedParentOutput> build_warmup_parents(std::span<const OhlcBar> warmup_1m,
                                                        uint32_t timeframe_minutes);

/// The driver of `spec`, its live engine writing to `sink`, its detectors
/// warmed up (the minutes themselves for codes 3, 13 and 15, else
/// `warmup_parents`), its engine's entry filters built over the warm-up
/// minutes and the minutes of `run.bars_1s` and, with the exit band, fed the
/// warm-up parents. Fails only when the runner refuses the
/// document.
std::expected<LiveRealtimeDriver, std::string> build_live_realtime_driver(
    const models::strategy_json::StrategySpec& spec, RunStart run,
    const std::vector<ConfirmedParentOutput>* warmup_parents,
    std::unique_ptr<event_sink::R2EventSink> sink);

/// Every second through the driver and the broker drained after each, then
/// the flush and one more drain. A "timed_entry" document is refused before
/// anything is built; the first driver error ends the run.
std::expected<ReplaySummary, std::string> run_replay_session(
    const models::strategy_json::StrategySpec& spec, RunStart run,
    std::unique_ptr<event_sink::R2EventSink> sink, live::paper::PaperBroker& broker);

}  // namespace zu225_vavivavu::r2::startup
