#include "zu225_vavivavu/engine/signal/ir_detector.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"

namespace {

using namespace zu225_vavivavu::engine::signal;
using namespace zu225_vavivavu::engine::signal::ir_detector;
namespace ct = zu225_vavivavu::platform::civil_time;

constexpr std::optional<double> kNone = std::nullopt;
constexpr auto kLong = SignalDirection::Long;
constexpr auto kShort = SignalDirection::Short;

TEST(IrDetectorTest, OneHhmmReaderUnderBothDetectorNames) {
  EXPECT_EQ(&ir_detector::parse_hhmm, &hlband_detector::parse_hhmm);
  EXPECT_EQ(ir_detector::parse_hhmm("9:5"), 545);
}

TEST(ResolveIrForBarTest, WhichDatesRangeABarIsJudgedAgainst) {
  const IrLevels october{200, 10};
  const IrLevels november{110, 90};
  const IrLevelsByDate levels{{"2024-10-31", october}, {"2024-11-05", november}};
  struct Case {
    const char* date;
    uint16_t minute;
    uint16_t end;
    std::optional<IrLevels> levels;
  };
  const std::vector<Case> cases = {
      {"2024-11-06", 345, 350, november},      // 05:45, before the 06:00 close
      {"2024-11-01", 345, 350, std::nullopt},  // the 05:30 close before the switch
      {"2024-11-01", 325, 330, october},
      {"2024-11-05", 355, 360, october},  // the switch day closes at 06:00
      {"2024-11-05", 360, 365, std::nullopt},
      {"2024-11-05", 565, 570, std::nullopt},  // ends as the window closes
      {"2024-11-05", 566, 571, november},      // ends after it
      {"2024-11-05", 570, 575, november},
      {"2024-11-06", 570, 575, std::nullopt},  // no range of its own, no fallback
      {"2024-10-31", 60, 65, std::nullopt},    // no earlier date
      {"2024-11-0", 345, 350, std::nullopt},   // a shorter text sorts before the switch
      {"2024-11-05x", 345, 350, november},     // the greatest key before the text
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_ir_for_bar(c.date, c.minute, c.end, 570, levels), c.levels)
        << c.date << " " << c.minute;
  }
}

// 5-minute bars judged against the range of 2024-11-05, 90 to 110, with the
// window closing at 09:30.
struct IrFixture {
  IrLevelsByDate levels{{"2024-11-04", {200, 10}}, {"2024-11-05", {110, 90}}};
  std::vector<std::string> datetimes{
      "2024-11-05 09:25",     // 0: ends as the window closes: no range
      "2024-11-05 09:30",     // 1: up
      "2024-11-05T09:32",     // 2: no space: passed over
      "2024-11-05 09:35",     // 3: up again, not re-armed
      "2024-11-05 09:40",     // 4: back below the high
      "2024-11-05 09:45",     // 5: both sides
      "2024-11-05 09:50",     // 6
      "2024-11-05 10:00",     // 7: back above the low
      "2024-11-05 10:05",     // 8: down, opening below the low
      "2024-11-06 02:00",     // 9: night bar: the range of 2024-11-05
      "2024-11-06 08:45",     // 10: before the window closes: none
      "2024-11-06 09:30",     // 11: 2024-11-06 has no range
      "2024-11-06 09:30:00",  // 12: does not read: minute 0, a night bar
  };
  std::vector<double> opens{100, 100, 100, 112, 100, 108, 95, 95, 87.5, 85, 95, 95, 100};
  std::vector<double> highs{300, 115, 300, 120, 105, 112, 108, 100, 88, 95, 115, 115, 111};
  std::vector<double> lows{5, 95, 5, 95, 95, 85, 89, 95, 80, 92, 80, 80, 95};
};

TEST(IrDetectorTest, EachSideOncePerRangeUntilPriceIsBackInside) {
  IrFixture f;
  const IrDetector detector{5.0};
  const std::vector<EntrySignal> expected = {
      {1, 115, 110, 90, 110, kLong, false},
      {5, 115, 110, 90, 110, kLong, true},
      {5, 85, 110, 90, 90, kShort, true},
      {8, 87.5, 110, 90, 90, kShort, false},  // gap: the open, unrounded
      {12, 115, 110, 90, 110, kLong, false},
  };
  EXPECT_EQ(detector.detect({f.highs, f.lows, f.opens, {}}, f.datetimes, f.levels, {5, "09:30"}),
            expected);
  // An unreadable window end counts as 09:30.
  EXPECT_EQ(detector.detect({f.highs, f.lows, f.opens, {}}, f.datetimes, f.levels, {5, "9.30"}),
            expected);
}

