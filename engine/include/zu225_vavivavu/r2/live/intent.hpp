#pragma once
// The live engine's decisions as orders. Each order carries an idempotency
// key made only from what was decided, so that the same decision submitted
// again is recognised as the same order.

#include <cstdint>
#include <optional>
#include <string>

#include "zu225_vavivavu/r2/live/candidate.hpp"
#include "zu225_vavivavu/r2/types.hpp"

namespace zu225_vavivavu::r2::live::intent {

using types::R2Direction;

/// An order opening a position from a triggered entry.
struct LiveOrderIntent {
  std::optional<uint64_t> source_signal_index{};
  std::string signal_id;
  std::string strategy_id;
  /// "{signal_id}#{hit second}#unit{unit}".
  std::string idempotency_key;
  /// "live-{idempotency_key}".
  std::string client_order_id;
  std::string signal_kind;
  double price = 0.0;
  int64_t order_datetime_i14 = 0;
  uint64_t unit_index = 0;
  int64_t entry_bar_index = 0;
  uint32_t quantity = 0;
  uint32_t strategy_revision = 0;
  R2Direction side = R2Direction::Long;
  R2Direction direction = R2Direction::Long;
  bool fill_enabled = false;
  uint8_t entry_family = 0;

  static LiveOrderIntent from_candidate_hit(const candidate::CandidateHit& hit,
                                            std::string strategy_id, uint32_t strategy_revision,
                                            uint32_t quantity);

  friend bool operator==(const LiveOrderIntent&, const LiveOrderIntent&) = default;
};

/// An order closing a unit.
struct LiveExitOrderIntent {
  std::string correlation_id;
  std::string strategy_id;
  std::string position_trade_id;
  /// "exit-{trade}#{exit second}#unit{unit}#{reason}".
  std::string idempotency_key;
  /// "live-exit-{idempotency_key}".
  std::string client_order_id;
  std::string exit_reason;
  double price = 0.0;
  int64_t exit_datetime_i14 = 0;
  uint64_t unit_index = 0;
  uint32_t quantity = 0;
  uint32_t strategy_revision = 0;
  /// Opposite to the position: a long is closed by a short order.
  R2Direction side = R2Direction::Short;
  /// The position's side.
  R2Direction direction = R2Direction::Long;

  static LiveExitOrderIntent from_exit_hit(const candidate::ExitHit& hit, uint32_t quantity);

  friend bool operator==(const LiveExitOrderIntent&, const LiveExitOrderIntent&) = default;
};

}  // namespace zu225_vavivavu::r2::live::intent
