#include "zu225_vavivavu/engine/signal/hlband_detector/detector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "../contract.hpp"
#include "zu225_vavivavu/models/backtest/trade_side.hpp"
#include "zu225_vavivavu/models/hlband.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace {

constexpr const char* kWhere = "hlband_detector";

std::optional<uint16_t> parse_u16(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    if (value > 0xFFFF) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Where a closed trade with a reached target books its profit: the first bar
// after the entry that opened beyond the target books the gap, else the
// target itself.
double target_profit_booked(bool is_long, double entry, double target, size_t entry_bar,
                            size_t exit_bar, std::span<const double> highs,
                            std::span<const double> lows, std::span<const double> opens) {
  const double level = is_long ? entry + target : entry - target;
  for (size_t k = entry_bar; k <= exit_bar; ++k) {
    if (k != entry_bar && (is_long ? opens[k] >= level : opens[k] <= level)) {
      return is_long ? opens[k] - entry : entry - opens[k];
    }
    if (is_long ? highs[k] >= level : lows[k] <= level) return target;
  }
  return target;
}

}  // namespace

std::optional<uint16_t> parse_hhmm(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  const auto hours = parse_u16(text.substr(0, colon));
  const auto minutes = parse_u16(text.substr(colon + 1));
  if (!hours || !minutes) return std::nullopt;
  return static_cast<uint16_t>(*hours * 60u + *minutes);
}

namespace {

// The band at a bar, from either form. A column value is absent when NaN,
// which `calc_hlband_columns` writes for nothing else.
struct ValuesAt {
  const HlBandValues& band;
  size_t upper_size() const { return band.upper.size(); }
  size_t lower_size() const { return band.lower.size(); }
  std::optional<double> upper(size_t i) const { return band.upper[i]; }
  std::optional<double> lower(size_t i) const { return band.lower[i]; }
  bool both(size_t i, double& up, double& lo) const {
    if (!band.upper[i] || !band.lower[i]) return false;
    up = *band.upper[i];
    lo = *band.lower[i];
    return true;
  }
};

struct ColumnsAt {
  const HlBandColumns& band;
  size_t upper_size() const { return band.upper.size(); }
  size_t lower_size() const { return band.lower.size(); }
  static std::optional<double> present(double v) {
    return std::isnan(v) ? std::nullopt : std::optional<double>{v};
  }
  std::optional<double> upper(size_t i) const { return present(band.upper[i]); }
  std::optional<double> lower(size_t i) const { return present(band.lower[i]); }
  bool both(size_t i, double& up, double& lo) const {
    up = band.upper[i];
    lo = band.lower[i];
    return !std::isnan(up) && !std::isnan(lo);
  }
};

// Whether a bar breaks the band of the bar before on the awaited side.
bool breaks(bool awaiting_short, double high, double low, double upper, double lower) {
  return awaiting_short ? low < lower : high > upper;
}

// The signal of bar j, which broke the band (`upper`, `lower`) of the bar
// before on the short side or the long one.
EntrySignal signal_of_break(double tick_size, bool is_short, const double* highs,
                            const double* lows, const double* opens, size_t j, double upper,
                            double lower) {
  if (is_short) {
    return {j, trigger_price(SignalDirection::Short, lower, opens[j], tick_size), highs[j],
            lows[j], lower, SignalDirection::Short, highs[j] > upper};
  }
  return {j, trigger_price(SignalDirection::Long, upper, opens[j], tick_size), highs[j], lows[j],
          upper, SignalDirection::Long, lows[j] < lower};
}

// Records the break of bar j and turns the awaited side: a bar in thirty or
// so, kept out of the loops over every bar.
[[gnu::noinline]] void record_break(double tick_size, bool& awaiting_short,
                                    std::span<const double> highs, std::span<const double> lows,
                                    std::span<const double> opens, size_t j, double upper,
                                    double lower, std::vector<EntrySignal>& signals) {
  signals.push_back(signal_of_break(tick_size, awaiting_short, highs.data(), lows.data(),
                                    opens.data(), j, upper, lower));
  awaiting_short = !awaiting_short;
}

template <class Band>
std::vector<EntrySignal> detect_breaks(double tick_size, bool& awaiting_short,
                                       std::span<const double> highs, std::span<const double> lows,
                                       std::span<const double> opens, const Band& bands,
                                       std::vector<HlBandBarTrace>* trace) {
  const size_t n = highs.size();
  std::vector<EntrySignal> signals;
  if (n == 0) return signals;
  contract::require_length(kWhere, lows.size(), n, "lows");
  contract::require_length(kWhere, opens.size(), n, "opens");
  contract::require_length(kWhere, bands.upper_size(), n - 1, "upper");
  contract::require_length(kWhere, bands.lower_size(), n - 1, "lower");
  if (trace) {
    trace->push_back({std::nullopt, std::nullopt, {}, 0, highs[0], lows[0], awaiting_short});
  }
  for (size_t j = 1; j < n; ++j) {
    HlBandBarTrace* row = nullptr;
    if (trace) {
      trace->push_back(
          {bands.upper(j - 1), bands.lower(j - 1), {}, j, highs[j], lows[j], awaiting_short});
      row = &trace->back();
    }
    double upper = 0.0;
    double lower = 0.0;
    if (!bands.both(j - 1, upper, lower)) continue;
    if (!breaks(awaiting_short, highs[j], lows[j], upper, lower)) continue;
    record_break(tick_size, awaiting_short, highs, lows, opens, j, upper, lower, signals);
    if (row) row->signals.push_back(signals.back().direction);
  }
  return signals;
}

}  // namespace

