#pragma once
// The per-second driver of a one-shot replay: each closed second goes through
// the minute-confirmation driver, closed parents go to the runtime detector
// set, whose first signal becomes the live engine's pending entry, and the
// live engine watches exits on every second, at parent closes and at the
// session boundaries of the stored session rows. The detector set can be
// warmed up beforehand without any output. Owned and driven by one run's
// thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/r2/live/candidate.hpp"
#include "zu225_vavivavu/r2/live/engine.hpp"
#include "zu225_vavivavu/r2/realtime_driver.hpp"
#include "zu225_vavivavu/r2/runtime_detector/parent_streamer.hpp"
#include "zu225_vavivavu/r2/runtime_detector/state.hpp"

namespace zu225_vavivavu::r2::realtime_driver::live_bridge {

using engine::bars_1s::Bar1s;
using live::candidate::PendingEntryCandidate;
using live::engine::R2LiveEngine;
using models::market_data::OhlcBar;
using models::market_data::SessionBoundaryRow;
using runtime_detector::parent_streamer::dt_utc_to_dt_i14_jst;
using runtime_detector::state::R3RuntimeState;

class LiveRealtimeDriver {
 public:
  /// No detector set, no session rows, empty texts, cursors 0, revision 0,
  /// the session-end judge off and entry code 1: the replay's startup fills
  /// the members it needs.
  LiveRealtimeDriver(RealtimeDriver minute_driver, R2LiveEngine live_engine);

  /// One closed second, in time order. An error of the bar builder or of
  /// the runner ends the second and is returned.
  std::expected<DriverStep, RealtimeDriverError> on_second_close(const Bar1s& bar);
  /// End of data: the forming minute and the parent in progress are closed
  /// and the parent-close watchers run once more; nothing per second.
  std::expected<void, RealtimeDriverError> flush();

  /// Every parent through the detector set, signals dropped; the signal
  /// sequence starts again at 0. The minute driver and the engine see nothing.
  void prefeed_detector(std::span<const ConfirmedParentOutput> parents);
  /// The minutes through the detector set's own streamer and opening-range
  /// states, every parent they complete (the last one partial) dispatched
  /// silently; the signal sequence starts again at 0.
  void prefeed_detector_with_1m(std::span<const OhlcBar> minutes);

  /// The entry candidate of the parent the minute driver last handed out:
  /// the detector set's first signal on it, expiring one timeframe after
  /// `second_datetime_i14`.
  std::optional<PendingEntryCandidate> maybe_generate_candidate(uint64_t parent_index,
                                                                int64_t parent_datetime_i14,
                                                                int64_t second_datetime_i14);

  RealtimeDriver minute_driver;
  R2LiveEngine live_engine;
  /// The newest minute's close at the last second that closed a parent; the
  /// price a "1bar_before" session-end judge reads.
  std::optional<double> last_parent_close_price{};
  std::optional<R3RuntimeState> detector_set{};
  std::string strategy_id;
  std::string run_id;
  /// Shared and read-only; none is no rows.
  std::shared_ptr<const std::vector<SessionBoundaryRow>> session_rows{};
  uint64_t session_close_cursor = 0;
  uint64_t session_open_cursor = 0;
  uint32_t strategy_revision = 0;
  bool use_session_end_judge = false;
  models::backtest::EntryKind entry_kind = models::backtest::EntryKind::HlbandBreakout;

 private:
  /// The newest closed minute into the detector set's own streamer and
  /// opening-range states, for the opening-range codes only.
  void feed_opening_range();
  /// The candidate of the parent and the live engine's parent-close
  /// watchers; true on an exit hit. At data end nothing happens without a
  /// handed-out parent.
  bool close_parent(uint64_t parent_index, int64_t parent_datetime_i14,
                    int64_t second_datetime_i14, bool at_data_end);
  /// Session opens (only while an exit waits for one) and session ends that
  /// fall on the newest closed minute.
  void scan_sessions();
};

/// One parent through the detector set by `entry_kind`, with the minute
/// closes for the opening-range and signal-bar pullbacks only; the signals
/// are dropped.
void prefeed_dispatch_silent(R3RuntimeState& detector_set, models::backtest::EntryKind entry_kind,
                             const ConfirmedParentOutput& parent,
                             std::optional<std::span<const double>> minute_closes);

/// The parent as a bar: its time `parent_datetime_i14` read as Japan time
/// (the record's start when that names no real time), prices as the
/// shortest decimals of the record's numbers (0 where none exists),
/// volume 0.
OhlcBar confirmed_parent_to_ohlc(const ConfirmedParentOutput& parent, int64_t parent_datetime_i14);

}  // namespace zu225_vavivavu::r2::realtime_driver::live_bridge
