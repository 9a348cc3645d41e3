/*
 * Decides, for the open position, which of its units exit on a closed minute or parent bar, at
 * what price and for what reason. Work is split in two: a prepare step reads the state without
 * changing it and does what can fail (price conversion, band length checks, restoring each open
 * unit's checker), and an evaluate step then writes to the state and cannot return an error.
 * Evaluation weighs session exits, checker results, reverse signals and time expiry per unit,
 * records the winner on the unit and as an event, and clears the position once no unit is open. A
 * prepared result belongs to the state it was made from and should be evaluated before that state
 * moves on.
 */
#include "zu225_vavivavu/replay/exit_eval.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>
#include <utility>

#include "zu225_vavivavu/engine/intrabar.hpp"
#include "zu225_vavivavu/models/backtest/session_exit.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/replay/reverse_schedule.hpp"
#include "zu225_vavivavu/replay/snapshot_bridge.hpp"

namespace zu225_vavivavu::replay::exit_eval {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;
namespace ec = engine::exit_checker;
namespace rs = reverse_schedule;
using engine::intrabar::SessionBoundaries;
using engine::intrabar::SessionEnd;
using r2::types::R2Direction;
using runtime::error::BarBuildFailed;
using runtime::error::ConfigInvalid;
using runtime::error::SnapshotRestoreFailed;
using runtime::position::UnitExit;
using runtime::position::UnitState;

namespace {

ct::DateTime jst_of(const OhlcBar& bar) {
  return ct::jst_from_unix_seconds(ct::to_unix_seconds(bar.datetime));
}

models::backtest::SessionExitRule session_rule_of(const TradeExitParams& p) {
  // The fields are matched by position, so their order here has to follow the order of the rule's
  // input struct.
  return models::backtest::session_exit_rule_of(
      {p.session_exit_day, p.session_exit_night, p.session_exit_conditional,
       p.session_exit_judge_timing, p.session_exit_condition_type, p.session_exit_condition_value1,
       p.session_exit_condition_value2, p.session_exit_execution});
}

/// Whether the session exit is due at `end`, judged on `close_before` with
/// "1bar_before" and on the end's price otherwise.
bool session_exit_due(const models::backtest::SessionExitRule& rule, const SessionEnd& end,
                      const ActivePosition& pos, std::optional<double> close_before) {
  return models::backtest::session_end_verdict(rule, end.is_day, pos.direction == R2Direction::Long,
                                               pos.entry_price, end.price, close_before) ==
         models::backtest::SessionEndVerdict::Due;
}

/// An exit as the choosing steps see it.
struct Candidate {
  std::string reason;
  double price = 0.0;
  // Holds a minute, except when from_1s is set; then it already carries seconds, and the evaluate
  // step stores it without widening.
  int64_t datetime_i = 0;
  // Empty means the exit belongs to the parent being evaluated; only the parent-bar session exit
  // fills it in.
  std::optional<uint64_t> exit_bar_index{};
  bool target_reached = false;
  bool from_1s = false;
};

Candidate from_checker(const ec::ExitResult& r) {
  return Candidate{r.reason, r.price, r.datetime_i, std::nullopt, r.target_reached, r.from_1s};
}

Candidate from_session(const SessionEnd& at, std::string reason,
                       std::optional<uint64_t> exit_bar_index = std::nullopt) {
  return Candidate{std::move(reason), at.price, at.datetime_i, exit_bar_index, false, false};
}

/// The position's reverse signal: the scheduled or first later signal of
/// the other direction at a parent after the entry's.
std::optional<std::pair<uint64_t, double>> reverse_of(const RuntimeState& state,
                                                      const ActivePosition& pos) {
  // A negative entry index is treated as parent 0, which also keeps the cast to unsigned from
  // wrapping.
  const uint64_t entry_parent = pos.entry_bar_index < 0 ? 0 : static_cast<uint64_t>(pos.entry_bar_index);
  const auto position_dir = static_cast<rs::SignalDirection>(pos.direction);
  if (state.prebuilt) {
    const std::vector<rs::EntrySignal>& signals = state.prebuilt->signals;
    for (size_t i = 0; i < signals.size(); ++i) {
      // The position is tied to its signal by bar index, and the first match settles the answer:
      // if the schedule gives no reverse for it, the band signals below are not tried.
      if (signals[i].signal_bar_index != pos.signal.bar_index) continue;
      const auto e = rs::effective_reverse_entry(signals, state.prebuilt->reverse_schedule, i,
                                                 entry_parent, position_dir);
      if (!e) return std::nullopt;
      return std::pair{e->bar_index, e->break_price};
    }
    return std::nullopt;
  }
  const runtime::state::HlBandState& hl = state.hl_band_state;
  for (size_t i = 0; i < hl.signals.size(); ++i) {
    if (hl.signals[i].bar_index != pos.signal.bar_index) continue;
    if (i < hl.next_opposite.size()) {
      const auto& next = hl.next_opposite[i];
      // The stored opposite counts only if it comes after the entry parent. With a signal at
      // parent 10, an entry at 12 and a stored opposite at 11, it is refused and the scan below
      // goes on to, say, an opposite signal at 15.
      if (next && next->direction != pos.direction && next->bar_index > entry_parent) {
        return std::pair{next->bar_index, next->break_price};
      }
    }
    for (size_t j = i + 1; j < hl.signals.size(); ++j) {
      if (hl.signals[j].direction != pos.direction && hl.signals[j].bar_index > entry_parent) {
        return std::pair{hl.signals[j].bar_index, hl.signals[j].break_price};
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Rebuilds a working checker for each open unit from its stored snapshot, in the order of the
// position's units. One failed restore fails the whole call, so evaluation does not start with
// part of the units.
std::expected<std::vector<RestoredUnit>, RuntimeError> restore_units(const RuntimeState& state,
                                                                     const ActivePosition& pos) {
  std::vector<RestoredUnit> out;
  out.reserve(pos.units.size());
  const bool is_long = pos.direction == R2Direction::Long;
  for (const UnitState& u : pos.units) {
    if (!u.is_open()) continue;
    RestoredUnit r;
    r.unit_index = u.unit_index;
    r.params = snapshot_bridge::trade_exit_params_from_snapshot(u.params);
    // A unit without session exits keeps the rule that exits at no end,
    // and reads no text.
    if (r.params.session_exit_day || r.params.session_exit_night) {
      r.session_exit = session_rule_of(r.params);
    }
    auto checker = ExitChecker::restore_from_snapshot(u.checker, r.params);
    if (!checker) return std::unexpected(SnapshotRestoreFailed{checker.error()});
    r.checker = std::move(*checker);
    // The band is fixed here from the parents confirmed at preparation time, and each unit may use
    // its own length.
    r.exit_band = compute_exit_band_level_for_unit(state, u.params.exit_hl_band_length, is_long);
    out.push_back(std::move(r));
  }
  return out;
}

// Counts parents held, clamped to the range of uint32_t. An entry at 10 seen from 12 gives 2, an
// entry at -1 seen from 3 gives 4, and a current parent at or before the entry gives 0.
uint32_t bars_between(uint64_t current, int64_t entry) {
  const int64_t held = static_cast<int64_t>(current) - entry;
  if (held <= 0) return 0;
  return held > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(held);
}

/// The parent-bar session exit of a unit at parent c.
std::optional<Candidate> parent_session_exit(const RuntimeState& state, const ActivePosition& pos,
                                             const models::backtest::SessionExitRule& rule,
                                             uint64_t c) {
  if (!rule.any()) return std::nullopt;
  if (!state.prebuilt || !state.prebuilt->session_boundaries_helper) return std::nullopt;
  const prebuilt::V2PrebuiltData& pre = *state.prebuilt;
  const SessionBoundaries& sessions = *pre.session_boundaries_helper;
  const std::vector<int64_t>& times = pre.parent_datetimes_i;
  if (c >= times.size() || c >= pre.parent_closes.size()) return std::nullopt;
  const bool day = rule.day;
  const bool night = rule.night;
  const bool at_entry = pos.entry_bar_index >= 0 && static_cast<uint64_t>(pos.entry_bar_index) == c;
  // In the entry parent the search starts at the entry minute, not at the parent's start. With a
  // parent from 10:00 and an entry at 10:07, a session end at 10:05 is not taken as an exit for a
  // position that did not exist yet.
  const int64_t s =
      at_entry ? platform::packed_time::minute_of_i14(pos.entry_datetime_i14) : times[c];
  const bool has_next = c + 1 < times.size();

  const SessionEnd* end = nullptr;
  uint64_t exit_index = c;
  if (rule.conditional && rule.timing == models::backtest::JudgeTiming::OneBarBefore) {
    // This timing decides one parent ahead, so the last parent has nothing to decide about.
    if (!has_next) return std::nullopt;
    const int64_t n = times[c + 1];
    const int64_t m = c + 2 < times.size() ? times[c + 2] : n;
    // At parent 7 the search covers the span from the start of parent 8 to the start of parent 9,
    // judges the end found on the close of parent 7, and books the exit at parent 8. If parent 8
    // is the last one, the span shrinks to its start time alone.
    end = sessions.find_in_range(n, m, day, night);
    if (end == nullptr || !session_exit_due(rule, *end, pos, pre.parent_closes[c])) {
      return std::nullopt;
    }
    exit_index = c + 1;
  } else {
    // For the last parent there is no next start, so the range shrinks to the single time s.
    const int64_t n = has_next ? times[c + 1] : s;
    end = sessions.find_in_range(s, n, day, night);
    // Passing no earlier close makes the verdict use the price of the end itself.
    if (end == nullptr || !session_exit_due(rule, *end, pos, std::nullopt)) return std::nullopt;
  }
  if (rule.conditional &&
      rule.execution == models::backtest::SessionExitExecution::NextSessionOpen) {
    // The fill moves to the next start of either session, and the exit is booked at the first
    // parent at or after that start. If there is no such start or no such parent, control falls
    // through to an exit at the session end itself. The reason names the session that ended, so a
    // day end filled at the following night open is still next_open_day.
    if (const SessionEnd* start = sessions.find_next_start_after(end->datetime_i, true, true)) {
      for (uint64_t i = exit_index; i < times.size(); ++i) {
        if (times[i] >= start->datetime_i) {
          return from_session(*start, end->is_day ? "next_open_day" : "next_open_night", i);
        }
      }
    }
  }
  return from_session(*end, end->is_day ? "session_end_day" : "session_end_night", exit_index);
}

/// Step 1 of a unit at minute grain: a session exit, a pending one set (the
/// unit waits and its checker is not run), or nothing.
struct MinuteSession {
  std::optional<Candidate> exit{};
  bool deferred = false;
};

// Besides returning a result, this writes to the unit: a deferred exit goes to
// pending_session_exit and an end judged without exit to skipped_session_exit_i. Later minutes
// depend on both.
MinuteSession minute_session_exit(const RuntimeState& state, const ActivePosition& pos,
                                  UnitState& unit, const models::backtest::SessionExitRule& rule,
                                  const ExitBar1m& bar, uint64_t parent_index) {
  MinuteSession out;
  if (!rule.any()) return out;
  if (!state.prebuilt || !state.prebuilt->session_boundaries_helper) return out;
  const prebuilt::V2PrebuiltData& pre = *state.prebuilt;
  const SessionBoundaries& sessions = *pre.session_boundaries_helper;

  if (unit.pending_session_exit) {
    const auto [was_day, end_i] = *unit.pending_session_exit;
    const SessionEnd* start = sessions.find_next_start_after(end_i, true, true);
    // The fill takes the start's own price and time, even when the first bar to reach it is later.
    // Until a bar reaches the start this returns nothing with deferred unset, so the caller still
    // runs the unit's checker on those minutes.
    if (start != nullptr && start->datetime_i <= bar.datetime_i) {
      out.exit = from_session(*start, was_day ? "next_open_day" : "next_open_night");
    }
    return out;
  }
  // An end judged without exit is never judged again, and neither is an
  // earlier one: the search starts after it.
  const int64_t entry_i12 = platform::packed_time::minute_of_i14(pos.entry_datetime_i14);
  // Zero stands for no skipped end. The added one moves the search past the end already turned
  // down, while max keeps it from reaching back before the entry.
  const int64_t from =
      unit.skipped_session_exit_i != 0 ? std::max(entry_i12, unit.skipped_session_exit_i + 1) : entry_i12;
  const SessionEnd* end =
      sessions.find_in_range(from, bar.datetime_i, rule.day, rule.night);
  if (end == nullptr) return out;
  std::optional<double> close_before;
  // The previous parent's close is used only if the position was already open in that parent. With
  // an entry in parent 6 and the current parent 7 it is the close of 6; with an entry in 7 it
  // stays empty and the end's price is judged instead. The comparison also ensures parent_index is
  // at least 1, so the subtraction cannot wrap.
  if (rule.conditional && rule.timing == models::backtest::JudgeTiming::OneBarBefore &&
      pos.entry_bar_index >= 0 && static_cast<uint64_t>(pos.entry_bar_index) < parent_index &&
      parent_index - 1 < pre.parent_closes.size()) {
    close_before = pre.parent_closes[parent_index - 1];
  }
  if (!session_exit_due(rule, *end, pos, close_before)) {
    unit.skipped_session_exit_i = end->datetime_i;
    return out;
  }
  if (rule.execution == models::backtest::SessionExitExecution::NextSessionOpen) {
    // Only the ended session and its time are kept; the start to fill at is looked up again on a
    // later minute.
    unit.pending_session_exit = std::pair{end->is_day, end->datetime_i};
    out.deferred = true;
    return out;
  }
  out.exit = from_session(*end, end->is_day ? "session_end_day" : "session_end_night");
  return out;
}

// Fills a reverse at its level, or at the open when the bar already opened at or beyond it. For a
// long with level 100, an open of 99 fills at 99, an open of 103 with a low of 98 fills at 100,
// and a low of 101 gives no exit. A short mirrors this with the high.
std::optional<Candidate> reverse_exit(bool is_long, double reverse, const ExitBar1m& bar) {
  std::optional<double> price;
  if (is_long) {
    if (reverse >= bar.open) {
      price = bar.open;
    } else if (reverse >= bar.low) {
      price = reverse;
    }
  } else {
    if (reverse <= bar.open) {
      price = bar.open;
    } else if (reverse <= bar.high) {
      price = reverse;
    }
  }
  if (!price) return std::nullopt;
  return Candidate{"reverse_signal", *price, bar.datetime_i, std::nullopt, false, false};
}

bool exit_on_open_of(const Candidate& c, double open) {
  if (c.reason == "next_open_day" || c.reason == "next_open_night" || c.reason == "time_of_day") {
    return true;
  }
  if (c.reason == "data_end" || c.reason == "immediate_stop" || c.reason == "session_end_day" ||
      c.reason == "session_end_night") {
    return false;
  }
  // The remaining reasons are told apart by price alone. Exact equality works for a reverse filled
  // at the open, because reverse_exit copies bar.open unchanged.
  return c.price == open;
}

}  // namespace

// Maps an exit reason to its fill label, which the evaluate step attaches in parent mode only. An
// unlisted reason gives nothing and leaves the event's label unset, so a new reason needs an entry
// here.
std::optional<std::string_view> parent_exit_fill_kind(std::string_view reason) {
  if (reason == "target" || reason == "stop_loss" || reason == "signal_bar_stop" ||
      reason == "hlband_reverse" || reason == "reverse_signal") {
    return "bar_level_exit";
  }
  if (reason == "trailing") return "trailing_bar_level";
  if (reason == "time_expire" || reason == "data_end") return "bar_close";
  if (reason == "time_of_day") return "time_of_day_open";
  if (reason == "immediate_stop") return "immediate_stop";
  if (reason == "session_end_day" || reason == "session_end_night") return "session_close";
  if (reason == "next_open_day" || reason == "next_open_night") return "session_next_open";
  return std::nullopt;
}

RuntimeError price_conversion_error(std::string_view field, const OhlcBar& bar) {
  std::string value = "<unknown>";
  if (field == "open") value = dec::to_string(bar.open);
  if (field == "high") value = dec::to_string(bar.high);
  if (field == "low") value = dec::to_string(bar.low);
  if (field == "close") value = dec::to_string(bar.close);
  const ct::DateTime jst = jst_of(bar);
  // Room for a colon, two digits and the terminator; the remainder by 100 keeps the number to two
  // digits.
  char seconds[4];
  std::snprintf(seconds, sizeof seconds, ":%02u", jst.second % 100);
  return BarBuildFailed{"ohlc_bar_to_exit_bar_1m",
                        "Decimal " + std::string(field) + " = " + value +
                            " cannot be converted to f64 (datetime_jst=" +
                            ct::format_date_time_minute(jst) + seconds + ")"};
}

// Prices are converted in the order open, high, low, close, and the first that has no double value
// is the one named in the error. No partly filled bar is returned.
std::expected<ExitBar1m, RuntimeError> ohlc_bar_to_exit_bar_1m(const OhlcBar& bar) {
  ExitBar1m out;
  for (const auto& [d, field, into] :
       {std::tuple{&bar.open, "open", &out.open}, std::tuple{&bar.high, "high", &out.high},
        std::tuple{&bar.low, "low", &out.low}, std::tuple{&bar.close, "close", &out.close}}) {
    const std::optional<double> v = dec::to_double(*d);
    if (!v) return std::unexpected(price_conversion_error(field, bar));
    *into = *v;
  }
  const ct::DateTime jst = jst_of(bar);
  out.datetime = ct::format_minute_label(jst);
  out.datetime_i = platform::packed_time::i12_of_jst(jst);
  // Minutes since midnight in Japan time: 09:15 gives 9 * 60 + 15 = 555. The highest value is
  // 1439, which fits the 16 bits.
  out.minute_of_day = static_cast<uint16_t>(jst.hour * 60 + jst.minute);
  return out;
}

// Gives the lowest low of the last parents for a long and the highest high for a short. With
// length 3 and lows 101, 99, 100, 102 the window is the last three and the level is 99. A missing
// or zero length, or fewer confirmed parents than the length, gives no level.
std::optional<double> compute_exit_band_level_for_unit(const RuntimeState& state,
                                                       std::optional<uint32_t> length,
                                                       bool is_long) {
  if (!length || *length == 0) return std::nullopt;
  const auto& ring = state.confirmed_parents.bars;
  if (ring.size() < *length) return std::nullopt;
  // The band of the last N parents at its last bar: the window's extreme,
  // as the batch band computes it, without building the whole series.
  double level = is_long ? INFINITY : -INFINITY;
  for (size_t i = ring.size() - *length; i < ring.size(); ++i) {
    const double v = dec::to_f64_or_zero(is_long ? ring[i].low : ring[i].high);
    level = is_long ? std::min(level, v) : std::max(level, v);
  }
  return level;
}

// A band longer than the ring buffer could never fill its window and would just yield no level, so
// it is reported as a configuration error here. A length equal to the capacity passes.
std::expected<void, RuntimeError> validate_exit_hl_band_length_for_active(
    uint64_t capacity, const ActivePosition& position) {
  auto check = [&](const std::optional<uint32_t>& length) -> std::expected<void, RuntimeError> {
    if (!length) return {};
    if (*length == 0) return std::unexpected(ConfigInvalid{"exit.exit_hl_band_length", "must be > 0"});
    if (*length > capacity) {
      return std::unexpected(ConfigInvalid{
          "exit.exit_hl_band_length", std::to_string(*length) +
                                          " exceeds confirmed_parent ring buffer capacity " +
                                          std::to_string(capacity)});
    }
    return {};
  };
  // The position's own length is checked first, then that of each unit, closed ones included; the
  // first bad one is returned.
  if (auto ok = check(position.params.exit_hl_band_length); !ok) return ok;
  for (const UnitState& u : position.units) {
    if (auto ok = check(u.params.exit_hl_band_length); !ok) return ok;
  }
  return {};
}

// Gathers what evaluation needs without touching the state. An empty result, as opposed to an
// error, means there is nothing to evaluate: no position is open, or the strategy works on parents
// and none was confirmed with this minute.
std::expected<std::optional<MinuteExitPreflight>, RuntimeError> prepare_exit_for_minute(
    const RuntimeState& state, const OhlcBar& minute, uint64_t parent_index,
    std::span<const Bar1s> seconds, const std::optional<OhlcBar>& confirmed_parent) {
  if (!state.active_position) return std::nullopt;
  const ActivePosition& pos = *state.active_position;
  const bool parent_mode = !state.strategy.intrabar_precision;
  if (parent_mode && !confirmed_parent) return std::nullopt;
  // In parent mode the count of closed parents serves as the index, so a count of 5 stands for the
  // zero-based index 5.
  const uint64_t current = parent_mode ? state.hl_band_state.parents_closed : parent_index;

  MinuteExitPreflight pre;
  pre.parent_mode = parent_mode;
  pre.current_parent_index = current;
  pre.peeked_parent = confirmed_parent;
  auto bar = ohlc_bar_to_exit_bar_1m(parent_mode ? *confirmed_parent : minute);
  if (!bar) return std::unexpected(bar.error());
  pre.bar = *bar;
  pre.is_entry_minute =
      pre.bar.datetime_i == platform::packed_time::minute_of_i14(pos.entry_datetime_i14);

  if (state.strategy.entry.use_reverse_signal) {
    // A reverse may be known ahead of its time from the prebuilt signals, so it counts only once
    // its parent is reached: a reverse at parent 15 does nothing at parent 14.
    if (const auto reverse = reverse_of(state, pos); reverse && reverse->first <= current) {
      pre.reverse_hit = true;
      pre.reverse_price = reverse->second;
    }
  }
  if (!parent_mode && !seconds.empty()) {
    if (pre.is_entry_minute) {
      for (size_t i = 0; i < seconds.size(); ++i) {
        // Only an exact match with the entry's time sets the index; if no second matches, it stays
        // unset.
        if (seconds[i].datetime_i == pos.entry_datetime_i14) {
          pre.entry_second_index = i;
          break;
        }
      }
    }
    // Seconds that do not form a source leave the decision on the minute.
    pre.seconds_1s = engine::bars_1s::decoded_minute_seconds(seconds, pre.bar.datetime_i);
  }
  pre.bars_held = bars_between(current, pos.entry_bar_index);
  // Lengths are checked before the units are restored, since restoring computes each unit's band
  // from them.
  if (auto ok = validate_exit_hl_band_length_for_active(kConfirmedParentCapacity, pos); !ok) {
    return std::unexpected(ok.error());
  }
  auto units = restore_units(state, pos);
  if (!units) return std::unexpected(units.error());
  pre.units = std::move(*units);
  return std::optional<MinuteExitPreflight>(std::move(pre));
}

// Prepares the check of the parent in which the position was entered. Reverse signal, seconds and
// held count are left at their defaults, and the entry_parent flag makes evaluation use the
// checker's entry-parent kind.
std::expected<std::optional<MinuteExitPreflight>, RuntimeError> prepare_exit_for_entry_parent(
    const RuntimeState& state, const OhlcBar& parent) {
  if (!state.active_position) return std::nullopt;
  const ActivePosition& pos = *state.active_position;
  MinuteExitPreflight pre;
  pre.parent_mode = true;
  pre.entry_parent = true;
  pre.current_parent_index = pos.entry_bar_index < 0 ? 0 : static_cast<uint64_t>(pos.entry_bar_index);
  auto bar = ohlc_bar_to_exit_bar_1m(parent);
  if (!bar) return std::unexpected(bar.error());
  pre.bar = *bar;
  if (auto ok = validate_exit_hl_band_length_for_active(kConfirmedParentCapacity, pos); !ok) {
    return std::unexpected(ok.error());
  }
  auto units = restore_units(state, pos);
  if (!units) return std::unexpected(units.error());
  pre.units = std::move(*units);
  return std::optional<MinuteExitPreflight>(std::move(pre));
}

std::vector<ExitEvent> evaluate_exit_for_minute_prepared(RuntimeState& state,
                                                         MinuteExitPreflight pre,
                                                         uint64_t parent_index) {
  std::vector<ExitEvent> events;
  if (!state.active_position) return events;
  ActivePosition& pos = *state.active_position;
  const bool is_long = pos.direction == R2Direction::Long;
  const ec::ExitCheckBar check_bar{pre.bar.datetime.view(), pre.bar.open,       pre.bar.high,
                                   pre.bar.low,             pre.bar.close,      pre.bar.datetime_i,
                                   pre.bar.minute_of_day};
  // The entry-parent flag is tested first and wins over the entry-minute one.
  const ec::ExitCheckKind kind = pre.entry_parent      ? ec::ExitCheckKind::EntryParent
                                 : pre.is_entry_minute ? ec::ExitCheckKind::EntryMinute
                                                       : ec::ExitCheckKind::Regular;
  const std::optional<double> reverse_level =
      pre.reverse_hit ? std::optional<double>(pre.reverse_price) : std::nullopt;

  for (RestoredUnit& ru : pre.units) {
    // Units are matched by unit_index, not by position, because the prepared list leaves out
    // closed units. One that has closed since preparation is skipped.
    auto it = std::find_if(pos.units.begin(), pos.units.end(),
                           [&](const UnitState& u) { return u.unit_index == ru.unit_index; });
    if (it == pos.units.end() || !it->is_open()) continue;
    UnitState& unit = *it;

    std::optional<Candidate> session;
    if (!pre.parent_mode) {
      MinuteSession s = minute_session_exit(state, pos, unit, ru.session_exit, pre.bar, parent_index);
      // Leaving here skips the checker, so its stored snapshot stays as it was for this minute.
      if (s.deferred) continue;
      session = std::move(s.exit);
    }
    const std::optional<ec::ExitResult> checked = ru.checker.check_1m_with_kind(
        check_bar,
        {is_long, pos.entry_price, parent_index, ru.exit_band, reverse_level, kind,
         pre.entry_second_index, false},
        ru.params, pre.seconds_1s);
    // The snapshot is stored even when the checker finds no exit, because what it learned from
    // this bar has to carry over to the next one. It also runs when a session exit has already
    // been found.
    unit.checker = ru.checker.capture_snapshot();

    std::optional<Candidate> reverse;
    // The entry's own bar can hold prices from before the entry, so its open and range are not
    // used for a reverse fill. The checker still receives the reverse level and the kind of bar.
    if (pre.reverse_hit && !pre.is_entry_minute && !pre.entry_parent) {
      reverse = reverse_exit(is_long, pre.reverse_price, pre.bar);
    }

    std::optional<Candidate> chosen;
    if (session) {
      chosen = std::move(session);
    } else if (checked && reverse) {
      // At minute grain the exit nearer to the entry price wins unless the checker has precedence
      // by reason or by seconds. With an entry at 100, a checker exit at 97 and a reverse at 98,
      // the distances are 3 and 2 and the reverse is chosen; equal distances also go to the
      // reverse.
      const bool checker_wins =
          pre.parent_mode || checked->reason == "target" || checked->reason == "time_of_day" ||
          checked->from_1s ||
          std::abs(checked->price - pos.entry_price) < std::abs(reverse->price - pos.entry_price);
      chosen = checker_wins ? from_checker(*checked) : std::move(*reverse);
    } else if (checked) {
      chosen = from_checker(*checked);
    } else if (reverse) {
      chosen = std::move(reverse);
    } else if (pre.parent_mode) {
      // In parent mode a session exit comes last among these and is looked for only if neither the
      // checker nor a reverse gave an exit. At minute grain it comes first.
      chosen = parent_session_exit(state, pos, ru.session_exit, pre.current_parent_index);
    }
    // Time expiry applies only when nothing else was chosen, and fills at the close. With a limit
    // of 5 and an entry at parent 10 it takes effect from parent 15. A limit of 0 still waits
    // until one parent has been held.
    if (!chosen && pre.bars_held != 0 && ru.params.time_expire_bars &&
        pre.bars_held >= *ru.params.time_expire_bars) {
      chosen = Candidate{"time_expire", pre.bar.close, pre.bar.datetime_i, std::nullopt, false, false};
    }
    if (!chosen) continue;

    ExitEvent e;
    e.exit_reason = chosen->reason;
    e.trade_id = pos.trade_id;
    e.strategy_id = pos.strategy_id;
    if (pre.parent_mode) {
      if (const auto kind_text = parent_exit_fill_kind(chosen->reason)) {
        e.exit_fill_kind = std::string(*kind_text);
      }
    }
    e.unit_index = unit.unit_index;
    e.exit_price = chosen->price;
    e.exit_datetime = chosen->datetime_i;
    e.entry_price = pos.entry_price;
    e.entry_datetime_i = pos.entry_datetime_i14;
    e.mfe = pos.mfe;
    e.mae = pos.mae;
    e.bars_held = pre.bars_held;
    // Profit is a price difference per unit, positive when the move favours the position: a short
    // from 100 closed at 97 gives 3.
    e.profit = is_long ? chosen->price - pos.entry_price : pos.entry_price - chosen->price;
    e.range = pos.mfe;
    // A session exit in parent mode can name a later parent than the one evaluated; other exits
    // use parent_index.
    e.exit_bar_index = chosen->exit_bar_index.value_or(parent_index);
    e.target_reached = chosen->target_reached;
    e.from_1s = chosen->from_1s;
    e.direction = pos.direction;
    e.exit_on_open = exit_on_open_of(*chosen, pre.bar.open);
    // Only exits decided on a second carry its seconds.
    unit.exit =
        UnitExit{chosen->reason, chosen->price,
                 chosen->from_1s ? chosen->datetime_i
                                 : platform::packed_time::i14_of_minute(chosen->datetime_i)};
    events.push_back(std::move(e));
  }
  // The position is cleared only after the loop, since pos and unit refer into it and would dangle
  // if it were reset earlier.
  if (std::all_of(pos.units.begin(), pos.units.end(),
                  [](const UnitState& u) { return !u.is_open(); })) {
    state.active_position.reset();
  }
  return events;
}

// Runs both steps in one call. An error comes from the prepare step, which takes the state as
// const, so a failed call leaves the state unchanged. Nothing to evaluate gives an empty list, not
// an error.
std::expected<std::vector<ExitEvent>, RuntimeError> evaluate_exit_for_minute(
    RuntimeState& state, const OhlcBar& minute, uint64_t parent_index,
    std::span<const Bar1s> seconds, const std::optional<OhlcBar>& confirmed_parent) {
  auto pre = prepare_exit_for_minute(state, minute, parent_index, seconds, confirmed_parent);
  if (!pre) return std::unexpected(pre.error());
  if (!*pre) return std::vector<ExitEvent>{};
  return evaluate_exit_for_minute_prepared(state, std::move(**pre), parent_index);
}

}  // namespace zu225_vavivavu::replay::exit_eval