TEST(IrDetectorTest, TraceRowsAndTheSameSignals) {
  IrFixture f;
  const IrDetector detector{5.0};
  std::vector<IrBarTrace> trace;
  EXPECT_EQ(
      detector.detect({f.highs, f.lows, f.opens, {}}, f.datetimes, f.levels, {5, "09:30"}, &trace),
      detector.detect({f.highs, f.lows, f.opens, {}}, f.datetimes, f.levels, {5, "09:30"}));
  const std::vector<IrBarTrace> expected = {
      {kNone, kNone, {}, 0, 300, 5, false, false},
      {110, 90, {kLong}, 1, 115, 95, false, false},
      {kNone, kNone, {}, 2, 300, 5, false, false},
      {110, 90, {}, 3, 120, 95, true, false},
      {110, 90, {}, 4, 105, 95, false, false},
      {110, 90, {kLong, kShort}, 5, 112, 85, false, false},
      {110, 90, {}, 6, 108, 89, false, true},
      {110, 90, {}, 7, 100, 95, false, false},
      {110, 90, {kShort}, 8, 88, 80, false, false},
      {110, 90, {}, 9, 95, 92, false, false},
      {kNone, kNone, {}, 10, 115, 80, false, false},
      {kNone, kNone, {}, 11, 115, 80, false, false},
      {110, 90, {kLong}, 12, 111, 95, false, false},
  };
  EXPECT_EQ(trace, expected);
}

TEST(IrDetectorTest, ANewRangeRearmsBothSides) {
  const IrLevelsByDate levels{{"2024-11-05", {110, 90}}, {"2024-11-06", {120, 100}}};
  const std::vector<std::string> datetimes{"2024-11-05 09:30", "2024-11-05 09:35",
                                           "2024-11-06 09:30"};
  const std::vector<double> opens{100, 100, 110};
  const std::vector<double> highs{115, 110, 125};
  const std::vector<double> lows{95, 95, 105};
  const IrDetector detector{5.0};
  const std::vector<EntrySignal> expected = {
      {0, 115, 110, 90, 110, kLong, false},
      // Bar 1 touches the high: neither a break nor a re-arm.
      {2, 125, 120, 100, 120, kLong, false},
  };
  EXPECT_EQ(detector.detect({highs, lows, opens, {}}, datetimes, levels, {5, "09:30"}), expected);

  std::vector<ct::MinuteLabel> labels;
  for (const std::string& text : datetimes) {
    labels.push_back(ct::format_minute_label(ct::parse_date_time_minute(text).value()));
  }
  EXPECT_EQ(detector.detect({highs, lows, opens, {}}, labels, levels, {5, "09:30"}), expected);
  std::vector<IrBarTrace> trace;
  EXPECT_EQ(detector.detect({highs, lows, opens, {}}, labels, levels, {5, "09:30"}, &trace),
            expected);
  EXPECT_EQ(trace.size(), 3u);

  // With the window closing at 10:00 the 09:30 bars lie inside it.
  EXPECT_TRUE(detector.detect({highs, lows, opens, {}}, datetimes, levels, {5, "10:00"}).empty());
}

TEST(IrDetectorTest, LevelsTouchedAreNotBroken) {
  const IrLevelsByDate levels{{"2024-11-05", {110, 90}}};
  const std::vector<std::string> datetimes{"2024-11-05 09:30"};
  const std::vector<double> opens{100};
  const std::vector<double> highs{110};
  const std::vector<double> lows{90};
  EXPECT_TRUE(
      IrDetector{5.0}.detect({highs, lows, opens, {}}, datetimes, levels, {5, "09:30"}).empty());
}

TEST(IrDetectorTest, NoBars) {
  std::vector<IrBarTrace> trace;
  const std::vector<double> none;
  const std::vector<std::string> no_times;
  EXPECT_TRUE(
      IrDetector{5.0}.detect({none, none, none, {}}, no_times, {}, {5, "09:30"}, &trace).empty());
  EXPECT_TRUE(trace.empty());
}

TEST(IrDetectorDeathTest, AShortColumnStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  IrFixture f;
  f.datetimes.pop_back();
  EXPECT_DEATH(
      IrDetector{5.0}.detect({f.highs, f.lows, f.opens, {}}, f.datetimes, f.levels, {5, "09:30"}),
      "datetimes");
}

}  // namespace
