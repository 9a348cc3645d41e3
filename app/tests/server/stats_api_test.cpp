/*
 * Sends requests to `/api/stats/run` through the router of a loaded day state and checks the
 * answers, for candles and for waves, mostly down to the exact bytes. Tests that need a special
 * series load it under a timeframe of its own, so that a request for that timeframe reads it
 * instead of aggregated minutes. Expected values are worked out on their own from the loaded bars,
 * the Japan-time calendar and the tag rules. A few tests call the writing functions directly, for
 * input the loaded data does not offer.
 */
#include "server/stats_api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "await_reply.hpp"
#include "day_fixture.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace kovalin::server::stats_api {
namespace {

namespace civil_time = zu225_vavivavu::platform::civil_time;
namespace decimal = zu225_vavivavu::platform::decimal;
namespace market_calendar = zu225_vavivavu::models::market_calendar;
namespace synthetic_bars = testing::synthetic_bars;
using civil_time::DateTime;
using testing::DayState;
using testing::parsed;

/// 00:00 Japan time of a date, in UTC seconds.
int64_t jst_midnight(civil_time::Date date) {
  return civil_time::unix_seconds_from_jst(DateTime{date, 0, 0, 0});
}

// The high comes before the low here. The bar opens at its low and closes at its high, and the
// time is taken as UTC seconds, unlike `make_bar`, which is given Japan time.
OhlcBar bar_at(int64_t utc, int64_t high, int64_t low, int32_t volume = 1) {
  return {civil_time::from_unix_seconds(utc), decimal::from_int64(low),  decimal::from_int64(high),
          decimal::from_int64(low),           decimal::from_int64(high), volume};
}

/// The elements of the array under `key` in a compact body, counted by its
/// commas (the columns hold numbers and nulls only).
size_t column_length(const std::string& body, std::string_view key) {
  // The quotes, colon and bracket are part of the search, so `t` finds `"t":[` and not a longer
  // key that ends in t. A missing key counts as 0.
  const size_t open = body.find("\"" + std::string(key) + "\":[");
  if (open == std::string::npos) return 0;
  const size_t first = body.find('[', open) + 1;
  const size_t close = body.find(']', first);
  // An empty array has no commas either, so it has to be told apart here; otherwise it would count
  // as 1. `[1,2,3]` has two commas and gives 3.
  if (close == first) return 0;
  return static_cast<size_t>(std::count(body.begin() + static_cast<std::ptrdiff_t>(first),
                                        body.begin() + static_cast<std::ptrdiff_t>(close), ',')) +
         1;
}

// The key must be present and hold unsigned integers, since the lookups are dereferenced without a
// check.
std::vector<int64_t> ints_of(const json::Value& v, std::string_view key) {
  std::vector<int64_t> out;
  for (const auto& e : *v.find(key)->as_array()) out.push_back(static_cast<int64_t>(*e.as_u64()));
  return out;
}

// GoogleTest builds a new fixture for each test, so a test may load another series or set a
// visible start without touching the others.
struct StatsRun : ::testing::Test {
  DayState d;
  void SetUp() override { d.load_days({2024, 11, 5}, {2024, 11, 8}); }

