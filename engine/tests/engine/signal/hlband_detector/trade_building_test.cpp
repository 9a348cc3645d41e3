/*
 * Runs small hand-written price series through the trade builder and compares the resulting trades
 * with figures that can be worked out by hand. TestRun holds the bars, minutes, signals and exit
 * settings of one run, and its inputs() hands them to build_trades_from_signals_grouped,
 * build_compact_trades_grouped or gate_verdicts_of. A test adds bars first, then signals that
 * refer to them by index, then takes the inputs and adjusts single options. The later tests
 * compare ways of building with each other, by writing trades out as text: labels against minutes,
 * verdicts judged ahead against fresh ones, reused records against new ones.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector/trade_building.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal::hlband_detector;
using zu225_vavivavu::engine::indicators::filter::ComputedIndicator;
using zu225_vavivavu::engine::indicators::filter::IndicatorFilterCtx;
using zu225_vavivavu::engine::intrabar::datetime_to_i64;
using zu225_vavivavu::engine::signal::EntrySignal;
using zu225_vavivavu::engine::signal::SignalDirection;
using zu225_vavivavu::models::backtest::entry_fill_of;
using zu225_vavivavu::models::backtest::entry_kind_of;
using zu225_vavivavu::models::backtest::TradeSide;
using zu225_vavivavu::models::trading_rules::IndicatorCondition;
namespace ct = zu225_vavivavu::platform::civil_time;

constexpr auto kLong = SignalDirection::Long;
constexpr auto kShort = SignalDirection::Short;

// One 1-minute bar. The brace lists in the tests depend on this member order: label, open, high,
// low, close.
struct Minute {
  std::string t;
  double o, h, l, c;
};

// The bars of a run, with 1-minute bars under some of them.
struct TestRun {
  // Parallel vectors: one index means the same bar in all five, and in ib.bar_ranges too. Only the
  // bar() overloads append to them, which keeps the lengths equal.
  std::vector<double> highs, lows, opens, closes;
  std::vector<std::string> datetimes;
  // The minutes of all bars lie end to end in flat vectors. bar_ranges gives each bar its
  // half-open slice of them, and an empty slice means a bar without minutes.
  IntrabarData ib;
  // The position in this list is the number that a trade reports as source_signal_index, so the
  // order in which a test adds signals matters.
  std::vector<EntrySignal> signals;
  TradeExitParams params;
  // An own-timeframe indicator filter over these bars, for the cases that
  // hand it over.
  std::vector<IndicatorCondition> conditions;
  std::vector<ComputedIndicator> computed;
  IndicatorFilterCtx filter;

  // With a tick of 5, "a tick under" a low of 30000 is 29995. The signal-bar-break test counts on
  // it.
  TestRun() { params.mintick = 5; }

  // RSI above 50 at every bar but `failing`.
  void rsi_filter(size_t failing) {
    // Call this after the last bar has been added: the values are sized from closes, and `failing`
    // must be below that size since the write is unchecked. The readings 60 and 40 lie on either
    // side of the threshold 50, so exactly one bar fails.
    IndicatorCondition c;
    c.indicator = "rsi";
    c.condition = "above_value";
    c.threshold = 50;
    conditions = {c};
    computed.resize(1);
    computed[0].values.assign(closes.size(), 60.0);
    computed[0].values[failing] = 40.0;
    filter.conditions = conditions;
    filter.logic = "and";
    filter.computed = computed;
    filter.closes = closes;
    filter.highs = highs;
    filter.lows = lows;
    filter.bar_labels = datetimes;
  }

  void bar(const std::string& t, double o, double h, double l, double c) {
    opens.push_back(o);
    highs.push_back(h);
    lows.push_back(l);
    closes.push_back(c);
    datetimes.push_back(t);
    // Starts as an empty slice at the current end of the minutes, for example {4, 4} when four are
    // stored. The overload that takes minutes overwrites it.
    ib.bar_ranges.emplace_back(ib.opens.size(), ib.opens.size());
  }

  // Builds the bar from its minutes: first open, last close, highest high, lowest low, labelled
  // with the first minute. The list must not be empty, because front() and back() are read
  // unchecked.
  void bar(const std::vector<Minute>& minutes) {
    // Must be read before the loop appends, otherwise the slice would start after the bar's own
    // minutes.
    const size_t start = ib.opens.size();
    double h = minutes.front().h, l = minutes.front().l;
    for (const Minute& m : minutes) {
      ib.opens.push_back(m.o);
      ib.highs.push_back(m.h);
      ib.lows.push_back(m.l);
      ib.closes.push_back(m.c);
      ib.datetime_i.push_back(datetime_to_i64(m.t));
      h = std::max(h, m.h);
      l = std::min(l, m.l);
    }
    // The other overload appends an empty slice, since by now the minutes are already stored. The
    // next line replaces it with the real one: a third bar of two minutes after two bars of one
    // minute gets {2, 4}.
    bar(minutes.front().t, minutes.front().o, h, l, minutes.back().c);
    ib.bar_ranges.back() = {start, ib.opens.size()};
  }

  // The bar must exist already: its high and low are looked up here, and at() throws for an index
  // past the end.
  void signal(uint64_t bar, SignalDirection d, double trigger, double level,
              bool simultaneous = false) {
    EntrySignal s;
    s.signal_bar_index = bar;
    s.direction = d;
    s.trigger_price = trigger;
    s.break_level = level;
    s.signal_bar_high = highs.at(bar);
    s.signal_bar_low = lows.at(bar);
    s.simultaneous_break = simultaneous;
    signals.push_back(s);
  }

  // exit_params and intrabar point into this object, so it must outlive the inputs. It also means
  // that a later change to params is seen by inputs taken earlier, which several tests use. After
  // changing the list of signals they take the inputs again.
  SinglePositionInputs inputs(bool with_minutes = false) const {
    SinglePositionInputs in;
    in.signals = signals;
    in.highs = highs;
    in.lows = lows;
    in.opens = opens;
    in.closes = closes;
    in.datetimes = datetimes;
    in.exit_params = &params;
    // A null pointer, not an empty set of minutes, is what tells the builder to work from whole
    // bars.
    in.intrabar = with_minutes ? &ib : nullptr;
    return in;
  }
};

// A long break on bar 1 and a short one on bar 3, without minutes.
TestRun two_breaks() {
  TestRun r;
  r.bar("2025-01-06 09:00", 30000, 30010, 29990, 30000);
  r.bar("2025-01-06 09:05", 30005, 30030, 30000, 30025);
  r.bar("2025-01-06 09:10", 30025, 30040, 30010, 30030);
  r.bar("2025-01-06 09:15", 30000, 30005, 29980, 29985);
  r.bar("2025-01-06 09:20", 29985, 29990, 29960, 29970);
  r.bar("2025-01-06 09:25", 29970, 29975, 29950, 29960);
  r.signal(1, kLong, 30020, 30015);
  r.signal(3, kShort, 29985, 29990);
  return r;
}

// Comparing the whole list of reasons checks the number of trades and their order at the same
// time.
std::vector<std::string> reasons(const BuiltTrades& built) {
  std::vector<std::string> out;
  for (const auto& t : built.trades) out.push_back(t.exit_reason);
  return out;
}

std::vector<uint64_t> sources(const BuiltTrades& built) {
  std::vector<uint64_t> out;
  // 999 marks a trade without a source signal. It cannot be mistaken for a real index, as no run
  // here has more than a handful of signals.
  for (const auto& t : built.trades) out.push_back(t.source_signal_index.value_or(999));
  return out;
}

TEST(BuildTradesFromSignals, TimedEntriesMakeNoTrades) {
  TestRun r = two_breaks();
  auto in = r.inputs();
  // The same inputs first give one trade, so the empty result below comes from the entry kind
  // alone. It is one and not two because the long is held to the end and the short falls within
  // it.
  EXPECT_EQ(build_trades_from_signals_grouped(in).trades.size(), 1u);
  in.entry_signal = EntryKind::TimedEntry;
  const auto built = build_trades_from_signals_grouped(in);
  EXPECT_TRUE(built.trades.empty());
  EXPECT_FALSE(built.trade_limit_reached);
}

// Follows one reversal through all figures: long at 30020 on bar 1, closed at the short's trigger
// 29985 on bar 3, which gives -35 after two bars.
TEST(BuildTradesFromSignals, StopAndReverseAndItsFigures) {
  TestRun r = two_breaks();
  auto in = r.inputs();
  in.use_reverse_signal = true;
  const auto built = build_trades_from_signals_grouped(in);
  ASSERT_EQ(built.trades.size(), 2u);
  const TradeDetail& first = built.trades[0];
  EXPECT_EQ(first.direction, "long");
  EXPECT_EQ(first.entry_datetime, "2025-01-06 09:05");
  EXPECT_EQ(first.exit_datetime, "2025-01-06 09:15");
  EXPECT_EQ(first.entry_bar_datetime, "2025-01-06 09:05");
  EXPECT_EQ(first.exit_bar_datetime, "2025-01-06 09:15");
  EXPECT_DOUBLE_EQ(first.entry_price, 30020);
  EXPECT_DOUBLE_EQ(first.exit_price, 29985);
  EXPECT_EQ(first.exit_reason, "reverse_signal");
  EXPECT_EQ(first.exit_fill_kind, "reverse_intrabar_break");
  EXPECT_EQ(first.exit_on_open, false);
  EXPECT_EQ(first.entry_on_open, std::nullopt);
  EXPECT_EQ(first.entry_fill_kind, std::nullopt);
  EXPECT_DOUBLE_EQ(first.range, 20);  // bars 1-2, before the reverse bar
  // Bar 2's high of 30040 less the entry at 30020.
  EXPECT_DOUBLE_EQ(first.mfe, 20);
  // 30020 - 29985 = 35. Bar 3's low of 29980 would have made it 40.
  EXPECT_DOUBLE_EQ(first.mae, 35);  // the exit bar counts only its exit price
  EXPECT_DOUBLE_EQ(first.profit, -35);
  EXPECT_EQ(first.bars_held, 2);
  EXPECT_EQ(first.source_signal_index, 0u);
  EXPECT_EQ(first.debug, std::nullopt);

  // The reverse signal opens the next position, held to the data end.
  const TradeDetail& second = built.trades[1];
  EXPECT_EQ(second.direction, "short");
  EXPECT_EQ(second.source_signal_index, 1u);
  EXPECT_EQ(second.exit_reason, "data_end");
  // The data end closes at the last close, so the short from 29985 makes 25 at 29960. Its range
  // goes on to the last bar's low of 29950, which gives 35.
  EXPECT_DOUBLE_EQ(second.profit, 25);
  EXPECT_DOUBLE_EQ(second.range, 35);

  // Without the option the position runs to the data end and takes the
  // later signal with it.
  in.use_reverse_signal = false;
  EXPECT_EQ(reasons(build_trades_from_signals_grouped(in)), std::vector<std::string>{"data_end"});
  // Closed by its stop on bar 3, the opposite signal of that bar trades next.
  r.params.stop_loss = 30;
  const auto stopped = build_trades_from_signals_grouped(in);
  EXPECT_EQ(reasons(stopped), (std::vector<std::string>{"stop_loss", "data_end"}));
  EXPECT_EQ(sources(stopped), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(stopped.trades[0].exit_fill_kind, "bar_level_exit");
}

// With the reverse signal in use, the range looks for the best price up to
// that signal's bar, past an earlier exit; the excursions stop at the exit,
// where only the exit price counts.
TEST(BuildTradesFromSignals, RangeReachesTheReverseSignalPastAnEarlierExit) {
  TestRun r = two_breaks();
  // 30060 is higher than all other highs of the run, so the range shows whether bar 3 was looked
  // at.
  r.highs[3] = 30060;  // after the exit, before the reverse signal
  r.signals.clear();
  r.signal(1, kLong, 30020, 30015);
  r.signal(4, kShort, 29985, 29990);
  r.params.target_profit = 15;  // reached on bar 2, at 30035
  auto in = r.inputs();
  in.use_reverse_signal = true;
  const auto built = build_trades_from_signals_grouped(in);
  ASSERT_FALSE(built.trades.empty());
  const TradeDetail& t = built.trades[0];
  EXPECT_EQ(t.exit_reason, "target");
  EXPECT_EQ(t.exit_bar_datetime, "2025-01-06 09:10");
  EXPECT_DOUBLE_EQ(t.range, 40);  // bar 3's high
  EXPECT_DOUBLE_EQ(t.mfe, 15);    // bar 2 counts its exit price, not its high
  EXPECT_DOUBLE_EQ(t.mae, 20);    // bar 1's low

  // Without it, the range ends at the exit bar, whose high counts.
  in.use_reverse_signal = false;
  const auto plain = build_trades_from_signals_grouped(in);
  ASSERT_FALSE(plain.trades.empty());
  // 30040 - 30020, from bar 2. The 30060 of bar 3 comes after the exit and must not appear, while
  // the favourable excursion is still capped by the target at 15.
  EXPECT_DOUBLE_EQ(plain.trades[0].range, 20);
  EXPECT_DOUBLE_EQ(plain.trades[0].mfe, 15);
}

// A short on the bar where the long was entered cannot close it. The builder has to look further
// for the next opposite signal: the long on bar 3 is passed over, and the short on bar 4 closes
// the position at its trigger 29975 and opens the next one.
TEST(BuildTradesFromSignals, ReverseOnTheEntryBarIsResolvedAgain) {
  TestRun r = two_breaks();
  r.signals.clear();
  r.signal(1, kLong, 30020, 30015);
  r.signal(1, kShort, 29995, 30000);
  r.signal(3, kLong, 30010, 30005);
  r.signal(4, kShort, 29975, 29980);
  auto in = r.inputs();
  in.use_reverse_signal = true;
  auto built = build_trades_from_signals_grouped(in);
  EXPECT_EQ(reasons(built), (std::vector<std::string>{"reverse_signal", "data_end"}));
  EXPECT_EQ(sources(built), (std::vector<uint64_t>{0, 3}));
  EXPECT_EQ(built.trades[0].exit_bar_datetime, "2025-01-06 09:20");
  EXPECT_DOUBLE_EQ(built.trades[0].exit_price, 29975);

  // No later opposite signal: to the data end.
  r.signals.resize(2);
  in = r.inputs();
  in.use_reverse_signal = true;
  built = build_trades_from_signals_grouped(in);
  EXPECT_EQ(reasons(built), std::vector<std::string>{"data_end"});
}

// A next-open entry may still fall on the bar of the reverse signal, but a signal on that bar
// itself comes too late.
TEST(BuildTradesFromSignals, NextOpenEntersUpToTheReverseBar) {
  TestRun r = two_breaks();
  r.signals.clear();
  // The trigger 30045 is above bar 2's high of 30040 and is not used as the fill: the entry takes
  // bar 3's open of 30000.
  r.signal(2, kLong, 30045, 30040);
  r.signal(3, kShort, 29985, 29990);
  auto in = r.inputs();
  in.entry_execution = EntryFill::NextOpen;
  in.use_reverse_signal = true;
  auto built = build_trades_from_signals_grouped(in);
  ASSERT_FALSE(built.trades.empty());
  EXPECT_EQ(built.trades[0].source_signal_index, 0u);
  EXPECT_EQ(built.trades[0].entry_bar_datetime, "2025-01-06 09:15");
  EXPECT_DOUBLE_EQ(built.trades[0].entry_price, 30000);
  EXPECT_NE(built.trades[0].exit_reason, "q4_3_skip");

  // On the reverse signal's bar itself there is no next bar to enter on.
  r.signals[0].signal_bar_index = 3;
  in = r.inputs();
  in.entry_execution = EntryFill::NextOpen;
  in.use_reverse_signal = true;
  built = build_trades_from_signals_grouped(in);
  EXPECT_EQ(sources(built), std::vector<uint64_t>{1});
}

// Here a long signal leads to a short, entered a tick below the signal bar's low and reversed a
// tick above its high. Signal bar 1 spans 30000 to 30030, which gives 29995 and 30035. This
// reversal needs neither an opposite signal nor use_reverse_signal, and it opens no second
// position.
TEST(BuildTradesFromSignals, OppositeSignalBarBreakReversesAtTheSignalBarsHigh) {
  TestRun r;
  r.bar({{"2025-01-06 09:00", 30000, 30010, 29990, 30000}});
  r.bar({{"2025-01-06 09:05", 30005, 30030, 30000, 30020}});
  r.bar({{"2025-01-06 09:10", 30010, 30020, 29990, 30000},
         {"2025-01-06 09:11", 30000, 30010, 29980, 29990}});
  r.bar({{"2025-01-06 09:15", 30020, 30040, 30010, 30030}});
  r.bar({{"2025-01-06 09:20", 30030, 30030, 30000, 30010}});
  r.signal(1, kLong, 30035, 30030);
  auto in = r.inputs(true);
  in.entry_execution = EntryFill::SignalBarBreakOpposite;
  auto built = build_trades_from_signals_grouped(in);
  ASSERT_EQ(built.trades.size(), 1u);
  const TradeDetail& t = built.trades[0];
  EXPECT_EQ(t.direction, "short");
  EXPECT_EQ(t.entry_datetime, "2025-01-06 09:10");
  EXPECT_DOUBLE_EQ(t.entry_price, 29995);  // a tick under the signal bar's low
  EXPECT_EQ(t.exit_reason, "reverse_signal");
  EXPECT_EQ(t.exit_fill_kind, "exec6_reverse_intrabar");
  EXPECT_DOUBLE_EQ(t.exit_price, 30035);  // a tick over its high
  EXPECT_EQ(t.exit_datetime, "2025-01-06 09:15");

  // Never reaching that price, the position is held to the data end.
  r.ib.highs[4] = 30030;  // the 09:15 minute
  in = r.inputs(true);
  in.entry_execution = EntryFill::SignalBarBreakOpposite;
  EXPECT_EQ(reasons(build_trades_from_signals_grouped(in)), std::vector<std::string>{"data_end"});
}

TEST(BuildTradesFromSignals, OfTwoSignalsOnOneBarTheFirstToTradeGoesFirst) {
  TestRun r;
  r.bar({{"2025-01-06 09:00", 30000, 30010, 29990, 30000}});
  r.bar({{"2025-01-06 09:05", 30000, 30005, 29980, 29990},
         {"2025-01-06 09:06", 29990, 30030, 29985, 30025}});
  r.bar({{"2025-01-06 09:10", 30025, 30030, 30010, 30020}});
  // The long comes first in the list but trades second. The 09:05 minute spans 29980 to 30005,
  // which covers the short's 29985 and not the long's 30020.
  r.signal(1, kLong, 30020, 30015, true);
  r.signal(1, kShort, 29985, 29990);
  // The short trigger traded at 09:05, the long one only at 09:06.
  auto built = build_trades_from_signals_grouped(r.inputs(true));
  ASSERT_FALSE(built.trades.empty());
  EXPECT_EQ(built.trades[0].source_signal_index, 1u);
  EXPECT_EQ(built.trades[0].entry_datetime, "2025-01-06 09:05");
  EXPECT_DOUBLE_EQ(built.trades[0].entry_price, 29985);
  // Without minutes the order of the list stands.
  built = build_trades_from_signals_grouped(r.inputs(false));
  ASSERT_FALSE(built.trades.empty());
  EXPECT_EQ(built.trades[0].source_signal_index, 0u);
}

TEST(BuildTradesFromSignals, EntryFiltersAndTheTestPeriod) {
  TestRun r;
  r.bar("2025-03-31 23:55", 30000, 30010, 29990, 30000);
  r.bar("2025-03-31 23:59", 30005, 30030, 30000, 30025);
  r.bar("2025-04-01 00:00", 30025, 30040, 30010, 30030);
  r.bar("2025-04-01 00:05", 30030, 30040, 30010, 30030);
  // Starts again with a single long on the given bar, so the result is 1 if that entry is allowed
  // and 0 if it is rejected. Bars 1 and 2 both trade through 30020, on either side of midnight at
  // the month's end.
  const auto trades_from = [&](uint64_t bar, const auto& adjust) {
    r.signals.clear();
    r.signal(bar, kLong, 30020, 30015);
    auto in = r.inputs();
    adjust(in);
    return build_trades_from_signals_grouped(in).trades.size();
  };
  const auto end_march = [](SinglePositionInputs& in) {
    // 99:99 is no clock time but an upper bound for the day: it must rank after 23:59 and before
    // 00:00 of the next day, as the two checks below show.
    in.last_minute = datetime_to_i64("2025-03-31 99:99");
  };
  EXPECT_EQ(trades_from(1, end_march), 1u);
  EXPECT_EQ(trades_from(2, end_march), 0u);
  const auto start_april = [](SinglePositionInputs& in) {
    // The lower bound is inclusive: bar 2 is labelled with exactly this minute and still trades.
    in.first_minute = datetime_to_i64("2025-04-01 00:00");
  };
  EXPECT_EQ(trades_from(1, start_april), 0u);
  EXPECT_EQ(trades_from(2, start_april), 1u);

  const auto shorts_only = [](SinglePositionInputs& in) { in.side = TradeSide::ShortOnly; };
  EXPECT_EQ(trades_from(1, shorts_only), 0u);
  const auto longs_only = [](SinglePositionInputs& in) { in.side = TradeSide::LongOnly; };
  EXPECT_EQ(trades_from(1, longs_only), 1u);

  // A filter with no weekdays allows no entry. That differs from leaving the pointer unset, as the
  // calls above do, where the weekday is not looked at.
  const WeekdayEntryFilter none(std::span<const uint8_t>{});
  EXPECT_EQ(trades_from(1, [&](SinglePositionInputs& in) { in.weekday_filter = &none; }), 0u);
  const std::vector<uint8_t> monday = {0};  // 2025-03-31 is a Monday
  const WeekdayEntryFilter mondays(monday);
  EXPECT_EQ(trades_from(1, [&](SinglePositionInputs& in) { in.weekday_filter = &mondays; }), 1u);
  EXPECT_EQ(trades_from(2, [&](SinglePositionInputs& in) { in.weekday_filter = &mondays; }), 0u);

  // The end of the range belongs to it: bar 1 is labelled 23:59 and is skipped, while bar 2 at
  // 00:00 is not.
  const std::vector<zu225_vavivavu::models::backtest::TimeRange> late = {{"23:50", "23:59"}};
  const EntryTimeFilter skip_late = EntryTimeFilter::from_request("exclude", late);
  EXPECT_EQ(trades_from(1, [&](SinglePositionInputs& in) { in.time_filter = &skip_late; }), 0u);
  EXPECT_EQ(trades_from(2, [&](SinglePositionInputs& in) { in.time_filter = &skip_late; }), 1u);
}

// Neither signal of bar 1 may leave a trade behind, and the search must still go on to the later
// signal on bar 3, which is number 2 in the list.
TEST(BuildTradesFromSignals, AnExitBeforeTheEntryDropsTheTrade) {
  // Entered at the 10:04 close; the clock exit at 10:02 is found in the
  // minutes of the entry bar, before the entry.
  TestRun r;
  r.bar({{"2025-01-06 09:55", 30000, 30010, 29990, 30000}});
  r.bar({{"2025-01-06 10:00", 30000, 30010, 29990, 30000},
         {"2025-01-06 10:02", 30000, 30010, 29990, 30000},
         {"2025-01-06 10:04", 30000, 30010, 29990, 30005}});
  r.bar({{"2025-01-06 10:05", 30005, 30010, 29990, 30000}});
  r.bar({{"2025-01-06 10:10", 30000, 30010, 29990, 30000}});
  r.bar({{"2025-01-06 10:15", 30000, 30010, 29990, 30000}});
  r.signal(1, kLong, 30010, 30005);
  r.signal(1, kShort, 29985, 29990);
  r.signal(3, kLong, 30010, 30005);
  r.params.time_of_day_exit = "10:02";
  auto in = r.inputs(true);
  // A fill at the close puts the entry on the last minute of its bar, 10:04. This is what allows
  // an exit time inside the same bar to lie before it.
  in.entry_execution = EntryFill::Close;
  const auto built = build_trades_from_signals_grouped(in);
  EXPECT_EQ(sources(built), std::vector<uint64_t>{2});
  EXPECT_EQ(built.trades[0].entry_datetime, "2025-01-06 10:10");
}

// A rejected signal opens no position. That is why the short on bar 3 trades here although
// reversing is off: with the long open it would have been passed over.
TEST(BuildTradesFromSignals, TheGateJudgesEveryEntry) {
  TestRun r = two_breaks();
  const std::vector<CandleFilterDef> bearish = {CandleFilterDef{.bars_ago = 0, .bearish = true}};
  auto in = r.inputs();
  in.gate.candle_filters = bearish;
  // Bar 1 closes up, so the long is rejected; bar 3 closes down.
  EXPECT_EQ(sources(build_trades_from_signals_grouped(in)), std::vector<uint64_t>{1});
}

// The two texts say "reverse signal only" and "no exit condition". Which one is written depends on
// use_reverse_signal alone when no exit setting is made.
TEST(BuildTradesFromSignals, ExitLevelsWithoutExitSettings) {
  TestRun r = two_breaks();
  auto in = r.inputs();
  in.debug = true;
  in.use_reverse_signal = true;
  auto built = build_trades_from_signals_grouped(in);
  ASSERT_EQ(built.trades.size(), 2u);
  EXPECT_EQ(built.trades[0].debug->exit_levels, "逆シグナルのみ");
  in.use_reverse_signal = false;
  built = build_trades_from_signals_grouped(in);
  EXPECT_EQ(built.trades[0].debug->exit_levels, "決済条件なし");
}

// The exit settings are wide enough that none is reached before the reverse signal, so each
// appears in the texts as pending. A change to any wording or number format shows up here.
TEST(BuildTradesFromSignals, DebugRecordTexts) {
  TestRun r = two_breaks();
  r.params.target_profit = 100;
  r.params.stop_loss = 52.5;
  r.params.trailing_start = 10;
  // The trailing line is the best price less the offset, 30040 - 70 = 29970. Bar 3's low of 29980
  // stays above it, so the trail starts without closing the trade.
  r.params.trailing_offset = 70;
  r.params.time_expire_bars = 9;
  r.params.time_of_day_exit = "15:00";
  HlBandValues band;
  // Element i holds the highest high and lowest low of the bars before bar i, so the first has no
  // value. A signal on bar 1 reads element 1, which is bar 0's 30010 and 29990.
  band.upper = {std::nullopt, 30010, 30030, 30040, 30040, 30040};
  band.lower = {std::nullopt, 29990, 29990, 29990, 29980, 29960};
  auto in = r.inputs();
  in.debug = true;
  in.entry_band_values = &band;
  in.use_reverse_signal = true;
  const auto built = build_trades_from_signals_grouped(in);
  ASSERT_EQ(built.trades.size(), 2u);
  const auto& d = *built.trades[0].debug;
  EXPECT_EQ(d.signal_bar, "SigBar #1 2025-01-06 09:05 H30030 L30000 BP30020");
  EXPECT_EQ(d.entry_detail, "HLBand 即仕掛け → 2025-01-06 09:05 price=30020");
  // 30020 - 52.5 = 29967.5, written to the even neighbour.
  EXPECT_EQ(d.exit_levels,
            "target=30120 | stop=29968 | trailing start=10 offset=70 | expire=9本 | time=15:00");
  EXPECT_EQ(d.exit_detail, "reverse_signal → 2025-01-06 09:15 price=29985");
  EXPECT_EQ(d.hlband_values, "HLBand High=30010 Low=29990 (シグナル足#1)");
  EXPECT_EQ(d.indicator_filter, std::nullopt);
  // Reads in order: best excursion, target, stop, trailing, bar limit, clock time and actual exit.
  // The target at 100 points has 80 left after an excursion of 20, the trail has started because
  // 20 is at least 10, and 2 of the 9 bars have been held.
  EXPECT_EQ(d.exit_trace,
            "最大順行幅(MFE)=20 | 利食い=30120 未到達(あと80) | 損切り=29968 未到達 | "
            "トレイリング発動済(MFE=20≧start=10) 決済ライン=29970 未到達 | 時間切れ=9本 保有2本 | "
            "指定時刻=15:00 未到達 | 逆シグナルで決済");
  EXPECT_TRUE(d.entry_1m_bars.empty());  // no 1-minute bars in this run
  EXPECT_EQ(built.trades[1].debug->hlband_values, "HLBand High=30040 Low=29990 (シグナル足#3)");

  // Only the chosen trade.
  in.debug_trade_index = 1;
  const auto one = build_trades_from_signals_grouped(in);
  EXPECT_EQ(one.trades[0].debug, std::nullopt);
  ASSERT_TRUE(one.trades[1].debug.has_value());
  // The inputs hold a pointer to the band, so the change is seen at once. One missing side is
  // enough for N/A: the lower value of bar 3 is still there.
  band.upper[3].reset();
  EXPECT_EQ(build_trades_from_signals_grouped(in).trades[1].debug->hlband_values,
            "HLBand N/A (シグナル足#3)");
}

// capture is a free function without state of its own and finds its list through this pointer. It
// does not check for null, so the pointer must be set for as long as capture is installed.
std::vector<std::string>* captured = nullptr;
// Builds a string from the view, so the stored line does not depend on how long the caller's text
// lives.
void capture(std::string_view line) { captured->emplace_back(line); }

TEST(BuildTradesFromSignals, OpeningRangeTradesWriteTheirLine) {
  TestRun r = two_breaks();
  // Leaves only the long, so exactly one line is expected.
  r.signals.resize(1);
  auto in = r.inputs();
  in.entry_signal = EntryKind::IrBreakout;
  in.debug = true;
  std::vector<std::string> lines;
  captured = &lines;
  const DebugLineSink before = set_debug_line_sink(capture);
  const auto built = build_trades_from_signals_grouped(in);
  // The former sink goes back before the pointer is cleared, since a line written in between would
  // go through null. Both steps also stand before the first ASSERT, which leaves the test on
  // failure and would otherwise keep capture installed.
  set_debug_line_sink(before);
  captured = nullptr;
  ASSERT_EQ(built.trades.size(), 1u);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "[ir_trade] long entry_bar=2025-01-06 09:05 exit_bar=2025-01-06 09:25 "
                       "price=30020 exit=29960 reason=data_end"});
  const auto& d = *built.trades[0].debug;
  // The values 30030 and 30000 are the signal bar's high and low as signal() stored them, not the
  // trigger 30020 or the break level 30015.
  EXPECT_EQ(d.entry_detail, "IR突破 IR_High=30030 → 2025-01-06 09:05 price=30020");
  EXPECT_EQ(d.hlband_values, "IR High=30030 Low=30000");
}

}  // namespace

namespace {

// Once groups are set, only the candle filters that a group names as cards are judged;
// gate.candle_filters alone rejects nothing.
TEST(BuildTradesFromSignalsGrouped, FilterGroupsReplaceThePlainFilters) {
  TestRun r = two_breaks();
  const std::vector<CandleFilterDef> bearish = {CandleFilterDef{.bars_ago = 0, .bearish = true}};
  auto in = r.inputs();
  in.gate.candle_filters = bearish;
  // One AND group without cards: it passes, and the bearish candle filter is
  // not asked.
  const std::vector<zu225_vavivavu::models::backtest::FilterGroupDef> defs = {{"and", {}, {}}};
  const FilterGroupsCtx groups = FilterGroupsCtx::build(defs, {}, bearish.size(), 5, nullptr);
  in.gate.filter_groups = &groups;
  // The long on bar 1 is accepted and, with reversing off, held to the data end, so the short gets
  // no trade. Had the bearish filter been asked, the result would be the short alone.
  EXPECT_EQ(sources(build_trades_from_signals_grouped(in)), std::vector<uint64_t>{0});
  // The same group judging the candle filter as its card rejects the long.
  const std::vector<zu225_vavivavu::models::backtest::FilterGroupDef> with_card = {
      {"and", {}, {0}}};
  // The 0 in the group is the index of the bearish filter among the candle filters.
  const FilterGroupsCtx carded = FilterGroupsCtx::build(with_card, {}, bearish.size(), 5, nullptr);
  in.gate.filter_groups = &carded;
  EXPECT_EQ(sources(build_trades_from_signals_grouped(in)), std::vector<uint64_t>{1});
}

TEST(BuildTradesFromSignalsGrouped, TheUsHolidayFilterSkipsItsEntries) {
  TestRun r;
  r.bar("2025-01-20 21:55", 30000, 30010, 29990, 30000);  // Martin Luther King Day
  r.bar("2025-01-20 22:00", 30005, 30030, 30000, 30025);
  r.bar("2025-01-20 22:05", 30025, 30040, 30010, 30030);
  r.signal(1, kLong, 30020, 30015);
  const auto us = UsHolidayEntryFilter::create("exclude", {"night"});
  ASSERT_TRUE(us.has_value());
  // Asks the filter directly first. If it no longer covered this minute, the failure would show
  // here and not as an unexpected trade. The ASSERT above it makes the dereference valid.
  ASSERT_TRUE(us->should_skip("2025-01-20 22:00"));
  auto in = r.inputs();
  in.us_holiday_filter = &*us;
  EXPECT_TRUE(build_trades_from_signals_grouped(in).trades.empty());
  // Without the filter the same entry is taken.
  in.us_holiday_filter = nullptr;
  EXPECT_EQ(build_trades_from_signals_grouped(in).trades.size(), 1u);
}

}  // namespace

namespace {

// Writes a trade as one line, so that whole lists can be compared and a mismatch is readable. Only
// the fields named here are compared: debug records, entry_on_open and entry_fill_kind are not.
// Prices are written with six decimals, so smaller differences do not show.
std::string summary(const TradeDetail& t) {
  std::string s = t.direction + " " + t.entry_datetime.str() + " " + t.exit_datetime.str() +
                  " " + t.entry_bar_datetime.str() + " " + t.exit_bar_datetime.str() + " " +
                  t.exit_reason + " " + t.exit_fill_kind.value_or("-").str();
  for (const double v : {t.entry_price, t.exit_price, t.range, t.mfe, t.mae, t.profit}) {
    s += " " + std::to_string(v);
  }
  return s + " " + std::to_string(t.bars_held) + " " +
         std::to_string(t.source_signal_index.value_or(999));
}

std::vector<std::string> summaries(const SinglePositionInputs& in) {
  std::vector<std::string> out;
  for (const TradeDetail& t : build_trades_from_signals_grouped(in).trades)
    out.push_back(summary(t));
  return out;
}

}  // namespace

// Bar minutes known to be in order let a trade skip reading them, and
// figures of profits alone keep no trade records; every trade must stay the
// one the minutes themselves give.
TEST(BuildTradesFromSignals, BarMinutesInOrderAndProfitsAloneGiveTheSameTrades) {
  // `adjust` gets the run as well as the inputs because exit settings and the indicator filter
  // live in the run. `trades` is the expected number, without which two equally empty results
  // would pass as equal.
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, SignalDirection>> signals;
    void (*adjust)(TestRun&, SinglePositionInputs&);
    size_t trades;
  };
  const std::vector<Case> cases = {
      {"stop and reverse",
       {{1, kLong}, {3, kShort}},
       [](TestRun&, SinglePositionInputs& in) { in.use_reverse_signal = true; },
       2},
      {"stopped, then the opposite signal of the exit bar",
       {{1, kLong}, {3, kShort}},
       [](TestRun& r, SinglePositionInputs& in) {
         // The long from 30020 is stopped at 29990 on bar 3, whose low is 29980. The short of that
         // same bar then finds no open position and trades.
         r.params.stop_loss = 30;
         in.use_reverse_signal = false;
       },
       2},
      {"a target, then a later signal",
       {{1, kLong}, {2, kLong}, {4, kShort}},
       [](TestRun& r, SinglePositionInputs&) { r.params.target_profit = 10; },
       3},
      {"next open",
       {{1, kLong}, {3, kShort}},
       [](TestRun&, SinglePositionInputs& in) {
         in.entry_execution = EntryFill::NextOpen;
         in.use_reverse_signal = true;
       },
       2},
      {"at the close",
       {{1, kLong}, {3, kShort}},
       [](TestRun&, SinglePositionInputs& in) { in.entry_execution = EntryFill::Close; },
       1},
      {"from a start date",
       {{1, kLong}, {3, kShort}, {4, kLong}},
       [](TestRun&, SinglePositionInputs& in) {
         // Only bars 4 and 5 belong to this day, so of the three signals the long on bar 4 alone
         // is entered.
         in.first_minute = datetime_to_i64("2025-01-07 00:00");
         in.use_reverse_signal = true;
       },
       1},
      {"up to an end date",
       {{1, kLong}, {3, kShort}, {4, kLong}},
       [](TestRun&, SinglePositionInputs& in) {
         // Covers bars 0 to 3. The long and the short that reverses it are entered, the long on
         // bar 4 is not.
         in.last_minute = datetime_to_i64("2025-01-06 99:99");
         in.use_reverse_signal = true;
       },
       2},
      // The filter judges the bar before the entry: bar 2 rejects the short.
      {"an indicator filter rejecting one entry",
       {{1, kLong}, {3, kShort}, {4, kLong}},
       [](TestRun& r, SinglePositionInputs& in) {
         // The rejected short opens no position but still closes the long on bar 3. Otherwise the
         // first long would run to the data end and take in the long on bar 4, leaving one trade
         // and not two.
         r.rsi_filter(2);
         in.gate.indicator_filter = &r.filter;
         in.use_reverse_signal = true;
       },
       2},
      {"an indicator filter on the signal bar of a next-open entry",
       {{1, kLong}, {3, kShort}},
       [](TestRun& r, SinglePositionInputs& in) {
         // The long is signalled on bar 1 and entered at bar 2's open, yet it is bar 0 that
         // rejects it. So the filter is read one bar before the signal, not one bar before the
         // fill, and only the short is left.
         r.rsi_filter(0);
         in.gate.indicator_filter = &r.filter;
         in.entry_execution = EntryFill::NextOpen;
         in.use_reverse_signal = true;
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun r;
    r.bar("2025-01-06 09:00", 30000, 30010, 29990, 30000);
    r.bar("2025-01-06 09:05", 30005, 30030, 30000, 30025);
    r.bar("2025-01-06 09:10", 30025, 30040, 30010, 30030);
    // From this bar to the next the day changes, which gives the start and end date cases their
    // boundary. The labels rise throughout, as the ascending flag set below requires.
    r.bar("2025-01-06 15:10", 30000, 30005, 29980, 29985);
    r.bar("2025-01-07 09:00", 29985, 30030, 29960, 29970);
    r.bar("2025-01-07 09:05", 29970, 29975, 29950, 29960);
    for (const auto& [bar, direction] : c.signals) {
      // Triggers are placed relative to the signal bar, so they always lie within it. For a long
      // the trigger is 10 under the high, which puts a target of 10 exactly at that high.
      if (direction == kLong) {
        r.signal(bar, kLong, r.highs[bar] - 10, r.highs[bar] - 15);
      } else {
        r.signal(bar, kShort, r.lows[bar] + 5, r.lows[bar] + 10);
      }
    }
    std::vector<int64_t> minutes;
    for (const std::string& t : r.datetimes) minutes.push_back(datetime_to_i64(t));
    SinglePositionInputs by_text = r.inputs();
    // Runs after inputs() has been called. Changes to r.params still count because the inputs
    // point at them, and the filter cases hand over a pointer to r.filter themselves.
    c.adjust(r, by_text);
    SinglePositionInputs by_minute = by_text;
    by_minute.bar_minutes = minutes;
    SinglePositionInputs by_order = by_minute;
    // A promise by the caller that the minutes never go backwards. It may change how the trades
    // are found but not which ones are found.
    by_order.bar_minutes_ascending = true;
    const std::vector<std::string> want = summaries(by_text);
    EXPECT_EQ(want.size(), c.trades);
    EXPECT_EQ(summaries(by_minute), want);
    EXPECT_EQ(summaries(by_order), want);

    // The profits are compared as doubles, not as text. The compact build must therefore reach
    // exactly the same values, in the order of the trades.
    std::vector<double> want_profits;
    for (const TradeDetail& t : build_trades_from_signals_grouped(by_text).trades) {
      want_profits.push_back(t.profit);
    }
    for (SinglePositionInputs in : {by_text, by_order}) {
      in.trade_texts = false;
      const CompactTrades alone = build_compact_trades_grouped(in);
      EXPECT_TRUE(alone.trades.empty());
      EXPECT_EQ(alone.profits, want_profits);
    }
  }
}

// A debug record needs its trade whole, texts or not.
TEST(BuildTradesFromSignals, DebugKeepsTheTradesWithoutTexts) {
  TestRun r = two_breaks();
  SinglePositionInputs in = r.inputs();
  in.use_reverse_signal = true;
  in.trade_texts = false;
  in.debug = true;
  const CompactTrades built = build_compact_trades_grouped(in);
  ASSERT_EQ(built.trades.size(), 2u);
  EXPECT_TRUE(built.profits.empty());
  EXPECT_EQ(built.debug.size(), 2u);
  // Exact equality holds for the first trade because it is a long; a short would need the
  // difference the other way round.
  EXPECT_EQ(built.trades[0].profit, built.trades[0].exit_price - built.trades[0].entry_price);
}

namespace {

// Takes the inputs by value, so the caller's own copy keeps no verdicts and can go on serving as
// the run that judges for itself.
std::vector<std::string> summaries_with_verdicts(SinglePositionInputs in,
                                                 std::span<const GateVerdict> verdicts) {
  in.gate.verdicts = verdicts;
  return summaries(in);
}

}  // namespace

// The gate's verdicts judged once for a grid must be the ones each run would
// reach itself, whatever the exit settings of the run that reads them.
TEST(GateVerdicts, JudgedOnceGiveTheTradesOfEveryExitSetting) {
  struct Case {
    const char* name;
    // A number as entry_fill_of takes it. The case names say which fill each one selects.
    uint8_t execution;
    bool reverse;
    bool indicator;
  };
  const std::vector<Case> cases = {
      {"candle filter, intrabar fill, stop and reverse", 1, true, false},
      {"candle filter, intrabar fill, one way", 1, false, false},
      {"candle filter at the close", 2, true, false},
      {"candle filter on the signal bar of a next-open entry", 3, true, false},
      {"candle filter, signal-bar break", 4, false, false},
      {"candle filter, opposite signal-bar break", 6, false, false},
      {"indicator filter, intrabar fill", 1, true, true},
      {"indicator filter, next open", 3, false, true},
  };
  struct Exit {
    double stop, target;
  };
  const std::vector<Exit> exits = {{0, 0}, {30, 0}, {0, 10}, {20, 40}};
  const std::vector<CandleFilterDef> bearish = {CandleFilterDef{.bars_ago = 0, .bearish = true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestRun r;
    r.bar("2025-01-06 09:00", 30000, 30010, 29990, 30000);
    r.bar("2025-01-06 09:05", 30005, 30030, 30000, 30025);
    r.bar("2025-01-06 09:10", 30025, 30040, 30010, 30020);
    r.bar("2025-01-06 09:15", 30000, 30005, 29980, 29985);
    r.bar("2025-01-06 09:20", 29985, 30030, 29960, 30010);
    r.bar("2025-01-06 09:25", 30010, 30015, 29950, 29960);
    r.bar("2025-01-06 09:30", 29960, 30020, 29955, 30000);
    r.bar("2025-01-06 09:35", 30000, 30005, 29940, 29945);
    for (const uint64_t bar : {1, 2, 4, 6}) r.signal(bar, kLong, r.highs[bar] - 10, r.highs[bar] - 15);
    for (const uint64_t bar : {3, 5, 7}) r.signal(bar, kShort, r.lows[bar] + 5, r.lows[bar] + 10);
    // The longs and shorts were added one direction after the other, so the list has to be put in
    // bar order before the inputs are taken. No two signals share a bar, which leaves just one
    // possible order.
    std::sort(r.signals.begin(), r.signals.end(), [](const EntrySignal& a, const EntrySignal& b) {
      return a.signal_bar_index < b.signal_bar_index;
    });
    SinglePositionInputs base = r.inputs();
    base.entry_execution = entry_fill_of(c.execution);
    base.use_reverse_signal = c.reverse;
    if (c.indicator) {
      r.rsi_filter(4);
      base.gate.indicator_filter = &r.filter;
    } else {
      // With an intrabar fill the filter judges the signal bar: the longs on bars 1, 4 and 6 fail
      // because those bars close up, while the long on bar 2 passes, closing at 30020 after an
      // open of 30025.
      base.gate.candle_filters = bearish;
    }
    const std::vector<GateVerdict> verdicts = gate_verdicts_of(base);
    // Verdicts belong to signals by position, one for each, including those that a run would never
    // get to because a position is open.
    ASSERT_EQ(verdicts.size(), r.signals.size());
    // At least one rejection is needed, as verdicts that all pass could be ignored without any
    // difference in the trades.
    EXPECT_NE(std::count(verdicts.begin(), verdicts.end(), GateVerdict::Fails), 0);
    for (const Exit& x : exits) {
      SCOPED_TRACE(std::to_string(x.stop) + "/" + std::to_string(x.target));
      // Reaches base through its pointer to params. The verdicts were judged before the loop and
      // stay as they are for all four exit settings.
      r.params.stop_loss = x.stop;
      r.params.target_profit = x.target;
      const std::vector<std::string> want = summaries(base);
      EXPECT_EQ(summaries_with_verdicts(base, verdicts), want);
      // The verdicts are read, not judged again: none passing, no trade.
      const std::vector<GateVerdict> none(r.signals.size(), GateVerdict::Fails);
      EXPECT_TRUE(summaries_with_verdicts(base, none).empty());
    }
  }
}

// Where an earlier exit can move an entry or pick between two signals of one
// bar, and for the opening-range break whose judgements write debug lines,
// nothing is judged ahead, and verdicts handed over are not read.
TEST(GateVerdicts, NotJudgedAheadWhereTheEntryDependsOnTheRun) {
  TestRun r = two_breaks();
  const std::vector<CandleFilterDef> bearish = {CandleFilterDef{.bars_ago = 0, .bearish = true}};
  SinglePositionInputs plain = r.inputs();
  // Without any filter there is nothing to judge, so the list is empty rather than full of passes.
  // With the candle filter it has one entry per signal.
  EXPECT_TRUE(gate_verdicts_of(plain).empty());
  plain.gate.candle_filters = bearish;
  EXPECT_EQ(gate_verdicts_of(plain).size(), r.signals.size());

  // The bars of this run have no minutes. Handing over the intrabar data at all is enough to stop
  // the judging ahead.
  SinglePositionInputs with_minutes = r.inputs(true);
  with_minutes.gate.candle_filters = bearish;
  EXPECT_TRUE(gate_verdicts_of(with_minutes).empty());
  const std::vector<GateVerdict> none(r.signals.size(), GateVerdict::Fails);
  // If these verdicts were read there would be no trade, yet the bearish filter lets the short on
  // bar 3 through. Equal summaries therefore mean that the run judged for itself.
  EXPECT_EQ(summaries_with_verdicts(with_minutes, none), summaries(with_minutes));

  // Copied with its candle filter in place, so the empty answer is due to the entry kind and not
  // to a lack of filters.
  SinglePositionInputs opening_range = plain;
  opening_range.entry_signal = EntryKind::IrBreakout;
  EXPECT_TRUE(gate_verdicts_of(opening_range).empty());
}

namespace {

// What a caller can read of compact trades, their details written out.
std::vector<std::string> contents(CompactTrades built) {
  std::vector<std::string> out;
  for (const double p : built.profits) out.push_back("profit " + std::to_string(p));
  for (const auto& [at, record] : built.debug) {
    out.push_back("debug " + std::to_string(at) + " " + record.exit_detail);
  }
  // Counts the labels and minutes that are carried along, so leftovers from an earlier build are
  // noticed even when no trade refers to them. This has to be read before the move below.
  out.push_back("labels " + std::to_string(built.bar_labels.size()) + " minutes " +
                std::to_string(built.bar_minutes.size()));
  for (const TradeDetail& t : trade_details_of(std::move(built))) out.push_back(summary(t));
  return out;
}

}  // namespace

// One record built into again and again, as a worker of the optimiser does,
// must hold exactly what a fresh build gives: nothing of a larger build
// before it, whatever the kind of build that follows.
TEST(BuildCompactTradesGrouped, ABuildIntoAUsedRecordGivesTheFreshRecord) {
  struct Case {
    const char* name;
    bool reverse;
    bool texts;
    bool debug;
    bool minutes;
    uint8_t entry_signal;
  };
  // The order matters: a record with two trades and debug data is followed by smaller and
  // different kinds, down to no trades, and then by a full one again. Trades, profits, debug
  // records or minutes that were not cleared would show up in the next case.
  const std::vector<Case> cases = {
      {"two trades with their debug records", true, true, true, false, 0},
      {"two trades by their bars' minutes", true, true, false, true, 0},
      {"one trade, texts kept", false, true, false, false, 0},
      {"two profits alone", true, false, false, false, 0},
      {"one profit alone", false, false, false, true, 0},
      {"timed entries, nothing", true, true, false, false, 7},
      {"two trades again", true, true, false, false, 0},
  };
  TestRun r = two_breaks();
  std::vector<int64_t> minutes;
  for (const std::string& t : r.datetimes) minutes.push_back(datetime_to_i64(t));
  // Lives outside the loop so that each case builds into what the one before it left.
  CompactTrades reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SinglePositionInputs in = r.inputs();
    in.use_reverse_signal = c.reverse;
    in.trade_texts = c.texts;
    in.debug = c.debug;
    in.entry_signal = entry_kind_of(c.entry_signal);
    if (c.minutes) {
      in.bar_minutes = minutes;
      // Goes together with bar_minutes: the labels may then be made from the minutes, so these
      // have to match the bars' own labels, as they do when converted from them above.
      in.bar_minutes_give_labels = true;
    }
    // Built from the same inputs into a new record, which makes it the measure for the reused one.
    const std::vector<std::string> fresh = contents(build_compact_trades_grouped(in));
    build_compact_trades_grouped(in, reused);
    EXPECT_EQ(contents(reused), fresh);
    // Twice into the same record changes nothing either.
    build_compact_trades_grouped(in, reused);
    EXPECT_EQ(contents(reused), fresh);
  }
}
