/*
 * Checks how a breakout signal becomes an open position. For a signal and its parent bar, the
 * preparation step answers with one of four outcomes: ready with a planned fill, no entry,
 * deferred to the next open, or failed with an error. A deferred signal is stored in the state by
 * the caller and tried again at later minute closes, once its parent has closed. A ready plan is
 * then attached, which fills the state's active position and gives back an entry event. The
 * runtime state is shared by these steps, so the tests set its confirmed minutes, filters and
 * parent count before calling them.
 */
#include "zu225_vavivavu/replay/entry_eval.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>

#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace json = zu225_vavivavu::platform::json;
namespace sj = zu225_vavivavu::models::strategy_json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace rt = zu225_vavivavu::runtime;
using namespace zu225_vavivavu::replay::entry_eval;

// The hour given here is the one that appears in the expected i14 values, so 10 means 10:00
// throughout these tests.
OhlcBar bar_at(uint32_t hour, uint32_t minute, int64_t o, int64_t h, int64_t l, int64_t c) {
  return synthetic::make_bar(ct::DateTime{{2024, 11, 6}, hour, minute, 0}, o, h, l, c);
}

// A 5-minute strategy with intrabar entries and second precision.
RuntimeState state_with(sj::ExecutionKind execution = sj::ExecutionKind::Intrabar) {
  // The confirmed minutes are kept in a buffer of 20, far more than a test pushes.
  RuntimeState s = RuntimeState::make({}, 20);
  s.strategy.strategy_id = "s1";
  s.strategy.revision = 3;
  s.strategy.engine_version = "v2-2026.05";
  s.strategy.timeframe_minutes = 5;
  s.strategy.intrabar_precision = true;
  s.strategy.instrument.tick_size = 5;
  s.strategy.entry.execution = execution;
  return s;
}

// The parent index defaults to 7, which is why 7 and 8 appear in the checks of the entry bar and
// of the closed parents.
HlBandReplaySignal signal(R2Direction d, double price, uint64_t parent = 7) {
  HlBandReplaySignal s;
  s.bar_index = parent;
  s.break_price = price;
  s.bar_high = 38200;
  s.bar_low = 37900;
  s.direction = d;
  return s;
}

// The open, 38000, decides which way a trigger is crossed; the close, 38100, is the fill price for
// entries at the close.
const OhlcBar kParent = bar_at(10, 0, 38000, 38150, 37950, 38100);

// The whole text must match: exactly 32 lower-case hexadecimal digits, without dashes. Ids differ
// per entry, so the tests check their form and not a value.
bool is_trade_id(const std::string& id) { return std::regex_match(id, std::regex("[0-9a-f]{32}")); }

// Takes the plan out of the outcome. On another outcome it marks the test as failed and returns an
// empty plan, since reading the wrong alternative would throw and a fatal assertion cannot be used
// in a function that returns a value.
EntryPreflight ready(const EntryPrepOutcome& o) {
  EXPECT_TRUE(std::holds_alternative<Ready>(o)) << o.index();
  return std::holds_alternative<Ready>(o) ? std::get<Ready>(o).preflight : EntryPreflight{};
}

TEST(PrepareEntryForParent, IntrabarScansTheParentsMinutes) {
  struct Case {
    int64_t open1, high1, low1, open2, high2, low2;
    double trigger;
    double price;
    std::string kind;
    uint32_t minute;
  };
  // Two minutes are tried in order. In the first case the high of 38100 stays under 38105 and the
  // next high of 38110 passes it, so the fill is one tick beyond the trigger: 38105 + 5 = 38110.
  // In the second case the minute already opens at 38120, past the trigger, so the fill is that
  // open and the kind is gap_open.
  const Case cases[] = {
      // Upward (trigger above the parent's open 38000): a high above it.
      {38090, 38100, 38090, 38100, 38110, 38100, 38105, 38110, "intrabar_break", 1},
      {38090, 38100, 38090, 38120, 38130, 38120, 38105, 38120, "gap_open", 1},
      // Downward: a low below it, one tick beyond (37947.5) rounded half away
      // from zero.
      {37990, 38000, 37960, 37960, 37960, 37940, 37952.5, 37950, "intrabar_break", 1},
      // No minute reaches it: the trigger at the first minute.
      {38090, 38100, 38090, 38100, 38100, 38100, 38105, 38105, "intrabar_break", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.price);
    RuntimeState s = state_with();
    // A price of 1 would count as reaching a downward trigger, so this minute would win the scan
    // if the window began too early.
    s.confirmed_1m.push(bar_at(9, 59, 1, 1, 1, 1));  // before the parent
    s.confirmed_1m.push(bar_at(10, 0, c.open1, c.high1, c.low1, c.open1));
    s.confirmed_1m.push(bar_at(10, 1, c.open2, c.high2, c.low2, c.open2));
    // The minute at the parent's end is outside the window.
    s.confirmed_1m.push(bar_at(10, 5, 39000, 39000, 36000, 39000));
    // The signal is long even in the downward case, so the side scanned comes from the trigger
    // against the parent's open and not from the signal's direction.
    const EntryPreflight p = ready(prepare_entry_for_parent(s, signal(R2Direction::Long, c.trigger), kParent));
    EXPECT_EQ(p.fill_price, c.price);
    EXPECT_EQ(p.fill_kind, c.kind);
    EXPECT_EQ(p.entry_on_open, c.kind == "gap_open");
    // The fill time is the start of the minute that was hit: minute 1 adds 100 to the
    // fourteen-digit number and gives 10:01:00.
    EXPECT_EQ(p.fill_datetime_i14, 20241106100000 + c.minute * 100);
    EXPECT_EQ(p.entry_bar_index, 7u);
  }
}