  Response post(std::string body) {
    Request req;
    req.method = Method::Post;
    req.path = "/api/stats/run";
    req.target = req.path;
    // The JSON reader refuses other content types with 415, so the header is needed before any of
    // the body is judged.
    req.headers.push_back({"content-type", "application/json"});
    req.body = std::move(body);
    return await(d.router.dispatch(req));
  }
  // Expects a 200 and shows both bodies when it is something else; the answer is parsed either
  // way.
  json::Value ok(std::string body) {
    const Response r = post(body);
    EXPECT_EQ(r.status, 200) << body << " → " << r.body;
    return parsed(r);
  }
  // Read at the time of the call; the answers carry the same number as a quoted text.
  std::string generation() { return std::to_string(read_data_snapshot(d.state).seq); }
};

// The rows fix which complaint wins when several apply. Kind `x` with 4 minutes is told about the
// timeframe, not the kind, and a wave request lacking both the band length and the tick is told
// about the band length. The band length is accepted from 1 to 1000, so 0 and 1001 are the nearest
// refused values.
TEST_F(StatsRun, RefusalsInOrder) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {R"({"kind":"x","timeframe_minutes":4})", "選べない時間足です: 4分"},
      {R"({"kind":"candle","timeframe_minutes":180})", "選べない時間足です: 180分"},
      {R"({"kind":"candle","timeframe_minutes":1440})", "ローソク足の統計では日足は選べません"},
      {R"({"kind":"pb_wave","timeframe_minutes":5})", "HLバンド本数を入力してください"},
      {R"({"kind":"pb_wave","timeframe_minutes":5,"hl_length":20,"mintick":null})",
       "呼び値がありません"},
      {R"({"kind":"pb_wave","timeframe_minutes":5,"hl_length":0,"mintick":5})",
       "HLバンドの本数は 1 以上にしてください"},
      {R"({"kind":"pb_wave","timeframe_minutes":5,"hl_length":1001,"mintick":5})",
       "HLバンドの本数は 1000 以下にしてください"},
      {R"({"kind":"pb_wave","timeframe_minutes":5,"hl_length":20,"mintick":0})",
       "呼び値が正しくありません"},
      {R"({"kind":"bars","timeframe_minutes":5})", "対応していない統計の種類です: bars"},
      {R"({"kind":"candle","timeframe_minutes":5,"from":"2024-13-01"})",
       "開始日が読み取れません: 2024-13-01"},
      {R"({"kind":"candle","timeframe_minutes":5,"from":"2024-11-05","to":"11/06"})",
       "終了日が読み取れません: 11/06"},
      {R"({"kind":"candle","timeframe_minutes":5,"from":"2024-11-07","to":"2024-11-06"})",
       "開始日が終了日より後です"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response r = post(c.body);
    EXPECT_EQ(r.status, 400);
    // The whole body is compared, so a refusal carries the `error` text and nothing else.
    EXPECT_EQ(r.body, json::to_text(json::Value(json::Object{{"error", json::Value(c.error)}})));
  }

  // The body reader: a repeated key and a short array are refused, unknown
  // keys ignored, the whole array form read.
  EXPECT_EQ(post(R"({"kind":"candle","kind":"candle","timeframe_minutes":5})").status, 422);
  // Five elements where the struct has six: the array form does not fill in missing members at the
  // end, even when they could be null.
  const Response short_array = post(R"(["candle",5,null,null,null])");
  EXPECT_EQ(short_array.status, 422);
  EXPECT_NE(short_array.body.find("struct StatsRunRequest with 6 elements"), std::string::npos)
      << short_array.body;
  EXPECT_EQ(post(R"({"kind":"candle","timeframe_minutes":5,"extra":[1]})").status, 200);
  // Timeframe 1440 is refused for candles above but works for waves.
  EXPECT_EQ(post(R"(["pb_wave",1440,2,5,null,null])").status, 200);
}

TEST_F(StatsRun, CandleMembersInTheirOrder) {
  // The values after the time are open, high, low, close and volume. The times are a day-session
  // minute, the closing time 15:45 and a night minute, which the answer marks as `sess` 0, 2 and
  // 1.
  const OhlcBar bars[] = {
      synthetic_bars::make_bar({{2024, 11, 5}, 9, 0, 0}, 38000, 38010, 37990, 38005, 4),
      synthetic_bars::make_bar({{2024, 11, 5}, 15, 45, 0}, 38100, 38100, 38100, 38100, 90),
      synthetic_bars::make_bar({{2024, 11, 6}, 3, 0, 0}, 38200, 38225, 38195, 38220, 7),
  };
  // The three bars are placed under timeframe 5, so the request returns exactly these and not
  // five-minute bars built from the loaded minutes.
  d.load(synthetic_bars::minute_bars({.first = {2024, 11, 5}, .last = {2024, 11, 5}}), std::nullopt,
         TfMap{{5, std::vector<OhlcBar>(std::begin(bars), std::end(bars))}});
  const Response r = post(R"({"kind":"candle","timeframe_minutes":5})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Pins the member order and the number forms: prices keep a decimal part, as in 38000.0, and
  // volumes are integers. The first time, 1730764800, is 09:00 in Japan on 2024-11-05.
  EXPECT_EQ(r.body,
            R"({"kind":"candle","t":[1730764800,1730789100,1730829600],)"
            R"("o":[38000.0,38100.0,38200.0],"h":[38010.0,38100.0,38225.0],)"
            R"("l":[37990.0,38100.0,38195.0],"c":[38005.0,38100.0,38220.0],"v":[4,90,7],)"
            R"("tags":[0,0,0],"sess":[0,2,1],"data_first":1730764800,"data_last":1730829600,)"
            R"("data_generation":")" +
                generation() + R"(","calendar_years":{"first":2023,"last":2026}})");
}

