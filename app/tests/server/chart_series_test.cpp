/*
 * Checks the building blocks of the chart series on hand-made bars. i12_of packs a UTC time into a
 * Japan-time minute, bars_hash digests lines made of that minute and the normalised prices, and
 * ohlc_json writes the same normalised prices as texts. select_tf_source is checked for whether it
 * borrows existing bars or owns newly aggregated ones.
 */
#include "server/chart_series.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sha256.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::server {
namespace {

namespace decimal = zu225_vavivavu::platform::decimal;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic_bars = zu225_vavivavu::testing::synthetic_bars;

// The text has to be a valid decimal, because the parse result is dereferenced unchecked.
decimal::Decimal dec(const char* text) {
  return *decimal::parse(text);
}

// The time is 00:30 UTC, which is 09:30 in Japan and so 202403050930 in the expected texts. The
// trailing 7 shows up in none of them.
OhlcBar bar(const char* o, const char* h, const char* l, const char* c) {
  return OhlcBar{DateTime{{2024, 3, 5}, 0, 30, 0}, dec(o), dec(h), dec(l), dec(c), 7};
}

TEST(ChartSeries, PackedMinuteIsJapanTime) {
  // Nine hours are added before packing, so 15:00 UTC becomes 00:00 of the next day. Seconds are
  // dropped.
  EXPECT_EQ(i12_of(DateTime{{2024, 3, 5}, 0, 30, 0}), 202403050930);
  EXPECT_EQ(i12_of(DateTime{{2024, 3, 5}, 15, 0, 0}), 202403060000);
  EXPECT_EQ(i12_of(DateTime{{2024, 3, 5}, 15, 0, 59}), 202403060000);
  EXPECT_EQ(bar_i12(bar("1", "1", "1", "1")), 202403050930);
}

TEST(ChartSeries, FingerprintOfKnownRuns) {
  // The SHA-256 of empty input: a run without bars adds no bytes.
  EXPECT_EQ(bars_hash({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string expected = "435348e66254d87906c3fa5ed141cc7793cb82a8e0120e435d255fd409ad637f";
  const std::vector<OhlcBar> padded{bar("38250.00", "38260.50", "38240", "38255")};
  const std::vector<OhlcBar> plain{bar("38250", "38260.5", "38240.000", "38255.0")};
  EXPECT_EQ(bars_hash(padded), expected);
  // Trailing zeros must not change the fingerprint; 38240.000 and 38240 are the same price.
  EXPECT_EQ(bars_hash(plain), expected);
  // One line per bar: minute, open, high, low and close, ended by a newline.
  EXPECT_EQ(bars_hash(padded),
            platform::sha256::hex_digest("202403050930|38250|38260.5|38240|38255\n"));

  std::vector<OhlcBar> changed = padded;
  changed[0].close = dec("38255.5");
  EXPECT_NE(bars_hash(changed), expected);
  std::vector<OhlcBar> two = padded;
  two.push_back(padded[0]);
  two[1].datetime.minute = 31;
  EXPECT_EQ(bars_hash(two),
            platform::sha256::hex_digest("202403050930|38250|38260.5|38240|38255\n"
                                         "202403050931|38250|38260.5|38240|38255\n"));
}

TEST(ChartSeries, PricesAsNormalisedTexts) {
  EXPECT_EQ(json::to_text(ohlc_json(bar("38250.00", "38260.50", "38240", "38255"))),
            R"({"c":"38255","h":"38260.5","l":"38240","o":"38250"})");
  // Prices are written as they stand, without a check that the high is above the open.
  EXPECT_EQ(json::to_text(ohlc_json(bar("100.05", "0.10", "0", "0.000"))),
            R"({"c":"0","h":"0.1","l":"0","o":"100.05"})");
}

TEST(ChartSeries, SeriesBorrowedWhenCachedAggregatedOtherwise) {
  const auto minutes = synthetic_bars::minute_bars({.first = {2024, 11, 5}, .last = {2024, 11, 6}});
  ASSERT_GT(minutes.size(), 1'000u);
  // A slice from the middle, so that a result for the slice can be told from one for the whole
  // run.
  const std::span<const OhlcBar> part(minutes.data() + 300, 200);
  TfMap caches;
  caches[5] = zu225_vavivavu::engine::aggregator::aggregate_bars(minutes, 5);

  const TfSeries one = select_tf_source(part, caches, 1);
  EXPECT_FALSE(one.owned);
  EXPECT_EQ(one.bars().data(), part.data());
  EXPECT_EQ(one.bars().size(), 200u);

  const TfSeries five = select_tf_source(part, caches, 5);
  EXPECT_FALSE(five.owned);
  // The cached series comes back whole, not cut down to `part`.
  EXPECT_EQ(five.bars().data(), caches[5].data());
  EXPECT_EQ(five.bars().size(), caches[5].size());

  TfSeries seven = select_tf_source(part, caches, 7);
  ASSERT_TRUE(seven.owned);
  // Timeframe 7 is not in the map, so it is built from the 200 bars of `part` alone.
  EXPECT_EQ(*seven.owned, zu225_vavivavu::engine::aggregator::aggregate_bars(part, 7));
  const OhlcBar* first = seven.bars().data();
  const TfSeries moved = std::move(seven);
  // Moving the owner must keep its bars at the same address, so a view taken before the move stays
  // usable.
  EXPECT_EQ(moved.bars().data(), first);
}

}  // namespace
}  // namespace kovalin::server
