/*
 * Checks how a backtest request is turned into the bars and sessions a run works on. Dates in
 * Japan time become UTC bounds, the bounds become a half-open index range over minute bars, and
 * that range then selects session rows, cached timeframe bars or column views. The bar helpers
 * build small series whose indexes can be worked out by hand. Several checks compare data pointers
 * as well as values, because the results are views and the caches behind them have to outlive
 * them.
 */
#include "server/run_inputs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::server {
namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;
using zu225_vavivavu::models::visible_range::VisibleStart;
using zu225_vavivavu::platform::civil_time::Date;

// Seconds are fixed at 0, as the bars and bounds here lie on whole minutes.
DateTime utc(int32_t y, uint32_t mo, uint32_t d, uint32_t h, uint32_t mi) {
  return DateTime{Date{y, mo, d}, h, mi, 0};
}

/// One flat bar per minute from `first` (UTC) on.
std::vector<OhlcBar> minutes_from(const DateTime& first, int count) {
  namespace ct = zu225_vavivavu::platform::civil_time;
  std::vector<OhlcBar> out;
  const int64_t t0 = ct::to_unix_seconds(first);
  for (int i = 0; i < count; ++i) {
    // The helper is handed Japan time, while the stored `datetime` is compared with UTC values in
    // the tests. The price rises by 1 per bar, so no two bars are alike.
    out.push_back(synthetic::flat_bar(ct::jst_from_unix_seconds(t0 + 60 * i), 38'000 + i));
  }
  return out;
}

/// A valid request at timeframe 1 with the members of `extra` ("k":v,...).
BacktestRequest request_of(const std::string& extra) {
  // The object is left open here so that `extra` can be added after a comma; the closing brace
  // comes last.
  std::string text = R"({"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,)"
                     R"("timeframe_minutes":1)";
  if (!extra.empty()) text += "," + extra;
  text += "}";
  auto r = json::from_text<BacktestRequest>(text);
  // A text that does not parse fails the test with the text shown, and a default request is
  // returned so that the caller still has something to read.
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : BacktestRequest{};
}

// Japan is nine hours ahead of UTC, so midnight there is 15:00Z of the day before. With offset 1,
// 2024-03-15 becomes midnight of the 16th, which is 15:00Z on the 15th; offset -10 from 2024-03-11
// crosses into the leap day. Dates that do not exist, and texts with a time attached, give no
// value.
TEST(ParseDateJst, MidnightInJapanAsUtcWithTheDayOffset) {
  struct Case {
    std::string text;
    int64_t offset;
    std::optional<DateTime> want;
  } cases[] = {
      {"2024-03-15", 1, utc(2024, 3, 15, 15, 0)},
      {"2024-03-15", 0, utc(2024, 3, 14, 15, 0)},
      {"2024-03-11", -10, utc(2024, 2, 29, 15, 0)},
      {"2024-01-01", 0, utc(2023, 12, 31, 15, 0)},
      {"2024-02-30", 0, std::nullopt},
      {"2024-13-01", 0, std::nullopt},
      {"garbage", 0, std::nullopt},
      {"", 0, std::nullopt},
      {"2024-03-15 09:00", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_date_jst(c.text, c.offset), c.want) << c.text << " " << c.offset;
  }
}

TEST(MissingBars1sMessage, PointsToTheDataUpdateOrToThePrecisionSwitch) {
  EXPECT_EQ(missing_1s_bars_message("PBトレンド転換エントリー", false),
            "PBトレンド転換エントリーは1秒足データを使用します。「1秒足精度」をオンにしてから実行"
            "してください。");
  EXPECT_EQ(missing_1s_bars_message("売買記録での検証", true),
            "売買記録での検証は1秒足データを使用しますが、1秒足のデータを読み込めませんでした。"
            "［データ］の［配布データ更新］で株価データ（1秒足を含む）を取得してから実行してくだ"
            "さい。");
}

// `start` is both input and output: when it is empty and the warm-up is hidden, it is filled with
// the first visible date. An empty result means that the request may go on.
TEST(CheckVisibleDates, FillsAndRefusesOnlyWhileTheWarmupIsHidden) {
  const VisibleStart hiding{1'703'835'000, "2024-01-03", true};
  const VisibleStart showing{1'600'000'000, "2020-09-13", false};

  std::optional<std::string> start;
  EXPECT_FALSE(check_visible_dates(hiding, start, std::nullopt));
  EXPECT_EQ(start, "2024-01-03");

  start = "2023-12-01";
  auto refused = check_visible_dates(hiding, start, std::nullopt);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(json::to_text(refused->body), R"({"error":"2024-01-03 より前は検証できません"})");

  // The start date is fine here; the end date before 2024-01-03 is enough for a refusal.
  start = "2024-02-01";
  refused = check_visible_dates(hiding, start, std::string("2023-12-31"));
  ASSERT_TRUE(refused);

  // The same early date passes when nothing is hidden or no visible start is known, and is left as
  // it was.
  start = "2023-12-01";
  EXPECT_FALSE(check_visible_dates(showing, start, std::nullopt));
  EXPECT_FALSE(check_visible_dates(std::nullopt, start, std::nullopt));
  EXPECT_EQ(start, "2023-12-01");
}

// The range is half-open, `first` to `end`. With end date 2024-03-15 the limit is 15:00Z, so the
// bars at 14:58Z and 14:59Z stay and `end` is 2.
TEST(TestedRange, EndDateIsIncludedUpToJapanMidnightAndStartLessLookback) {
  // 2024-03-15 14:58Z .. 15:01Z: the bar at 15:00Z opens 2024-03-16 in Japan.
  const auto bars = minutes_from(utc(2024, 3, 15, 14, 58), 4);
  BarRange r = tested_range(bars, request_of(R"("end_date":"2024-03-15")"), 0);
  EXPECT_EQ(r.first, 0u);
  EXPECT_EQ(r.end, 2u);
  EXPECT_TRUE(bars[r.end - 1].datetime < utc(2024, 3, 15, 15, 0));

  r = tested_range(bars, request_of(R"("start_date":"2024-03-16")"), 0);
  EXPECT_EQ(r.first, 2u);
  EXPECT_EQ(r.end, 4u);
  // One day of lookback moves the start from the 17th back to the 16th, so the range begins at
  // 15:00Z, index 2. Without it the bound would lie past the last bar.
  r = tested_range(bars, request_of(R"("start_date":"2024-03-17")"), 1);
  EXPECT_EQ(r.first, 2u);

  // A date that does not read sets no bound on its side.
  r = tested_range(bars, request_of(R"("start_date":"someday","end_date":"2024/03/15")"), 5);
  EXPECT_EQ(r.first, 0u);
  EXPECT_EQ(r.end, 4u);

  // The start lies after the last bar and the end before the first; bounds that cross like this
  // must count as empty.
  r = tested_range(bars, request_of(R"("start_date":"2024-03-20","end_date":"2024-03-10")"), 0);
  EXPECT_TRUE(r.empty());
}

SessionBoundaryRow session(const DateTime& start, const DateTime& end) {
  SessionBoundaryRow row;
  row.session_type = "day";
  row.start_datetime = start;
  row.end_datetime = end;
  return row;
}

// The slack applies after the last bar, 01:09Z: a session starting at 01:11Z is kept and one at
// 01:12Z is dropped. At the front it is enough for a session to end exactly at the first bar,
// while one ending a minute earlier goes.
TEST(SessionsForRange, KeepsRowsOverlappingTheRangeWithTwoMinutesOfSlack) {
  const auto bars = minutes_from(utc(2024, 3, 15, 1, 0), 10);  // 01:00Z .. 01:09Z
  const SessionList rows = {
      session(utc(2024, 3, 14, 0, 0), utc(2024, 3, 15, 0, 59)),  // ends before the first bar
      session(utc(2024, 3, 14, 0, 0), utc(2024, 3, 15, 1, 0)),   // ends at the first bar
      session(utc(2024, 3, 15, 1, 11), utc(2024, 3, 15, 6, 0)),  // starts 2 min after the last
      session(utc(2024, 3, 15, 1, 12), utc(2024, 3, 15, 6, 0)),  // starts 3 min after
  };
  const auto kept = sessions_for_range(rows, bars, BarRange{0, bars.size()});
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].end_datetime, rows[1].end_datetime);
  EXPECT_EQ((*kept)[1].start_datetime, rows[2].start_datetime);

  // When no row is left the result is no list, not an empty one; the same holds for an empty bar
  // range, whatever the rows are.
  EXPECT_FALSE(sessions_for_range({rows[0], rows[3]}, bars, BarRange{0, bars.size()}));
  EXPECT_FALSE(sessions_for_range(rows, bars, BarRange{3, 3}));
}

// Three outcomes for the same 600 minutes: timeframe 1 adds column views, timeframe 5 is served
// from `tf_cache`, and 7, which is not cached, gets the plain minutes with `pre_aggregated` false.
TEST(RunBars, ChoosesMinuteBarsWithColumnsCachedBarsOrPlainMinutes) {
  synthetic::Options options;
  const auto all = synthetic::minute_bars(options);
  const Bars1mCache cache = Bars1mCache::from_bars(all);
  TfMap tf_cache;
  tf_cache.emplace(5, zu225_vavivavu::engine::aggregator::aggregate_bars(all, 5));
  const BarRange range{100, 700};

  const RunBars one = run_bars(cache, range, 1, &tf_cache);
  EXPECT_FALSE(one.pre_aggregated);
  ASSERT_EQ(one.bars.size(), 600u);
  EXPECT_EQ(one.bars.front(), all[100]);
  ASSERT_TRUE(one.columns);
  // Views of the cache's columns and packed minutes; no label text is made.
  EXPECT_TRUE(one.columns->datetimes.empty());
  EXPECT_EQ(one.columns->minutes.data(), cache.datetime_i12.data() + 100);
  EXPECT_EQ(one.columns->minutes.size(), 600u);
  // The run takes the cache's word that they rise and does not read them all.
  ASSERT_TRUE(cache.minutes_ascend);
  EXPECT_TRUE(one.columns->minutes_ascend);
  // The first pair spells out its types so that the braced pairs after it can take them. Equal
  // data pointers, offset by `range.first`, prove that the columns are views and not copies.
  for (const auto& [column, source] :
       {std::pair{one.columns->highs, std::span<const double>(cache.high)},
        {one.columns->lows, cache.low},
        {one.columns->opens, cache.open},
        {one.columns->closes, cache.close},
        {one.columns->volumes, cache.volume}}) {
    EXPECT_EQ(column.data(), source.data() + 100);
    EXPECT_EQ(column.size(), 600u);
  }

  const RunBars five = run_bars(cache, range, 5, &tf_cache);
  EXPECT_TRUE(five.pre_aggregated);
  EXPECT_FALSE(five.columns);
  ASSERT_FALSE(five.bars.empty());
  namespace ct = zu225_vavivavu::platform::civil_time;
  // Cached bars are taken up to, but not including, two minutes after the last minute in the
  // range. If index 699 opened at 10:00, a bar opening at 10:01 would still count and one at 10:02
  // would not.
  const DateTime limit = ct::from_unix_seconds(ct::to_unix_seconds(all[699].datetime) + 120);
  for (const OhlcBar& b : five.bars) {
    EXPECT_FALSE(b.datetime < all[100].datetime);
    EXPECT_TRUE(b.datetime < limit);
  }
  const auto& cached = tf_cache.at(5);
  // `lo` and `hi` are positions in the cached series of the first bar not before each bound, so
  // `hi - lo` is the expected count.
  const size_t lo = bars_before(cached, all[100].datetime);
  const size_t hi = bars_before(cached, limit);
  EXPECT_EQ(five.bars.size(), hi - lo);
  EXPECT_EQ(five.bars.front(), cached[lo]);

  const RunBars seven = run_bars(cache, range, 7, &tf_cache);
  EXPECT_FALSE(seven.pre_aggregated);
  EXPECT_FALSE(seven.columns);
  EXPECT_EQ(std::vector<OhlcBar>(seven.bars.begin(), seven.bars.end()),
            std::vector<OhlcBar>(all.begin() + 100, all.begin() + 700));
  // Views, not copies: the run shares the loaded series.
  EXPECT_EQ(seven.bars.data(), cache.bars.data() + 100);
  EXPECT_EQ(five.bars.data(), cached.data() + lo);
}

TEST(RunBars, WideLabelsAreHandedAsTextsWithoutPackedMinutes) {
  synthetic::Options options;
  std::vector<OhlcBar> all = synthetic::minute_bars(options);
  all.resize(10);
  OhlcBar late = all.back();
  // 15:01Z on the last day of 9999 is already 00:01 on 10000-01-01 in Japan, a five-digit year
  // that makes the cache keep a wide label.
  late.datetime = DateTime{{9999, 12, 31}, 15, 1, 0};
  all.push_back(late);
  const Bars1mCache cache = Bars1mCache::from_bars(all);
  ASSERT_FALSE(cache.wide_labels.empty());

  // The range takes in two ordinary bars and the late one, and all three then come as texts. The
  // result is moved before it is read, so the texts have to survive a move of the struct.
  RunBars moved = run_bars(cache, BarRange{8, 11}, 1, nullptr);
  const RunBars one = std::move(moved);
  ASSERT_TRUE(one.columns);
  EXPECT_TRUE(one.columns->minutes.empty());
  ASSERT_EQ(one.columns->datetimes.size(), 3u);
  EXPECT_EQ(one.columns->datetimes[0], cache.label(8));
  EXPECT_EQ(one.columns->datetimes[2], "10000-01-01 00:01");
  EXPECT_EQ(one.columns->closes.data(), cache.close.data() + 8);
}

// Daily bars are prepared when a condition uses timeframe 1440; no filters, or an hourly
// condition, give nothing.
TEST(DailyBarsFor, OnlyForADailyConditionFromTheCacheOrTheWholeSeries) {
  synthetic::Options options;
  const auto all = synthetic::minute_bars(options);
  const std::string daily =
      R"("indicator_filters":{"conditions":[{"indicator":"sma","params":{"period":5},)"
      R"("condition":"above","timeframe":1440}],"logic":"and"})";
  const std::string hourly =
      R"("indicator_filters":{"conditions":[{"indicator":"sma","params":{"period":5},)"
      R"("condition":"above","timeframe":60}],"logic":"and"})";

  EXPECT_FALSE(daily_bars_for(request_of(""), nullptr, all));
  EXPECT_FALSE(daily_bars_for(request_of(hourly), nullptr, all));

  const auto aggregated = daily_bars_for(request_of(daily), nullptr, all);
  ASSERT_TRUE(aggregated);
  EXPECT_EQ(*aggregated, zu225_vavivavu::engine::aggregator::aggregate_bars(all, 1440));

  TfMap tf_cache;
  // A single minute bar stands under 1440 on purpose: it differs from a real daily aggregate, so
  // getting it back proves that the cache wins over aggregating `all`.
  tf_cache.emplace(1440, std::vector<OhlcBar>{all.front()});
  EXPECT_EQ(daily_bars_for(request_of(daily), &tf_cache, all), tf_cache.at(1440));
  // The lookup hands out a pointer into the map, and a null pointer when either the entry or the
  // whole cache is absent.
  EXPECT_EQ(cached_timeframe(&tf_cache, 1440), &tf_cache.at(1440));
  EXPECT_EQ(cached_timeframe(&tf_cache, 5), nullptr);
  EXPECT_EQ(cached_timeframe(nullptr, 1440), nullptr);
}

}  // namespace
}  // namespace kovalin::server