// JSON has no NaN, so each such price must become null at its own position; leaving it out would
// shift the rest of the column against `t`.
TEST(WriteCandles, PriceWithoutDoubleIsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  CandleColumns c;
  c.t = {1, 2};
  c.o = {nan, 1.5};
  c.h = {2.0, nan};
  c.l = {1.0, 1.0};
  c.c = {1.5, 1.5};
  c.v = {0, 3};
  // The flags are written as plain decimal numbers, so 0x80 appears as 128.
  c.tags = {0x80, 0};
  c.sess = {3, 0};
  std::string out;
  // Empty bounds come out as null for both `data_first` and `data_last`, and the generation text
  // is put in quotes.
  write_candles(out, c, {}, "7");
  EXPECT_EQ(
      out,
      R"({"kind":"candle","t":[1,2],"o":[null,1.5],"h":[2.0,null],"l":[1.0,1.0],)"
      R"("c":[1.5,1.5],"v":[0,3],"tags":[128,0],"sess":[3,0],"data_first":null,)"
      R"("data_last":null,"data_generation":"7","calendar_years":{"first":2023,"last":2026}})");
}

TEST_F(StatsRun, CandlePeriodsAndSessionFlags) {
  // Taken by value, so the bars remain usable after the temporary snapshot is gone.
  const auto all = read_data_snapshot(d.state).bars_1m->bars;
  const json::Value whole = ok(R"({"kind":"candle","timeframe_minutes":1})");
  const std::vector<int64_t> t = ints_of(whole, "t");
  // At timeframe 1 every loaded bar is one row.
  ASSERT_EQ(t.size(), all.size());
  EXPECT_EQ(*whole.find("data_first")->as_u64(), static_cast<uint64_t>(t.front()));
  EXPECT_EQ(*whole.find("data_last")->as_u64(), static_cast<uint64_t>(t.back()));

  // Empty texts are no bounds.
  EXPECT_EQ(post(R"({"kind":"candle","timeframe_minutes":1,"from":"","to":""})").body,
            post(R"({"kind":"candle","timeframe_minutes":1})").body);

  // The closing minute of the day session and a night minute.
  const std::vector<int64_t> sess = ints_of(whole, "sess");
  // Looks up the row by its time and reads the same index in `sess`, as the columns run in
  // parallel. A time that is not in the answer fails the test and gives -1 instead of an index
  // past the end.
  auto sess_at = [&](DateTime jst) {
    const auto at = std::find(t.begin(), t.end(), civil_time::unix_seconds_from_jst(jst));
    EXPECT_NE(at, t.end());
    return at == t.end() ? -1 : sess[static_cast<size_t>(at - t.begin())];
  };
  EXPECT_EQ(sess_at({{2024, 11, 5}, 15, 45, 0}), 2);
  EXPECT_EQ(sess_at({{2024, 11, 6}, 3, 0, 0}), 1);
  EXPECT_EQ(sess_at({{2024, 11, 5}, 10, 0, 0}), 0);

  // One day covers that whole Japan-time day, both ends.
  const int64_t day_start = jst_midnight({2024, 11, 6});
  // The last second of the Japan day, 23:59:59.
  const int64_t day_end = jst_midnight({2024, 11, 7}) - 1;
  std::vector<int64_t> expected;
  for (int64_t s : t) {
    if (s >= day_start && s <= day_end) expected.push_back(s);
  }
  const json::Value day =
      ok(R"({"kind":"candle","timeframe_minutes":1,"from":"2024-11-06","to":"2024-11-06"})");
  EXPECT_EQ(ints_of(day, "t"), expected);
  // The last minute bar opens at 23:59:00, 59 seconds before `day_end`; this shows that the `to`
  // date includes its final minute.
  EXPECT_EQ(expected.back(), day_end - 59);
  EXPECT_EQ(ints_of(day, "tags").size(), expected.size());

  // A period without bars: empty columns, the whole series' bounds.
  const json::Value none = ok(R"({"kind":"candle","timeframe_minutes":5,"from":"2025-01-06"})");
  for (const char* key : {"t", "o", "h", "l", "c", "v", "tags", "sess"}) {
    EXPECT_TRUE(none.find(key)->as_array()->empty()) << key;
  }
  EXPECT_EQ(*none.find("data_first")->as_u64(), static_cast<uint64_t>(t.front()));
  // A five-minute bar carries its opening time, which lies up to four minutes before the last
  // minute it holds. If that minute were 05:59, the bar would be stamped 05:55.
  EXPECT_GE(*none.find("data_last")->as_u64(), static_cast<uint64_t>(t.back()) - 4 * 60);
}

