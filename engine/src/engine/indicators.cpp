#include "zu225_vavivavu/engine/indicators.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>

#include "zu225_vavivavu/engine/session.hpp"

namespace zu225_vavivavu::engine::indicators {

namespace {

namespace ct = platform::civil_time;

// A working buffer of `size` elements: on the stack up to N, else one heap
// block. Elements start unset.
template <class T, size_t N>
class Scratch {
 public:
  explicit Scratch(size_t size) {
    if (size > N) heap_.resize(size);
    data_ = size > N ? heap_.data() : inline_.data();
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T& operator[](size_t i) { return data_[i]; }
  T* data() { return data_; }

 private:
  std::array<T, N> inline_;
  std::vector<T> heap_;
  T* data_ = nullptr;
};

// --- RCI ---

struct RankedValue {
  double value;
  uint64_t index;
};

// Highest first; NaNs after every number, older first. Equal numbers are
// equivalent: they share one rank, so their order does not matter.
bool ranks_before_nan_aware(const RankedValue& a, const RankedValue& b) {
  const bool a_nan = std::isnan(a.value);
  const bool b_nan = std::isnan(b.value);
  if (a_nan || b_nan) return a_nan && b_nan ? a.index < b.index : b_nan;
  return a.value > b.value;
}

bool ranks_before(const RankedValue& a, const RankedValue& b) { return a.value > b.value; }

void sort_by_rank(RankedValue* first, RankedValue* last) {
  const bool any_nan = std::any_of(first, last, [](const RankedValue& v) { return std::isnan(v.value); });
  std::sort(first, last, any_nan ? ranks_before_nan_aware : ranks_before);
}

// Every quantity below is a whole number (twice a rank, an index), so S comes
// out exact whatever the order of the work. The arithmetic is modulo 2^64:
// intermediate sums may wrap, the final 4S (at most about p^3) does not.
using Wide = uint64_t;

// sum of k^2 for k = 1..p, without an intermediate that overflows first.
Wide sum_of_squares(Wide p) {
  const Wide half = p % 2 == 0 ? p / 2 * (p + 1) : (p + 1) / 2 * p;  // p (p + 1) / 2
  const Wide odd = 2 * p + 1;
  return half % 3 == 0 ? half / 3 * odd : odd / 3 * half;
}

struct CountSum {
  Wide count = 0;
  Wide sum = 0;
};

// The window's elements by rank key (0 = highest price): a Fenwick tree of
// counts and index sums for "keys below k", and the same per key. Keeps
//   Q = sum of index * R over the window, R = twice the price rank, and
//   ties = sum over groups of equal values of (E - 1) E (E + 1) / 3,
// which with the window's place give S exactly.
class RankWindow {
 public:
  RankWindow(CountSum* tree, CountSum* at_key) : tree_(tree), at_key_(at_key) {}

  void reset(size_t keys) {
    keys_ = keys;
    std::fill(tree_, tree_ + keys + 1, CountSum{});
    std::fill(at_key_, at_key_ + keys, CountSum{});
    total_ = CountSum{};
    q_ = 0;
    ties_ = 0;
  }

  void insert(Wide index, size_t key) {
    const CountSum below = below_key(key);
    const CountSum equal = at_key_[key];
    const Wide after_sum = total_.sum - below.sum - equal.sum;
    // The newcomer pushes every lower price down a whole rank (R + 2) and
    // every equal price half a rank (R + 1).
    const Wide r = 2 * below.count + equal.count + 2;
    q_ += 2 * after_sum + equal.sum + index * r;
    ties_ += equal.count * (equal.count + 1);
    add(index, key, 1);
  }

  void remove(Wide index, size_t key) {
    add(index, key, Wide(0) - 1);
    const CountSum below = below_key(key);
    const CountSum equal = at_key_[key];
    const Wide after_sum = total_.sum - below.sum - equal.sum;
    const Wide r = 2 * below.count + equal.count + 2;
    q_ -= 2 * after_sum + equal.sum + index * r;
    ties_ -= equal.count * (equal.count + 1);
  }

