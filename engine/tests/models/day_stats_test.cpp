/*
 * Checks histogram, top_percentile and funnel against small hand-worked sets of days. The ranges
 * helper turns a list of values into a DayEvalContext, kRange names the day range as the value to
 * read, and group_of parses JSON conditions into the Group that funnel takes. Results are compared
 * field by field or, through text_of, as JSON text. The tests share no mutable state, so each one
 * stands by itself.
 */
#include "zu225_vavivavu/models/day_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::models::day_stats;
using zu225_vavivavu::models::day_features::DayFeatureRow;
using zu225_vavivavu::models::day_query::Condition;
using zu225_vavivavu::models::day_query::Operand;
using zu225_vavivavu::models::day_query::Unit;

// Goes through to_value and then to_text, so a comparison also fixes key order and number format:
// a double prints as 0.0 while a count prints as 1.
template <class T>
std::string text_of(const T& record) {
  return json::to_text(json::to_value(record));
}

// One day per value, with the value as its day range; an absent value
// leaves the day without one.
DayEvalContext ranges(const std::vector<std::optional<double>>& values) {
  DayEvalContext c;
  for (size_t i = 0; i < values.size(); ++i) {
    DayFeatureRow r;
    // Dates start at 2024-05-10; the longest list here has eleven values and ends at 2024-05-20,
    // so the text stays a real date.
    r.date = "2024-05-" + std::to_string(10 + i);
    r.day_range = values[i];
    c.rows.push_back(r);
  }
  return c;
}

// The last member is the unit and is empty here, so the raw range is read; the in_avg spec further
// down fills it with Unit::AvgRange.
const ValueSpec kRange{Operand{"day_range", 0, {}, std::nullopt, std::nullopt}, std::nullopt,
                       std::nullopt};

// A condition that fails to parse marks the test as failed but does not stop it, and the group is
// then one condition shorter.
Group group_of(const std::vector<std::string>& conditions) {
  Group g;
  g.at_least = 1;
  for (const std::string& text : conditions) {
    auto c = json::from_text<Condition>(text);
    EXPECT_TRUE(c.has_value()) << text;
    if (c) g.conditions.push_back(*c);
  }
  return g;
}

