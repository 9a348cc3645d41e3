/*
 * Fixes the state an exit checker starts with for a new position, and that a snapshot survives
 * being written to JSON and read back.
 */
#include "zu225_vavivavu/runtime/exit_checker_snapshot.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::runtime::exit_checker_snapshot::ExitCheckerSnapshot;

TEST(ExitCheckerSnapshot, FreshIsANewPosition) {
  const ExitCheckerSnapshot s = ExitCheckerSnapshot::fresh();
  EXPECT_EQ(s.stop_price, std::nullopt);
  EXPECT_EQ(s.last_1m_time_i, std::nullopt);
  // The reason is preset although no stop price is set yet.
  EXPECT_EQ(s.stop_reason, "stop_loss");
  EXPECT_EQ(s.mfe, 0);
  EXPECT_EQ(s.mae, 0);
  EXPECT_FALSE(s.trailing_active);
  EXPECT_FALSE(s.trailing_pending);
}

TEST(ExitCheckerSnapshot, ReadsBackWhatItWrites) {
  // Values unlike the fresh ones reveal a field that is lost on the way; the fresh snapshot
  // further down covers the unset optionals.
  ExitCheckerSnapshot s;
  s.stop_price = 29940.5;
  s.last_1m_time_i = 1455;
  s.stop_reason = "signal_bar_stop";
  s.mfe = 60;
  s.mae = 12.5;
  s.trailing_pending = true;
  const auto back = json::from_text<ExitCheckerSnapshot>(json::to_text(s));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, s);
  const auto fresh =
      json::from_text<ExitCheckerSnapshot>(json::to_text(ExitCheckerSnapshot::fresh()));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh, ExitCheckerSnapshot::fresh());

  const auto refused = json::from_text<ExitCheckerSnapshot>("5");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "invalid type: integer `5`, expected struct ExitCheckerSnapshot");
}

}  // namespace
