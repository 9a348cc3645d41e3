/*
 * Exercises the trade statistics, the numeric time keys and the projection that reduces a list of
 * trades to those a single position could have taken. Statistics are checked against hand-computed
 * rows, through both the profit list and the trade list. The projection tests share the trade()
 * builder and tag trades with source_signal_index, which identifies them among the kept trades and
 * the drops. The projection sorts trades by entry, then takes or drops each one against the
 * position held and the entry bars already used; its minute and journal modes differ in the keys
 * they compare.
 */
#include "zu225_vavivavu/engine/stats.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"

namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::engine::stats;
using zu225_vavivavu::models::backtest::UnitExitResult;

namespace {

// The expected ratio when there are wins but no losses to divide by. Trades without a single win
// give a ratio of 0 instead.
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---------------------------------------------------------------------------
// Figures

TEST(Statistics, EveryFigureOfProfitLists) {
  struct Case {
    std::vector<double> profits;
    TradeStatistics want;
  };
  // Fills TradeStatistics by position, so the order of the values must follow the field order of
  // the struct. win_rate is a percentage.
  auto stats = [](uint64_t n, uint64_t wins, uint64_t losses, uint64_t even, double win_rate,
                  double pnl, double profit, double loss, double avg, double avg_win,
                  double avg_loss, double max_win, double max_loss, double pf, double payoff,
                  double dd, uint64_t win_run, uint64_t loss_run) {
    return TradeStatistics{n,        wins, losses, even,    win_rate, pnl,
                           profit,   loss, avg,    avg_win, avg_loss, max_win,
                           max_loss, pf,   payoff, dd,      win_run,  loss_run};
  };
  // In the second row equity runs 100, 50, 0, 200, 200, so the deepest fall from a peak is 100,
  // and the two -50 trades make the loss run of 2. Two wins in five trades give a rate of 40,
  // because a trade at 0 stays in the divisor. The profit factor is 300 / 100 and the payoff ratio
  // 150 / 50, both 3.
  const Case cases[] = {
      {{}, TradeStatistics{}},
      {{100, -50, -50, 200, 0},
       stats(5, 2, 2, 1, 40, 200, 300, -100, 40, 150, -50, 200, -50, 3, 3, 100, 1, 2)},
      // An opening loss is a fall from the starting equity, kept after recovery.
      {{-30, 50},
       stats(2, 1, 1, 0, 50, 20, 50, -30, 10, 50, -30, 50, -30, 50.0 / 30.0, 50.0 / 30.0, 30, 1,
             1)},
      {{10, 20}, stats(2, 2, 0, 0, 100, 30, 30, 0, 15, 15, 0, 20, 0, kInf, kInf, 0, 2, 0)},
      // Losses only: the drawdown is the whole loss.
      {{-10, -20, -5},
       stats(3, 0, 3, 0, 0, -35, 0, -35, -35.0 / 3.0, 0, -35.0 / 3.0, 0, -20, 0, 0, 35, 0, 3)},
      {{0, 0, 0}, stats(3, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)},
      // A trade at exactly 0 ends a run of wins.
      {{5, 0, 5},
       stats(3, 2, 0, 1, 2.0 / 3.0 * 100.0, 10, 10, 0, 10.0 / 3.0, 5, 0, 5, 0, kInf, kInf, 0, 1,
             0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::to_text(c.profits));
    const TradeStatistics got = calc_statistics_from_profits(c.profits);
    EXPECT_EQ(json::to_text(got), json::to_text(c.want));
    // Standard JSON has no infinity, so the two ratios that can be infinite are also compared as
    // doubles.
    EXPECT_EQ(got.profit_factor, c.want.profit_factor);
    EXPECT_EQ(got.payoff_ratio, c.want.payoff_ratio);

    // The same profits wrapped in otherwise default trades must give an equal result, which ties
    // the two entry points together.
    std::vector<TradeDetail> trades;
    for (double p : c.profits) {
      TradeDetail t;
      t.profit = p;
      trades.push_back(t);
    }
    EXPECT_EQ(calc_statistics(trades), got);
  }
}

// The points are 10, 10 - 5, 5 + 20 and 25 + 0. There is no leading point for the starting equity,
// and a break-even trade still adds one.
TEST(Statistics, EquityCurveIsTheRunningTotalWithOnePointPerTrade) {
  std::vector<TradeDetail> trades(4);
  const double profits[] = {10, -5, 20, 0};
  for (size_t i = 0; i < trades.size(); ++i) trades[i].profit = profits[i];
  EXPECT_EQ(calc_equity_curve(trades), (std::vector<double>{10, 5, 25, 25}));
  EXPECT_TRUE(calc_equity_curve({}).empty());
}

TEST(Statistics, UnitFiguresCountOnlyUnitsBelowTheCount) {
  auto split = [](std::vector<UnitExitResult> units) {
    TradeDetail t;
    t.unit_results = std::move(units);
    return t;
  };
  // The first value of each unit is its zero-based index and the last its profit or loss. Unit 0
  // makes 30 and -6, which gives the average of 12 and the win rate of 50 checked below. The
  // middle trade has no unit results and adds nothing.
  const std::vector<TradeDetail> trades = {
      split({{0, 0, "", "target", 30}, {1, 0, "", "stop_loss", -10}}),
      TradeDetail{},
      split({{0, 0, "", "target", -6}, {5, 0, "", "target", 100}}),
  };
  // A count of 3 asks for one row for each of the units 0 to 2, whether or not they occur in the
  // trades. Names count from 1, so row 0 is unit 1.
  auto rows = calc_unit_statistics(trades, 3);
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].unit_name, "ユニット1");
  EXPECT_EQ((*rows)[0].exit_count, 2u);
  EXPECT_EQ((*rows)[0].win_rate, 50);
  EXPECT_EQ((*rows)[0].avg_pnl, 12);
  EXPECT_EQ((*rows)[0].primary_exit_reason, "target");
  EXPECT_EQ((*rows)[1].total_pnl, -10);
  EXPECT_EQ((*rows)[1].loss_count, 1u);
  // A unit that never exited keeps zeros and no reason; unit 5 is counted nowhere.
  EXPECT_EQ((*rows)[2].unit_name, "ユニット3");
  EXPECT_EQ((*rows)[2].exit_count, 0u);
  EXPECT_EQ((*rows)[2].total_pnl, 0);
  EXPECT_EQ((*rows)[2].primary_exit_reason, "");

