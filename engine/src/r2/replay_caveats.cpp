/*
 * Builds the notices that accompany a replay: which inputs it ran without, and which strategy
 * settings its engine does not follow. The two paths share no state. One turns three flags into a
 * list of lines; the other collects the affected settings as items and joins them into a single
 * line, or returns nothing when there are none.
 */
#include "zu225_vavivavu/r2/replay_caveats.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::r2::replay_caveats {

std::vector<std::string> build_caveats(bool warmup_given, bool session_rows_given,
                                       bool exact_warmup) {
  std::vector<std::string> out;
  // exact_warmup matters only when a warm-up was given; without one the disabled line is chosen
  // whatever the flag says.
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
  // One closing line is added either way, so the result is never empty: two lines when both inputs
  // were given, three when both are missing.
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

namespace zu225_vavivavu::r2::replay_caveats {

namespace sj = models::strategy_json;

std::vector<std::string> unfollowed_settings(const sj::StrategySpec& spec, ReplayEngine engine) {
  std::vector<std::string> out;
  if (spec.entry.execution != sj::ExecutionKind::Intrabar) {
    out.push_back("entry.execution=" +
                  std::string(platform::json::enum_text(spec.entry.execution)));
  }
  // Checked for R2 alone, where no value or a value of 1 passes; 3 yields the item
  // entry.expiry_bars=3.
  if (engine == ReplayEngine::R2 && spec.entry.expiry_bars && *spec.entry.expiry_bars != 1) {
    out.push_back("entry.expiry_bars=" + std::to_string(*spec.entry.expiry_bars));
  }
  if (spec.split && spec.split->num_units > 1) {
    out.push_back("split.num_units=" + std::to_string(spec.split->num_units));
  }
  if (spec.filters) {
    const sj::Filters& f = *spec.filters;
    // candle_filters counts by being present, groups only when it holds an entry.
    if (f.candle_filters) out.emplace_back("filters.candle_filters");
    if (f.groups && !f.groups->empty()) out.emplace_back("filters.groups");
  }
  return out;
}

std::optional<std::string> unfollowed_settings_caveat(const sj::StrategySpec& spec,
                                                      ReplayEngine engine) {
  const std::vector<std::string> names = unfollowed_settings(spec, engine);
  if (names.empty()) return std::nullopt;
  std::string line = engine == ReplayEngine::R2 ? "[caveat] engine=r2 は次の設定に従いません("
                                                : "[caveat] engine=r4 は次の設定に従いません(";
  line += "未設定として再生): ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) line += ", ";
    line += names[i];
  }
  return line;
}

}  // namespace zu225_vavivavu::r2::replay_caveats
