/*
 * Posts requests to the filtered-bars chart route over synthetic minute bars and checks its
 * refusals, the night window, paging and the empty page. The fixture loads the week of 4 to 8
 * March 2024 before each test, so no test sees another's data. Request bodies are put together as
 * JSON text by one helper, and answers are read back through the parsed JSON. One test loads other
 * bars and sessions halfway through, and its last checks depend on that second load.
 */
#include "server/filtered_bars.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "day_fixture.hpp"

namespace kovalin::server {
namespace {

using testing::DayState;
using testing::parsed;
namespace synthetic_bars = testing::synthetic_bars;

// The start is later than the end, so the window runs over midnight: 22:00 to 23:59, then 00:00 to
// 01:59, with 02:00 left out.
constexpr std::string_view kNight = R"({"time":{"start":"22:00","end":"02:00"}})";

// `filter` and `extra` are pasted in as raw JSON, so a case can send an unknown key or a malformed
// date; `extra` brings no leading comma.
std::string body(std::string_view filter, uint64_t tf, uint64_t limit,
                 const std::string& extra = "") {
  return R"({"timeframe_minutes":)" + std::to_string(tf) + R"(,"filter":)" + std::string(filter) +
         R"(,"limit":)" + std::to_string(limit) + (extra.empty() ? "" : "," + extra) + "}";
}

// Falls back to the whole body when there is no error member, so a failed comparison still shows
// what came.
std::string error_of(const Response& r) {
  const json::Value v = parsed(r);
  return v.find("error") ? *v.find("error")->as_string() : r.body;
}

struct FilteredBars : ::testing::Test {
  DayState d;
  void SetUp() override { d.load_days({2024, 3, 4}, {2024, 3, 8}); }
  Response post(const std::string& b) { return d.post("/api/chart/filtered-bars", b); }
};

TEST_F(FilteredBars, RefusalsInOrder) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The first case breaks two rules at once, limit 0 and timeframe 0, and expects the limit's
  // text: that pins which check comes first.
  const Case cases[] = {
      {body(kNight, 0, 0), "limit は 1 以上"},
      {body(kNight, 0, 5), "timeframe_minutes は 1 以上"},
      {body(kNight, 1, 5, R"("to":"2024-03-08","from":"2024-03-07")"), "to と from は どちらか 1 つだけ"},
      {body(kNight, 1, 5, R"("to":"2024-13-01")"), "to の形が違います: 2024-13-01"},
      {body(kNight, 1, 5, R"("from":"x")"), "from の形が違います: x"},
      {body(R"({"time":{"start":"09:00","end":"09:00"}})", 1, 5), "開始と終了が同じ"},
      {body("{}", 1, 5), "条件が空です（時間帯か価格帯を入れてください）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const Response r = post(c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(error_of(r), c.error);
  }
  // An unknown key, inside the filter or beside it, is a fault of shape and gets 422 instead of
  // 400.
  EXPECT_EQ(post(body(R"({"foo":1})", 1, 5)).status, 422);
  EXPECT_EQ(post(body(kNight, 1, 5, R"("extra":1)")).status, 422);
  const Response short_array = post(R"([1,{"time":{"start":"22:00","end":"02:00"}},null,null])");
  EXPECT_EQ(short_array.status, 422);
  EXPECT_NE(short_array.body.find("struct FilteredBarsRequest with 5 elements"), std::string::npos)
      << short_array.body;
}

TEST_F(FilteredBars, WindowAcrossMidnightAndPaging) {
  const json::Value v = parsed(post(body(kNight, 1, 12000)));
  const auto& bars = *v.find("bars")->as_array();
  ASSERT_FALSE(bars.empty());
  // 12000 bars were asked for; a page holds 5000 at most.
  EXPECT_LE(bars.size(), 5000u);
  bool saw_0159 = false;
  for (const auto& b : bars) {
    const std::string hm = b.find("datetime_jst")->as_string()->substr(11);
    EXPECT_TRUE(hm >= "22:00" || hm < "02:00") << hm;
    saw_0159 = saw_0159 || hm == "01:59";
  }
  EXPECT_TRUE(saw_0159);

  // Paging left from the newest page never repeats a bar.
  std::set<std::string> seen;
  std::string to;
  // Each page's left cursor becomes the next request's `to`. The cap of 20 ends the loop even if
  // `has_more_left` stays true.
  for (int page = 0; page < 20; ++page) {
    const json::Value p = parsed(post(body(kNight, 1, 100, to.empty() ? "" : R"("to":")" + to + "\"")));
    for (const auto& b : *p.find("bars")->as_array()) {
      EXPECT_TRUE(seen.insert(*b.find("datetime_jst")->as_string()).second);
    }
    if (!*p.find("has_more_left")->as_bool()) break;
    to = *p.find("cursor_left")->as_string();
  }
  EXPECT_GT(seen.size(), 100u);

  // "to" as a date includes the whole of that day.
  const json::Value upto = parsed(post(body(R"({"time":{"start":"23:00","end":"00:00"}})", 1, 5000,
                                            R"("to":"2024-03-07")")));
  EXPECT_EQ(*upto.find("bars")->as_array()->back().find("datetime_jst")->as_string(),
            "2024-03-07 23:59");
}

TEST_F(FilteredBars, EmptyPageAndDayUnits) {
  // No synthetic price lies between 1 and 2, so the page is empty yet still a 200 with both
  // cursors.
  const Response empty = post(body(R"({"price":{"low":1,"high":2}})", 5, 10));
  ASSERT_EQ(empty.status, 200) << empty.body;
  const json::Value v = parsed(empty);
  EXPECT_TRUE(v.find("bars")->as_array()->empty());
  EXPECT_EQ(*v.find("has_more_left")->as_bool(), false);
  EXPECT_EQ(*v.find("has_more_right")->as_bool(), false);
  ASSERT_TRUE(v.find("cursor_left")->is_string());
  EXPECT_GT(*v.find("cursor_left")->as_string(), *v.find("cursor_right")->as_string());

  // Every session row "night": a time-only filter needs no day features.
  auto bars = synthetic_bars::minute_bars({.first = {2024, 3, 4}, .last = {2024, 3, 5}, .seed = 3});
  SessionList sessions = data_loader::compute_session_boundaries(bars);
  for (auto& s : sessions) s.session_type = "night";
  d.load(bars, sessions);
  const Response time_only =
      post(body(R"({"time":{"start":"09:00","end":"10:00"},"unit":"day_all"})", 1, 10));
  EXPECT_EQ(time_only.status, 200);
  EXPECT_EQ(time_only.body,
            post(body(R"({"time":{"start":"09:00","end":"10:00"}})", 1, 10)).body);
  const Response band = post(body(R"({"price":{"low":1},"unit":"day_any"})", 1, 10));
  EXPECT_EQ(band.status, 503);
  EXPECT_EQ(*parsed(band).find("error")->as_string(), "sessions_unavailable");
}

}  // namespace
}  // namespace kovalin::server