TEST_F(StatsRun, VisibleCutHidesEarlierBars) {
  // Half a minute past 09:00 on purpose, so the cut falls inside a bar. The bar that opened at
  // 09:00 must be hidden, and the first visible one opens at 09:01, or at 09:05 with five-minute
  // bars.
  const int64_t cut = jst_midnight({2024, 11, 7}) + 9 * 3600 + 30;
  {
    // The value is shared state behind its own lock; the inner block releases it before the first
    // request goes out.
    std::unique_lock lock(d.state.visible_start->lock);
    d.state.visible_start->value = VisibleStart{cut, "2024-11-07", true};
  }
  // The second body asks for a start before the cut. It is answered with 200 and begins at the cut
  // instead of being refused.
  for (const char* body : {R"({"kind":"candle","timeframe_minutes":1})",
                           R"({"kind":"candle","timeframe_minutes":5,"from":"2024-11-05"})"}) {
    SCOPED_TRACE(body);
    const json::Value v = ok(body);
    const auto t = ints_of(v, "t");
    ASSERT_FALSE(t.empty());
    EXPECT_GE(t.front(), cut);
    EXPECT_LT(t.front(), cut + 5 * 60);
    // While bars are hidden, `data_first` reports the cut itself and not the opening time of the
    // first bar shown.
    EXPECT_EQ(*v.find("data_first")->as_u64(), static_cast<uint64_t>(cut));
  }
  const json::Value waves =
      ok(R"({"kind":"pb_wave","timeframe_minutes":1,"hl_length":5,"mintick":5})");
  EXPECT_EQ(*waves.find("data_first")->as_u64(), static_cast<uint64_t>(cut));
  for (const auto& row : *waves.find("rows")->as_array()) {
    EXPECT_GE(*row.find("origin_time")->as_u64(), static_cast<uint64_t>(cut));
  }
}

TEST_F(StatsRun, CandleLimitCountsThePeriod) {
  // 1,500,001 two-minute bars, the last one alone on its Japan day.
  const int64_t last = jst_midnight({2024, 11, 1});
  // One bar more than allowed, so the whole series is refused while the period without the last
  // bar holds exactly the limit.
  const size_t n = kCandleBarLimit + 1;
  std::vector<OhlcBar> many;
  many.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Counts back from `last` in steps of 120 seconds: the final index lands on midnight of
    // 2024-11-01, and the one before it on 23:58 of October 31.
    many.push_back(bar_at(last - static_cast<int64_t>(n - 1 - i) * 120, 38010, 38000));
  }
  const int64_t first = civil_time::to_unix_seconds(many.front().datetime);
  d.load(synthetic_bars::minute_bars({.first = {2024, 11, 5}, .last = {2024, 11, 5}}), std::nullopt,
         TfMap{{2, std::move(many)}});

  // The refusal still carries the bounds of the series, so a caller can see from what span to
  // choose a shorter period.
  const Response over = post(R"({"kind":"candle","timeframe_minutes":2})");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(
      over.body,
      R"({"code":"too_many_rows","data_first":)" + std::to_string(first) + R"(,"data_last":)" +
          std::to_string(last) +
          R"(,"error":"期間の中の足が上限の 1500000 本を超えます。期間を短くするか、長い時間足にしてください"})");

  // Ending on October 31 drops the one bar at midnight and leaves `kCandleBarLimit` bars, which
  // must pass: the limit is inclusive and counts the period, not the series.
  const Response full = post(R"({"kind":"candle","timeframe_minutes":2,"to":"2024-10-31"})");
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 200);
  // Commas are counted in the raw text, so an answer with 1,500,000 entries in each column need
  // not be built into a JSON tree.
  for (const char* key : {"t", "o", "sess"})
    EXPECT_EQ(column_length(full.body, key), kCandleBarLimit);
}

