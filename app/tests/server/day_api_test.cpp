/*
 * Sends requests for the trading-day list and the day-feature list through the in-process router
 * and checks status, body and filtering. Every test builds its own DayState, so loaded bars and
 * the visible start do not carry over. Loading days fills the market data and the trading-day
 * table together, and the visible start can then be moved without a reload. Bad parameters must be
 * refused before missing data is noticed, while the trading-day list answers 200 even with nothing
 * loaded.
 */
#include "server/day_api.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "day_fixture.hpp"

namespace kovalin::server {
namespace {

using testing::DayState;
using testing::parsed;

constexpr std::string_view kNotBuilt =
    "取引日がまだ作られていません（相場データの読み込み待ち、または導出に失敗しました）";

// Nothing is loaded here, so the route must report an empty, unsynced table with a note instead of
// the 503 that the day-feature list gives.
TEST(TradingDays, AnswersFromTheDatabaseWithoutMarketData) {
  DayState d;
  const Response r = d.get("/api/market-data/trading-days");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"days":[],"sync_note":")" + std::string(kNotBuilt) +
                        R"(","synced":false,"table_rows":0})");
  EXPECT_EQ(r.header("content-type"), "application/json");
}

TEST(TradingDays, ListsTheSyncedTableFromTheVisibleStart) {
  DayState d;
  d.load_days({2023, 12, 27}, {2024, 1, 12});
  const json::Value all = parsed(d.get("/api/market-data/trading-days"));
  EXPECT_EQ(*all.find("synced")->as_bool(), true);
  EXPECT_TRUE(all.find("sync_note")->is_null());
  const auto& days = *all.find("days")->as_array();
  ASSERT_FALSE(days.empty());
  // Without bounds or a visible start nothing is filtered, so the table's row count and the listed
  // days must agree.
  EXPECT_EQ(*all.find("table_rows")->as_u64(), days.size());

  // The requested start of 1 December lies before the visible start, so the list is raised to 4
  // January.
  d.set_visible("2024-01-04", true);
  const json::Value cut = parsed(d.get("/api/market-data/trading-days", "from=2023-12-01"));
  const auto& listed = *cut.find("days")->as_array();
  ASSERT_FALSE(listed.empty());
  EXPECT_EQ(*listed.front().find("date")->as_string(), "2024-01-04");
  // A later `from` stays; `to` is never changed.
  const json::Value later = parsed(d.get("/api/market-data/trading-days", "from=2024-1-9&to=2024-01-10"));
  const auto& two = *later.find("days")->as_array();
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(*two.front().find("date")->as_string(), "2024-01-09");

  // The date is still stored but not in force, so the full list must come back.
  d.set_visible("2024-01-04", false);
  const json::Value uncut = parsed(d.get("/api/market-data/trading-days", "from=2023-12-01"));
  EXPECT_EQ(uncut.find("days")->as_array()->size(), days.size());
}

TEST(TradingDays, TableOfOtherSessionsIsNotSynced) {
  DayState d;
  d.load_days({2024, 1, 9}, {2024, 1, 12});
  // Other sessions installed without the table being rebuilt.
  {
    // Writing the shared value directly skips swap_market_data, which leaves the table rows of the
    // earlier load in place. The days are therefore still listed, only marked as not synced.
    std::unique_lock lock(d.state.sessions->lock);
    d.state.sessions->value = std::make_shared<const SessionList>();
  }
  const json::Value v = parsed(d.get("/api/market-data/trading-days"));
  EXPECT_EQ(*v.find("synced")->as_bool(), false);
  EXPECT_EQ(*v.find("sync_note")->as_string(),
            "取引日が現在の相場データから作られたものではありません（作り直しに失敗した可能性があります）");
  EXPECT_FALSE(v.find("days")->as_array()->empty());
}

