/*
 * Checks the translation of a finished dry run into one time-ordered list of JSON events. A trade
 * yields four events, two at its entry time and two at its exit time, and a rejected signal yields
 * one. Accepted signals are searched for the one behind a trade, which gives the trade's entry its
 * parent index. Events with equal times keep a fixed order: trades before rejections, and an
 * earlier trade before a later one.
 */
#include "zu225_vavivavu/r2/live/r4_event_bridge.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

namespace rb = zu225_vavivavu::r2::live::r4_event_bridge;
namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::models::strategy_json::StrategySpec;
using zu225_vavivavu::r2::live::r4_live_driver::R4EntrySig;
using zu225_vavivavu::r2::live::r4_position_engine::R4Trade;
using zu225_vavivavu::r2::types::R2Direction;
using zu225_vavivavu::r2::types::SignalSource;

StrategySpec spec() {
  StrategySpec s;
  s.strategy_id = "s1";
  s.revision = 3;
  return s;
}

// The exit price is fixed at 5 above the entry whatever the direction, and in and out are the
// 14-digit times by which the events are ordered.
R4Trade trade(int64_t in, int64_t out, double price, R2Direction d = R2Direction::Long) {
  R4Trade t;
  t.exit_reason = "time_expire";
  t.entry_price = price;
  t.entry_datetime_i14 = in;
  t.exit_price = price + 5;
  t.exit_datetime_i14 = out;
  t.direction = d;
  return t;
}

// A missing member and one that is not a string both read "<absent>", so a wrong event shows up as
// a failed comparison instead of a null dereference.
std::string str(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->as_string() ? *m->as_string() : std::string("<absent>");
}

// 999999 stands for a missing or non-integer member; no expectation in these tests uses that
// number, so it cannot match by accident.
uint64_t u64(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->as_u64() ? *m->as_u64() : 999999;
}

std::vector<json::Value> run(std::vector<R4EntrySig> accepted,
                             std::vector<rb::RejectedSignal> rejected, std::vector<R4Trade> trades,
                             const char* family = "hl_band") {
  return rb::r4_dry_run_to_r2_events(spec(), family, "run1", accepted, rejected, trades);
}

TEST(R4EventBridge, CountsAndEmpty) {
  EXPECT_TRUE(run({}, {}, {}).empty());
  std::vector<R4Trade> trades = {trade(20240105090000, 20240105090500, 100),
                                 trade(20240105091000, 20240105091500, 100)};
  std::vector<rb::RejectedSignal> rejected = {{R4EntrySig{100, 20240105090100, 2}, "rsi"}};
  // Two trades give four events each and the rejection one: 4 * 2 + 1 = 9.
  EXPECT_EQ(run({}, rejected, trades).size(), 4u * 2 + 1);
}

TEST(R4EventBridge, EnvelopeAndFieldsOfATrade) {
  const auto ev = run({}, {}, {trade(20240105090000, 20240105090500, 100, R2Direction::Short)});
  ASSERT_EQ(ev.size(), 4u);
  // Opening and closing share the type position_state_change; the transition member checked below
  // tells them apart.
  const char* types[] = {"entry_candidate", "position_state_change", "exit_decision",
                         "position_state_change"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(str(ev[i], "event_type"), types[i]);
    EXPECT_EQ(str(ev[i], "run_id"), "run1");
    EXPECT_EQ(str(ev[i], "strategy_id"), "s1");
    EXPECT_EQ(u64(ev[i], "strategy_revision"), 3u);
    EXPECT_EQ(str(ev[i], "mode"), "replay");
    EXPECT_EQ(str(ev[i], "direction"), "short");
    EXPECT_EQ(str(ev[i], "trade_id"), "r4-run1-hl_band-0000-20240105090000");
    EXPECT_EQ(str(ev[i], "event_id").size(), 32u);
    // The member must exist and hold null. A missing member would make find return a null pointer,
    // which is a different result for a reader of the events.
    ASSERT_NE(ev[i].find("correlation_id"), nullptr);
    EXPECT_TRUE(ev[i].find("correlation_id")->is_null());
  }
  EXPECT_NE(str(ev[0], "event_id"), str(ev[1], "event_id"));
  EXPECT_EQ(str(ev[1], "transition"), "opened");
  EXPECT_EQ(str(ev[3], "transition"), "closed");
  EXPECT_EQ(u64(ev[2], "event_time_i14"), 20240105090500u);
  EXPECT_EQ(str(ev[2], "exit_bar_source"), "minute");
  EXPECT_EQ(str(ev[0], "entry_execution_method"), "intrabar");
  EXPECT_TRUE(ev[0].find("source_signal_index")->is_null());
}