// The first wave has nothing before it to start from, so the members that describe its origin
// break, its entry and what followed are null.
TEST_F(StatsRun, FirstWaveHasNoOriginAndNoEntry) {
  const json::Value v =
      ok(R"({"kind":"pb_wave","timeframe_minutes":1,"hl_length":20,"mintick":5})");
  // The raw text is needed as well, because the check on the opening key order cannot be made on
  // the parsed value.
  const Response r = post(R"({"kind":"pb_wave","timeframe_minutes":1,"hl_length":20,"mintick":5})");
  EXPECT_TRUE(r.body.starts_with(R"({"calendar_years":{"first":2023,"last":2026},"data_first":)"))
      << r.body.substr(0, 100);
  EXPECT_EQ(*v.find("kind")->as_string(), "pb_wave");
  EXPECT_EQ(*v.find("data_generation")->as_string(), generation());
  const auto& rows = *v.find("rows")->as_array();
  // ASSERT, because `rows[2]` is read further down.
  ASSERT_GE(rows.size(), 3u);
  const json::Value& first = rows.front();
  EXPECT_EQ(*first.find("dir")->as_string(), "up");
  // Each key has to be present with a null value; a member that is left out fails as well.
  for (const char* key :
       {"origin_pb", "entry_break", "wave_move", "wave_bars", "post_move", "post_bars", "post_pct",
        "post_extreme", "exit_pnl", "peak_trend_at_entry", "bottom_trend_at_entry", "break_tags"}) {
    EXPECT_TRUE(first.find(key) != nullptr && first.find(key)->is_null()) << key;
  }
  // With no earlier wave, the origin time falls back to the first bar of the series.
  EXPECT_EQ(*first.find("origin_time")->as_u64(),
            static_cast<uint64_t>(civil_time::to_unix_seconds(
                read_data_snapshot(d.state).bars_1m->bars.front().datetime)));

  // Calendar flags of the entry break and of the end point.
  const market_calendar::CalendarRules rules;
  // The tags are worked out again from the end time in the answer, so the flags and the time they
  // belong to cannot drift apart.
  for (const auto& row : rows) {
    const auto end_time = static_cast<int64_t>(*row.find("end_pb")->find("time")->as_u64());
    EXPECT_EQ(*row.find("pb_tags")->as_u64(), rules.tag_at(end_time));
  }
  // A later wave has an entry break, so its `break_tags` follow the time of that break and not
  // that of the end point.
  const json::Value& later = rows[2];
  ASSERT_TRUE(later.find("entry_break")->is_object());
  EXPECT_EQ(*later.find("break_tags")->as_u64(),
            rules.tag_at(static_cast<int64_t>(*later.find("entry_break")->find("time")->as_u64())));
}

TEST_F(StatsRun, WaveAnswerIsTheTaggedRowsInKeyOrder) {
  // The reference: the answer as a tree of the rows, every object sorted.
  const auto& bars = read_data_snapshot(d.state).bars_1m->bars;
  // The same parameters as the request posted below, with no period set; if they differ, the two
  // sides describe different waves.
  StatsRunRequest req;
  req.kind = "pb_wave";
  req.timeframe_minutes = 1;
  req.hl_length = 20;
  req.mintick = 5.0;
  const auto rows = rows_for(bars, req, {});
  ASSERT_TRUE(rows.has_value());
  // Asks for more than ten rows, so that the comparison covers the separators between rows and
  // entries with and without a break.
  ASSERT_GT(rows->size(), 10u);
  const market_calendar::CalendarRules rules;
  json::Array list;
  for (const auto& row : *rows) {
    // The row turned to JSON lacks the two tag members, so they are added here. `break_tags` is
    // null when there was no entry break, while `pb_tags` is set for each row.
    json::Value v = json::to_value(row);
    v.as_object()->emplace(
        "break_tags", row.entry_break ? json::Value(uint64_t{rules.tag_at(row.entry_break->time)})
                                      : json::Value());
    v.as_object()->emplace("pb_tags", json::Value(uint64_t{rules.tag_at(row.end_pb.time)}));
    list.push_back(std::move(v));
  }
  json::Object o;
  o.emplace("calendar_years", json::to_value(calendar_years()));
  o.emplace("data_first", json::Value(civil_time::to_unix_seconds(bars.front().datetime)));
  o.emplace("data_generation", json::Value(generation()));
  o.emplace("data_last", json::Value(civil_time::to_unix_seconds(bars.back().datetime)));
  o.emplace("kind", json::Value("pb_wave"));
  o.emplace("rows", json::Value(std::move(list)));
  const Response r = post(R"({"kind":"pb_wave","timeframe_minutes":1,"hl_length":20,"mintick":5})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The bodies must agree byte for byte, including key order and number forms.
  EXPECT_EQ(r.body, json::to_text(json::Value(std::move(o))));
}

// A wave belongs to the period when both its origin and its end point lie inside it; one that
// reaches over midnight on either side is left out.
TEST_F(StatsRun, WavesOfThePeriod) {
  const int64_t start = jst_midnight({2024, 11, 6});
  const int64_t end = jst_midnight({2024, 11, 7}) - 1;
  const json::Value v = ok(
      R"({"kind":"pb_wave","timeframe_minutes":1,"hl_length":10,"mintick":5,"from":"2024-11-06","to":"2024-11-06"})");
  const auto& rows = *v.find("rows")->as_array();
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    EXPECT_GE(static_cast<int64_t>(*row.find("origin_time")->as_u64()), start);
    EXPECT_LE(static_cast<int64_t>(*row.find("end_pb")->find("time")->as_u64()), end);
  }
  // Bounds of the whole series, not of the period.
  const auto& bars = read_data_snapshot(d.state).bars_1m->bars;
  EXPECT_EQ(*v.find("data_first")->as_u64(),
            static_cast<uint64_t>(civil_time::to_unix_seconds(bars.front().datetime)));
}

