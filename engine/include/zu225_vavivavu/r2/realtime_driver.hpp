#pragma once
// Closed 1-second bars in, closed minutes and parents out: every closed
// minute runs the runner's minute-close step with its parent context and
// the seconds of the recent minutes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/r2/checks/entry_derive.hpp"
#include "zu225_vavivavu/r2/errors.hpp"
#include "zu225_vavivavu/r2/realtime_driver/bar_builder_1s.hpp"
#include "zu225_vavivavu/r2/runner.hpp"
#include "zu225_vavivavu/r2/runtime_detector/parent_streamer.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::realtime_driver {

using bar_builder_1s::BarBuildError1s;
using bar_builder_1s::MinuteConfirmed;
using runtime_detector::parent_streamer::ConfirmedParentOutput;

namespace step {
struct Idle {
  friend bool operator==(const Idle&, const Idle&) = default;
};
struct MinuteClosed {
  /// The minute's start, Japan time YYYYMMDDhhmmss.
  int64_t minute_datetime_i14 = 0;
  friend bool operator==(const MinuteClosed&, const MinuteClosed&) = default;
};
struct ParentClosed {
  uint64_t parent_index = 0;
  /// The parent's start, Japan time YYYYMMDDhhmmss.
  int64_t start_datetime_i14 = 0;
  friend bool operator==(const ParentClosed&, const ParentClosed&) = default;
};
}  // namespace step

/// What one second or one closed minute produced.
using DriverStep = std::variant<step::Idle, step::MinuteClosed, step::ParentClosed>;

namespace error {
struct BarBuild {
  BarBuildError1s inner;
  friend bool operator==(const BarBuild&, const BarBuild&) = default;
};
struct R2Runtime {
  errors::R2RuntimeError inner;
  friend bool operator==(const R2Runtime&, const R2Runtime&) = default;
};
}  // namespace error

using RealtimeDriverError = std::variant<error::BarBuild, error::R2Runtime>;

/// "realtime_driver bar build error: {}" with the builder's text, or
/// "realtime_driver r2 runtime error: {}" with the runner error's debug form.
std::string display_text(const RealtimeDriverError& e);
/// "BarBuild(…)" or "R2Runtime(…)" around the inner debug form.
std::string debug_text(const RealtimeDriverError& e);

class RealtimeDriver {
 public:
  RealtimeDriver(uint32_t timeframe, runner::R2Runner runner);

  /// Stores the minute, advances the parents and runs the runner's step for
  /// it. A runner error leaves the minute stored and the parents advanced.
  std::expected<DriverStep, RealtimeDriverError> process_minute_confirmed(MinuteConfirmed minute);
  /// End of data: closes the forming minute (with its runner step) and then
  /// the parent in progress (without one).
  std::expected<std::vector<DriverStep>, RealtimeDriverError> flush();
  /// One second through the bar builder, and a minute it closes through
  /// process_minute_confirmed.
  std::expected<DriverStep, RealtimeDriverError> on_second_close(const bar_builder_1s::Bar1s& bar);
  /// Handed to the runner, and emptied, at the next closed minute.
  void set_pending_signals(std::vector<types::ObservedSignal> signals) {
    pending_signals_ = std::move(signals);
  }
  std::optional<ConfirmedParentOutput> last_confirmed_parent() const {
    return streamer_.last_confirmed_parent_output();
  }
  /// The closes of the stored minutes first..last (0.0 where one does not
  /// convert); empty when last < first or last is not stored.
  std::vector<double> bars_1m_closes_in_range(uint64_t first, uint64_t last) const;

  // The members, for the drivers that run the same steps themselves.
  runner::R2Runner& runner() { return runner_; }
  const runner::R2Runner& runner() const { return runner_; }
  runtime_detector::parent_streamer::ParentBarStreamer& streamer() { return streamer_; }
  const runtime_detector::parent_streamer::ParentBarStreamer& streamer() const { return streamer_; }
  bar_builder_1s::BarBuilder1s& bar_builder() { return bar_builder_; }
  const std::vector<models::market_data::OhlcBar>& bars_1m() const { return bars_1m_; }
  const checks::entry_derive::SecondsByMinute& seconds_by_minute() const {
    return seconds_by_minute_;
  }
  std::optional<uint64_t> forming_parent_first_index() const { return forming_parent_first_index_; }
  const std::vector<types::ObservedSignal>& pending_signals() const { return pending_signals_; }
  uint32_t timeframe() const { return timeframe_; }

 private:
  /// Drops the seconds of the minutes before the first minute of the last
  /// parent handed out: the runner's step reads only that parent's minutes
  /// and later ones.
  void prune_seconds();

  std::optional<uint64_t> forming_parent_first_index_;
  runner::R2Runner runner_;
  runtime_detector::parent_streamer::ParentBarStreamer streamer_;
  std::vector<models::market_data::OhlcBar> bars_1m_;
  std::vector<types::ObservedSignal> pending_signals_;
  bar_builder_1s::BarBuilder1s bar_builder_;
  checks::entry_derive::SecondsByMinute seconds_by_minute_;
  uint32_t timeframe_ = 0;
};

}  // namespace zu225_vavivavu::r2::realtime_driver
