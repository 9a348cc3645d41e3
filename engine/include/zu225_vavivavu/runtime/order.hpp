#pragma once
// Orders and commands of the runtime model. The earlier replay engine keeps
// RuntimeCommand values; the rest is declared for the runtime state and is
// not used further yet.

#include <cstdint>
#include <string>
#include <variant>

namespace zu225_vavivavu::runtime::order {

enum class OrderKind : uint8_t { Market, Limit, Stop };
enum class OrderSide : uint8_t { Buy, Sell };
enum class OrderStatus : uint8_t { Pending, Filled, Cancelled };
enum class RuntimeDirection : uint8_t { Long, Short };

/// Why an order was placed.
struct OrderPurposeEntry {};
struct OrderPurposeExit {
  uint64_t unit_index = 0;
  std::string reason;
};
using OrderPurpose = std::variant<OrderPurposeEntry, OrderPurposeExit>;

/// An order waiting at the broker.
struct PendingOrder {
  OrderKind kind = OrderKind::Market;
  OrderSide side = OrderSide::Buy;
  OrderStatus status = OrderStatus::Pending;
  OrderPurpose purpose{};
  double price = 0.0;
  uint64_t quantity = 0;
};

/// An entry to be written to the trade log.
struct LogEntry {
  RuntimeDirection direction = RuntimeDirection::Long;
  /// YYYYMMDDhhmmss, Japan time.
  int64_t entry_datetime_i14 = 0;
  double entry_price = 0.0;
  std::string strategy_id;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};
/// A unit's exit to be written to the trade log.
struct LogExit {
  uint64_t unit_index = 0;
  /// YYYYMMDDhhmmss, Japan time.
  int64_t exit_datetime_i14 = 0;
  double exit_price = 0.0;
  double profit = 0.0;
  std::string strategy_id;
  std::string exit_reason;
  friend bool operator==(const LogExit&, const LogExit&) = default;
};
struct SetDisarmed {
  std::string reason;
  friend bool operator==(const SetDisarmed&, const SetDisarmed&) = default;
};
struct RequestEntry {
  RuntimeDirection direction = RuntimeDirection::Long;
  double price = 0.0;
  friend bool operator==(const RequestEntry&, const RequestEntry&) = default;
};
struct RequestExit {
  uint64_t unit_index = 0;
  double price = 0.0;
  friend bool operator==(const RequestExit&, const RequestExit&) = default;
};
/// What a runtime asks its surroundings to do after an event.
using RuntimeCommand = std::variant<LogEntry, LogExit, SetDisarmed, RequestEntry, RequestExit>;

}  // namespace zu225_vavivavu::runtime::order
