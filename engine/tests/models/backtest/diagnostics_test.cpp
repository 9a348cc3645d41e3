/*
 * Pins down the bookkeeping of entry diagnostics and the exact JSON text the backtest reports are
 * written as. Collector tests drive one EntryDiagnostics the way a run would: open a signal, add
 * its details, reject it, then read the funnel counters, the stored rows and the row total. JSON
 * tests compare whole strings, so key order, left-out keys, nulls and number format are all part
 * of the contract. The remaining tests feed small hand-built inputs to the coverage and
 * bar-marking functions, with x patterns and minute labels standing for parent bars and 1-minute
 * bars.
 */
#include "zu225_vavivavu/models/backtest/diagnostics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"

namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::models::backtest;

namespace {

// Text of a funnel with nothing counted, compared byte for byte. It holds 14 keys; four further
// counters and the list of condition misses are absent because they are written only when they
// hold something. Other tests build their expected text from this one, so a changed key or order
// here reaches them too.
constexpr const char* kZeroFunnel =
    R"({"signals_detected":0,"rejected_entry_expiry":0,"rejected_out_of_range":0,)"
    R"("excluded_out_of_period":0,"excluded_trade_direction":0,"rejected_time_of_day":0,)"
    R"("rejected_holiday":0,"rejected_weekday":0,"rejected_indicator":0,"rejected_mtf":0,)"
    R"("rejected_candle":0,"rejected_single_position":0,"trades_final":0,)"
    R"("direction_applied_at_detection":false})";

// ---------------------------------------------------------------------------
// Entry funnel

TEST(EntryFunnelJson, AllZeroLeavesOutTheCountersWrittenOnlyWhenSet) {
  EXPECT_EQ(json::to_text(EntryFunnel{}), kZeroFunnel);
}

TEST(EntryFunnelJson, ASetOptionalCounterAppearsBetweenItsNeighbours) {
  struct Case {
    // A pointer to member lets one loop set a different counter for each case through f.*c.member.
    uint32_t EntryFunnel::*member;
    // The text includes the trailing comma, so inserting right behind it lands exactly where the
    // next key begins.
    std::string after;  // the key written just before it
    std::string key;
  };
  const Case cases[] = {
      {&EntryFunnel::excluded_insufficient_data, "\"excluded_trade_direction\":0,",
       "\"excluded_insufficient_data\":1,"},
      {&EntryFunnel::rejected_us_holiday, "\"rejected_holiday\":0,", "\"rejected_us_holiday\":1,"},
      {&EntryFunnel::rejected_filter_group, "\"rejected_candle\":0,",
       "\"rejected_filter_group\":1,"},
      {&EntryFunnel::rejected_data_end, "\"rejected_single_position\":0,",
       "\"rejected_data_end\":1,"},
  };
  for (const auto& c : cases) {
    EntryFunnel f;
    f.*c.member = 1;
    std::string expected = kZeroFunnel;
    size_t at = expected.find(c.after);
    // A missing anchor has to stop the test here: npos plus the length of the text would wrap
    // round to a small offset and put the key in the wrong place.
    ASSERT_NE(at, std::string::npos);
    expected.insert(at + c.after.size(), c.key);
    EXPECT_EQ(json::to_text(f), expected) << c.key;
  }
}

TEST(EntryFunnelJson, ConditionMissesComeLastAndTheGenericValueSortsKeys) {
  EntryFunnel f;
  f.direction_applied_at_detection = true;
  // The second entry has zero misses and is still written: the list as a whole is optional, not
  // its entries. The labels also go out in the order given, and the < sign stays unescaped.
  f.indicator_condition_misses = {{"RSI(14) < 30", 4}, {"SMA", 0}};
  std::string text = json::to_text(f);
  EXPECT_TRUE(text.ends_with(
      R"("direction_applied_at_detection":true,"indicator_condition_misses":)"
      R"([{"label":"RSI(14) < 30","misses":4},{"label":"SMA","misses":0}]})"))
      << text;

  json::Value v = json::to_value(f);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.find("rejected_us_holiday"), nullptr);
  // Unlike the text, the generic value is ordered by key name, so direction_applied_at_detection
  // comes first although the text writes it near the end.
  EXPECT_EQ(v.as_object()->begin()->first, "direction_applied_at_detection");
  // 14 keys that are always written plus indicator_condition_misses make 15; the four optional
  // counters are zero and add nothing.
  EXPECT_EQ(v.as_object()->size(), 15u);
}

