// The indicator series over five years of synthetic 1-minute bars (about 1.5
// million closes), period 14 where one period is asked for, beside TA-Lib's C
// functions of the same definition when the benchmark was built with them.
//
// Counters: "s_per_bar" per call, "allocs_per_call" (heap allocations while
// the call runs: the result vectors, nothing else), "result_bytes" (what the
// call writes: 16 bytes a bar for each of our optional series, 8 for each of
// our columns and of TA-Lib's plain arrays), and for the TA-Lib pairs
// "max_diff" (the largest difference where both definitions agree) and
// "definition_differs" (bars where they do not, see each benchmark).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <malloc.h>
#include <new>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/indicators.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

#ifdef KOVALIN_HAVE_TALIB
#include <ta_libc.h>
#endif

namespace {

std::atomic<uint64_t> g_allocations{0};

// Every result, ours and TA-Lib's, comes from memory used before rather than
// from fresh pages: left alone, glibc's moving mmap threshold hands some
// result sizes fresh pages on every call (a fault per 4 KiB, which costs more
// here than the indicator), depending on which benchmark ran before.
const bool g_reuse_memory = [] {
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  return true;
}();

}  // namespace

// Out of line, so that the compiler does not pair the malloc and free it
// sees inside them with new and delete expressions.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace ind = zu225_vavivavu::engine::indicators;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

struct Columns {
  std::vector<double> high, low, close, volume;
  std::vector<ct::MinuteLabel> labels;
  size_t size() const { return close.size(); }
};

const Columns& five_years() {
  static const Columns columns = [] {
    synthetic::Options options;
    options.first = {2022, 1, 1};
    options.last = {2026, 12, 31};
    Columns c;
    for (const auto& bar : synthetic::minute_bars(options)) {
      c.high.push_back(dec::to_f64_or_zero(bar.high));
      c.low.push_back(dec::to_f64_or_zero(bar.low));
      c.close.push_back(dec::to_f64_or_zero(bar.close));
      c.volume.push_back(static_cast<double>(bar.volume));
      c.labels.push_back(
          ct::format_minute_label(ct::jst_from_unix_seconds(ct::to_unix_seconds(bar.datetime))));
    }
    return c;
  }();
  return columns;
}

double bytes_of(const ind::IndicatorSeries& s) {
  return static_cast<double>(s.size() * sizeof(s[0]));
}
double bytes_of(const ind::MacdSeries& m) {
  return bytes_of(m.macd) + bytes_of(m.signal) + bytes_of(m.histogram);
}
double bytes_of(const ind::StochasticSeries& s) {
  return bytes_of(s.k) + bytes_of(s.d) + bytes_of(s.slow_d);
}
double bytes_of(const ind::IndicatorColumn& c) { return static_cast<double>(c.size() * sizeof(c[0])); }
double bytes_of(const ind::StochasticColumns& s) {
  return bytes_of(s.k) + bytes_of(s.d) + bytes_of(s.slow_d);
}
double bytes_of(size_t) { return 0; }

void report(benchmark::State& state, uint64_t allocations) {
  const double bars = static_cast<double>(five_years().size());
  state.counters["bars"] = bars;
  state.counters["s_per_bar"] = benchmark::Counter(
      bars, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_call"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
}

// Runs `call` once per iteration, counting its allocations.
template <class Call>
void run(benchmark::State& state, Call call) {
  five_years();  // made before the clock runs
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = g_allocations.load(std::memory_order_relaxed);
    auto result = call();
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(result);
    state.counters["result_bytes"] = bytes_of(result);
    state.PauseTiming();
    { [[maybe_unused]] auto drop = std::move(result); }  // freeing is not the indicator's work
    state.ResumeTiming();
  }
  report(state, allocations);
}

void BM_Sma(benchmark::State& state) {
  run(state, [] { return ind::calc_sma(five_years().close, 14); });
}
BENCHMARK(BM_Sma)->Unit(benchmark::kMillisecond);

void BM_Ema(benchmark::State& state) {
  run(state, [] { return ind::calc_ema(five_years().close, 14); });
}
BENCHMARK(BM_Ema)->Unit(benchmark::kMillisecond);

void BM_Rsi(benchmark::State& state) {
  run(state, [] { return ind::calc_rsi(five_years().close, 14); });
}
BENCHMARK(BM_Rsi)->Unit(benchmark::kMillisecond);

void BM_Macd(benchmark::State& state) {
  run(state, [] { return ind::calc_macd(five_years().close, 12, 26, 9); });
}
BENCHMARK(BM_Macd)->Unit(benchmark::kMillisecond);

void BM_Stochastic(benchmark::State& state) {
  const Columns& c = five_years();
  run(state, [&c] { return ind::calc_stochastic(c.high, c.low, c.close, 14, 3, 3); });
}
BENCHMARK(BM_Stochastic)->Unit(benchmark::kMillisecond);

