/*
 * Runs compute_chart_peaks_bottoms over in-memory snapshots and checks which points come back,
 * when each counts as confirmed and which second, if there is one, reveals it. The hand-made
 * morning has one peak and one bottom at known prices, so single fields are compared there. The
 * synthetic days serve the rules on requests, ranges and timeframes, where results are mostly
 * compared with each other as JSON text. A test builds a snapshot, usually takes its minute labels
 * as the chart window, and passes both in with a request.
 */
#include "server/chart_peaks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chart_fixture.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/bars_1s_image.hpp"

namespace kovalin::server {
namespace {

using testing::peak_and_bottom_morning;
using testing::snapshot_of;
using zu225_vavivavu::models::backtest::ReplayPbPointJson;
using zu225_vavivavu::platform::civil_time::DateTime;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic_bars = zu225_vavivavu::testing::synthetic_bars;

// Copies each label into a string of its own, one for each 1-minute bar. The tests pass the list
// as the chart window, which supplies the range when the request has no from or to text.
std::vector<std::string> labels_of(const DataSnapshot& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.bars_1m->size(); ++i) out.emplace_back(s.bars_1m->label(i));
  return out;
}

// Leaves from and to untouched for the tests to fill in. An absent pb_length and a pb_length of 0
// are different requests: with signal 5 the first yields points, the second none.
ChartDataRequest pb_request(std::optional<uint64_t> pb_length, std::optional<uint8_t> signal) {
  ChartDataRequest r;
  r.timeframe_minutes = 1;
  r.pb_length = pb_length;
  r.entry_signal = signal;
  return r;
}

/// The seconds of 10:30 on 2024-03-05, their highs at `high` except
/// `breaking_second`'s, which is 5 yen above the previous bar's upper band
/// (37825); then the seconds of 10:31, all far above it.
Bars1sSource seconds_of_the_bottom(int64_t high, std::optional<uint32_t> breaking_second) {
  std::vector<OhlcBar> seconds;
  for (uint32_t minute : {30u, 31u}) {
    for (uint32_t s = 0; s < 60; ++s) {
      // With breaking_second 20 only 10:30:20 reaches 37830. With nullopt the comparison is false
      // for each s, so the whole minute stays at `high`.
      const int64_t h = minute == 31 ? 38'000 : (breaking_second == s ? 37'830 : high);
      seconds.push_back(synthetic_bars::make_bar(DateTime{{2024, 3, 5}, 10, minute, s}, 37'800, h,
                                                 37'795, 37'800));
    }
  }
  return zu225_vavivavu::testing::bars_1s_image::source_of(seconds, 1);
}