TEST(RejectStage, EachTextIsTheKeyOfTheCounterItRaises) {
  // Walks the stages by number, 0 to 12. A stage added after 12 is not checked until this bound is
  // raised.
  for (uint8_t s = 0; s <= 12; ++s) {
    auto stage = static_cast<RejectStage>(s);
    EntryDiagnostics d;
    d.reject(stage);
    json::Value v = json::to_value(d.funnel);
    // The stage's own text is used as the lookup key, which ties the enum names to the funnel's
    // key names. For the optional counters the key exists only because the reject above raised it
    // to 1.
    const json::Value* counter = v.find(json::enum_text(stage));
    ASSERT_NE(counter, nullptr) << json::enum_text(stage);
    ASSERT_NE(counter->as_u64(), nullptr);
    EXPECT_EQ(*counter->as_u64(), 1u) << json::enum_text(stage);
  }
}

// ---------------------------------------------------------------------------
// The collector

TEST(EntryDiagnostics, StartsEmpty) {
  EntryDiagnostics d;
  EXPECT_EQ(json::to_text(d.funnel), kZeroFunnel);
  EXPECT_TRUE(d.rows.empty());
  EXPECT_EQ(d.total_rows, 0u);
  EXPECT_FALSE(d.truncated);
  EXPECT_TRUE(d.direction.empty());
  EXPECT_FALSE(d.judged || d.entry_datetime || d.signal_datetime || d.signal_index ||
               d.entry_bar_index);
}

TEST(EntryDiagnostics, RejectionWithoutAnOpenSignalOnlyCounts) {
  EntryDiagnostics d;
  // No begin_signal came first, so the failed positions and the blocking text have no signal to
  // belong to. The counter rises, but no row is stored and total_rows stays 0.
  d.reject_with(RejectStage::Indicator, {0, 2}, std::nullopt, std::string("x"));
  d.reject(RejectStage::Weekday);
  EXPECT_EQ(d.funnel.rejected_indicator, 1u);
  EXPECT_EQ(d.funnel.rejected_weekday, 1u);
  EXPECT_TRUE(d.rows.empty());
  EXPECT_EQ(d.total_rows, 0u);
  EXPECT_FALSE(d.truncated);
}

TEST(EntryDiagnostics, RowCarriesWhatWasRecordedOfTheOpenSignal) {
  EntryDiagnostics d;
  // The flag is the side: false is recorded as "short", true as "long". The indexes 42, 43 and 44
  // differ on purpose in this test, so a row that mixed up signal, entry and judged bar would
  // fail.
  d.begin_signal(42, false);
  d.set_signal_datetime("2024-03-04 09:15");
  d.set_entry(43, "2024-03-04 09:20");
  d.judged = JudgedBar{44, 202403040925};
  d.reject(RejectStage::TimeOfDay);

  // ASSERT rather than EXPECT, because the next line takes a reference to rows[0], which must not
  // happen on an empty vector.
  ASSERT_EQ(d.rows.size(), 1u);
  const RawRejectionRow& r = d.rows[0];
  EXPECT_EQ(r.stage, RejectStage::TimeOfDay);
  EXPECT_EQ(r.signal_index, 42u);
  EXPECT_EQ(r.direction, "short");
  EXPECT_EQ(r.signal_datetime, "2024-03-04 09:15");
  EXPECT_EQ(r.entry_datetime, "2024-03-04 09:20");
  EXPECT_EQ(r.entry_bar_index, 43u);
  ASSERT_TRUE(r.judged);
  EXPECT_EQ(r.judged->bar_index, 44u);
  EXPECT_EQ(r.judged->time, 202403040925);
  EXPECT_TRUE(r.failed_conditions.empty());
  EXPECT_FALSE(r.drop_reason || r.blocked_by);
  EXPECT_EQ(d.total_rows, 1u);
}

TEST(EntryDiagnostics, BeginSignalForgetsTheEarlierSignalsDetails) {
  EntryDiagnostics d;
  d.begin_signal(1, true);
  d.set_signal_datetime("2024-03-04 09:15");
  d.set_entry(2, "2024-03-04 09:20");
  d.judged = JudgedBar{2, 202403040920};
  // Opening signal 7 has to clear the time, entry and judged bar of signal 1. Nothing is set again
  // before the reject, so any detail found in the row would be a leftover.
  d.begin_signal(7, true);
  d.reject(RejectStage::Holiday);

  ASSERT_EQ(d.rows.size(), 1u);
  const RawRejectionRow& r = d.rows[0];
  EXPECT_EQ(r.signal_index, 7u);
  EXPECT_EQ(r.direction, "long");
  EXPECT_FALSE(r.entry_datetime);
  EXPECT_FALSE(r.entry_bar_index);
  EXPECT_FALSE(r.signal_datetime);
  EXPECT_FALSE(r.judged);
}