TEST(PrepareEntryForParent, FillsByExecution) {
  struct Case {
    sj::ExecutionKind execution;
    bool precision;
    double price;
    std::string kind;
    bool on_open;
  };
  // Without second precision the fill is the trigger itself, 38155, with no tick added. The other
  // two take the parent's close and open and ignore the trigger.
  const Case cases[] = {
      {sj::ExecutionKind::Intrabar, false, 38155, "intrabar_break", false},
      {sj::ExecutionKind::Close, true, 38100, "bar_close", false},
      {sj::ExecutionKind::CurrentOpen, true, 38000, "bar_open", true},
  };
  for (const Case& c : cases) {
    RuntimeState s = state_with(c.execution);
    s.strategy.intrabar_precision = c.precision;
    // This minute opens above the trigger, so a scan would give a gap fill at 38200. The first
    // case shows that no scan is made when precision is off.
    s.confirmed_1m.push(bar_at(10, 1, 38200, 38300, 38200, 38200));
    const EntryPreflight p = ready(prepare_entry_for_parent(s, signal(R2Direction::Long, 38155), kParent));
    EXPECT_EQ(p.fill_price, c.price);
    EXPECT_EQ(p.fill_kind, c.kind);
    EXPECT_EQ(p.entry_on_open, c.on_open);
    // The time is the parent's start in each case, also for a fill at its close.
    EXPECT_EQ(p.fill_datetime_i14, 20241106100000);
  }
}

TEST(PrepareEntryForParent, NoEntryCases) {
  // A position open: nothing is looked at, not even the refused filters.
  RuntimeState open = state_with();
  open.active_position.emplace();
  // This filter would end in an error on its own, as the next test shows. Getting no entry proves
  // that the open position is checked first.
  open.strategy.filters.emplace().candle_filters.emplace().items.push_back(json::Value(1));
  EXPECT_TRUE(std::holds_alternative<NoEntry>(prepare_entry_for_parent(open, signal(R2Direction::Long, 1), kParent)));

  RuntimeState long_only = state_with();
  // A signal against the allowed direction is dropped quietly, and the long one below shows that
  // the setting does not block everything.
  long_only.strategy.entry.trade_direction = sj::TradeDirection::Long;
  EXPECT_TRUE(std::holds_alternative<NoEntry>(
      prepare_entry_for_parent(long_only, signal(R2Direction::Short, 37900), kParent)));
  EXPECT_TRUE(std::holds_alternative<Ready>(
      prepare_entry_for_parent(long_only, signal(R2Direction::Long, 38155), kParent)));

  // The parent broke both sides, and for an entry at the current open that means no trade.
  RuntimeState current = state_with(sj::ExecutionKind::CurrentOpen);
  HlBandReplaySignal both = signal(R2Direction::Long, 38155);
  both.has_simultaneous_break = true;
  EXPECT_TRUE(std::holds_alternative<NoEntry>(prepare_entry_for_parent(current, both, kParent)));
}

