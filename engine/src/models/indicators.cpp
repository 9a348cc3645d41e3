#include "zu225_vavivavu/models/indicators.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>

#include "zu225_vavivavu/models/hlband.hpp"
#include "zu225_vavivavu/models/peaks_bottoms.hpp"
#include "zu225_vavivavu/models/session.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace zu225_vavivavu::models::indicators {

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

// Highest first; NaNs after every number, older first. Equal numbers are
// equivalent: they share one rank, so their order does not matter.
bool ranks_before_nan_aware(const RankedValue& a, const RankedValue& b) {
  const bool a_nan = std::isnan(a.value);
  const bool b_nan = std::isnan(b.value);
  if (a_nan || b_nan) return a_nan && b_nan ? a.index < b.index : b_nan;
  return a.value > b.value;
}

void sort_by_rank(RankedValue* first, RankedValue* last) {
  if (std::any_of(first, last, [](const RankedValue& v) { return std::isnan(v.value); })) {
    std::sort(first, last, [](const RankedValue& a, const RankedValue& b) {
      return ranks_before_nan_aware(a, b);
    });
  } else {
    std::sort(first, last,
              [](const RankedValue& a, const RankedValue& b) { return a.value > b.value; });
  }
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

double s_from_four_s(Wide four_s) {
  return static_cast<double>(four_s) / 4.0;
}

// --- Session phase ---

// The phase of every minute of the day under the session hours before and
// from the cut-over. classify_session depends on the date only through
// session_version(), so one date of each side stands for all of them.
using MinutePhases = std::array<SessionPhase, 1440>;

const std::array<MinutePhases, 2>& minute_phases() {
  static const std::array<MinutePhases, 2> table = [] {
    std::array<MinutePhases, 2> t{};
    const ct::Date new_hours = session::cutoff_date();
    const ct::Date old_hours = ct::add_days(new_hours, -1);
    for (size_t version = 0; version < 2; ++version) {
      for (uint32_t m = 0; m < 1440; ++m) {
        const auto kind = session::classify_session(version == 1 ? new_hours : old_hours,
                                                    session::TimeOfDay{m / 60, m % 60, 0});
        t[version][m] = !kind                                ? SessionPhase::Closed
                        : *kind == session::SessionKind::Day ? SessionPhase::Day
                                                             : SessionPhase::Night;
      }
    }
    return t;
  }();
  return table;
}

// Two ASCII digits at `p`, or a number above 99.
unsigned two_digits(const char* p) {
  const unsigned a = static_cast<unsigned char>(p[0]) - unsigned{'0'};
  const unsigned b = static_cast<unsigned char>(p[1]) - unsigned{'0'};
  return a > 9 || b > 9 ? 100 : a * 10 + b;
}

// Reads labels "%Y-%m-%d %H:%M" (a real date, hour 0-23, minute 0-59) and
// remembers the last date read, so that a run of one day's bars reads its
// date once.
class PhaseReader {
 public:
  std::optional<SessionPhase> read(std::string_view text) {
    if (text.size() != 16) return std::nullopt;
    const char* c = text.data();
    if (c[10] != ' ' || c[13] != ':') return std::nullopt;
    uint64_t head = 0;
    uint16_t tail = 0;
    std::memcpy(&head, c, 8);
    std::memcpy(&tail, c + 8, 2);
    if (!has_date_ || head != date_head_ || tail != date_tail_) {
      date_head_ = head;
      date_tail_ = tail;
      has_date_ = true;
      minutes_ = phases_of_date(c);
    }
    if (minutes_ == nullptr) return std::nullopt;
    const unsigned hour = two_digits(c + 11);
    const unsigned minute = two_digits(c + 14);
    if (hour > 23 || minute > 59) return std::nullopt;
    return (*minutes_)[hour * 60 + minute];
  }

 private:
  static const MinutePhases* phases_of_date(const char* c) {
    if (c[4] != '-' || c[7] != '-') return nullptr;
    const unsigned century = two_digits(c);
    const unsigned year = two_digits(c + 2);
    const unsigned month = two_digits(c + 5);
    const unsigned day = two_digits(c + 8);
    if (century > 99 || year > 99 || month > 99 || day > 99) return nullptr;
    const auto date = ct::make_date(static_cast<int32_t>(century * 100 + year), month, day);
    if (!date) return nullptr;
    return &minute_phases()[session::session_version(*date) ? 1 : 0];
  }

  uint64_t date_head_ = 0;
  uint16_t date_tail_ = 0;
  bool has_date_ = false;
  const MinutePhases* minutes_ = nullptr;
};

std::string_view label_text(const MinuteLabel& label) {
  return label.view();
}
std::string_view label_text(const std::string& label) {
  return label;
}

template <class Label>
IndicatorSeries vwap_of(std::span<const double> highs, std::span<const double> lows,
                        std::span<const double> closes, std::span<const double> volumes,
                        std::span<const Label> datetimes, std::string_view reset_mode) {
  IndicatorSeries out(highs.size());
  std::optional<double>* o = out.data();
  const size_t n =
      std::min({highs.size(), lows.size(), closes.size(), volumes.size(), datetimes.size()});
  const VwapReset mode = vwap_reset_of(reset_mode);
  PhaseReader reader;
  double price_volume = 0.0;
  double volume_total = 0.0;
  std::optional<SessionPhase> previous;
  // The value every later bar repeats until the next one; held as a plain
  // double, not an optional, so that writing it is a plain store.
  double last = 0.0;
  bool has_last = false;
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
        if (volume_total > 0.0) {
          last = price_volume / volume_total;
          has_last = true;
        }
      }
      previous = phase;
    }
    if (has_last) o[i] = last;
  }
  return out;
}