TEST(R4EventBridge, TradeIdPadsTheIndexToFourDigits) {
  // Eleven trades are needed for index 10, the first with two digits. Each lasts 30 seconds and
  // ends before the next begins, so their events do not interleave and trade 10 starts at event 10
  // * 4 = 40.
  std::vector<R4Trade> trades;
  for (int64_t i = 0; i < 11; ++i)
    trades.push_back(trade(20240105090000 + i * 100, 20240105090030 + i * 100, 100));
  const auto ev = run({}, {}, trades, "ir_break");
  EXPECT_EQ(str(ev[40], "trade_id"), "r4-run1-ir_break-0010-20240105091000");
  // Four digits are a minimum width: a longer index such as 12345 is written in full, not cut.
  EXPECT_EQ(rb::trade_id("r", "f", 12345, 7), "r4-r-f-12345-7");
}

TEST(R4EventBridge, SignalParentByDirectionTimeAndThousandths) {
  struct Case {
    R4EntrySig sig;
    double entry_price;
    R2Direction dir;
    uint64_t parent;
  };
  const int64_t t = 20240105090000;
  // Prices match when they round to the same thousandth: 100.0001 and 100.0004 both give 100000,
  // while 100.0006 gives 100001. The third case differs in direction and the fourth by one second.
  // Without a match the parent index falls back to 0.
  const Case cases[] = {
      {{100.0001, t, 7, R2Direction::Long}, 100.0004, R2Direction::Long, 7},
      {{100.0004, t, 7, R2Direction::Long}, 100.0006, R2Direction::Long, 0},
      {{100.0, t, 7, R2Direction::Short}, 100.0, R2Direction::Long, 0},
      {{100.0, t + 1, 7, R2Direction::Long}, 100.0, R2Direction::Long, 0},
  };
  for (const auto& c : cases) {
    const auto ev = run({c.sig}, {}, {trade(t, t + 100, c.entry_price, c.dir)});
    EXPECT_EQ(u64(ev[0], "signal_parent_index"), c.parent) << c.sig.price << " " << c.entry_price;
  }
  // Two signals with one key: the first one's parent.
  const auto ev = run({R4EntrySig{100, t, 4}, R4EntrySig{100, t, 9}}, {}, {trade(t, t + 100, 100)});
  EXPECT_EQ(u64(ev[0], "signal_parent_index"), 4u);
}