TEST(PrepareEntryForParent, RefusesWhatThisEngineCannotDo) {
  struct Case {
    // A lambda without captures converts to this plain function pointer, so each case can change
    // the state in its own way.
    void (*setup)(RuntimeState&);
    std::string text;
  };
  const Case cases[] = {
      {[](RuntimeState& s) { s.strategy.entry.signal = sj::SignalKind::IrBreakout; },
       "strategy config invalid at entry.signal: only hlband_breakout supported in D-1/D-2/D-3, "
       "got IrBreakout"},
      {[](RuntimeState& s) {
         s.strategy.filters.emplace().candle_filters.emplace().items.push_back(json::Value(1));
       },
       "runtime path not implemented in this PR: entry.filters.candle_filters (tracked in "
       "follow-up issue (D-1 では未対応))"},
      {[](RuntimeState& s) { s.strategy.filters.emplace().holiday.emplace().mode = sj::HolidayMode::Only; },
       "runtime path not implemented in this PR: entry.filters.holiday (tracked in follow-up "
       "issue after #31 V2PrebuiltDataBridge)"},
      {[](RuntimeState& s) {
         s.strategy.filters.emplace().entry_time.emplace().ranges.push_back({"09:00", "10:00"});
       },
       "runtime path not implemented in this PR: entry.filters.entry_time (tracked in follow-up "
       "issue (D-1 では未対応))"},
  };
  for (const Case& c : cases) {
    RuntimeState s = state_with();
    c.setup(s);
    const EntryPrepOutcome o = prepare_entry_for_parent(s, signal(R2Direction::Long, 38155), kParent);
    // An unsupported setting comes back as an error value in the outcome, so it cannot be mistaken
    // for a quiet lack of entry.
    ASSERT_TRUE(std::holds_alternative<Failed>(o));
    EXPECT_EQ(rt::error::display_text(std::get<Failed>(o).error), c.text);
  }
  // Empty candle and entry-time lists are no filters.
  RuntimeState empty = state_with();
  // What counts is whether the lists hold anything, not whether the filter objects exist.
  empty.strategy.filters.emplace().candle_filters.emplace();
  empty.strategy.filters->entry_time.emplace();
  EXPECT_TRUE(std::holds_alternative<Ready>(
      prepare_entry_for_parent(empty, signal(R2Direction::Long, 38155), kParent)));
}

// Precomputed data whose indicator condition refuses every entry: there are
// conditions but no parents to judge them on.
std::shared_ptr<const V2PrebuiltData> refusing() {
  V2PrebuiltData d;
  d.parent_conditions.emplace_back();
  return std::make_shared<const V2PrebuiltData>(std::move(d));
}

TEST(NextOpen, DeferredAtTheParentFilledAtTheNextMinutesOpen) {
  RuntimeState s = state_with(sj::ExecutionKind::NextOpen);
  // The refusing data is in place before the parent is judged, yet the signal is still deferred:
  // for a next-open entry the indicator filter waits until the fill.
  s.prebuilt = refusing();
  const HlBandReplaySignal sig = signal(R2Direction::Short, 37900, 7);
  const EntryPrepOutcome o = prepare_entry_for_parent(s, sig, kParent);
  ASSERT_TRUE(std::holds_alternative<DeferredNextOpen>(o));
  const PendingSignal& pending = std::get<DeferredNextOpen>(o).pending;
  EXPECT_EQ(pending.signal, sig);
  EXPECT_EQ(pending.signal_parent_i12, 202411061000);
  EXPECT_EQ(pending.execution, rt::signal::EntryExecution::NextOpen);
  EXPECT_TRUE(std::holds_alternative<rt::signal::NextBarOpen>(pending.waiting_for));
  // The preparation only returns the pending signal. The caller has to store it here, or the later
  // calls would have nothing to fill.
  s.pending_signal = pending;

  const OhlcBar minute = bar_at(10, 6, 37980, 38000, 37950, 37990);
  // Until the signal's parent has closed nothing is filled.
  s.hl_band_state.parents_closed = 7;
  EXPECT_EQ(consume_next_open_pending_at_minute_close(s, minute), std::nullopt);
  // The filters refuse at the minute: nothing, the pending signal stays.
  s.hl_band_state.parents_closed = 8;
  const auto refused = consume_next_open_pending_at_minute_close(s, minute);
  // The call itself succeeded, so the outer result is set while the inner one is empty. Keeping
  // the pending signal lets a later minute try again.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_TRUE(s.pending_signal);

  // With the data gone there is no filter left to refuse, and the same minute now fills the kept
  // signal.
  s.prebuilt = nullptr;
  const auto filled = consume_next_open_pending_at_minute_close(s, minute);
  ASSERT_TRUE(filled && *filled);
  const EntryPreflight& p = **filled;
  // The fill is the minute's open, 37980. The short's trigger of 37900 plays no part in the price.
  EXPECT_EQ(p.fill_price, 37980);
  EXPECT_EQ(p.fill_kind, "next_bar_open");
  EXPECT_TRUE(p.entry_on_open);
  EXPECT_EQ(p.fill_datetime_i14, 20241106100600);
  // The entry counts for parent 8, the one after the signal's parent 7.
  EXPECT_EQ(p.entry_bar_index, 8u);
  EXPECT_EQ(p.direction, R2Direction::Short);
  EXPECT_TRUE(is_trade_id(p.trade_id)) << p.trade_id;
}

