// The codecs of the records chart.hpp declares, compiled once
// (json::Compiled).
#include "zu225_vavivavu/models/backtest/chart.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::platform::json {

template struct Compiled<models::backtest::IndicatorPoint>;
template struct Compiled<models::backtest::IndicatorLine>;
template struct Compiled<models::backtest::OhlcBarJson>;
template struct Compiled<models::backtest::PbPointJson>;
template struct Compiled<models::backtest::ReplayPbPointJson>;
template struct Compiled<models::backtest::PbTrendBgSegment>;
template struct Compiled<models::backtest::ChartDataRequest>;
template struct Compiled<models::backtest::ChartDataResponse>;
template struct Compiled<models::backtest::BarTraceRequest>;
template struct Compiled<models::backtest::ObsField>;
template struct Compiled<models::backtest::BarObservation>;
template struct Compiled<models::backtest::BarTraceResponse>;

}  // namespace zu225_vavivavu::platform::json