// With length 3 the lows of 09:48 to 09:50 put the lower band at 38075, and the low of 37995 at
// 09:51 falls through it. The highs 37825, 37820 and 37815 of 10:27 to 10:29 put the upper band at
// 37825, which the high of 37905 at 10:30 exceeds.
TEST(ChartPeaks, ConfirmedPointsWithLabelsAndReveal) {
  const DataSnapshot snap = snapshot_of(peak_and_bottom_morning());
  const auto labels = labels_of(snap);
  const Bars1sSource seconds = seconds_of_the_bottom(37'800, 20);
  const auto got =
      compute_chart_peaks_bottoms(pb_request(3, 5), labels, snap, &seconds, false, std::nullopt);
  ASSERT_EQ(got.size(), 2u);

  EXPECT_EQ(got[0].datetime_jst, "2024-03-05 09:50");
  EXPECT_EQ(got[0].price, 38'105.0);
  EXPECT_EQ(got[0].pb_type, "peak");
  EXPECT_EQ(got[0].confirmed_at, "2024-03-05 09:51");
  // The i14 form is the label's digits with two digits of seconds, here 00 because a minute bar
  // confirmed the point.
  EXPECT_EQ(got[0].confirmed_at_i14, 20240305095100);
  // No second of 09:51 in the source.
  EXPECT_EQ(got[0].reveal_at, std::nullopt);
  EXPECT_EQ(got[0].reveal_at_i14, std::nullopt);

  EXPECT_EQ(got[1].datetime_jst, "2024-03-05 10:29");
  EXPECT_EQ(got[1].price, 37'805.0);
  EXPECT_EQ(got[1].pb_type, "bottom");
  EXPECT_EQ(got[1].confirmed_at, "2024-03-05 10:30");
  EXPECT_EQ(got[1].confirmed_at_i14, 20240305103000);
  // 10:30:20 is the first second with a high, 37830, above the band of 37825; the seconds before
  // it reach only 37800.
  EXPECT_EQ(got[1].reveal_at, "2024-03-05 10:30:20");
  EXPECT_EQ(got[1].reveal_at_i14, 20240305103020);

  // Empty reveal fields are left out of the text, not written as null.
  EXPECT_EQ(json::to_text(got[0]),
            R"({"datetime_jst":"2024-03-05 09:50","price":38105.0,"pb_type":"peak",)"
            R"("confirmed_at":"2024-03-05 09:51","confirmed_at_i14":20240305095100})");
}

TEST(ChartPeaks, NoRevealWhenNoSecondOfTheConfirmingBarBreaksTheBand) {
  const DataSnapshot snap = snapshot_of(peak_and_bottom_morning());
  const auto labels = labels_of(snap);
  // Highs equal to the band do not break it; the next minute's seconds,
  // which would, lie outside the confirming bar.
  const Bars1sSource seconds = seconds_of_the_bottom(37'825, std::nullopt);
  const auto got =
      compute_chart_peaks_bottoms(pb_request(3, 5), labels, snap, &seconds, false, std::nullopt);
  ASSERT_EQ(got.size(), 2u);
  // The minute bar alone confirms the bottom. The seconds only add the reveal time, so a search
  // without a hit, or a null source as below, still returns the point.
  EXPECT_EQ(got[1].confirmed_at, "2024-03-05 10:30");
  EXPECT_EQ(got[1].reveal_at, std::nullopt);
  EXPECT_EQ(got[1].reveal_at_i14, std::nullopt);

  const auto without_source =
      compute_chart_peaks_bottoms(pb_request(3, 5), labels, snap, nullptr, false, std::nullopt);
  ASSERT_EQ(without_source.size(), 2u);
  EXPECT_EQ(without_source[1].reveal_at, std::nullopt);
}

TEST(ChartPeaks, WhichRequestsWantPoints) {
  const DataSnapshot snap = snapshot_of(testing::market_days());
  const auto labels = labels_of(snap);
  auto text = [](const std::vector<ReplayPbPointJson>& p) { return json::to_text(p); };
  auto points = [&](std::optional<uint64_t> pb, std::optional<uint8_t> signal) {
    return compute_chart_peaks_bottoms(pb_request(pb, signal), labels, snap, nullptr, false,
                                       std::nullopt);
  };
  // An absent length acts as 7 for this signal. The difference from length 3 shows that the length
  // really reaches the calculation.
  const auto default_band = points(std::nullopt, 5);
  EXPECT_FALSE(default_band.empty());
  EXPECT_EQ(text(default_band), text(points(7, 5)));
  EXPECT_NE(text(default_band), text(points(3, 5)));
  EXPECT_FALSE(points(std::nullopt, 15).empty());
  EXPECT_FALSE(points(std::nullopt, 16).empty());
  // A length of 0 turns the points off even for a signal that wants them, while an explicit length
  // needs no signal.
  EXPECT_TRUE(points(0, 5).empty());
  EXPECT_TRUE(points(std::nullopt, std::nullopt).empty());
  EXPECT_TRUE(points(std::nullopt, 1).empty());
  EXPECT_FALSE(points(10, std::nullopt).empty());
  for (const ReplayPbPointJson& p : default_band) {
    std::string digits;
    for (char c : p.confirmed_at) {
      if (c >= '0' && c <= '9') digits += c;
    }
    EXPECT_EQ(std::to_string(p.confirmed_at_i14), digits + "00");
    // Texts in this format sort by time, so a string comparison proves that a point is confirmed
    // after its own bar.
    EXPECT_LT(p.datetime_jst, p.confirmed_at);
  }
}

TEST(ChartPeaks, RangeFromTheRequestOrTheWindow) {
  const DataSnapshot snap = snapshot_of(testing::market_days());
  const auto labels = labels_of(snap);
  ChartDataRequest r = pb_request(7, std::nullopt);
  r.from = "2024-03-07";
  r.to = "2024-03-08 10:00";
  const auto got = compute_chart_peaks_bottoms(r, labels, snap, nullptr, false, std::nullopt);
  ASSERT_FALSE(got.empty());
  for (const auto& p : got) {
    EXPECT_GE(p.datetime_jst, "2024-03-07");
    // "99:99" sorts after every real minute, so this bound takes in the whole end date.
    EXPECT_LE(p.datetime_jst, "2024-03-08 99:99");
  }
  // Points of the whole end date come, also after the `to` minute.
  EXPECT_GT(got.back().datetime_jst, "2024-03-08 10:00");

  // Without texts and without a window there is no range.
  EXPECT_TRUE(compute_chart_peaks_bottoms(pb_request(7, std::nullopt), {}, snap, nullptr, false,
                                          std::nullopt)
                  .empty());
  ChartDataRequest short_text = pb_request(7, std::nullopt);
  // A text without a day yields no points; it does not fall back to the labels.
  short_text.from = "2024-03";
  EXPECT_TRUE(
      compute_chart_peaks_bottoms(short_text, labels, snap, nullptr, false, std::nullopt).empty());
  // A start text that is no date opens the range to the left, but as the
  // start key it sorts after every label.
  ChartDataRequest no_date = pb_request(7, std::nullopt);
  no_date.from = "xxxx-yy-zz";
  no_date.to = "2024-03-05";
  EXPECT_TRUE(
      compute_chart_peaks_bottoms(no_date, labels, snap, nullptr, false, std::nullopt).empty());
}

TEST(ChartPeaks, CachedAndAggregatedTimeframesGiveTheSamePoints) {
  auto minutes = testing::market_days();
  TfMap tf;
  tf[5] = zu225_vavivavu::engine::aggregator::aggregate_bars(minutes, 5);
  // `minutes` is copied here because the second snapshot needs it too. That one has no 5-minute
  // entry, so its bars must be aggregated during the call.
  const DataSnapshot cached = snapshot_of(minutes, tf);
  const DataSnapshot aggregated = snapshot_of(minutes);
  ChartDataRequest r = pb_request(5, std::nullopt);
  r.timeframe_minutes = 5;
  r.from = "2024-03-06";
  r.to = "2024-03-08";
  // With no labels given, the range rests on from and to alone.
  const auto a = compute_chart_peaks_bottoms(r, {}, cached, nullptr, false, std::nullopt);
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(json::to_text(a), json::to_text(compute_chart_peaks_bottoms(r, {}, aggregated, nullptr,
                                                                        false, std::nullopt)));
}

}  // namespace
}  // namespace kovalin::server
