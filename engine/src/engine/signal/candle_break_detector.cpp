/*
 * Finds bars that trade through the high or low of an earlier candle and returns an entry signal
 * for each break, with a trace row per bar if the caller asks for one. The entry function picks
 * one of two scans: one compares each bar only with the candle just before it, the other holds a
 * level per side for several bars. Both list the long first when a bar breaks both ways, and mark
 * both signals as simultaneous.
 */
#include "zu225_vavivavu/engine/signal/candle_break_detector.hpp"

#include "contract.hpp"

namespace zu225_vavivavu::engine::signal::candle_break_detector {

namespace {

using Kind = CandleBreakCandle::Kind;

constexpr const char* kWhere = "candle_break_detector";

// The highs set the length and the other three columns must match it, because the scans index all
// four with the same position.
size_t checked_length(const bar_columns::PriceColumns& prices) {
  const size_t n = prices.highs.size();
  contract::require_length(kWhere, prices.lows.size(), n, "lows");
  contract::require_length(kWhere, prices.opens.size(), n, "opens");
  contract::require_length(kWhere, prices.closes.size(), n, "closes");
  return n;
}

// The comparison is exact, so the smallest difference gives a colour. A NaN price fails both tests
// and ends up as Doji.
Kind colour(double open, double close) {
  if (close > open) return Kind::Bullish;
  if (open > close) return Kind::Bearish;
  return Kind::Doji;
}

// Which of the candle's prices a side is armed on.
enum class Anchor : uint8_t { Off, High, Low };

// Strict on both sides: a high of 100 against a candle high of 100 is a touch, not a break.
bool breaks(Anchor anchor, double candle_high, double candle_low, double high, double low) {
  switch (anchor) {
    case Anchor::High:
      return high > candle_high;
    case Anchor::Low:
      return low < candle_low;
    case Anchor::Off:
      return false;
  }
  return false;
}

// The trace's view of an anchor: an empty value marks a side that is not armed.
std::optional<double> level_of(Anchor anchor, double candle_high, double candle_low) {
  switch (anchor) {
    case Anchor::High:
      return candle_high;
    case Anchor::Low:
      return candle_low;
    case Anchor::Off:
      return std::nullopt;
  }
  return std::nullopt;
}

// One side of the multi-bar form: its level, the other end of its anchor
// candle and the bars it stays armed.
struct HeldLevel {
  // The other fields mean something only while this is set; disarming leaves their old values in
  // place.
  bool armed = false;
  double level = 0.0;
  // Read only when the structure is preserved, to decide whether a new candle may take over.
  double anchor_other = 0.0;
  uint64_t bars_left = 0;
};

// The order within a bar matters: breaks are tested against levels set by earlier bars, then the
// levels age, and only then may the bar's own candle arm a side. A level can therefore be broken
// from the next bar on, never by the bar that set it.
std::vector<EntrySignal> detect_multi_bar(const bar_columns::PriceColumns& prices,
                                          const CandleBreakSettings& settings,
                                          std::vector<CandleBreakBarTrace>* trace) {
  const size_t n = checked_length(prices);
  const std::span<const double> highs = prices.highs;
  const std::span<const double> lows = prices.lows;
  const std::span<const double> opens = prices.opens;
  const std::span<const double> closes = prices.closes;
  const double tick_size = settings.tick_size;
  const bool include_doji = settings.include_doji;
  const bool reverse = settings.reverse;
  const uint64_t valid_bars = settings.valid_bars;
  const bool preserve_structure = settings.preserve_structure;
  std::vector<EntrySignal> signals;
  HeldLevel long_side;   // on an anchor's high, remembering its low
  HeldLevel short_side;  // on an anchor's low, remembering its high
  for (size_t j = 0; j < n; ++j) {
    const bool long_break = long_side.armed && highs[j] > long_side.level;
    const bool short_break = short_side.armed && lows[j] < short_side.level;
    CandleBreakBarTrace* row = nullptr;
    if (trace) {
      // Written before any change to the sides, so the row shows the levels and remaining bars
      // this bar was tested against.
      trace->push_back({long_side.armed ? std::optional<double>{long_side.level} : std::nullopt,
                        short_side.armed ? std::optional<double>{short_side.level} : std::nullopt,
                        {Kind::Anchored, long_side.armed ? long_side.bars_left : 0,
                         short_side.armed ? short_side.bars_left : 0},
                        {},
                        j,
                        highs[j],
                        lows[j]});
      // Points into the trace vector and holds only until the next push_back, which comes with the
      // next bar.
      row = &trace->back();
    }
    if (long_break) {
      signals.push_back({j,
                         trigger_price(SignalDirection::Long, long_side.level, opens[j], tick_size),
                         highs[j], lows[j], long_side.level, SignalDirection::Long, short_break});
      // A level gives one signal and is then used up. The candle of this same bar may arm the side
      // again further down.
      long_side.armed = false;
      if (row) row->signals.push_back(SignalDirection::Long);
    }
    if (short_break) {
      signals.push_back(
          {j, trigger_price(SignalDirection::Short, short_side.level, opens[j], tick_size),
           highs[j], lows[j], short_side.level, SignalDirection::Short, long_break});
      short_side.armed = false;
      if (row) row->signals.push_back(SignalDirection::Short);
    }
    for (HeldLevel* side : {&long_side, &short_side}) {
      // With valid_bars at 2, a level armed on bar 5 is tested on bars 6 and 7 and dropped at the
      // end of bar 7. The armed test comes first so that a count of 0 is never decremented and
      // wrapped.
      if (side->armed && --side->bars_left == 0) side->armed = false;
    }

    const Kind candle = colour(opens[j], closes[j]);
    const bool doji = candle == Kind::Doji && include_doji;
    // Normally a bearish candle arms the long on its high and a bullish one the short on its low.
    // Reverse swaps the colours, not the ends. A doji arms both sides or, when not included,
    // neither.
    const bool arm_long = doji || candle == (reverse ? Kind::Bullish : Kind::Bearish);
    const bool arm_short = doji || candle == (reverse ? Kind::Bearish : Kind::Bullish);
    // Preserving the structure keeps an anchor that a weaker candle would
    // replace: one whose far end lies beyond the new candle's.
    if (arm_long && !(preserve_structure && long_side.armed && long_side.anchor_other < lows[j])) {
      // With preservation on, a held anchor low of 95 survives a new candle low of 97 but gives
      // way to 94 or to an equal 95. A replacement starts again with the full valid_bars; an
      // anchor that is kept goes on counting down.
      long_side = {true, highs[j], lows[j], valid_bars};
    }
    if (arm_short &&
        !(preserve_structure && short_side.armed && short_side.anchor_other > highs[j])) {
      short_side = {true, lows[j], highs[j], valid_bars};
    }
  }
  return signals;
}

// Nothing carries over from bar to bar here: the anchors are chosen afresh from the candle before,
// so a level lasts exactly one bar.
std::vector<EntrySignal> detect_one_bar(const bar_columns::PriceColumns& prices,
                                        const CandleBreakSettings& settings,
                                        std::vector<CandleBreakBarTrace>* trace) {
  const size_t n = checked_length(prices);
  const std::span<const double> highs = prices.highs;
  const std::span<const double> lows = prices.lows;
  const std::span<const double> opens = prices.opens;
  const std::span<const double> closes = prices.closes;
  const uint8_t mode = settings.mode;
  const bool include_doji = settings.include_doji;
  const bool reverse = settings.reverse;
  const double tick_size = settings.tick_size;
  std::vector<EntrySignal> signals;
  if (n == 0) return signals;
  // The first bar has no candle before it and cannot signal, but it still gets a row, so that the
  // rows stay in step with the bars.
  if (trace) trace->push_back({std::nullopt, std::nullopt, {}, {}, 0, highs[0], lows[0]});
  // Mode 2 reversed prices each signal on the side of the candle it broke;
  // every other setting prices a long above the candle and a short below.
  const bool priced_where_broken = mode == 2 && reverse;
  for (size_t i = 1; i < n; ++i) {
    const double candle_high = highs[i - 1];
    const double candle_low = lows[i - 1];
    const Kind candle = colour(opens[i - 1], closes[i - 1]);
    Anchor long_on = Anchor::Off;
    Anchor short_on = Anchor::Off;
    if (candle == Kind::Doji && !include_doji) {
      // arms nothing
    } else if (mode == 1) {
      if (candle == Kind::Doji) {
        long_on = Anchor::High;
        short_on = Anchor::Low;
      } else if ((candle == Kind::Bearish) != reverse) {
        // True for a bearish candle without reverse and for a bullish one with it, the same rule
        // as in the multi-bar scan.
        long_on = Anchor::High;
      } else {
        short_on = Anchor::Low;
      }
    } else {
      // Outside mode 1 the colour does not matter and both sides are armed. With reverse the long
      // waits on the candle's low and the short on its high, so a fall through the low gives a
      // long.
      long_on = reverse ? Anchor::Low : Anchor::High;
      short_on = reverse ? Anchor::High : Anchor::Low;
    }
    const bool long_break = breaks(long_on, candle_high, candle_low, highs[i], lows[i]);
    const bool short_break = breaks(short_on, candle_high, candle_low, highs[i], lows[i]);
    CandleBreakBarTrace* row = nullptr;
    if (trace) {
      trace->push_back({level_of(long_on, candle_high, candle_low),
                        level_of(short_on, candle_high, candle_low),
                        {candle, 0, 0},
                        {},
                        i,
                        highs[i],
                        lows[i]});
      row = &trace->back();
    }
    // The direction is kept apart from the side that sets the price. In mode 2 reversed, a candle
    // of 100 to 95 followed by a low of 94 gives a long with level 95, priced as a short trigger.
    const auto emit = [&](SignalDirection direction, bool high_side, bool simultaneous) {
      const double level = high_side ? candle_high : candle_low;
      const SignalDirection side = high_side ? SignalDirection::Long : SignalDirection::Short;
      signals.push_back({i, trigger_price(side, level, opens[i], tick_size), highs[i], lows[i],
                         level, direction, simultaneous});
      if (row) row->signals.push_back(direction);
    };
    if (long_break) emit(SignalDirection::Long, !priced_where_broken, short_break);
    if (short_break) emit(SignalDirection::Short, priced_where_broken, long_break);
  }
  return signals;
}

}  // namespace

std::vector<EntrySignal> detect_candle_break_signals(const bar_columns::PriceColumns& prices,
                                                     const CandleBreakSettings& settings,
                                                     std::vector<CandleBreakBarTrace>* trace) {
  // With fewer than two valid bars a level would last only for the next bar, which is what the
  // one-bar scan covers.
  if (settings.mode == 1 && settings.valid_bars >= 2) {
    return detect_multi_bar(prices, settings, trace);
  }
  return detect_one_bar(prices, settings, trace);
}

}  // namespace zu225_vavivavu::engine::signal::candle_break_detector
