/*
 * Checks how one-minute bars stamped in UTC become a cache of Japan-time columns and parent slots,
 * and how prices and times pass through JSON. Small helpers build bars from price texts and read a
 * cache's packed columns back as plain vectors, which the cases compare with literal values, with
 * the session grid or with a second cache. A cache is built by from_bars and then changed in place
 * by replace_tail, and the rule tested most heavily is that both routes end in the same columns.
 * Stored digests pin the built columns as a whole.
 */
#include "zu225_vavivavu/models/market_data.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/engine/parent_bar.hpp"

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/cache_digest.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace zu225_vavivavu::models::market_data {
namespace {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace synthetic = testing::synthetic_bars;
using testing::cache_digest::digest_of;

// Takes the parsed value without a check, so it suits only literals that are known to be readable
// prices.
Decimal d(std::string_view text) { return dec::parse(text).value(); }

// Uses one price for open, high, low and close, for cases where only the time or a single price
// matters. The time is UTC; the cache adds nine hours, so 08:00 here shows up as 17:00.
OhlcBar utc_bar(ct::DateTime utc, std::string_view price, int32_t volume = 1) {
  return OhlcBar{utc, d(price), d(price), d(price), d(price), volume};
}

// Goes through label(i) instead of the raw labels column, because labels too long for that column
// are kept in wide_labels. Comparing these texts therefore covers both stores.
std::vector<std::string> label_texts(const Bars1mCache& c) {
  std::vector<std::string> out;
  for (size_t i = 0; i < c.size(); ++i) out.emplace_back(c.label(i));
  return out;
}

std::vector<Date> dates_of(const Bars1mCache& c) {
  std::vector<Date> out;
  for (size_t i = 0; i < c.size(); ++i) out.push_back(c.jst_date(i));
  return out;
}

// Copies the decoded slots out of the view so that whole timeframes can be compared at once. An
// empty optional marks a bar that has no slot in that timeframe.
std::vector<std::optional<ParentGroupSlot>> slots_of(const Bars1mCache& c, uint32_t tf) {
  const SlotView view = c.group_slots(tf);
  std::vector<std::optional<ParentGroupSlot>> out;
  for (size_t i = 0; i < view.size(); ++i) out.push_back(view[i]);
  return out;
}

// Compares the stored columns, then the labels and slots as callers read them. The slot codes
// alone would not cover timeframe 1, which has no codes of its own. EXPECT is used throughout so
// that one run reports every column that differs.
void expect_same_cache(const Bars1mCache& got, const Bars1mCache& want) {
  EXPECT_EQ(got.bars, want.bars);
  EXPECT_EQ(got.open, want.open);
  EXPECT_EQ(got.high, want.high);
  EXPECT_EQ(got.low, want.low);
  EXPECT_EQ(got.close, want.close);
  EXPECT_EQ(got.volume, want.volume);
  EXPECT_EQ(label_texts(got), label_texts(want));
  EXPECT_EQ(got.datetime_i12, want.datetime_i12);
  EXPECT_EQ(got.minutes_ascend, want.minutes_ascend);
  EXPECT_EQ(got.jst_dates, want.jst_dates);
  EXPECT_EQ(got.jst_minutes, want.jst_minutes);
  EXPECT_EQ(got.slot_codes, want.slot_codes);
  for (const uint32_t tf : kSlotTimeframes) EXPECT_EQ(slots_of(got, tf), slots_of(want, tf)) << tf;
}

TEST(Bars1mCacheTest, DerivesJapanTimeColumnsAndSlotsOfEachBar) {
  const Bars1mCache cache = Bars1mCache::from_bars({
      OhlcBar{{{2024, 11, 5}, 8, 0, 0}, d("38000"), d("38010.5"), d("37990"), d("38005"), 12},
      utc_bar({{2024, 11, 6}, 7, 0, 0}, "38100"),  // 16:00 Japan time, between sessions
  });
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_EQ(label_texts(cache), (std::vector<std::string>{"2024-11-05 17:00", "2024-11-06 16:00"}));
  // The number is the label's digits read as YYYYMMDDhhmm, so 2024-11-05 17:00 becomes
  // 202411051700.
  EXPECT_EQ(cache.datetime_i12, (std::vector<int64_t>{202411051700, 202411061600}));
  EXPECT_EQ(dates_of(cache), (std::vector<Date>{{2024, 11, 5}, {2024, 11, 6}}));
  // Minutes are counted from midnight in Japan: 08:00 UTC is 17:00, 17 * 60 = 1020, and 07:00 UTC
  // is 16:00, 960.
  EXPECT_EQ(cache.jst_minutes, (std::vector<uint16_t>{1020, 960}));
  EXPECT_EQ(cache.open, (std::vector<double>{38000, 38100}));
  EXPECT_EQ(cache.high, (std::vector<double>{38010.5, 38100}));
  EXPECT_EQ(cache.low, (std::vector<double>{37990, 38100}));
  EXPECT_EQ(cache.close, (std::vector<double>{38005, 38100}));
  EXPECT_EQ(cache.volume, (std::vector<double>{12, 1}));

  for (const uint32_t tf : kSlotTimeframes) {
    SCOPED_TRACE(tf);
    const SlotView slots = cache.group_slots(tf);
    ASSERT_EQ(slots.size(), 2u);
    // 17:00 begins a slot in every tested timeframe, so the expected start is the bar's own
    // minute, 1020, whatever the length.
    EXPECT_EQ(slots[0], (ParentGroupSlot{{2024, 11, 5}, 1020}));
    // Timeframe 1 echoes the bar's own date and minute without asking for a session. The longer
    // timeframes need one, so the 16:00 bar has no slot there.
    if (tf == 1) {
      EXPECT_EQ(slots[1], (ParentGroupSlot{{2024, 11, 6}, 960}));
    } else {
      EXPECT_EQ(slots[1], std::nullopt);
    }
  }
}

TEST(Bars1mCacheTest, EmptyBarsGiveEmptyColumnsAndTheSevenTimeframes) {
  // An empty build and a default-constructed cache must look alike here, although they differ in
  // minutes_ascend, which is true for the first and false for the second.
  for (const Bars1mCache& cache : {Bars1mCache::from_bars({}), Bars1mCache{}}) {
    EXPECT_TRUE(cache.empty());
    EXPECT_TRUE(cache.labels.empty());
    EXPECT_TRUE(cache.datetime_i12.empty());
    for (const uint32_t tf : kSlotTimeframes) EXPECT_EQ(cache.group_slots(tf).size(), 0u) << tf;
    // A non-null pointer to an empty column says that the timeframe is known but has no bars. Null
    // is the answer for timeframes without codes, as checked below.
    for (const uint32_t tf : {2u, 240u}) EXPECT_NE(cache.slot_codes_of(tf), nullptr) << tf;
  }
  // Only the seven timeframes have slots.
  const Bars1mCache one = Bars1mCache::from_bars({utc_bar({{2024, 11, 5}, 8, 0, 0}, "1")});
  // This cache does hold a bar, so a size of 0 here comes from the timeframe alone. A caller
  // cannot tell an unknown timeframe from an empty cache by the view's size.
  for (const uint32_t tf : {0u, 3u, 1440u}) {
    EXPECT_EQ(one.group_slots(tf).size(), 0u) << tf;
    EXPECT_EQ(one.slot_codes_of(tf), nullptr) << tf;
    EXPECT_FALSE(is_slot_timeframe(tf)) << tf;
  }
  EXPECT_EQ(one.slot_codes_of(1), nullptr);  // its slots are the bars' own minutes
  EXPECT_EQ(one.group_slots(1).size(), 1u);
}

// The compact slot codes read back as the slots the session grid gives,
// over years of bars: night sessions across midnight and month ends, the
// session cut-over, holidays and weekends.
TEST(Bars1mCacheTest, SlotsAreThoseOfTheSessionGrid) {
  synthetic::Options options;
  options.first = {2023, 12, 20};
  options.last = {2025, 2, 10};
  const Bars1mCache cache = Bars1mCache::from_bars(synthetic::minute_bars(options));
  const std::vector<Date> dates = dates_of(cache);
  // The cache keeps minutes in 16 bits; they are widened here to the 32-bit vector handed to the
  // grid function.
  const std::vector<uint32_t> minutes(cache.jst_minutes.begin(), cache.jst_minutes.end());
  size_t day_before = 0;
  for (const uint32_t tf : kSlotTimeframes) {
    SCOPED_TRACE(tf);
    const auto want = engine::parent_bar::precompute_parent_group_slots(tf, dates, minutes);
    ASSERT_EQ(slots_of(cache, tf), want);
    // Counts, over all timeframes, the bars whose slot starts on another date than the bar itself,
    // as happens when a slot opened before midnight still runs after it. Bars without a slot add
    // 0.
    for (size_t i = 0; i < want.size(); ++i) day_before += want[i] && want[i]->date != dates[i];
  }
  // Guards the test data: without many such bars the comparison above could pass without
  // exercising the date step of the codes.
  EXPECT_GT(day_before, 1000u);
}

// Only a corrupt time has a Japan year outside 0..9999; its label stays
// readable and its columns keep the values of the calendar arithmetic.
TEST(Bars1mCacheTest, YearsOutsideFourDigitsKeepReadableLabels) {
  const std::vector<OhlcBar> bars = {
      utc_bar({{2024, 11, 5}, 8, 0, 0}, "1"), utc_bar({{12345, 1, 1}, 0, 0, 0}, "2"),
      utc_bar({{-1, 12, 31}, 14, 59, 0}, "3"),
      utc_bar({{-1, 12, 31}, 15, 0, 0}, "4"),  // 0000-01-01 00:00 in Japan
  };
  Bars1mCache cache = Bars1mCache::from_bars(bars);
  EXPECT_EQ(label_texts(cache),
            (std::vector<std::string>{"2024-11-05 17:00", "12345-01-01 09:00", "-0001-12-31 23:59",
                                      "0000-01-01 00:00"}));
  // Two labels need five characters for the year, 12345 and -0001, and go to the side store. Year
  // 0000 still fits in four digits, so the last bar does not count.
  EXPECT_EQ(cache.wide_labels.size(), 2u);
  EXPECT_EQ(dates_of(cache)[1], (Date{12345, 1, 1}));
  // The expected number is computed from the formatted label by the engine's own conversion, which
  // ties the column to that function even for a five-digit year.
  EXPECT_EQ(cache.datetime_i12[1], engine::intrabar::datetime_to_i64(
                                       ct::format_minute_label({{12345, 1, 1}, 9, 0, 0}).view()));
  // Year 0 leaves only month 01, day 01 and time 0000, which read as one number are 1010000.
  EXPECT_EQ(cache.datetime_i12[3], 101'0000);

  // Keeps the first two bars and drops both early ones. The wide label of -0001 must go with its
  // bar, leaving the one for 12345, which the next cut removes in turn.
  cache.replace_tail(2, {bars[0]});
  EXPECT_EQ(label_texts(cache), (std::vector<std::string>{"2024-11-05 17:00", "12345-01-01 09:00",
                                                          "2024-11-05 17:00"}));
  EXPECT_EQ(cache.wide_labels.size(), 1u);
  cache.replace_tail(1, {});
  EXPECT_TRUE(cache.wide_labels.empty());
}

TEST(Bars1mCacheTest, ReplaceTailEqualsBuildingFromTheFinalBars) {
  // Across the session cut-over, a closed weekday and a weekend.
  synthetic::Options options;
  options.first = {2024, 11, 1};
  options.last = {2024, 11, 11};
  const std::vector<OhlcBar> base = synthetic::minute_bars(options);
  // Only the seed changes, so the date range stays the same for both series.
  options.seed = 7;
  const std::vector<OhlcBar> other = synthetic::minute_bars(options);
  ASSERT_GT(base.size(), 5000u);

  const size_t n = base.size();
  // The edges are keeping nothing, one bar, all but one and all. n + 10 asks for more than there
  // is and must act like n.
  const std::vector<size_t> keeps = {0, 1, n / 2, n - 1, n, n + 10};
  // Tails: none, one bar, many bars starting inside the same trading day
  // (different prices from another seed) and the kept bars' own continuation.
  for (const size_t keep : keeps) {
    // The expected bars are cut with this clamped count, since stepping base.begin() by n + 10
    // would run past the end.
    const size_t k = std::min(keep, n);
    const std::vector<std::vector<OhlcBar>> tails = {
        {},
        {other[k % other.size()]},
        std::vector<OhlcBar>(other.begin() + static_cast<std::ptrdiff_t>(k / 2), other.end()),
        std::vector<OhlcBar>(base.begin() + static_cast<std::ptrdiff_t>(k), base.end()),
    };
    for (size_t t = 0; t < tails.size(); ++t) {
      SCOPED_TRACE("keep " + std::to_string(keep) + " tail " + std::to_string(t));
      // replace_tail changes the cache in place, so each tail starts from a fresh one.
      Bars1mCache cache = Bars1mCache::from_bars(base);
      cache.replace_tail(keep, tails[t]);

      std::vector<OhlcBar> final_bars(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(k));
      final_bars.insert(final_bars.end(), tails[t].begin(), tails[t].end());
      expect_same_cache(cache, Bars1mCache::from_bars(final_bars));
    }
  }
}

// A run on the cache's minutes trusts this mark instead of reading them all:
// it must be down wherever one minute does not rise above the one before,
// within a block of the build or across two, however the cache was made.
TEST(Bars1mCacheTest, MinutesAscendOnlyWhereEveryMinuteRises) {
  synthetic::Options options;
  options.first = {2024, 11, 4};
  options.last = {2024, 11, 8};
  const std::vector<OhlcBar> bars = synthetic::minute_bars(options);
  // Makes sure that index 2049 exists and that the bars span more than two blocks of 2048.
  ASSERT_GT(bars.size(), 4100u);
  EXPECT_TRUE(Bars1mCache::from_bars(bars).minutes_ascend);
  // With no bar or just one there is no pair that could break the order, so a built cache has the
  // mark up. A default-constructed cache keeps it down.
  EXPECT_TRUE(Bars1mCache::from_bars({}).minutes_ascend);
  EXPECT_TRUE(Bars1mCache::from_bars({bars[0]}).minutes_ascend);
  EXPECT_FALSE(Bars1mCache{}.minutes_ascend);

  // A minute repeated or one that falls back, at the first bar, inside the
  // build's first block of 2048 bars, at its edges and in the last bar.
  for (const size_t at : {size_t{1}, size_t{700}, size_t{2047}, size_t{2048}, size_t{2049},
                          bars.size() - 1}) {
    for (const bool repeat : {true, false}) {
      SCOPED_TRACE(std::to_string(at) + (repeat ? " repeated" : " falls"));
      std::vector<OhlcBar> odd = bars;
      // The falling case copies an earlier bar: at 700 it takes index 700 - 1 - 350 = 349. At 1
      // the index is 0, the bar directly before, so both variants repeat the minute there.
      odd[at].datetime = repeat ? odd[at - 1].datetime : bars[at - 1 - at / 2].datetime;
      const Bars1mCache cache = Bars1mCache::from_bars(odd);
      EXPECT_FALSE(cache.minutes_ascend);
      // Cut before the odd bar the rest rises again; a tail that goes back
      // in time makes the whole fall.
      Bars1mCache cut = cache;
      // The mark has to be worked out again after a cut; simply keeping it down would fail here,
      // as the kept bars all rise.
      cut.replace_tail(at, {});
      EXPECT_TRUE(cut.minutes_ascend);
      // Kept bars and one-bar tail each rise on their own, so the fault lies only at the joint.
      // The last kept minute must be compared with the first new one.
      Bars1mCache back = Bars1mCache::from_bars(bars);
      back.replace_tail(at, {odd[at]});
      EXPECT_FALSE(back.minutes_ascend);
    }
  }
}

// Caches of today's code kept as digests: whatever the inner form of the
// build becomes, every column stays the same.
TEST(Bars1mCacheTest, BuiltCachesKeepTheirDigests) {
  synthetic::Options weeks;
  weeks.first = {2024, 4, 22};  // Golden Week inside
  weeks.last = {2024, 5, 10};
  synthetic::Options year;
  year.first = {2023, 1, 1};
  year.last = {2023, 12, 31};
  year.seed = 7;
  struct Case {
    const char* name;
    std::vector<OhlcBar> bars;
    const char* digest;
  };
  // The weeks and year digests also depend on the synthetic generator, while the other two rest on
  // literal bars. If only the generated cases differ, look at the generator as well as the build.
  const Case cases[] = {
      {"empty", {}, "ae7b84231613a163"},
      {"weeks", synthetic::minute_bars(weeks), "e42a87894259467d"},
      {"year", synthetic::minute_bars(year), "c19d4bedd5e15ae2"},
      {"wide labels",
       {utc_bar({{2024, 11, 5}, 8, 0, 0}, "1"), utc_bar({{12345, 1, 1}, 0, 0, 0}, "2"),
        utc_bar({{-1, 12, 31}, 14, 59, 0}, "3"), utc_bar({{-1, 12, 31}, 15, 0, 0}, "4"),
        utc_bar({{2024, 11, 5}, 8, 1, 0}, "38000.5", 7)},
       "18c81ae72e063103"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(digest_of(Bars1mCache::from_bars(c.bars)), c.digest) << c.name;
  }
}

TEST(Bars1mCacheTest, CopiesAreIndependent) {
  const Bars1mCache original = Bars1mCache::from_bars(
      {utc_bar({{2024, 11, 5}, 8, 0, 0}, "38000"), utc_bar({{2024, 11, 5}, 8, 1, 0}, "38005")});
  Bars1mCache copy = original;
  // Replacing the second bar of the copy would show through in the first cache if the two shared
  // any column checked below.
  copy.replace_tail(1, {utc_bar({{2024, 11, 5}, 8, 2, 0}, "1")});
  EXPECT_EQ(original.size(), 2u);
  EXPECT_EQ(original.close[1], 38005.0);
  EXPECT_EQ(original.group_slots(5).size(), 2u);
  EXPECT_EQ(original.label(1), "2024-11-05 17:01");
  EXPECT_EQ(copy.close[1], 1.0);
}

TEST(MarketDataRowTest, BecomesABarWithVolumeZeroWhenItHasNone) {
  MarketDataRow row{"DE225D", std::nullopt, d("1"), d("2"), d("0.5"), d("1.50"), {{2024, 1, 5}, 0, 0, 0}};
  const OhlcBar bar = to_ohlc_bar(row);
  EXPECT_EQ(bar, (OhlcBar{{{2024, 1, 5}, 0, 0, 0}, d("1"), d("2"), d("0.5"), d("1.5"), 0}));
  // The comparison above treats 1.50 and 1.5 as equal, so only the text can show that the trailing
  // zero survived.
  EXPECT_EQ(dec::to_string(bar.close), "1.50");  // the scale travels with the price
  row.volume = 7;
  EXPECT_EQ(to_ohlc_bar(row).volume, 7);
}

TEST(MarketDataJsonTest, ReadsAndWritesBars) {
  // Prices may arrive as texts or as JSON numbers, but are written back as texts, which keeps the
  // scale of 38000.50. A negative price is accepted.
  const auto bar = platform::json::from_text<OhlcBar>(
      R"({"datetime":"2024-11-05T08:00:00","open":"38000.50","high":38010,"low":37990.5,)"
      R"("close":-1,"volume":12})");
  ASSERT_TRUE(bar) << bar.error().text();
  EXPECT_EQ(bar->datetime, (DateTime{{2024, 11, 5}, 8, 0, 0}));
  EXPECT_EQ(dec::to_string(bar->open), "38000.50");
  EXPECT_EQ(dec::to_string(bar->high), "38010");
  EXPECT_EQ(dec::to_string(bar->low), "37990.5");
  EXPECT_EQ(dec::to_string(bar->close), "-1");
  EXPECT_EQ(platform::json::to_text(*bar),
            R"({"datetime":"2024-11-05T08:00:00","open":"38000.50","high":"38010",)"
            R"("low":"37990.5","close":"-1","volume":12})");

  // A bar may also be an array with its values in field order. The half second is cut off, not
  // rounded, so 59.5 stays at 59.
  const auto with_fraction = platform::json::from_text<OhlcBar>(
      R"(["2024-11-05T08:00:59.5","1","1","1","1",0])");
  ASSERT_TRUE(with_fraction) << with_fraction.error().text();
  EXPECT_EQ(with_fraction->datetime, (DateTime{{2024, 11, 5}, 8, 0, 59}));
}

TEST(MarketDataJsonTest, RefusesBadPricesAndTimesWithThePath) {
  struct Case {
    std::string_view text;
    std::string_view path;
    std::string_view message;
  };
  // The path names the field that failed. An unreadable text or number is quoted as it was
  // written, 1e300 included, while a value of the wrong JSON type gets a type message instead.
  // Dates must exist and use the T separator, and hour 24 is refused.
  const Case cases[] = {
      {R"({"datetime":"2024-11-05T08:00:00","open":"abc","high":1,"low":1,"close":1,"volume":1})",
       "open", "数値として読めません: abc"},
      {R"({"datetime":"2024-11-05 08:00:00","open":1,"high":1,"low":1,"close":1,"volume":1})",
       "datetime", "日時として読めません: 2024-11-05 08:00:00"},
      {R"({"datetime":"2024-02-30T08:00:00","open":1,"high":1,"low":1,"close":1,"volume":1})",
       "datetime", "日時として読めません: 2024-02-30T08:00:00"},
      {R"({"datetime":"2024-11-05T24:00:00","open":1,"high":1,"low":1,"close":1,"volume":1})",
       "datetime", "日時として読めません: 2024-11-05T24:00:00"},
      {R"({"datetime":"2024-11-05T08:00:00","open":true,"high":1,"low":1,"close":1,"volume":1})",
       "open",
       "invalid type: boolean `true`, expected a Decimal type representing a fixed-point number"},
      {R"({"datetime":"2024-11-05T08:00:00","open":1e300,"high":1,"low":1,"close":1,"volume":1})",
       "open", "数値として読めません: 1e300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bar = platform::json::from_text<OhlcBar>(c.text);
    ASSERT_FALSE(bar);
    EXPECT_EQ(bar.error().path, c.path);
    EXPECT_EQ(bar.error().message, c.message);
  }
}

TEST(MarketDataJsonTest, ReadsSessionRows) {
  const auto row = platform::json::from_text<SessionBoundaryRow>(
      R"({"symbol":"DE225D","session_type":"day","start_datetime":"2024-01-04T23:45:00",)"
      R"("end_datetime":"2024-01-05T06:15:00","open_price":"33300","close_price":"33410.0"})");
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_EQ(row->session_type, "day");
  EXPECT_EQ(row->start_datetime, (DateTime{{2024, 1, 4}, 23, 45, 0}));
  EXPECT_EQ(row->end_datetime, (DateTime{{2024, 1, 5}, 6, 15, 0}));
  EXPECT_EQ(dec::to_string(row->close_price), "33410.0");
  // A row with only its symbol is refused, not filled with defaults.
  EXPECT_FALSE(platform::json::from_text<SessionBoundaryRow>(R"({"symbol":"DE225D"})"));
}

}  // namespace
}  // namespace zu225_vavivavu::models::market_data
