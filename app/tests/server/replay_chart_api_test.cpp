/*
 * Checks the replay chart answers for 1-second bars and for parent bar boundaries, partly through
 * the JSON router and partly by calling the functions behind it. Routed tests build an Api over a
 * temporary directory, put market data into its state and compare statuses and body text with
 * fixed strings. A test that sets the seconds source has to build the router again before it
 * posts. Direct tests pass bars in and compare the returned structures. Times are 14-digit
 * Japan-time integers, and windows are half open, [from, to).
 */
#include "server/replay_chart_api.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../local_state_fixture.hpp"
#include "market_data.hpp"
#include "server/api.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::server {
namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace b1s = zu225_vavivavu::engine::bars_1s;

/// `count` seconds from 2024-01-05 09:00:00 Japan time, `per_second` bars
/// each (the source does not refuse repeats), prices rising by 5 a second.
std::shared_ptr<const Bars1sSource> seconds_from_0900(int count, int per_second = 1) {
  std::vector<b1s::Bar1s> bars;
  // Counting in UTC seconds lets the time carry: bar 60 becomes 09:01:00, where adding 60 to the
  // 14-digit number would give the impossible 09:00:60.
  const int64_t start = *b1s::datetime_i14_to_utc_ts(20240105090000);
  for (int i = 0; i < count; ++i) {
    // Repeats share both time and price, since only i enters them: with per_second 2, second 3
    // yields two bars at 38015.
    for (int k = 0; k < per_second; ++k) {
      b1s::Bar1s b;
      b.datetime_i = b1s::utc_ts_to_datetime_i14(start + i);
      b.open = b.high = b.low = b.close = 38000 + 5 * i;
      bars.push_back(b);
    }
  }
  auto source = Bars1sSource::from_bars(std::move(bars));
  EXPECT_TRUE(source);
  return std::make_shared<const Bars1sSource>(std::move(*source));
}

// Member order matters: the state is made from the directory and the router from the state, and
// destruction runs the other way, so the directory goes last.
struct Api {
  local_db::testing::TempDir dir;
  LocalAppState state = local_state::testing::make_state(dir.path());
  Router router = api_router(state);

  // Dispatches in process and expects an answer that is ready at once. If a route answered later
  // instead, the check fails and an empty Response comes back, so the optional is not read while
  // empty.
  Response post(std::string_view path, std::string body) {
    Request req;
    req.method = Method::Post;
    req.target = req.path = std::string(path);
    req.headers.push_back({"content-type", "application/json"});
    req.body = std::move(body);
    Reply reply = router.dispatch(req);
    EXPECT_TRUE(reply.now.has_value());
    return reply.now ? std::move(*reply.now) : Response{};
  }
  Response feed(const std::string& body) { return post("/api/r2/replay/feed1s", body); }
  Response boundaries(const std::string& body) {
    return post("/api/r2/replay/parent-boundaries", body);
  }
};

// `more` is spliced in before the closing brace, so it has to start with a comma, as in
// ,"timeframe_minutes":5. The numbers are written unchecked, which lets a test send dates that do
// not exist.
std::string window(int64_t from, int64_t to, const std::string& more = "") {
  return R"({"from_i14":)" + std::to_string(from) + R"(,"to_i14":)" + std::to_string(to) + more +
         "}";
}

