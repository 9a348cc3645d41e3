// The codecs of the records trading_rules.hpp declares, compiled once
// (json::Compiled).
#include "zu225_vavivavu/models/trading_rules.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::platform::json {

// An explicit instantiation definition generates the members of Compiled for the named record in
// this translation unit, so the record must be a complete type here. The language allows one such
// definition per type in a program, so a record listed here must not be instantiated this way in
// another source file. The namespace is reopened because the unqualified name Compiled must be
// instantiated in the namespace it belongs to.
template struct Compiled<models::trading_rules::TimeRange>;
template struct Compiled<models::trading_rules::TimeFilter>;
template struct Compiled<models::trading_rules::EntryConfig>;
template struct Compiled<models::trading_rules::SignalConditionDef>;
template struct Compiled<models::trading_rules::SignalGroupDef>;
template struct Compiled<models::trading_rules::IndicatorCondition>;
template struct Compiled<models::trading_rules::IndicatorFilterDef>;
template struct Compiled<models::trading_rules::TimeExpireExit>;
template struct Compiled<models::trading_rules::TimeOfDayExit>;
template struct Compiled<models::trading_rules::ReverseSignalExit>;
template struct Compiled<models::trading_rules::DotenExit>;
// An explicit instantiation may follow an implicit one of the same type, so these lines need no
// particular order.
template struct Compiled<models::trading_rules::ExitConfig>;
template struct Compiled<models::trading_rules::StopLossFixed>;
template struct Compiled<models::trading_rules::StopLossAfterBars>;
template struct Compiled<models::trading_rules::StopLossSignalBar>;
template struct Compiled<models::trading_rules::StopLossCondition>;
template struct Compiled<models::trading_rules::ProfitTakeFixed>;
template struct Compiled<models::trading_rules::ProfitTakeAfterBars>;
template struct Compiled<models::trading_rules::ProfitTakeTrailingReversal>;
template struct Compiled<models::trading_rules::ProfitTakeTrailingRatio>;
template struct Compiled<models::trading_rules::ProfitTakeCondition>;
template struct Compiled<models::trading_rules::StopLossConfig>;
template struct Compiled<models::trading_rules::ProfitTakeConfig>;

}  // namespace zu225_vavivavu::platform::json
