/*
 * Checks the comparison of two trade lists, the backtest's (V2) and the tick replay's (R4), built
 * by hand so that one difference at a time decides the outcome. Trades are first paired one to one
 * by an entry key of direction, price and entry time. The exits of a pair are then judged by
 * minute, price and reason, giving either an accepted counter or a descriptive line. The same
 * lists go through both comparisons, which agree on the verdict of a pair but differ in their text
 * and in how they report an unpaired R4 trade. The summaries condense those results.
 */
#include "zu225_vavivavu/r2/audit/trade_diff.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace zu225_vavivavu::r2::audit::trade_diff;

// Date and time packed as decimal digits, here 2024-06-03 09:05:00. Both builders default to it,
// so two trades share an entry time unless a case changes one side.
constexpr int64_t kEntryI14 = 20240603090500;

// The R4 exit time carries seconds, whereas the V2 one is text that ends at the minute. Cases that
// vary the seconds can therefore do so only on this side.
R4Trade r4_trade(double entry_price, int64_t exit_i14, double exit_price, std::string reason,
                 R2Direction direction = R2Direction::Long, int64_t entry_i14 = kEntryI14) {
  R4Trade t;
  t.direction = direction;
  t.entry_price = entry_price;
  t.entry_datetime_i14 = entry_i14;
  t.exit_price = exit_price;
  t.exit_datetime_i14 = exit_i14;
  t.exit_reason = std::move(reason);
  return t;
}

// The entry time is optional here because a V2 trade may lack one; passing std::nullopt builds
// that case, while leaving the argument out gives the shared default.
TradeDetail v2_trade(double entry_price, std::string exit_datetime, double exit_price,
                     std::string reason, std::string direction = "long",
                     std::optional<int64_t> entry_i14 = kEntryI14) {
  TradeDetail t;
  t.direction = std::move(direction);
  t.entry_price = entry_price;
  t.entry_datetime_i14 = entry_i14;
  t.exit_price = exit_price;
  t.exit_datetime = std::move(exit_datetime);
  t.exit_reason = std::move(reason);
  return t;
}

// These reasons decide whether a differing exit reason can be excused: a reverse_signal on one
// side is accepted only against one of the first five on the other.
TEST(TradeDiffTest, CheckerExits) {
  for (const char* r : {"target", "trailing", "stop_loss", "hlband_reverse", "signal_bar_stop"}) {
    EXPECT_TRUE(is_checker_exit(r)) << r;
  }
  // "Target" shows that the match is case-sensitive, and the empty string that a missing reason
  // does not count.
  for (const char* r : {"reverse_signal", "time_expire", "data_end", "session_end", "Target", ""}) {
    EXPECT_FALSE(is_checker_exit(r)) << r;
  }
}

TEST(TradeDiffTest, PriceThousandthsRoundsHalfAwayAndSaturates) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double price;
    int64_t expected;
  };
  // The scaled value is rounded to a whole number: 38250.0006 becomes 38250000.6 and then
  // 38250001, while 38250.0004 falls back to 38250000. The two halves, 0.0005 and -0.0005, go to 1
  // and -1. NaN gives 0, and values too large for int64_t stop at its limits, since casting them
  // directly would be undefined behaviour.
  const Case cases[] = {
      {38250.0004, 38250000},
      {38250.0006, 38250001},
      {0.0005, 1},
      {-0.0005, -1},
      {-38250.4, -38250400},
      {std::nan(""), 0},
      {inf, std::numeric_limits<int64_t>::max()},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-inf, std::numeric_limits<int64_t>::min()},
  };
  for (const Case& c : cases) EXPECT_EQ(price_thousandths(c.price), c.expected) << c.price;
}