// The status tells the refusals apart: 503 without a source, 400 for a bad or unordered date, 413
// for too long a window, 422 for a body that cannot be read as the request. The first body holds
// an impossible date and still gets 503.
TEST(ReplayFeed1s, RefusalsInTheirOrder) {
  Api api;
  // No source: before any date check.
  const Response none = api.feed(window(20240230090000, 0));
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body,
            R"j({"error":"saved 1s source が未設定です (= server 起動時 bars_1s_path 未指定)"})j");

  api.state.bars_1s = seconds_from_0900(10);
  // Api built its router while bars_1s was unset, so a new one is made from the changed state.
  api.router = api_router(api.state);
  struct Case {
    const char* name;
    std::string body;
    uint16_t status;
    std::string answer;
  };
  // The source holds ten bars, so the 413 of the last case comes from the time span, 09:00:00 to
  // 10:00:01, and not from the number of bars.
  const std::vector<Case> cases = {
      {"30 February", window(20240230090000, 20240305090000), 400,
       R"({"error":"from_i14 が不正です: 20240230090000"})"},
      {"from 0", window(0, 20240105090000), 400, R"({"error":"from_i14 が不正です: 0"})"},
      {"to at hour 24", window(20240105090000, 20240105240000), 400,
       R"({"error":"to_i14 が不正です: 20240105240000"})"},
      {"equal times", window(20240105090000, 20240105090000), 400,
       R"j({"error":"from_i14 (20240105090000) は to_i14 (20240105090000) より前である必要があります (半開 [from, to))"})j"},
      {"3601 seconds", window(20240105090000, 20240105100001), 413,
       R"j({"error":"1s feed range too large (max 60min / 5000 bars)"})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = api.feed(c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  // The limit itself is allowed, and a window reaching far past the ten stored bars is no error.
  EXPECT_EQ(api.feed(window(20240105090000, 20240105100000)).status, 200) << "3600 seconds";

  // The array form: elements after to_i14 may be left off, but not those two.
  EXPECT_EQ(api.feed("[20240105090000, 20240105090005]").status, 200);
  // The message counts all ten fields of the request although two elements are enough, as the call
  // above shows.
  const Response short_array = api.feed("[20240105090000]");
  EXPECT_EQ(short_array.status, 422);
  EXPECT_NE(short_array.body.find("invalid length 1, expected struct R2Feed1sRequest with 10 elements"),
            std::string::npos)
      << short_array.body;
}

TEST(ReplayFeed1s, TheBarCountIsLimitedTo5000) {
  struct Case {
    int seconds;
    int per_second;
    uint16_t status;
  };
  // 2,500 seconds of two bars each make 5,000; one more second makes 5,002.
  for (const Case& c : std::vector<Case>{{2500, 2, 200}, {2501, 2, 413}}) {
    SCOPED_TRACE(c.seconds);
    Api api;
    api.state.bars_1s = seconds_from_0900(c.seconds, c.per_second);
    api.router = api_router(api.state);
    // The window is exactly 3600 seconds in both cases, the longest one allowed, so the bar count
    // alone decides between 200 and 413.
    const Response r = api.feed(window(20240105090000, 20240105100000));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // At the limit the whole set is returned, not a shortened one.
      EXPECT_NE(r.body.find(R"("returned":5000,)"), std::string::npos);
    }
  }
}

TEST(ReplayFeed1s, BarsWithoutLiveValues) {
  Api api;
  api.state.bars_1s = seconds_from_0900(3);
  api.router = api_router(api.state);
  // Three ways to ask for no live values: neither member given, a run start with timeframe 0, and
  // a timeframe without a run start. Each still gets its bars, with no indicator_live key at all.
  for (const std::string& more : {std::string(""), std::string(R"(,"timeframe_minutes":0,"run_start_i14":20240105090000)"),
                                 std::string(R"(,"timeframe_minutes":5)")}) {
    SCOPED_TRACE(more);
    // Three bars are stored, but the one at 09:00:02 lies on the excluded end, so two come back.
    const Response r = api.feed(window(20240105090000, 20240105090002, more));
    ASSERT_EQ(r.status, 200) << r.body;
    // A version-1 file: no volumes, so 0.
    EXPECT_TRUE(r.body.starts_with(
        R"({"bars":[{"datetime_i14":20240105090000,"datetime_jst":"2024-01-05 09:00:00","open":38000.0,"high":38000.0,"low":38000.0,"close":38000.0,"volume":0.0},)"))
        << r.body;
    EXPECT_NE(r.body.find(R"(],"returned":2,"truncated":false,"data_generation":")"),
              std::string::npos)
        << r.body;
    EXPECT_EQ(r.body.find("indicator_live"), std::string::npos);
  }
  // A window without stored bars.
  const Response empty = api.feed(window(20240105100000, 20240105100100));
  EXPECT_EQ(empty.status, 200);
  EXPECT_TRUE(empty.body.starts_with(R"({"bars":[],"returned":0,"truncated":false,)")) << empty.body;
}

