/*
 * Pins down the text snapshots built for tagged chart targets and the checks a target passes on
 * its way in. The snapshot tests share one series of three five-minute bars and turn each result
 * into plain text, so a target without a snapshot reads as "none". The later tests take a target
 * out of request JSON, refuse dates hidden by the visibility cut, and derive the time range of a
 * trading day. Such a range is what the "day" and "day_tf" snapshots need beside the bars.
 */
#include "server/tag_targets.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "day_fixture.hpp"
#include "server/day_features.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace kovalin::server {
namespace {

namespace decimal = zu225_vavivavu::platform::decimal;
using testing::DayState;

// Each price text must parse, because the result is dereferenced unchecked. The hour is unsigned,
// so it must be 9 or more: 10 becomes 1, while 8 would wrap round instead of reaching the previous
// day.
OhlcBar bar(uint32_t hour, uint32_t minute, const char* o, const char* h, const char* l,
            const char* c) {
  OhlcBar b;
  // Japan time 2024-03-08 hh:mm in UTC.
  b.datetime = DateTime{{2024, 3, 8}, hour - 9, minute, 0};
  b.open = *decimal::parse(o);
  b.high = *decimal::parse(h);
  b.low = *decimal::parse(l);
  b.close = *decimal::parse(c);
  return b;
}

// The first bar is written with trailing zeros on purpose of comparison: "38000.00" and "38012.50"
// have to come out of the snapshot as "38000" and "38012.5".
std::vector<OhlcBar> three_bars() {
  return {bar(10, 0, "38000.00", "38015", "37990", "38012.50"),
          bar(10, 5, "38012.5", "38020", "38005", "38010"),
          bar(10, 10, "38010", "38030", "38000", "38025")};
}

local_db::ChartTagTarget target(std::string kind, std::optional<int64_t> tf,
                                std::optional<int64_t> start, std::optional<int64_t> end) {
  local_db::ChartTagTarget t;
  t.kind = std::move(kind);
  t.trade_date = "2024-03-08";
  t.timeframe = tf;
  t.start_i12 = start;
  t.end_i12 = end;
  return t;
}

std::string snapshot_text(const local_db::ChartTagTarget& t,
                          std::optional<DayRangeI12> range = std::nullopt) {
  auto s = build_target_snapshot(three_bars(), t, range);
  return s.value_or("none");
}

TEST(TargetSnapshot, BarAndRangeOfFiveMinuteBars) {
  EXPECT_EQ(snapshot_text(target("bar", 5, 202403081000, 202403081000)),
            R"({"at":202403081000,"bar":{"c":"38012.5","h":"38015","l":"37990","o":"38000"},"kind":"bar","timeframe":5})");
  // There is no bar at 10:02, and the nearest one is not taken instead.
  EXPECT_EQ(snapshot_text(target("bar", 5, 202403081002, 202403081002)), "none");
  EXPECT_EQ(snapshot_text(target("bar", 5, std::nullopt, std::nullopt)), "none");

  const std::string range = snapshot_text(target("range", 5, 202403081000, 202403081010));
  EXPECT_EQ(range,
            R"({"count":3,"first":{"c":"38012.5","h":"38015","l":"37990","o":"38000"},"from":202403081000,"hash":"036274cddf10115d94ebb311ba159d5495d23d563206e19b8c85a973a157ac5e","kind":"range","last":{"c":"38025","h":"38030","l":"38000","o":"38010"},"timeframe":5,"to":202403081010})");
  // Both ends of a range must be the times of bars. 10:02 fails as a start and 10:08 as an end,
  // although bars lie between them and the other end.
  EXPECT_EQ(snapshot_text(target("range", 5, 202403081002, 202403081010)), "none");
  EXPECT_EQ(snapshot_text(target("range", 5, 202403081000, 202403081008)), "none");
  // Equal ends make a range of one bar. The match is at position 1 because "count" is the first
  // key after the opening brace.
  EXPECT_EQ(snapshot_text(target("range", 5, 202403081005, 202403081005)).find("\"count\":1"), 1u);
  EXPECT_EQ(snapshot_text(target("range", 5, 202403081000, std::nullopt)), "none");
  EXPECT_EQ(snapshot_text(target("week", 5, 202403081000, 202403081000)), "none");
  EXPECT_EQ(snapshot_text(target("Bar", 5, 202403081000, 202403081000)), "none");
}

// The hash equals that of the 10:00 to 10:10 range above, since both cover the same three bars;
// kind, "from" and trade date do not enter into it.
constexpr std::string_view kGoldenDay =
    R"({"count":3,"first":{"c":"38012.5","h":"38015","l":"37990","o":"38000"},"from":202403080900,"hash":"036274cddf10115d94ebb311ba159d5495d23d563206e19b8c85a973a157ac5e","kind":"day","last":{"c":"38025","h":"38030","l":"38000","o":"38010"},"source_timeframe":1,"timeframe":null,"to":202403081010,"trade_date":"2024-03-08"})";
constexpr std::string_view kGoldenDayTf =
    R"({"count":2,"first":{"c":"38010","h":"38020","l":"38005","o":"38012.5"},"from":202403081005,"hash":"31df46d98c51ceee2d73ca06c87e4b62ce362b8af7f198ffac64b610733c83b2","kind":"day_tf","last":{"c":"38025","h":"38030","l":"38000","o":"38010"},"source_timeframe":5,"timeframe":5,"to":202403081010,"trade_date":"2024-03-08"})";

TEST(TargetSnapshot, DayNeedsItsWholeRangeInTheSeries) {
  const auto day = target("day", std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(snapshot_text(day), "none");
  // The start need not be a bar: the range opens at 09:00 and the first bar is at 10:00, yet the
  // snapshot is made and keeps 09:00 as "from". The end must be reached by the last bar, here
  // 10:10.
  const std::string whole = snapshot_text(day, DayRangeI12{202403080900, 202403081010});
  EXPECT_NE(whole.find(R"("count":3,)"), std::string::npos) << whole;
  EXPECT_NE(whole.find(R"("source_timeframe":1,)"), std::string::npos) << whole;
  EXPECT_NE(whole.find(R"("timeframe":null,"to":202403081010,"trade_date":"2024-03-08"})"),
            std::string::npos)
      << whole;
  EXPECT_TRUE(whole.starts_with(R"({"count":3,"first":)"));
  EXPECT_EQ(whole, kGoldenDay);
  // The day goes on after the last bar: not all of it is there.
  EXPECT_EQ(snapshot_text(day, DayRangeI12{202403080900, 202403081500}), "none");
  EXPECT_EQ(snapshot_text(day, DayRangeI12{202403080900, 202403080950}), "none");
  const auto day_tf = target("day_tf", 5, std::nullopt, std::nullopt);
  const std::string tf = snapshot_text(day_tf, DayRangeI12{202403081005, 202403081010});
  EXPECT_NE(tf.find(R"("count":2,)"), std::string::npos) << tf;
  EXPECT_NE(tf.find(R"("kind":"day_tf","last")"), std::string::npos) << tf;
  EXPECT_NE(tf.find(R"("source_timeframe":5,"timeframe":5,)"), std::string::npos) << tf;
  EXPECT_EQ(tf, kGoldenDayTf);
}

TEST(TagTarget, ReadsTheTargetMember) {
  auto read = [](std::string_view text) {
    return parse_tag_target(*json::parse(text));
  };
  EXPECT_EQ(read("{}").error().body, R"({"error":"target が要ります"})");
  EXPECT_EQ(read("[]").error().body, R"({"error":"target が要ります"})");
  // A null target counts as present but misshapen, so it gets the second message and not the one
  // for a missing member. The kind and the trade date are both required.
  for (const char* bad : {R"({"target":null})", R"({"target":5})",
                          R"({"target":{"kind":"day"}})", R"({"target":{"trade_date":"2024-03-08"}})"}) {
    auto r = read(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().status, 400);
    EXPECT_TRUE(r.error().body.starts_with(R"({"error":"target の形が違います: )")) << r.error().body;
  }
  // Null and absent optional members both read as nullopt, and an unknown member is ignored.
  auto ok = read(
      R"({"target":{"kind":"bar","trade_date":"2024-03-08","timeframe":null,"start_i12":202403081000,"end_i12":null,"extra":1}})");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->timeframe, std::nullopt);
  EXPECT_EQ(ok->start_i12, 202403081000);
  EXPECT_EQ(ok->end_i12, std::nullopt);
}

TEST(TagTarget, HiddenDatesOnlyWhileTheCutIsInForce) {
  DayState d;
  EXPECT_FALSE(reject_hidden_tag_date(d.state, "2000-01-01").has_value());
  d.set_visible("2024-01-04", false);
  EXPECT_FALSE(reject_hidden_tag_date(d.state, "2024-01-03").has_value());
  d.set_visible("2024-01-04", true);
  auto refused = reject_hidden_tag_date(d.state, "2024-01-03");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, R"({"error":"2024-01-04 より前の日は対象外です"})");
  EXPECT_FALSE(reject_hidden_tag_date(d.state, "2024-01-04").has_value());
  EXPECT_FALSE(reject_hidden_tag_date(d.state, "2024-01-05").has_value());
  // A month alone is refused too, in line with text order: "2024-01" is a prefix of "2024-01-04"
  // and sorts before it.
  EXPECT_TRUE(reject_hidden_tag_date(d.state, "2024-01").has_value());
}

TEST(TagTarget, DayRangesSpanTheSessionsOfEachDay) {
  DayState d;
  d.load_days({2024, 3, 4}, {2024, 3, 6});
  auto ready = prepare_day_features(d.state);
  ASSERT_TRUE(ready.has_value());
  const auto ranges = day_ranges_by_date(*ready->features);
  ASSERT_TRUE(ranges.contains("2024-03-05"));
  // The night session opened on 4 March at 16:30; the day session closed at 15:15.
  EXPECT_EQ(ranges.at("2024-03-05"), (DayRangeI12{202403041630, 202403051515}));
}

}  // namespace
}  // namespace kovalin::server