  // A single unit gets no table even though unit 0 has results here. Trades without unit results
  // get none either, whatever the count of units.
  EXPECT_FALSE(calc_unit_statistics(trades, 1).has_value());
  EXPECT_FALSE(calc_unit_statistics(std::vector<TradeDetail>(2), 3).has_value());
}

// ---------------------------------------------------------------------------
// Time keys

TEST(TimeKeys, MinuteAndSecondKeysOfTexts) {
  struct Case {
    std::string text;
    int64_t minute;
    int64_t second;
  };
  // The keys are the digits of the text read as one number, and the second key is the minute key
  // times 100. A date alone is not padded to midnight: 20240305 becomes 2024030500, ten digits and
  // not fourteen.
  const Case cases[] = {
      {"", 0, 0},
      {"2024-03-05 09:31", 202403050931, 20240305093100},
      // Seconds are dropped, never rounded.
      {"2024-03-05T09:31:59", 202403050931, 20240305093100},
      {"2024-03-05 09:31:20", 202403050931, 20240305093100},
      {"2024-03-05", 20240305, 2024030500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_datetime_key(c.text), c.minute);
    TradeDetail t;
    t.entry_datetime = c.text;
    EXPECT_EQ(journal_entry_second(t), c.second);
  }
  TradeDetail t;
  t.entry_datetime = "2024-03-05 09:31:20";
  t.entry_datetime_i14 = 20240305093120;
  // The stored second key wins over the text, from which the result would end in 00 instead of 20.
  EXPECT_EQ(journal_entry_second(t), 20240305093120);
  // More digits than a key holds must not overflow into undefined behaviour.
  t.entry_datetime = std::string(40, '9');
  // Without this reset the stored key would be returned and the long text would not be read.
  // int64_t holds at most 19 digits, so 40 nines cannot fit. The results are discarded because no
  // particular value is expected of them.
  t.entry_datetime_i14.reset();
  (void)parse_datetime_key(t.entry_datetime);
  (void)journal_entry_second(t);
}

// ---------------------------------------------------------------------------
// Single-position projection

