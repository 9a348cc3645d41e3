/*
 * Checks the session rules by date and time of day: which trading hours a date uses, which session
 * a moment falls in, and how a DateTime turns into Japan date and clock parts. The tests call free
 * functions with literal values and share nothing, so they can run in any order. The hours switch
 * on 2024-11-05, so the edge cases are run for a date on either side of it.
 */
#include "zu225_vavivavu/engine/session.hpp"

#include <gtest/gtest.h>

namespace {

using namespace zu225_vavivavu::engine::session;
using zu225_vavivavu::platform::civil_time::Date;
using zu225_vavivavu::platform::civil_time::DateTime;

TEST(SessionTest, CutoverDateSelectsTheNewHours) {
  EXPECT_EQ(cutoff_date(), (Date{2024, 11, 5}));
  EXPECT_FALSE(session_version(Date{2024, 11, 4}));
  EXPECT_TRUE(session_version(Date{2024, 11, 5}));
  EXPECT_TRUE(session_version(Date{2030, 1, 1}));
  EXPECT_FALSE(session_version(Date{2022, 12, 31}));
}

// The loop fixes the seconds at 59, so under the new hours 15:44:59 is still day and 15:45:59 is
// not: the end minute of a session is outside it as a whole.
TEST(SessionTest, ClassifiesEachSideOfEverySessionEdge) {
  using K = std::optional<SessionKind>;
  const K day = SessionKind::Day;
  const K night = SessionKind::Night;
  const K none = std::nullopt;
  struct Case {
    Date date;
    uint32_t hour, minute;
    K expected;
  };
  const Date old_hours{2024, 11, 1};
  const Date new_hours{2024, 11, 5};
  const Case cases[] = {
      {old_hours, 8, 44, none},   {old_hours, 8, 45, day},    {old_hours, 15, 14, day},
      {old_hours, 15, 15, none},  {old_hours, 15, 20, none},  {old_hours, 16, 29, none},
      {old_hours, 16, 30, night}, {old_hours, 23, 59, night}, {old_hours, 0, 0, night},
      {old_hours, 5, 29, night},  {old_hours, 5, 30, none},   {new_hours, 8, 44, none},
      {new_hours, 8, 45, day},    {new_hours, 15, 44, day},   {new_hours, 15, 45, none},
      {new_hours, 16, 59, none},  {new_hours, 17, 0, night},  {new_hours, 5, 59, night},
      {new_hours, 6, 0, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_session(c.date, TimeOfDay{c.hour, c.minute, 59}), c.expected)
        << c.date.year << "-" << c.date.month << "-" << c.date.day << " " << c.hour << ":" << c.minute;
  }
}

TEST(SessionTest, EarlyMorningIsJudgedByItsOwnDate) {
  // 05:45 on the cut-over date counts under the new hours although the night
  // session it belongs to opened under the old ones.
  EXPECT_EQ(classify_session(Date{2024, 11, 5}, TimeOfDay{5, 45, 0}), SessionKind::Night);
  EXPECT_EQ(classify_session(Date{2024, 11, 4}, TimeOfDay{5, 45, 0}), std::nullopt);
}

TEST(SessionTest, JapanPartsAddNineHoursAcrossDateAndYear) {
  EXPECT_EQ(to_jst_parts(DateTime{{2024, 11, 5}, 8, 0, 0}), (JstParts{{2024, 11, 5}, {17, 0, 0}}));
  // 15:30:45 plus nine hours is 24:30:45, which carries into 1 January of the next year.
  EXPECT_EQ(to_jst_parts(DateTime{{2024, 12, 31}, 15, 30, 45}),
            (JstParts{{2025, 1, 1}, {0, 30, 45}}));
  // 2024 is a leap year, so the carry lands on 29 February and not on 1 March.
  EXPECT_EQ(to_jst_parts(DateTime{{2024, 2, 28}, 23, 59, 59}), (JstParts{{2024, 2, 29}, {8, 59, 59}}));
}

}  // namespace
