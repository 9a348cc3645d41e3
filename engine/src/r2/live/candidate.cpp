/*
 * Decides whether an open position has to be closed and whether a new entry may be taken, through
 * functions that keep no state and send no orders. The exit evaluators look only at the position's
 * first unit, found by open_first_unit, and hit_of builds their result from the position, the unit
 * and the caller's stamp. Session ends are split by the conditional flag between two evaluators,
 * and an exit put off to the next session is priced later by evaluate_next_open_hit. Changed
 * checker state comes back as a snapshot, which the caller has to store before the next bar.
 */
#include "zu225_vavivavu/r2/live/candidate.hpp"

#include <cmath>
#include <limits>

#include "zu225_vavivavu/models/backtest/session_exit.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/r2/checks/same_parent_reentry_check.hpp"
#include "zu225_vavivavu/r2/exit_eval.hpp"

namespace zu225_vavivavu::r2::live::candidate {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace sj = models::strategy_json;
using models::backtest::SessionEndVerdict;
using runtime::position::UnitState;

namespace {

/// The first unit while it is open.
const UnitState* open_first_unit(const std::optional<ActivePosition>& position) {
  // A position without units is treated like no position. The returned pointer leads into the
  // position's own units, so it holds only until they are changed or the position is replaced.
  if (!position || position->units.empty()) return nullptr;
  const UnitState& u = position->units.front();
  return u.is_open() ? &u : nullptr;
}

// Identity comes from two places: trade, unit, entry price and direction from the position, and
// the correlation and strategy fields from the stamp. The stamp may be blank if the caller fills
// those fields in afterwards.
ExitHit hit_of(const ActivePosition& p, const UnitState& u, const HitStamp& stamp,
               std::string reason, double price, int64_t time, bool on_open, bool target) {
  ExitHit h;
  h.exit_reason = std::move(reason);
  h.position_trade_id = p.trade_id;
  h.correlation_id = stamp.correlation_id;
  h.strategy_id = stamp.strategy_id;
  h.unit_index = u.unit_index;
  h.entry_price = p.entry_price;
  h.exit_price = price;
  h.exit_datetime_i14 = time;
  h.strategy_revision = stamp.strategy_revision;
  h.direction = p.direction;
  h.exit_on_open = on_open;
  h.target_reached = target;
  return h;
}

std::string session_end_reason(bool is_day) {
  return is_day ? "session_end_day" : "session_end_night";
}

// Both session end evaluators go through this copy, so they judge by the same settings. A new
// setting has to be added here too, or the verdict will not see it.
models::backtest::SessionExitRule session_exit_rule(const sj::SessionExit& s) {
  models::backtest::SessionExitRule r;
  r.day = s.day;
  r.night = s.night;
  r.conditional = s.conditional;
  r.timing = s.judge_timing;
  r.condition = s.condition_type;
  r.value1 = s.condition_value1;
  r.value2 = s.condition_value2;
  r.execution = s.execution;
  return r;
}

}  // namespace

// The place in the table is the family number: 0 gives hlband_breakout, 6 gives pb_pullback, and 7
// or more gives an empty view. Reordering the names would change what existing numbers mean.
std::string_view entry_family_text(uint8_t family) {
  static constexpr std::string_view names[] = {
      "hlband_breakout", "peakbottom_breakout", "ir_breakout", "candle_break",
      "hlband_pullback", "ir_pullback",         "pb_pullback"};
  return family < std::size(names) ? names[family] : std::string_view{};
}

// These reasons count at any time. The reason hlband_reverse is left out because evaluate_exit_hit
// takes it only when a band level was given.
bool is_second_exit_reason(std::string_view r) {
  return r == "target" || r == "trailing" || r == "stop_loss" || r == "time_of_day" ||
         r == "signal_bar_stop";
}

// A time that cannot be converted leaves datetime at its default instead of failing, so the caller
// gets a bar in either case.
OhlcBar bar1s_to_ohlc(const Bar1s& bar) {
  OhlcBar out;
  if (auto utc = platform::packed_time::utc_of_i14(bar.datetime_i)) out.datetime = *utc;
  out.open = dec::from_double_or_zero(bar.open);
  out.high = dec::from_double_or_zero(bar.high);
  out.low = dec::from_double_or_zero(bar.low);
  out.close = dec::from_double_or_zero(bar.close);
  out.volume = 0;
  return out;
}

// The two halves of the result are independent. An exit whose reason is not accepted gives no hit,
// yet the snapshot is still returned, so the checker's progress is not lost.
std::pair<std::optional<ExitHit>, std::optional<ExitCheckerSnapshot>> evaluate_exit_hit(
    const std::optional<ActivePosition>& position, const Bar1s& bar, const HitStamp& stamp,
    const std::optional<double>& exit_band) {
  if (!position) return {};
  // The entry second itself is skipped, along with anything before it: for an entry at time T, a
  // bar stamped T gives nothing and the next later bar is the first one checked. Without an entry
  // time no bar is skipped.
  if (position->entry_datetime_i14_1s && bar.datetime_i <= *position->entry_datetime_i14_1s) {
    return {};
  }
  const UnitState* u = open_first_unit(position);
  if (!u) return {};
  const ActivePosition& p = *position;
  // A negative index would wrap to a huge number in the unsigned cast, so -1 becomes 0 here.
  const uint64_t bar_index = p.entry_bar_index < 0 ? 0 : static_cast<uint64_t>(p.entry_bar_index);
  auto checked = exit_eval::run_exit_checker_for_bar(u->checker, u->params, bar1s_to_ohlc(bar),
                                                     {.is_long = p.direction == R2Direction::Long,
                                                      .entry_price = p.entry_price,
                                                      .exit_band = exit_band,
                                                      .bar_index = bar_index,
                                                      .unit_index = u->unit_index});
  if (!checked) return {};
  std::optional<ExitHit> hit;
  if (checked->exit) {
    const types::R2ExitEvent& e = *checked->exit;
    const std::string& r = e.exit_reason;
    if (is_second_exit_reason(r) || (exit_band && r == "hlband_reverse")) {
      // When the event leaves target_reached unset, it is taken as true only for the reason
      // "target".
      hit = hit_of(p, *u, stamp, r, e.intent_exit_price, bar.datetime_i, e.exit_on_open,
                   e.target_reached.value_or(r == "target"));
    }
  }
  return {std::move(hit), std::move(checked->snapshot)};
}

// The reason names the session that ended, not the one now opening: an exit put off at the end of
// a day session reads next_open_day.
std::optional<ExitHit> evaluate_next_open_hit(const std::optional<ActivePosition>& position,
                                              bool ended_day_session, int64_t not_before,
                                              int64_t open_time, double open_price,
                                              const HitStamp& stamp) {
  // The limit itself is allowed: with not_before at T, an open at T passes and an earlier one does
  // not.
  if (open_time < not_before) return std::nullopt;
  const UnitState* u = open_first_unit(position);
  if (!u) return std::nullopt;
  return hit_of(*position, *u, stamp, ended_day_session ? "next_open_day" : "next_open_night",
                open_price, open_time, true, false);
}

std::optional<ExitHit> evaluate_session_end_hit(const std::optional<ActivePosition>& position,
                                                const sj::StrategySpec& spec, int64_t end_time,
                                                double end_price, bool is_day,
                                                const HitStamp& stamp) {
  const sj::SessionExit& s = spec.exit.session_exit;
  // Conditional exits belong to evaluate_session_end_with_judge_hit, which in turn answers
  // NotApplicable for unconditional ones, so one session end cannot produce a hit from both.
  if (s.conditional) return std::nullopt;
  // An unconditional exit reads no position and no price to decide.
  if (models::backtest::session_end_verdict(session_exit_rule(s), is_day, true, 0.0, end_price,
                                            std::nullopt) != SessionEndVerdict::Due) {
    return std::nullopt;
  }
  const UnitState* u = open_first_unit(position);
  if (!u) return std::nullopt;
  return hit_of(*position, *u, stamp, session_end_reason(is_day), end_price, end_time, false,
                false);
}

SessionEndJudge evaluate_session_end_with_judge_hit(const std::optional<ActivePosition>& position,
                                                    const sj::StrategySpec& spec,
                                                    int64_t end_time, double end_price,
                                                    bool is_day, const HitStamp& stamp,
                                                    std::optional<double> judge_price) {
  const sj::SessionExit& s = spec.exit.session_exit;
  if (!s.conditional) return judge::NotApplicable{};
  const UnitState* u = open_first_unit(position);
  if (!u) return judge::NoExit{};
  const ActivePosition& p = *position;
  if (models::backtest::session_end_verdict(session_exit_rule(s), is_day,
                                            p.direction == R2Direction::Long, p.entry_price,
                                            end_price, judge_price) != SessionEndVerdict::Due) {
    // NoExit covers both a position without an open first unit and a rule that is not due, while
    // NotApplicable speaks of the strategy's setting alone.
    return judge::NoExit{};
  }
  // No price is carried, since the exit will take the next open. The session end time goes along
  // as the earliest time at which that open may count.
  if (s.execution == sj::SessionExitExecution::NextSessionOpen) {
    return judge::ExitAtNextSessionOpen{end_time, is_day};
  }
  return judge::ExitNow{
      hit_of(p, *u, stamp, session_end_reason(is_day), end_price, end_time, false, false)};
}

std::optional<ExitHit> evaluate_reverse_hit_on_parent_close(
    const std::optional<ActivePosition>& position, const ObservedSignal& signal,
    const OhlcBar& parent, int64_t parent_time, const HitStamp& stamp) {
  const UnitState* u = open_first_unit(position);
  if (!u || signal.signal.direction == position->direction) return std::nullopt;
  const auto open = dec::to_double(parent.open);
  const auto high = dec::to_double(parent.high);
  const auto low = dec::to_double(parent.low);
  if (!open || !high || !low) return std::nullopt;
  const double b = signal.signal.break_price;
  const bool is_long = position->direction == R2Direction::Long;
  // For a long, a break price at or above the open exits at the open; otherwise the low must come
  // down to it. With open 100 and low 95, a break price of 102 exits at 100, one of 97 exits at
  // 97, and one of 90 gives no exit. A short mirrors this with the high.
  const bool at_open = is_long ? b >= *open : *open >= b;
  const bool reached = is_long ? b >= *low : *high >= b;
  if (!at_open && !reached) return std::nullopt;
  return hit_of(*position, *u, stamp, "reverse_signal", at_open ? *open : b, parent_time, at_open,
                false);
}

std::optional<ExitHit> evaluate_time_expire_hit_on_parent_close(
    uint32_t bars_held, bool limit_present, uint32_t limit,
    const std::optional<ActivePosition>& position, const OhlcBar& parent, int64_t parent_time,
    const HitStamp& stamp) {
  const UnitState* u = open_first_unit(position);
  // With a limit of 3, two held bars give nothing and the third exits at the parent's close. Zero
  // held bars never expire, even with a limit of 0.
  if (!u || !limit_present || bars_held == 0 || bars_held < limit) return std::nullopt;
  const auto close = dec::to_double(parent.close);
  if (!close) return std::nullopt;
  return hit_of(*position, *u, stamp, "time_expire", *close, parent_time, false, false);
}

bool should_accept_entry_intent(R2Direction direction,
                                const std::optional<ReentryCandidate>& candidate,
                                uint8_t long_count, uint8_t short_count,
                                const std::optional<LastExitInfo>& last_exit) {
  const bool is_long = direction == R2Direction::Long;
  // One entry on a side blocks that side. With one long and no short counted, a further long is
  // refused here, while a short goes on to the reentry check and needs both a candidate and a
  // recorded exit.
  if ((is_long ? long_count : short_count) != 0) return false;
  if ((is_long ? short_count : long_count) == 0) return true;
  if (!candidate || !last_exit) return false;
  // Parent times stand in for parent indexes: both name the parent.
  namespace rc = checks::same_parent_reentry_check;
  rc::ReentryExitView exit;
  exit.exit_reason = last_exit->exit_reason;
  exit.exit_price = last_exit->exit_price;
  exit.exit_datetime_i14 = last_exit->datetime_i14;
  exit.parent_index = static_cast<uint64_t>(last_exit->current_parent_time);
  exit.direction = last_exit->direction;
  rc::ReentryEntryView entry;
  entry.entry_price = candidate->trigger_price;
  entry.entry_datetime_i14 = candidate->datetime_i14;
  entry.parent_index = static_cast<uint64_t>(candidate->current_parent_time);
  entry.entry_fill_kind = candidate->signal_kind;
  entry.direction = candidate->direction;
  return rc::rescue_passes(exit, entry);
}

}  // namespace zu225_vavivavu::r2::live::candidate