TEST(EntryDiagnostics, EmptyEntryTimeIsRecordedAsAbsent) {
  EntryDiagnostics d;
  d.begin_signal(3, true);
  // An empty text becomes an absent time, while the bar index passed along with it is kept.
  // Readers can therefore not take a present index as proof of a present time.
  d.set_entry(4, "");
  d.reject(RejectStage::Candle);
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_FALSE(d.rows[0].entry_datetime);
  EXPECT_EQ(d.rows[0].entry_bar_index, 4u);
}

TEST(EntryDiagnostics, FailedPositionsAreTheFalseFlagsInOrder) {
  EntryDiagnostics d;
  d.begin_signal(0, true);
  // The flags say which conditions passed, and the row keeps the zero-based positions of the false
  // ones: true, false, true, false gives 1 and 3.
  d.reject_indicator(std::vector<bool>{true, false, true, false});
  // A plain array here, since vector<bool> packs its bits and cannot be viewed as a run of bool.
  const bool cards[] = {false, true, false};
  d.reject_filter_group(cards);
  // With no false flag the call is still a rejection: it is counted and leaves a row with an empty
  // list. The same signal is open for all three calls, and each one adds its own row.
  d.reject_indicator(std::vector<bool>{true, true});

  ASSERT_EQ(d.rows.size(), 3u);
  EXPECT_EQ(d.rows[0].stage, RejectStage::Indicator);
  EXPECT_EQ(d.rows[0].failed_conditions, (std::vector<uint16_t>{1, 3}));
  EXPECT_EQ(d.rows[1].stage, RejectStage::FilterGroup);
  EXPECT_EQ(d.rows[1].failed_conditions, (std::vector<uint16_t>{0, 2}));
  EXPECT_TRUE(d.rows[2].failed_conditions.empty());
  EXPECT_EQ(d.funnel.rejected_indicator, 2u);
  EXPECT_EQ(d.funnel.rejected_filter_group, 1u);
}

TEST(EntryDiagnostics, ProjectionOpensItsSignalAndRecordsWhyAndByWhat) {
  EntryDiagnostics d;
  d.begin_signal(1, true);
  d.set_signal_datetime("2024-03-04 09:15");
  d.set_entry(2, "2024-03-04 09:20");
  d.judged = JudgedBar{2, 202403040920};
  // Takes its own index, side and entry time instead of relying on begin_signal. Signal 1 is left
  // open with full details just before, to show that none of them leak into the row for signal 9.
  d.reject_projection(9, false, "2024-03-05 10:00", DropReason::DuplicateParentSide,
                      std::string("trade #3"));

  ASSERT_EQ(d.rows.size(), 1u);
  const RawRejectionRow& r = d.rows[0];
  EXPECT_EQ(r.stage, RejectStage::SinglePosition);
  EXPECT_EQ(r.signal_index, 9u);
  EXPECT_EQ(r.direction, "short");
  EXPECT_EQ(r.entry_datetime, "2024-03-05 10:00");
  EXPECT_EQ(r.drop_reason, DropReason::DuplicateParentSide);
  EXPECT_EQ(r.blocked_by, "trade #3");
  EXPECT_FALSE(r.signal_datetime);
  EXPECT_FALSE(r.entry_bar_index);
  EXPECT_FALSE(r.judged);
  EXPECT_TRUE(r.failed_conditions.empty());
  EXPECT_EQ(d.funnel.rejected_single_position, 1u);
  // The projected signal stays the current one after the call, so the collector's state has moved
  // from 1 to 9.
  EXPECT_EQ(d.signal_index, 9u);
}

