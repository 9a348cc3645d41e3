// The backtest request: reading and writing one that sets all 73 keys, and the
// optimisation's pattern of copying the base request once per candidate with
// a trade-journal list attached, 10,000 copies of a 10,000-entry list.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/backtest_request.hpp"

namespace {

namespace bt = zu225_vavivavu::models::backtest;
namespace json = zu225_vavivavu::platform::json;
namespace fixture = zu225_vavivavu::testing::backtest_request;

constexpr size_t kCopies = 10'000;
constexpr size_t kJournalEntries = 10'000;

const bt::BacktestRequest& full_request() {
  static const bt::BacktestRequest req =
      json::from_text<bt::BacktestRequest>(fixture::full_request_json()).value();
  return req;
}

void BM_ReadFullRequestFromText(benchmark::State& state) {
  const std::string& text = fixture::full_request_json();
  for (auto _ : state) {
    auto req = json::from_text<bt::BacktestRequest>(text);
    if (!req) state.SkipWithError(req.error().text().c_str());
    benchmark::DoNotOptimize(req);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadFullRequestFromText);

void BM_ReadFullRequestFromValue(benchmark::State& state) {
  const json::Value value = json::parse(fixture::full_request_json()).value();
  for (auto _ : state) {
    auto req = json::from_value<bt::BacktestRequest>(value);
    if (!req) state.SkipWithError(req.error().text().c_str());
    benchmark::DoNotOptimize(req);
  }
}
BENCHMARK(BM_ReadFullRequestFromValue);

void BM_WriteFullRequestText(benchmark::State& state) {
  const bt::BacktestRequest& req = full_request();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string text = json::to_text(req);
    bytes += text.size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_WriteFullRequestText);

void BM_WriteFullRequestValue(benchmark::State& state) {
  const bt::BacktestRequest& req = full_request();
  for (auto _ : state) {
    json::Value value = json::to_value(req);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_WriteFullRequestValue);

// One iteration makes the 10,000 copies an optimisation hands to its
// candidates (all alive at once) and drops them. With 8 threads each thread
// does so on its own, all sharing the one journal list.
void BM_Copy10000WithJournal(benchmark::State& state) {
  static const bt::BacktestRequest base = [] {
    bt::BacktestRequest req = full_request();
    req.journal_candidates = fixture::journal_candidates(kJournalEntries);
    return req;
  }();
  std::vector<bt::BacktestRequest> copies;
  copies.reserve(kCopies);
  for (auto _ : state) {
    for (size_t i = 0; i < kCopies; ++i) copies.push_back(base);
    if (copies.back().journal_candidates != base.journal_candidates) {
      state.SkipWithError("a copy does not share the journal list");
    }
    benchmark::DoNotOptimize(copies.data());
    copies.clear();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kCopies));
}
BENCHMARK(BM_Copy10000WithJournal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Copy10000WithJournal)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(8);

// For scale: what one copy of the journal list itself would cost.
void BM_CopyJournalList(benchmark::State& state) {
  const auto list = fixture::journal_candidates(kJournalEntries);
  for (auto _ : state) {
    bt::JournalEntries copy = *list;
    benchmark::DoNotOptimize(copy.data());
  }
}
BENCHMARK(BM_CopyJournalList);

}  // namespace
