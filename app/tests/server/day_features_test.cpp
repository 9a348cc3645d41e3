/*
 * Checks the steps that turn loaded market data into a day-feature table and then into indicator
 * series. prepare_day_features is driven through a DayState: its refusals come in a fixed order
 * (data files, sessions, bars, then bars that do not fit the sessions), and its table is reused
 * while the data generation stays the same. The remaining tests call the helpers around it
 * directly: the visible floor, the parsing of from/to dates, the choice of bar source per
 * timeframe, and build_series, which fills a table or hands back a refusal.
 */
#include "server/day_features.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "day_fixture.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::server {
namespace {

namespace civil_time = zu225_vavivavu::platform::civil_time;
using testing::DayState;
namespace synthetic_bars = testing::synthetic_bars;
using zu225_vavivavu::models::trading_days::TradingDayStatus;
using zu225_vavivavu::platform::civil_time::Date;

// Runs the preparation, expects a 503 and gives the error body as text so that tests can compare
// it whole. When the preparation succeeds the failure is already recorded, and the early return
// keeps error() from being read on a result that holds a value.
std::string refusal(const LocalAppState& state) {
  auto ready = prepare_day_features(state);
  EXPECT_FALSE(ready.has_value());
  if (ready) return "";
  EXPECT_EQ(ready.error().status, 503);
  return json::to_text(ready.error().body);
}

// Start and end are taken as given, without an order check, so a test can build a day row that
// ends before it starts.
SessionBoundaryRow session(std::string type, DateTime start, DateTime end) {
  SessionBoundaryRow r;
  r.symbol = "DE225D_MINI";
  r.session_type = std::move(type);
  r.start_datetime = start;
  r.end_datetime = end;
  return r;
}

// An unclosed JSON prefix: the test appends the number of session rows, the usable day count and
// the closing brace.
constexpr std::string_view kNoSessions =
    R"({"error":"sessions_unavailable","message":"日中セッションの境界が読み込まれていません（session_boundaries.json を確認してください）","sessions":)";

TEST(PrepareDayFeatures, RefusesUnusableSessionsBeforeMissingBars) {
  DayState d;
  // Without this the data guard would answer first with data_unavailable, and the session check
  // would not be reached.
  d.set_ready();
  EXPECT_EQ(refusal(d.state), std::string(kNoSessions) + R"(0,"usable_day_sessions":0})");

  const DateTime a{{2024, 3, 4}, 0, 0, 0};
  const DateTime b{{2024, 3, 4}, 5, 0, 0};
  // Four rows, none usable: three are night sessions and the day row runs from 05:00 back to
  // 00:00. The answer therefore counts 4 sessions but 0 usable day sessions.
  SessionList rows = {session("night", a, b), session("night", a, b), session("night", a, b),
                      session("day", b, a)};
  // The bars are empty in both loads, so the session refusal must win here, and the missing bars
  // show up only once a usable day row exists.
  d.load({}, rows);
  EXPECT_EQ(refusal(d.state), std::string(kNoSessions) + R"(4,"usable_day_sessions":0})");

  // A day row whose start equals its end is usable.
  rows.back() = session("day", a, a);
  d.load({}, rows);
  EXPECT_EQ(refusal(d.state),
            R"({"error":"bars_unavailable","message":"1 分足が読み込まれていません（データファイルを確認してください）"})");
}

TEST(PrepareDayFeatures, RefusesTradingDaysWithoutDaySessionBars) {
  DayState d;
  auto bars = synthetic_bars::minute_bars({.first = {2024, 3, 4}, .last = {2024, 3, 8}, .seed = 3});
  // Must be computed before the bars are thinned out; afterwards the day sessions could no longer
  // be found in them.
  const SessionList sessions = data_loader::compute_session_boundaries(bars);
  // Keep the night minutes only: the sessions still name the day sessions.
  std::erase_if(bars, [](const OhlcBar& b) {
    // Bar times are in UTC, so nine hours are added and wrapped at 24: 00:30 UTC is hour 9 in
    // Japan and is erased, while 07:30 UTC is hour 16 and stays.
    const uint32_t jst_hour = (b.datetime.hour + 9) % 24;
    return jst_hour >= 8 && jst_hour < 16;
  });
  d.load(bars, sessions);
  // A separate cell gives the expected number of trading days without filling the state's own
  // cache, so the call under test still does its own build.
  const auto cell = day_features_cache::new_cell();
  const auto [features, built] =
      day_features_cache::ensure(cell, 0, "x", d.state.bars_1m->value->bars, sessions);
  const auto trading = std::ranges::count_if(
      *features, [](const auto& f) { return f.status == TradingDayStatus::Trading; });
  // With no trading day in the table the preparation would pass instead of refusing, as
  // TableWithoutTradingDayPasses shows, so the mismatch case needs at least one.
  ASSERT_GT(trading, 0);
  EXPECT_EQ(refusal(d.state),
            R"({"error":"bars_sessions_mismatch","message":"1 分足とセッション境界が噛み合っていません（データを確認してください）","trading_days":)" +
                std::to_string(trading) + "}");
}

// A fresh state lacks the data files, the sessions and the bars all at once; the guard's answer is
// the one that must come back.
TEST(PrepareDayFeatures, DataGuardComesFirst) {
  DayState d;
  auto ready = prepare_day_features(d.state);
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().status, 503);
  EXPECT_EQ(*ready.error().body.find("error")->as_string(), "data_unavailable");
}

