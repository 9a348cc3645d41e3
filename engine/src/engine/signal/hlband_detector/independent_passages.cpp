#include "independent_passages.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "independent_walk.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace independent {

namespace {

// How far a passage's records reach past its first walked minute when no
// crossing ends them sooner: the walks of a run without reverse signals
// could otherwise each reach the data's end.
constexpr size_t kPassageSpan = 2048;

}  // namespace

EntryPassages build_passages(const IndependentTradeInputs& in, const IndependentEntries& entries) {
  EntryPassages table;
  const EntryKind code = in.entry_signal;
  const EntryFill exec = in.entry_execution;
  const IntrabarData& ib = *in.intrabar;
  const size_t end = ib.datetime_i.size();
  if (!reverse_fills_at_crossing(code, exec) || end > UINT32_MAX || !ib.odd_labels.empty()) {
    return table;
  }
  table.tick = in.mintick;
  table.seconds = in.bars_1s;
  table.of_entry.reserve(entries.entries.size());
  const auto minute_at = [&ib](size_t k) {
    const uint64_t bar = MinuteBars::bar_of(ib.bar_ranges, k);
    return PassageMinute{ib.opens[k],
                         ib.highs[k],
                         ib.lows[k],
                         ib.datetime_i[k],
                         static_cast<uint32_t>(k),
                         static_cast<uint32_t>(bar)};
  };
  for (const IndependentEntry& x : entries.entries) {
    EntryPassage p;
    // The entry minute itself is read only on its seconds.
    p.start = x.entry_1m + (exec == EntryFill::Close ? 1 : 0);
    if (p.start == x.entry_1m && p.start < end) ++p.start;
    p.limit = std::min(end, p.start + std::min(kPassageSpan, end - std::min(end, p.start)));
    const EntrySignal& sig = record_signal(in, x.record_index);
    p.signal_bar_high = sig.signal_bar_high;
    p.signal_bar_low = sig.signal_bar_low;
    const std::optional<ReverseInfo> rev =
        reverse_of(in, entries.targets, x.record_index, sig.direction, x.entry_bar);
    if (in.use_reverse_signal && rev && rev->bar <= UINT32_MAX) {
      p.reverse_watched = true;
      p.reverse_bar = static_cast<uint32_t>(rev->bar);
      p.reverse_trigger = rev->trigger;
    }
    if (in.use_reverse_signal && rev && rev->bar < ib.bar_ranges.size()) {
      const size_t from = std::max(std::min(ib.bar_ranges[rev->bar].first, end), p.start);
      const double level = rev->level;
      for (size_t k = from; k < p.limit; ++k) {
        const ReverseFill fill =
            level_fill(ib.opens[k], ib.highs[k], ib.lows[k], level, rev->trigger, in.mintick);
        if (fill.price) {
          p.crossed = true;
          p.crossing = minute_at(k);
          p.crossing_fill = *fill.price;
          // As the walk's reverse fill places it: on the first second that
          // crosses, where the minute has seconds.
          const MinuteSeconds secs = seconds_of(in.bars_1s, ib.datetime_i[k]);
          if (const auto cross =
                  first_second_cross(secs, level, level <= rev->trigger, in.mintick)) {
            p.crossing_fill = cross->price;
          }
          p.limit = k + 1;
          break;
        }
      }
    }
    // The entry minute as the walk checks it on its seconds: from the first
    // second that reaches the entry price (the first second when none does).
    if (in.bars_1s != nullptr && exec != EntryFill::Close && x.entry_1m < end) {
      const MinuteSeconds secs = seconds_of(in.bars_1s, ib.datetime_i[x.entry_1m]);
      if (!secs.empty()) {
        p.entry_on_seconds = true;
        p.entry_seconds = secs;
        size_t index = 0;
        for (size_t s = 0; s < secs.size(); ++s) {
          const SecondPrices sb = secs[s];
          const bool reaches = x.is_long ? (x.price <= sb.open || x.price <= sb.high)
                                         : (sb.open <= x.price || sb.low <= x.price);
          if (reaches) {
            index = s;
            if (!x.second_text && !x.from_journal) {
              p.found_second = true;
              p.found_second_i14 = sb.datetime_i;
            }
            break;
          }
        }
        // A NaN price reaches no level: it is passed over.
        double top = -std::numeric_limits<double>::infinity();
        double bottom = std::numeric_limits<double>::infinity();
        for (size_t s = index + 1; s < secs.size(); ++s) {
          const SecondPrices sb = secs[s];
          for (const double v : {sb.open, sb.high}) top = v > top ? v : top;
          for (const double v : {sb.open, sb.low}) bottom = v < bottom ? v : bottom;
        }
        p.entry_top = top;
        p.entry_bottom = bottom;
      }
    }
    p.up_first = static_cast<uint32_t>(table.up_values.size());
    p.down_first = static_cast<uint32_t>(table.down_values.size());
    double highest = -std::numeric_limits<double>::infinity();
    double lowest = std::numeric_limits<double>::infinity();
    for (size_t k = p.start; k < p.limit; ++k) {
      // A NaN price is never reached: the other one of the pair stands.
      const double o = ib.opens[k];
      const double h = ib.highs[k];
      const double l = ib.lows[k];
      const double top = std::isnan(o) || h > o ? h : o;
      const double bottom = std::isnan(o) || l < o ? l : o;
      if (top > highest) {
        highest = top;
        table.up_values.push_back(top);
        table.up_minutes.push_back(minute_at(k));
      }
      if (bottom < lowest) {
        lowest = bottom;
        table.down_values.push_back(bottom);
        table.down_minutes.push_back(minute_at(k));
      }
    }
    p.up_count = static_cast<uint32_t>(table.up_values.size() - p.up_first);
    p.down_count = static_cast<uint32_t>(table.down_values.size() - p.down_first);
    table.of_entry.push_back(p);
  }
  return table;
}

}  // namespace independent

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