// Results are made whole (every element absent) and then written through a
// plain pointer: appending instead would put a call to the growth path into
// every loop, and with it the loop's running values out of registers.

}  // namespace

VwapReset vwap_reset_of(std::string_view mode) {
  if (mode == "day_start") return VwapReset::DayStart;
  if (mode == "night_start") return VwapReset::NightStart;
  return VwapReset::Session;
}

double rci_rank_distance(std::span<const double> window) {
  std::vector<RankedValue> sorted;
  return rci_rank_distance(window, sorted);
}

double rci_rank_distance(std::span<const double> window, std::vector<RankedValue>& sorted) {
  const size_t p = window.size();
  sorted.resize(p);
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

namespace {

// The one-pass kernels below write each value through `o[i] = value`, so one
// body serves the optional series and the plain column (NaN where absent);
// they leave the slots before the first value as they found them. The SMA
// and RSI columns have kernels of their own, which give these values bit for
// bit in a shorter time.
template <class Slot>
void sma_into(std::span<const double> values, uint64_t period, Slot* o) {
  const size_t n = values.size();
  if (period == 0 || period > n) return;
  double sum = 0.0;
  for (size_t i = 0; i < period; ++i) sum += values[i];
  o[period - 1] = mean_of_sum(sum, period);
  for (size_t i = period; i < n; ++i) {
    sum += values[i];
    sum -= values[i - period];
    o[i] = mean_of_sum(sum, period);
  }
}

// Two doubles in one vector register. Every lane does the scalar arithmetic
// of the helpers it stands for, operation for operation, so the values stay
// those of the scalar form bit for bit; only the number of instructions, and
// with it the load on the one divider, goes down.
using Pair = double __attribute__((vector_size(16)));
using PairMask = int64_t __attribute__((vector_size(16)));

Pair pair_select(PairMask take_a, Pair a, Pair b) {
  return reinterpret_cast<Pair>((reinterpret_cast<PairMask>(a) & take_a) |
                                (reinterpret_cast<PairMask>(b) & ~take_a));
}

// Whole numbers of at most 2^32 (prices are whole yen, far below) add and
// subtract exactly in doubles while the sum stays below 2^52: a block starts
// from a sum of at most 2^51 and moves it by at most 2^33 a bar.
constexpr double kWholeBound = 4294967296.0;           // 2^32
constexpr double kWholeSumBound = 2251799813685248.0;  // 2^51
// Adding 1.5 * 2^52 rounds anything of at most 2^51 to a whole number.
constexpr double kRoundShift = 6755399441055744.0;
constexpr size_t kSmaBlock = 256;
constexpr int64_t kNoSign = std::numeric_limits<int64_t>::max();

// Zero bits in both lanes exactly when both values are whole numbers of at
// most kWholeBound: NaN and infinities leave bits set too.
PairMask whole_error(Pair x) {
  const Pair shift = {kRoundShift, kRoundShift};
  const Pair bound = {kWholeBound, kWholeBound};
  const Pair magnitude =
      reinterpret_cast<Pair>(reinterpret_cast<PairMask>(x) & PairMask{kNoSign, kNoSign});
  return reinterpret_cast<PairMask>(((x + shift) - shift) - x) | (magnitude > bound);
}

bool all_small_whole(const double* v, size_t count) {
  PairMask error = {0, 0};
  size_t k = 0;
  for (; k + 1 < count; k += 2) {
    Pair x;
    std::memcpy(&x, v + k, sizeof x);
    error |= whole_error(x);
  }
  if (k < count) error |= whole_error(Pair{v[k], 0.0});
  return (error[0] | error[1]) == 0;
}

bool is_small_whole_sum(double sum) {
  return std::fabs(sum) <= kWholeSumBound && (sum + kRoundShift) - kRoundShift == sum;
}

// Each block is written into `o` (its first value at o[0]), from `sum`
// as the bar before `start` left it, and returns the sum at its last bar.
// `clean_from` is kept across blocks: the values from there up to the block
// at hand are small whole numbers.
double sma_block_into(const double* v, size_t start, size_t end, uint64_t period, double sum,
                      size_t& clean_from, double* o) {
  const double p = static_cast<double>(period);
  const Pair divisor = {p, p};
  if (clean_from + period <= start && is_small_whole_sum(sum)) {
    const double start_sum = sum;
    PairMask error = {0, 0};
    size_t i = start;
    for (; i + 1 < end; i += 2) {
      Pair newest, oldest;
      std::memcpy(&newest, v + i, sizeof newest);
      std::memcpy(&oldest, v + i - period, sizeof oldest);
      error |= whole_error(newest);
      const Pair change = newest - oldest;
      // Exact as well: the sum moves by both changes in one addition, so
      // that one addition, not two, is chained from pair to pair.
      const double first = sum + change[0];
      sum += change[0] + change[1];
      const Pair means = Pair{first, sum} / divisor;
      std::memcpy(o + (i - start), &means, sizeof means);
    }
    if (i < end) {
      error |= whole_error(Pair{v[i], 0.0});
      sum += v[i] - v[i - period];
      o[i - start] = mean_of_sum(sum, period);
    }
    if ((error[0] | error[1]) == 0) return sum;
    sum = start_sum;
  }
  for (size_t i = start; i < end; ++i) {
    sum += v[i];
    sum -= v[i - period];
    o[i - start] = mean_of_sum(sum, period);
  }
  if (!all_small_whole(v + start, end - start)) clean_from = end;
  return sum;
}

// The column form of sma_into, which adds the newest value and subtracts
// the oldest: two additions chained from bar to bar. Where the sum and every
// value the window touches are small whole numbers, every one of those
// operations is exact, and so is any other order of the same additions: the
// changes of two bars are added to each other first and the sum moves by
// them at once. It comes out as the same number (never -0.0 in either
// form), so the means are the same bit for bit, with one addition chained
// per two bars instead of four.
// A block is tried that way while its values are checked; a block with any
// other value (a fraction, a NaN, a huge number) is done again the
// two-addition way, and so are the blocks whose window reaches back into it.
// The blocks are made in a buffer that stays in the first-level cache and
// appended to the column, which is so written once: marking the whole column
// absent first and then overwriting it cost as much as the means.
IndicatorColumn sma_column_of(std::span<const double> values, uint64_t period) {
  const size_t n = values.size();
  if (period == 0 || period > n) return IndicatorColumn(n, kAbsent);
  const double* v = values.data();
  IndicatorColumn out;
  out.reserve(n);
  out.assign(period - 1, kAbsent);
  double sum = 0.0;
  for (size_t i = 0; i < period; ++i) sum += v[i];
  out.push_back(mean_of_sum(sum, period));
  size_t clean_from = all_small_whole(v, period) ? 0 : period;
  std::array<double, kSmaBlock> block;
  for (size_t start = period; start < n; start += kSmaBlock) {
    const size_t end = std::min(start + kSmaBlock, n);
    sum = sma_block_into(v, start, end, period, sum, clean_from, block.data());
    out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(end - start));
  }
  return out;
}

template <class Slot>
void ema_into(std::span<const double> values, uint64_t period, Slot* o) {
  const size_t n = values.size();
  if (period == 0 || period > n) return;
  double sum = 0.0;
  for (size_t i = 0; i < period; ++i) sum += values[i];
  double value = mean_of_sum(sum, period);
  o[period - 1] = value;
  const double weight = ema_weight(period);
  for (size_t i = period; i < n; ++i) {
    value = ema_step(value, values[i], weight);
    o[i] = value;
  }
}

struct RsiAverages {
  double gain;
  double loss;
};

// The averages of the first `period` changes, from which both forms go on.
RsiAverages rsi_seed(std::span<const double> values, uint64_t period) {
  double gain_sum = 0.0;
  double loss_sum = 0.0;
  for (size_t i = 1; i <= period; ++i) {
    const double change = values[i] - values[i - 1];
    gain_sum += gain_of(change);
    loss_sum += loss_of(change);
  }
  return {mean_of_sum(gain_sum, period), mean_of_sum(loss_sum, period)};
}

template <class Slot>
void rsi_into(std::span<const double> values, uint64_t period, Slot* o) {
  const size_t n = values.size();
  if (period == 0 || period >= n) return;
  auto [average_gain, average_loss] = rsi_seed(values, period);
  o[period] = rsi_value(average_gain, average_loss);
  for (size_t i = period + 1; i < n; ++i) {
    const double change = values[i] - values[i - 1];
    average_gain = wilder_step(average_gain, gain_of(change), period);
    average_loss = wilder_step(average_loss, loss_of(change), period);
    o[i] = rsi_value(average_gain, average_loss);
  }
}

// {gain_of(change), loss_of(change)} without a branch: a rise keeps the
// change as the gain and +0.0 as the loss, anything else (a NaN included)
// the other way round with the change negated.
Pair gain_loss_of(double change) {
  const Pair zero = {0.0, 0.0};
  const PairMask rise = Pair{change, change} > zero;
  return pair_select(rise ^ PairMask{0, -1}, Pair{change, -change}, zero);
}

// The column form: the Wilder averages, the only chain carried from bar to
// bar, advance as one pair (one multiply, add and divide for both), and the
// RSI values of two bars at a time share their two divisions. The signs of
// the changes vary from bar to bar, so the gain and loss are selected
// without a branch: a mispredicted one empties the pipeline that otherwise
// keeps the averages' divisions back to back.
void rsi_column_into(std::span<const double> values, uint64_t period, double* o) {
  const size_t n = values.size();
  if (period == 0 || period >= n) return;
  const RsiAverages seed = rsi_seed(values, period);
  o[period] = rsi_value(seed.gain, seed.loss);
  const double p = static_cast<double>(period);
  const Pair divisor = {p, p};
  const Pair keep = {p - 1.0, p - 1.0};
  const Pair one = {1.0, 1.0};
  const Pair hundred = {100.0, 100.0};
  const Pair zero = {0.0, 0.0};
  const double* v = values.data();
  Pair averages = {seed.gain, seed.loss};
  size_t i = period + 1;
  for (; i + 1 < n; i += 2) {
    const Pair first = (averages * keep + gain_loss_of(v[i] - v[i - 1])) / divisor;
    averages = (first * keep + gain_loss_of(v[i + 1] - v[i])) / divisor;
    const Pair gains = __builtin_shufflevector(first, averages, 0, 2);
    const Pair losses = __builtin_shufflevector(first, averages, 1, 3);
    const Pair values_of_two =
        pair_select(losses == zero, hundred, hundred - hundred / (gains / losses + one));
    std::memcpy(o + i, &values_of_two, sizeof values_of_two);
  }
  if (i < n) {
    averages = (averages * keep + gain_loss_of(v[i] - v[i - 1])) / divisor;
    o[i] = rsi_value(averages[0], averages[1]);
  }
}

}  // namespace

