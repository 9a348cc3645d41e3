/*
 * Checks the step that turns a backtest request, one-minute bars and optional session rows into
 * prebuilt data for replay. The main test runs the v2 pipeline's own preparation on the same input
 * and demands equal signals, price columns and filter results, so the two paths cannot drift apart
 * unnoticed. Filter results for other timeframes are kept in maps keyed by minutes, apart from
 * those of the own timeframe. The remaining tests cover refused input, session rows and the empty
 * value.
 */
#include "zu225_vavivavu/replay/v2_prebuilt_bridge.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/shared_data.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/session_rows.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
namespace bv2 = zu225_vavivavu::engine::backtest_v2;
using namespace zu225_vavivavu::replay::v2_prebuilt_bridge;

// Builds the request by parsing JSON, so extra holds further members without a leading comma; the
// helper adds the comma and the closing brace. A failed parse marks the test as failed but does
// not stop it: the caller goes on with a default request.
BacktestRequest request(const std::string& extra) {
  const std::string text = R"({"hl_band_length":20,"target_profit":300,"mintick":5,)"
                           R"("timeframe_minutes":5)" +
                           (extra.empty() ? "" : "," + extra) + "}";
  auto read = json::from_text<BacktestRequest>(text);
  EXPECT_TRUE(read.has_value()) << text;
  return read ? *read : BacktestRequest{};
}

// Built on the first call and kept until the program ends, so the built data and the reference
// read the same bars and a span over them stays valid.
const std::vector<OhlcBar>& minutes() {
  static const std::vector<OhlcBar> bars = zu225_vavivavu::testing::synthetic_bars::minute_bars({});
  return bars;
}

// A condition on the own timeframe, two on the hour (one of each provider
// kind) and one on 15 minutes.
const char* const kFilters =
    R"("indicator_filters":{"logic":"and","conditions":[)"
    R"({"indicator":"sma","params":{"period1":5},"condition":"above"},)"
    R"({"indicator":"rsi","params":{"period1":14},"condition":"above_value","threshold":10,"timeframe":60},)"
    R"({"indicator":"pb_trend","params":{"period1":3},"condition":"uptrend","timeframe":60},)"
    R"({"indicator":"ema","params":{"period1":20},"condition":"below","timeframe":15}]})";

TEST(FromBacktestRequest, RefusesNoBarsFirstThenABandOfZero) {
  BacktestRequest zero = request("");
  zero.hl_band_length = 0;
  // Both the bars and the band are bad here, so the error tells which check comes first.
  const auto no_bars = from_backtest_request(zero, {}, std::nullopt);
  ASSERT_FALSE(no_bars);
  EXPECT_EQ(display_text(no_bars.error()), "MarketDataMissing: bars_1m is empty");
  EXPECT_EQ(debug_text(no_bars.error()), R"(MarketDataMissing { reason: "bars_1m is empty" })");

  // With bars present the same request gets as far as the band check.
  const auto zero_band = from_backtest_request(zero, minutes(), std::nullopt);
  ASSERT_FALSE(zero_band);
  EXPECT_EQ(display_text(zero_band.error()),
            "InvalidConfig(hl_band_length): hl_band_length must be > 0");
  EXPECT_EQ(debug_text(zero_band.error()),
            R"(InvalidConfig { field: "hl_band_length", reason: "hl_band_length must be > 0" })");
}