std::vector<EntrySignal> HlBandDetector::detect_inner(std::span<const double> highs,
                                                      std::span<const double> lows,
                                                      std::span<const double> opens,
                                                      const HlBandValues& bands,
                                                      std::vector<HlBandBarTrace>* trace) {
  return detect_breaks(tick_size, awaiting_short, highs, lows, opens, ValuesAt{bands}, trace);
}

std::vector<EntrySignal> HlBandDetector::detect_columns(std::span<const double> highs,
                                                        std::span<const double> lows,
                                                        std::span<const double> opens,
                                                        const HlBandColumns& bands) {
  return detect_breaks(tick_size, awaiting_short, highs, lows, opens, ColumnsAt{bands}, nullptr);
}

namespace {

// A bar that broke the band of the bar before on the awaited side, with that
// band.
struct Break {
  size_t bar;
  double upper;
  double lower;
  bool is_short;
};

// The breaks of the HL band of one length, the band worked out as
// for_each_band() works it out (van Herk / Gil-Werman: the suffix extremes of
// the block before and the prefix extremes of a bar's own block) and each
// bar tested against the band of the bar before as that is made. Both
// extremes are carried, but only the awaited side's band is made and tested
// bar by bar: the other is made at a break alone. The loops over the bars
// call nothing; a block's breaks are noted and become signals after it.
class BreaksFromBars {
 public:
  BreaksFromBars(double tick, std::span<const double> highs, std::span<const double> lows,
                 std::span<const double> opens, std::vector<EntrySignal>& signals)
      : tick_(tick),
        highs_(highs.data()),
        lows_(lows.data()),
        opens_(opens),
        n_(highs.size()),
        signals_(signals) {}