TEST(TradingDays, RefusesBadBoundsButNotAnEmptyRange) {
  DayState d;
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // An empty body means that only the status is compared. With both bounds bad, the message names
  // from, which fixes the order of the checks.
  const Case cases[] = {
      {"to=abc", 400, R"({"error":"to は YYYY-MM-DD 形式で指定してください: abc"})"},
      {"from=2024-13-01&to=abc", 400,
       R"({"error":"from は YYYY-MM-DD 形式で指定してください: 2024-13-01"})"},
      {"from=", 400, R"({"error":"from は YYYY-MM-DD 形式で指定してください: "})"},
      {"from=2024-02-01&to=2024-01-01", 200, ""},
      {"from=2024-02-01&from=2024-02-02", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const Response r = d.get("/api/market-data/trading-days", c.query);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }
  EXPECT_TRUE(
      parsed(d.get("/api/market-data/trading-days", "from=2024-02-01&to=2024-01-01"))
          .find("days")->as_array()->empty());
  // A repeated parameter is refused in plain text, not JSON; ten characters are compared so that
  // anything after the media type is ignored.
  EXPECT_EQ(d.get("/api/market-data/trading-days", "from=2024-02-01&from=2024-02-02")
                .header("content-type")
                .substr(0, 10),
            "text/plain");
}

TEST(DayFeaturesList, RefusesDatesBeforeReadiness) {
  DayState d;
  const Response r = d.get("/api/chart/day-features", "from=2024-02-01&to=2024-01-01");
  // No data is loaded, so a 400 here and a 503 for the same route without dates show that the
  // dates are checked first.
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"from が to より後です: 2024-02-01 〜 2024-01-01"})");
  EXPECT_EQ(d.get("/api/chart/day-features").status, 503);
  EXPECT_EQ(d.get("/api/chart/day-features", "to=2024-1-1&to=2024-1-2").status, 400);
}

TEST(DayFeaturesList, ListsEveryStatusFromTheFloor) {
  DayState d;
  d.load_days({2023, 12, 27}, {2024, 1, 12});
  const json::Value whole = parsed(d.get("/api/chart/day-features"));
  const auto& all_rows = *whole.find("rows")->as_array();
  ASSERT_FALSE(all_rows.empty());
  EXPECT_EQ(*whole.find("total")->as_u64(), all_rows.size());
  EXPECT_EQ(*whole.find("returned")->as_u64(), all_rows.size());
  EXPECT_EQ(*whole.find("feature_version")->as_u64(), 13u);
  EXPECT_EQ(*whole.find("rebuilt")->as_bool(), true);
  EXPECT_FALSE(whole.find("data_generation")->as_string()->empty());
  EXPECT_EQ(all_rows.front().as_object()->size(), 89u);
  EXPECT_TRUE(std::ranges::any_of(all_rows, [](const json::Value& row) {
    return *row.find("status")->as_string() == "holiday";
  }));

  d.set_visible("2024-01-04", true);
  const Response cut = d.get("/api/chart/day-features", "from=2023-12-01&to=2024-01-08");
  ASSERT_EQ(cut.status, 200);
  EXPECT_TRUE(cut.body.starts_with(R"({"data_generation":")")) << cut.body.substr(0, 80);
  const json::Value v = parsed(cut);
  const auto& rows = *v.find("rows")->as_array();
  // 4, 5 and 8 January: the weekend has no record, the holiday of 8 January has.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(*rows.front().find("date")->as_string(), "2024-01-04");
  EXPECT_EQ(*rows.back().find("date")->as_string(), "2024-01-08");
  EXPECT_EQ(*rows.back().find("status")->as_string(), "holiday");
  EXPECT_EQ(*v.find("returned")->as_u64(), 3u);
  // Padded dates sort as text in calendar order, so >= works on the strings, and each true adds
  // one. The total counts rows from the floor on and ignores the requested end, unlike returned.
  size_t from_floor = 0;
  for (const auto& row : all_rows) from_floor += *row.find("date")->as_string() >= "2024-01-04";
  EXPECT_EQ(*v.find("total")->as_u64(), from_floor);
  // Moving the visible start changes neither the bars nor the generation, so the features come
  // from the earlier build.
  EXPECT_EQ(*v.find("rebuilt")->as_bool(), false);
  EXPECT_EQ(*v.find("data_generation")->as_string(), *whole.find("data_generation")->as_string());
}

}  // namespace
}  // namespace kovalin::server
