/*
 * Signals entries while a parent bar is still forming, when a tick breaks the high or low of an
 * earlier completed parent. on_parent_boundary arms up to two slots from the completed bar, and
 * on_tick tests them against each tick. Slot 1 yields long signals and slot 2 short ones, each at
 * most once per parent through the fired flags in common_.
 */
#include "zu225_vavivavu/r2/runtime_detector/candle_break_forming_entry_rt.hpp"

namespace zu225_vavivavu::r2::runtime_detector::candle_break_forming_entry_rt {

using forming_entry::FormingEntrySignal;
using Side = CandleBreakSlot::Side;
using types::R2Direction;

CandleBreakFormingEntryRtState::CandleBreakFormingEntryRtState(double tick_size, uint8_t mode,
                                                               bool include_doji, bool reverse)
    : common_(tick_size), mode_(mode), include_doji_(include_doji), reverse_(reverse) {}

CandleBreakFormingEntryRtState CandleBreakFormingEntryRtState::new_with_valid_bars(
    double tick_size, uint8_t mode, bool include_doji, bool reverse, uint64_t valid_bars,
    bool anchor_update) {
  CandleBreakFormingEntryRtState s(tick_size, mode, include_doji, reverse);
  // A lifetime of zero is raised to one parent.
  s.valid_bars_ = valid_bars == 0 ? 1 : valid_bars;
  s.anchor_update_ = anchor_update;
  return s;
}

void CandleBreakFormingEntryRtState::on_parent_boundary(
    uint64_t new_index, const std::optional<CandleBreakCompletedParent>& completed) {
  bool arm_long = false;
  bool arm_short = false;
  bool doji = false;
  if (completed) {
    const bool bullish = completed->close > completed->open;
    const bool bearish = completed->open > completed->close;
    doji = completed->close == completed->open;
    const bool doji_counts = doji && include_doji_;
    // Normally a bearish bar arms the long slot and a bullish one the short slot; reverse_ swaps
    // them. A counted doji arms both either way.
    arm_long = (reverse_ ? bullish : bearish) || doji_counts;
    arm_short = (reverse_ ? bearish : bullish) || doji_counts;
  }

  if (mode_ == 1 && valid_bars_ >= 2) {
    const auto age = [](CandleBreakSlot& slot, bool fired) {
      if (!slot.side) return;
      // A slot armed with 3 stays live for three parents: later boundaries take it to 2, 1 and 0,
      // where it is cleared. A slot that fired is cleared at the next boundary.
      if (fired || --slot.remaining == 0) slot.side.reset();
    };
    // Aging needs the fired flags of the parent that just ended, so it comes before begin_parent.
    age(slot1_, common_.long_fired);
    age(slot2_, common_.short_fired);
    common_.begin_parent(new_index);
    if (!completed) return;
    const CandleBreakCompletedParent& c = *completed;
    // With anchor_update_, a live slot is kept, remaining life included, when the new low is above
    // its stored low. With 100 stored, a low of 105 keeps the slot and 98 replaces it.
    if (arm_long && !(anchor_update_ && slot1_.side && c.low > slot1_.other)) {
      slot1_ = {c.high, c.low, valid_bars_, Side::Up};
    }
    if (arm_short && !(anchor_update_ && slot2_.side && slot2_.other > c.high)) {
      slot2_ = {c.low, c.high, valid_bars_, Side::Down};
    }
    return;
  }

  slot1_.side.reset();
  slot2_.side.reset();
  common_.begin_parent(new_index);
  if (!completed) return;
  const CandleBreakCompletedParent& c = *completed;
  if (mode_ == 1) {
    if (arm_long) slot1_ = {c.high, c.low, 1, Side::Up};
    if (arm_short) slot2_ = {c.low, c.high, 1, Side::Down};
  } else if (mode_ == 2 && (!doji || include_doji_)) {
    if (!reverse_) {
      slot1_ = {c.high, c.low, 1, Side::Up};
      slot2_ = {c.low, c.high, 1, Side::Down};
    } else {
      // Reversed, a break of the low gives the long signal and a break of the high the short one:
      // the slot sets the direction, Side only the way price must cross.
      slot1_ = {c.low, c.high, 1, Side::Down};
      slot2_ = {c.high, c.low, 1, Side::Up};
    }
  }
}

FormingEntrySignals CandleBreakFormingEntryRtState::on_tick(double high, double low, double open,
                                                            int64_t tick_time) {
  const double tick = common_.tick_size;
  // The fill price of a slot that the tick triggers.
  const auto trigger = [&](const CandleBreakSlot& slot, bool fired) -> std::optional<double> {
    if (!slot.side || fired) return std::nullopt;
    if (*slot.side == Side::Up) {
      // Touching the level is not a break; price has to go past it.
      if (!(high > slot.level)) return std::nullopt;
      return forming_entry::long_fill(slot.level, open, high, tick);
    }
    if (!(low < slot.level)) return std::nullopt;
    return forming_entry::short_fill(slot.level, open, low, tick);
  };
  // Both slots are tested before either flag is set, so each signal can say whether the other
  // fired on the same tick.
  const std::optional<double> p1 = trigger(slot1_, common_.long_fired);
  const std::optional<double> p2 = trigger(slot2_, common_.short_fired);
  FormingEntrySignals out;
  if (p1) {
    common_.long_fired = true;
    out.push({*p1, tick_time, common_.parent_index, R2Direction::Long, p2.has_value()});
  }
  if (p2) {
    common_.short_fired = true;
    out.push({*p2, tick_time, common_.parent_index, R2Direction::Short, p1.has_value()});
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::runtime_detector::candle_break_forming_entry_rt