  // 4S for a full window of `period` elements whose newest index is `newest`.
  Wide four_s(Wide newest, Wide period, Wide eight_sum_k2) const {
    // sum (2t - R)^2 = 4 sum t^2 - 2 sum 2t R + sum R^2, where t = newest + 1 - index,
    // sum R = p (p + 1) and sum R^2 = 4 sum k^2 - ties.
    return eight_sum_k2 - 4 * (newest + 1) * period * (period + 1) + 4 * q_ - ties_;
  }

 private:
  CountSum below_key(size_t key) const {
    CountSum s;
    for (size_t k = key; k > 0; k &= k - 1) {
      s.count += tree_[k].count;
      s.sum += tree_[k].sum;
    }
    return s;
  }

  void add(Wide index, size_t key, Wide sign) {
    const Wide di = index * sign;
    at_key_[key].count += sign;
    at_key_[key].sum += di;
    total_.count += sign;
    total_.sum += di;
    for (size_t k = key + 1; k <= keys_; k += k & (~k + 1)) {
      tree_[k].count += sign;
      tree_[k].sum += di;
    }
  }

  CountSum* tree_;
  CountSum* at_key_;
  size_t keys_ = 0;
  CountSum total_;
  Wide q_ = 0;
  Wide ties_ = 0;
};

double s_from_four_s(Wide four_s) { return static_cast<double>(four_s) / 4.0; }

// --- Session phase ---

// Two ASCII digits at `p`, or -1.
int two_digits(const char* p) {
  const unsigned a = static_cast<unsigned char>(p[0]) - unsigned{'0'};
  const unsigned b = static_cast<unsigned char>(p[1]) - unsigned{'0'};
  if (a > 9 || b > 9) return -1;
  return static_cast<int>(a * 10 + b);
}

// Reads labels "%Y-%m-%d %H:%M" and remembers the last date read, so that a
// run of one day's bars reads its date once.
class PhaseReader {
 public:
  std::optional<SessionPhase> read(std::string_view text) {
    if (text.size() != 16 || text[10] != ' ' || text[13] != ':') return std::nullopt;
    if (!has_last_ || std::memcmp(text.data(), last_text_.data(), 10) != 0) read_date(text);
    if (!last_date_) return std::nullopt;
    const int hour = two_digits(text.data() + 11);
    const int minute = two_digits(text.data() + 14);
    if (hour < 0 || minute < 0 || hour > 23 || minute > 59) return std::nullopt;
    const auto kind = session::classify_session(
        *last_date_, session::TimeOfDay{static_cast<uint32_t>(hour), static_cast<uint32_t>(minute), 0});
    if (!kind) return SessionPhase::Closed;
    return *kind == session::SessionKind::Day ? SessionPhase::Day : SessionPhase::Night;
  }

 private:
  void read_date(std::string_view text) {
    std::memcpy(last_text_.data(), text.data(), 10);
    has_last_ = true;
    last_date_.reset();
    if (text[4] != '-' || text[7] != '-') return;
    const int y_hi = two_digits(text.data());
    const int y_lo = two_digits(text.data() + 2);
    const int month = two_digits(text.data() + 5);
    const int day = two_digits(text.data() + 8);
    if (y_hi < 0 || y_lo < 0 || month < 0 || day < 0) return;
    last_date_ = ct::make_date(y_hi * 100 + y_lo, static_cast<uint32_t>(month),
                               static_cast<uint32_t>(day));
  }