IndicatorSeries calc_sma(std::span<const double> values, uint64_t period) {
  IndicatorSeries out(values.size());
  sma_into(values, period, out.data());
  return out;
}

IndicatorColumn sma_column(std::span<const double> values, uint64_t period) {
  return sma_column_of(values, period);
}

IndicatorSeries calc_ema(std::span<const double> values, uint64_t period) {
  IndicatorSeries out(values.size());
  ema_into(values, period, out.data());
  return out;
}

IndicatorColumn ema_column(std::span<const double> values, uint64_t period) {
  IndicatorColumn out(values.size(), kAbsent);
  ema_into(values, period, out.data());
  return out;
}

IndicatorSeries calc_rsi(std::span<const double> values, uint64_t period) {
  IndicatorSeries out(values.size());
  rsi_into(values, period, out.data());
  return out;
}

IndicatorColumn rsi_column(std::span<const double> values, uint64_t period) {
  IndicatorColumn out(values.size(), kAbsent);
  rsi_column_into(values, period, out.data());
  return out;
}

IndicatorSeries calc_rci(std::span<const double> values, uint64_t period) {
  const size_t n = values.size();
  if (period == 0 || period > n) return IndicatorSeries(n);
  IndicatorSeries out(n);
  std::optional<double>* o = out.data();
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
  const auto value_at = [&](size_t newest) {
    return rci_value(s_from_four_s(window.four_s(newest, period, eight_sum_k2)), period);
  };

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
    o[first_end] = value_at(first_end);
    for (size_t i = first_end + 1; i < stop; ++i) {
      window.remove(i - period, key_of[i - period - base]);
      window.insert(i, key_of[i - base]);
      o[i] = value_at(i);
    }
  }
  return out;
}

