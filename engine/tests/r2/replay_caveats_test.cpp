/*
 * These tests pin the exact wording of the caveat lines written for a replay. The first one feeds
 * build_caveats combinations of three flags and compares whole lists, so the text, the order and
 * the number of lines all count. The second fills a strategy spec, checks which settings
 * unfollowed_settings names for each engine, and checks that unfollowed_settings_caveat joins
 * those names into one line or gives nothing.
 */
#include "zu225_vavivavu/r2/replay_caveats.hpp"

#include <gtest/gtest.h>

namespace {

using zu225_vavivavu::r2::replay_caveats::build_caveats;

const std::string kWarmupOff =
    "[caveat] warm-up disabled (warmup_1m_bars=None): range 先頭の signal が server prefeed 比で欠落";
const std::string kExact =
    "[note] warm-up enabled (exact 1m: IR/IR-Pullback ir_by_date + PB-Pullback confirm 充填済)";
const std::string kParentOnly =
    "[note] warm-up enabled (parent-only: HL/PB/CandleBreak/HL-Pullback は parent OHLC prefeed で十分)";
const std::string kNoSessions =
    "[caveat] session rows disabled (session_rows=None): session_end / session_open exit dispatch なし";
const std::string kDeterministic =
    "[caveat] deterministic replay だが exact startup/session replay ではない(dev 用)";
const std::string kNearExact =
    "[caveat] near-exact replay: 残 gap = R3i seekpeak bounded warm-up approx (insufficient "
    "history) / R3f fixed-grid expiry / R3h session-priority gap [7]";

TEST(ReplayCaveats, LinesByWhatTheRunHad) {
  struct Case {
    bool warmup, sessions, exact;
    std::vector<std::string> expected;
  };
  // The last line depends on warm-up and sessions together: with both off it is kDeterministic,
  // with either one on it is kNearExact. The third flag picks between kExact and kParentOnly once
  // warm-up is on.
  const std::vector<Case> cases = {
      {false, false, false, {kWarmupOff, kNoSessions, kDeterministic}},
      {false, true, false, {kWarmupOff, kNearExact}},
      {true, false, false, {kParentOnly, kNoSessions, kNearExact}},
      {true, true, true, {kExact, kNearExact}},
  };
  for (const Case& c : cases) {
    // The streamed flags print as three digits, so a failure showing 010 points to the row with
    // sessions only.
    EXPECT_EQ(build_caveats(c.warmup, c.sessions, c.exact), c.expected)
        << c.warmup << c.sessions << c.exact;
  }
}

}  // namespace

namespace {

namespace sj = zu225_vavivavu::models::strategy_json;
using zu225_vavivavu::r2::replay_caveats::ReplayEngine;
using zu225_vavivavu::r2::replay_caveats::unfollowed_settings;
using zu225_vavivavu::r2::replay_caveats::unfollowed_settings_caveat;

TEST(ReplayCaveats, SettingsTheEngineDoesNotFollowAreNamed) {
  // The side, the indicator filters and the exit band are followed by both
  // engines and named by neither.
  sj::StrategySpec followed;
  followed.entry.trade_direction = sj::TradeDirection::Long;
  followed.exit.exit_hl_band_length = 3;
  followed.entry.expiry_bars = 1;
  followed.filters.emplace().indicator_filters.emplace();
  for (const ReplayEngine engine : {ReplayEngine::R2, ReplayEngine::R4}) {
    EXPECT_TRUE(unfollowed_settings(followed, engine).empty());
    EXPECT_FALSE(unfollowed_settings_caveat(followed, engine));
  }

  sj::StrategySpec s;
  s.entry.execution = sj::ExecutionKind::NextOpen;
  s.entry.expiry_bars = 3;
  s.split.emplace().num_units = 2;
  s.filters.emplace().candle_filters.emplace();
  s.filters->groups.emplace().emplace_back();
  // R2 names the expiry of 3 bars, while the R4 line below, built from the same spec, leaves it
  // out. An expiry of 1 above is named by neither.
  EXPECT_EQ(unfollowed_settings(s, ReplayEngine::R2),
            (std::vector<std::string>{"entry.execution=next_open", "entry.expiry_bars=3",
                                      "split.num_units=2", "filters.candle_filters",
                                      "filters.groups"}));
  EXPECT_EQ(unfollowed_settings_caveat(s, ReplayEngine::R4),
            "[caveat] engine=r4 は次の設定に従いません(未設定として再生): "
            "entry.execution=next_open, split.num_units=2, filters.candle_filters, "
            "filters.groups");
  // One unit is the unsplit position; no groups are no groups.
  s = sj::StrategySpec{};
  s.split.emplace().num_units = 1;
  s.filters.emplace().groups.emplace();
  EXPECT_FALSE(unfollowed_settings_caveat(s, ReplayEngine::R2));
}

}  // namespace