  std::array<char, 10> last_text_{};
  bool has_last_ = false;
  std::optional<ct::Date> last_date_;
};

std::string_view label_text(const MinuteLabel& label) { return label.view(); }
std::string_view label_text(const std::string& label) { return label; }

template <class Label>
IndicatorSeries vwap_of(std::span<const double> highs, std::span<const double> lows,
                        std::span<const double> closes, std::span<const double> volumes,
                        std::span<const Label> datetimes, std::string_view reset_mode) {
  IndicatorSeries out(highs.size());
  const size_t n = std::min({highs.size(), lows.size(), closes.size(), volumes.size(),
                             datetimes.size()});
  const VwapReset mode = vwap_reset_of(reset_mode);
  PhaseReader reader;
  double price_volume = 0.0;
  double volume_total = 0.0;
  std::optional<SessionPhase> previous;
  std::optional<double> last;
  for (size_t i = 0; i < n; ++i) {
    const std::optional<SessionPhase> phase = reader.read(label_text(datetimes[i]));
    if (phase && *phase != SessionPhase::Closed) {
      if (previous && vwap_resets(mode, *previous, *phase)) {
        price_volume = 0.0;
        volume_total = 0.0;
      }
      const double volume = volumes[i];
      // A bar without volume, even the first of a new run, shows the value
      // before it.
      if (volume > 0.0) {
        price_volume += typical_price(highs[i], lows[i], closes[i]) * volume;
        volume_total += volume;
        if (volume_total > 0.0) last = price_volume / volume_total;
      }
      previous = phase;
    }
    out[i] = last;
  }
  return out;
}

}  // namespace

VwapReset vwap_reset_of(std::string_view mode) {
  if (mode == "day_start") return VwapReset::DayStart;
  if (mode == "night_start") return VwapReset::NightStart;
  return VwapReset::Session;
}

double rci_rank_distance(std::span<const double> window) {
  const size_t p = window.size();
  std::vector<RankedValue> sorted(p);
  for (size_t j = 0; j < p; ++j) sorted[j] = {window[j], j};
  sort_by_rank(sorted.data(), sorted.data() + p);
  Wide four_s = 0;
  for (size_t first = 0; first < p;) {
    size_t last = first + 1;
    while (last < p && sorted[last].value == sorted[first].value) ++last;
    // Ranks first + 1 .. last; twice their mean.
    const auto twice_rank = static_cast<int64_t>(first + last + 1);
    for (size_t j = first; j < last; ++j) {
      const auto twice_time = static_cast<int64_t>(2 * (p - sorted[j].index));
      const int64_t d = twice_time - twice_rank;
      four_s += static_cast<Wide>(d * d);
    }
    first = last;
  }
  return s_from_four_s(four_s);
}

IndicatorSeries calc_sma(std::span<const double> values, uint64_t period) {
  const size_t n = values.size();
  IndicatorSeries out(n);
  if (period == 0 || period > n) return out;
  double sum = 0.0;
  for (size_t i = 0; i < period; ++i) sum += values[i];
  out[period - 1] = mean_of_sum(sum, period);
  for (size_t i = period; i < n; ++i) {
    sum += values[i];
    sum -= values[i - period];
    out[i] = mean_of_sum(sum, period);
  }
  return out;
}

IndicatorSeries calc_ema(std::span<const double> values, uint64_t period) {
  const size_t n = values.size();
  IndicatorSeries out(n);
  if (period == 0 || period > n) return out;
  double sum = 0.0;
  for (size_t i = 0; i < period; ++i) sum += values[i];
  double value = mean_of_sum(sum, period);
  out[period - 1] = value;
  const double weight = ema_weight(period);
  for (size_t i = period; i < n; ++i) {
    value = ema_step(value, values[i], weight);
    out[i] = value;
  }
  return out;
}

IndicatorSeries calc_rsi(std::span<const double> values, uint64_t period) {
  const size_t n = values.size();
  IndicatorSeries out(n);
  if (period == 0 || period >= n) return out;
  double gain_sum = 0.0;
  double loss_sum = 0.0;
  for (size_t i = 1; i <= period; ++i) {
    const double change = values[i] - values[i - 1];
    gain_sum += gain_of(change);
    loss_sum += loss_of(change);
  }
  double average_gain = mean_of_sum(gain_sum, period);
  double average_loss = mean_of_sum(loss_sum, period);
  out[period] = rsi_value(average_gain, average_loss);
  for (size_t i = period + 1; i < n; ++i) {
    const double change = values[i] - values[i - 1];
    average_gain = wilder_step(average_gain, gain_of(change), period);
    average_loss = wilder_step(average_loss, loss_of(change), period);
    out[i] = rsi_value(average_gain, average_loss);
  }
  return out;
}

IndicatorSeries calc_rci(std::span<const double> values, uint64_t period) {
  const size_t n = values.size();
  IndicatorSeries out(n);
  if (period == 0 || period > n) return out;
  // The windows ending at e .. e + p - 1 together hold at most 2p - 1
  // values: rank those once, then slide the window over them, so each bar
  // costs O(log p) and each epoch of p bars one sort.
  const size_t touched = 2 * period - 1;
  constexpr size_t kInline = 127;
  Scratch<RankedValue, kInline> sorted(touched);
  Scratch<size_t, kInline> key_of(touched);
  Scratch<CountSum, kInline + 1> tree(touched + 1);
  Scratch<CountSum, kInline> at_key(touched);
  RankWindow window(tree.data(), at_key.data());
  const Wide eight_sum_k2 = 8 * sum_of_squares(period);

  for (size_t first_end = period - 1; first_end < n; first_end += period) {
    const size_t base = first_end + 1 - period;
    const size_t stop = std::min(first_end + period, n);
    const size_t count = stop - base;
    for (size_t j = 0; j < count; ++j) sorted[j] = {values[base + j], base + j};
    sort_by_rank(sorted.data(), sorted.data() + count);
    size_t key = 0;
    for (size_t j = 0; j < count; ++j) {
      if (j > 0 && !(sorted[j].value == sorted[j - 1].value)) ++key;
      key_of[sorted[j].index - base] = key;
    }
    window.reset(key + 1);
    for (size_t i = base; i <= first_end; ++i) window.insert(i, key_of[i - base]);
    out[first_end] = rci_value(s_from_four_s(window.four_s(first_end, period, eight_sum_k2)), period);
    for (size_t i = first_end + 1; i < stop; ++i) {
      window.remove(i - period, key_of[i - period - base]);
      window.insert(i, key_of[i - base]);
      out[i] = rci_value(s_from_four_s(window.four_s(i, period, eight_sum_k2)), period);
    }
  }
  return out;
}

MacdSeries calc_macd(std::span<const double> values, uint64_t fast, uint64_t slow,
                     uint64_t signal) {
  const size_t n = values.size();
  MacdSeries out{IndicatorSeries(n), IndicatorSeries(n), IndicatorSeries(n)};
  const uint64_t longer = std::max(fast, slow);
  if (fast == 0 || slow == 0 || longer > n) return out;

  // Both EMAs as calc_ema computes them, in one pass; the signal is an EMA
  // over the MACD values, which run without a gap from the longer seed on.
  struct Ema {
    uint64_t period;
    double weight;
    double sum = 0.0;
    double value = 0.0;
    uint64_t count = 0;
    bool add(double x) {
      if (count < period) {
        sum += x;
        if (++count < period) return false;
        value = mean_of_sum(sum, period);
        return true;
      }
      value = ema_step(value, x, weight);
      return true;
    }
  };
  Ema fast_ema{fast, ema_weight(fast)};
  Ema slow_ema{slow, ema_weight(slow)};
  Ema signal_ema{signal, signal == 0 ? 0.0 : ema_weight(signal)};
  for (size_t i = 0; i < n; ++i) {
    const bool has_fast = fast_ema.add(values[i]);
    const bool has_slow = slow_ema.add(values[i]);
    if (!has_fast || !has_slow) continue;
    const double macd = fast_ema.value - slow_ema.value;
    out.macd[i] = macd;
    if (signal != 0 && signal_ema.add(macd)) {
      out.signal[i] = signal_ema.value;
      out.histogram[i] = macd - signal_ema.value;
    }
  }
  return out;
}

StochasticSeries calc_stochastic(std::span<const double> highs, std::span<const double> lows,
                                 std::span<const double> closes, uint64_t period,
                                 uint64_t smooth1, uint64_t smooth2) {
  const size_t n = closes.size();
  StochasticSeries out;
  out.k.resize(n);
  const size_t usable = std::min({n, highs.size(), lows.size()});
  if (period != 0 && period <= usable) {
    // Indices of the window's candidates for highest (falling highs) and
    // lowest (rising lows), oldest first, in rings of `period` slots: each
    // bar enters and leaves once, so the window is never scanned again.
    constexpr size_t kInline = 256;
    Scratch<size_t, kInline> high_ring(period);
    Scratch<size_t, kInline> low_ring(period);
    size_t high_head = 0, high_size = 0, low_head = 0, low_size = 0;
    auto at = [period](size_t head, size_t k) {
      const size_t slot = head + k;
      return slot >= period ? slot - period : slot;
    };
    for (size_t i = 0; i < usable; ++i) {
      if (high_size > 0 && high_ring[high_head] + period <= i) {
        high_head = at(high_head, 1);
        --high_size;
      }
      if (low_size > 0 && low_ring[low_head] + period <= i) {
        low_head = at(low_head, 1);
        --low_size;
      }
      const double high = highs[i];
      if (!std::isnan(high)) {
        while (high_size > 0 && highs[high_ring[at(high_head, high_size - 1)]] <= high) --high_size;
        high_ring[at(high_head, high_size++)] = i;
      }
      const double low = lows[i];
      if (!std::isnan(low)) {
        while (low_size > 0 && lows[low_ring[at(low_head, low_size - 1)]] >= low) --low_size;
        low_ring[at(low_head, low_size++)] = i;
      }
      if (i + 1 < period) continue;
      const double highest =
          high_size > 0 ? highs[high_ring[high_head]] : -std::numeric_limits<double>::infinity();
      const double lowest =
          low_size > 0 ? lows[low_ring[low_head]] : std::numeric_limits<double>::infinity();
      out.k[i] = stochastic_raw(closes[i], highest, lowest);
    }
  }
  out.d = sma_of_options(out.k, smooth1);
  out.slow_d = sma_of_options(out.d, smooth2);
  return out;
}

IndicatorSeries sma_of_options(std::span<const std::optional<double>> series, uint64_t period) {
  const size_t n = series.size();
  IndicatorSeries out(n);
  if (period == 0 || period > n) return out;
  size_t present_run = 0;
  for (size_t i = 0; i < n; ++i) {
    present_run = series[i] ? present_run + 1 : 0;
    if (present_run < period) continue;
    double sum = 0.0;
    for (size_t j = i + 1 - period; j <= i; ++j) sum += *series[j];
    out[i] = mean_of_sum(sum, period);
  }
  return out;
}

std::optional<SessionPhase> parse_session_from_datetime(std::string_view datetime) {
  return PhaseReader{}.read(datetime);
}

IndicatorSeries calc_vwap(std::span<const double> highs, std::span<const double> lows,
                          std::span<const double> closes, std::span<const double> volumes,
                          std::span<const MinuteLabel> datetimes, std::string_view reset_mode) {
  return vwap_of(highs, lows, closes, volumes, datetimes, reset_mode);
}

IndicatorSeries calc_vwap(std::span<const double> highs, std::span<const double> lows,
                          std::span<const double> closes, std::span<const double> volumes,
                          std::span<const std::string> datetimes, std::string_view reset_mode) {
  return vwap_of(highs, lows, closes, volumes, datetimes, reset_mode);
}

}  // namespace zu225_vavivavu::engine::indicators