// The column forms: plain doubles, NaN where there is no value.
void BM_SmaColumn(benchmark::State& state) {
  run(state, [] { return ind::sma_column(five_years().close, 14); });
}
BENCHMARK(BM_SmaColumn)->Unit(benchmark::kMillisecond);

void BM_EmaColumn(benchmark::State& state) {
  run(state, [] { return ind::ema_column(five_years().close, 14); });
}
BENCHMARK(BM_EmaColumn)->Unit(benchmark::kMillisecond);

void BM_RsiColumn(benchmark::State& state) {
  run(state, [] { return ind::rsi_column(five_years().close, 14); });
}
BENCHMARK(BM_RsiColumn)->Unit(benchmark::kMillisecond);

// The Wilder averages alone, for reference: the chain of one multiply, add
// and divide a bar that any RSI of this definition carries exactly, with the
// gains and losses ready-made and one store a bar into a column.
void BM_RsiAveragesFloor(benchmark::State& state) {
  static const auto changes = [] {
    const std::vector<double>& closes = five_years().close;
    std::pair<std::vector<double>, std::vector<double>> c;
    for (size_t i = 1; i < closes.size(); ++i) {
      c.first.push_back(ind::gain_of(closes[i] - closes[i - 1]));
      c.second.push_back(ind::loss_of(closes[i] - closes[i - 1]));
    }
    return c;
  }();
  run(state, [] {
    const auto& [gains, losses] = changes;
    ind::IndicatorColumn out(gains.size() + 1, ind::kAbsent);
    double gain = 0.0;
    double loss = 0.0;
    for (size_t i = 0; i < gains.size(); ++i) {
      gain = ind::wilder_step(gain, gains[i], 14);
      loss = ind::wilder_step(loss, losses[i], 14);
      out[i + 1] = gain + loss;
    }
    return out;
  });
}
BENCHMARK(BM_RsiAveragesFloor)->Unit(benchmark::kMillisecond);

void BM_StochasticColumns(benchmark::State& state) {
  const Columns& c = five_years();
  run(state, [&c] { return ind::stochastic_columns(c.high, c.low, c.close, 14, 3, 3); });
}
BENCHMARK(BM_StochasticColumns)->Unit(benchmark::kMillisecond);

void BM_SmaOfOptions(benchmark::State& state) {
  const ind::IndicatorSeries rsi = ind::calc_rsi(five_years().close, 14);
  run(state, [&rsi] { return ind::sma_of_options(rsi, 14); });
}
BENCHMARK(BM_SmaOfOptions)->Unit(benchmark::kMillisecond);

// Periods from 9 to 200: the cost a bar grows with log p.
void BM_Rci(benchmark::State& state) {
  const auto period = static_cast<uint64_t>(state.range(0));
  run(state, [period] { return ind::calc_rci(five_years().close, period); });
}
BENCHMARK(BM_Rci)->Arg(9)->Arg(14)->Arg(26)->Arg(52)->Arg(200)->Unit(benchmark::kMillisecond);

// The plain method, for reference: sort every window afresh, O(p log p) a bar.
void BM_RciSortEachWindow(benchmark::State& state) {
  const auto period = static_cast<size_t>(state.range(0));
  const std::vector<double>& closes = five_years().close;
  std::vector<std::pair<double, size_t>> window(period);
  run(state, [&] {
    ind::IndicatorSeries out(closes.size());
    for (size_t i = period - 1; i < closes.size(); ++i) {
      for (size_t j = 0; j < period; ++j) window[j] = {closes[i + 1 - period + j], j};
      std::sort(window.begin(), window.end(),
                [](const auto& a, const auto& b) { return a.first > b.first; });
      double s = 0;
      for (size_t first = 0; first < period;) {
        size_t last = first + 1;
        while (last < period && window[last].first == window[first].first) ++last;
        const double rank = static_cast<double>(first + last + 1) / 2;
        for (size_t j = first; j < last; ++j) {
          const double d = static_cast<double>(period - window[j].second) - rank;
          s += d * d;
        }
        first = last;
      }
      out[i] = ind::rci_value(s, period);
    }
    return out;
  });
}
BENCHMARK(BM_RciSortEachWindow)->Arg(14)->Arg(52)->Unit(benchmark::kMillisecond);

void BM_Vwap(benchmark::State& state) {
  const Columns& c = five_years();
  run(state, [&c] { return ind::calc_vwap(c.high, c.low, c.close, c.volume, c.labels, "session"); });
}
BENCHMARK(BM_Vwap)->Unit(benchmark::kMillisecond);

