#include "zu225_vavivavu/replay/reverse_schedule.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace zu225_vavivavu::replay::reverse_schedule;

EntrySignal sig(uint64_t bar, double price, SignalDirection d) {
  EntrySignal s;
  s.signal_bar_index = bar;
  s.trigger_price = price;
  s.direction = d;
  return s;
}

constexpr SignalDirection L = SignalDirection::Long;
constexpr SignalDirection S = SignalDirection::Short;

// Long, long, short, long at bars 3, 5, 8 and 12.
const std::vector<EntrySignal> kSignals = {sig(3, 100, L), sig(5, 110, L), sig(8, 90, S),
                                           sig(12, 120, L)};

TEST(BuildReverseSchedule, EachSignalPointsToTheNextOppositeOne) {
  const ReverseSchedule r = build_reverse_schedule(kSignals, true, EntryFill::Intrabar);
  ASSERT_EQ(r.entries.size(), 4u);
  const ReverseScheduleEntry to2{8, 90, S};
  const ReverseScheduleEntry to3{12, 120, L};
  EXPECT_EQ(r.entries[0], to2);
  EXPECT_EQ(r.entries[1], to2);
  EXPECT_EQ(r.entries[2], to3);
  EXPECT_EQ(r.entries[3], std::nullopt);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.entry_execution_code, EntryFill::Intrabar);
}

TEST(BuildReverseSchedule, OffWhenSwitchedOffOrUnderCodeSix) {
  struct Case {
    bool enabled;
    EntryFill code;
  };
  constexpr EntryFill kOpposite = EntryFill::SignalBarBreakOpposite;
  for (const Case c :
       {Case{false, EntryFill::Intrabar}, Case{true, kOpposite}, Case{false, kOpposite}}) {
    const ReverseSchedule r = build_reverse_schedule(kSignals, c.enabled, c.code);
    ASSERT_EQ(r.entries.size(), 4u);
    for (const auto& e : r.entries) EXPECT_EQ(e, std::nullopt);
    EXPECT_EQ(r.enabled, c.enabled);
    EXPECT_EQ(r.entry_execution_code, c.code);
    for (uint64_t i = 0; i < 4; ++i) {
      EXPECT_EQ(effective_reverse_entry(kSignals, r, i, 0, L), std::nullopt);
      EXPECT_EQ(effective_reverse_entry(kSignals, r, i, 0, S), std::nullopt);
    }
  }
}

TEST(EffectiveReverseEntry, ScheduledEntryOrTheNextOppositeSignalAfterTheBar) {
  // Short, long at bar 4, short at bar 6, long at bar 9.
  const std::vector<EntrySignal> signals = {sig(2, 50, S), sig(4, 60, L), sig(6, 40, S),
                                            sig(9, 70, L)};
  const ReverseSchedule r = build_reverse_schedule(signals, true, EntryFill::NextOpen);
  // The scheduled entry of signal 0 is at bar 4: after bar 3 it stands.
  EXPECT_EQ(effective_reverse_entry(signals, r, 0, 3, S), (ReverseScheduleEntry{4, 60, L}));
  // At bar 4 it is no longer ahead: the later long at bar 9 instead.
  EXPECT_EQ(effective_reverse_entry(signals, r, 0, 4, S), (ReverseScheduleEntry{9, 70, L}));
  // The position's direction, not the signal's, decides what opposes it.
  EXPECT_EQ(effective_reverse_entry(signals, r, 0, 3, L), (ReverseScheduleEntry{6, 40, S}));
  EXPECT_EQ(effective_reverse_entry(signals, r, 0, 9, S), std::nullopt);
  // An index past the signals finds nothing.
  EXPECT_EQ(effective_reverse_entry(signals, r, 7, 0, S), std::nullopt);
  EXPECT_EQ(effective_reverse_entry(signals, r, UINT64_MAX, 0, S), std::nullopt);
}

}  // namespace
