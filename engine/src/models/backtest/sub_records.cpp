/*
 * Settles which candle filters a request applies and reads a list of them from JSON, reporting a
 * bad item by its position. The rest instantiates the JSON codecs of the request's smaller
 * records.
 */
#include "zu225_vavivavu/models/backtest/sub_records.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::backtest {

namespace json = platform::json;

// The list wins over the single filter whenever it is set, even if empty: an empty list means no
// filters although candle_filter holds one.
std::vector<CandleFilterDef> applied_candle_filters(
    const std::optional<CandleFilterDef>& candle_filter,
    const std::optional<std::vector<CandleFilterDef>>& candle_filters) {
  if (candle_filters) return *candle_filters;
  if (candle_filter) return {*candle_filter};
  return {};
}

// Stops at the first item that does not read and returns no partial list. Positions count from 0,
// so a bad third item is reported as items[2].
std::expected<std::vector<CandleFilterDef>, CandleItemError> read_candle_filter_items(
    std::span<const json::Value> items) {
  std::vector<CandleFilterDef> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    auto filter = json::from_value<CandleFilterDef>(items[i]);
    if (!filter) {
      return std::unexpected(
          CandleItemError{"filters.candle_filters.items[" + std::to_string(i) + "]",
                          "CandleFilterDef への deserialize に失敗: " + filter.error().text()});
    }
    out.push_back(*filter);
  }
  return out;
}

}  // namespace zu225_vavivavu::models::backtest

namespace zu225_vavivavu::platform::json {

// The codecs of the records the header declares (json::Compiled).
template struct Compiled<models::backtest::CandleFilterDef>;
template struct Compiled<models::backtest::FilterGroupDef>;
template struct Compiled<models::backtest::UnitExitRule>;
template struct Compiled<models::backtest::MultiUnitConfig>;
template struct Compiled<models::backtest::UsHolidayFilterReq>;
template struct Compiled<models::backtest::TimeRange>;

}  // namespace zu225_vavivavu::platform::json
