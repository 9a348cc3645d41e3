/*
 * Decides whether one bar takes a unit out at its profit target or its stop. Both checks turn a
 * distance from the entry price into a level, test the open before the bar's range, and report
 * through exit_at. They keep no state and do not rank target against stop, so a caller that gets
 * an exit from both must choose.
 */
#include "zu225_vavivavu/r2/checks/target_stop_check.hpp"

namespace zu225_vavivavu::r2::checks::target_stop_check {

namespace {

R2ExitEvent exit_at(std::string reason, double price, bool on_open, uint64_t unit_index,
                    int64_t time) {
  R2ExitEvent e;
  e.exit_reason = std::move(reason);
  e.unit_index = unit_index;
  e.intent_exit_price = price;
  e.intent_exit_datetime_i14 = time;
  e.exit_on_open = on_open;
  return e;
}

}  // namespace

std::optional<R2ExitEvent> check_target(const UnitOnBar& unit,
                                        std::optional<double> target_distance, const OhlcBar& bar,
                                        bool /*strict*/) {
  const auto [direction, entry_price, kind, unit_index, exit_datetime_i14] = unit;
  // The entry minute is left out because its high or low may have come before the entry.
  if (kind == R2BarKind::EntryMinute || !target_distance) return std::nullopt;
  const auto o = platform::decimal::to_double(bar.open);
  const auto h = platform::decimal::to_double(bar.high);
  const auto l = platform::decimal::to_double(bar.low);
  if (!o || !h || !l) return std::nullopt;
  const bool is_long = direction == R2Direction::Long;
  const double level = is_long ? entry_price + *target_distance : entry_price - *target_distance;
  // A regular bar that opens past the target exits at the open, not the level. Long from 38000
  // with distance 100: open 38120 exits at 38120, while open 38050 with high 38110 exits at 38100.
  if (kind == R2BarKind::Regular && (is_long ? *o >= level : *o <= level)) {
    return exit_at("target", *o, true, unit_index, exit_datetime_i14);
  }
  if (is_long ? *h >= level : *l <= level) {
    return exit_at("target", level, false, unit_index, exit_datetime_i14);
  }
  return std::nullopt;
}

std::optional<R2ExitEvent> check_stop(const UnitOnBar& unit, std::optional<double> stop_distance,
                                      const ExitCheckerSnapshot& checker, const OhlcBar& bar,
                                      bool /*strict*/) {
  const auto [direction, entry_price, kind, unit_index, exit_datetime_i14] = unit;
  if (kind == R2BarKind::EntryMinute) return std::nullopt;
  const bool is_long = direction == R2Direction::Long;
  double level = 0;
  // A stop price held in the snapshot takes precedence over the fixed distance; with neither there
  // is no stop to test.
  if (checker.stop_price) {
    level = *checker.stop_price;
  } else if (stop_distance) {
    level = is_long ? entry_price - *stop_distance : entry_price + *stop_distance;
  } else {
    return std::nullopt;
  }
  const auto o = platform::decimal::to_double(bar.open);
  const auto h = platform::decimal::to_double(bar.high);
  const auto l = platform::decimal::to_double(bar.low);
  if (!o || !h || !l) return std::nullopt;
  // A gap through the stop costs more than the level: long stop 37900, open 37850 exits at 37850.
  if (kind == R2BarKind::Regular && (is_long ? *o <= level : *o >= level)) {
    return exit_at(checker.stop_reason, *o, true, unit_index, exit_datetime_i14);
  }
  if (is_long ? *l <= level : *h >= level) {
    return exit_at(checker.stop_reason, level, false, unit_index, exit_datetime_i14);
  }
  return std::nullopt;
}

}  // namespace zu225_vavivavu::r2::checks::target_stop_check
