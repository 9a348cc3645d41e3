#include "zu225_vavivavu/replay/runtime_engine.hpp"

#include <cmath>
#include <string>

namespace zu225_vavivavu::replay::runtime_engine {

namespace json = platform::json;
namespace sj = models::strategy_json;
namespace order = runtime::order;
using r2::types::R2Direction;

namespace {

const char* direction_text(R2Direction d) { return d == R2Direction::Short ? "short" : "long"; }

order::RuntimeDirection runtime_direction(R2Direction d) {
  return d == R2Direction::Short ? order::RuntimeDirection::Short : order::RuntimeDirection::Long;
}

const char* execution_text(sj::ExecutionKind e) {
  switch (e) {
    case sj::ExecutionKind::Close:
      return "close";
    case sj::ExecutionKind::NextOpen:
      return "next_open";
    case sj::ExecutionKind::CurrentOpen:
      return "current_open";
    case sj::ExecutionKind::Intrabar:
      break;
  }
  return "intrabar";
}

/// A price as JSON; a value without a JSON number is null.
json::Value number(double v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

constexpr int64_t kFirstI14 = 10'000'000'000'000;

}  // namespace

void emit_entry_filled_log(sj::ExecutionKind execution, uint32_t revision, const EntryEvent& e,
                           StateTransition& transition) {
  transition.commands.push_back(order::LogEntry{runtime_direction(e.direction),
                                                e.fill_datetime_i14, e.fill_price, e.strategy_id});
  json::Object extra;
  extra.emplace("trade_id", e.trade_id);
  extra.emplace("strategy_id", e.strategy_id);
  extra.emplace("strategy_revision", uint64_t{revision});
  extra.emplace("direction", direction_text(e.direction));
  extra.emplace("entry_price", number(e.fill_price));
  extra.emplace("entry_signal_type", "hlband_breakout");
  extra.emplace("entry_execution_method", execution_text(execution));
  extra.emplace("entry_on_open", e.entry_on_open);
  extra.emplace("entry_fill_kind", e.fill_kind);
  extra.emplace("entry_bar_index", e.entry_bar_index);
  extra.emplace("num_units", e.num_units);
  transition.decision_logs.push_back(runtime::event::DecisionLog{
      e.strategy_id, "entry_filled", std::string("entry filled (") + direction_text(e.direction) + ")",
      json::Value(std::move(extra)), e.fill_datetime_i14});
}

void emit_exit_filled_logs(std::span<const ExitEvent> exits, uint32_t revision,
                           StateTransition& transition) {
  for (const ExitEvent& e : exits) {
    const int64_t exit_i14 = e.exit_datetime < kFirstI14 ? e.exit_datetime * 100 : e.exit_datetime;
    transition.commands.push_back(order::LogExit{e.unit_index, exit_i14, e.exit_price, e.profit,
                                                 e.strategy_id, e.exit_reason});
    json::Object extra;
    extra.emplace("trade_id", e.trade_id);
    extra.emplace("strategy_id", e.strategy_id);
    extra.emplace("strategy_revision", uint64_t{revision});
    extra.emplace("unit_index", e.unit_index);
    extra.emplace("direction", direction_text(e.direction));
    extra.emplace("exit_price", number(e.exit_price));
    extra.emplace("exit_reason", e.exit_reason);
    extra.emplace("profit", number(e.profit));
    extra.emplace("mfe", number(e.mfe));
    extra.emplace("mae", number(e.mae));
    extra.emplace("bars_held", e.bars_held);
    extra.emplace("entry_datetime_i", e.entry_datetime_i);
    extra.emplace("entry_price", number(e.entry_price));
    extra.emplace("range", number(e.range));
    extra.emplace("target_reached", e.target_reached);
    extra.emplace("from_1s", e.from_1s);
    extra.emplace("exit_bar_index", e.exit_bar_index);
    extra.emplace("exit_on_open", e.exit_on_open);
    extra.emplace("exit_fill_kind",
                  e.exit_fill_kind ? json::Value(*e.exit_fill_kind) : json::Value(nullptr));
    transition.decision_logs.push_back(runtime::event::DecisionLog{
        e.strategy_id, "exit_filled",
        "exit filled (unit=" + std::to_string(e.unit_index) + ", reason=" + e.exit_reason + ")",
        json::Value(std::move(extra)), exit_i14});
  }
}

}  // namespace zu225_vavivavu::replay::runtime_engine
