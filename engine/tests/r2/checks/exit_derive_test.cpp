/*
 * Checks two lookups on the text of an exit reason: whether the exit happened at a bar's open, and
 * which fill kind it gets. For a target the first answer depends on the two prices being equal,
 * while for the time and session reasons shown the reason alone decides.
 */
#include "zu225_vavivavu/r2/checks/exit_derive.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::r2::checks;

TEST(ExitDerive, OpenAndFillKind) {
  EXPECT_TRUE(exit_derive::derive_exit_on_open("target", 38050, 38050));
  EXPECT_FALSE(exit_derive::derive_exit_on_open("target", 38050, 38040));
  EXPECT_FALSE(exit_derive::derive_exit_on_open("time_expire", 38050, 38050));
  // The prices differ here, yet the answer is true; session_end_day below has equal prices and is
  // still false.
  EXPECT_TRUE(exit_derive::derive_exit_on_open("time_of_day", 1, 2));
  EXPECT_TRUE(exit_derive::derive_exit_on_open("next_open_night", 1, 2));
  EXPECT_FALSE(exit_derive::derive_exit_on_open("session_end_day", 1, 1));

  const struct {
    const char* reason;
    std::optional<std::string_view> kind;
  } cases[] = {{"target", "bar_level_exit"}, {"stop_loss", "bar_level_exit"},
               {"signal_bar_stop", "bar_level_exit"}, {"hlband_reverse", "bar_level_exit"},
               {"reverse_signal", "bar_level_exit"}, {"trailing", "trailing_bar_level"},
               {"data_end", "bar_close"}, {"time_expire", "bar_close"},
               {"time_of_day", "time_of_day_open"}, {"next_open_day", "session_next_open"},
               {"session_end_night", "session_close"}, {"immediate_stop", "immediate_stop"},
               {"session_exit", std::nullopt}};
  for (const auto& c : cases) {
    EXPECT_EQ(exit_derive::derive_exit_fill_kind(c.reason, true), c.kind) << c.reason;
    // With the flag off, even the reasons that have a kind yield none.
    EXPECT_EQ(exit_derive::derive_exit_fill_kind(c.reason, false), std::nullopt) << c.reason;
  }
}

}  // namespace
