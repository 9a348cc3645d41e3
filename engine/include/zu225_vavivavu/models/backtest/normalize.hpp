#pragma once
// A backtest request's trading rules in one structured form, whichever form
// the request states them in: the structured keys (`signal_groups` and the
// five records beside it) or the older flat fields (`hl_band_length`,
// `entry_method`, `target_profit`, `stop_loss`). The runs read the flat fields
// themselves; this form is for the code that shows or converts a request's
// rules as a whole. BacktestRequest::normalize() builds it.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"

namespace zu225_vavivavu::models::backtest {

/// Owns every member; nothing is shared with the request it came from.
struct NormalizedRules {
  trading_rules::EntryConfig entry_config{};
  trading_rules::ExitConfig exit_config{};
  std::optional<trading_rules::ProfitTakeConfig> profit_take_config{};
  std::optional<trading_rules::StopLossConfig> stop_loss_config{};
  /// Group name to group; the order carries no meaning.
  std::map<std::string, trading_rules::SignalGroupDef> signal_groups{};
  trading_rules::ValueUnit unit = trading_rules::ValueUnit::Yen;

  friend bool operator==(const NormalizedRules&, const NormalizedRules&) = default;
};

/// The one group name of the flat form: the group's key, the entry rule's
/// group and the opposite-signal exit's group.
inline constexpr std::string_view kFlatSignalGroup = "A";

}  // namespace zu225_vavivavu::models::backtest
