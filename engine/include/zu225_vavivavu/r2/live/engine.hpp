#pragma once
// The live-style engine of a replay run: once per closed second it decides
// whether the pending entry triggers and whether the open position exits,
// and hands each decision to its order emitter. It fills nothing itself;
// the emitter's records come back through apply_filled_orders and
// apply_filled_exits, which change the position and emit the only two
// events the engine knows. Owned and driven by one run's thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/r2/event_sink.hpp"
#include "zu225_vavivavu/r2/live/apply_bridge.hpp"
#include "zu225_vavivavu/r2/live/broker.hpp"
#include "zu225_vavivavu/r2/live/candidate.hpp"
#include "zu225_vavivavu/r2/live/intent.hpp"
#include "zu225_vavivavu/r2/live/r4_live_driver.hpp"
#include "zu225_vavivavu/r2/runtime_detector/hl_band_rt.hpp"
#include "zu225_vavivavu/runtime/position.hpp"

namespace zu225_vavivavu::r2::live::engine {

using ::zu225_vavivavu::engine::bars_1s::Bar1s;
using apply_bridge::EntryFilledEvent;
using apply_bridge::ExitFilledEvent;
using apply_bridge::KeySet;
using broker::OrderEmitter;
using broker::SubmitOutcome;
using candidate::CandidateHit;
using candidate::ExitHit;
using candidate::LastExitInfo;
using candidate::PendingEntryCandidate;
using event_sink::R2EventSink;
using intent::LiveExitOrderIntent;
using intent::LiveOrderIntent;
using models::market_data::OhlcBar;
using models::strategy_json::StrategySpec;
using runtime::position::ActivePosition;
using types::ObservedSignal;

/// An exit postponed to the next session open.
struct DeferredOpenExit {
  bool ended_day_session = false;
  /// The session-end time; the open must not come before it.
  int64_t not_before = 0;
  friend bool operator==(const DeferredOpenExit&, const DeferredOpenExit&) = default;
};

class R2LiveEngine {
 public:
  /// No strategy, a fresh run id, the discarding sink and the emitter that
  /// places nothing.
  R2LiveEngine();
  static R2LiveEngine new_with_emitter(std::unique_ptr<OrderEmitter> emitter);
  static R2LiveEngine new_with_strategy(StrategySpec strategy);
  static R2LiveEngine new_with_strategy_and_emitter(StrategySpec strategy,
                                                    std::unique_ptr<OrderEmitter> emitter);

  void set_run_id(std::string id) { run_id = std::move(id); }
  /// Also sizes the exit band to the strategy's `exit_hl_band_length`.
  void set_strategy(StrategySpec spec);
  /// The indicator gate (null passes every entry) and the entry-time,
  /// holiday and weekday filters every triggered entry is asked, after the
  /// strategy's side; none are set before this.
  void set_entry_filters(std::unique_ptr<r4_live_driver::R4EntryGate> gate,
                         r4_live_driver::R4EntryFilters filters);
  /// A confirmed parent bar, warm-up parents included, in time order: the
  /// gate's indicators and the exit band follow it. `start` is its slot
  /// start, UTC.
  void on_parent_bar(double high, double low, double close, double volume,
                     const platform::civil_time::DateTime& start);
  /// The level a position of that side watches in the parent now forming:
  /// the lowest low (long) or highest high (short) of the last
  /// `exit_hl_band_length` parents; none without the setting or before
  /// that many parents.
  std::optional<double> exit_band_level(bool is_long) const;
  void set_event_sink(std::unique_ptr<R2EventSink> sink);
  void set_order_emitter(std::unique_ptr<OrderEmitter> emitter);
  /// Also restarts the held-bars count and forgets a deferred open exit.
  void set_active_position(std::optional<ActivePosition> position);
  void set_pending_candidate(std::optional<PendingEntryCandidate> c) {
    pending_candidate = std::move(c);
  }

  R2EventSink& sink() { return *event_sink_; }
  OrderEmitter& emitter() { return *order_emitter_; }

  void on_parent_close(int64_t parent_time, uint64_t parent_index,
                       std::optional<PendingEntryCandidate> new_candidate);
  /// The reverse-signal and time-expiry watchers of the open position.
  std::optional<ExitHit> on_parent_close_with_exit_watchers(
      int64_t parent_time, uint64_t parent_index, const OhlcBar& parent,
      const ObservedSignal* new_signal, std::optional<PendingEntryCandidate> new_candidate);
  /// The entry side of a second: trigger, expiry, the strategy's side and
  /// entry filters, and the per-parent limit. A triggered candidate the side
  /// or a filter turns away is dropped.
  std::optional<CandidateHit> on_second_arrival(const Bar1s& bar);
  std::optional<ExitHit> evaluate_exit_on_second_arrival(const Bar1s& bar);
  /// The candidate argument of the session operations is not read.
  std::optional<ExitHit> on_session_end(int64_t end_time, double end_price, bool is_day,
                                        std::optional<PendingEntryCandidate> = std::nullopt);
  std::optional<ExitHit> on_session_end_with_judge(
      int64_t end_time, double end_price, bool is_day, std::optional<double> judge_price,
      std::optional<PendingEntryCandidate> = std::nullopt);
  std::optional<ExitHit> on_session_open(int64_t open_time, double open_price,
                                         std::optional<PendingEntryCandidate> = std::nullopt);

  /// Nothing without a strategy; the emitter keeps its records then.
  std::vector<EntryFilledEvent> apply_filled_orders(OrderEmitter& emitter);
  std::vector<ExitFilledEvent> apply_filled_exits(OrderEmitter& emitter);

  std::optional<StrategySpec> strategy{};
  std::string run_id;
  std::optional<ActivePosition> active_position{};
  std::optional<PendingEntryCandidate> pending_candidate{};
  std::optional<int64_t> current_parent_time{};
  std::optional<uint64_t> current_parent_index{};
  std::optional<int64_t> entry_parent_time{};
  uint8_t long_entries = 0;
  uint8_t short_entries = 0;
  std::optional<LastExitInfo> last_exit{};
  std::optional<ObservedSignal> entry_signal_context{};
  std::optional<LiveOrderIntent> last_entry_intent{};
  std::optional<LiveExitOrderIntent> last_exit_intent{};
  std::optional<SubmitOutcome> last_entry_outcome{};
  std::optional<SubmitOutcome> last_exit_outcome{};
  std::optional<ExitHit> last_exit_hit{};
  std::optional<EntryFilledEvent> last_entry_filled{};
  std::optional<ExitFilledEvent> last_exit_filled{};
  std::optional<DeferredOpenExit> deferred_open_exit{};
  uint32_t parent_bars_held = 0;
  KeySet applied_entry_keys;
  KeySet applied_exit_keys;
  uint64_t fill_sequence = 0;

 private:
  candidate::HitStamp stamp() const;
  void exit_bookkeeping(const ExitHit& hit);
  void begin_parent(int64_t parent_time, uint64_t parent_index);

  std::unique_ptr<R2EventSink> event_sink_;
  std::unique_ptr<OrderEmitter> order_emitter_;
  std::unique_ptr<r4_live_driver::R4EntryGate> entry_gate_;
  r4_live_driver::R4EntryFilters entry_filters_;
  /// The last `exit_hl_band_length` parents; empty without the setting.
  runtime_detector::hl_band_rt::HighLowRing exit_band_parents_;
  bool exit_band_on_ = false;
};

}  // namespace zu225_vavivavu::r2::live::engine
