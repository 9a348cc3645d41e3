#include "zu225_vavivavu/models/backtest/normalize.hpp"

#include <string>
#include <utility>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"

namespace zu225_vavivavu::models::backtest {

namespace tr = trading_rules;
namespace json = platform::json;

namespace {

NormalizedRules from_structured(const BacktestRequest& request) {
  NormalizedRules rules;
  rules.signal_groups = *request.signal_groups;
  if (request.entry_config) rules.entry_config = *request.entry_config;
  if (request.exit_config) rules.exit_config = *request.exit_config;
  rules.profit_take_config = request.profit_take_config;
  rules.stop_loss_config = request.stop_loss_config;
  rules.unit = request.unit.value_or(tr::ValueUnit::Yen);
  return rules;
}

// The flat form is an HL-band breakout on the one group "A", left on an
// opposite signal of that group, with fixed intrabar profit and stop levels.
NormalizedRules from_flat(const BacktestRequest& request) {
  const std::string group_key(kFlatSignalGroup);

  tr::SignalConditionDef condition;
  condition.indicator = "hlband";
  condition.params = json::Value(json::Object{{"length", json::Value(request.hl_band_length)}});
  condition.condition = "breakout";

  tr::SignalGroupDef group;
  group.name = "HLバンド";
  group.conditions.push_back(std::move(condition));
  group.logic = tr::GroupLogic::And;

  NormalizedRules rules;
  rules.signal_groups.emplace(group_key, std::move(group));
  rules.entry_config = tr::EntryConfig{group_key, request.entry_method, std::nullopt};
  // Set whatever `use_reverse_signal` says: the flat form names the exit, the
  // run decides whether to take it.
  rules.exit_config.reverse_signal = tr::ReverseSignalExit{{group_key}};

  // A NaN target fails the comparison and so gives no profit rule.
  if (request.target_profit > 0) {
    tr::ProfitTakeConfig profit;
    profit.timing = tr::FillTiming::Intrabar;
    profit.fill_method = tr::FillMethod::Intrabar;
    profit.conditions.push_back(tr::ProfitTakeFixed{request.target_profit});
    rules.profit_take_config = std::move(profit);
  }
  // Any stop value the request gives is kept, 0 and below included.
  if (request.stop_loss) {
    tr::StopLossConfig stop;
    stop.timing = tr::StopFillTiming::Intrabar;
    stop.fill_method = tr::StopFillMethod::Intrabar;
    stop.conditions.push_back(tr::StopLossFixed{*request.stop_loss});
    rules.stop_loss_config = std::move(stop);
  }
  rules.unit = tr::ValueUnit::Yen;
  return rules;
}

}  // namespace

// The presence of the group map alone picks the form, so an empty map still
// means structured rules, and structured records without a map are ignored.
NormalizedRules BacktestRequest::normalize() const {
  return signal_groups ? from_structured(*this) : from_flat(*this);
}

bool BacktestRequest::effective_exit_on_entry_bar() const {
  if (exit_on_entry_bar) return *exit_on_entry_bar;
  if (!entry_signal) return true;
  const EntryKind kind = entry_kind_of(*entry_signal);
  return kind == EntryKind::HlbandBreakout || kind == EntryKind::HlbandCloseBreak;
}

bool BacktestRequest::effective_use_reverse_signal() const {
  if (use_reverse_signal) return *use_reverse_signal;
  switch (entry_kind_of(entry_signal.value_or(code_of(EntryKind::HlbandBreakout)))) {
    case EntryKind::CandleBreak:
    case EntryKind::TimedEntry:
    case EntryKind::JournalEntries:
      return false;
    default:
      return true;
  }
}

}  // namespace zu225_vavivavu::models::backtest
