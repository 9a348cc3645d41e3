/*
 * Pins the fixed pairing of exit reasons and their texts in both directions. One table of pairs
 * drives text_of and exit_reason_of, and its size is then held against the library's own table.
 * Near-miss texts must give nullopt, and the two helpers that take a bool must pick the day reason
 * for true and the night reason for false.
 */
#include "zu225_vavivavu/models/backtest/exit_reason.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace zu225_vavivavu::models::backtest {
namespace {

// The texts are those stored results hold: each reason has its own, and
// reads back as itself.
TEST(ExitReason, EveryReasonHasItsRecordTextAndReadsBack) {
  const std::vector<std::pair<ExitReason, std::string_view>> cases = {
      {ExitReason::StopLoss, "stop_loss"},
      {ExitReason::SignalBarStop, "signal_bar_stop"},
      {ExitReason::Target, "target"},
      {ExitReason::Trailing, "trailing"},
      {ExitReason::TimeOfDay, "time_of_day"},
      {ExitReason::TimeExpire, "time_expire"},
      {ExitReason::HlbandReverse, "hlband_reverse"},
      {ExitReason::ReverseSignal, "reverse_signal"},
      {ExitReason::SessionEndDay, "session_end_day"},
      {ExitReason::SessionEndNight, "session_end_night"},
      {ExitReason::NextOpenDay, "next_open_day"},
      {ExitReason::NextOpenNight, "next_open_night"},
      {ExitReason::DataEnd, "data_end"},
      {ExitReason::EntryBarReverseSkip, "q4_3_skip"},
  };
  std::set<std::string_view> seen;
  for (const auto& [reason, text] : cases) {
    EXPECT_EQ(text_of(reason), text);
    EXPECT_EQ(exit_reason_of(text), reason) << text;
    seen.insert(text_of(reason));
  }
  // Two reasons sharing a text would collapse into one set entry, leaving fewer than the 14 rows.
  EXPECT_EQ(seen.size(), cases.size());
  // A reason added to the library's table needs a row above as well, or the sizes differ.
  EXPECT_EQ(cases.size(), detail::kExitReasonTexts.size());
}

TEST(ExitReason, OtherTextsNameNoReason) {
  // Matching is exact: case, a trailing space and a shared prefix such as "session_end" each make
  // the lookup fail.
  for (const std::string_view text : {"", "Target", "stop_loss ", "session_end", "something"}) {
    EXPECT_EQ(exit_reason_of(text), std::nullopt) << text;
  }
  EXPECT_EQ(session_end_reason(true), ExitReason::SessionEndDay);
  EXPECT_EQ(session_end_reason(false), ExitReason::SessionEndNight);
  EXPECT_EQ(next_open_reason(true), ExitReason::NextOpenDay);
  EXPECT_EQ(next_open_reason(false), ExitReason::NextOpenNight);
}

}  // namespace
}  // namespace zu225_vavivavu::models::backtest