// The memory work of the VWAP alone, for reference: read each column and
// label once and write a result of the same kind, with no arithmetic to
// speak of.
void BM_VwapMemoryFloor(benchmark::State& state) {
  const Columns& c = five_years();
  run(state, [&c] {
    ind::IndicatorSeries out(c.size());
    std::optional<double>* o = out.data();
    for (size_t i = 0; i < c.size(); ++i) {
      o[i] = c.high[i] + c.low[i] + c.close[i] + c.volume[i] + c.labels[i].chars[15];
    }
    return out;
  });
}
BENCHMARK(BM_VwapMemoryFloor)->Unit(benchmark::kMillisecond);

// The session phase of every label on its own, without the date cache.
void BM_ParseSessionPhase(benchmark::State& state) {
  const Columns& c = five_years();
  run(state, [&c] {
    size_t day = 0;
    for (const ct::MinuteLabel& label : c.labels) {
      day += ind::parse_session_from_datetime(label.view()) == ind::SessionPhase::Day ? 1 : 0;
    }
    return day;
  });
}
BENCHMARK(BM_ParseSessionPhase)->Unit(benchmark::kMillisecond);

#ifdef KOVALIN_HAVE_TALIB

// TA-Lib writes element k of its output for bar begin + k.
struct TaOutput {
  std::vector<double> values;
  int begin = 0;
  int count = 0;
};

double bytes_of(const TaOutput& t) { return static_cast<double>(t.values.size() * sizeof(double)); }

struct Agreement {
  double max_diff = 0;
  double differs = 0;
};

// Compares bars from `from` on; `differs` (ours, theirs, bar) marks the bars
// where the two definitions part, which are counted instead of compared.
template <class Differs>
Agreement compare(const ind::IndicatorSeries& ours, const TaOutput& theirs, size_t from,
                  Differs differs) {
  Agreement a;
  for (int k = 0; k < theirs.count; ++k) {
    const size_t i = static_cast<size_t>(theirs.begin + k);
    if (i < from) continue;
    if (!ours[i]) {
      a.differs += 1;
      continue;
    }
    if (differs(*ours[i], theirs.values[static_cast<size_t>(k)], i)) {
      a.differs += 1;
      continue;
    }
    a.max_diff = std::max(a.max_diff, std::fabs(*ours[i] - theirs.values[static_cast<size_t>(k)]));
  }
  return a;
}

void report_agreement(benchmark::State& state, Agreement a) {
  state.counters["max_diff"] = a.max_diff;
  state.counters["definition_differs"] = a.differs;
}

void ta_init() {
  static const bool ready = TA_Initialize() == TA_SUCCESS;
  if (!ready) std::abort();
}

int last_index() { return static_cast<int>(five_years().size()) - 1; }

TaOutput ta_sma(const std::vector<double>& closes) {
  TaOutput out{std::vector<double>(closes.size())};
  TA_SMA(0, last_index(), closes.data(), 14, &out.begin, &out.count, out.values.data());
  return out;
}

void BM_TaSma(benchmark::State& state) {
  ta_init();
  const std::vector<double>& closes = five_years().close;
  run(state, [&] { return ta_sma(closes); });
  report_agreement(state, compare(ind::series_of(ind::sma_column(closes, 14)), ta_sma(closes), 0,
                                  [](double, double, size_t) { return false; }));
}
BENCHMARK(BM_TaSma)->Unit(benchmark::kMillisecond);

TaOutput ta_ema(const std::vector<double>& closes) {
  TaOutput out{std::vector<double>(closes.size())};
  TA_EMA(0, last_index(), closes.data(), 14, &out.begin, &out.count, out.values.data());
  return out;
}

void BM_TaEma(benchmark::State& state) {
  ta_init();
  const std::vector<double>& closes = five_years().close;
  run(state, [&] { return ta_ema(closes); });
  report_agreement(state, compare(ind::series_of(ind::ema_column(closes, 14)), ta_ema(closes), 0,
                                  [](double, double, size_t) { return false; }));
}
BENCHMARK(BM_TaEma)->Unit(benchmark::kMillisecond);

TaOutput ta_rsi(const std::vector<double>& closes) {
  TaOutput out{std::vector<double>(closes.size())};
  TA_RSI(0, last_index(), closes.data(), 14, &out.begin, &out.count, out.values.data());
  return out;
}

// Over a window without any change TA-Lib gives 0, the series 100.
void BM_TaRsi(benchmark::State& state) {
  ta_init();
  const std::vector<double>& closes = five_years().close;
  run(state, [&] { return ta_rsi(closes); });
  report_agreement(state, compare(ind::series_of(ind::rsi_column(closes, 14)), ta_rsi(closes), 0,
                                  [](double ours, double theirs, size_t) {
                                    return ours == 100.0 && theirs == 0.0;
                                  }));
}
BENCHMARK(BM_TaRsi)->Unit(benchmark::kMillisecond);

