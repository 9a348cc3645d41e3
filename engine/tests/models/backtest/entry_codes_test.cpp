#include "zu225_vavivavu/models/backtest/entry_codes.hpp"

#include <gtest/gtest.h>

#include <cstdint>

namespace zu225_vavivavu::models::backtest {
namespace {

// The request's numbers are the wire form: a renumbered kind would read old
// requests as another entry.
TEST(EntryCodes, NamesKeepTheRequestsNumbers) {
  struct Case {
    EntryKind kind;
    uint8_t code;
  };
  const Case cases[] = {
      {EntryKind::HlbandBreakout, 1},   {EntryKind::SignalBarBreak, 2},
      {EntryKind::IrBreakout, 3},       {EntryKind::IndicatorSignal, 4},
      {EntryKind::HlbandCloseBreak, 5}, {EntryKind::CandleBreak, 6},
      {EntryKind::TimedEntry, 7},       {EntryKind::HlbandPullback, 11},
      {EntryKind::IrPullback, 13},      {EntryKind::SignalBarPullback, 15},
      {EntryKind::PbTrendTurn, 16},     {EntryKind::JournalEntries, 17},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(c.kind), c.code);
    EXPECT_EQ(entry_kind_of(c.code), c.kind) << int{c.code};
  }
  // Every code, named or not, converts both ways unchanged.
  for (int code = 0; code <= 255; ++code) {
    const auto u8 = static_cast<uint8_t>(code);
    EXPECT_EQ(code_of(entry_kind_of(u8)), u8);
    EXPECT_EQ(code_of(entry_fill_of(u8)), u8);
  }
}

// The kind of every code, with a name or without, judges as its code.
TEST(EntryCodes, OpeningRangeAndPullbackKinds) {
  for (int code = 0; code <= 255; ++code) {
    const EntryKind kind = entry_kind_of(static_cast<uint8_t>(code));
    EXPECT_EQ(trades_opening_range(kind), code == 3 || code == 13) << code;
    EXPECT_EQ(is_pullback(kind), code == 11 || code == 13 || code == 15) << code;
  }
}

}  // namespace
}  // namespace zu225_vavivavu::models::backtest
