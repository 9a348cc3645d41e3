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
  const std::vector<Case> cases = {
      {false, false, false, {kWarmupOff, kNoSessions, kDeterministic}},
      {false, true, false, {kWarmupOff, kNearExact}},
      {true, false, false, {kParentOnly, kNoSessions, kNearExact}},
      {true, true, true, {kExact, kNearExact}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_caveats(c.warmup, c.sessions, c.exact), c.expected)
        << c.warmup << c.sessions << c.exact;
  }
}

}  // namespace