MacdSeries calc_macd(std::span<const double> values, uint64_t fast, uint64_t slow,
                     uint64_t signal) {
  const size_t n = values.size();
  const uint64_t longer = std::max(fast, slow);
  if (fast == 0 || slow == 0 || longer > n) {
    return MacdSeries{IndicatorSeries(n), IndicatorSeries(n), IndicatorSeries(n)};
  }
  // The MACD values run without a gap from the longer seed on, so the signal
  // starts `signal` - 1 bars later (never, for signal 0).
  const size_t macd_first = longer - 1;
  const size_t signal_first =
      signal == 0 || signal - 1 >= n - macd_first ? n : macd_first + signal - 1;
  MacdSeries out{IndicatorSeries(n), IndicatorSeries(n), IndicatorSeries(n)};
  std::optional<double>* line = out.macd.data();
  std::optional<double>* smoothed = out.signal.data();
  std::optional<double>* histogram = out.histogram.data();

  // Both EMAs exactly as calc_ema computes them, in one pass.
  double fast_sum = 0.0;
  double slow_sum = 0.0;
  for (size_t i = 0; i < longer; ++i) {
    if (i < fast) fast_sum += values[i];
    if (i < slow) slow_sum += values[i];
  }
  const double fast_weight = ema_weight(fast);
  const double slow_weight = ema_weight(slow);
  double fast_ema = mean_of_sum(fast_sum, fast);
  double slow_ema = mean_of_sum(slow_sum, slow);
  // The shorter EMA already runs while the longer one is still seeding.
  for (size_t i = std::min(fast, slow); i < longer; ++i) {
    if (fast < slow) fast_ema = ema_step(fast_ema, values[i], fast_weight);
    if (slow < fast) slow_ema = ema_step(slow_ema, values[i], slow_weight);
  }
  const auto next_macd = [&](size_t i) {
    fast_ema = ema_step(fast_ema, values[i], fast_weight);
    slow_ema = ema_step(slow_ema, values[i], slow_weight);
    return fast_ema - slow_ema;
  };

  double macd = fast_ema - slow_ema;
  line[macd_first] = macd;
  if (signal_first == n) {
    for (size_t i = longer; i < n; ++i) line[i] = next_macd(i);
    return out;
  }
  double signal_sum = 0.0 + macd;
  for (size_t i = longer; i <= signal_first; ++i) {
    macd = next_macd(i);
    line[i] = macd;
    signal_sum += macd;
  }
  const double signal_weight = ema_weight(signal);
  double signal_ema = mean_of_sum(signal_sum, signal);
  smoothed[signal_first] = signal_ema;
  histogram[signal_first] = macd - signal_ema;
  for (size_t i = signal_first + 1; i < n; ++i) {
    macd = next_macd(i);
    signal_ema = ema_step(signal_ema, macd, signal_weight);
    line[i] = macd;
    smoothed[i] = signal_ema;
    histogram[i] = macd - signal_ema;
  }
  return out;
}

