/*
 * Simulates one position at a time for a strategy: entry signals open it, while second bars,
 * parent closes, session ends and opposite signals close it and append a finished trade to trades.
 * A tick runs the exit checker, whose snapshot travels inside the open position from one tick to
 * the next. The stop taken from the signal bar is filled in separately, once that bar's high and
 * low are given. The last tick's price and time are recorded even while flat, and finish closes a
 * remaining position with them.
 */
#include "zu225_vavivavu/r2/live/r4_position_engine.hpp"

#include <cmath>
#include <span>
#include <utility>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/r2/exit_eval.hpp"

namespace zu225_vavivavu::r2::live::r4_position_engine {

namespace ct = platform::civil_time;
namespace dec = platform::decimal;

// A time that does not convert becomes the Unix epoch instead of failing the tick. Volume is set
// to zero, so it must not be read as traded volume.
OhlcBar tick_to_bar(const Bar1s& tick) {
  OhlcBar bar;
  bar.datetime =
      ct::from_unix_seconds(engine::bars_1s::datetime_i14_to_utc_ts(tick.datetime_i).value_or(0));
  bar.open = dec::from_f64_shortest_or_zero(tick.open);
  bar.high = dec::from_f64_shortest_or_zero(tick.high);
  bar.low = dec::from_f64_shortest_or_zero(tick.low);
  bar.close = dec::from_f64_shortest_or_zero(tick.close);
  bar.volume = 0;
  return bar;
}

R4PositionEngine::R4PositionEngine(const models::strategy_json::StrategySpec& spec)
    : exit_params_(TradeExitParamsSnapshot::from_strategy_spec_for_unit(spec, 0)),
      reverse_allowed_(spec.entry.use_reverse_signal) {}

// The snapshot is made without the signal bar's range; signal_bar_stop_set stays false until
// finalize_signal_bar_stop supplies it. Calling this with a position still open would overwrite it
// without recording a trade, so the caller closes it first.
void R4PositionEngine::open(bool is_long, double entry_price, int64_t entry_datetime_i14,
                            uint64_t parent_index) {
  OpenPosition p;
  p.checker = runtime::position::init_checker_snapshot_for_entry(is_long, entry_price, exit_params_,
                                                                 std::nullopt, entry_datetime_i14);
  p.entry_price = entry_price;
  p.entry_datetime_i14 = entry_datetime_i14;
  p.entry_parent_index = parent_index;
  p.is_long = is_long;
  p.signal_bar_stop_set = false;
  position = std::move(p);
}

void R4PositionEngine::on_entry_signal(R2Direction direction, double price, int64_t datetime_i14,
                                       uint64_t parent_index) {
  on_entry_signal_with_filter(direction, price, datetime_i14, parent_index, true);
}

void R4PositionEngine::on_entry_signal_with_filter(R2Direction direction, double price,
                                                   int64_t datetime_i14, uint64_t parent_index,
                                                   bool open_allowed) {
  const bool is_long = direction == R2Direction::Long;
  if (position) {
    // A signal in the held direction is ignored, and so is an opposite one when reversing is off
    // or when it comes from the parent in which the position was entered. The last test keeps a
    // position from being turned by a signal within its own entry bar.
    if (position->is_long == is_long || !reverse_allowed_ ||
        parent_index == position->entry_parent_index) {
      return;
    }
    close("reverse_signal", price, datetime_i14, false);
  }
  // The filter result is looked at after the close, so a refused reverse signal still ends the old
  // position and leaves the engine flat.
  if (!open_allowed) return;
  open(is_long, price, datetime_i14, parent_index);
}

void R4PositionEngine::on_tick(const Bar1s& tick, uint64_t parent_index) {
  on_tick_with_reverse(tick, parent_index, std::nullopt);
}

void R4PositionEngine::on_tick_with_reverse(const Bar1s& tick, uint64_t parent_index,
                                            const std::optional<double>& reverse_level,
                                            bool opens_minute) {
  last_price = tick.close;
  last_datetime_i14 = tick.datetime_i;
  if (!position) return;
  const OhlcBar bar = tick_to_bar(tick);
  // With a reverse level the tick itself is handed over as one second of detail; without one the
  // checker gets an empty span. The span points at the caller's tick and must not be kept beyond
  // this call.
  const std::span<const Bar1s> detail =
      reverse_level ? std::span<const Bar1s>(&tick, 1) : std::span<const Bar1s>{};
  auto checked = exit_eval::run_exit_checker_for_bar(
      position->checker, exit_params_, bar,
      {.is_long = position->is_long,
       .entry_price = position->entry_price,
       .seconds = detail,
       .exit_band = exit_band_at(parent_index, position->is_long),
       .reverse_level = reverse_level,
       .bar_index = parent_index,
       .unit_index = 0});
  // The checker refuses only a state it could not have written itself; the
  // position then goes on unjudged rather than being closed on a guess.
  if (!checked) return;
  // Stored before the exit is looked at, so a tick without an exit leaves its progress for the
  // next tick to build on.
  position->checker = std::move(checked->snapshot);
  if (checked->exit) {
    types::R2ExitEvent& exit = *checked->exit;
    // The price is the same whichever exit wins, because reverse_takes_open requires the intended
    // price to equal the open. What changes is the recorded reason, and target_reached is then
    // false.
    if (opens_minute && reverse_level &&
        reverse_takes_open(exit, tick.open, position->is_long, *reverse_level)) {
      close("reverse_signal", tick.open, tick.datetime_i, false);
      return;
    }
    close(std::move(exit.exit_reason), exit.intent_exit_price, tick.datetime_i,
          exit.target_reached.value_or(false));
  }
}

bool R4PositionEngine::reverse_takes_open(const types::R2ExitEvent& exit, double open,
                                          bool is_long, double reverse_level) {
  // The backtest judges a minute that opens beyond its levels on the minute:
  // of the reverse signal and a stop or band exit at one price it takes the
  // reverse. The target, and an exit the minute's seconds decide, come first.
  const std::string_view reason = exit.exit_reason;
  const bool yields = reason == "stop_loss" || reason == "signal_bar_stop" ||
                      reason == "trailing" || reason == "hlband_reverse";
  // A long is reversed at or below the level, a short at or above it. With a level of 100, a long
  // whose tick opens at 99 qualifies, and the competing exit must then also be priced at 99 for
  // the reverse to win.
  const bool reverse_at_open = is_long ? open <= reverse_level : open >= reverse_level;
  return yields && reverse_at_open && exit.intent_exit_price == open;
}

// The band is read one parent back: parent 5 uses entry 4, the last one before it. A missing band,
// parent 0, an index past the line and a NaN entry give no level, so the checker runs without a
// band exit price.
std::optional<double> R4PositionEngine::exit_band_at(uint64_t parent_index, bool is_long) const {
  if (!exit_band_ || parent_index == 0) return std::nullopt;
  const std::vector<double>& line = is_long ? exit_band_->lower : exit_band_->upper;
  if (parent_index - 1 >= line.size()) return std::nullopt;
  const double level = line[parent_index - 1];
  if (std::isnan(level)) return std::nullopt;
  return level;
}

void R4PositionEngine::on_parent_close(uint64_t parent_index, double close_price,
                                       int64_t parent_datetime_i14) {
  if (!position || !exit_params_.time_expire_bars) return;
  // The subtraction is unsigned, so a parent before the entry counts as zero bars held instead of
  // wrapping to a huge number. Entered at parent 10 with a limit of 3, the position closes at
  // parent 13. The entry parent cannot expire it, even with a limit of zero.
  const uint64_t held = parent_index > position->entry_parent_index
                            ? parent_index - position->entry_parent_index
                            : 0;
  if (held > 0 && held >= *exit_params_.time_expire_bars) {
    close("time_expire", close_price, parent_datetime_i14, false);
  }
}

// Takes effect once per position, and just for the parent it was entered in. A fresh snapshot is
// built with the bar's range, but only the stop price and its reason are copied over, so what the
// checker has gathered since the entry is kept.
void R4PositionEngine::finalize_signal_bar_stop(uint64_t parent_index, double high, double low) {
  if (!exit_params_.signal_bar_stop_offset || !position || position->signal_bar_stop_set ||
      parent_index != position->entry_parent_index) {
    return;
  }
  position->signal_bar_stop_set = true;
  const ExitCheckerSnapshot fresh = runtime::position::init_checker_snapshot_for_entry(
      position->is_long, position->entry_price, exit_params_, std::pair{high, low},
      position->entry_datetime_i14);
  position->checker.stop_price = fresh.stop_price;
  position->checker.stop_reason = fresh.stop_reason;
}

void R4PositionEngine::on_session_exit(double price, int64_t datetime_i14,
                                       std::string_view reason) {
  if (position) close(std::string(reason), price, datetime_i14, false);
}

void R4PositionEngine::finish() {
  if (position) close("data_end", last_price, last_datetime_i14, false);
}

// Needs an open position, since the optional is read without a check. The entry fields are copied
// into the trade before reset destroys them.
void R4PositionEngine::close(std::string reason, double price, int64_t datetime_i14,
                             bool target_reached) {
  R4Trade t;
  t.exit_reason = std::move(reason);
  t.entry_price = position->entry_price;
  t.entry_datetime_i14 = position->entry_datetime_i14;
  t.exit_price = price;
  t.exit_datetime_i14 = datetime_i14;
  t.direction = position->is_long ? R2Direction::Long : R2Direction::Short;
  t.target_reached = target_reached;
  trades.push_back(std::move(t));
  position.reset();
}

}  // namespace zu225_vavivavu::r2::live::r4_position_engine
