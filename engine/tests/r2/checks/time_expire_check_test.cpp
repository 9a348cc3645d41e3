/*
 * Checks the exit after a number of held bars, using one fixed bar and a table of counts and
 * limits. The exit comes once the count reaches the limit and takes the bar's close.
 */
#include "zu225_vavivavu/r2/checks/time_expire_check.hpp"

#include <gtest/gtest.h>

#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using namespace zu225_vavivavu::r2::checks;
using zu225_vavivavu::platform::civil_time::DateTime;
using zu225_vavivavu::r2::types::ExitCheckerSnapshot;
using zu225_vavivavu::r2::types::R2BarKind;
using zu225_vavivavu::r2::types::R2Direction;
using zu225_vavivavu::r2::types::R2ExitEvent;
using OhlcBar = zu225_vavivavu::models::market_data::OhlcBar;

constexpr int64_t kT = 20260901100500;

OhlcBar bar(int64_t o, int64_t h, int64_t l, int64_t c) {
  return synthetic::make_bar(DateTime{{2026, 9, 1}, 10, 5, 0}, o, h, l, c);
}

TEST(CheckTimeExpire, FromTheLimitOnAtTheClose) {
  const OhlcBar b = bar(38040, 38050, 38010, 38030);
  const struct {
    uint32_t held;
    std::optional<uint32_t> limit;
    bool exits;
  } cases[] = {{4, 5, false}, {5, 5, true}, {6, 5, true}, {1, 0, true},
               {0, 0, false}, {9, std::nullopt, false}};
  for (const auto& c : cases) {
    const auto r = time_expire_check::check_time_expire(c.held, c.limit, b, 0, kT);
    EXPECT_EQ(r.has_value(), c.exits) << c.held;
    // The rows without an exit have no event to read, so the reason and price are checked for the
    // others alone.
    if (r) {
      EXPECT_EQ(r->exit_reason, "time_expire");
      EXPECT_EQ(r->intent_exit_price, 38030.0);
    }
  }
}

}  // namespace
