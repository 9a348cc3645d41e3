/*
 * Watches for price to close beyond an upper or lower level and then return through it, which
 * gives a short or a long entry respectively. on_completed moves each side from idle through
 * counting to armed. begin_parent turns armed sides into trigger levels, and on_tick fires on
 * them, so a side armed by on_completed has no effect until the next begin_parent.
 */
#include "zu225_vavivavu/r2/runtime_detector/forming_entry.hpp"

#include <cmath>
#include <limits>

namespace zu225_vavivavu::r2::runtime_detector::forming_entry {

namespace {

using SideState = ReturnWatch::SideState;
using Kind = SideState::Kind;

// Continues a count of consecutive closes beyond `level` (above when `up`)
// from `count`; confirmed once it reaches `confirm`.
SideState count_closes(uint64_t count, double level, std::span<const double> closes, bool up,
                       uint64_t confirm) {
  // With count 1 and confirm 3, two more closes beyond the level arm the side, and later closes
  // are not looked at. A close on or inside the level sets the count back to 0.
  for (double c : closes) {
    if (up ? c > level : c < level) {
      if (++count >= confirm) return SideState::armed(level);
    } else {
      count = 0;
    }
  }
  return count > 0 ? SideState::counting(count, level) : SideState::idle();
}

}  // namespace

void ReturnWatch::invalidate() {
  const double half = common.tick_size / 2.0;
  if (upside.kind != Kind::Idle) {
    const double x = upside.level;
    // A side survives only while its level stays within half a tick. With tick size 5 and level
    // 100, an upper of 102 keeps it and 103 drops it.
    if (!upper || (lower && *lower > x) || std::abs(*upper - x) > half) upside = SideState::idle();
  }
  if (downside.kind != Kind::Idle) {
    const double x = downside.level;
    if (!lower || (upper && *upper < x) || std::abs(*lower - x) > half) {
      downside = SideState::idle();
    }
  }
}

void ReturnWatch::on_completed(uint64_t index, double high, double low, double close,
                               std::span<const double> closes) {
  if (index == 0) return;
  if (index == reset_parent_index) {
    upside = SideState::idle();
    downside = SideState::idle();
  }
  invalidate();
  // Without finer closes, the parent's own close counts as the single one.
  const std::span<const double> counted = closes.empty() ? std::span<const double>(&close, 1) : closes;

  if (!upper) {
    upside = SideState::idle();
  } else if (upside.kind == Kind::Idle) {
    if (high > *upper) upside = count_closes(0, *upper, counted, true, confirm_bars);
  } else if (upside.kind == Kind::Counting) {
    // Counting goes on against the current upper, which may differ slightly from the stored level.
    upside = count_closes(upside.count, *upper, counted, true, confirm_bars);
  } else if (low < upside.level - offset) {
    upside = SideState::idle();
  }

  if (!lower) {
    downside = SideState::idle();
  } else if (downside.kind == Kind::Idle) {
    if (low < *lower) downside = count_closes(0, *lower, counted, false, confirm_bars);
  } else if (downside.kind == Kind::Counting) {
    downside = count_closes(downside.count, *lower, counted, false, confirm_bars);
  } else if (high > downside.level + offset) {
    downside = SideState::idle();
  }
}

void ReturnWatch::begin_parent(uint64_t index, std::optional<double> new_upper,
                               std::optional<double> new_lower) {
  common.begin_parent(index);
  running_high = -std::numeric_limits<double>::infinity();
  running_low = std::numeric_limits<double>::infinity();
  upper = new_upper;
  lower = new_lower;
  // Runs after the new levels are set and before the triggers are derived, so a stale side leaves
  // no trigger.
  invalidate();
  short_level.reset();
  long_level.reset();
  if (upside.kind == Kind::Armed) short_level = upside.level - offset;
  if (downside.kind == Kind::Armed) long_level = downside.level + offset;
}

FormingEntrySignals ReturnWatch::on_tick(double high, double low, double open,
                                         int64_t tick_time) {
  if (high > running_high) running_high = high;
  if (low < running_low) running_low = low;
  FormingEntrySignals out;
  const double tick = common.tick_size;
  std::optional<double> short_price;
  std::optional<double> long_price;
  if (short_level && !common.short_fired && running_low < *short_level) {
    const double l = *short_level;
    // An open already past the level fills at the open. Otherwise the fill is one tick beyond the
    // level, but no further than the tick's low: for level 100 and tick size 5, a low of 90 gives
    // 95 and a low of 98 gives 98.
    if (open < l) {
      short_price = open;
    } else if (low < l) {
      short_price = l - tick > low ? l - tick : low;
    }
  }
  if (long_level && !common.long_fired && running_high > *long_level) {
    const double l = *long_level;
    if (open > l) {
      long_price = open;
    } else if (high > l) {
      long_price = l + tick < high ? l + tick : high;
    }
  }
  // Both prices are known before either signal is pushed, so each can flag the other.
  if (short_price) {
    common.short_fired = true;
    out.push({*short_price, tick_time, common.parent_index, R2Direction::Short,
              long_price.has_value()});
  }
  if (long_price) {
    common.long_fired = true;
    out.push({*long_price, tick_time, common.parent_index, R2Direction::Long,
              short_price.has_value()});
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::runtime_detector::forming_entry
