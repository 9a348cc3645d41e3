#include "zu225_vavivavu/engine/signal/hlband_detector/detector.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "../contract.hpp"
#include "zu225_vavivavu/models/backtest/trade_side.hpp"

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

// Records the break of bar j and turns the awaited side: a bar in thirty or
// so, kept out of the loops over every bar.
[[gnu::noinline]] void record_break(double tick_size, bool& awaiting_short,
                                    std::span<const double> highs, std::span<const double> lows,
                                    std::span<const double> opens, size_t j, double upper,
                                    double lower, std::vector<EntrySignal>& signals) {
  if (awaiting_short) {
    signals.push_back({j, trigger_price(SignalDirection::Short, lower, opens[j], tick_size),
                       highs[j], lows[j], lower, SignalDirection::Short, highs[j] > upper});
  } else {
    signals.push_back({j, trigger_price(SignalDirection::Long, upper, opens[j], tick_size),
                       highs[j], lows[j], upper, SignalDirection::Long, lows[j] < lower});
  }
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

// The loop of detect_breaks, fed the band a block at a time as the band's
// pass works it out: the bars after the block's are tested then, while the
// pass has just read them. Between two breaks only the awaited side is
// compared, in a loop that calls nothing, so that it keeps its state in
// registers; a band value is never NaN here, as for_each_band() puts none.
struct BreaksByBlock {
  double tick_size;
  bool awaiting_short;
  std::span<const double> highs;
  std::span<const double> lows;
  std::span<const double> opens;
  std::vector<EntrySignal>& signals;
  size_t next = 0;  // the bar whose band comes next

  void absent(size_t count) { next += count; }

  void put(std::span<const double> upper, std::span<const double> lower) {
    const size_t count = upper.size();
    // Bar next + k + 1 tests the band of bar next + k; the last bar's band
    // tests nothing.
    const size_t tested = next + 1 < highs.size() ? std::min(count, highs.size() - next - 1) : 0;
    const double* const high = highs.data() + next + 1;
    const double* const low = lows.data() + next + 1;
    // Only a signal bar reads its open, one bar in thirty or so: fetched
    // ahead a line at a time, the opens stream in with the highs and lows
    // instead of each signal waiting on a miss.
    constexpr size_t kAhead = 64;
    constexpr size_t kPerLine = 64 / sizeof(double);
    for (size_t k = 0; k < tested; k += kPerLine) {
      __builtin_prefetch(opens.data() + next + 1 + kAhead + k);
    }
    size_t k = 0;
    while (k < tested) {
      if (awaiting_short) {
        while (k < tested && !(low[k] < lower[k])) ++k;
      } else {
        while (k < tested && !(high[k] > upper[k])) ++k;
      }
      if (k == tested) break;
      record_break(tick_size, awaiting_short, highs, lows, opens, next + k + 1, upper[k], lower[k],
                   signals);
      ++k;
    }
    next += count;
  }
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
  BreaksByBlock out{tick_size, awaiting_short, highs, lows, opens, signals};
  hlband::for_each_band(highs, lows.first(n), length, out);
  awaiting_short = out.awaiting_short;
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
