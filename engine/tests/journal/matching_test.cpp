// Matching fills to 1-second and 1-minute bars, the bar windows of a search
// range, and journal trades with their excursions.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zu225_vavivavu/journal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace zu225_vavivavu::journal {
namespace {

namespace ct = platform::civil_time;
namespace synthetic = testing::synthetic_bars;
using engine::bars_1s::Bar1s;
using engine::bars_1s::Bars1sSource;
using models::market_data::Bars1mCache;
using models::market_data::OhlcBar;
using Kind = SearchRange::Kind;

// Checks where a typed entry or exit lands on the bars and what trades come out of the placed
// fills. Each test fills a small Market, takes a MarketBars from it with bars(), and hands that to
// the resolving functions or to build_journal_trades. A fill is compared whole: its moment as
// YYYYMMDDHHMMSS, its status and the reason of a refusal. Bars and typed times use keys of the
// form YYYYMMDDHHMM, which this helper splits by division and remainder, so 202609010905 gives
// month 202609010905 / 1000000 % 100 = 9. The trade tests build on the same fills and add
// excursions, counts and order.
ct::DateTime jst_of(int64_t i12) {
  return ct::DateTime{{static_cast<int32_t>(i12 / 100'000'000),
                       static_cast<uint32_t>(i12 / 1'000'000 % 100),
                       static_cast<uint32_t>(i12 / 10'000 % 100)},
                      static_cast<uint32_t>(i12 / 100 % 100), static_cast<uint32_t>(i12 % 100), 0};
}

/// Hand-made market data: minutes given directly, or as the summary of
/// their 1-second bars (which then reproduce them).
class Market {
 public:
  // Replaces a bar already stored under this key and leaves the 1-second bars alone. Calling it
  // after seconds() for the same minute is how a test makes the two disagree.
  void minute(int64_t i12, int64_t o, int64_t h, int64_t l, int64_t c) {
    minutes_[i12] = synthetic::make_bar(jst_of(i12), o, h, l, c);
  }
  void flat_minute(int64_t i12, int64_t price) { minute(i12, price, price, price, price); }
  /// Flat 1-second bars at the given seconds of the minute, and the minute
  /// bar they make.
  void seconds(int64_t i12, const std::vector<std::pair<uint32_t, int64_t>>& prices) {
    // The list must not be empty and must be in time order: the first price becomes the minute's
    // open and the last its close, while high and low are gathered in the loop.
    int64_t hi = prices.front().second, lo = hi;
    for (const auto& [s, p] : prices) {
      Bar1s b;
      // Appends the second to the minute's key: 202609010905 * 100 + 40 = 20260901090540.
      b.datetime_i = i12 * 100 + s;
      b.open = b.high = b.low = b.close = static_cast<double>(p);
      seconds_.push_back(b);
      hi = std::max(hi, p);
      lo = std::min(lo, p);
    }
    minute(i12, prices.front().second, hi, lo, prices.back().second);
  }

  // Builds a fresh snapshot at each call, so bars added to the Market afterwards do not reach a
  // MarketBars taken before. With with_seconds false the same market is seen through its minute
  // bars alone.
  MarketBars bars(std::optional<int64_t> visible_start = std::nullopt, bool with_seconds = true) const {
    std::vector<OhlcBar> list;
    // The map walks its keys in ascending order, so the cache gets the minutes in time order
    // however the test added them.
    for (const auto& [key, bar] : minutes_) list.push_back(bar);
    auto cache = std::make_shared<const Bars1mCache>(Bars1mCache::from_bars(std::move(list)));
    engine::bars_1s::SharedBars1sSource source;
    // Without 1-second bars the source stays a null pointer, which is how MarketBars is told that
    // it has minutes alone.
    if (with_seconds && !seconds_.empty()) {
      // Sorts a copy, since this method is const and seconds_ holds the bars in the order of the
      // calls.
      auto sorted = seconds_;
      std::sort(sorted.begin(), sorted.end(),
                [](const Bar1s& a, const Bar1s& b) { return a.datetime_i < b.datetime_i; });
      auto built = Bars1sSource::from_bars(std::move(sorted));
      EXPECT_TRUE(built) << built.error();
      source = std::make_shared<const Bars1sSource>(std::move(*built));
    }
    return MarketBars(std::move(cache), std::move(source), visible_start);
  }

 private:
  // Keyed by YYYYMMDDHHMM, one bar for each minute; a later one replaces the earlier.
  std::map<int64_t, OhlcBar> minutes_;
  std::vector<Bar1s> seconds_;
};

// Leaving the second out is not the same as passing 0: the input then records that no second was
// typed.
InputDatetime at(int64_t i12, std::optional<uint32_t> second = std::nullopt) { return {i12, second}; }

// An empty moment stands for a fill that has no place in time, as when there is no bar.
FillResolution fill(std::optional<int64_t> moment, FillStatus status, FillReason reason = FillReason::None) {
  return FillResolution{moment, status, reason};
}

// Without an exit the exit price is forced to 0, whatever was passed, which is also the form
// validate_row gives an open row.
JournalRow row_of(std::string direction, InputDatetime entry, double entry_price,
                  std::optional<InputDatetime> exit = std::nullopt, double exit_price = 0) {
  JournalRow r;
  r.direction = std::move(direction);
  r.entry_datetime = entry;
  r.entry_price = entry_price;
  r.exit_datetime = exit;
  r.exit_price = exit ? exit_price : 0;
  return r;
}

// The bar at second 10 already shows 38010 but lies before the typed second 20, so the fill has to
// be the next one with that price, at second 40.
TEST(ResolveInRange, SecondBarsAtOrAfterTheTypedSecond) {
  Market m;
  m.seconds(202609010905, {{0, 38000}, {10, 38010}, {20, 38005}, {40, 38010}, {59, 38000}});
  EXPECT_EQ(resolve_in_range(m.bars(), Kind::Minute, 0, at(202609010905, 20), std::nullopt, 38010),
            fill(20260901090540, FillStatus::Second));

  // Here 38010 appears at second 10 and not again. The price belongs to the minute but came too
  // early, which gives NotAfterInput; 39000, which the minute never reached, gives NotInMinute.
  // Both refusals carry the typed second as their moment.
  Market once;
  once.seconds(202609010905, {{0, 38000}, {10, 38010}, {20, 38005}, {40, 38005}, {59, 38000}});
  EXPECT_EQ(resolve_in_range(once.bars(), Kind::Minute, 0, at(202609010905, 20), std::nullopt, 38010),
            fill(20260901090520, FillStatus::NoPrice, FillReason::NotAfterInput));
  EXPECT_EQ(resolve_in_range(once.bars(), Kind::Minute, 0, at(202609010905, 20), std::nullopt, 39000),
            fill(20260901090520, FillStatus::NoPrice, FillReason::NotInMinute));
}

TEST(ResolveFill, MinuteBarWhenSecondsAreMissingOrDisagree) {
  Market m;
  m.seconds(202609010905, {{0, 38000}, {30, 38010}});
  // Has to follow seconds(), whose own summary of 38000 to 38010 would otherwise overwrite this
  // bar.
  m.minute(202609010905, 38000, 38020, 37990, 38010);  // wider than its seconds
  m.minute(202609010906, 38000, 38020, 37990, 38010);
  const MarketBars bars = m.bars();
  EXPECT_FALSE(seconds_match_minute(*bars.minute(202609010905), bars.seconds(202609010905)));
  // 38020 is in the minute bar but in none of its 1-second bars. It is accepted because
  // disagreeing seconds are set aside, and the fill then keeps the typed second 45.
  EXPECT_EQ(resolve_fill(bars, 202609010905, 45, 38020),
            fill(20260901090545, FillStatus::Minute));
  // Pins the tolerance at the edge of a bar: 0.0000000005 above the high still counts as inside,
  // 0.000000002 above is refused.
  EXPECT_EQ(resolve_fill(bars, 202609010906, 0, 38020.0000000005),
            fill(20260901090600, FillStatus::Minute));
  EXPECT_EQ(resolve_fill(bars, 202609010906, 0, 38020.000000002),
            fill(20260901090600, FillStatus::NoPrice, FillReason::NotInMinute));
  EXPECT_EQ(resolve_fill(bars, 202609010907, 0, 38000), fill(std::nullopt, FillStatus::NoBar));
}

// The entry was filled at 10:02:30 but the exit's window ends with the minute 10:00. Although
// 38000 is in that minute, nothing is left to search, and the refusal reports the lower bound as
// its moment.
TEST(ResolveInRange, LowerBoundBeyondTheWindow) {
  Market m;
  m.flat_minute(202609011000, 38000);
  EXPECT_EQ(resolve_in_range(m.bars(), Kind::Minute, 0, at(202609011000), 20260901100230, 38000),
            fill(20260901100230, FillStatus::NoPrice, FillReason::NotAfterEntry));
}

TEST(ResolveInRange, PushedByTheEntryWhenThePriceCameEarlier) {
  Market m;
  m.seconds(202609011000, {{0, 38000}, {10, 38050}, {40, 38000}});
  // The exit price was only there before the entry's fill.
  EXPECT_EQ(resolve_in_range(m.bars(), Kind::Minute, 0, at(202609011000), 20260901100030, 38050),
            fill(20260901100030, FillStatus::NoPrice, FillReason::NotAfterEntry));
  // 38000 shows at seconds 0 and 40; the lower bound of second 30 rules out the first, so the fill
  // is at 40.
  EXPECT_EQ(resolve_in_range(m.bars(), Kind::Minute, 0, at(202609011000), 20260901100030, 38000),
            fill(20260901100040, FillStatus::Second));
}

TEST(ResolveInRange, BarWindowSearchesTheRestOfTheNMinuteBar) {
  Market m;
  // Adding 1 to such a key steps a minute only within one hour; past minute 59 it would give times
  // that do not exist. The two calls below replace two of these flat bars.
  for (int64_t minute = 202609011000; minute <= 202609011006; ++minute) m.flat_minute(minute, 38000);
  m.flat_minute(202609011004, 38040);
  m.flat_minute(202609011005, 38050);
  const MarketBars bars = m.bars();
  // The 5-minute bar holding 10:01 runs from 10:00 to 10:04. Its end is given as its last minute,
  // not as the start of the next bar, and minutes_in counts both ends: 10:01 to 10:04 is four.
  EXPECT_EQ(bars.bar_end(202609011001, 5), 202609011004);
  EXPECT_EQ(bars.minutes_in(202609011001, 202609011004).size(), 4u);
  // The price first comes in a later minute than the typed one, so the fill is at that minute's
  // second 0 and the typed second 30 is not carried over.
  EXPECT_EQ(resolve_in_range(bars, Kind::Bar, 5, at(202609011001, 30), std::nullopt, 38040),
            fill(20260901100400, FillStatus::Minute));
  // 38050 first trades at 10:05, one minute past the bar. The reason names the range searched:
  // NotInRange for a bar, NotInMinute for the single minute below.
  EXPECT_EQ(resolve_in_range(bars, Kind::Bar, 5, at(202609011001), std::nullopt, 38050),
            fill(20260901100100, FillStatus::NoPrice, FillReason::NotInRange));
  EXPECT_EQ(resolve_in_range(bars, Kind::Minute, 0, at(202609011001), std::nullopt, 38050),
            fill(20260901100100, FillStatus::NoPrice, FillReason::NotInMinute));
}

TEST(BarSlot, GridOfTheNightOpenAndTheEarlyMorning) {
  const auto cal = engine::tv_rules::build_holiday_calendar();
  // 2026-09-01 is a Tuesday: the grid starts at 17:00 of the Monday.
  EXPECT_EQ(bar_slot(202609011001, 5, cal), (BarSlot{{2026, 9, 1}, 600}));
  // From 17:00 to 10:01 is 1021 minutes, which is 145 bars of 7 minutes and 6 more. The bar
  // therefore starts 6 minutes back, at 09:55, or minute 595 of the day.
  EXPECT_EQ(bar_slot(202609011001, 7, cal), (BarSlot{{2026, 9, 1}, 595}));
  EXPECT_EQ(bar_slot(202609011701, 120, cal), (BarSlot{{2026, 9, 1}, 1020}));
  // 2026-09-05 is a Saturday: its early morning belongs to Friday's night
  // session, its afternoon to nothing.
  EXPECT_TRUE(bar_slot(202609050300, 60, cal));
  EXPECT_FALSE(bar_slot(202609051200, 60, cal));
  // February 30 is no date, so the key gets no slot instead of one on a neighbouring day.
  EXPECT_FALSE(bar_slot(202602301000, 5, cal));
}

TEST(MarketBars, BarEndRunsPastMidnightInsideTheNightSession) {
  Market m;
  m.flat_minute(202609302358, 39000);
  m.flat_minute(202610010030, 38000);
  m.flat_minute(202610011000, 38000);
  const MarketBars bars = m.bars();
  // Counted from 17:00, a 120-minute bar runs from 23:00 to 00:59, so 23:58 and 00:30 share it
  // across the end of a month. The end returned is 00:30, the last minute that has a bar, and
  // 10:00 belongs to a later one.
  EXPECT_EQ(bars.bar_end(202609302358, 120), 202610010030);
  EXPECT_EQ(resolve_in_range(bars, Kind::Bar, 120, at(202609302358), std::nullopt, 38000),
            fill(20261001003000, FillStatus::Minute));
}

TEST(ResolveInRange, VisibleStartAndUncheckedJournals) {
  Market m;
  m.flat_minute(202609010900, 38000);
  m.flat_minute(202609011000, 38000);
  const MarketBars bars = m.bars(202609010930);
  // The 09:00 bar exists but lies before the visible start of 09:30. WarmupPeriod tells this apart
  // from 09:45 below, where there is no bar and no reason is given.
  EXPECT_EQ(resolve_in_range(bars, Kind::Minute, 0, at(202609010900), std::nullopt, 38000),
            fill(std::nullopt, FillStatus::NoBar, FillReason::WarmupPeriod));
  EXPECT_EQ(resolve_in_range(bars, Kind::Unchecked, 0, at(202609010900), std::nullopt, 1),
            fill(std::nullopt, FillStatus::NoBar, FillReason::WarmupPeriod));
  EXPECT_EQ(resolve_in_range(bars, Kind::Minute, 0, at(202609010945), std::nullopt, 38000),
            fill(std::nullopt, FillStatus::NoBar));
  // An unchecked journal takes the typed time as it stands, here with no bar at 09:45 and a price
  // of 1. The visible start still applies to it, as the case above shows.
  EXPECT_EQ(resolve_in_range(bars, Kind::Unchecked, 0, at(202609010945, 5), std::nullopt, 1),
            fill(20260901094505, FillStatus::Unchecked));
  const JournalRow row = row_of("long", at(202609011000, 10), 1, at(202609011000, 5), 1);
  // The exit is typed five seconds before the entry; even unchecked it is moved up to the entry's
  // fill at second 10, so that a trade cannot end before it starts.
  EXPECT_EQ(resolve_row(bars, Kind::Unchecked, 0, row).exit,
            fill(20260901100010, FillStatus::Unchecked));
  // Verification looks at the bars even when the journal's range is Unchecked, so the price of 1
  // is refused here.
  EXPECT_EQ(resolve_row_for_verify(bars, Kind::Unchecked, 0, row).entry,
            fill(20260901100010, FillStatus::NoPrice, FillReason::NotInMinute));
}

TEST(BuildJournalTrades, ExcursionsWithinOneMinuteOnSecondsOrApproximated) {
  Market m;
  m.seconds(202609011100, {{0, 38000}, {10, 38150}, {20, 37980}, {30, 38100}, {40, 38200}, {59, 38000}});
  const std::vector<IdRow> rows = {
      {7, row_of("long", at(202609011100, 0), 38000, at(202609011100, 30), 38100)}};

  const JournalTrades with = build_journal_trades(m.bars(), Kind::Minute, 0, rows);
  ASSERT_EQ(with.trades.size(), 1u);
  const JournalTrade& a = with.trades[0];
  EXPECT_EQ(a.row_id, 7);
  EXPECT_FALSE(a.mfe_approx);
  // From the entry at second 0 to the exit at second 30 the price runs up to 38150 and down to
  // 37980, hence 150 and 20. The 38200 at second 40 comes after the exit and must not count.
  EXPECT_EQ(a.trade.mfe, 150);
  EXPECT_EQ(a.trade.mae, 20);
  EXPECT_EQ(a.trade.range, 150);
  EXPECT_EQ(a.trade.profit, 100);
  EXPECT_EQ(a.trade.bars_held, 0);
  EXPECT_EQ(a.trade.direction, "long");
  EXPECT_EQ(a.trade.entry_datetime, "2026-09-01 11:00");
  EXPECT_EQ(a.trade.entry_bar_datetime, "2026-09-01 11:00");
  EXPECT_EQ(a.trade.exit_datetime, "2026-09-01 11:00");
  EXPECT_EQ(a.trade.entry_datetime_1s, "2026-09-01 11:00:00");
  EXPECT_EQ(a.trade.entry_datetime_i14, 20260901110000);
  EXPECT_EQ(a.trade.exit_reason, "");

  // Without seconds nobody can tell which of the minute's extremes came before the exit. The
  // excursions then rest on the entry and exit prices alone, 100 and 0, and the trade is marked as
  // approximate.
  const JournalTrades without = build_journal_trades(m.bars(std::nullopt, false), Kind::Minute, 0, rows);
  ASSERT_EQ(without.trades.size(), 1u);
  EXPECT_TRUE(without.trades[0].mfe_approx);
  EXPECT_EQ(without.trades[0].trade.mfe, 100);
  EXPECT_EQ(without.trades[0].trade.mae, 0);
}

TEST(BuildJournalTrades, BarsBetweenCountsAndOrder) {
  Market m;
  // The first and last of these minutes are flat, so the adverse 20 of row 2, short from 38100,
  // can come only from the 38120 high of 12:01.
  m.minute(202609011200, 38100, 38100, 38100, 38100);
  m.minute(202609011201, 38100, 38120, 38050, 38060);
  m.minute(202609011202, 38000, 38000, 38000, 38000);
  m.flat_minute(202609011300, 38000);
  std::vector<IdRow> rows = {
      {1, row_of("short", at(202609011202), 38000, at(202609011202), 38000)},
      {2, row_of("short", at(202609011200), 38100, at(202609011202, 30), 38000)},
      {3, row_of("long", at(202609011300), 38000)},
      {4, row_of("long", at(202609011300), 38000, at(202609011300), 39000)},
      {5, row_of("long", at(202609011202, 10), 38000, at(202609011300), 38000)},
  };
  // Row 3 has no exit and counts as open; row 4 wants 39000 in a minute flat at 38000 and counts
  // as unplaced. The other three become trades, so the counts add up to the five rows.
  const JournalTrades out = build_journal_trades(m.bars(), Kind::Minute, 0, rows);
  EXPECT_EQ(out.rows_total, 5u);
  EXPECT_EQ(out.rows_open, 1u);
  EXPECT_EQ(out.rows_unplaced, 1u);
  EXPECT_EQ(out.trades_built, 3u);
  ASSERT_EQ(out.trades.size(), 3u);
  // Row 2 was given second but entered first, at 12:00, so trades are ordered by entry and not by
  // row.
  EXPECT_EQ(out.trades[0].row_id, 2);
  EXPECT_EQ(out.trades[0].trade.mae, 20);
  EXPECT_EQ(out.trades[0].trade.profit, 100);
  EXPECT_EQ(out.trades[0].trade.bars_held, 2);
  EXPECT_TRUE(out.trades[0].mfe_approx);
  // Rows of one entry minute keep their order.
  EXPECT_EQ(out.trades[1].row_id, 1);
  EXPECT_EQ(out.trades[2].row_id, 5);
  // From 12:02 to 13:00 is 58 minutes on the clock, yet one bar is held: minutes without a bar are
  // not counted.
  EXPECT_EQ(out.trades[2].trade.bars_held, 1);
}

TEST(BuildJournalTrades, ProfitIsThePriceDifferenceOfTheTradesSide) {
  Market m;
  // Wide enough to hold every entry and exit price of the cases, so each row is placed and its
  // profit alone is under test.
  m.minute(202609011400, 38000, 38100, 37900, 38000);
  struct Case {
    const char* direction;
    double entry;
    double exit;
    double profit;
    const char* written;
  };
  const Case cases[] = {
      {"long", 38000, 38100, 100, "\"profit\":100.0"},
      {"long", 38100, 38000, -100, "\"profit\":-100.0"},
      {"short", 38100, 38000, 100, "\"profit\":100.0"},
      {"short", 38000, 38100, -100, "\"profit\":-100.0"},
      // Breaking even is no loss, on either side.
      {"long", 38000, 38000, 0, "\"profit\":0.0"},
      {"short", 38000, 38000, 0, "\"profit\":0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.direction) + " " + std::to_string(c.entry) + " -> " +
                 std::to_string(c.exit));
    const std::vector<IdRow> rows = {
        {1, row_of(c.direction, at(202609011400), c.entry, at(202609011400), c.exit)}};
    const JournalTrades out = build_journal_trades(m.bars(), Kind::Minute, 0, rows);
    ASSERT_EQ(out.trades.size(), 1u);
    const double profit = out.trades[0].trade.profit;
    EXPECT_EQ(profit, c.profit);
    // Negative zero compares equal to 0, so the check above cannot see it. It would arise from
    // turning the sign of a zero difference for a short, and would be written as -0.0.
    EXPECT_FALSE(profit == 0 && std::signbit(profit));
    // The searched text includes the key and colon, so 100.0 cannot be found inside -100.0.
    EXPECT_NE(platform::json::to_text(out.trades[0].trade).find(c.written), std::string::npos)
        << platform::json::to_text(out.trades[0].trade);
  }
}

}  // namespace
}  // namespace zu225_vavivavu::journal
