/*
 * Checks how a trade split into units gets one exit per unit and one combined result. Helpers
 * build a market flat at 30000 with a few changed minutes, a long trade with made-up exit fields,
 * and the exit settings; the resolver then rewrites the trade in place. resolve_multi_unit_exits
 * walks 1-minute bars, resolve_multi_unit_exits_intrabar_none the 5-minute parent bars. The unit
 * that exits later gives the trade its exit fields, while the profits are summed. The last test
 * runs whole backtests with and without 1-minute bars.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/multi_unit.hpp"

namespace zu225_vavivavu::engine::backtest_v2 {
namespace {

using bars_1s::Bar1s;
using intrabar::SessionEnd;
using models::backtest::EntryFill;
using models::backtest::EntryKind;
using models::backtest::UnitExitRule;
using platform::civil_time::MinuteLabel;
using signal::SignalDirection;

// Price of all unchanged minutes and entry price of the trades from long_trade, so a unit's profit
// is its exit price minus this, and a trade in which nothing happens ends at 0.
constexpr double kFlat = 30000.0;

MinuteLabel label_of(std::string_view text) {
  MinuteLabel l;
  std::copy(text.begin(), text.end(), l.chars.begin());
  l.size = static_cast<uint8_t>(text.size());
  return l;
}

std::string at(std::string_view hhmm) {
  return "2024-01-04 " + std::string(hhmm);
}

struct Minute {
  std::string hhmm;
  double open = kFlat;
  double high = kFlat;
  double low = kFlat;
  double close = kFlat;
};

// Four 5-minute parent bars from 09:00 over minutes 09:00 to 09:19, flat at
// 30000 but for `changes`; `extra` more minutes run on past the last parent
// bar's range, as 1-minute data can outrun the parent bars.
struct Fixture {
  IntrabarData intrabar;
  std::vector<double> highs, lows, opens, closes;
  std::vector<std::string> datetimes;

  explicit Fixture(const std::vector<Minute>& changes = {}, size_t extra = 0) {
    const size_t minutes = 20 + extra;
    for (size_t i = 0; i < minutes; ++i) {
      // Index 7 becomes 09:07. The label is a real time only below 60 minutes in all, that is with
      // `extra` up to 40.
      Minute m{std::string("09:") + static_cast<char>('0' + i / 10) +
               static_cast<char>('0' + i % 10)};
      for (const Minute& c : changes) {
        // A change replaces the whole bar, and of two for the same minute the last one wins.
        if (c.hhmm == m.hhmm) m = c;
      }
      intrabar.opens.push_back(m.open);
      intrabar.highs.push_back(m.high);
      intrabar.lows.push_back(m.low);
      intrabar.closes.push_back(m.close);
      intrabar.datetime_i.push_back(intrabar::datetime_to_i64(at(m.hhmm)));
    }
    for (size_t k = 0; k < 4; ++k) {
      const size_t s = k * 5;
      // Half-open ranges of minute indices: bar 1 is [5, 10) and is labelled 09:05. Extra minutes
      // start at index 20, so they lie in no range and do not enter the parent highs and lows.
      intrabar.bar_ranges.emplace_back(s, s + 5);
      datetimes.push_back(std::string(intrabar.label(s).view()));
      opens.push_back(intrabar.opens[s]);
      closes.push_back(intrabar.closes[s + 4]);
      highs.push_back(
          *std::max_element(intrabar.highs.begin() + s, intrabar.highs.begin() + s + 5));
      lows.push_back(*std::min_element(intrabar.lows.begin() + s, intrabar.lows.begin() + s + 5));
    }
  }

  // exit_params points at the caller's object and signals is a view, so both must outlive the
  // resolver call. Reversal is on here, so a unit without a rule does reverse.
  MultiUnitExitInputs inputs(const TradeExitParams& params,
                             std::span<const EntrySignal> signals) const {
    MultiUnitExitInputs in;
    in.exit_params = &params;
    in.signals = signals;
    in.highs = highs;
    in.lows = lows;
    in.opens = opens;
    in.closes = closes;
    in.datetimes = datetimes;
    in.use_reverse_signal = true;
    return in;
  }
};

// The first unit runs on the plain settings in `p`; rules[0] belongs to the second unit and
// rules[1] to the third. Tests therefore set the first unit's target or stop on the returned
// object.
TradeExitParams split(uint64_t units, std::vector<UnitExitRule> rules = {}) {
  TradeExitParams p;
  p.mintick = 5;
  p.multi_unit = MultiUnitConfig{units, std::move(rules), std::nullopt};
  return p;
}

TradeDetail long_trade(std::string_view entry_hhmm = "09:00", std::string_view bar_hhmm = "09:00") {
  TradeDetail t;
  t.direction = "long";
  t.entry_datetime = at(entry_hhmm);
  t.entry_bar_datetime = at(bar_hhmm);
  t.entry_price = kFlat;
  // Values that no exit in these tests gives. If they are still there after the call, the trade
  // was left alone.
  t.exit_datetime = "built";
  t.exit_bar_datetime = "built";
  t.exit_reason = "built";
  t.exit_price = 1.0;
  t.profit = 1.0;
  t.bars_held = 99;
  return t;
}

// `bar` counts parent bars, not minutes: 1 stands for 09:05 to 09:09.
EntrySignal signal_at(uint64_t bar, SignalDirection d, double trigger) {
  EntrySignal s;
  s.signal_bar_index = bar;
  s.direction = d;
  s.trigger_price = trigger;
  s.signal_bar_high = kFlat;
  s.signal_bar_low = kFlat;
  return s;
}

// Serves for session starts as well as ends; `day` set to false marks a night session.
SessionEnd session_mark(std::string_view hhmm, double price, bool day = true) {
  return SessionEnd{label_of(at(hhmm)), intrabar::datetime_to_i64(at(hhmm)), price, day};
}

struct UnitExpect {
  std::string reason;
  double price = 0.0;
  std::string datetime;
};

// ---------------------------------------------------------------------------
// Unit bands and reverse switches

TEST(UnitBandAndReverse, EachLengthOnceAndUnsetFieldsInheritOrAreOff) {
  const std::vector<double> highs{10, 12, 11, 13, 15, 14, 16, 18, 17, 19, 20, 21};
  const std::vector<double> lows{9, 10, 9, 11, 12, 13, 14, 15, 15, 16, 17, 18};
  UnitExitRule twenty;
  twenty.exit_hl_band_length = 20;
  // The first unit keeps the base length 10, and the 20 shared by the other two is calculated
  // once. It is longer than the 12 bars given and still gets its entry.
  const MultiUnitConfig three{3, {twenty, twenty}, std::nullopt};

  // The braces hold the base band length, whether that band is already at hand, the base reverse
  // switch, and whether an unset rule field means off. With the base band at hand, only 20 is left
  // to calculate.
  const UnitBandAndReverse a =
      resolve_unit_band_and_reverse(three, 3, highs, lows, {10, true, true, false});
  EXPECT_EQ(a.band_lengths, (std::vector<std::optional<uint64_t>>{10, 20, 20}));
  ASSERT_EQ(a.bands.size(), 1u);
  EXPECT_TRUE(a.bands.contains(20));
  EXPECT_EQ(a.reverse_flags, (std::vector<bool>{true, true, true}));

  // Without the base band in hand its length is computed like any other.
  UnitExitRule three_bars;
  three_bars.exit_hl_band_length = 3;
  const UnitBandAndReverse b = resolve_unit_band_and_reverse(
      MultiUnitConfig{2, {three_bars}, std::nullopt}, 2, highs, lows, {10, false, false, false});
  ASSERT_EQ(b.bands.size(), 2u);
  EXPECT_EQ(b.bands.at(3).upper, hlband::calc_hlband(highs, lows, 3).upper);
  EXPECT_EQ(b.bands.at(10).lower, hlband::calc_hlband(highs, lows, 10).lower);

  // A rule that sets neither field, and a unit with no rule at all.
  const MultiUnitConfig bare{3, {UnitExitRule{}}, std::nullopt};
  // Unset-is-off affects only a unit that has a rule: the second loses band and reversal, while
  // the third, without a rule, still takes 10 and true from the base.
  const UnitBandAndReverse off =
      resolve_unit_band_and_reverse(bare, 3, highs, lows, {10, true, true, true});
  EXPECT_EQ(off.band_lengths, (std::vector<std::optional<uint64_t>>{10, std::nullopt, 10}));
  EXPECT_EQ(off.reverse_flags, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(off.bands.empty());
  const UnitBandAndReverse inherit =
      resolve_unit_band_and_reverse(bare, 3, highs, lows, {10, true, true, false});
  EXPECT_EQ(inherit.band_lengths, (std::vector<std::optional<uint64_t>>{10, 10, 10}));
  EXPECT_EQ(inherit.reverse_flags, (std::vector<bool>{true, true, true}));

  UnitExitRule explicit_off;
  // An explicit false wins over the base true. The base has no band length here, so there is none
  // to inherit and both lengths stay empty.
  explicit_off.use_reverse_signal = false;
  const UnitBandAndReverse set =
      resolve_unit_band_and_reverse(MultiUnitConfig{2, {explicit_off}, std::nullopt}, 2, highs,
                                    lows, {std::nullopt, false, true, false});
  EXPECT_EQ(set.band_lengths, (std::vector<std::optional<uint64_t>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(set.reverse_flags, (std::vector<bool>{true, false}));
}

// ---------------------------------------------------------------------------
// On 1-minute bars

struct MinuteCase {
  std::string name;
  TradeExitParams params;
  std::vector<Minute> minutes;
  // One entry per unit, in unit order. Profit is not listed, as it follows from the price.
  std::vector<UnitExpect> units;
  std::vector<EntrySignal> signals{};
  EntryKind entry_signal = EntryKind::HlbandBreakout;
  EntryFill entry_execution = EntryFill::Intrabar;
  /// The end of the opening range, hour * 100 + minute.
  int32_t ir_end = 930;
  std::optional<SessionBoundaries> sessions{};
  std::string entry_hhmm = "09:00";
  std::optional<std::vector<bool>> mask{};
  bool unset_is_off = false;
};

std::vector<MinuteCase> minute_cases() {
  std::vector<MinuteCase> cases;
  // Sets just the field the setter touches. The others stay unset and follow the base settings,
  // unless the case turns on unset_is_off.
  const auto rule = [](const std::function<void(UnitExitRule&)>& set) {
    UnitExitRule r;
    set(r);
    return r;
  };
  // A long on the entry bar, then a short on the next parent bar, 09:05 to 09:09. A minute of that
  // bar that trades down to the short's trigger can turn the trade.
  const std::vector<EntrySignal> reverse_at_29950{signal_at(0, SignalDirection::Long, kFlat),
                                                  signal_at(1, SignalDirection::Short, 29950)};
  const std::vector<EntrySignal> reverse_at_29990{signal_at(0, SignalDirection::Long, kFlat),
                                                  signal_at(1, SignalDirection::Short, 29990)};
  {
    // 09:06 reaches 30050 but not 30100, so only the first unit leaves. 09:12 touches 30100
    // exactly, which is enough.
    MinuteCase c{"each unit its own target",
                 split(2, {rule([](UnitExitRule& r) { r.target_profit = 100; })}),
                 {{"09:06", kFlat, 30060, kFlat, kFlat}, {"09:12", kFlat, 30100, kFlat, kFlat}},
                 {{"target", 30050, at("09:06")}, {"target", 30100, at("09:12")}}};
    c.params.target_profit = 50;
    cases.push_back(c);
  }
  {
    // The stop is 30000 - 50 = 29950, the same price as the reverse, and 09:07 falls through it.
    // On this tie a reversing unit reports the reverse; the second unit has reversal off and takes
    // the stop.
    MinuteCase c{"stop on the minute and a reverse as far away: the reverse",
                 split(2, {rule([](UnitExitRule& r) { r.use_reverse_signal = false; })}),
                 {{"09:07", kFlat, kFlat, 29940, 29960}},
                 {{"reverse_signal", 29950, at("09:07")}, {"stop_loss", 29950, at("09:07")}},
                 reverse_at_29950};
    c.params.stop_loss = 50;
    cases.push_back(c);
  }
  {
    // The stop at 29960 lies above the reverse at 29950, so the fall to 29940 meets it first.
    MinuteCase c{"stop nearer than the reverse",
                 split(2),
                 {{"09:07", kFlat, kFlat, 29940, 29960}},
                 {{"stop_loss", 29960, at("09:07")}, {"stop_loss", 29960, at("09:07")}},
                 reverse_at_29950};
    c.params.stop_loss = 40;
    cases.push_back(c);
  }
  {
    // One minute spans both the target 30050 and the reverse 29990. Distance does not decide here
    // as it does against a stop: the target is expected although it is 50 away and the reverse
    // only 10.
    MinuteCase c{"a target beside a nearer reverse",
                 split(2),
                 {{"09:07", kFlat, 30050, 29980, kFlat}},
                 {{"target", 30050, at("09:07")}, {"target", 30050, at("09:07")}},
                 reverse_at_29990};
    c.params.target_profit = 50;
    cases.push_back(c);
  }
  {
    // The second mask entry is false, so the short is ignored although 09:07 passes its trigger.
    // The trade then runs to data_end, which is dated with the last parent bar's label 09:15, not
    // with the last minute 09:19.
    MinuteCase c{"a reverse the mask leaves out",
                 split(2),
                 {{"09:07", kFlat, kFlat, 29980, kFlat}},
                 {{"data_end", kFlat, at("09:15")}, {"data_end", kFlat, at("09:15")}},
                 reverse_at_29990};
    c.mask = std::vector<bool>{true, false};
    cases.push_back(c);
  }
  {
    MinuteCase c{"opening-range break: no reverse inside the window",
                 split(2),
                 {{"09:07", kFlat, kFlat, 29980, kFlat}},
                 {{"data_end", kFlat, at("09:15")}, {"data_end", kFlat, at("09:15")}},
                 reverse_at_29990,
                 EntryKind::IrBreakout};
    c.ir_end = 930;
    cases.push_back(c);
  }
  {
    MinuteCase c{"opening-range break: a reverse after the window",
                 split(2),
                 {{"09:07", kFlat, kFlat, 29980, kFlat}},
                 {{"reverse_signal", 29990, at("09:07")}, {"reverse_signal", 29990, at("09:07")}},
                 reverse_at_29990,
                 EntryKind::IrBreakout};
    // The window now closes at 09:05, before the reverse at 09:07. In the case above it ran to
    // 09:30, and the same prices gave no reverse.
    c.ir_end = 905;
    cases.push_back(c);
  }
  {
    // For this entry kind the trigger 29990 does not set the price: the signal belongs to bar
    // 09:05 and fills at the first open after that bar, 30020 at 09:10.
    MinuteCase c{"indicator signal: reverse at the next bar's first open",
                 split(2, {rule([](UnitExitRule& r) { r.use_reverse_signal = false; })}),
                 {{"09:10", 30020, 30020, 30020, 30020}},
                 {{"reverse_signal", 30020, at("09:10")}, {"data_end", kFlat, at("09:15")}},
                 reverse_at_29990,
                 EntryKind::IndicatorSignal};
    cases.push_back(c);
  }
  {
    // With fills at the close, the reverse moves to 09:09, the last minute of its signal's bar.
    // The entry likewise stands at 09:04, the last minute of bar 0.
    MinuteCase c{"indicator signal at the close: reverse at the reverse bar's last close",
                 split(2),
                 {{"09:09", kFlat, kFlat, kFlat, 30015}},
                 {{"reverse_signal", 30015, at("09:09")}, {"reverse_signal", 30015, at("09:09")}},
                 reverse_at_29990,
                 EntryKind::IndicatorSignal,
                 EntryFill::Close};
    c.entry_hhmm = "09:04";
    cases.push_back(c);
  }
  {
    SessionBoundaries sessions;
    // A unit is 10 down at 09:09 and 10 up at 09:14. The condition asks for more than 0, so the
    // first unit passes the first end by; the second has the condition off and leaves there with
    // -10.
    sessions.ends = {session_mark("09:09", 29990), session_mark("09:14", 30010)};
    MinuteCase c{
        "conditional session end: a losing unit waits for the next end",
        split(2, {rule([](UnitExitRule& r) { r.session_exit_conditional = false; })}),
        {},
        {{"session_end_day", 30010, at("09:14")}, {"session_end_day", 29990, at("09:09")}}};
    c.params.session_exit_day = true;
    c.params.session_exit_conditional = true;
    c.params.session_exit_condition_type = "above";
    c.params.session_exit_condition_value1 = 0;
    c.sessions = sessions;
    cases.push_back(c);
  }
  {
    SessionBoundaries sessions;
    // The end at 09:03 lies in the entry bar, the one at 09:08 in the next. The threshold -1000
    // holds at all prices used here, so profit is not what delays the exit. At 09:03 neither the
    // session end nor the target 30050, which that minute touches, may close a unit.
    sessions.ends = {session_mark("09:03", 30000), session_mark("09:08", 30000)};
    MinuteCase c{
        "judged a bar before: inside the entry bar the minute is not checked",
        split(2),
        {{"09:03", kFlat, 30050, kFlat, kFlat}},
        {{"session_end_day", kFlat, at("09:08")}, {"session_end_day", kFlat, at("09:08")}}};
    c.params.target_profit = 50;
    c.params.session_exit_day = true;
    c.params.session_exit_conditional = true;
    c.params.session_exit_judge_timing = "1bar_before";
    c.params.session_exit_condition_type = "above";
    c.params.session_exit_condition_value1 = -1000;
    c.sessions = sessions;
    cases.push_back(c);
  }
  {
    SessionBoundaries sessions;
    // No start is given, so the exit at the next session's open has no price and the time limit
    // decides. Entry bar 0 plus 2 is the bar at 09:10. Plus 10 runs past the last bar and is held
    // to 09:15, still with the reason time_expire.
    sessions.ends = {session_mark("09:09", 29990)};
    MinuteCase c{"next session open without opens: expiry, also past the last bar",
                 split(2, {rule([](UnitExitRule& r) { r.time_expire_bars = 10; })}),
                 {},
                 {{"time_expire", kFlat, at("09:10")}, {"time_expire", kFlat, at("09:15")}}};
    c.params.session_exit_day = true;
    c.params.session_exit_execution = "next_session_open";
    c.params.time_expire_bars = 2;
    c.sessions = sessions;
    cases.push_back(c);
  }
  {
    SessionBoundaries sessions;
    // The day end at 09:09 is followed by a start at 09:12, where the first unit leaves at 30030.
    // The second waits for the night end at 09:14, after which no start comes, so it runs to the
    // end of the data.
    sessions.ends = {session_mark("09:09", 29990), session_mark("09:14", 30010, false)};
    sessions.starts = {session_mark("09:12", 30030)};
    MinuteCase c{"next session open, night ends only for the second unit",
                 split(2, {rule([](UnitExitRule& r) {
                         r.session_exit_day = false;
                         r.session_exit_night = true;
                       })}),
                 {},
                 {{"next_open_day", 30030, at("09:12")}, {"data_end", kFlat, at("09:15")}}};
    c.params.session_exit_day = true;
    c.params.session_exit_execution = "next_session_open";
    c.sessions = sessions;
    cases.push_back(c);
  }
  {
    MinuteCase c{"unset-is-off: a bare rule keeps no target",
                 split(2, {UnitExitRule{}}),
                 {{"09:06", kFlat, 30060, kFlat, kFlat}},
                 {{"target", 30050, at("09:06")}, {"data_end", kFlat, at("09:15")}}};
    c.params.target_profit = 50;
    c.unset_is_off = true;
    cases.push_back(c);
  }
  return cases;
}

TEST(MultiUnitExits, MinuteCases) {
  for (const MinuteCase& c : minute_cases()) {
    SCOPED_TRACE(c.name);
    const Fixture f(c.minutes);
    MultiUnitExitInputs in = f.inputs(c.params, c.signals);
    in.entry_signal = c.entry_signal;
    in.entry_execution = c.entry_execution;
    in.ir_end = c.ir_end;
    // An unset optional is passed as null; otherwise the pointer aims into `c`, which outlives the
    // call.
    in.sessions = c.sessions ? &*c.sessions : nullptr;
    in.reverse_mask = c.mask ? &*c.mask : nullptr;
    in.unset_is_off = c.unset_is_off;
    std::vector<TradeDetail> trades{long_trade(c.entry_hhmm)};
    resolve_multi_unit_exits(trades, f.intrabar, in);

    ASSERT_TRUE(trades[0].unit_results);
    const auto& units = *trades[0].unit_results;
    ASSERT_EQ(units.size(), c.units.size());
    for (size_t u = 0; u < units.size(); ++u) {
      SCOPED_TRACE(u);
      EXPECT_EQ(units[u].unit_index, u);
      EXPECT_EQ(units[u].exit_reason, c.units[u].reason);
      EXPECT_EQ(units[u].exit_price, c.units[u].price);
      EXPECT_EQ(units[u].exit_datetime, c.units[u].datetime);
      EXPECT_EQ(units[u].profit, c.units[u].price - kFlat);
    }
  }
}

TEST(MultiUnitExits, TwoUnitsInOneBarTakeTheLaterUnitAndSumTheProfit) {
  // Both exits fall in bar 09:05, the first unit's target at 09:06 and the second's stop, 30000 -
  // 30 = 29970, at 09:08. The parent bar alone cannot tell which is later; the minute must.
  const Fixture f({{"09:06", kFlat, 30050, kFlat, kFlat}, {"09:08", kFlat, kFlat, 29970, kFlat}});
  UnitExitRule second;
  second.target_profit = 500;
  second.stop_loss = 30;
  TradeExitParams params = split(2, {second});
  params.target_profit = 50;
  std::vector<TradeDetail> trades{long_trade()};
  // An old result list and an mfe are put in beforehand: the list must be replaced, not added to,
  // and the mfe must come through unchanged.
  trades[0].unit_results = std::vector<UnitExitResult>{UnitExitResult{}};
  trades[0].mfe = 7;
  resolve_multi_unit_exits(trades, f.intrabar, f.inputs(params, {}));

  const TradeDetail& t = trades[0];
  EXPECT_EQ(t.exit_price, 29970);
  EXPECT_EQ(t.exit_datetime, at("09:08"));
  EXPECT_EQ(t.exit_reason, "stop_loss");
  EXPECT_FALSE(t.target_reached);
  EXPECT_EQ(t.profit, 50 - 30);
  EXPECT_EQ(t.exit_bar_datetime, at("09:05"));
  EXPECT_EQ(t.bars_held, 1);
  EXPECT_EQ(t.mfe, 7);
  ASSERT_TRUE(t.unit_results);
  ASSERT_EQ(t.unit_results->size(), 2u);
  EXPECT_EQ((*t.unit_results)[0].unit_index, 0u);
  EXPECT_EQ((*t.unit_results)[0].exit_reason, "target");
  EXPECT_EQ((*t.unit_results)[1].unit_index, 1u);

  // The first unit exiting later decides, with its target.
  params.multi_unit->unit_rules[0].stop_loss = 500;
  params.multi_unit->unit_rules[0].target_profit = 5;
  std::vector<TradeDetail> again{long_trade()};
  const Fixture g({{"09:02", kFlat, 30005, kFlat, kFlat}, {"09:06", kFlat, 30050, kFlat, kFlat}});
  resolve_multi_unit_exits(again, g.intrabar, g.inputs(params, {}));
  EXPECT_EQ(again[0].exit_reason, "target");
  EXPECT_TRUE(again[0].target_reached);
  EXPECT_EQ(again[0].exit_datetime, at("09:06"));
  EXPECT_EQ(again[0].profit, 55);
}

TEST(MultiUnitExits, EntryMinuteOnSecondsAndNeverAtTheClose) {
  const Fixture f({{"09:04", kFlat, kFlat, 29940, kFlat}});
  std::vector<Bar1s> seconds;
  for (int s = 0; s < 3; ++s) {
    Bar1s b;
    // Appends two digits for the seconds to the yyyymmddhhmm number. Only the third bar drops, so
    // the stop at 29950 must be dated 09:04:02.
    b.datetime_i = intrabar::datetime_to_i64(at("09:04")) * 100 + s;
    b.open = b.high = b.close = kFlat;
    b.low = s == 2 ? 29940 : kFlat;
    seconds.push_back(b);
  }
  auto source = Bars1sSource::from_bars(seconds);
  ASSERT_TRUE(source.has_value());
  TradeExitParams params = split(2);
  params.stop_loss = 50;
  MultiUnitExitInputs in = f.inputs(params, {});
  in.bars_1s = &*source;

  std::vector<TradeDetail> inside{long_trade("09:04")};
  resolve_multi_unit_exits(inside, f.intrabar, in);
  EXPECT_EQ(inside[0].exit_reason, "stop_loss");
  EXPECT_EQ(inside[0].exit_datetime, "2024-01-04 09:04:02");
  EXPECT_EQ(inside[0].profit, -100);

  // An entry at the close of 09:04 comes after that minute's dip, and the later minutes are flat,
  // so no stop is hit.
  in.entry_execution = EntryFill::Close;
  std::vector<TradeDetail> at_close{long_trade("09:04")};
  resolve_multi_unit_exits(at_close, f.intrabar, in);
  EXPECT_EQ(at_close[0].exit_reason, "data_end");
  EXPECT_EQ(at_close[0].profit, 0);
}

TEST(MultiUnitExits, MinutesPastTheLastParentBarBelongToIt) {
  // The five extra minutes run to 09:24. 09:22 is therefore past the last range and counts as bar
  // 3, labelled 09:15, which is 2 bars after entry bar 1.
  const Fixture f({{"09:22", kFlat, 30050, kFlat, kFlat}}, 5);
  UnitExitRule second;
  second.target_profit = 100;
  TradeExitParams params = split(2, {second});
  params.target_profit = 50;
  std::vector<TradeDetail> trades{long_trade("09:06", "09:05")};
  resolve_multi_unit_exits(trades, f.intrabar, f.inputs(params, {}));

  const TradeDetail& t = trades[0];
  ASSERT_TRUE(t.unit_results);
  EXPECT_EQ((*t.unit_results)[0].exit_reason, "target");
  EXPECT_EQ((*t.unit_results)[0].exit_datetime, at("09:22"));
  EXPECT_EQ((*t.unit_results)[1].exit_reason, "data_end");
  EXPECT_EQ(t.exit_bar_datetime, at("09:15"));
  EXPECT_EQ(t.bars_held, 2);

  // Against a unit that exits on bar 1, the one exiting past the range is
  // the later one and decides.
  params.multi_unit->unit_rules[0].target_profit = 10;
  std::vector<TradeDetail> alone{long_trade("09:06", "09:05")};
  const Fixture g({{"09:07", kFlat, 30010, kFlat, kFlat}, {"09:22", kFlat, 30050, kFlat, kFlat}},
                  5);
  resolve_multi_unit_exits(alone, g.intrabar, g.inputs(params, {}));
  EXPECT_EQ(alone[0].exit_datetime, at("09:22"));
  EXPECT_EQ(alone[0].exit_bar_datetime, at("09:15"));
  EXPECT_EQ(alone[0].bars_held, 2);
}

TEST(MultiUnitExits, LeavesTradesItCannotPlace) {
  const Fixture f({{"09:06", kFlat, 30060, kFlat, kFlat}});
  TradeExitParams one = split(1);
  one.target_profit = 50;
  TradeExitParams none = one;
  none.multi_unit.reset();
  TradeExitParams two = split(2);
  two.target_profit = 50;

  const TradeDetail built = long_trade();
  // 09:01 is not the label of a parent bar, and 08:59 comes before the first minute, so neither
  // trade has a place to start the walk from.
  TradeDetail unknown_bar = long_trade("09:00", "09:01");
  TradeDetail before_minutes = long_trade("08:59");
  // With one unit, or no multi-unit settings, both resolvers must do nothing, although 09:06 would
  // reach the target of 50.
  for (const TradeExitParams* p : {&one, &none}) {
    std::vector<TradeDetail> trades{built};
    resolve_multi_unit_exits(trades, f.intrabar, f.inputs(*p, {}));
    resolve_multi_unit_exits_intrabar_none(trades, f.inputs(*p, {}));
    EXPECT_EQ(trades[0].exit_reason, "built");
    EXPECT_FALSE(trades[0].unit_results);
  }
  std::vector<TradeDetail> trades{unknown_bar, before_minutes};
  resolve_multi_unit_exits(trades, f.intrabar, f.inputs(two, {}));
  for (const TradeDetail& t : trades) {
    EXPECT_EQ(t.exit_reason, "built");
    EXPECT_FALSE(t.unit_results);
  }
}

// ---------------------------------------------------------------------------
// On parent bars

TEST(MultiUnitExitsOnParentBars, UnitsWalkTheParentBarsWithTheirOwnSettings) {
  // The prices are those of the first minute case, but here an exit is dated by its parent bar:
  // 09:06 becomes 09:05 and 09:12 becomes 09:10.
  const Fixture f({{"09:06", kFlat, 30060, kFlat, kFlat}, {"09:12", kFlat, 30100, kFlat, kFlat}});
  UnitExitRule second;
  second.target_profit = 100;
  TradeExitParams params = split(2, {second});
  params.target_profit = 50;
  // This path needs a signal of the trade's direction on its entry bar, whereas the 1-minute path
  // also resolves trades with an empty signal list.
  const std::vector<EntrySignal> signals{signal_at(0, SignalDirection::Long, kFlat)};
  std::vector<TradeDetail> trades{long_trade()};
  resolve_multi_unit_exits_intrabar_none(trades, f.inputs(params, signals));

  const TradeDetail& t = trades[0];
  ASSERT_TRUE(t.unit_results);
  ASSERT_EQ(t.unit_results->size(), 2u);
  EXPECT_EQ((*t.unit_results)[0].exit_reason, "target");
  EXPECT_EQ((*t.unit_results)[0].exit_price, 30050);
  EXPECT_EQ((*t.unit_results)[0].exit_datetime, at("09:05"));
  EXPECT_EQ((*t.unit_results)[1].exit_price, 30100);
  EXPECT_EQ(t.exit_bar_datetime, at("09:10"));
  EXPECT_EQ(t.bars_held, 2);
  EXPECT_EQ(t.profit, 150);
  EXPECT_TRUE(t.target_reached);

  // No signal of the trade's own side on its entry bar: left as built.
  const std::vector<EntrySignal> other{signal_at(0, SignalDirection::Short, kFlat)};
  std::vector<TradeDetail> kept{long_trade()};
  resolve_multi_unit_exits_intrabar_none(kept, f.inputs(params, other));
  EXPECT_EQ(kept[0].exit_reason, "built");
  EXPECT_FALSE(kept[0].unit_results);
}

TEST(MultiUnitExitsOnParentBars, ReverseOnlyFromALaterOppositeSignal) {
  const Fixture f({{"09:07", kFlat, kFlat, 29980, kFlat}});
  UnitExitRule second;
  second.use_reverse_signal = false;
  const TradeExitParams params = split(2, {second});
  // Both shorts have the same trigger, but the one on entry bar 0 does not count. On bar 1 the
  // first unit loses 10; the second holds to the end at 0, so the trade gets -10 and the reason
  // data_end.
  const std::vector<EntrySignal> with_reverse{signal_at(0, SignalDirection::Long, kFlat),
                                              signal_at(0, SignalDirection::Short, 29990),
                                              signal_at(1, SignalDirection::Short, 29990)};
  std::vector<TradeDetail> trades{long_trade()};
  resolve_multi_unit_exits_intrabar_none(trades, f.inputs(params, with_reverse));
  ASSERT_TRUE(trades[0].unit_results);
  EXPECT_EQ((*trades[0].unit_results)[0].exit_reason, "reverse_signal");
  EXPECT_EQ((*trades[0].unit_results)[0].exit_price, 29990);
  EXPECT_EQ((*trades[0].unit_results)[1].exit_reason, "data_end");
  EXPECT_EQ(trades[0].exit_reason, "data_end");
  EXPECT_EQ(trades[0].profit, -10);

  // Only an opposite signal on the entry bar itself: nobody reverses.
  const std::vector<EntrySignal> same_bar(with_reverse.begin(), with_reverse.begin() + 2);
  std::vector<TradeDetail> held{long_trade()};
  resolve_multi_unit_exits_intrabar_none(held, f.inputs(params, same_bar));
  ASSERT_TRUE(held[0].unit_results);
  for (const UnitExitResult& u : *held[0].unit_results) EXPECT_EQ(u.exit_reason, "data_end");
}

TEST(MultiUnitExitsOnParentBars, AtTheCloseTheEntryBarIsNotExamined) {
  const Fixture f({{"09:02", kFlat, 30060, kFlat, kFlat}, {"09:12", kFlat, 30060, kFlat, kFlat}});
  TradeExitParams params = split(3);
  params.target_profit = 50;
  const std::vector<EntrySignal> signals{signal_at(0, SignalDirection::Long, kFlat)};
  MultiUnitExitInputs in = f.inputs(params, signals);

  std::vector<TradeDetail> intrabar{long_trade()};
  resolve_multi_unit_exits_intrabar_none(intrabar, in);
  EXPECT_EQ(intrabar[0].exit_bar_datetime, at("09:00"));
  EXPECT_EQ(intrabar[0].bars_held, 0);

  // The high at 09:02 comes before an entry at the bar's close, so the target is first met in bar
  // 09:10, two bars on. Three units without rules act alike, and 3 * 50 = 150.
  in.entry_execution = EntryFill::Close;
  std::vector<TradeDetail> at_close{long_trade("09:04")};
  resolve_multi_unit_exits_intrabar_none(at_close, in);
  EXPECT_EQ(at_close[0].exit_bar_datetime, at("09:10"));
  EXPECT_EQ(at_close[0].bars_held, 2);
  EXPECT_EQ(at_close[0].profit, 150);
  ASSERT_TRUE(at_close[0].unit_results);
  EXPECT_EQ(at_close[0].unit_results->back().unit_index, 2u);
}

// ---------------------------------------------------------------------------
// Through the run

TEST(MultiUnitExitsInTheRun, BothTradePathsRewriteEveryTradeFromItsUnits) {
  // The rule gives only the second unit the target 600. The first keeps the request's own
  // settings, and the checks below hold its profit to 300.
  const BacktestRequest req = fixtures::request(
      R"("stop_loss":100,"multi_unit":{"num_units":2,"unit_rules":[{"target_profit":600}]})");
  // The same bars serve in both passes; what changes is whether they are also handed in as
  // bars_1m.
  for (const bool with_minutes : {true, false}) {
    SCOPED_TRACE(with_minutes);
    const std::span<const OhlcBar> bars = fixtures::minutes();
    ::testing::internal::CaptureStderr();
    const BacktestResult r = run_backtest_v2_inner(
        {.bars = bars,
         .request = req,
         .bars_1m = with_minutes ? std::optional<std::span<const OhlcBar>>{bars} : std::nullopt},
        false);
    (void)::testing::internal::GetCapturedStderr();

    ASSERT_FALSE(r.trades.empty());
    bool wider_target_seen = false;
    for (const TradeDetail& t : r.trades) {
      ASSERT_TRUE(t.unit_results);
      ASSERT_EQ(t.unit_results->size(), 2u);
      const auto& u = *t.unit_results;
      EXPECT_DOUBLE_EQ(t.profit, u[0].profit + u[1].profit);
      EXPECT_TRUE(t.exit_datetime == u[0].exit_datetime || t.exit_datetime == u[1].exit_datetime);
      EXPECT_NE(u[0].exit_reason, "");
      // Gathered over all trades, because the upper bounds below would also hold if no unit ever
      // reached 600.
      wider_target_seen |= u[1].exit_reason == "target" && u[1].profit == 600;
      for (const UnitExitResult& x : u) EXPECT_LE(x.profit, 600);
      EXPECT_LE(u[0].profit, 300);
    }
    EXPECT_TRUE(wider_target_seen);
    // The statistics have one entry per unit, however many trades there are.
    ASSERT_TRUE(r.unit_stats);
    EXPECT_EQ(r.unit_stats->size(), 2u);
  }
}

}  // namespace
}  // namespace zu225_vavivavu::engine::backtest_v2
