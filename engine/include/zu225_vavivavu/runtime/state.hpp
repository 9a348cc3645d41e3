#pragma once
// The state one strategy run starts from and keeps between bars, and the
// bounded window of confirmed bars it holds.

#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/replay/hlband_replay.hpp"
#include "zu225_vavivavu/replay/prebuilt.hpp"
#include "zu225_vavivavu/runtime/connection.hpp"
#include "zu225_vavivavu/runtime/order.hpp"
#include "zu225_vavivavu/runtime/position.hpp"
#include "zu225_vavivavu/runtime/replay_values.hpp"
#include "zu225_vavivavu/runtime/signal.hpp"

namespace zu225_vavivavu::runtime::state {

using models::market_data::OhlcBar;
using models::strategy_json::StrategySpec;

/// The newest `capacity` confirmed bars, oldest first.
struct ConfirmedBarRingBuffer {
  std::deque<OhlcBar> bars;
  uint64_t capacity = 0;

  /// An empty window of `capacity` bars.
  static ConfirmedBarRingBuffer with_capacity(uint64_t capacity);
  /// Appends `bar` as the newest, dropping the oldest when full; a window of
  /// capacity 0 keeps nothing.
  void push(const OhlcBar& bar);
};

/// A bar being accumulated from smaller ones.
struct BarAccumulator {
  std::optional<int64_t> start_i14{};
  std::optional<double> open{};
  double high = -std::numeric_limits<double>::infinity();
  double low = std::numeric_limits<double>::infinity();
  double close = 0.0;
  double volume = 0.0;
  uint64_t bars = 0;
};

using replay::hlband_replay::HlBandReplayDetector;
using replay::hlband_replay::HlBandReplaySignal;
using replay::prebuilt::V2PrebuiltData;

/// The first later signal of the other direction than one signal.
struct OppositeSignal {
  /// The parent index of that signal.
  uint64_t bar_index = 0;
  double break_price = 0.0;
  replay_values::R2Direction direction = replay_values::R2Direction::Long;

  friend bool operator==(const OppositeSignal&, const OppositeSignal&) = default;
};

/// The HL-band signal state of the earlier replay engine.
struct HlBandState {
  /// Made at the first parent close.
  std::optional<HlBandReplayDetector> detector{};
  /// Every signal given so far.
  std::vector<HlBandReplaySignal> signals{};
  /// One slot per signal.
  std::vector<std::optional<OppositeSignal>> next_opposite{};
  bool use_reverse_signal = false;
  signal::EntryExecution entry_execution = signal::EntryExecution::Intrabar;
  /// Parent bars closed so far.
  uint64_t parents_closed = 0;
};

/// An entry signal of the earlier replay engine waiting to be filled.
struct PendingSignal {
  signal::WaitingFor waiting_for = signal::NextBarOpen{};
  HlBandReplaySignal signal{};
  /// The signal parent's Japan time, YYYYMMDDhhmm.
  int64_t signal_parent_i12 = 0;
  signal::EntryExecution execution = signal::EntryExecution::NextOpen;
};

using connection::ErrorState;
using order::PendingOrder;

struct RuntimeState {
  StrategySpec strategy;
  BarAccumulator forming_1m;
  BarAccumulator forming_parent;
  uint32_t hl_band_length = 0;
  HlBandState hl_band_state;
  std::optional<position::ActivePosition> active_position;
  std::optional<PendingSignal> pending_signal;
  /// An entry waiting for the next minute's open.
  std::optional<replay_values::EntryAllocation> pending_entry;
  ConfirmedBarRingBuffer confirmed_1m;
  ConfirmedBarRingBuffer confirmed_parents;
  std::vector<PendingOrder> pending_orders;
  ErrorState error_state;
  std::optional<std::string> last_signal_id;
  std::optional<std::string> last_trade_id;
  int64_t last_processed_event_ts = 0;
  /// The last handled minute close, YYYYMMDDhhmmss.
  int64_t last_minute_close_i14 = 0;
  uint64_t trade_count = 0;
  std::shared_ptr<const V2PrebuiltData> prebuilt;
  bool halted = false;
  bool warmed_up = false;

  /// No position, nothing pending, two empty windows of 256 bars, empty
  /// accumulators.
  static RuntimeState make(StrategySpec strategy, uint32_t hl_band_length);
  /// make(), with the prebuilt data shared behind a counted handle.
  static RuntimeState make_with_prebuilt(StrategySpec strategy, uint32_t hl_band_length,
                                         V2PrebuiltData prebuilt);
};

inline constexpr uint64_t kConfirmedBarCapacity = 256;

}  // namespace zu225_vavivavu::runtime::state