namespace {

inline double value_in(double slot) { return slot; }
inline double value_in(const std::optional<double>& slot) { return *slot; }

template <class Slot>
void stochastic_into(std::span<const double> highs, std::span<const double> lows,
                     std::span<const double> closes, uint64_t period, uint64_t smooth1,
                     uint64_t smooth2, Slot* k, Slot* d, Slot* slow_d) {
  const size_t n = closes.size();
  const size_t usable = std::min({n, highs.size(), lows.size()});
  if (period != 0 && period <= usable) {
    // Raw %K runs without a gap from period - 1 on, so its means over the
    // smoothing periods (sma_of_options of the lines) are means of the last
    // values, summed oldest first as that does, straight from the lines just
    // written; a smoothing longer than its line has no value at all. Each
    // bar's means depend on nothing but the lines, so the divisions of
    // neighbouring bars overlap.
    const size_t raw_count = usable - (period - 1);
    const bool smooth_k = smooth1 != 0 && smooth1 <= raw_count;
    const bool smooth_d = smooth_k && smooth2 != 0 && smooth2 <= raw_count - (smooth1 - 1);
    const size_t d_first = smooth_k ? period - 1 + smooth1 - 1 : usable;
    const size_t slow_first = smooth_d ? d_first + smooth2 - 1 : usable;
    // Window extremes without rescanning: cut the bars into blocks of
    // `period`; a window is the tail of one block and the head of the next,
    // so its highest is the larger of a suffix maximum of the block before
    // (computed once per block) and the running maximum of its own block.
    constexpr size_t kInline = 256;
    Scratch<double, kInline> suffix_high(period);
    Scratch<double, kInline> suffix_low(period);
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (size_t block = 0; block < usable; block += period) {
      const size_t block_end = std::min(block + period, usable);
      if (block >= period) {
        double high = -kInf;
        double low = kInf;
        for (size_t j = block; j-- > block - period;) {
          high = max_skip_nan(highs[j], high);
          low = min_skip_nan(lows[j], low);
          suffix_high[j - (block - period)] = high;
          suffix_low[j - (block - period)] = low;
        }
      }
      double high = -kInf;
      double low = kInf;
      for (size_t i = block; i < block_end; ++i) {
        high = max_skip_nan(highs[i], high);
        low = min_skip_nan(lows[i], low);
        if (i + 1 < period) continue;
        const size_t start = i + 1 - period;
        double highest = high;
        double lowest = low;
        if (start < block) {
          highest = max_skip_nan(suffix_high[start - (block - period)], high);
          lowest = min_skip_nan(suffix_low[start - (block - period)], low);
        }
        const double raw = stochastic_raw(closes[i], highest, lowest);
        k[i] = raw;
        if (i < d_first) continue;
        double sum = 0.0;
        for (size_t j = i + 1 - smooth1; j <= i; ++j) sum += value_in(k[j]);
        d[i] = mean_of_sum(sum, smooth1);
        if (i < slow_first) continue;
        sum = 0.0;
        for (size_t j = i + 1 - smooth2; j <= i; ++j) sum += value_in(d[j]);
        slow_d[i] = mean_of_sum(sum, smooth2);
      }
    }
  }
}

}  // namespace

