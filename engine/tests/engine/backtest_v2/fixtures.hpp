/*
 * Builds the inputs of a run from a few test parameters. request() parses JSON text made of fixed
 * keys plus the caller's `extra`, and that is where the member built by filters() out of
 * condition() objects goes. minutes() supplies the 1-minute bars, kept for the whole process, and
 * seconds_of() turns such bars into a 1-second source.
 */
#pragma once
// Requests and bars shared by the backtest_v2 tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace zu225_vavivavu::engine::backtest_v2::fixtures {

namespace json = platform::json;

// The required keys on a 5-minute strategy, with `extra` JSON members added.
inline BacktestRequest request(const std::string& extra = "", uint32_t timeframe = 5) {
  // `extra` comes without a comma at either end; one is put before it when it is not empty.
  const std::string text = R"({"hl_band_length":20,"target_profit":300,"mintick":5,)"
                           R"("timeframe_minutes":)" +
                           std::to_string(timeframe) + (extra.empty() ? "" : "," + extra) + "}";
  // A text that does not parse fails the test, and the caller goes on with a default request.
  auto read = json::from_text<BacktestRequest>(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read ? *read : BacktestRequest{};
}

// `indicator_filters` of the given conditions (JSON objects), joined by `logic`.
inline std::string filters(const std::vector<std::string>& conditions,
                           const std::string& logic = "and") {
  std::string list;
  // The comma goes before each condition but the first, so an empty list gives `[]`.
  for (const std::string& c : conditions) list += (list.empty() ? "" : ",") + c;
  return R"("indicator_filters":{"conditions":[)" + list + R"(],"logic":")" + logic + R"("})";
}

inline std::string condition(const std::string& indicator, const std::string& params,
                             const std::string& word,
                             std::optional<uint32_t> timeframe = std::nullopt) {
  std::string c = R"({"indicator":")" + indicator + R"(","params":)" + params +
                  R"(,"condition":")" + word + R"(")";
  // Without a timeframe the key is left out, not written as null.
  if (timeframe) c += R"(,"timeframe":)" + std::to_string(*timeframe);
  return c + "}";
}

// Four trading days of synthetic 1-minute bars.
inline const std::vector<OhlcBar>& minutes() {
  static const std::vector<OhlcBar> bars = testing::synthetic_bars::minute_bars({});
  return bars;
}

// Sixty 1-second bars per minute that reproduce each minute's high and low.
inline bars_1s::Bars1sSource seconds_of(std::span<const OhlcBar> minute_bars) {
  const RunColumns c = make_run_columns(minute_bars, 1, true, nullptr);
  std::vector<bars_1s::Bar1s> seconds;
  for (size_t i = 0; i < minute_bars.size(); ++i) {
    const int64_t start = platform::civil_time::to_unix_seconds(minute_bars[i].datetime);
    for (int64_t s = 0; s < 60; ++s) {
      // Each second carries the whole minute's open, high, low and close, so any one of the sixty
      // reaches both extremes.
      bars_1s::Bar1s b;
      b.datetime_i = bars_1s::utc_ts_to_datetime_i14(start + s);
      b.open = c.opens[i];
      b.close = c.closes[i];
      b.high = c.highs[i];
      b.low = c.lows[i];
      seconds.push_back(b);
    }
  }
  auto built = bars_1s::Bars1sSource::from_bars(std::move(seconds));
  EXPECT_TRUE(built.has_value());
  return std::move(*built);
}

}  // namespace zu225_vavivavu::engine::backtest_v2::fixtures
