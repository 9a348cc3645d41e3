/*
 * Builds a configured live driver from a strategy spec and run inputs, and replays a run of
 * one-second bars through it. A replay folds the warm-up minutes into parent bars, hands them with
 * the run to the driver factory, then steps the driver second by second, draining into the paper
 * broker after each step and once more after the final flush. The factory sets up the minute
 * driver, live engine, detector and entry gate before it feeds in history, so warm-up bars reach
 * parts that are already configured. Failures come back as text in the expected's error.
 */
#include "zu225_vavivavu/r2/startup.hpp"

#include <utility>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/models/strategy_json/entry_params.hpp"
#include "zu225_vavivavu/r2/replay_player.hpp"
#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"
#include "zu225_vavivavu/r2/runner.hpp"

namespace zu225_vavivavu::r2::startup {

namespace sj = models::strategy_json;
using models::backtest::EntryKind;
using runtime_detector::state::CandleBreakParams;
using runtime_detector::state::DetectorConfig;
using runtime_detector::state::R3RuntimeState;

std::vector<ConfirmedParentOutput> build_warmup_parents(std::span<const OhlcBar> warmup_1m,
                                                        uint32_t timeframe_minutes) {
  std::vector<ConfirmedParentOutput> out;
  runtime_detector::parent_streamer::ParentBarStreamer streamer(timeframe_minutes);
  for (const OhlcBar& bar : warmup_1m) {
    if (auto parent = streamer.on_1m_close(bar)) out.push_back(std::move(*parent));
  }
  // The bars still being gathered when the input ends would be lost without this flush. The last
  // parent may therefore cover fewer minutes than the timeframe.
  if (auto parent = streamer.flush()) out.push_back(std::move(*parent));
  return out;
}

namespace {

/// The warm-up minutes before the first second, then the seconds folded
/// into minutes.
std::vector<OhlcBar> run_minutes(std::optional<std::span<const OhlcBar>> warmup_1m,
                                 std::span<const engine::bars_1s::Bar1s> bars_1s) {
  std::vector<OhlcBar> minutes;
  const std::vector<OhlcBar> folded = live::r4_live_driver::aggregate_1s_to_1m(bars_1s);
  if (warmup_1m) {
    // Minutes are compared, not full timestamps, so a warm-up bar in the same minute as the first
    // second is dropped and that minute is not doubled. With seconds starting in 09:00, a warm-up
    // bar at 08:59 stays and one at 09:00 or later goes. Without seconds there is no cut and the
    // whole warm-up is kept.
    const std::optional<int64_t> first =
        folded.empty() ? std::nullopt
                       : std::optional<int64_t>(
                             live::r4_live_driver::minute_i14(folded.front().datetime));
    for (const OhlcBar& bar : *warmup_1m) {
      if (!first || live::r4_live_driver::minute_i14(bar.datetime) < *first) {
        minutes.push_back(bar);
      }
    }
  }
  minutes.insert(minutes.end(), folded.begin(), folded.end());
  return minutes;
}

}  // namespace

// The run is taken by value so that its session rows can be moved into the driver. A null
// warmup_parents means no parent history is fed.
std::expected<LiveRealtimeDriver, std::string> build_live_realtime_driver(
    const sj::StrategySpec& spec, RunStart run,
    const std::vector<ConfirmedParentOutput>* warmup_parents,
    std::unique_ptr<event_sink::R2EventSink> sink) {
  auto& [start_date, run_id, warmup_1m, session_rows, bars_1s] = run;
  const EntryKind kind = models::backtest::entry_kind_of(sj::signal_kind_code(spec.entry.signal));
  auto runner = runner::R2Runner::from_strategy(spec, start_date);
  if (!runner) {
    return std::unexpected("R2Runner::from_strategy (startup factory): spec must be valid: " +
                           errors::display_text(runner.error()));
  }
  // The id has to be set here, because the next line moves the runner into the minute driver.
  runner->set_run_id(run_id);
  realtime_driver::RealtimeDriver minute_driver(spec.timeframe_minutes, std::move(*runner));

  live::engine::R2LiveEngine engine;
  engine.set_strategy(spec);
  engine.set_run_id(run_id);
  engine.set_event_sink(std::move(sink));

  DetectorConfig config;
  if (spec.entry.pullback) {
    config.pullback_confirm_bars = spec.entry.pullback->confirm_bars;
    config.pullback_offset = spec.entry.pullback->offset;
  }
  config.band_length = sj::hl_band_length_param(spec.entry);
  config.timeframe = spec.timeframe_minutes;
  config.intrabar_precision = spec.intrabar_precision;
  config.entry_signal = kind;
  std::optional<std::string> ir_start, ir_end;
  if (spec.entry.ir) {
    ir_start = spec.entry.ir->start;
    ir_end = spec.entry.ir->end;
  }
  std::optional<CandleBreakParams> candle;
  if (spec.entry.candle_break) {
    candle = CandleBreakParams{spec.entry.candle_break->mode, spec.entry.candle_break->include_doji,
                               spec.entry.candle_break->reverse};
  }
  // A zero or negative tick size falls back to 1.0, so the detector is given a positive tick.
  const double tick = spec.instrument.tick_size > 0 ? spec.instrument.tick_size : 1.0;

  // The local engine is moved from here, so later set-up has to go through driver.live_engine.
  LiveRealtimeDriver driver(std::move(minute_driver), std::move(engine));
  driver.detector_set = R3RuntimeState::from_config_full(config, tick, ir_start, ir_end, candle);
  driver.strategy_id = spec.strategy_id;
  driver.run_id = run_id;
  // Absent session rows become an empty list, so the driver holds a list in either case.
  driver.session_rows =
      session_rows ? std::move(session_rows)
                   : std::make_shared<const std::vector<SessionBoundaryRow>>();
  driver.strategy_revision = spec.revision;
  driver.use_session_end_judge = spec.exit.session_exit.conditional;
  driver.entry_kind = kind;

  // The gate's higher timeframes and PB trend are worked out over the whole
  // run at once, as the tick replay builds its own; only a strategy with
  // filter conditions pays for folding the seconds into minutes.
  std::unique_ptr<live::r4_live_driver::R4EntryGate> gate;
  if (const auto request = spec.to_backtest_request();
      request && request->indicator_filters && !request->indicator_filters->conditions.empty()) {
    const std::vector<OhlcBar> minutes = run_minutes(warmup_1m, bars_1s);
    gate = live::r4_live_driver::document_gate(spec, minutes, bars_1s);
  }
  driver.live_engine.set_entry_filters(std::move(gate),
                                       live::r4_live_driver::build_entry_filters(spec));
  // This history goes to the live engine whatever the signal kind; the detector gets its own feed
  // below.
  if (warmup_parents != nullptr) {
    for (const ConfirmedParentOutput& parent : *warmup_parents) {
      driver.live_engine.on_parent_bar(parent.high, parent.low, parent.close, parent.volume,
                                       parent.start_time);
    }
  }

  // The opening range by date and the pullback confirmations need the
  // minutes; every other detector judges parents only.
  if ((models::backtest::trades_opening_range(kind) || kind == EntryKind::SignalBarPullback) &&
      warmup_1m) {
    // The detector is fed minutes or parents, not both, so the same history does not reach it
    // twice. A kind that wants minutes but has no warm-up minutes falls back to the parents, if
    // there are some.
    driver.prefeed_detector_with_1m(*warmup_1m);
  } else if (warmup_parents != nullptr) {
    driver.prefeed_detector(*warmup_parents);
  }
  return driver;
}

std::expected<ReplaySummary, std::string> run_replay_session(
    const sj::StrategySpec& spec, RunStart run, std::unique_ptr<event_sink::R2EventSink> sink,
    live::paper::PaperBroker& broker) {
  // The bindings refer to run, and the factory below gets a copy of it, so run_id and bars_1s can
  // still be read after that call.
  const auto& [start_date, run_id, warmup_1m, session_rows, bars_1s] = run;
  if (spec.entry.signal == sj::SignalKind::TimedEntry) {
    return std::unexpected(
        std::string("R2 runtime does not support TimedEntry (entry_signal=7); use engine=r4"));
  }
  std::optional<std::vector<ConfirmedParentOutput>> parents;
  if (warmup_1m) parents = build_warmup_parents(*warmup_1m, spec.timeframe_minutes);
  auto driver =
      build_live_realtime_driver(spec, run, parents ? &*parents : nullptr, std::move(sink));
  if (!driver) return std::unexpected(driver.error());
  for (const engine::bars_1s::Bar1s& bar : bars_1s) {
    if (auto step = driver->on_second_close(bar); !step) {
      // A failed step ends the replay at once, before the broker is drained for that second.
      return std::unexpected("ReplayPlayer.run failed: " +
                             realtime_driver::debug_text(step.error()));
    }
    replay_player::ReplayPlayer::drain_broker(*driver, broker);
  }
  if (auto end = driver->flush(); !end) {
    return std::unexpected("ReplayPlayer.run failed: " + realtime_driver::debug_text(end.error()));
  }
  // The flush can leave work behind after the loop's last drain, so the broker is drained once
  // more before the counts are read.
  replay_player::ReplayPlayer::drain_broker(*driver, broker);
  return ReplaySummary{run_id, bars_1s.size(), driver->live_engine.applied_entry_keys.size(),
                       driver->live_engine.applied_exit_keys.size()};
}

}  // namespace zu225_vavivavu::r2::startup