TEST(AttachActivePosition, OneUnitStatePerSplitUnit) {
  // One unit and three units cover both the plain position and the split one.
  for (const uint8_t n : {uint8_t{1}, uint8_t{3}}) {
    RuntimeState s = state_with(sj::ExecutionKind::Close);
    s.strategy.exit.stop_loss = {true, 50};
    sj::Split split;
    split.num_units = n;
    // There is one rule fewer than units because unit 0 follows the strategy's own exit. Rule 1
    // therefore belongs to unit 2.
    split.unit_rules.resize(n - 1);
    if (n == 3) split.unit_rules[1].stop_loss = 80;
    s.strategy.split = split;
    s.strategy.entry.use_reverse_signal = true;
    EntryPreflight p = ready(prepare_entry_for_parent(s, signal(R2Direction::Long, 38155), kParent));
    EXPECT_TRUE(is_trade_id(p.trade_id)) << p.trade_id;
    // A split into one unit is treated as no split, though its single unit state is still created.
    EXPECT_EQ(p.split.has_value(), n == 3);
    ASSERT_EQ(p.units.size(), n);
    for (uint64_t i = 0; i < n; ++i) {
      EXPECT_EQ(p.units[i].unit_index, i);
      EXPECT_TRUE(p.units[i].is_open());
    }
    // The checker's stop is set at the fill: 38100 - 50, and 38100 - 80 for unit 2.
    EXPECT_EQ(p.units[0].checker.stop_price, 38050.0);
    if (n == 3) {
      EXPECT_EQ(p.units[2].checker.stop_price, 38020.0);
    }

    // The id is copied first because the plan is moved into the next call and must not be read
    // afterwards.
    const std::string id = p.trade_id;
    const EntryEvent e = attach_active_position(s, std::move(p));
    EXPECT_EQ(e.num_units, n);
    EXPECT_EQ(e.trade_id, id);
    EXPECT_EQ(e.strategy_id, "s1");
    ASSERT_TRUE(s.active_position);
    const auto& pos = *s.active_position;
    // The tag joins the strategy id and its revision, s1 and 3.
    EXPECT_EQ(pos.strategy_tag, "s1@rev3");
    EXPECT_EQ(pos.engine_version, "v2-2026.05");
    EXPECT_EQ(pos.entry_price, 38100);
    EXPECT_EQ(pos.entry_datetime_i14, 20241106100000);
    EXPECT_EQ(pos.entry_bar_index, 7);
    EXPECT_TRUE(pos.use_reverse_signal);
    EXPECT_EQ(pos.mfe, 0.0);
  }
}

TEST(EvaluateIndicatorFilterForEntry, PassesWithoutDataRefusesBeyondTheParents) {
  // No data at all means nothing to judge, so even parent index 99 passes.
  EXPECT_TRUE(evaluate_indicator_filter_for_entry(nullptr, 20241106100000, 99, true, 1));
  V2PrebuiltData d;
  d.parent_datetimes = {"2024-11-06 09:55", "2024-11-06 10:00"};
  // No conditions: the parent index is not looked at.
  EXPECT_TRUE(evaluate_indicator_filter_for_entry(&d, 20241106100000, 5, true, 1));
  d.parent_conditions.emplace_back();
  // Two parents have the indices 0 and 1. Index 2 is just past the end, and with conditions
  // present that refuses the entry instead of reading out of range.
  EXPECT_FALSE(evaluate_indicator_filter_for_entry(&d, 20241106100000, 2, true, 1));
  // A parent time missing from the map skips the condition check.
  EXPECT_TRUE(evaluate_indicator_filter_for_entry(&d, 20241106100000, 1, true, 1));
}

}  // namespace