struct TaMacd {
  TaOutput macd, signal, histogram;
};

double bytes_of(const TaMacd& t) { return bytes_of(t.macd) + bytes_of(t.signal) + bytes_of(t.histogram); }

TaMacd ta_macd(const std::vector<double>& closes) {
  TaMacd out{{std::vector<double>(closes.size())},
             {std::vector<double>(closes.size())},
             {std::vector<double>(closes.size())}};
  TA_MACD(0, last_index(), closes.data(), 12, 26, 9, &out.macd.begin, &out.macd.count,
          out.macd.values.data(), out.signal.values.data(), out.histogram.values.data());
  out.signal.begin = out.histogram.begin = out.macd.begin;
  out.signal.count = out.histogram.count = out.macd.count;
  return out;
}

// TA-Lib seeds the fast EMA with the mean of the 12 closes before the slow
// seed's bar, the series with the first 12 closes; the difference fades
// geometrically, so the values are compared from bar 1,000 on (and the bars
// before are counted as differing).
void BM_TaMacd(benchmark::State& state) {
  ta_init();
  const std::vector<double>& closes = five_years().close;
  run(state, [&] { return ta_macd(closes); });
  const ind::MacdSeries ours = ind::calc_macd(closes, 12, 26, 9);
  const TaMacd theirs = ta_macd(closes);
  const auto none = [](double, double, size_t) { return false; };
  Agreement a = compare(ours.macd, theirs.macd, 1000, none);
  const Agreement s = compare(ours.signal, theirs.signal, 1000, none);
  const Agreement h = compare(ours.histogram, theirs.histogram, 1000, none);
  a.max_diff = std::max({a.max_diff, s.max_diff, h.max_diff});
  a.differs = 1000 - static_cast<double>(theirs.macd.begin);
  report_agreement(state, a);
}
BENCHMARK(BM_TaMacd)->Unit(benchmark::kMillisecond);

struct TaStoch {
  TaOutput k, d;
};

double bytes_of(const TaStoch& t) { return bytes_of(t.k) + bytes_of(t.d); }

TaStoch ta_stoch(const Columns& c) {
  TaStoch out{{std::vector<double>(c.size())}, {std::vector<double>(c.size())}};
  TA_STOCH(0, last_index(), c.high.data(), c.low.data(), c.close.data(), 14, 3, TA_MAType_SMA, 3,
           TA_MAType_SMA, &out.k.begin, &out.k.count, out.k.values.data(), out.d.values.data());
  out.d.begin = out.k.begin;
  out.d.count = out.k.count;
  return out;
}

// TA-Lib's smoothed %K and %D are the series' %D and Slow%D. Where a window
// has no range TA-Lib's raw %K is 0, the series' 50: the bars whose
// smoothing window holds such a bar are counted as differing.
void BM_TaStochastic(benchmark::State& state) {
  ta_init();
  const Columns& c = five_years();
  run(state, [&] { return ta_stoch(c); });
  const ind::StochasticColumns columns = ind::stochastic_columns(c.high, c.low, c.close, 14, 3, 3);
  const ind::StochasticSeries ours{ind::series_of(columns.k), ind::series_of(columns.d),
                                   ind::series_of(columns.slow_d)};
  const TaStoch theirs = ta_stoch(c);
  // Bars whose %D, or whose Slow%D, reads a raw %K of a window without range.
  std::vector<bool> flat(c.size());
  for (size_t i = 13; i < c.size(); ++i) {
    const double hi = *std::max_element(c.high.begin() + static_cast<ptrdiff_t>(i - 13),
                                        c.high.begin() + static_cast<ptrdiff_t>(i + 1));
    const double lo = *std::min_element(c.low.begin() + static_cast<ptrdiff_t>(i - 13),
                                        c.low.begin() + static_cast<ptrdiff_t>(i + 1));
    flat[i] = std::fabs(hi - lo) < 1e-12;
  }
  const auto touches_flat = [&flat](size_t i, size_t reach) {
    for (size_t j = i + 1 - reach; j <= i; ++j) {
      if (flat[j]) return true;
    }
    return false;
  };
  Agreement a = compare(ours.d, theirs.k, 0, [&](double, double, size_t i) {
    return touches_flat(i, 3);
  });
  const Agreement b = compare(ours.slow_d, theirs.d, 0, [&](double, double, size_t i) {
    return touches_flat(i, 5);
  });
  a.max_diff = std::max(a.max_diff, b.max_diff);
  a.differs += b.differs;
  report_agreement(state, a);
}
BENCHMARK(BM_TaStochastic)->Unit(benchmark::kMillisecond);

#endif  // KOVALIN_HAVE_TALIB

}  // namespace