StochasticSeries calc_stochastic(std::span<const double> highs, std::span<const double> lows,
                                 std::span<const double> closes, uint64_t period, uint64_t smooth1,
                                 uint64_t smooth2) {
  const size_t n = closes.size();
  StochasticSeries out{IndicatorSeries(n), IndicatorSeries(n), IndicatorSeries(n)};
  stochastic_into(highs, lows, closes, period, smooth1, smooth2, out.k.data(), out.d.data(),
                  out.slow_d.data());
  return out;
}

StochasticColumns stochastic_columns(std::span<const double> highs, std::span<const double> lows,
                                     std::span<const double> closes, uint64_t period,
                                     uint64_t smooth1, uint64_t smooth2) {
  const size_t n = closes.size();
  StochasticColumns out{IndicatorColumn(n, kAbsent), IndicatorColumn(n, kAbsent),
                        IndicatorColumn(n, kAbsent)};
  stochastic_into(highs, lows, closes, period, smooth1, smooth2, out.k.data(), out.d.data(),
                  out.slow_d.data());
  return out;
}

IndicatorSeries series_of(std::span<const double> column) {
  IndicatorSeries out(column.size());
  for (size_t i = 0; i < column.size(); ++i) {
    if (!is_absent(column[i])) out[i] = column[i];
  }
  return out;
}