TradeDetail trade(std::string direction, std::string entry, std::string exit) {
  TradeDetail t;
  t.direction = std::move(direction);
  // The first 16 characters hold the date, hour and minute, and they are copied before the strings
  // are moved from. Equal entry and exit prices mean that a second trade enters at the first one's
  // exit price unless a test changes it.
  t.entry_bar_datetime = entry.substr(0, 16);
  t.exit_bar_datetime = exit.substr(0, 16);
  t.entry_datetime = std::move(entry);
  t.exit_datetime = std::move(exit);
  t.entry_price = 30000;
  t.exit_price = 30000;
  t.exit_reason = "time_expire";
  return t;
}

// K, already holding the position, and H entering after it; which of the two
// modes decides; whether H is taken, and if not, why.
TEST(Projection, SecondTradeAgainstTheOneHoldingThePosition) {
  // Minute runs project_single_position_trades_with_drops, Journal runs
  // project_single_position_trades_journal.
  enum class Mode { Minute, Journal };
  struct Case {
    std::string name;
    TradeDetail k;
    TradeDetail h;
    Mode mode;
    std::optional<DropReason> drop;  // none: H is taken
  };
  // Works on a copy, so a base trade can be varied many times and each variant states only what
  // differs.
  auto with = [](TradeDetail t, auto&& change) {
    change(t);
    return t;
  };
  const TradeDetail long_out_1005 = trade("long", "2024-03-05 10:00", "2024-03-05 10:05");
  // A long stopped at 30000. The opposite entry falls in the same minute, so its price relative to
  // 30000 decides: 29995 passes and 30005 does not.
  const TradeDetail sbs = with(long_out_1005, [](TradeDetail& t) {
    t.exit_reason = "signal_bar_stop";
    t.exit_price = 30000;
  });
  // Enters in the exit minute, on the exit bar and at the exit price of long_out_1005, but in the
  // other direction. That makes it the plain reversal; the rows that give it the same direction or
  // another bar are refused.
  const TradeDetail short_in_1005 = trade("short", "2024-03-05 10:05", "2024-03-05 10:30");
  auto priced = [&](TradeDetail t, double price) {
    t.entry_price = price;
    return t;
  };
  // This exit text has seconds, so journal mode can compare 10:05:30 with an entry second, while
  // minute mode sees just 10:05.
  const TradeDetail k_secs = trade("long", "2024-03-05 10:00", "2024-03-05 10:05:30");
  // Enters 20 seconds after k_secs is out but within the same minute, so the two modes disagree
  // about it.
  const TradeDetail h_1005_50 =
      with(trade("long", "2024-03-05 10:05:50", "2024-03-05 10:20"), [](TradeDetail& t) {
        t.entry_bar_datetime = "2024-03-05 10:05";
        t.entry_datetime_i14 = 20240305100550;
      });
  const TradeDetail long_stop = with(long_out_1005, [](TradeDetail& t) {
    t.exit_reason = "stop_loss";
    t.exit_datetime = "2024-03-05 10:05:20";
  });
  // Shares the time text 10:05:20 and the bar 10:05 with the stop above. The break exception needs
  // the equal text: the row that shortens the entry to 10:05 is refused.
  const TradeDetail h_break = with(short_in_1005, [](TradeDetail& t) {
    t.entry_datetime = "2024-03-05 10:05:20";
    t.entry_fill_kind = "intrabar_break";
  });
  // For a short that took its target the opposite entry is accepted at 29995 and refused at 30005,
  // the reverse of a long target.
  const TradeDetail short_target = with(long_stop, [](TradeDetail& t) {
    t.direction = "short";
    t.exit_reason = "target";
  });
  const TradeDetail long_target = with(long_stop, [](TradeDetail& t) { t.exit_reason = "target"; });
  auto dir = [&](TradeDetail t, std::string d) {
    t.direction = std::move(d);
    return t;
  };

  // In minute mode an entry passes once its minute is later than the exit minute. Within the exit
  // minute, the rows that pass all have the other direction and either the exit price on the exit
  // bar, a signal-bar stop, or a break at the exit's time text, the last two with the price on the
  // accepted side. Journal mode compares seconds when both sides have them, otherwise minutes,
  // needs a strictly later time and grants no such exception. Repeating the entry bar and
  // direction is refused in both modes, even after the exit.
  const Case cases[] = {
      {"signal-bar stop, short entry above the long's stop", sbs, priced(short_in_1005, 30005),
       Mode::Minute, DropReason::PositionHeld},
      {"signal-bar stop, short entry below the long's stop", sbs, priced(short_in_1005, 29995),
       Mode::Minute, std::nullopt},
      {"signal-bar stop of a short: entry at or above", dir(sbs, "short"),
       dir(priced(short_in_1005, 30005), "long"), Mode::Minute, std::nullopt},
      {"same entry bar and direction after the exit",
       trade("long", "2024-03-05 10:00", "2024-03-05 10:01"),
       with(trade("long", "2024-03-05 10:03", "2024-03-05 10:20"),
            [](TradeDetail& t) { t.entry_bar_datetime = "2024-03-05 10:00"; }),
       Mode::Minute, DropReason::DuplicateParentSide},
      {"same entry bar and direction, journal mode",
       trade("long", "2024-03-05 10:00", "2024-03-05 10:01"),
       with(trade("long", "2024-03-05 10:03", "2024-03-05 10:20"),
            [](TradeDetail& t) { t.entry_bar_datetime = "2024-03-05 10:00"; }),
       Mode::Journal, DropReason::DuplicateParentSide},
      {"exit 10:05:30, entry 10:05:50 by minute", k_secs, h_1005_50, Mode::Minute,
       DropReason::PositionHeld},
      {"exit 10:05:30, entry 10:05:50 by second", k_secs, h_1005_50, Mode::Journal, std::nullopt},
      {"entry in the second of the exit", k_secs,
       with(h_1005_50, [](TradeDetail& t) { t.entry_datetime_i14 = 20240305100530; }),
       Mode::Journal, DropReason::PositionHeld},
      {"exit without seconds: journal decides by minute", long_out_1005,
       with(h_1005_50, [](TradeDetail& t) { t.entry_datetime_i14 = 20240305100559; }),
       Mode::Journal, DropReason::PositionHeld},
      {"entry without a second key: journal decides by minute", k_secs,
       with(h_1005_50, [](TradeDetail& t) { t.entry_datetime_i14.reset(); }), Mode::Journal,
       DropReason::PositionHeld},
      {"exit 10:05, entry 10:06 by minute", long_out_1005,
       trade("long", "2024-03-05 10:06", "2024-03-05 10:20"), Mode::Minute, std::nullopt},
      {"exit 10:05, entry 10:06 by second", long_out_1005,
       trade("long", "2024-03-05 10:06", "2024-03-05 10:20"), Mode::Journal, std::nullopt},
      {"entry before the exit minute", long_out_1005,
       trade("short", "2024-03-05 10:04", "2024-03-05 10:20"), Mode::Minute,
       DropReason::PositionHeld},
      {"reversal at the exit price on the exit bar, any exit reason", long_out_1005, short_in_1005,
       Mode::Minute, std::nullopt},
      {"reversal at the exit price, journal mode has no same-minute exceptions", long_out_1005,
       short_in_1005, Mode::Journal, DropReason::PositionHeld},
      {"same direction at the exit price in the exit minute", long_out_1005,
       dir(short_in_1005, "long"), Mode::Minute, DropReason::PositionHeld},
      {"reversal at the exit price on another bar", long_out_1005,
       with(short_in_1005, [](TradeDetail& t) { t.entry_bar_datetime = "2024-03-05 10:04"; }),
       Mode::Minute, DropReason::PositionHeld},
      {"break after a long stop, at or below it", long_stop, priced(h_break, 29995), Mode::Minute,
       std::nullopt},
      {"break after a long stop, above it", long_stop, priced(h_break, 30005), Mode::Minute,
       DropReason::PositionHeld},
      {"break after a long target, above it", long_target, priced(h_break, 30005), Mode::Minute,
       std::nullopt},
      {"break after a long target, below it", long_target, priced(h_break, 29995), Mode::Minute,
       DropReason::PositionHeld},
      {"break after a short target, below it", short_target, dir(priced(h_break, 29995), "long"),
       Mode::Minute, std::nullopt},
      {"break after a short target, above it", short_target, dir(priced(h_break, 30005), "long"),
       Mode::Minute, DropReason::PositionHeld},
      {"break after a stop at another time text of the minute", long_stop,
       with(priced(h_break, 29995), [](TradeDetail& t) { t.entry_datetime = "2024-03-05 10:05"; }),
       Mode::Minute, DropReason::PositionHeld},
      {"reversal between two other direction texts", dir(long_out_1005, "buy"),
       dir(short_in_1005, "sell"), Mode::Minute, std::nullopt},
      {"one other direction text twice in the exit minute", dir(long_out_1005, "buy"),
       dir(short_in_1005, "buy"), Mode::Minute, DropReason::PositionHeld},
      {"entry after a stop that is no break fill", long_stop,
       with(priced(h_break, 29995), [](TradeDetail& t) { t.entry_fill_kind = "close"; }),
       Mode::Minute, DropReason::PositionHeld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TradeDetail k = c.k;
    TradeDetail h = c.h;
    // The index identifies the trade afterwards and, in journal mode, selects its id: K gets
    // journal_ids[0], which is 1, and H gets 2.
    k.source_signal_index = 0;
    h.source_signal_index = 1;
    const std::vector<TradeDetail> trades = {k, h};
    const std::vector<int64_t> journal_ids = {1, 2};
    std::vector<ProjectionDrop> drops;
    const auto kept = c.mode == Mode::Journal
                          ? project_single_position_trades_journal(trades, journal_ids, &drops)
                          : project_single_position_trades_with_drops(trades, drops);
    // Stops on an empty list, since kept[0] is read next. K is expected to be taken in every row.
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(kept[0].source_signal_index, 0u);
    if (!c.drop) {
      ASSERT_EQ(kept.size(), 2u);
      EXPECT_EQ(kept[1].source_signal_index, 1u);
      EXPECT_TRUE(drops.empty());
      continue;
    }
    EXPECT_EQ(kept.size(), 1u);
    ASSERT_EQ(drops.size(), 1u);
    // Fields not set here keep their defaults, and the whole record is compared. blocked_by
    // carries the holder's entry time only for PositionHeld, so a duplicate must leave it at its
    // default.
    ProjectionDrop want;
    want.source_signal_index = 1;
    want.direction = h.direction;
    want.entry_datetime = h.entry_datetime;
    want.entry_bar_datetime = h.entry_bar_datetime;
    if (*c.drop == DropReason::PositionHeld) want.blocked_by = k.entry_datetime;
    want.drop_reason = *c.drop;
    EXPECT_EQ(drops[0], want);
  }
}

// The index stays optional, so a trade without one shows up as nullopt and can be expected as
// such.
std::vector<std::optional<uint64_t>> kept_signals(const std::vector<TradeDetail>& kept) {
  std::vector<std::optional<uint64_t>> out;
  for (const auto& t : kept) out.push_back(t.source_signal_index);
  return out;
}

// All the trades here are long and enter at 10:00, so only the tie-breaks decide which one gets
// the position. Whichever goes first holds it beyond 10:00 and blocks the others.
TEST(Projection, OrderOfTradesTakenAndDropsAppended) {
  // Same entry minute: the entry on the bar's open goes first, whatever the
  // input order; then the earlier exit; fully equal keys keep input order.
  TradeDetail late = trade("long", "2024-03-05 10:00", "2024-03-05 10:30");
  late.source_signal_index = 0;
  TradeDetail early_exit = trade("long", "2024-03-05 10:00", "2024-03-05 10:10");
  // Different entry bars keep the duplicate rule out of these runs, which leaves the held position
  // as the ground for a drop.
  early_exit.entry_bar_datetime = "2024-03-05 09:55";
  early_exit.source_signal_index = 1;
  TradeDetail on_open = late;
  on_open.entry_on_open = true;
  on_open.entry_bar_datetime = "2024-03-05 09:50";
  on_open.source_signal_index = 2;
  TradeDetail twin = late;
  twin.entry_bar_datetime = "2024-03-05 09:45";
  twin.source_signal_index = 3;

  std::vector<ProjectionDrop> drops(1);  // an earlier run's drop stays
  auto kept = project_single_position_trades_with_drops(
      std::vector<TradeDetail>{late, early_exit, on_open}, drops);
  // The sorted order is 2, 1, 0: signal 2 enters on the open, signal 1 leaves at 10:10 and signal
  // 0 at 10:30.
  EXPECT_EQ(kept_signals(kept), (std::vector<std::optional<uint64_t>>{2}));
  ASSERT_EQ(drops.size(), 3u);
  EXPECT_EQ(drops[0], ProjectionDrop{});
  EXPECT_EQ(drops[1].source_signal_index, 1u);  // met in sorted order
  EXPECT_EQ(drops[2].source_signal_index, 0u);

  // With on_open gone, the trade that exits at 10:10 ranks first although it comes second in the
  // input.
  kept = project_single_position_trades(std::vector<TradeDetail>{late, early_exit});
  EXPECT_EQ(kept_signals(kept), (std::vector<std::optional<uint64_t>>{1}));
  // twin and late differ only in their entry bar, which is not a sort key, so swapping the input
  // swaps the winner.
  kept = project_single_position_trades(std::vector<TradeDetail>{twin, late});
  EXPECT_EQ(kept_signals(kept), (std::vector<std::optional<uint64_t>>{3}));
  kept = project_single_position_trades(std::vector<TradeDetail>{late, twin});
  EXPECT_EQ(kept_signals(kept), (std::vector<std::optional<uint64_t>>{0}));

  EXPECT_TRUE(project_single_position_trades({}).empty());
  EXPECT_EQ(project_single_position_trades(std::vector<TradeDetail>{late}).size(), 1u);
}

// Trades in entry order whose entry bars do not ascend with them, and a
// trade out of entry order after some were already dropped: the same trades
// taken and the same drops, each once, as when every trade is looked at in
// sorted order.
TEST(Projection, EntryBarsOrTradesOutOfOrder) {
  // Sets the bar label apart from the entry time, from which trade() would otherwise derive it. A
  // short letter is enough, as bars are matched here by their text.
  const auto at = [](uint64_t signal, std::string direction, std::string entry, std::string exit,
                     std::string bar) {
    TradeDetail t = trade(std::move(direction), std::move(entry), std::move(exit));
    t.entry_bar_datetime = std::move(bar);
    t.source_signal_index = signal;
    return t;
  };
  struct Case {
    std::string name;
    std::vector<TradeDetail> trades;
    std::vector<std::optional<uint64_t>> kept;
    // Source signal and reason of each drop, in the order met.
    std::vector<std::pair<uint64_t, DropReason>> drops;
  };
  // In the first row signal 2 returns to bar b after c was used, so remembering just the latest
  // bar would miss its clash with signal 0. The second row has the same bar on the other side, so
  // all three are taken. In the third the sorted order is 2, 0, 1: signal 2 is out at 09:55, then
  // signal 0 holds until 10:30 and blocks signal 1, which must be reported once although it stands
  // before signal 2 in the input.
  const std::vector<Case> cases = {
      {"a later trade on an earlier bar, same side",
       {at(0, "long", "2024-03-05 10:00", "2024-03-05 10:05", "b"),
        at(1, "short", "2024-03-05 10:10", "2024-03-05 10:15", "c"),
        at(2, "long", "2024-03-05 10:20", "2024-03-05 10:25", "b"),
        at(3, "long", "2024-03-05 10:30", "2024-03-05 10:35", "d")},
       {0, 1, 3},
       {{2, DropReason::DuplicateParentSide}}},
      {"a later trade on an earlier bar, other side",
       {at(0, "long", "2024-03-05 10:00", "2024-03-05 10:05", "b"),
        at(1, "long", "2024-03-05 10:10", "2024-03-05 10:15", "c"),
        at(2, "short", "2024-03-05 10:20", "2024-03-05 10:25", "b")},
       {0, 1, 2},
       {}},
      {"an earlier trade after a drop",
       {at(0, "long", "2024-03-05 10:00", "2024-03-05 10:30", "x"),
        at(1, "short", "2024-03-05 10:10", "2024-03-05 10:40", "y"),
        at(2, "long", "2024-03-05 09:50", "2024-03-05 09:55", "z")},
       {2, 0},
       {{1, DropReason::PositionHeld}}},
  };
  for (const Case& c : cases) {
    std::vector<ProjectionDrop> drops(1);  // an earlier run's drop stays
    const auto kept = project_single_position_trades_with_drops(c.trades, drops);
    EXPECT_EQ(kept_signals(kept), c.kept) << c.name;
    // The extra record is the default one already in the list, which also shifts the comparison
    // below by one.
    ASSERT_EQ(drops.size(), c.drops.size() + 1) << c.name;
    EXPECT_EQ(drops[0], ProjectionDrop{}) << c.name;
    for (size_t i = 0; i < c.drops.size(); ++i) {
      EXPECT_EQ(drops[i + 1].source_signal_index, c.drops[i].first) << c.name;
      EXPECT_EQ(drops[i + 1].drop_reason, c.drops[i].second) << c.name;
    }
  }
}

TEST(Projection, JournalModeOrdersBySecondThenJournalId) {
  // These trades agree in entry second, side and exit, and each gets its own bar, so the journal
  // id is what can order them.
  auto at = [](std::optional<uint64_t> signal, std::string bar) {
    TradeDetail t = trade("long", "2024-03-05 10:00:10", "2024-03-05 10:30:00");
    t.entry_bar_datetime = std::move(bar);
    t.entry_datetime_i14 = 20240305100010;
    t.source_signal_index = signal;
    return t;
  };
  const std::vector<int64_t> ids = {50, 30};
  // Without an index, or with one past the list, a trade sorts after those
  // with a journal id at the same second; lower ids first.
  const std::vector<TradeDetail> trades = {at(std::nullopt, "a"), at(7, "b"), at(0, "c"),
                                           at(1, "d")};
  std::vector<ProjectionDrop> drops;
  auto kept = project_single_position_trades_journal(trades, ids, &drops);
  // Signal 1 has id 30 and goes before signal 0 with id 50; the trades with nullopt and 7 have no
  // id and follow in input order. The first holds until 10:30, so the other three are dropped in
  // that order.
  EXPECT_EQ(kept_signals(kept), (std::vector<std::optional<uint64_t>>{1}));
  ASSERT_EQ(drops.size(), 3u);
  EXPECT_EQ(drops[0].source_signal_index, 0u);
  EXPECT_EQ(drops[1].source_signal_index, std::nullopt);
  EXPECT_EQ(drops[2].source_signal_index, 7u);

  // An earlier second wins over a lower id; the entry minute of the text
  // plays no part when a second key is present.
  TradeDetail earlier = at(0, "e");
  earlier.entry_datetime = "2024-03-05 10:01";
  earlier.entry_datetime_i14 = 20240305100005;
  // The earlier trade has the higher id, 50, and a text one minute later, yet its second key of
  // 10:00:05 puts it before 10:00:10.
  kept = project_single_position_trades_journal(std::vector<TradeDetail>{at(1, "d"), earlier}, ids);
  EXPECT_EQ(kept_signals(kept), (std::vector<std::optional<uint64_t>>{0}));
}

TEST(Projection, LeavesItsInputAloneAndRecordsNothingWithoutADropList) {
  std::vector<TradeDetail> trades;
  // Sorted by entry these are signals 1, 4, 2, 0, 3. Signal 1 holds until 10:30 and blocks 4, 2
  // and 0; signal 3 enters at 10:40 and is taken.
  const char* entries[] = {"2024-03-05 10:20", "2024-03-05 10:00", "2024-03-05 10:05",
                           "2024-03-05 10:40", "2024-03-05 10:00"};
  for (size_t i = 0; i < std::size(entries); ++i) {
    TradeDetail t = trade(i % 2 ? "short" : "long", entries[i], "2024-03-05 10:30");
    t.source_signal_index = i;
    // Nested unit results make the text comparisons below cover the copying of an inner vector as
    // well.
    t.unit_results = std::vector<UnitExitResult>{{0, 30000, "2024-03-05 10:30", "target", 5}};
    trades.push_back(t);
  }
  // A snapshot taken before either call exposes a change to the input, including a reordering by
  // the sort.
  const std::string before = json::to_text(trades);
  std::vector<ProjectionDrop> drops;
  const auto with_drops = project_single_position_trades_with_drops(trades, drops);
  const auto without = project_single_position_trades(trades);
  EXPECT_EQ(json::to_text(trades), before);
  EXPECT_EQ(json::to_text(with_drops), json::to_text(without));
  // Each trade ends up either taken or dropped, here 2 + 3 = 5.
  EXPECT_EQ(with_drops.size() + drops.size(), trades.size());
  // Kept trades are whole copies.
  ASSERT_FALSE(with_drops.empty());
  // Signals 1 and 4 tie on entry and exit time, and input order puts signal 1 first.
  EXPECT_EQ(json::to_text(with_drops[0]), json::to_text(trades[1]));
}

}  // namespace
