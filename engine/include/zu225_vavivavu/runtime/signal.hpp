#pragma once
// What a waiting entry signal waits for, and how entries execute.

#include <cstdint>
#include <variant>

namespace zu225_vavivavu::runtime::signal {

struct CurrentBarClose {};
struct NextBarOpen {};
struct BreakoutTrigger {
  double price = 0.0;
};
struct IrBreakout {
  /// hhmm of the opening range's end.
  int64_t ir_end = 0;
};
using WaitingFor = std::variant<CurrentBarClose, NextBarOpen, BreakoutTrigger, IrBreakout>;

enum class EntryExecution : uint8_t { Intrabar, Close, NextOpen, CurrentOpen };

}  // namespace zu225_vavivavu::runtime::signal