  // Answers the side awaited after the bars. A band of bar i < n - 1 is
  // tested by bar i + 1; a length of 0 or of the bar count and beyond gives
  // none to test.
  bool run(size_t len, bool awaiting_short) {
    if (len == 0 || len >= n_) return awaiting_short;
    constexpr double inf = std::numeric_limits<double>::infinity();
    const double* const highs = highs_;
    const double* const lows = lows_;
    breaks_.resize(len);
    // suffix[k]: extremes of block element k to the block's end; element
    // `len` stands for a window that starts exactly at the next block.
    std::vector<double> suffix_high(len + 1, -inf);
    std::vector<double> suffix_low(len + 1, inf);
    double high = -inf;
    double low = inf;
    for (size_t i = 0; i < len; ++i) {
      high = std::max(high, highs[i]);
      low = std::min(low, lows[i]);
    }
    size_t found = 0;
    if (awaiting_short ? lows[len] < low : highs[len] > high) {
      breaks_[found++] = {len, high, low, awaiting_short};
      awaiting_short = !awaiting_short;
    }
    flush(found);
    for (size_t block = len; block + 1 < n_; block += len) {
      const size_t previous = block - len;
      models::hlband::block_suffix_extremes(highs + previous, lows + previous, len,
                                            suffix_high.data(), suffix_low.data());
      const size_t count = std::min(block + len, n_ - 1) - block;
      fetch_opens(block + 1, count);
      // Bar block + k + 1 tests the band of bar block + k: the suffix of the
      // block before from k + 1 and this block's prefix up to k.
      const double* const h = highs + block;
      const double* const l = lows + block;
      double prefix_high = -inf;
      double prefix_low = inf;
      found = 0;
      size_t k = 0;
      while (k < count) {
        if (awaiting_short) {
          for (; k < count; ++k) {
            prefix_high = std::max(prefix_high, h[k]);
            prefix_low = std::min(prefix_low, l[k]);
            if (l[k + 1] < std::min(suffix_low[k + 1], prefix_low)) break;
          }
        } else {
          for (; k < count; ++k) {
            prefix_high = std::max(prefix_high, h[k]);
            prefix_low = std::min(prefix_low, l[k]);
            if (h[k + 1] > std::max(suffix_high[k + 1], prefix_high)) break;
          }
        }
        if (k == count) break;
        breaks_[found++] = {block + k + 1, std::max(suffix_high[k + 1], prefix_high),
                            std::min(suffix_low[k + 1], prefix_low), awaiting_short};
        awaiting_short = !awaiting_short;
        ++k;
      }
      flush(found);
    }
    return awaiting_short;
  }

 private:
  // Only a signal bar reads its open, one bar in thirty or so: fetched ahead
  // a line at a time, the opens stream in with the highs and lows instead of
  // each signal waiting on a miss.
  void fetch_opens(size_t from, size_t count) const {
    constexpr size_t kAhead = 64;
    constexpr size_t kPerLine = 64 / sizeof(double);
    for (size_t k = 0; k < count; k += kPerLine) {
      __builtin_prefetch(opens_.data() + from + kAhead + k);
    }
  }

  void flush(size_t found) {
    for (size_t b = 0; b < found; ++b) {
      const Break& x = breaks_[b];
      signals_.push_back(signal_of_break(tick_, x.is_short, highs_, lows_, opens_.data(), x.bar,
                                         x.upper, x.lower));
    }
  }

  const double tick_;
  const double* const highs_;
  const double* const lows_;
  const std::span<const double> opens_;
  const size_t n_;
  std::vector<EntrySignal>& signals_;
  // The breaks of the block at hand, at most one a bar.
  std::vector<Break> breaks_;
};

}  // namespace

std::vector<EntrySignal> HlBandDetector::detect_from_bars(std::span<const double> highs,
                                                          std::span<const double> lows,
                                                          std::span<const double> opens,
                                                          uint64_t length) {
  const size_t n = highs.size();
  std::vector<EntrySignal> signals;
  if (n == 0) return signals;
  contract::require_length(kWhere, lows.size(), n, "lows");
  contract::require_length(kWhere, opens.size(), n, "opens");
  const size_t len = length >= n ? n : static_cast<size_t>(length);
  // A break of one side follows one of the other, which takes the price
  // across the band, most often some bars of its length: room for one every
  // length + 1 bars is rarely outgrown, and years of signals grown by
  // doubling are copied again and again.
  if (len > 0 && len < n) signals.reserve(n / (len + 1));
  awaiting_short = BreaksFromBars(tick_size, highs, lows, opens, signals).run(len, awaiting_short);
  return signals;
}

std::vector<EntrySignal> HlBandDetector::detect(std::span<const double> highs,
                                                std::span<const double> lows,
                                                std::span<const double> opens,
                                                const HlBandValues& bands) {
  return detect_inner(highs, lows, opens, bands, nullptr);
}

std::vector<EntrySignal> HlBandDetector::detect_with_trace(std::span<const double> highs,
                                                           std::span<const double> lows,
                                                           std::span<const double> opens,
                                                           const HlBandValues& bands,
                                                           std::vector<HlBandBarTrace>& trace) {
  return detect_inner(highs, lows, opens, bands, &trace);
}