TEST(FromBacktestRequest, KeepsThePipelinesSharedData) {
  const BacktestRequest req = request(kFilters);
  const auto built = from_backtest_request(req, minutes(), std::nullopt);
  ASSERT_TRUE(built) << display_text(built.error());
  const V2PrebuiltData& d = *built;

  // The reference, prepared from the same request and with the same minutes in both bar fields.
  const bv2::SharedBacktestData shared =
      bv2::prepare_shared_data(bv2::BacktestRunContext{.bars = minutes(), .request = req,
                                                       .bars_1m = minutes()});
  EXPECT_EQ(d.signals, shared.signals);
  // One slot for each signal, null where no reversal is scheduled, so an index into signals also
  // fits the entries.
  EXPECT_EQ(d.reverse_schedule.entries.size(), d.signals.size());
  EXPECT_EQ(d.reverse_schedule.enabled, shared.use_reverse_signal);
  EXPECT_EQ(d.reverse_schedule.entry_execution_code, shared.entry_execution);
  EXPECT_EQ(d.parent_datetimes,
            std::vector<std::string>(shared.bar_times.begin(), shared.bar_times.end()));
  EXPECT_EQ(d.parent_closes,
            std::vector<double>(shared.closes.begin(), shared.closes.end()));
  EXPECT_EQ(d.parent_highs,
            std::vector<double>(shared.highs.begin(), shared.highs.end()));
  EXPECT_EQ(d.parent_lows,
            std::vector<double>(shared.lows.begin(), shared.lows.end()));
  ASSERT_EQ(d.parent_datetimes_i.size(), d.parent_datetimes.size());
  ASSERT_FALSE(d.parent_datetimes.empty());
  // "2024-11-05 08:45" packed.
  EXPECT_EQ(std::to_string(d.parent_datetimes_i[0]),
            d.parent_datetimes[0].substr(0, 4) + d.parent_datetimes[0].substr(5, 2) +
                d.parent_datetimes[0].substr(8, 2) + d.parent_datetimes[0].substr(11, 2) +
                d.parent_datetimes[0].substr(14, 2));
  // Equal sizes mean that no two parent bars share a time string, since a repeated key would leave
  // the map smaller. The bar at index 3 must then map back to 3.
  EXPECT_EQ(d.filter_datetime_to_idx.size(), d.parent_datetimes.size());
  EXPECT_EQ(d.filter_datetime_to_idx.at(d.parent_datetimes[3]), 3u);
  EXPECT_EQ(d.parent_conditions.size(), shared.base_conditions.size());
  EXPECT_EQ(d.filter_logic, shared.filter_logic);
  EXPECT_EQ(d.filter_computed.size(), shared.computed_indicators.size());
  EXPECT_EQ(d.filter_pb_events, shared.pb_events_by_condition);
  // False although kFilters has a pb_trend condition: that one is on 60 minutes, and the single
  // condition on the own timeframe is an sma.
  EXPECT_FALSE(d.filter_has_pb_trend);
  ASSERT_TRUE(d.mtf_filter_ctx);

  // The hour holds both provider kinds, 15 minutes indicators only.
  ASSERT_EQ(d.pb_trend_events_by_tf.size(), 1u);
  EXPECT_TRUE(d.pb_trend_events_by_tf.contains(60));
  // The rsi goes under 60 and the ema under 15. The pb_trend on 60 adds nothing here, because its
  // result is kept in the events map, so both counts are 1.
  ASSERT_EQ(d.indicator_computed_by_tf.size(), 2u);
  EXPECT_EQ(d.indicator_computed_by_tf.at(15).size(), 1u);
  EXPECT_EQ(d.indicator_computed_by_tf.at(60).size(), 1u);
  const std::string debug = zu225_vavivavu::replay::prebuilt::debug_text(d);
  EXPECT_NE(debug.find("pb_trend_events_by_tf_keys: [60], indicator_computed_by_tf_keys: [15, 60], "
                       "mtf_filter_ctx_is_some: true"),
            std::string::npos)
      << debug;
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins with this prefix.
  EXPECT_EQ(debug.rfind("V2PrebuiltData { signals_len: " + std::to_string(d.signals.size()) +
                            ", reverse_schedule_entries_len: ",
                        0),
            0u);
}

TEST(FromBacktestRequest, SessionRowsAreCopiedAndLookedUpWhenGiven) {
  const BacktestRequest req = request("");
  const std::vector<SessionBoundaryRow> rows =
      zu225_vavivavu::testing::session_rows::sessions_of(minutes());
  ASSERT_FALSE(rows.empty());
  const std::vector<SessionBoundaryRow> none;
  // No rows and an empty span must give the same result: no copied rows and no lookup helper.
  for (const auto& given : {std::optional<std::span<const SessionBoundaryRow>>{},
                            std::optional<std::span<const SessionBoundaryRow>>{none}}) {
    const auto d = from_backtest_request(req, minutes(), given);
    ASSERT_TRUE(d);
    EXPECT_TRUE(d->session_boundaries.empty());
    EXPECT_FALSE(d->session_boundaries_helper);
  }
  const auto d = from_backtest_request(req, minutes(), rows);
  ASSERT_TRUE(d);
  EXPECT_EQ(json::to_text(d->session_boundaries), json::to_text(rows));
  ASSERT_TRUE(d->session_boundaries_helper);
  EXPECT_EQ(d->session_boundaries_helper->ends.size(), rows.size());
  // The request has no indicator filters, so nothing is built for other timeframes.
  EXPECT_FALSE(d->mtf_filter_ctx);
  EXPECT_TRUE(d->pb_trend_events_by_tf.empty());
  EXPECT_TRUE(d->indicator_computed_by_tf.empty());
}

TEST(V2PrebuiltData, EmptyHasNothingAndAnOffSchedule) {
  const V2PrebuiltData e = V2PrebuiltData::empty();
  EXPECT_EQ(zu225_vavivavu::replay::prebuilt::debug_text(e),
            "V2PrebuiltData { signals_len: 0, reverse_schedule_entries_len: 0, "
            "session_boundaries_len: 0, parent_datetimes_i_len: 0, parent_closes_len: 0, "
            "session_boundaries_helper_is_some: false, pb_trend_events_by_tf_keys: [], "
            "indicator_computed_by_tf_keys: [], mtf_filter_ctx_is_some: false, "
            "parent_conditions_len: 0, filter_logic: \"\", filter_computed_len: 0, "
            "filter_datetime_to_idx_len: 0, filter_has_pb_trend: false, filter_pb_events_len: 0, "
            "parent_highs_len: 0, parent_lows_len: 0, parent_datetimes_len: 0 }");
  // The debug text shows the schedule's length but neither of these fields, so they are checked on
  // their own.
  EXPECT_FALSE(e.reverse_schedule.enabled);
  EXPECT_EQ(e.reverse_schedule.entry_execution_code,
            zu225_vavivavu::models::backtest::EntryFill::Intrabar);
}

}  // namespace