TEST_F(StatsRun, BandNeverBrokenAndTooManyWaves) {
  // A flat series breaks no band; a zigzag breaks it on every bar.
  std::vector<OhlcBar> flat;
  std::vector<OhlcBar> zigzag;
  const int64_t t0 = jst_midnight({2024, 11, 5});
  // High and low are equal on each bar, so no price can leave the band.
  for (int64_t i = 0; i < 100; ++i) flat.push_back(bar_at(t0 + i * 60, 38000, 38000));
  // A hundred more than the limit, so the refusal does not hang on whether the first bars already
  // form a wave.
  const size_t n = kWaveRowLimit + 100;
  for (size_t i = 0; i < n; ++i) {
    // Even bars span 38000 to 38010 and odd ones 37995 to 38005. With a band of one bar, each odd
    // bar goes 5 below the low before it and each even bar 5 above the high before it.
    const bool odd = i % 2 == 1;
    zigzag.push_back(
        bar_at(t0 + static_cast<int64_t>(i) * 60, odd ? 38005 : 38010, odd ? 37995 : 38000));
  }
  const int64_t last = t0 + static_cast<int64_t>(n - 1) * 60;
  // The two series stand under timeframes 2 and 3, each asked for by one request below. The bounds
  // expected in the refusal are those of the zigzag, not of the minute bars.
  d.load(synthetic_bars::minute_bars({.first = {2024, 11, 5}, .last = {2024, 11, 5}}), std::nullopt,
         TfMap{{2, std::move(flat)}, {3, std::move(zigzag)}});

  // A band that is never broken gives an empty list with status 200.
  const json::Value none =
      ok(R"({"kind":"pb_wave","timeframe_minutes":2,"hl_length":3,"mintick":5})");
  EXPECT_TRUE(none.find("rows")->as_array()->empty());

  const Response over =
      post(R"({"kind":"pb_wave","timeframe_minutes":3,"hl_length":1,"mintick":5})");
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(
      over.body,
      R"({"code":"too_many_rows","data_first":)" + std::to_string(t0) + R"(,"data_last":)" +
          std::to_string(last) +
          R"(,"error":"期間の中の波動が上限の 100000 本を超えます。期間を短くするか、長い時間足にしてください"})");
}

// Calls the builder directly, since it shows the case of a series without bars. The first argument
// names what was counted and the limit is written without separators; the wave refusal above uses
// the same sentence with another word and 100000.
TEST(TooMany, EmptySeriesHasNullBounds) {
  const Response r = too_many("足", 3, {});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      r.body,
      R"({"code":"too_many_rows","data_first":null,"data_last":null,"error":"期間の中の足が上限の 3 本を超えます。期間を短くするか、長い時間足にしてください"})");
}

}  // namespace
}  // namespace kovalin::server::stats_api