BreakRunResult BreakDetector::run(std::span<const double> highs, std::span<const double> lows,
                                  std::span<const double> opens,
                                  std::span<const std::optional<double>> upper,
                                  std::span<const std::optional<double>> lower,
                                  std::span<const std::string> datetimes) {
  const size_t n = highs.size();
  BreakRunResult out;
  if (n == 0) return out;
  contract::require_length(kWhere, lows.size(), n, "lows");
  contract::require_length(kWhere, opens.size(), n, "opens");
  contract::require_length(kWhere, datetimes.size(), n, "datetimes");
  contract::require_length(kWhere, upper.size(), n - 1, "upper");
  contract::require_length(kWhere, lower.size(), n - 1, "lower");
  // An entry carried over from the last call must lie in these bars.
  contract::require_length(kWhere, n,
                           static_cast<size_t>(std::max(long_entry_index, short_entry_index) + 1),
                           "highs (open entry)");

  // The trade of the open position of one side, closed at `price` on bar j.
  const auto close_trade = [&](bool is_long_trade, double entry, size_t entry_bar, double best,
                               size_t j, double price) {
    TradeDetail trade;
    trade.direction = models::backtest::direction_text(is_long_trade);
    trade.entry_datetime = datetimes[entry_bar];
    trade.exit_datetime = datetimes[j];
    trade.entry_bar_datetime = trade.entry_datetime;
    trade.exit_bar_datetime = trade.exit_datetime;
    trade.entry_price = entry;
    trade.exit_price = price;
    trade.range = best;
    trade.mfe = best;
    trade.mae = 0.0;
    trade.target_reached = best >= target_profit;
    if (trade.target_reached) {
      trade.exit_reason = "target";
      trade.profit = target_profit_booked(is_long_trade, entry, target_profit, entry_bar, j, highs,
                                          lows, opens);
    } else {
      trade.exit_reason = "reverse_signal";
      trade.profit = is_long_trade ? price - entry : entry - price;
    }
    trade.bars_held = static_cast<int64_t>(j - entry_bar);
    out.trades.push_back(std::move(trade));
  };

  for (size_t j = 1; j < n; ++j) {
    const auto bar = static_cast<int64_t>(j);
    if (long_entry_index >= 0 && highs[j] > highest_high) {
      highest_high = highs[j];
      highest_high_index = bar;
    }
    if (short_entry_index >= 0 && lows[j] < lowest_low) {
      lowest_low = lows[j];
      lowest_low_index = bar;
    }
    if (!upper[j - 1] || !lower[j - 1]) continue;
    const bool upside = highs[j] > *upper[j - 1];
    const bool downside = lows[j] < *lower[j - 1];
    const bool long_before = is_long;
    if (is_long) {
      if (!downside) continue;
      const double price =
          trigger_price(SignalDirection::Short, *lower[j - 1], opens[j], tick_size);
      if (long_entry_index >= 0) {
        close_trade(true, long_entry_price, static_cast<size_t>(long_entry_index),
                    highest_high - long_entry_price, j, price);
      }
      long_entry_price = -1.0;
      long_entry_index = -1;
      short_entry_price = price;
      short_entry_index = bar;
      short_entry_bar_high = highs[j];
      lowest_low = lows[j];
      lowest_low_index = bar;
    } else {
      if (!upside) continue;
      const double price = trigger_price(SignalDirection::Long, *upper[j - 1], opens[j], tick_size);
      if (short_entry_index >= 0) {
        close_trade(false, short_entry_price, static_cast<size_t>(short_entry_index),
                    short_entry_price - lowest_low, j, price);
      }
      short_entry_price = -1.0;
      short_entry_index = -1;
      long_entry_price = price;
      long_entry_index = bar;
      long_entry_bar_low = lows[j];
      highest_high = highs[j];
      highest_high_index = bar;
    }
    is_long = !is_long;
    out.reversals.push_back({j, upside, downside, long_before, is_long});
  }
  return out;
}

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