TEST(R4EventBridge, PriceThousandths) {
  EXPECT_EQ(rb::price_thousandths(100.0004), 100000);
  EXPECT_EQ(rb::price_thousandths(100.0006), 100001);
  // -0.0005 scales to -0.5 and rounds away from zero to -1. NaN becomes 0, and prices beyond the
  // integer range stop at its limits, since converting them directly would be undefined.
  EXPECT_EQ(rb::price_thousandths(-0.0005), -1);
  EXPECT_EQ(rb::price_thousandths(std::nan("")), 0);
  EXPECT_EQ(rb::price_thousandths(1e300), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(rb::price_thousandths(-1e300), std::numeric_limits<int64_t>::min());
}

TEST(R4EventBridge, SignalKindByFamilyName) {
  // The last two names share one result: a timed entry has no kind of its own here, and an unknown
  // name falls back to the band breakout too.
  const std::pair<const char*, SignalSource> table[] = {
      {"pb_break", SignalSource::PeakBottomBreakout}, {"ir_break", SignalSource::IrBreakout},
      {"candle_break", SignalSource::CandleBreak},    {"ir_return", SignalSource::IrPullback},
      {"pb_return", SignalSource::PbPullback},        {"hl_band", SignalSource::HlBandBreakout},
      {"timed_entry", SignalSource::HlBandBreakout},  {"other", SignalSource::HlBandBreakout},
  };
  for (const auto& [name, kind] : table) EXPECT_EQ(rb::signal_kind_of(name), kind) << name;
  const auto ev = run({}, {{R4EntrySig{1, 20240105090000, 0}, std::nullopt}},
                      {trade(20240105090000, 20240105090100, 1)}, "timed_entry");
  // The rejection shares the entry time, so it follows the opening.
  ASSERT_EQ(str(ev[2], "event_type"), "entry_rejected");
  for (const auto& e : {ev[0], ev[2]}) EXPECT_EQ(str(e, "signal_kind"), "HlBandBreakout");
}

TEST(R4EventBridge, RejectionFields) {
  const auto ev = run({},
                      {{R4EntrySig{1, 20240105090000, 5, R2Direction::Short}, std::nullopt},
                       {R4EntrySig{1, 20240105090001, 6}, "rsi 80 > 70"}},
                      {});
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(str(ev[0], "event_type"), "entry_rejected");
  EXPECT_EQ(str(ev[0], "drop_reason"), "IndicatorFilter");
  // With no reason text the detail is still written, as null. The trade_id checked further down is
  // left out entirely, since a rejection has no trade.
  EXPECT_TRUE(ev[0].find("drop_reason_detail")->is_null());
  EXPECT_EQ(str(ev[0], "direction"), "short");
  EXPECT_EQ(u64(ev[0], "signal_parent_index"), 5u);
  EXPECT_EQ(str(ev[1], "drop_reason_detail"), "rsi 80 > 70");
  EXPECT_EQ(ev[0].find("trade_id"), nullptr);
}

TEST(R4EventBridge, ASideTheDocumentDoesNotTradeIsATradeDirectionDrop) {
  // The reason text is compared whole. "trade_direction" selects its own drop reason, while a text
  // that merely begins with it stays an indicator drop.
  const auto ev = run({},
                      {{R4EntrySig{1, 20240105090000, 5, R2Direction::Short}, "trade_direction"},
                       {R4EntrySig{1, 20240105090001, 6}, "trade_direction_like"}},
                      {});
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(str(ev[0], "drop_reason"), "TradeDirectionFilter");
  EXPECT_EQ(str(ev[0], "drop_reason_detail"), "trade_direction");
  EXPECT_EQ(str(ev[1], "drop_reason"), "IndicatorFilter");
}

TEST(R4EventBridge, StableTimeOrder) {
  // The time a - 1 used below is 20240105089999, no real clock time, but it sorts before a because
  // times are compared as plain integers.
  const int64_t a = 20240105090000, b = 20240105090500, c = 20240105091000;
  // The first trade closes when the second opens; a rejection shares that time.
  const auto ev =
      run({}, {{R4EntrySig{1, b, 0}, std::nullopt}, {R4EntrySig{1, a - 1, 0}, std::nullopt}},
          {trade(a, b, 100), trade(b, c, 100)});
  std::vector<std::string> got;
  // Nineteen characters end inside the four-digit index ("r4-run1-hl_band-000"), so both trades
  // look alike here; the full ids of events 3 and 5 are checked afterwards. "<absent>" is shorter
  // and passes unchanged.
  for (const auto& e : ev)
    got.push_back(str(e, "event_type") + ":" + str(e, "trade_id").substr(0, 19));
  const std::vector<std::string> want = {
      "entry_rejected:<absent>",
      "entry_candidate:r4-run1-hl_band-000",
      "position_state_change:r4-run1-hl_band-000",
      "exit_decision:r4-run1-hl_band-000",
      "position_state_change:r4-run1-hl_band-000",
      "entry_candidate:r4-run1-hl_band-000",
      "position_state_change:r4-run1-hl_band-000",
      "entry_rejected:<absent>",
      "exit_decision:r4-run1-hl_band-000",
      "position_state_change:r4-run1-hl_band-000",
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(str(ev[3], "trade_id"), "r4-run1-hl_band-0000-20240105090000");
  EXPECT_EQ(str(ev[5], "trade_id"), "r4-run1-hl_band-0001-20240105090500");
  // Keys of each object come out in byte order.
  std::string text = json::to_text(ev[0]);
  EXPECT_LT(text.find("\"correlation_id\""), text.find("\"event_id\""));
}

}  // namespace
