// The day-analysis answers of today's code kept as golden texts: the column
// catalogue, day searches, the feature list, the trading-day list and the
// filtered bars, each written as the route writes it, must stay
// byte-identical whatever the inner form of the answers becomes.
//
// Tag ids are random and the trading-day table's build time is the clock's:
// both are replaced by fixed tokens before comparing.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "../../../engine/tests/engine/backtest_v2/golden.hpp"
#include "day_fixture.hpp"
#include "local_db.hpp"
#include "local_db/chart_tag_targets.hpp"
#include "local_db/chart_tags.hpp"
#include "local_db/tag_assignments.hpp"
#include "server/db_lock.hpp"

namespace kovalin::server {
namespace {

namespace golden = zu225_vavivavu::engine::backtest_v2::golden;
using testing::DayState;

constexpr const char* kDayGoldenFile = "tests/server/golden/day_answers.txt.gz";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

/// Every "computed_at" value replaced by a fixed token.
std::string without_build_times(std::string text) {
  constexpr std::string_view kKey = R"("computed_at":")";
  for (size_t at = text.find(kKey); at != std::string::npos; at = text.find(kKey, at + 1)) {
    const size_t start = at + kKey.size();
    const size_t end = text.find('"', start);
    if (end == std::string::npos) break;
    text.replace(start, end - start, "<time>");
  }
  return text;
}

struct DayGoldenTags {
  /// The tag's id and the token that stands for it.
  std::vector<std::pair<std::string, std::string>> ids;

  void tag_day(DayState& d, const std::string& name, std::string date) {
    auto db = lock_db(*d.state.db);
    ASSERT_TRUE(db.has_value());
    auto tag = local_db::create_chart_tag((*db)->conn(), name, std::nullopt);
    ASSERT_TRUE(tag.has_value());
    local_db::ChartTagTarget t;
    t.kind = "day";
    t.trade_date = std::move(date);
    ASSERT_TRUE(local_db::assign_chart_tag((*db)->conn(), t, tag->id, std::nullopt).has_value());
    ids.emplace_back(tag->id, "<tag:" + name + ">");
  }
  std::string masked(std::string text) const {
    for (const auto& [id, token] : ids) replace_all(text, id, token);
    return text;
  }
};

std::string answer_text(const Response& r) { return std::to_string(r.status) + " " + r.body; }

std::string search_body(std::string_view query, std::string_view extra) {
  std::string b = R"({"query":)" + std::string(query);
  if (!extra.empty()) b += "," + std::string(extra);
  return b + "}";
}

constexpr std::string_view kEveryDay = R"({"version":2,"groups":[]})";
// Two groups: one any of three, one that a daily average cannot judge on
// the first days, so that each condition's verdicts and the funnel show.
constexpr std::string_view kTwoGroups =
    R"({"version":2,"groups":[)"
    R"({"at_least":1,"conditions":[{"lhs":{"column":"day_range"},"op":"gte","value":150},)"
    R"({"lhs":{"column":"gap_day"},"op":"gt","value":0},)"
    R"({"lhs":{"column":"day_close"},"op":"lt","value":1}]},)"
    R"({"at_least":1,"conditions":[{"lhs":{"column":"sma","params":{"period":3},"tf":1440},)"
    R"("op":"gte","value":0}]}]})";
// One group a daily average decides: days it misses and days it cannot judge.
constexpr std::string_view kAverageOnly =
    R"({"version":2,"groups":[{"at_least":1,"conditions":[)"
    R"({"lhs":{"column":"sma","params":{"period":3},"tf":1440},"op":"gte","value":38600}]}]})";

TEST(DayAnswersGolden, AnswersStayByteIdentical) {
  golden::Results results;
  DayGoldenTags tags;
  {
    DayState d;
    results.emplace_back("columns", answer_text(d.get("/api/chart/day-columns")));
    results.emplace_back("trading_days_empty",
                         answer_text(d.get("/api/market-data/trading-days")));
  }

  DayState d;
  d.load_days({2024, 3, 4}, {2024, 3, 15});
  tags.tag_day(d, "early", "2024-03-05");
  tags.tag_day(d, "mark", "2024-03-11");
  struct Search {
    std::string name;
    std::string_view query;
    std::string extra;
  };
  const std::vector<Search> searches = {
      {"search_every_day", kEveryDay, ""},
      {"search_limit", kEveryDay, R"("limit":3)"},
      {"search_histogram", kEveryDay,
       R"("histogram":{"lhs":{"column":"day_range"}},"top_percent":0,"from":"2024-03-05")"},
      {"search_histogram_bins", kEveryDay,
       R"("histogram":{"lhs":{"column":"day_high"},"rhs":{"column":"day_low"},"bins":4},)"
       R"("top_percent":37.5,"to":"2024-03-13")"},
      {"search_untagged_any", kEveryDay, R"("from":"2024-03-06","untagged_for":"any")"},
      {"search_mondays", kEveryDay, R"("weekdays":["Mon"],"offset":1)"},
      {"search_next_day", kEveryDay, R"("offset":1)"},
      {"search_previous_day", kEveryDay, R"("offset":-1,"limit":4)"},
      {"search_unknown_tag", kEveryDay, R"("untagged_for":"nope")"},
      {"search_two_groups", kTwoGroups, ""},
      {"search_two_groups_histogram", kTwoGroups, R"("histogram":{"lhs":{"column":"gap_day"}})"},
      {"search_average", kAverageOnly, ""},
      {"search_average_unavailable", kAverageOnly, R"("include_unavailable":true,"offset":1)"},
  };
  for (const Search& s : searches) {
    results.emplace_back(
        s.name, tags.masked(answer_text(d.post("/api/chart/day-search", search_body(s.query, s.extra)))));
  }
  results.emplace_back("features_range",
                       answer_text(d.get("/api/chart/day-features", "from=2024-03-07&to=2024-3-8")));
  results.emplace_back("trading_days",
                       without_build_times(answer_text(d.get("/api/market-data/trading-days"))));
  const char* const filtered[] = {
      R"({"timeframe_minutes":1,"filter":{"time":{"start":"22:00","end":"02:00"}},"limit":7})",
      R"({"timeframe_minutes":5,"filter":{"price":{"low":1}},"limit":4,"to":"2024-03-07"})",
      R"({"timeframe_minutes":1,"filter":{"price":{"low":1,"high":2}},"limit":10})",
      R"({"timeframe_minutes":1,"filter":{"time":{"start":"09:00","end":"10:00"},"unit":"day_all"},)"
      R"("limit":3,"from":"2024-03-06"})",
  };
  for (size_t i = 0; i < std::size(filtered); ++i) {
    results.emplace_back("filtered_bars_" + std::to_string(i),
                         answer_text(d.post("/api/chart/filtered-bars", filtered[i])));
  }

  d.set_visible("2024-03-06", true);
  results.emplace_back(
      "search_floor_previous_day",
      tags.masked(answer_text(d.post("/api/chart/day-search",
                                     search_body(kEveryDay, R"("offset":-1,"limit":2)")))));
  results.emplace_back("features_floor", answer_text(d.get("/api/chart/day-features", "to=2024-03-07")));
  results.emplace_back("trading_days_floor", without_build_times(answer_text(
                                                 d.get("/api/market-data/trading-days", "to=2024-03-08"))));
  golden::check(kDayGoldenFile, results);
}

}  // namespace
}  // namespace kovalin::server