// Two kinds of "nothing" are kept apart: a failure gives a block with `error` set and no lines or
// verify, while a missing run start gives no block. The calls share one request and change one
// input at a time.
TEST(ReplayFeed1s, TheLiveBlockReportsWhatItCannotGive) {
  // One trading day of synthetic bars, a 5-minute chart with an RSI filter.
  synthetic::Options o{.first = {2024, 1, 5}, .last = {2024, 1, 5}, .seed = 3};
  const std::vector<OhlcBar> minutes = synthetic::minute_bars(o);
  std::vector<b1s::Bar1s> seconds;
  for (const OhlcBar& b : synthetic::second_bars(o)) {
    b1s::Bar1s s;
    // Synthetic bars carry civil times and decimal prices, while Bar1s takes a 14-digit integer
    // and doubles, so each field is converted.
    s.datetime_i = b1s::utc_ts_to_datetime_i14(ct::to_unix_seconds(b.datetime));
    s.open = zu225_vavivavu::platform::decimal::to_f64_or_zero(b.open);
    s.high = zu225_vavivavu::platform::decimal::to_f64_or_zero(b.high);
    s.low = zu225_vavivavu::platform::decimal::to_f64_or_zero(b.low);
    s.close = zu225_vavivavu::platform::decimal::to_f64_or_zero(b.close);
    seconds.push_back(s);
  }
  auto source = Bars1sSource::from_bars(std::move(seconds));
  ASSERT_TRUE(source);
  R2Feed1sRequest req;
  req.from_i14 = 20240105100000;
  req.to_i14 = 20240105100010;
  req.timeframe_minutes = 5;
  req.run_start_i14 = 20240105090000;
  req.verify = true;
  std::vector<R2Feed1sBar> bars;
  // Stepping the 14-digit number directly works because 10:00:00 to 10:00:10 stays within one
  // minute. A window crossing a minute would need the conversion through UTC seconds.
  for (int64_t t = req.from_i14; t < req.to_i14; ++t) {
    R2Feed1sBar b;
    b.datetime_i14 = t;
    bars.push_back(b);
  }

  // Lined up with the bars: values and the verification block.
  const auto ok = build_feed1s_indicator_live(minutes, {}, *source, req, bars);
  ASSERT_TRUE(ok);
  // The message is evaluated only when the check fails, which is when `error` has a value to read.
  EXPECT_FALSE(ok->error) << *ok->error;
  ASSERT_TRUE(ok->verify);
  EXPECT_EQ(ok->verify->forming.size(), bars.size());
  EXPECT_EQ(ok->verify->bucket_start_i14.size(), bars.size());
  for (const R2LiveLineJson& line : ok->lines) EXPECT_EQ(line.values.size(), bars.size());

  // Bars the builder's seconds do not match.
  std::vector<R2Feed1sBar> shifted = bars;
  // Moving the last bar from 10:00:09 to 10:00:10 keeps the count at ten, so equal lengths are not
  // enough: the times themselves have to agree.
  shifted.back().datetime_i14 += 1;
  const auto misaligned = build_feed1s_indicator_live(minutes, {}, *source, req, shifted);
  ASSERT_TRUE(misaligned);
  EXPECT_EQ(misaligned->error, "ライブ値の並びが 1秒足と一致しません");
  EXPECT_TRUE(misaligned->lines.empty());
  EXPECT_FALSE(misaligned->verify);

  // A builder error: no 1-minute bars at all; verify is left out.
  const auto failed = build_feed1s_indicator_live({}, {}, *source, req, bars);
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->error);
  EXPECT_TRUE(failed->lines.empty());
  EXPECT_FALSE(failed->verify);

  // No run start: no block.
  req.run_start_i14.reset();
  EXPECT_FALSE(build_feed1s_indicator_live(minutes, {}, *source, req, bars));
}

TEST(ReplayAnswers, SharedTextsAndAnswers) {
  EXPECT_EQ(r2_feed1s_i14_to_jst_str(20240105090000), "2024-01-05 09:00:00");
  // The number has twelve digits because the year 0099 loses its leading zeros as an integer; the
  // text pads it back to four.
  EXPECT_EQ(r2_feed1s_i14_to_jst_str(990101000000), "0099-01-01 00:00:00");
  const Response nf = r2_replay_not_found_response();
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, R"({"error":"not_found","message":"Not Found"})");
  const Response bad = r2_bad_request("x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"x"})");
}

// Gives the UTC DateTime of a Japan-time number, the form extract_parent_boundaries takes for its
// window.
DateTime jst(int64_t i14) { return ct::from_unix_seconds(*b1s::datetime_i14_to_utc_ts(i14)); }