IndicatorSeries sma_of_options(std::span<const std::optional<double>> series, uint64_t period) {
  const size_t n = series.size();
  if (period == 0 || period > n) return IndicatorSeries(n);
  IndicatorSeries out(n);
  std::optional<double>* o = out.data();
  size_t present_run = 0;
  for (size_t i = 0; i < n; ++i) {
    present_run = series[i] ? present_run + 1 : 0;
    if (present_run < period) continue;
    double sum = 0.0;
    for (size_t j = i + 1 - period; j <= i; ++j) sum += *series[j];
    o[i] = mean_of_sum(sum, period);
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

PbTrendResult calc_pb_trend(std::span<const double> highs, std::span<const double> lows,
                            uint64_t pb_length) {
  const size_t n = highs.size();
  PbTrendResult out{IndicatorSeries(n), IndicatorSeries(n), IndicatorSeries(n),
                    IndicatorSeries(n), IndicatorSeries(n), IndicatorSeries(n)};
  if (pb_length == 0 || pb_length > n) return out;
  const peaks_bottoms::PbResult pb =
      peaks_bottoms::detect_peaks_bottoms(highs, lows, hlband::calc_hlband(highs, lows, pb_length));

  // Prices and confirming bars of the peaks and of the bottoms, each in
  // confirmation order; a prefix of each is known at any bar.
  std::vector<double> peaks, bottoms;
  std::vector<uint64_t> peaks_at, bottoms_at;
  for (const auto& point : pb.points) {
    (point.is_bottom ? bottoms : peaks).push_back(point.price);
    (point.is_bottom ? bottoms_at : peaks_at).push_back(point.confirmed_at);
  }
  // The bars checked against the levels: the band covers the shorter column.
  const size_t priced = std::min(n, lows.size());

  size_t peaks_known = 0, bottoms_known = 0;
  bool peak_broken = false, bottom_broken = false;
  bool effective_up = false, effective_down = false;
  for (size_t i = 0; i < n; ++i) {
    out.wave[i] = pb.wave_up[i] ? 1.0 : -1.0;
    bool new_peak = false, new_bottom = false;
    while (peaks_known < peaks.size() && peaks_at[peaks_known] <= i) {
      ++peaks_known;
      new_peak = true;
      peak_broken = false;
    }
    while (bottoms_known < bottoms.size() && bottoms_at[bottoms_known] <= i) {
      ++bottoms_known;
      new_bottom = true;
      bottom_broken = false;
    }
    if (peaks_known > 0) out.last_peak[i] = peaks[peaks_known - 1];
    if (bottoms_known > 0) out.last_bottom[i] = bottoms[bottoms_known - 1];
    if (i >= priced) continue;
    const double high = highs[i];
    const double low = lows[i];
    // A break of the latest level stands until a newer point replaces it.
    if (peaks_known > 0 && !new_peak && !peak_broken) peak_broken = high > peaks[peaks_known - 1];
    if (bottoms_known > 0 && !new_bottom && !bottom_broken) {
      bottom_broken = low < bottoms[bottoms_known - 1];
    }
    if (peaks_known < 2 || bottoms_known < 2) continue;

    const double p1 = peaks[peaks_known - 1], p0 = peaks[peaks_known - 2];
    const double b1 = bottoms[bottoms_known - 1], b0 = bottoms[bottoms_known - 2];
    const int peak_dir = (p1 > p0 || peak_broken) ? 1 : p1 < p0 ? -1 : 0;
    const int bottom_dir = (bottom_broken || b1 < b0) ? -1 : b1 > b0 ? 1 : 0;
    double trend = 0.0;
    if (const std::optional<double> settled = pb_trend_of_directions(peak_dir, bottom_dir)) {
      trend = *settled;
      effective_up = effective_down = false;
    } else if (effective_up) {
      effective_up = !new_bottom && !(low < b1);
      trend = effective_up ? 0.5 : 0.0;
    } else if (effective_down) {
      effective_down = !new_peak && !(high > p1);
      trend = effective_down ? -0.5 : 0.0;
    } else {
      const std::optional<double> higher = earlier_higher_peak(std::span(peaks).first(peaks_known));
      const std::optional<double> lower =
          earlier_lower_bottom(std::span(bottoms).first(bottoms_known));
      if (higher && high > *higher) {
        trend = 0.5;
        effective_up = true;
      } else if (lower && low < *lower) {
        trend = -0.5;
        effective_down = true;
      }
    }
    out.trend[i] = trend;
    out.peak_dir[i] = peak_dir;
    out.bottom_dir[i] = bottom_dir;
  }
  return out;
}

namespace {

// Widens the date's range by one bar of its window; the first bar sets both.
void add_to_range(IrLevelsByDate& levels, std::string_view date, double high, double low) {
  const auto at = levels.find(date);
  if (at == levels.end()) {
    levels.emplace(std::string(date), IrLevels{high, low});
    return;
  }
  if (high > at->second.ir_high) at->second.ir_high = high;
  if (low < at->second.ir_low) at->second.ir_low = low;
}

// Feeds the bar labelled `label` ("%Y-%m-%d %H:%M") to its date's range when
// its time lies in the window.
void add_labelled_bar(IrLevelsByDate& levels, std::string_view label, double high, double low,
                      std::string_view ir_start, std::string_view ir_end) {
  const size_t space = label.find(' ');
  if (space == std::string_view::npos) return;
  const std::string_view time = label.substr(space + 1);
  if (time < ir_start || time > ir_end) return;
  add_to_range(levels, label.substr(0, space), high, low);
}

template <class Label>
IrSeries ir_of(std::span<const OhlcBar> bars, std::span<const Label> datetimes,
               std::string_view ir_start, std::string_view ir_end) {
  const IrLevelsByDate levels = calc_ir_by_date(bars, ir_start, ir_end);
  IrSeries out{IndicatorSeries(datetimes.size()), IndicatorSeries(datetimes.size())};
  for (size_t i = 0; i < datetimes.size(); ++i) {
    const std::string_view text = label_text(datetimes[i]);
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view date = text.substr(0, space);
    std::optional<IrLevels> in_force;
    if (text.substr(space + 1) < ir_end) {
      in_force = ir_levels_before(levels, date);
    } else if (const auto own = levels.find(date); own != levels.end()) {
      in_force = own->second;
    }
    if (in_force) {
      out.ir_high[i] = in_force->ir_high;
      out.ir_low[i] = in_force->ir_low;
    }
  }
  return out;
}

}  // namespace

std::optional<IrLevels> ir_levels_before(const IrLevelsByDate& levels, std::string_view date) {
  auto at = levels.lower_bound(date);
  if (at == levels.begin()) return std::nullopt;
  return std::prev(at)->second;
}

IrLevelsByDate calc_ir_by_date(std::span<const OhlcBar> bars, std::string_view ir_start,
                               std::string_view ir_end) {
  IrLevelsByDate levels;
  for (const OhlcBar& bar : bars) {
    const ct::DateTime jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(bar.datetime));
    add_labelled_bar(levels, ct::format_minute_label(jst).view(),
                     platform::decimal::to_f64_or_zero(bar.high),
                     platform::decimal::to_f64_or_zero(bar.low), ir_start, ir_end);
  }
  return levels;
}

IrLevelsByDate calc_ir_by_date(const Bars1mCache& bars, std::string_view ir_start,
                               std::string_view ir_end) {
  IrLevelsByDate levels;
  for (size_t i = 0; i < bars.size(); ++i) {
    add_labelled_bar(levels, bars.label(i), bars.high[i], bars.low[i], ir_start, ir_end);
  }
  return levels;
}

IrSeries calc_ir(std::span<const OhlcBar> bars, std::span<const MinuteLabel> datetimes,
                 std::string_view ir_start, std::string_view ir_end) {
  return ir_of(bars, datetimes, ir_start, ir_end);
}

IrSeries calc_ir(std::span<const OhlcBar> bars, std::span<const std::string> datetimes,
                 std::string_view ir_start, std::string_view ir_end) {
  return ir_of(bars, datetimes, ir_start, ir_end);
}

}  // namespace zu225_vavivavu::models::indicators