TEST(EntryDiagnostics, KeepsAtMostThirtyThousandRowsButCountsThemAll) {
  EntryDiagnostics d;
  d.begin_signal(5, true);
  for (int i = 0; i < 30'000; ++i) d.reject(RejectStage::Weekday);
  EXPECT_EQ(d.rows.size(), 30'000u);
  // Exactly 30,000 rows still fit. The flag means that a row was lost, not that the store is full,
  // so it turns true only with the next rejection.
  EXPECT_FALSE(d.truncated);

  d.reject(RejectStage::Weekday);
  EXPECT_EQ(d.rows.size(), 30'000u);
  // total_rows counts the row that was not stored as well, so the difference from rows.size(),
  // here 1, is the number lost.
  EXPECT_EQ(d.total_rows, 30'001u);
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.funnel.rejected_weekday, 30'001u);
}

// Past the limit every kind of rejection is counted and none leaves a row,
// while the collector still follows the signals it is told of.
TEST(EntryDiagnostics, RejectionsPastTheRowLimitOnlyCount) {
  EntryDiagnostics d;
  d.begin_signal(5, true);
  for (int i = 0; i < 30'000; ++i) d.reject(RejectStage::Weekday);
  d.reject_indicator(std::vector<bool>{false, true});
  const bool cards[] = {true, false};
  d.reject_filter_group(cards);
  // Goes last because it replaces the current signal: the checks at the end expect 9, short and
  // its entry time even though no row was written.
  d.reject_projection(9, false, "2024-03-05 10:00", DropReason::PositionHeld,
                      "2024-03-05 09:00");

  ASSERT_EQ(d.rows.size(), 30'000u);
  // The last stored row is still a bare Weekday one, so the later rejections neither replaced it
  // nor wrote their failed positions or blocking text into it.
  EXPECT_EQ(d.rows.back().stage, RejectStage::Weekday);
  EXPECT_TRUE(d.rows.back().failed_conditions.empty());
  EXPECT_FALSE(d.rows.back().blocked_by);
  // 30,000 weekday rejections plus one each from the indicator, the filter group and the
  // projection.
  EXPECT_EQ(d.total_rows, 30'003u);
  EXPECT_TRUE(d.truncated);
  EXPECT_EQ(d.funnel.rejected_indicator, 1u);
  EXPECT_EQ(d.funnel.rejected_filter_group, 1u);
  EXPECT_EQ(d.funnel.rejected_single_position, 1u);
  EXPECT_EQ(d.signal_index, 9u);
  EXPECT_EQ(d.direction, "short");
  EXPECT_EQ(d.entry_datetime, "2024-03-05 10:00");
}

TEST(EntryDiagnostics, CountsStopAtTheLimitInsteadOfWrapping) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  EntryDiagnostics d;
  d.begin_signal(0, true);
  // Starting one below the limit gives both cases with two calls: the first reject reaches the
  // maximum, the second must leave it there. Plain unsigned addition would turn the second into 0.
  d.total_rows = kMax - 1;
  d.funnel.rejected_mtf = kMax - 1;
  d.reject(RejectStage::Mtf);
  d.reject(RejectStage::Mtf);
  EXPECT_EQ(d.total_rows, kMax);
  EXPECT_EQ(d.funnel.rejected_mtf, kMax);
}

// ---------------------------------------------------------------------------
// Ledger and candidate entries

TEST(RejectionLedgerJson, WithoutDatesAndAcceptedSignals) {
  // The two dates and the accepted list are left out when unset or empty, but days is written even
  // as an empty array.
  EXPECT_EQ(json::to_text(EntryRejectionLedger{}), R"({"days":[],"total_rows":0,"truncated":false})");
}

TEST(RejectionLedgerJson, FullLedgerInKeyOrder) {
  EntryRejectionLedger l;
  l.start_date = "2024-03-01";
  l.end_date = "2024-03-31";
  // Sets only the time, side and stage, so its JSON shows which row keys vanish when unset: entry
  // time, judged time, failed conditions, drop reason and blocker.
  RejectionRow plain;
  plain.signal_datetime = "2024-03-04 09:15";
  plain.direction = "long";
  plain.stage = RejectStage::TimeOfDay;
  RejectionRow indicator;
  indicator.signal_datetime = "2024-03-04 09:30";
  indicator.entry_datetime = "2024-03-04 09:31";
  indicator.judged_datetime = "2024-03-04 09:30";
  indicator.direction = "short";
  indicator.stage = RejectStage::Indicator;
  indicator.failed_conditions = {0, 2};
  RejectionRow projection;
  projection.signal_datetime = "2024-03-04 10:00";
  projection.entry_datetime = "2024-03-04 10:05";
  projection.direction = "long";
  projection.stage = RejectStage::SinglePosition;
  projection.drop_reason = DropReason::DuplicateParentSide;
  projection.blocked_by = "long 09:31";
  l.days.push_back({"2024-03-04", {plain, indicator, projection}});
  // A day without rows stays in the output with an empty array.
  l.days.push_back({"2024-03-05", {}});
  l.accepted.push_back({12, "2024-03-05 09:00"});
  // Set by hand to match the three rows above; adding rows to a day directly does not change it.
  l.total_rows = 3;

  EXPECT_EQ(json::to_text(l),
            R"({"start_date":"2024-03-01","end_date":"2024-03-31","days":[)"
            R"({"date":"2024-03-04","rows":[)"
            R"({"signal_datetime":"2024-03-04 09:15","direction":"long","stage":"rejected_time_of_day"},)"
            R"({"signal_datetime":"2024-03-04 09:30","entry_datetime":"2024-03-04 09:31",)"
            R"("judged_datetime":"2024-03-04 09:30","direction":"short","stage":"rejected_indicator",)"
            R"("failed_conditions":[0,2]},)"
            R"({"signal_datetime":"2024-03-04 10:00","entry_datetime":"2024-03-04 10:05",)"
            R"("direction":"long","stage":"rejected_single_position",)"
            R"("drop_reason":"duplicate_parent_side","blocked_by":"long 09:31"}]},)"
            R"({"date":"2024-03-05","rows":[]}],)"
            R"("accepted":[{"source_signal_index":12,"signal_datetime":"2024-03-05 09:00"}],)"
            R"("total_rows":3,"truncated":false})");
}

TEST(CandidateEntryJson, IdAndEveryMemberInOrder) {
  // The id is built from the numbers of the two enums and the index: 2, 3 and 3 give sig2-exec3-3.
  // Changing an enumerator's value would change the ids. The second case shows a large index
  // written without separators.
  EXPECT_EQ(candidate_entry_id(EntryKind::SignalBarBreak, EntryFill::NextOpen, 3), "sig2-exec3-3");
  EXPECT_EQ(candidate_entry_id(EntryKind::PbTrendTurn, EntryFill::CurrentOpen, 1234567), "sig16-exec5-1234567");

  CandidateEntry c;
  c.id = candidate_entry_id(EntryKind::SignalBarBreak, EntryFill::NextOpen, 3);
  c.entry_signal = 2;
  c.entry_execution = 3;
  c.direction = "long";
  c.entry_datetime = "2024-03-04 09:20";
  c.entry_bar_datetime = "2024-03-04 09:20";
  // JSON has no NaN or infinity, so this price and the infinite low further down are written as
  // null, with their keys kept.
  c.entry_price = std::numeric_limits<double>::quiet_NaN();
  c.trigger_price = 38000.5;
  c.entry_on_open = true;
  c.entry_fill_kind = "next_open";
  c.signal_bar_index = 10;
  c.entry_bar_index = 11;
  // A whole number in a double keeps its decimal part in the text: 38010 becomes 38010.0.
  c.signal_bar_high = 38010;
  c.signal_bar_low = std::numeric_limits<double>::infinity();
  EXPECT_EQ(json::to_text(c),
            R"({"id":"sig2-exec3-3","entry_signal":2,"entry_execution":3,"direction":"long",)"
            R"("entry_datetime":"2024-03-04 09:20","entry_bar_datetime":"2024-03-04 09:20",)"
            R"("entry_price":null,"trigger_price":38000.5,"entry_on_open":true,)"
            R"("entry_fill_kind":"next_open","signal_bar_index":10,"entry_bar_index":11,)"
            R"("signal_bar_high":38010.0,"signal_bar_low":null})");
}

// ---------------------------------------------------------------------------
// Effective start

TEST(EffectiveStartJson, AbsentTextsAreNullAndAbsentIndexIsLeftOut) {
  // Two kinds of absence meet in this record: requested_start and ready_at are written as null,
  // whereas reason_condition_index loses its key altogether.
  EffectiveStart e;
  e.effective_start = "2024-01-10";
  e.reason_condition = "rsi";
  e.reason_timeframe = 5;
  EXPECT_EQ(json::to_text(e),
            R"({"requested_start":null,"effective_start":"2024-01-10","reason_condition":"rsi",)"
            R"("reason_timeframe":5,"ready_at":null})");

  e.requested_start = "2024-01-04";
  // Once set, the index is written between reason_condition and reason_timeframe, not at the end.
  e.reason_condition_index = 2;
  e.ready_at = "2024-01-10 08:45";
  EXPECT_EQ(json::to_text(e),
            R"({"requested_start":"2024-01-04","effective_start":"2024-01-10",)"
            R"("reason_condition":"rsi","reason_condition_index":2,"reason_timeframe":5,)"
            R"("ready_at":"2024-01-10 08:45"})");
}

// ---------------------------------------------------------------------------
// PB trend-turn coverage

TEST(PbTrendTurnCoverage, TotalAndRoundedPercent) {
  struct Case {
    uint64_t covered, skipped, total;
    double percent;
  };
  // The percentage is covered over total, rounded to two decimals: 2 of 3 is 66.666..., so 66.67.
  // The case with no bars must give 0.0, where a plain division would give NaN.
  const Case cases[] = {
      {3, 1, 4, 75.0}, {2, 1, 3, 66.67}, {1, 2, 3, 33.33}, {0, 0, 0, 0.0},
      {0, 5, 5, 0.0},  {7, 0, 7, 100.0}, {1, 7, 8, 12.5},
      // 1/32 is 3.125%: the half is rounded away from zero, not to even.
      {1, 31, 32, 3.13},
  };
  for (const auto& c : cases) {
    auto cov = PbTrendTurnCoverage::from_counts(c.covered, c.skipped);
    EXPECT_EQ(cov.total_parent_bars, c.total) << c.covered << "/" << c.skipped;
    // Compared without tolerance, so the result must be the same double as the two-decimal
    // literal.
    EXPECT_EQ(cov.coverage_percent, c.percent) << c.covered << "/" << c.skipped;
    EXPECT_TRUE(cov.skipped_ranges.empty());
    // Bare counts say nothing about where the gaps lie, so the range count is 0 even when bars
    // were skipped.
    EXPECT_EQ(cov.skipped_range_count, 0u);
  }
  // An empty range list loses its key, but skipped_range_count is written even at 0.
  EXPECT_EQ(json::to_text(PbTrendTurnCoverage::from_counts(2, 1)),
            R"({"covered_parent_bars":2,"skipped_parent_bars":1,"total_parent_bars":3,)"
            R"("coverage_percent":66.67,"skipped_range_count":0})");
}

TEST(PbTrendTurnCoverage, TotalDoesNotWrap) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The sum would wrap to 0. It stops at the maximum instead, and the percentage, worked out
  // against that total, comes to 100.0 rather than a division by zero.
  auto cov = PbTrendTurnCoverage::from_counts(kMax, 1);
  EXPECT_EQ(cov.total_parent_bars, kMax);
  EXPECT_EQ(cov.coverage_percent, 100.0);
}

TEST(PbTrendTurnCoverage, WithRangesKeepsTheFirstTwentyAndCountsAll) {
  std::vector<PbTrendTurnSkippedRange> ranges;
  for (int i = 0; i < 25; ++i) {
    // One distinct label per range, padded to two digits. The last reads 24:00, which serves here
    // just as another text.
    std::string t = "2024-03-04 " + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00";
    ranges.push_back({t, t, 1});
  }
  // 100 covered and 25 skipped make 125 bars, hence 80 percent. The totals come from these two
  // arguments, so cutting the list to 20 ranges does not alter them.
  auto cov = PbTrendTurnCoverage::with_ranges(100, 25, ranges);
  ASSERT_EQ(cov.skipped_ranges.size(), 20u);
  EXPECT_EQ(cov.skipped_ranges.front(), ranges.front());
  EXPECT_EQ(cov.skipped_ranges.back(), ranges[19]);
  EXPECT_EQ(cov.skipped_range_count, 25u);
  EXPECT_EQ(cov.total_parent_bars, 125u);
  EXPECT_EQ(cov.coverage_percent, 80.0);

  auto few = PbTrendTurnCoverage::with_ranges(1, 1, std::span(ranges).first(1));
  EXPECT_EQ(json::to_text(few),
            R"({"covered_parent_bars":1,"skipped_parent_bars":1,"total_parent_bars":2,)"
            R"("coverage_percent":50.0,"skipped_ranges":[{"from":"2024-03-04 00:00",)"
            R"("to":"2024-03-04 00:00","bars":1}],"skipped_range_count":1})");
}

// Parent bars at 5-minute steps from 2024-03-04 09:00; 'x' marks a skipped bar.
std::vector<std::string> times_for(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) {
    // Minutes since midnight, starting at 540 for 09:00. For i = 8 this is 580, printed as 09:40.
    // The hour wraps at 24 but the date does not move, so a very long list would repeat labels.
    size_t m = 9 * 60 + 5 * i;
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-03-04 %02zu:%02zu", (m / 60) % 24, m % 60);
    out.emplace_back(buf);
  }
  return out;
}
std::vector<ParentBarJudgement> judge(const std::vector<std::string>& times,
                                      std::string_view pattern) {
  std::vector<ParentBarJudgement> out;
  // Any character other than x marks a covered bar. times must be at least as long as the pattern,
  // as the index is not checked.
  for (size_t i = 0; i < pattern.size(); ++i) out.push_back({times[i], pattern[i] != 'x'});
  return out;
}

TEST(PbTrendTurnCoverageFromBars, RunsOfSkippedBarsBecomeRanges) {
  auto times = times_for(8);
  // The x runs sit at 1 to 2, at 5 and at 7. The last one reaches the end of the input, so it must
  // be closed without a covered bar following it.
  auto bars = judge(times, "oxxooxox");
  auto cov = pb_trend_turn_coverage(bars, std::nullopt);
  EXPECT_EQ(cov.covered_parent_bars, 4u);
  EXPECT_EQ(cov.skipped_parent_bars, 4u);
  EXPECT_EQ(cov.total_parent_bars, 8u);
  EXPECT_EQ(cov.coverage_percent, 50.0);
  EXPECT_EQ(cov.skipped_range_count, 3u);
  ASSERT_EQ(cov.skipped_ranges.size(), 3u);
  EXPECT_EQ(cov.skipped_ranges[0], (PbTrendTurnSkippedRange{times[1], times[2], 2}));
  // A run of one bar starts and ends on it.
  EXPECT_EQ(cov.skipped_ranges[1], (PbTrendTurnSkippedRange{times[5], times[5], 1}));
  EXPECT_EQ(cov.skipped_ranges[2], (PbTrendTurnSkippedRange{times[7], times[7], 1}));
}

TEST(PbTrendTurnCoverageFromBars, SpanStartsAtTheFirstBarNotBeforeTheStartDate) {
  std::vector<std::string> times = {"2024-03-01 16:30", "2024-03-01 23:55", "2024-03-04 08:45",
                                    "2024-03-04 08:50"};
  auto bars = judge(times, "xxox");
  // Drops the two bars of 1 March and leaves "ox". The 08:45 bar belongs to the span although the
  // start is given as a date without a time.
  auto from_start = pb_trend_turn_coverage(bars, std::string_view("2024-03-04"));
  EXPECT_EQ(from_start.covered_parent_bars, 1u);
  EXPECT_EQ(from_start.skipped_parent_bars, 1u);
  ASSERT_EQ(from_start.skipped_ranges.size(), 1u);
  EXPECT_EQ(from_start.skipped_ranges[0].from, "2024-03-04 08:50");

  auto all = pb_trend_turn_coverage(bars, std::nullopt);
  EXPECT_EQ(all.total_parent_bars, 4u);
  EXPECT_EQ(all.skipped_range_count, 2u);
  // The two bars are hours apart, 16:30 and 23:55, yet form one range: a run is made of neighbours
  // in the list, not of neighbouring clock times.
  EXPECT_EQ(all.skipped_ranges[0], (PbTrendTurnSkippedRange{times[0], times[1], 2}));

  // A start later than the last bar leaves an empty span, reported as zeros with 0.0 percent.
  auto after_all = pb_trend_turn_coverage(bars, std::string_view("2024-03-05"));
  EXPECT_EQ(json::to_text(after_all),
            R"({"covered_parent_bars":0,"skipped_parent_bars":0,"total_parent_bars":0,)"
            R"("coverage_percent":0.0,"skipped_range_count":0})");
}

TEST(PbTrendTurnCoverageFromBars, TwentyFiveRunsListTwentyAndCountAll) {
  std::string pattern;
  // 19 pairs of "xo" fill positions 0 to 37, so the double run takes 38 and 39. Skipped bars are
  // 24 single ones plus 2, which is 26 in 25 runs.
  for (int i = 0; i < 25; ++i) pattern += i == 19 ? "xxo" : "xo";
  auto times = times_for(pattern.size());
  auto cov = pb_trend_turn_coverage(judge(times, pattern), std::nullopt);
  EXPECT_EQ(cov.skipped_range_count, 25u);
  EXPECT_EQ(cov.skipped_parent_bars, 26u);
  ASSERT_EQ(cov.skipped_ranges.size(), 20u);
  // The twentieth listed run is the two-bar one, and later runs leave it alone.
  EXPECT_EQ(cov.skipped_ranges[19].bars, 2u);
  EXPECT_EQ(cov.skipped_ranges[19].from, times[38]);
  EXPECT_EQ(cov.skipped_ranges[19].to, times[39]);
}

// ---------------------------------------------------------------------------
// Timing breakdown

TEST(BacktestPerfDebugJson, AllKeysInOrderAndWide128BitValues) {
  BacktestPerfDebug p;
  p.engine = "v2";
  // 2^127 + 5: beyond every 64-bit type.
  p.precompute_ms = (static_cast<unsigned __int128>(1) << 127) + 5;
  // All bits set, the largest 128-bit value, to show that the full width is printed.
  p.total_ms = ~static_cast<unsigned __int128>(0);
  p.pullback_confirm_us = 12;
  std::string text = json::to_text(p);
  EXPECT_TRUE(text.starts_with(
      R"({"engine":"v2","precompute_ms":170141183460469231731687303715884105733,)"
      R"("precompute_session_clone_ms":0,)"))
      << text;
  EXPECT_TRUE(text.ends_with(
      R"("pullback_confirm_us":12,"finish_ms":0,)"
      R"("total_ms":340282366920938463463374607431768211455})"))
      << text;
  json::Value v = json::to_value(p);
  EXPECT_EQ(v.as_object()->size(), 26u);
}

// ---------------------------------------------------------------------------
// Trade debug record

TEST(TradeDebugInfoJson, OptionalTextsAreLeftOut) {
  TradeDebugInfo d;
  d.signal_bar = "signal";
  d.entry_detail = "entry";
  d.exit_levels = "levels";
  d.exit_detail = "exit";
  EXPECT_EQ(json::to_text(d),
            R"({"signal_bar":"signal","entry_detail":"entry","exit_levels":"levels",)"
            R"("exit_detail":"exit","entry_1m_bars":[],"exit_1m_bars":[]})");
  // These three optional texts are written behind both bar arrays, whatever the order in which
  // they are set.
  d.hlband_values = "H=1";
  d.indicator_filter = "ok";
  d.exit_trace = "t";
  // The NaN high becomes null inside the nested bar as well, and the whole-number open is written
  // as 1.0.
  DebugBar bar{"2024-03-04 09:20", 1, std::numeric_limits<double>::quiet_NaN(), 0.5, 1.25,
               entry_note(), "fill price=1 [1s:09:20:07]"};
  d.entry_1m_bars.push_back(bar);
  EXPECT_EQ(json::to_text(d),
            R"({"signal_bar":"signal","entry_detail":"entry","exit_levels":"levels",)"
            R"("exit_detail":"exit","entry_1m_bars":[{"datetime":"2024-03-04 09:20","open":1.0,)"
            R"("high":null,"low":0.5,"close":1.25,"note":"← ENTRY",)"
            R"("sub_1s":"fill price=1 [1s:09:20:07]"}],"exit_1m_bars":[],)"
            R"("hlband_values":"H=1","indicator_filter":"ok","exit_trace":"t"})");
}

std::vector<DebugBar> minutes(std::initializer_list<const char*> labels) {
  std::vector<DebugBar> out;
  double p = 100;
  // Each bar starts with a note and a sub_1s text already filled in, so a test can tell whether
  // marking clears old marks or merely adds new ones. With p at 100, high is 101 and low 99.
  for (const char* l : labels) out.push_back({l, p, p + 1, p - 1, p, "stale", "stale"});
  return out;
}

TEST(MarkDebugBars, MarksTheEventMinuteOfTheHoldingParentBar) {
  auto holding = minutes({"2024-03-04 09:20", "2024-03-04 09:21", "2024-03-04 09:22"});
  auto prev = minutes({"2024-03-04 09:15"});
  // The event time carries seconds while the labels stop at the minute, so 09:21:30 has to match
  // the bar labelled 09:21.
  auto out = mark_debug_bars(holding, prev, "2024-03-04 09:21:30", entry_note(),
                             std::string("fill"));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].datetime, "2024-03-04 09:20");
  EXPECT_EQ(out[0].note, "");
  EXPECT_FALSE(out[0].sub_1s);
  EXPECT_EQ(out[1].note, "← ENTRY");
  EXPECT_EQ(out[1].sub_1s, "fill");
  EXPECT_EQ(out[2].note, "");
  // Marking touches just the two texts; the prices come through unchanged.
  EXPECT_EQ(out[2].high, 101.0);
}

TEST(MarkDebugBars, FallsBackToThePreviousParentBarOnlyWhenItHoldsTheMinute) {
  auto holding = minutes({"2024-03-04 09:20", "2024-03-04 09:21"});
  auto prev = minutes({"2024-03-04 09:18", "2024-03-04 09:19"});

  // 09:19 is missing from the holding bar's minutes but present in the previous one's. The result
  // is then the previous bar's list alone, not the two joined.
  auto out = mark_debug_bars(holding, prev, "2024-03-04 09:19", exit_note("stop_loss"),
                             std::nullopt);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].datetime, "2024-03-04 09:18");
  EXPECT_EQ(out[1].note, "← EXIT(stop_loss)");
  EXPECT_FALSE(out[1].sub_1s);

  // Neither parent bar has the minute: the holding bar's minutes, none marked.
  auto none = mark_debug_bars(holding, prev, "2024-03-04 10:00", entry_note(), std::nullopt);
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].datetime, "2024-03-04 09:20");
  EXPECT_EQ(none[0].note, "");
  EXPECT_EQ(none[1].note, "");

  // With no minutes on either side the result is empty. The next call leaves only the holding side
  // empty, which still falls back to the previous bar.
  EXPECT_TRUE(mark_debug_bars({}, {}, "2024-03-04 09:19", entry_note(), std::nullopt).empty());
  auto from_prev = mark_debug_bars({}, prev, "2024-03-04 09:19", entry_note(), std::nullopt);
  ASSERT_EQ(from_prev.size(), 2u);
  EXPECT_EQ(from_prev[1].note, "← ENTRY");
}

}  // namespace