TEST(DayStatsHistogram, EqualWidthBinsFromMinToMax) {
  // The width is (10 - 0) / 4 = 2.5. The input is in falling order, while h.values is expected in
  // rising order.
  const Histogram h = histogram(kRange, ranges({10.0, 0.0}), 4);
  ASSERT_EQ(h.bins.size(), 4u);
  const double edges[] = {0, 2.5, 5, 7.5, 10};
  const uint64_t counts[] = {1, 0, 0, 1};
  for (size_t j = 0; j < 4; ++j) {
    EXPECT_EQ(h.bins[j], (Bin{edges[j], edges[j + 1], counts[j]})) << j;
  }
  EXPECT_EQ(text_of(h.bins[0]), R"({"count":1,"from":0.0,"to":2.5})");
  EXPECT_EQ(h.min, 0.0);
  EXPECT_EQ(h.max, 10.0);
  EXPECT_EQ(h.values, (std::vector<double>{0, 10}));
  EXPECT_EQ(h.count, 2u);

  // Every value lands in exactly one bin, the largest in the last.
  const Histogram spread = histogram(kRange, ranges({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 3);
  // The width is (10 - 1) / 3 = 3, giving the edges 1, 4, 7 and 10. A value on an inner edge
  // belongs to the bin above it; 10 has no bin above and stays in the last.
  ASSERT_EQ(spread.bins.size(), 3u);
  EXPECT_EQ(spread.bins[0].count, 3u);  // 1 .. 3; 4 lies on the lower edge of the next
  EXPECT_EQ(spread.bins[1].count, 3u);  // 4 .. 6
  EXPECT_EQ(spread.bins[2].count, 4u);  // 7 .. 10
}

TEST(DayStatsHistogram, OneBinForEqualValuesOrNoneRequested) {
  const Histogram equal = histogram(kRange, ranges({7.5, 7.5, 7.5, 7.5, 7.5}), 20);
  ASSERT_EQ(equal.bins.size(), 1u);
  // Equal values leave no width to divide, so the 20 requested bins become one whose two edges are
  // the same.
  EXPECT_EQ(equal.bins[0], (Bin{7.5, 7.5, 5}));

  const Histogram zero = histogram(kRange, ranges({1, 3, 2}), 0);
  ASSERT_EQ(zero.bins.size(), 1u);
  // A request for 0 bins still gives one, spanning 1 to 3 and holding all three values.
  EXPECT_EQ(zero.bins[0], (Bin{1, 3, 3}));

  const Histogram empty = histogram(kRange, ranges({std::nullopt, std::nullopt}), 20);
  EXPECT_TRUE(empty.bins.empty());
  EXPECT_TRUE(empty.values.empty());
  EXPECT_EQ(empty.min, std::nullopt);
  EXPECT_EQ(empty.max, std::nullopt);
  EXPECT_EQ(empty.unavailable, 2u);
}

TEST(DayStatsHistogram, CountsAddUpToTheRows) {
  DayEvalContext c = ranges({5, std::nullopt, 3, 8, std::nullopt, 1});
  // Three flags for six rows: rows without a flag are in scope. The flagged row holds 3, which
  // leaves 5, 8 and 1 as values and two absent ones.
  c.out_of_scope = {false, false, true};
  const Histogram h = histogram(kRange, c, 2);
  EXPECT_EQ(h.count, 3u);
  EXPECT_EQ(h.unavailable, 2u);
  EXPECT_EQ(h.out_of_scope, 1u);
  EXPECT_EQ(h.values, (std::vector<double>{1, 5, 8}));

  // Flags past the last row are not days.
  c.out_of_scope = {true, false, false, false, false, false, true, true, true};
  const Histogram longer = histogram(kRange, c, 2);
  // Four of the nine flags are set, but three of them lie past the sixth row, so the count is 1.
  EXPECT_EQ(longer.out_of_scope, 1u);
  EXPECT_EQ(longer.count + longer.unavailable + longer.out_of_scope, c.rows.size());

  // Units apply as in the search.
  DayEvalContext avg = ranges({300, 200});
  // The first day gives 300 / 150 = 2.0. The second has a range but no average to divide by, so it
  // counts as unavailable.
  avg.rows[0].avg_day_range20 = 150;
  const ValueSpec in_avg{kRange.lhs, std::nullopt, Unit::AvgRange};
  const Histogram normalised = histogram(in_avg, avg, 1);
  EXPECT_EQ(normalised.values, (std::vector<double>{2.0}));
  EXPECT_EQ(normalised.unavailable, 1u);
}

TEST(DayStatsHistogram, EveryDayOutOfScope) {
  DayEvalContext c = ranges({1, 2, 3});
  c.out_of_scope = {true, true, true};
  const Histogram h = histogram(kRange, c, 10);
  EXPECT_EQ(h.count, 0u);
  EXPECT_EQ(h.unavailable, 0u);
  EXPECT_EQ(h.out_of_scope, 3u);
  EXPECT_TRUE(h.bins.empty());
  EXPECT_EQ(top_percentile(kRange, c, 50), std::nullopt);

  const Group g = group_of({R"({"lhs":{"column":"day_range"},"op":"gt","value":0})",
                            R"({"lhs":{"column":"day_range"},"op":"lt","value":9})"});
  const std::vector<GroupFunnel> f = funnel(std::vector<Group>{g}, c);
  ASSERT_EQ(f.size(), 1u);
  // With no day to start from, the funnel still reports one step per condition, each with zero
  // counts.
  EXPECT_EQ(text_of(f[0]), R"({"start":0,"steps":[{"index":0,"remaining":0,"unavailable":0},)"
                           R"({"index":1,"remaining":0,"unavailable":0}]})");
}

TEST(DayStatsTopPercentile, PositionFromTheTop) {
  // The absent value is left out, so ten values are ranked. The expected results fit rank percent
  // * 10 / 100 from the top, and at least rank 1: 20 gives the second largest, 9, and 0 gives the
  // largest.
  const DayEvalContext c = ranges({4, 1, 10, 7, 2, 9, 3, 8, 6, 5, std::nullopt});
  struct Case {
    double percent;
    std::optional<double> value;
  };
  const std::vector<Case> cases = {
      {10, 10.0}, {20, 9.0},           {50, 6.0},          {0, 10.0},
      {100, 1.0}, {101, std::nullopt}, {-1, std::nullopt}, {std::nan(""), std::nullopt},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(top_percentile(kRange, c, t.percent), t.value) << t.percent;
  }
  // The median of an even count is the upper middle value.
  EXPECT_EQ(top_percentile(kRange, ranges({1, 2, 3, 4}), 50), 3.0);
  EXPECT_EQ(top_percentile(kRange, ranges({std::nullopt}), 50), std::nullopt);
}

TEST(DayStatsFunnel, EachConditionFiltersWhatIsLeft) {
  // Day ranges: absent on 3 days, at most 100 on 2, above 100 on 5; of those
  // five, two are above 300.
  DayEvalContext c =
      ranges({150, std::nullopt, 50, 400, std::nullopt, 200, 100, std::nullopt, 350, 250, 999});
  // The flag removes the day with 999, which would otherwise pass both conditions; 10 of the 11
  // days remain as the start.
  c.out_of_scope = {false, false, false, false, false, false, false, false, false, false, true};
  const Group chain = group_of({R"({"lhs":{"column":"day_range"},"op":"gt","value":100})",
                                R"({"lhs":{"column":"day_range"},"op":"gt","value":300})"});
  Group wide = chain;
  wide.at_least = 0;  // plays no part
  const Group empty;
  const std::vector<GroupFunnel> f = funnel(std::vector<Group>{chain, empty, wide}, c);
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0].start, 10u);
  ASSERT_EQ(f[0].steps.size(), 2u);
  // Of 10 days, 3 have no range and 2 (50 and 100) are not above 100, which leaves 5. Unavailable
  // days are dropped too, so the second step reports none.
  EXPECT_EQ(f[0].steps[0], (FunnelStep{0, f[0].start - 5, 3}));
  EXPECT_EQ(f[0].steps[1], (FunnelStep{1, 2, 0}));
  EXPECT_EQ(f[1], (GroupFunnel{{}, 10}));
  EXPECT_EQ(f[2], f[0]);

  // A later condition sees only the days the earlier ones kept: the lagged
  // read is unavailable on the first day only, which the first step dropped.
  const Group lagged = group_of({R"({"lhs":{"column":"day_range"},"op":"gt","value":100})",
                                 R"({"lhs":{"column":"day_range","lag":1},"op":"gt","value":-1})"});
  // The range 50 fails the first condition. The two days left read 50 and 150 as their lagged
  // values, both above -1.
  DayEvalContext first_drops = ranges({50, 150, 200});
  const std::vector<GroupFunnel> g = funnel(std::vector<Group>{lagged}, first_drops);
  EXPECT_EQ(g[0].steps[0], (FunnelStep{0, 2, 0}));
  EXPECT_EQ(g[0].steps[1], (FunnelStep{1, 2, 0}));
}

TEST(DayStatsJson, RecordsAreWrittenInKeyOrder) {
  EXPECT_EQ(text_of(FunnelStep{2, 5, 1}), R"({"index":2,"remaining":5,"unavailable":1})");
  // Steps come first in the initialiser but "start" comes first in the text: the keys are in
  // alphabetical order, not in member order.
  EXPECT_EQ(text_of(GroupFunnel{{FunnelStep{0, 3, 0}}, 4}),
            R"({"start":4,"steps":[{"index":0,"remaining":3,"unavailable":0}]})");
  const Histogram h = histogram(kRange, ranges({1, std::nullopt}), 1);
  EXPECT_EQ(text_of(h),
            R"({"bins":[{"count":1,"from":1.0,"to":1.0}],"count":1,"max":1.0,"min":1.0,)"
            R"("out_of_scope":0,"unavailable":1,"values":[1.0]})");
}

}  // namespace
