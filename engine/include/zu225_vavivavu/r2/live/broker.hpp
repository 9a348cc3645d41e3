#pragma once
// Where the live engine's orders go: an order emitter takes each intent and
// later hands over the records of what it filled. The emitter that places
// nothing is the engine's until another is installed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zu225_vavivavu/r2/live/intent.hpp"
#include "zu225_vavivavu/r2/types.hpp"
#include "zu225_vavivavu/runtime/event.hpp"

namespace zu225_vavivavu::r2::live::broker {

using intent::LiveExitOrderIntent;
using intent::LiveOrderIntent;
using types::R2Direction;

namespace outcome {
struct Filled {
  std::string idempotency_key;
  /// An OrderFilled event.
  runtime::event::Event event;
  friend bool operator==(const Filled&, const Filled&) = default;
};
/// Taken without a fill.
struct Accepted {
  std::string text;
  friend bool operator==(const Accepted&, const Accepted&) = default;
};
/// Not placed.
struct Skipped {
  friend bool operator==(const Skipped&, const Skipped&) = default;
};
}  // namespace outcome

using SubmitOutcome = std::variant<outcome::Filled, outcome::Accepted, outcome::Skipped>;

namespace emit_error {
struct Rejected {
  std::string text;
  friend bool operator==(const Rejected&, const Rejected&) = default;
};
struct Internal {
  std::string text;
  friend bool operator==(const Internal&, const Internal&) = default;
};
}  // namespace emit_error

using EmitError = std::variant<emit_error::Rejected, emit_error::Internal>;

/// "order rejected by broker: {}" or "internal emit error: {}".
std::string display_text(const EmitError& e);

/// One filled entry.
struct FilledOrderRecord {
  std::optional<uint64_t> source_signal_index{};
  std::string client_order_id;
  std::string idempotency_key;
  std::string signal_id;
  std::string strategy_id;
  std::string signal_kind;
  double price = 0.0;
  int64_t fill_datetime_i14 = 0;
  uint64_t unit_index = 0;
  int64_t entry_bar_index = 0;
  uint32_t quantity = 0;
  uint32_t strategy_revision = 0;
  R2Direction direction = R2Direction::Long;
  bool fill_enabled = false;
  uint8_t entry_family = 0;

  static FilledOrderRecord from_intent(const LiveOrderIntent& i);
  friend bool operator==(const FilledOrderRecord&, const FilledOrderRecord&) = default;
};

/// One filled exit.
struct FilledExitOrderRecord {
  std::string client_order_id;
  std::string idempotency_key;
  std::string correlation_id;
  std::string strategy_id;
  std::string position_trade_id;
  std::string exit_reason;
  double price = 0.0;
  int64_t exit_datetime_i14 = 0;
  uint64_t unit_index = 0;
  uint32_t quantity = 0;
  uint32_t strategy_revision = 0;
  /// The position's side.
  R2Direction direction = R2Direction::Long;
  /// False from a broker; the engine may set it.
  bool exit_on_open = false;
  /// True for a "target" exit; the engine may replace it.
  bool target_reached = false;

  static FilledExitOrderRecord from_intent(const LiveExitOrderIntent& i);
  friend bool operator==(const FilledExitOrderRecord&, const FilledExitOrderRecord&) = default;
};

class OrderEmitter {
 public:
  virtual ~OrderEmitter() = default;
  virtual std::expected<SubmitOutcome, EmitError> submit_intent(const LiveOrderIntent& intent) = 0;
  /// Hands the records over; none by default.
  virtual std::vector<FilledOrderRecord> take_filled_records() { return {}; }
  virtual std::expected<SubmitOutcome, EmitError> submit_exit_intent(
      const LiveExitOrderIntent& intent) = 0;
  virtual std::vector<FilledExitOrderRecord> take_filled_exit_records() { return {}; }
};

/// Places nothing and fills nothing: every submit is Skipped.
class NoopEmitter : public OrderEmitter {
 public:
  std::expected<SubmitOutcome, EmitError> submit_intent(const LiveOrderIntent&) override {
    return outcome::Skipped{};
  }
  std::expected<SubmitOutcome, EmitError> submit_exit_intent(const LiveExitOrderIntent&) override {
    return outcome::Skipped{};
  }
};

}  // namespace zu225_vavivavu::r2::live::broker
