// Hot paths of the platform layer: prices read from and written to text, and
// bar labels, each over one million values per iteration.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace pt = zu225_vavivavu::platform::packed_time;

// Conversions between text, decimals, doubles and bar labels are timed one direction at a time.
// The generated texts are parsed once into decimals, and those feed the writing and double
// benchmarks, so inputs are ready before a timed loop starts. Results are handed to the benchmark
// library so that the compiler can't drop the work. The one count sizes both the inputs and the
// reported item rate, so the two must change together.
constexpr size_t kCount = 1'000'000;

// Nikkei 225 mini prices move in 5-yen ticks; some feeds add a half-yen.
const std::vector<std::string>& price_texts() {
  static const std::vector<std::string> texts = [] {
    // The fixed seed gives the same prices on every run, which keeps timings comparable.
    std::mt19937_64 rng(225);
    std::vector<std::string> out;
    out.reserve(kCount);
    for (size_t i = 0; i < kCount; ++i) {
      // The remainder is 0 to 1999, so prices run from 30000 to 39995 in steps of 5.
      const uint64_t yen = 30'000 + (rng() % 2'000) * 5;
      // About one text in four gets the half: 30005 becomes "30005.5". Both text lengths and both
      // scales are thus mixed through the input.
      out.push_back(std::to_string(yen) + (rng() % 4 == 0 ? ".5" : ""));
    }
    return out;
  }();
  return texts;
}

const std::vector<dec::Decimal>& prices() {
  static const std::vector<dec::Decimal> values = [] {
    std::vector<dec::Decimal> out;
    out.reserve(kCount);
    for (const auto& t : price_texts()) out.push_back(dec::parse(t).value());
    return out;
  }();
  return values;
}

void BM_ParsePrices(benchmark::State& state) {
  const auto& texts = price_texts();
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(dec::parse(t));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_ParsePrices)->Unit(benchmark::kMillisecond);

void BM_WritePricesIntoBuffer(benchmark::State& state) {
  const auto& values = prices();
  // One buffer serves every price, so this measures writing without a string per value, unlike
  // BM_PricesToString.
  char buf[dec::kMaxTextLength];
  for (auto _ : state) {
    for (const auto& d : values) {
      benchmark::DoNotOptimize(dec::write_text(d, buf, sizeof buf));
      // Makes the compiler assume the buffer is read here; otherwise a write could be dropped
      // because the next price overwrites it.
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_WritePricesIntoBuffer)->Unit(benchmark::kMillisecond);

void BM_PricesToString(benchmark::State& state) {
  const auto& values = prices();
  for (auto _ : state) {
    for (const auto& d : values) benchmark::DoNotOptimize(dec::to_string(d));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_PricesToString)->Unit(benchmark::kMillisecond);

void BM_PricesToDouble(benchmark::State& state) {
  const auto& values = prices();
  for (auto _ : state) {
    for (const auto& d : values) benchmark::DoNotOptimize(dec::to_f64_or_zero(d));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_PricesToDouble)->Unit(benchmark::kMillisecond);

// Aggregated bars come back from doubles; averages are not binary fractions.
void BM_PricesFromDouble(benchmark::State& state) {
  std::vector<double> doubles;
  doubles.reserve(kCount);
  // The size is read before the push, so the added amount cycles 0, 0.1, 0.2: three prices of
  // 30005 would become 30005, 30005.1 and 30005.2.
  for (const auto& d : prices())
    doubles.push_back(dec::to_f64_or_zero(d) + (doubles.size() % 3) * 0.1);
  for (auto _ : state) {
    for (double v : doubles) benchmark::DoNotOptimize(dec::from_double_or_zero(v));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_PricesFromDouble)->Unit(benchmark::kMillisecond);

void BM_FormatBarLabels(benchmark::State& state) {
  // One million consecutive minutes from 2024-11-05 08:45 Japan time.
  const int64_t start = 1'730'763'900;
  for (auto _ : state) {
    for (int64_t i = 0; i < static_cast<int64_t>(kCount); ++i) {
      // The shift to Japan time is timed together with the formatting. The last minute is 999,999
      // after the start, 2026-09-30 19:24, so the labels cross day, month and year ends.
      const ct::MinuteLabel label =
          ct::format_minute_label(ct::jst_from_unix_seconds(start + i * 60));
      benchmark::DoNotOptimize(label);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_FormatBarLabels)->Unit(benchmark::kMillisecond);

// The labels of packed minutes, as a run's kept trades write theirs: one
// million consecutive minutes from 2024-11-05 08:45, into one buffer.
void BM_WritePackedMinuteLabels(benchmark::State& state) {
  // Packing happens before the timed loop, which then measures label writing alone.
  std::vector<int64_t> minutes;
  minutes.reserve(kCount);
  for (int64_t i = 0; i < static_cast<int64_t>(kCount); ++i) {
    const ct::DateTime t = ct::jst_from_unix_seconds(1'730'763'900 + i * 60);
    minutes.push_back(pt::pack_i12(pt::fields_of(t)));
  }
  // Each label owns a 16-byte slot: label 2 starts at byte 32, and the last slot ends exactly at
  // the buffer's end. A longer label would run into its neighbour, so the 16 here and in the loop
  // must agree.
  std::vector<char> out(kCount * 16);
  for (auto _ : state) {
    for (size_t i = 0; i < kCount; ++i) pt::write_minute_label(minutes[i], out.data() + i * 16);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_WritePackedMinuteLabels)->Unit(benchmark::kMillisecond);

void BM_ParseBarLabels(benchmark::State& state) {
  std::vector<std::string> labels;
  labels.reserve(kCount);
  for (int64_t i = 0; i < static_cast<int64_t>(kCount); ++i) {
    // The string copies the characters while the temporary label still exists; keeping only the
    // view would leave it dangling after this statement.
    labels.emplace_back(
        ct::format_minute_label(ct::jst_from_unix_seconds(1'730'763'900 + i * 60)).view());
  }
  for (auto _ : state) {
    for (const auto& l : labels) benchmark::DoNotOptimize(ct::parse_date_time_minute(l));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCount));
}
BENCHMARK(BM_ParseBarLabels)->Unit(benchmark::kMillisecond);

}  // namespace