TEST(PrepareDayFeatures, SecondCallOnUnchangedDataComesFromTheCache) {
  DayState d;
  d.load_days({2024, 3, 4}, {2024, 3, 8});
  auto first = prepare_day_features(d.state);
  auto second = prepare_day_features(d.state);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->generation, second->generation);
  EXPECT_TRUE(first->rebuilt);
  EXPECT_FALSE(second->rebuilt);
  EXPECT_EQ(first->features, second->features);
  EXPECT_EQ(first->bars->size(), d.state.bars_1m->value->size());
  // The sequence number handed out is that of the data that was read; nothing is swapped in
  // between, so it still equals the state's counter.
  EXPECT_EQ(first->seq, d.state.data_seq->load());

  // Dropping 8 March changes the data, so the generation must differ and the cached table must not
  // be served again.
  d.load_days({2024, 3, 4}, {2024, 3, 7});
  auto third = prepare_day_features(d.state);
  ASSERT_TRUE(third.has_value());
  EXPECT_NE(third->generation, first->generation);
  EXPECT_TRUE(third->rebuilt);
}

TEST(PrepareDayFeatures, TableWithoutTradingDayPasses) {
  DayState d;
  d.load_days({2024, 3, 4}, {2024, 3, 5});
  // The cache already holds a table without any trading day for this data.
  const DataSnapshot snap = read_data_snapshot(d.state);
  // The table is stored under the same sequence number and generation that the preparation works
  // out for this data. If the two differed, the empty table would be passed over and rebuilt true.
  const std::string generation = compute_data_generation(snap, nullptr);
  // The last argument replaces the normal builder with one that returns no days. An empty table
  // has no trading day to contradict the bars, so it must pass rather than be refused as a
  // mismatch.
  day_features_cache::ensure(
      d.state.day_features, snap.seq, generation, snap.bars_1m->bars, *snap.sessions,
      [](auto, auto, const auto&) { return std::vector<day_features_cache::DayFeatures>{}; });
  auto ready = prepare_day_features(d.state);
  ASSERT_TRUE(ready.has_value()) << json::to_text(ready.error().body);
  EXPECT_TRUE(ready->features->empty());
  EXPECT_FALSE(ready->rebuilt);
}

// A floor needs three things together: a visible start, its warmup flag set and a date that is not
// empty. The steps below take these up in turn, and the floor is present only when all hold.
TEST(DayFeaturesReady, FloorOnlyWhileTheCutIsInForce) {
  DayFeaturesReady r;
  EXPECT_EQ(r.floor(), std::nullopt);
  r.visible_start = VisibleStart{1, "2024-01-04", false};
  EXPECT_EQ(r.floor(), std::nullopt);
  r.visible_start->warmup = true;
  EXPECT_EQ(r.floor(), "2024-01-04");
  r.visible_start->date.clear();
  EXPECT_EQ(r.floor(), std::nullopt);
}

TEST(DayRange, ReadsAndRefusesDates) {
  using Opt = std::optional<std::string>;
  // An empty error marks a case that must parse; the want fields are compared only for those.
  struct Case {
    Opt from, to;
    Opt want_from, want_to;
    std::string error;
  };
  // from is checked before to, so "x" / "y" complains about from. A malformed date is quoted as it
  // was sent, but the order error quotes the padded form: 2024-3-2 appears as 2024-03-02. Equal
  // dates are accepted as a range of one day.
  const Case cases[] = {
      {"2024-1-5", "2024-01-05", "2024-01-05", "2024-01-05", ""},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
      {std::nullopt, "2024-12-31", std::nullopt, "2024-12-31", ""},
      {"x", "y", {}, {}, "from は YYYY-MM-DD 形式で指定してください: x"},
      {"2024-01-01", "y", {}, {}, "to は YYYY-MM-DD 形式で指定してください: y"},
      {"2024-02-30", {}, {}, {}, "from は YYYY-MM-DD 形式で指定してください: 2024-02-30"},
      {"2024/01/05", {}, {}, {}, "from は YYYY-MM-DD 形式で指定してください: 2024/01/05"},
      {"", std::nullopt, {}, {}, "from は YYYY-MM-DD 形式で指定してください: "},
      {"2024-03-02", "2024-03-01", {}, {}, "from が to より後です: 2024-03-02 〜 2024-03-01"},
      {"2024-3-2", "2024-3-1", {}, {}, "from が to より後です: 2024-03-02 〜 2024-03-01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.value_or("<none>") + " / " + c.to.value_or("<none>"));
    auto r = parse_day_range(c.from, c.to);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->from, c.want_from);
      EXPECT_EQ(r->to, c.want_to);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    }
  }
  EXPECT_EQ(normalize_ymd("2024-12-1"), "2024-12-01");
  // Missing zeros are filled in, but a three-digit month is refused, even though its value would
  // be 13 at most; 29 February depends on the leap year.
  EXPECT_EQ(normalize_ymd("2024-013-01"), std::nullopt);
  EXPECT_EQ(normalize_ymd("2023-02-29"), std::nullopt);
  EXPECT_EQ(normalize_ymd("2024-02-29"), "2024-02-29");
}

