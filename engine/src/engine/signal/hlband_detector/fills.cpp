/*
 * Searches forward through bars or their 1-minute data for the first price that breaks a level,
 * and gives the fill or the minute where it happened. One search derives its level from the signal
 * bar and runs over a limited window of later bars; the others take a given level and look inside
 * one bar or one range of minutes. Scans run in time order and stop at the first hit, so the
 * columns must be chronological. The searches differ in whether a mere touch of the level counts
 * as a break, which callers must keep in mind when swapping them.
 */
#include "zu225_vavivavu/engine/signal/hlband_detector/fills.hpp"

#include <algorithm>
#include <limits>

#include "../contract.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace {

// The minutes of one parent bar, or nothing when it has none (or its range
// does not fit the columns, which a well-built IntrabarData never gives).
std::optional<std::pair<size_t, size_t>> minutes_of(const IntrabarData& intrabar,
                                                    uint64_t bar_index) {
  if (bar_index >= intrabar.bar_ranges.size()) return std::nullopt;
  const auto [start, end] = intrabar.bar_ranges[static_cast<size_t>(bar_index)];
  // The shortest column sets the limit, so a range accepted here can index all four columns
  // without further checks.
  const size_t columns = std::min({intrabar.opens.size(), intrabar.highs.size(),
                                   intrabar.lows.size(), intrabar.datetime_i.size()});
  if (start >= end || end > columns) return std::nullopt;
  return std::pair{start, end};
}

