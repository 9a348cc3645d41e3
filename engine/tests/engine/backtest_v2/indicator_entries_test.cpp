/*
 * Checks how entry kind 4 turns indicator conditions into signals, and how a trade is later tied
 * to the bar on which those conditions are judged. The detector tests run on a small rising series
 * whose averages can be worked out by hand, so the expected bar lists show exactly which warm-up
 * rule applied. The judge point and time arithmetic tests call their functions directly with
 * hand-built input. The last test runs the whole backtest and compares the signal count in its
 * stderr line with a direct detection over the same minutes.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "engine/backtest_v2/indicator_entries.hpp"
#include "fixtures.hpp"
#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/run_columns.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

using namespace zu225_vavivavu::engine::backtest_v2;
using zu225_vavivavu::models::backtest::TradeDetail;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace fixtures = zu225_vavivavu::engine::backtest_v2::fixtures;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

// Ten 5-minute bars from 09:00 with steadily rising prices: every price
// condition "above" a moving average holds once the average has a value;
// SMA(5) has none before bar 4, SMA(2) none at bar 0.
struct Rising {
  // Parallel columns: index i is the same bar in each vector, so a new bar must be pushed to all
  // of them.
  std::vector<double> closes, highs, lows, volumes;
  std::vector<std::string> labels;
  std::vector<OhlcBar> bars;

  // Closes run from 30000 to 30090. Labels hold each bar's start to the minute, so bar 5 is
  // "2024-11-05 09:25", and the judge point tests rely on that.
  Rising() {
    for (int i = 0; i < 10; ++i) {
      const double c = 30000 + 10 * i;
      closes.push_back(c);
      highs.push_back(c + 5);
      lows.push_back(c - 5);
      volumes.push_back(1);
      const ct::DateTime jst = ct::jst_from_unix_seconds(
          ct::unix_seconds_from_jst({{2024, 11, 5}, 9, 0, 0}) + int64_t{i} * 300);
      labels.push_back(ct::format_date_time_minute(jst));
      bars.push_back(synthetic::make_bar(jst, static_cast<int64_t>(c), static_cast<int64_t>(c) + 5,
                                         static_cast<int64_t>(c) - 5, static_cast<int64_t>(c)));
    }
  }

  std::optional<Signal4Detection> detect(const BacktestRequest& request,
                                         const IntrabarData* intrabar = nullptr) const {
    return detect_signal4(request, {.closes = closes,
                                    .highs = highs,
                                    .lows = lows,
                                    .datetimes = labels,
                                    .volumes = volumes,
                                    .intrabar = intrabar});
  }
};

// An absent detection and one without signals both give an empty list, so callers assert
// has_value() first to tell them apart.
std::vector<uint64_t> bars_of(const std::optional<Signal4Detection>& d) {
  std::vector<uint64_t> out;
  if (!d) return out;
  for (const EntrySignal& s : d->signals) out.push_back(s.signal_bar_index);
  return out;
}

// Cards refer to these conditions by their position in the list given to filters(), so reordering
// a list changes what "indicators":[0,1] selects.
const std::string kSma5 = fixtures::condition("sma", R"({"period1":5})", "above");
const std::string kSma2 = fixtures::condition("sma", R"({"period1":2})", "above");
const std::string kBelow = fixtures::condition("sma", R"({"period1":2})", "below");
const std::string kHourly = fixtures::condition("sma", R"({"period1":2})", "above", 60);

TEST(DetectSignal4, WithoutIndicatorFiltersThereIsNoResult) {
  const Rising r;
  EXPECT_EQ(r.detect(fixtures::request(R"("entry_signal":4)")), std::nullopt);
}

// Signals on bars where a condition still lacks data, as the detectors give
// them, and what the warm-up filter leaves of them.
TEST(DetectSignal4, WarmupFilterDropsSignalsTheConditionsCannotCarry) {
  const std::vector<uint64_t> from1{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // At bar 4 SMA(5) is the mean of 30000 to 30040, which is 30020, below the close of 30040. That
  // makes bar 4 the first that satisfies both averages.
  const std::vector<uint64_t> from4{4, 5, 6, 7, 8, 9};
  struct Case {
    const char* name;
    std::string extra;
    std::vector<uint64_t> expected;
  };
  // In the "cards" case kBelow never holds on rising prices, so the list's own "and" would give
  // nothing. Signals from bar 1 show that the card's "or" decides instead. Index 7 lies past the
  // three conditions.
  const Case cases[] = {
      // Bars 1 to 3: SMA(5) lacks data, SMA(2) holds: enough for "or".
      {"or", fixtures::filters({kSma5, kSma2}, "or"), from1},
      {"and", fixtures::filters({kSma5, kSma2}, "and"), from4},
      {"OR is all members", fixtures::filters({kSma5, kSma2}, "OR"), from4},
      // A condition on another timeframe: any lacking one drops the signal.
      {"or with an hourly condition", fixtures::filters({kSma5, kSma2, kHourly}, "or"), from4},
      // The request's cards judge; a member outside the list is ignored,
      // and a condition in no card does not hold the signal back.
      {"cards",
       fixtures::filters({kSma5, kSma2, kBelow}, "and") +
           R"(,"filter_groups":[{"logic":"or","indicators":[0,1,7]}])",
       from1},
      {"cards of all members",
       fixtures::filters({kSma5, kSma2}, "or") +
           R"(,"filter_groups":[{"logic":"and","indicators":[0,1]}])",
       from4},
  };
  const Rising r;
  for (const Case& c : cases) {
    const BacktestRequest request =
        fixtures::request(R"("entry_signal":4,"trade_direction":"long",)" + c.extra);
    const std::optional<Signal4Detection> d = r.detect(request);
    ASSERT_TRUE(d.has_value()) << c.name;
    EXPECT_EQ(bars_of(d), c.expected) << c.name;
    // One computed entry is expected per condition, including kBelow, which no card uses.
    EXPECT_EQ(d->computed.size(), request.indicator_filters->conditions.size()) << c.name;
    for (const EntrySignal& s : d->signals) {
      EXPECT_EQ(s.direction, zu225_vavivavu::engine::signal::SignalDirection::Long);
      EXPECT_EQ(s.trigger_price, r.closes[s.signal_bar_index]);
    }
  }
}

// A card on a higher timeframe that has no data fails its AND card: no
// signal, lacking or not.
TEST(DetectSignal4, MissingHigherTimeframeFailsItsCard) {
  const Rising r;
  // The ten bars span only 50 minutes, too short for an hourly SMA(2). An empty signal list is
  // still a result, unlike the nullopt of a request without filters.
  const auto d = r.detect(fixtures::request(R"("entry_signal":4,"trade_direction":"long",)" +
                                            fixtures::filters({kSma2, kHourly}, "and")));
  ASSERT_TRUE(d.has_value());
  EXPECT_TRUE(d->signals.empty());
}

// ---------------------------------------------------------------------------
// Judge point

TEST(TradeJudgePoint, SignalBarCloseOrTheTradeItself) {
  const Rising r;
  // The three lists name different bars (2, 5, 12, then 3, then 6, 7), so the bar in the result
  // reveals which list was read. Bar 12 lies beyond the ten parents on purpose.
  const std::vector<EntrySignal> signals{{2, 1, 1, 1, 1}, {5, 1, 1, 1, 1}, {12, 1, 1, 1, 1}};
  const std::vector<TimedEntrySignal> timed{{0, {3, 1, 1, 1, 1}}};
  const std::vector<JournalEntrySignal> located{{0, 0, {6, 1, 1, 1, 1}, false},
                                                {0, 0, {7, 1, 1, 1, 1}, false}};
  TradeDetail trade;
  trade.entry_price = 30123;
  trade.entry_datetime = "2024-11-05 09:47:12";
  trade.entry_bar_datetime = "2024-11-05 09:45";
  const uint64_t n = r.closes.size();
  // The trade's own point uses the parent count, 10, as its index, one past the last bar. It takes
  // the entry price and the entry time cut to the minute, so 09:47:12 becomes 202411050947.
  const TradeJudgePoint own{n, 30123, 202411050947};

  // The trade is captured by reference and copied on each call, so a later change to its entry
  // time reaches the following calls while the index k stays local to one call.
  const auto judge = [&](std::optional<uint64_t> k, const std::vector<TimedEntrySignal>* t,
                         const std::vector<JournalEntrySignal>* l,
                         const IntrabarData* intrabar = nullptr) {
    TradeDetail copy = trade;
    copy.source_signal_index = k;
    return trade_judge_point(copy, {.parent_count = n,
                                    .signals = signals,
                                    .timed = t,
                                    .located = l,
                                    .closes = r.closes,
                                    .datetimes = r.labels,
                                    .intrabar = intrabar});
  };
  EXPECT_EQ(judge(1, nullptr, nullptr), (TradeJudgePoint{5, r.closes[5], 202411050925}));
  // Index 0 exists in all three lists. Bar 3 comes from the timed list, which therefore goes
  // before the located one; the next check shows located going before the plain signals.
  EXPECT_EQ(judge(0, &timed, &located), (TradeJudgePoint{3, r.closes[3], 202411050915}));
  EXPECT_EQ(judge(1, nullptr, &located), (TradeJudgePoint{7, r.closes[7], 202411050935}));
  // Out of the list used, or a bar beyond the parents: the trade's own.
  EXPECT_EQ(judge(1, &timed, &located), own);
  // Index 2 is valid in the list, but it names bar 12 while there are only ten parents.
  EXPECT_EQ(judge(2, nullptr, nullptr), own);
  EXPECT_EQ(judge(std::nullopt, nullptr, nullptr), own);

  // A date without a time cannot give a minute, so the entry bar's 09:45 is used instead.
  trade.entry_datetime = "2024-11-05";
  EXPECT_EQ(judge(std::nullopt, nullptr, nullptr), (TradeJudgePoint{n, 30123, 202411050945}));

  // With the minutes beneath the parents: the minute of the bar's last one.
  std::vector<OhlcBar> minutes;
  // Fifty minutes from 09:00 to 09:49 put five under each parent. Their flat price of 30000
  // differs from bar 5's close of 30050.
  for (int m = 0; m < 50; ++m) {
    minutes.push_back(synthetic::flat_bar(
        ct::jst_from_unix_seconds(ct::unix_seconds_from_jst({{2024, 11, 5}, 9, 0, 0}) + m * 60),
        30000));
  }
  const IntrabarData intrabar = IntrabarData::build(r.bars, minutes);
  // Bar 5 covers 09:25 to 09:29, so the time moves to 09:29 while the price remains the parent's
  // close.
  EXPECT_EQ(judge(1, nullptr, nullptr, &intrabar), (TradeJudgePoint{5, r.closes[5], 202411050929}));
}

TEST(AddTfMinutesI14, CalendarStepOrTheLargestValue) {
  // Text that cannot be read gives the largest int64, which compares later than any real time.
  const int64_t none = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* text;
    uint32_t minutes;
    int64_t expected;
  };
  // The valid rows cross a year end, reach 29 February in a leap year, add nothing, and add a full
  // day. The rejected rows carry seconds, a month 13, or no text.
  const Case cases[] = {
      {"2023-12-31 23:30", 60, 20240101003000},
      {"2024-02-28 23:45", 30, 20240229001500},
      {"2024-11-05 09:00", 0, 20241105090000},
      {"2024-11-05 09:00", 1440, 20241106090000},
      {"2024-11-05 09:00:00", 5, none},
      {"2024-13-01 00:00", 5, none},
      {"", 5, none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(add_tf_minutes_i14(c.text, c.minutes), c.expected) << c.text;
  }
}

// ---------------------------------------------------------------------------
// Entry kind 4 in the run

std::string perf_of_run(const BacktestRequest& request, BacktestResult* result = nullptr) {
  const std::span<const OhlcBar> bars = fixtures::minutes();
  ::testing::internal::CaptureStderr();
  // The run must finish between the start of the capture and its retrieval, since the text is read
  // from stderr. The same minutes serve as the main bars and as the one-minute bars.
  BacktestResult r =
      run_backtest_v2_inner({.bars = bars, .request = request, .bars_1m = bars}, false);
  if (result != nullptr) *result = std::move(r);
  return ::testing::internal::GetCapturedStderr();
}

TEST(Signal4Run, TheRunTradesTheDetectedSignals) {
  // Without filters the run completes with zero signals and trades.
  EXPECT_NE(perf_of_run(fixtures::request(R"("entry_signal":4)")).find(" signals=0 trades=0 "),
            std::string::npos);

  const BacktestRequest request = fixtures::request(
      R"("entry_signal":4,"stop_loss":100,"trade_direction":"long",)" +
      fixtures::filters({fixtures::condition("rsi", R"({"period1":14})", "above_value")}));
  const RunColumns columns = make_run_columns(fixtures::minutes(), 5, false, nullptr);
  const auto direct = detect_signal4(request, {.closes = columns.closes,
                                               .highs = columns.highs,
                                               .lows = columns.lows,
                                               .datetimes = columns.datetimes,
                                               .volumes = columns.volumes,
                                               .ir_bars = fixtures::minutes()});
  ASSERT_TRUE(direct);
  // An empty detection would let the count comparison below pass on zero, proving nothing.
  ASSERT_FALSE(direct->signals.empty());
  BacktestResult result;
  const std::string perf = perf_of_run(request, &result);
  // The spaces around the number make the match exact: a count of 12 does not match "signals=123".
  EXPECT_NE(perf.find(" signals=" + std::to_string(direct->signals.size()) + " "),
            std::string::npos)
      << perf;
  EXPECT_FALSE(result.trades.empty());
  EXPECT_FALSE(result.pb_trend_turn_coverage);
}

}  // namespace