TEST(ParentBoundaries, EveryParentOverlappingTheWindow) {
  // Two sessions of 5-minute parents: 15:00, 15:05, 15:10 of the day
  // session, then 16:30, 16:35 of the night.
  std::vector<OhlcBar> parents;
  for (const int64_t t : {20240105150000, 20240105150500, 20240105151000, 20240105163000,
                          20240105163500}) {
    // flat_bar takes Japan wall-clock time, unlike the window arguments, hence
    // jst_from_unix_seconds here and from_unix_seconds in jst().
    parents.push_back(synthetic::flat_bar(ct::jst_from_unix_seconds(*b1s::datetime_i14_to_utc_ts(t)),
                                          38000));
  }
  struct Case {
    const char* name;
    int64_t from, to;
    std::vector<R2ParentBoundary> expected;
  };
  // The last parent starting at or before `from` comes first, then those starting before `to`. So
  // 17:00 to 18:00 still yields the 16:35 parent, whose reported end is 16:40. An end is the next
  // parent's start where there is one, even across the session break. `index` is the position in
  // the full series, not in the result.
  const std::vector<Case> cases = {
      {"from in the middle of a parent", 20240105150730, 20240105151000,
       {{20240105150500, 20240105151000, 1}}},
      {"from at a parent's start", 20240105150500, 20240105150501,
       {{20240105150500, 20240105151000, 1}}},
      {"a parent starting at to is left out", 20240105150000, 20240105151000,
       {{20240105150000, 20240105150500, 0}, {20240105150500, 20240105151000, 1}}},
      {"a session's last parent ends at the next session's first", 20240105151200,
       20240105163100,
       {{20240105151000, 20240105163000, 2}, {20240105163000, 20240105163500, 3}}},
      {"the series' last parent ends a timeframe later", 20240105170000, 20240105180000,
       {{20240105163500, 20240105164000, 4}}},
      {"before the first parent", 20240105140000, 20240105150000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = extract_parent_boundaries(parents, jst(c.from), jst(c.to), 5);
    ASSERT_EQ(got.size(), c.expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start_i14, c.expected[i].start_i14);
      EXPECT_EQ(got[i].end_i14, c.expected[i].end_i14);
      EXPECT_EQ(got[i].index, c.expected[i].index);
    }
  }
  EXPECT_TRUE(extract_parent_boundaries({}, jst(20240105150000), jst(20240105160000), 5).empty());

  // Daily bars end at the daily bar end of their trade date.
  struct Daily {
    int64_t start;
    int64_t end;
  };
  // With 1440 minutes a lone bar does not end a timeframe after its start, which would be 08:45
  // the next day. It ends on its trade date, at 16:30 for 1 November 2024 and at 17:00 for 5
  // November.
  for (const Daily& d : std::vector<Daily>{{20241101084500, 20241101163000},
                                           {20241105084500, 20241105170000}}) {
    const std::vector<OhlcBar> one = {
        synthetic::flat_bar(ct::jst_from_unix_seconds(*b1s::datetime_i14_to_utc_ts(d.start)), 38000)};
    // Adding 100 to the 14-digit number moves it by one minute, 08:45:00 to 08:46:00.
    const auto got = extract_parent_boundaries(one, jst(d.start), jst(d.start + 100), 1440);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].end_i14, d.end);
  }
}

TEST(ParentBoundaries, Endpoint) {
  Api api;
  // All three members are unusable, so the answer shows which check runs first: missing market
  // data, then the timeframe, before either date.
  const std::string bad_dates = R"({"from_i14":0,"to_i14":0,"timeframe_minutes":0})";
  // The guard comes first.
  EXPECT_EQ(api.boundaries(bad_dates).status, 503);

  // No new router is needed here: the one built with Api sees the swapped series.
  swap_market_data(api.state,
                   Bars1mCache::from_bars(synthetic::minute_bars(
                       {.first = {2024, 1, 5}, .last = {2024, 1, 5}, .seed = 1})),
                   {}, {});
  const Response tf0 = api.boundaries(bad_dates);
  EXPECT_EQ(tf0.status, 400);
  EXPECT_EQ(tf0.body, R"({"error":"timeframe_minutes は 1 以上である必要があります"})");
  EXPECT_EQ(api.boundaries(R"({"from_i14":20240105090000,"to_i14":20240105090000,"timeframe_minutes":5})")
                .status,
            400);
  // 09:02:30 falls inside the 09:00 parent, so the list opens with that parent's full span and not
  // with the window's start. The text stops before the index value, which depends on how many
  // parents precede it.
  const Response ok =
      api.boundaries(R"({"from_i14":20240105090230,"to_i14":20240105091000,"timeframe_minutes":5})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.body.starts_with(
      R"({"timeframe_minutes":5,"boundaries":[{"start_i14":20240105090000,"end_i14":20240105090500,"index":)"))
      << ok.body;
  // One minute: the 1-minute bars themselves.
  const Response minutes =
      api.boundaries("[20240105090000, 20240105090200, 1]");
  EXPECT_EQ(minutes.status, 200);
  EXPECT_NE(minutes.body.find(R"({"start_i14":20240105090100,"end_i14":20240105090200,)"),
            std::string::npos)
      << minutes.body;
  // Unlike the feed request, this one needs all its elements, so two dates without a timeframe are
  // refused.
  const Response short_array = api.boundaries("[20240105090000, 20240105090200]");
  EXPECT_EQ(short_array.status, 422);
  EXPECT_NE(short_array.body.find(
                "invalid length 2, expected struct R2ParentBoundariesRequest with 3 elements"),
            std::string::npos)
      << short_array.body;
}

}  // namespace
}  // namespace kovalin::server