// One pair of one key under both comparisons: the same verdict from either
// side, with the description each side writes.
TEST(TradeDiffTest, PairVerdicts) {
  struct Case {
    const char* name;
    TradeDetail v2;
    R4Trade r4;
    // At most one of these is 1 in a row. When all three are 0 the pair is not accepted, and
    // line_prefix names the line it must produce.
    uint64_t exact, gap_open, reason_coincidence;
    const char* line_prefix;  // nullptr: no line
  };
  // Minute is decisive first: 10:05:59 against 10:06 is EXIT_MINUTE although price and reason
  // agree. Within one minute, a differing price with the same reason is gap_open, and a differing
  // reason with the same price is a coincidence or EXIT_REASON. If both differ the result is
  // EXIT_BOTH, even for a reverse_signal against a target. The price tolerance lies between the
  // 0.0000005 that passes as exact and the 0.000002 that does not.
  const Case cases[] = {
      {"same everything", v2_trade(38250, "2024-06-03 10:05", 38300, "target"),
       r4_trade(38250, 20240603100500, 38300, "target"), 1, 0, 0, nullptr},
      {"exit second within minute", v2_trade(38250, "2024-06-03 10:05", 38300, "target"),
       r4_trade(38250, 20240603100559, 38300, "target"), 1, 0, 0, nullptr},
      {"price within tolerance", v2_trade(38250, "2024-06-03 10:05", 38300.0000005, "target"),
       r4_trade(38250, 20240603100500, 38300, "target"), 1, 0, 0, nullptr},
      {"price beyond tolerance is gap_open",
       v2_trade(38250, "2024-06-03 10:05", 38300.000002, "target"),
       r4_trade(38250, 20240603100500, 38300, "target"), 0, 1, 0, nullptr},
      {"stop_loss both, prices differ", v2_trade(38250, "2024-06-03 10:05", 38190, "stop_loss"),
       r4_trade(38250, 20240603100500, 38200, "stop_loss"), 0, 1, 0, nullptr},
      {"v2 reverse against r4 target", v2_trade(38250, "2024-06-03 10:05", 38300, "reverse_signal"),
       r4_trade(38250, 20240603100500, 38300, "target"), 0, 0, 1, nullptr},
      {"r4 reverse against v2 trailing", v2_trade(38250, "2024-06-03 10:05", 38300, "trailing"),
       r4_trade(38250, 20240603100500, 38300, "reverse_signal"), 0, 0, 1, nullptr},
      {"v2 reverse against r4 time_expire",
       v2_trade(38250, "2024-06-03 10:05", 38300, "reverse_signal"),
       r4_trade(38250, 20240603100500, 38300, "time_expire"), 0, 0, 0, "EXIT_REASON "},
      {"two checker exits differ", v2_trade(38250, "2024-06-03 10:05", 38300, "target"),
       r4_trade(38250, 20240603100500, 38300, "trailing"), 0, 0, 0, "EXIT_REASON "},
      {"price and reason differ", v2_trade(38250, "2024-06-03 10:05", 38310, "reverse_signal"),
       r4_trade(38250, 20240603100500, 38300, "target"), 0, 0, 0, "EXIT_BOTH "},
      {"minute differs", v2_trade(38250, "2024-06-03 10:06", 38300, "target"),
       r4_trade(38250, 20240603100559, 38300, "target"), 0, 0, 0, "EXIT_MINUTE "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TradeDetail> v2{c.v2};
    const std::vector<R4Trade> r4{c.r4};
    const TradeClass z = classify_trades(v2, r4);
    const TradeClassProj p = classify_trades_proj(v2, r4);
    // A pair counts as matched once its entry keys agree, whatever its exits turn out to be, so
    // this holds for the rows with a line too.
    EXPECT_EQ(z.matched, 1u);
    EXPECT_EQ(z.v2_only + z.r4_only + p.v2_only + p.r4_only, 0u);
    EXPECT_EQ(z.exact, c.exact);
    EXPECT_EQ(z.gap_open, c.gap_open);
    EXPECT_EQ(z.reason_coincidence, c.reason_coincidence);
    EXPECT_EQ(p.exact, c.exact);
    EXPECT_EQ(p.gap_open, c.gap_open);
    EXPECT_EQ(p.reason_coincidence, c.reason_coincidence);
    if (c.line_prefix == nullptr) {
      EXPECT_TRUE(z.unexpected.empty());
      EXPECT_TRUE(p.unexpected.empty());
    } else {
      // Fatal checks, because the lines below index element 0 and would read past the end of an
      // empty vector.
      ASSERT_EQ(z.unexpected.size(), 1u);
      ASSERT_EQ(p.unexpected.size(), 1u);
      EXPECT_TRUE(z.unexpected[0].starts_with(c.line_prefix)) << z.unexpected[0];
      EXPECT_TRUE(p.unexpected[0].starts_with(c.line_prefix)) << p.unexpected[0];
    }
  }
}

// A V2 trade without an entry time pairs with an R4 entry time of 0, which lets the text show
// None.
TEST(TradeDiffTest, DescriptionsOfBothComparisons) {
  const std::vector<TradeDetail> v2{
      v2_trade(38250, "2024-06-03 10:06", 38300.5, "target", "Long", std::nullopt)};
  const std::vector<R4Trade> r4{r4_trade(38250, 20240603100559, 38300, "target",
                                         R2Direction::Long, 0)};
  // The direction is given as "Long" but printed in the lower case used for the key.
  const std::string v2_part = "V2(e=long@None x=38300.5@2024-06-03 10:06 target)";
  // The R4 exit is printed at its minute, so 20240603100559 appears as 20240603100500.
  EXPECT_EQ(classify_trades(v2, r4).unexpected,
            std::vector<std::string>{"EXIT_MINUTE " + v2_part +
                                     " R4(e=long@0 x=38300@20240603100500 target)"});
  // The projection's text leaves out the R4 entry side.
  EXPECT_EQ(classify_trades_proj(v2, r4).unexpected,
            std::vector<std::string>{"EXIT_MINUTE " + v2_part + " R4(x=38300@20240603100500 target)"});

  // Same minute and price with two different checker exits, so only the reason is left to report.
  // A V2 entry time that is present prints as Some(...).
  const std::vector<TradeDetail> timed{v2_trade(38250, "2024-06-03 10:06", 38300, "stop_loss")};
  const std::vector<R4Trade> other{r4_trade(38250, 20240603100600, 38300, "trailing")};
  EXPECT_EQ(classify_trades(timed, other).unexpected,
            std::vector<std::string>{
                "EXIT_REASON V2(e=long@Some(20240603090500) x=38300@2024-06-03 10:06 stop_loss) "
                "R4(e=long@20240603090500 x=38300@20240603100600 trailing)"});
}

TEST(TradeDiffTest, EntryKeyMatching) {
  struct Case {
    const char* name;
    TradeDetail v2;
    R4Trade r4;
    bool matched;
  };
  // Both lambdas give the same exit, so whenever the keys match the pair is exact and the key
  // alone decides each row.
  const auto r4_at = [](double price, R2Direction d = R2Direction::Long, int64_t i14 = kEntryI14) {
    return r4_trade(price, 20240603100500, 38300, "target", d, i14);
  };
  const auto v2_at = [](double price, std::string d = "long",
                        std::optional<int64_t> i14 = kEntryI14) {
    return v2_trade(price, "2024-06-03 10:05", 38300, "target", std::move(d), i14);
  };
  // Prices are compared as whole thousandths: 38250.0004 and 38250.0 both give 38250000, but
  // 38250.0006 gives 38250001. Entry times must agree to the second, unlike exits, and a missing
  // V2 entry time counts as 0.
  const Case cases[] = {
      {"Long lower-cased", v2_at(38250, "Long"), r4_at(38250), true},
      {"LONG lower-cased", v2_at(38250, "LONG"), r4_at(38250), true},
      {"SHORT against short", v2_at(38250, "SHORT"), r4_at(38250, R2Direction::Short), true},
      {"long against short", v2_at(38250), r4_at(38250, R2Direction::Short), false},
      {"price same thousandth", v2_at(38250.0004), r4_at(38250.0), true},
      {"price next thousandth", v2_at(38250.0006), r4_at(38250.0), false},
      {"entry second differs", v2_at(38250), r4_at(38250, R2Direction::Long, kEntryI14 + 1), false},
      {"no V2 entry time against 0", v2_at(38250, "long", std::nullopt),
       r4_at(38250, R2Direction::Long, 0), true},
      {"no V2 entry time against a time", v2_at(38250, "long", std::nullopt), r4_at(38250), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<TradeDetail> v2{c.v2};
    const std::vector<R4Trade> r4{c.r4};
    const TradeClass z = classify_trades(v2, r4);
    EXPECT_EQ(z.matched, c.matched ? 1u : 0u);
    EXPECT_EQ(z.r4_only, c.matched ? 0u : 1u);
    EXPECT_EQ(z.v2_only, c.matched ? 0u : 1u);
    // Two trades are left unpaired but only one line appears: the R4 trade gets it, the V2 trade
    // is merely counted.
    EXPECT_EQ(z.unexpected.size(), c.matched ? 0u : 1u);
    const TradeClassProj p = classify_trades_proj(v2, r4);
    EXPECT_EQ(p.exact, c.matched ? 1u : 0u);
    EXPECT_EQ(p.v2_only, c.matched ? 0u : 1u);
    EXPECT_EQ(p.r4_only, c.matched ? 0u : 1u);
    // The projection side counts its unpaired trades without a line.
    EXPECT_TRUE(p.unexpected.empty());
  }
}

TEST(TradeDiffTest, SharedKeyTakesTradesInOrderOneToOne) {
  // Same key three times on the R4 side, twice on the V2 side; the second V2
  // trade exits a minute later, so pairing out of order would show.
  const std::vector<TradeDetail> v2{v2_trade(38250, "2024-06-03 10:05", 38300, "target"),
                                    v2_trade(38250, "2024-06-03 10:06", 38300, "target")};
  const std::vector<R4Trade> r4{r4_trade(38250, 20240603100500, 38300, "target"),
                                r4_trade(38250, 20240603100600, 38300, "target"),
                                r4_trade(38250, 20240603100700, 38300, "target")};
  const TradeClass z = classify_trades(v2, r4);
  EXPECT_EQ(z.matched, 2u);
  EXPECT_EQ(z.exact, 2u);
  EXPECT_EQ(z.r4_only, 1u);
  EXPECT_EQ(z.v2_only, 0u);
  // The line describes only the entry, which all three R4 trades share. That the 10:07 trade is
  // the one left over follows from both pairs being exact.
  EXPECT_EQ(z.unexpected, std::vector<std::string>{"R4_ONLY entry long @38250 i14=20240603090500"});

  const TradeClassProj p = classify_trades_proj(v2, r4);
  EXPECT_EQ(p.exact, 2u);
  EXPECT_EQ(p.r4_only, 1u);
  EXPECT_EQ(p.v2_only, 0u);
  EXPECT_TRUE(p.unexpected.empty());
}

// The first R4 trade uses up the only V2 trade. The second is reported as unpaired, not as an exit
// difference, although its exit differs in minute, price and reason.
TEST(TradeDiffTest, TwoR4TradesOneV2TradeOfOneKey) {
  const std::vector<TradeDetail> v2{v2_trade(38250.5, "2024-06-03 10:05", 38300, "target")};
  const std::vector<R4Trade> r4{r4_trade(38250.5, 20240603100500, 38300, "target"),
                                r4_trade(38250.5, 20240603101000, 38200, "stop_loss")};
  const TradeClass z = classify_trades(v2, r4);
  EXPECT_EQ(z.matched, 1u);
  EXPECT_EQ(z.exact, 1u);
  ASSERT_EQ(z.unexpected.size(), 1u);
  EXPECT_TRUE(z.unexpected[0].starts_with("R4_ONLY entry long @")) << z.unexpected[0];
  EXPECT_EQ(z.unexpected[0], "R4_ONLY entry long @38250.5 i14=20240603090500");
}

TEST(TradeDiffTest, Summaries) {
  TradeClass z;
  z.unexpected = {"a", "b", "c"};
  // Set apart from the sum of the accepted counters, so a summary that took its accepted figure
  // from here would fail.
  z.matched = 9;
  z.exact = 4;
  z.gap_open = 2;
  z.reason_coincidence = 1;
  z.v2_only = 5;
  z.r4_only = 3;
  // Accepted is 4 + 2 + 1 = 7. The limit of 2 shortens the list but not unexpected_count, which
  // stays 3. The three R4-only trades come out as 0, as in this comparison such trades already
  // have lines among the unexpected.
  Summary expected;
  expected.first_unexpected = {"a", "b"};
  expected.accepted = 7;
  expected.gap_open = 2;
  expected.reason_coincidence = 1;
  expected.v2_only = 5;
  expected.r4_only = 0;
  expected.unexpected_count = 3;
  expected.projection = false;
  EXPECT_EQ(z.summary(2), expected);

  TradeClassProj p;
  p.unexpected = {"a"};
  p.exact = 1;
  p.gap_open = 1;
  p.v2_only = 2;
  p.r4_only = 3;
  // Accepted is 1 + 1 + 0 = 2. The R4-only count is carried over here, since the projection writes
  // no line for those trades. A limit above the list's length returns the whole list, and a limit
  // of 0 returns none of it.
  const Summary ps = p.summary(10);
  EXPECT_EQ(ps.first_unexpected, std::vector<std::string>{"a"});
  EXPECT_EQ(ps.accepted, 2u);
  EXPECT_EQ(ps.v2_only, 2u);
  EXPECT_EQ(ps.r4_only, 3u);
  EXPECT_EQ(ps.unexpected_count, 1u);
  EXPECT_TRUE(ps.projection);
  EXPECT_TRUE(p.summary(0).first_unexpected.empty());
}

// With one side empty there is nothing to pair with, so the single trade must end up in its own
// side's counter, and only an R4 trade in classify_trades adds a line.
TEST(TradeDiffTest, EmptyLists) {
  const std::vector<R4Trade> r4{r4_trade(38250, 20240603100500, 38300, "target")};
  const std::vector<TradeDetail> v2{v2_trade(38250, "2024-06-03 10:05", 38300, "target")};
  const TradeClass none = classify_trades({}, {});
  EXPECT_EQ(none, TradeClass{});
  const TradeClass only_r4 = classify_trades({}, r4);
  EXPECT_EQ(only_r4.r4_only, 1u);
  EXPECT_EQ(only_r4.unexpected.size(), 1u);
  const TradeClass only_v2 = classify_trades(v2, {});
  EXPECT_EQ(only_v2.v2_only, 1u);
  EXPECT_TRUE(only_v2.unexpected.empty());
  const TradeClassProj proj_only_v2 = classify_trades_proj(v2, {});
  EXPECT_EQ(proj_only_v2.v2_only, 1u);
  EXPECT_TRUE(proj_only_v2.unexpected.empty());
}

}  // namespace
