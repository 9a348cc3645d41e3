#pragma once
// Records of the runtime's decision journal.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"
#include "zu225_vavivavu/runtime/order.hpp"

namespace zu225_vavivavu::runtime::event {

/// One journal entry of a decision. For fills the stage is "entry_filled"
/// or "exit_filled" and `extra` is an object with the fill event's other
/// keys.
struct DecisionLog {
  std::string strategy_id;
  std::string stage;
  std::string message;
  platform::json::Value extra;
  /// Market time of the decision, YYYYMMDDhhmmss Japan time.
  int64_t datetime_i = 0;

  friend bool operator==(const DecisionLog&, const DecisionLog&) = default;
};

/// The broker's view of a position, as a runtime compares it with its own.
struct BrokerPosition {
  std::string symbol;
  /// Signed quantity: positive long, negative short, 0 flat.
  int64_t quantity = 0;
  double average_price = 0.0;

  friend bool operator==(const BrokerPosition&, const BrokerPosition&) = default;
};

/// What one event made a runtime do: its commands and its journal
/// entries, each in the order made.
struct StateTransition {
  std::vector<order::RuntimeCommand> commands;
  std::vector<DecisionLog> decision_logs;
};

/// A broker filled an order.
struct OrderFilled {
  std::string client_order_id;
  double price = 0.0;
  /// The order's time, YYYYMMDDhhmmss Japan time.
  int64_t datetime_i14 = 0;
  uint32_t quantity = 0;

  friend bool operator==(const OrderFilled&, const OrderFilled&) = default;
};

/// Events of a timed kind carry their time, YYYYMMDDhhmmss Japan time.
struct Tick {
  int64_t datetime_i14 = 0;
  friend bool operator==(const Tick&, const Tick&) = default;
};
struct SecondClose {
  engine::bars_1s::Bar1s bar;
  friend bool operator==(const SecondClose&, const SecondClose&) = default;
};
struct MinuteClose {
  models::market_data::OhlcBar bar;
  friend bool operator==(const MinuteClose&, const MinuteClose&) = default;
};
struct ParentBarClose {
  models::market_data::OhlcBar bar;
  friend bool operator==(const ParentBarClose&, const ParentBarClose&) = default;
};
struct Clock {
  int64_t datetime_i14 = 0;
  friend bool operator==(const Clock&, const Clock&) = default;
};
/// A new strategy document for the run.
struct ConfigUpdate {
  models::strategy_json::StrategySpec strategy;
  friend bool operator==(const ConfigUpdate&, const ConfigUpdate&) = default;
};
struct OrderSubmitted {
  friend bool operator==(const OrderSubmitted&, const OrderSubmitted&) = default;
};
struct OrderRejected {
  friend bool operator==(const OrderRejected&, const OrderRejected&) = default;
};
struct PositionSync {
  friend bool operator==(const PositionSync&, const PositionSync&) = default;
};
struct FeedStale {
  int64_t datetime_i14 = 0;
  friend bool operator==(const FeedStale&, const FeedStale&) = default;
};
struct FeedReconnected {
  int64_t datetime_i14 = 0;
  friend bool operator==(const FeedReconnected&, const FeedReconnected&) = default;
};
struct Reset {
  friend bool operator==(const Reset&, const Reset&) = default;
};
struct DataEnd {
  friend bool operator==(const DataEnd&, const DataEnd&) = default;
};

/// An input event of the runtime.
using Event = std::variant<Tick, SecondClose, MinuteClose, ParentBarClose, Clock, ConfigUpdate,
                           OrderSubmitted, OrderFilled, OrderRejected, PositionSync, FeedStale,
                           FeedReconnected, Reset, DataEnd>;

}  // namespace zu225_vavivavu::runtime::event

namespace zu225_vavivavu::platform::json {

template <>
struct Record<runtime::event::DecisionLog> {
  using T = runtime::event::DecisionLog;
  static constexpr std::string_view name = "DecisionLog";
  static constexpr auto fields = json::fields(
      required("strategy_id", &T::strategy_id), required("stage", &T::stage),
      required("message", &T::message), required("extra", &T::extra),
      required("datetime_i", &T::datetime_i));
};

template <>
struct Record<runtime::event::BrokerPosition> {
  using T = runtime::event::BrokerPosition;
  static constexpr std::string_view name = "BrokerPosition";
  static constexpr auto fields =
      json::fields(required("symbol", &T::symbol), required("quantity", &T::quantity),
                   required("average_price", &T::average_price));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<runtime::event::DecisionLog>;
extern template struct Compiled<runtime::event::BrokerPosition>;

}  // namespace zu225_vavivavu::platform::json
