/*
 * Prices a break of a level: a bar opening beyond it fills at its open, otherwise one tick past
 * the level, rounded to the tick.
 */
#include "zu225_vavivavu/engine/signal.hpp"

#include <cmath>

namespace zu225_vavivavu::engine::signal {

double round_to_tick(double price, double tick) { return std::round(price / tick) * tick; }

double trigger_price(SignalDirection direction, double level, double open, double tick) {
  if (direction == SignalDirection::Long) {
    return open > level ? open : round_to_tick(level + tick, tick);
  }
  return open < level ? open : round_to_tick(level - tick, tick);
}

}  // namespace zu225_vavivavu::engine::signal