TEST(BuildSeries, AggregatesOnlyTimeframesNotCached) {
  namespace aggregator = zu225_vavivavu::engine::aggregator;
  const auto bars = synthetic_bars::minute_bars({.first = {2024, 3, 4}, .last = {2024, 3, 5}});
  TfMap caches;
  caches.emplace(5, aggregator::aggregate_bars(bars, 5));
  AggregatedSeries aggregated;
  // Three sources for three timeframes: 1 is the minute bars themselves, 5 comes from the cache,
  // and 7 is in neither, so it is aggregated into the last argument. The data() comparisons below
  // show that the results are views without copies, so bars, caches and aggregated must outlive
  // sources.
  const auto sources = series_sources(bars, caches, {1, 5, 7}, aggregated);
  ASSERT_EQ(aggregated.size(), 1u);
  EXPECT_EQ(aggregated[0].first, 7u);
  EXPECT_EQ(aggregated[0].second, aggregator::aggregate_bars(bars, 7));
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources.at(1).data(), bars.data());
  EXPECT_EQ(sources.at(1).size(), bars.size());
  EXPECT_EQ(sources.at(5).data(), caches.at(5).data());
  EXPECT_EQ(sources.at(7).data(), aggregated[0].second.data());

  AggregatedSeries none;
  EXPECT_EQ(series_sources(bars, caches, {1}, none).size(), 1u);
  EXPECT_TRUE(none.empty());
}

TEST(BuildSeries, FillsTheTableOrAnswersTheRefusal) {
  namespace day_series = zu225_vavivavu::models::day_series;
  namespace day_columns = zu225_vavivavu::models::day_columns;
  DayState d;
  d.load_days({2024, 3, 4}, {2024, 3, 15});
  auto ready = prepare_day_features(d.state);
  ASSERT_TRUE(ready.has_value());
  std::vector<day_features_cache::DayFeatures> trading;
  for (const auto& f : *ready->features) {
    if (f.status == TradingDayStatus::Trading) trading.push_back(f);
  }
  std::vector<DayFeatureRow> rows;
  // Each row's anchor is the end of its day session, as the answers pass it.
  std::vector<std::optional<DateTime>> anchors;
  // rows and anchors are filled in step, because the series are read by row index and entry i of
  // both must mean the same day.
  for (const auto& f : trading) {
    rows.push_back(f.to_row());
    anchors.push_back(f.day_end);
  }

  const SeriesKey sma{day_columns::Indicator::Sma, {{"period", 3}}, 7, day_series::ReadAt::DayClose};
  AggregatedSeries aggregated;
  SeriesTable table;
  const std::set<uint32_t> seven_minutes = {7};
  const std::set<SeriesKey> one = {sma};
  // An empty result means success; a refusal would come back as a Response. The filled table must
  // then hold one entry per row for the key, with a value on the last row.
  EXPECT_FALSE(build_series({.bars_1m = ready->bars->bars,
                             .tf_caches = *ready->tf_caches,
                             .rows = rows,
                             .anchors = anchors,
                             .needed = seven_minutes,
                             .keys = one},
                            aggregated, table)
                   .has_value());
  ASSERT_TRUE(table.series.contains(sma));
  EXPECT_EQ(table.series.at(sma)[0].size(), rows.size());
  EXPECT_TRUE(table.value(sma, 0, rows.size() - 1).has_value());

  std::set<SeriesKey> too_many;
  // Periods 2 to 29 make 28 different keys on the same timeframe, more than one request may ask
  // for, so the answer is a 400.
  for (uint32_t p = 2; p < 30; ++p) too_many.insert({day_columns::Indicator::Sma, {{"period", p}}, 1, day_series::ReadAt::DayClose});
  SeriesTable other;
  const std::set<uint32_t> minutes = {1};
  auto refused = build_series({.bars_1m = ready->bars->bars,
                               .tf_caches = *ready->tf_caches,
                               .rows = rows,
                               .anchors = anchors,
                               .needed = minutes,
                               .keys = too_many},
                              aggregated, other);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_TRUE(refused->body.find("error")->as_string() != nullptr);
}

}  // namespace
}  // namespace kovalin::server
