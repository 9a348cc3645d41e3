#include "zu225_vavivavu/r2/replay_caveats.hpp"

namespace zu225_vavivavu::r2::replay_caveats {

std::vector<std::string> build_caveats(bool warmup_given, bool session_rows_given,
                                       bool exact_warmup) {
  std::vector<std::string> out;
  if (!warmup_given) {
    out.emplace_back(
        "[caveat] warm-up disabled (warmup_1m_bars=None): range 先頭の signal が server prefeed "
        "比で欠落");
  } else if (exact_warmup) {
    out.emplace_back(
        "[note] warm-up enabled (exact 1m: IR/IR-Pullback ir_by_date + PB-Pullback confirm 充填済)");
  } else {
    out.emplace_back(
        "[note] warm-up enabled (parent-only: HL/PB/CandleBreak/HL-Pullback は parent OHLC prefeed "
        "で十分)");
  }
  if (!session_rows_given) {
    out.emplace_back(
        "[caveat] session rows disabled (session_rows=None): session_end / session_open exit "
        "dispatch なし");
  }
  if (!session_rows_given && !warmup_given) {
    out.emplace_back("[caveat] deterministic replay だが exact startup/session replay ではない(dev 用)");
  } else {
    out.emplace_back(
        "[caveat] near-exact replay: 残 gap = R3i seekpeak bounded warm-up approx (insufficient "
        "history) / R3f fixed-grid expiry / R3h session-priority gap [7]");
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::replay_caveats
