/*
 * Checks how one parent's signals are picked out of a list and how numeric entry codes map to
 * signal sources.
 */
#include "zu225_vavivavu/r2/observe.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::r2::observe;
using namespace zu225_vavivavu::r2::types;
using zu225_vavivavu::models::backtest::entry_kind_of;
using zu225_vavivavu::models::backtest::EntryKind;

TEST(ObserveSignals, KeepsTheParentsSignalsNumberedByInputPosition) {
  // With bars 7, 8 and 8, parent 8 must leave out position 0 and still number the rest 1 and 2,
  // their places in the input.
  std::vector<RuntimeSignal> signals(3);
  signals[0].bar_index = 7;
  signals[1].bar_index = 8;
  signals[2].bar_index = 8;
  signals[2].direction = R2Direction::Short;
  const auto seen = observe_signals(signals, 8, 20260901093000, EntryKind::CandleBreak);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].source_signal_index, 1u);
  EXPECT_EQ(seen[1].source_signal_index, 2u);
  EXPECT_EQ(seen[1].signal, signals[2]);
  EXPECT_EQ(seen[0].signal_parent_index, 8u);
  EXPECT_EQ(seen[0].observed_datetime_i14, 20260901093000);
  EXPECT_EQ(seen[0].signal_kind, SignalSource::CandleBreak);
  EXPECT_TRUE(observe_signals(signals, 9, 0, EntryKind::IndicatorSignal).empty());

  const std::pair<uint8_t, SignalSource> codes[] = {
      {3, SignalSource::IrBreakout},         {4, SignalSource::HlBandBreakout},
      {5, SignalSource::PeakBottomBreakout}, {6, SignalSource::CandleBreak},
      {11, SignalSource::HlBandPullback},    {13, SignalSource::IrPullback},
      {15, SignalSource::PbPullback},        {7, SignalSource::HlBandBreakout},
      {16, SignalSource::HlBandBreakout},    {9, SignalSource::HlBandBreakout}};
  for (const auto& [code, source] : codes) {
    // Codes 4, 7, 9 and 16 share HlBandBreakout, so the message names the code; int{} prints it as
    // a number, where a uint8_t would stream as a character.
    EXPECT_EQ(signal_source_of(entry_kind_of(code)), source) << int{code};
  }
}

}  // namespace