// The break of `level` by one bar or minute: the open when it opened beyond
// the level, the level itself when the bar reached it.
std::optional<double> sigbar_fill(bool buy, double level, double open, double high, double low) {
  // The open is tested before the range because it comes first in time. With a buy level of 101, a
  // bar opening at 103 fills at 103, while one opening at 100 with a high of 101 fills at 101:
  // reaching the level is enough. An open exactly on the level falls to the second test, which
  // gives the same price.
  if (buy) {
    if (open > level) return open;
    if (high >= level) return level;
  } else {
    if (open < level) return open;
    if (low <= level) return level;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SigbarBreakout> resolve_sigbar_breakout(const SigbarBreakoutAsk& ask,
                                                      const bar_columns::PriceColumns& prices,
                                                      const IntrabarData* intrabar) {
  const uint64_t signal_bar_index = ask.signal_bar_index;
  const SignalDirection direction = ask.direction;
  const uint64_t bar_limit = ask.bar_limit;
  const uint64_t expiry_bars = ask.expiry_bars;
  const double tick_size = ask.tick_size;
  const bool inverted = ask.inverted;
  const std::span<const double> highs = prices.highs;
  const std::span<const double> lows = prices.lows;
  const std::span<const double> opens = prices.opens;
  // An index outside the highs or lows is a breach of contract by the caller, not a missing
  // breakout, so it does not return nullopt.
  if (signal_bar_index >= highs.size() || signal_bar_index >= lows.size()) {
    contract::breach("zu225_vavivavu: signal bar %llu outside the bars (%zu)",
                     static_cast<unsigned long long>(signal_bar_index), highs.size());
  }
  const auto s = static_cast<size_t>(signal_bar_index);
  // The comparison acts as an exclusive or: a Long signal buys unless inverted, and an inverted
  // signal of the other direction buys too.
  const bool buy = (direction == SignalDirection::Long) != inverted;
  // The level lies one tick beyond the signal bar on the side being traded: a high of 38000 with a
  // tick of 5 gives a buy level of 38005, and a low of 37900 gives a sell level of 37895.
  const double level = round_to_tick(buy ? highs[s] + tick_size : lows[s] - tick_size, tick_size);

  // The sum is capped instead of wrapping, so a huge expiry_bars means no expiry; a wrapped sum
  // would end the window before it began.
  const uint64_t window_end = expiry_bars > std::numeric_limits<uint64_t>::max() - signal_bar_index
                                  ? std::numeric_limits<uint64_t>::max()
                                  : signal_bar_index + expiry_bars;
  const uint64_t last = std::min(bar_limit, window_end);
  // An expiry of zero, or a limit at or before the signal bar, leaves no bar to search.
  if (signal_bar_index >= last) return std::nullopt;
  const size_t bars = std::min({highs.size(), lows.size(), opens.size()});
  // The signal bar itself is left out, since its high and low define the level, while the last bar
  // of the window is included. With a signal at bar 10, an expiry of 3 and a limit of 50, bars 11,
  // 12 and 13 are searched.
  for (uint64_t b = signal_bar_index + 1; b <= last && b < bars; ++b) {
    const auto i = static_cast<size_t>(b);
    if (intrabar == nullptr) {
      if (const auto fill = sigbar_fill(buy, level, opens[i], highs[i], lows[i])) {
        return SigbarBreakout{std::nullopt, *fill, b};
      }
      // Without 1-minute data a fill carries no minute label, only the bar index and the price.
      continue;
    }
    const auto range = minutes_of(*intrabar, b);
    // When 1-minute data is in use, a bar without minutes is passed over; its own open, high and
    // low are not used instead.
    if (!range) continue;
    for (size_t m = range->first; m < range->second; ++m) {
      if (const auto fill =
              sigbar_fill(buy, level, intrabar->opens[m], intrabar->highs[m], intrabar->lows[m])) {
        return SigbarBreakout{intrabar->label(m), *fill, b};
      }
    }
  }
  return std::nullopt;
}

// Here the price must go beyond the level; a high or low equal to it is no break. An open beyond
// the level fills at that open, otherwise the fill is one tick past the level, held within the
// minute's range.
std::optional<std::pair<double, MinuteLabel>> find_ir_breakout_1m(const IntrabarData& intrabar,
                                                                  uint64_t bar_index, bool is_buy,
                                                                  double level, double tick_size,
                                                                  uint32_t ir_end_hhmm) {
  const auto range = minutes_of(intrabar, bar_index);
  if (!range) return std::nullopt;
  for (size_t m = range->first; m < range->second; ++m) {
    int32_t hhmm = 0;
    // The last four digits of datetime_i are the time, so a value ending in 0930 gives 930. When
    // odd labels are present the time is read from the label text instead.
    if (intrabar.odd_labels.empty()) {
      hhmm = static_cast<int32_t>(intrabar.datetime_i[m] % 10'000);
    } else {
      const MinuteLabel& odd = intrabar.odd_labels[m];
      // The time of day ends at the sixteenth character of a label, so a shorter one cannot be
      // parsed.
      if (odd.size < 16) {
        contract::breach("zu225_vavivavu: 1-minute label \"%.*s\" has no time",
                         static_cast<int>(odd.size), odd.chars.data());
      }
      hhmm = intrabar::datetime_to_hhmm(odd.view());
    }
    // A lambda, so that the label is built only for the minute that is returned and not for each
    // minute scanned.
    const auto label = [&intrabar, m] { return intrabar.label(m); };
    // Up to the end of the opening range a morning minute is still forming
    // the range; the night session before 06:00 is not part of it.
    if (hhmm >= 600 && static_cast<int64_t>(hhmm) <= static_cast<int64_t>(ir_end_hhmm)) continue;
    const double open = intrabar.opens[m];
    if (is_buy) {
      if (open > level) return std::pair{open, label()};
      if (intrabar.highs[m] > level) {
        // The cap keeps the fill at a price the minute reached. With a level of 100 and a tick of
        // 5, a high of 110 fills at 105 but a high of 103 fills at 103. The sell side mirrors this
        // with the low.
        return std::pair{std::min(level + tick_size, intrabar.highs[m]), label()};
      }
    } else {
      if (open < level) return std::pair{open, label()};
      if (intrabar.lows[m] < level) {
        return std::pair{std::max(level - tick_size, intrabar.lows[m]), label()};
      }
    }
  }
  return std::nullopt;
}

// Returns the minute of the first touch, not a price. Touching counts, so a low equal to the level
// is a hit for a sell, and start and end address the minute columns directly instead of naming a
// bar.
std::optional<std::pair<MinuteLabel, int64_t>> find_first_break_1m(const IntrabarData& intrabar,
                                                                   uint64_t start, uint64_t end,
                                                                   double level, bool is_sell,
                                                                   bool min_time_on,
                                                                   int64_t min_minute) {
  const uint64_t columns =
      std::min({intrabar.opens.size(), intrabar.highs.size(), intrabar.lows.size(),
                intrabar.datetime_i.size()});
  // Clamping the end lets a caller pass a range longer than the data; a start at or past the end
  // finds nothing.
  end = std::min(end, columns);
  for (uint64_t k = start; k < end; ++k) {
    const auto i = static_cast<size_t>(k);
    // Earlier minutes are skipped one by one, and a minute equal to min_minute is still eligible.
    if (min_time_on && intrabar.datetime_i[i] < min_minute) continue;
    const double open = intrabar.opens[i];
    const bool touched = is_sell ? (intrabar.lows[i] <= level || open <= level)
                                 : (intrabar.highs[i] >= level || open >= level);
    if (touched) return std::pair{intrabar.label(i), intrabar.datetime_i[i]};
  }
  return std::nullopt;
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
