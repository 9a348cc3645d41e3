// Filtered bars over a long history: marking 1.5 million 1-minute bars,
// mapping the marks onto 5-minute display bars and cutting pages of hits.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

#include "zu225_vavivavu/engine/session.hpp"
#include "zu225_vavivavu/engine/tv_rules.hpp"
#include "zu225_vavivavu/models/bar_filter.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace tv = zu225_vavivavu::engine::tv_rules;
namespace bf = zu225_vavivavu::models::bar_filter;
namespace sb = zu225_vavivavu::testing::synthetic_bars;

constexpr size_t kBars = 1'500'000;

struct History {
  std::vector<bf::OhlcBar> bars;
  std::vector<bf::IndexRange> days;
  std::vector<ct::DateTime> display_starts;  // 5-minute bars
};

// Builds the history on the first call and returns the same object afterwards. Callers fetch it
// before their timed loop, so the building stays out of the figures.
const History& history() {
  static const History h = [] {
    History out;
    sb::Options options;
    options.first = ct::Date{2021, 1, 4};
    options.last = ct::Date{2026, 12, 30};
    out.bars = sb::minute_bars(options);
    // The history is capped at kBars but may be shorter. Without the min, resize would pad a
    // shorter series with default bars at its end, and these would be grouped into a day of their
    // own.
    out.bars.resize(std::min(out.bars.size(), kBars));

    // Trading-day spans: first to last bar of each trading day.
    std::vector<bf::DaySpan> spans;
    std::pair<ct::Date, uint32_t> current{};
    for (const bf::OhlcBar& bar : out.bars) {
      const auto jst = zu225_vavivavu::engine::session::to_jst_parts(bar.datetime);
      // The day is looked up by JST date and minute of the day, so 09:30 is passed as 9 * 60 + 30
      // = 570.
      const auto start = tv::trading_day_start_of(jst.date, jst.time.hour * 60 + jst.time.minute);
      // Comparing with the previous bar's day alone is enough while the bars run in time order.
      // The empty check opens the first span whatever the blank start value of current is.
      if (spans.empty() || start != current) {
        spans.push_back({bar.datetime, bar.datetime});
        current = start;
      }
      // The end moves to each bar in turn, so it is the last bar's own time, and a day with one
      // bar begins and ends on it.
      spans.back().end = bar.datetime;
      // A display bar exists only where a 1-minute bar falls on a multiple of five: 09:05 is
      // added, 09:06 is not, and a gap at 09:05 leaves that display bar out.
      if (bar.datetime.minute % 5 == 0) out.display_starts.push_back(bar.datetime);
    }
    out.days = bf::day_ranges(out.bars, spans);
    return out;
  }();
  return h;
}

bf::ValidatedFilter filter(const bf::FilterWire& wire) {
  return *bf::validate(wire);
}

void run_kept(benchmark::State& state, const bf::ValidatedFilter& f) {
  const History& h = history();
  size_t kept = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> flags = bf::kept_minutes(h.bars, h.days, f);
    // The count runs inside the timed loop, so each figure covers one pass over the flags as well
    // as the marking.
    kept = static_cast<size_t>(std::count(flags.begin(), flags.end(), 1));
    benchmark::DoNotOptimize(flags.data());
  }
  state.counters["bars"] = static_cast<double>(h.bars.size());
  state.counters["kept"] = static_cast<double>(kept);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * h.bars.size()));
}

void BM_KeptMinutes_WindowOnly(benchmark::State& state) {
  // The window crosses midnight, from 21:00 to 02:00 the next day, and no price limit is set.
  run_kept(state, filter({bf::TimeWire{"21:00", "02:00"}, std::nullopt}));
}
BENCHMARK(BM_KeptMinutes_WindowOnly)->Unit(benchmark::kMillisecond);

void BM_KeptMinutes_WindowAndBand(benchmark::State& state) {
  run_kept(state, filter({bf::TimeWire{"09:00", "11:30"}, bf::PriceWire{38'000, 38'500}}));
}
BENCHMARK(BM_KeptMinutes_WindowAndBand)->Unit(benchmark::kMillisecond);

void BM_KeptMinutes_DayAny(benchmark::State& state) {
  run_kept(state,
           filter({std::nullopt, bf::PriceWire{38'000, std::nullopt}, bf::FilterUnit::DayAny}));
}
BENCHMARK(BM_KeptMinutes_DayAny)->Unit(benchmark::kMillisecond);

void BM_KeptMinutes_DayAll(benchmark::State& state) {
  run_kept(state, filter({std::nullopt, bf::PriceWire{35'000, 40'000}, bf::FilterUnit::DayAll}));
}
BENCHMARK(BM_KeptMinutes_DayAll)->Unit(benchmark::kMillisecond);

// The endpoint's whole path: marks, 5-minute hits, the newest page and the
// page left of its cursor.
void BM_KeptMatchedAndPage(benchmark::State& state) {
  const History& h = history();
  const bf::ValidatedFilter f =
      filter({bf::TimeWire{"09:00", "11:30"}, bf::PriceWire{38'000, 38'500}});
  size_t hits = 0;
  for (auto _ : state) {
    const std::vector<uint8_t> flags = bf::kept_minutes(h.bars, h.days, f);
    const std::vector<size_t> matched = bf::matched_bars(h.display_starts, h.bars, flags);
    const bf::Page newest = bf::page(h.display_starts, matched, std::monostate{}, 5'000);
    // value_or supplies a default time when the newest page has no left cursor, so a second page
    // is cut in every iteration.
    const bf::Page left =
        bf::page(h.display_starts, matched,
                 bf::CursorBefore{newest.cursor_left.value_or(ct::DateTime{})}, 5'000);
    hits = matched.size();
    benchmark::DoNotOptimize(left.hits.data());
  }
  state.counters["display_bars"] = static_cast<double>(h.display_starts.size());
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_KeptMatchedAndPage)->Unit(benchmark::kMillisecond);

// Paging alone over every 5-minute bar as a hit, cursor in the middle.
void BM_Page(benchmark::State& state) {
  const History& h = history();
  std::vector<size_t> all(h.display_starts.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  // With 300,000 display bars the cursor is the start of bar 150,000, so about half of the hits
  // lie before it.
  const bf::Cursor cursor = bf::CursorBefore{h.display_starts[all.size() / 2]};
  for (auto _ : state) {
    const bf::Page p = bf::page(h.display_starts, all, cursor, 5'000);
    benchmark::DoNotOptimize(p.hits.data());
  }
  state.counters["hits"] = static_cast<double>(all.size());
}
BENCHMARK(BM_Page)->Unit(benchmark::kMicrosecond);

}  // namespace
