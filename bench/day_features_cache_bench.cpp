// What every day-analysis request and every start pay when nothing changed:
// a hit of the day-feature cache (one digest over the session lines and a
// read lock; goal under 1 ms) and the skip path of the trading-day sync (one
// digest and the table-state queries; goal under 5 ms), each beside a plain
// SHA-256 of the same session bytes.

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "day_features_cache.hpp"
#include "local_db.hpp"
#include "local_db/trading_days.hpp"
#include "platform/sha256.hpp"
#include "trading_days_sync.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"

namespace {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace td = zu225_vavivavu::models::trading_days;
namespace dfc = kovalin::day_features_cache;
namespace sync = kovalin::trading_days_sync;

// A day and a night session on every date from 2021 to 2026 that the exchange
// calendar opens: about 3,000 session lines, more than the stored history
// holds.
const std::vector<td::SessionBoundaryRow>& sessions() {
  static const std::vector<td::SessionBoundaryRow> rows = [] {
    const td::TradingDayCalendar calendar = sync::calendar();
    std::vector<td::SessionBoundaryRow> out;
    int64_t price = 27'000;
    const ct::Date last{2026, 12, 30};
    for (ct::Date d{2021, 1, 1}; d <= last; d = ct::add_days(d, 1)) {
      if (!calendar.expects_day_session(d)) continue;
      out.push_back({"NK225M", "day", td::jst_at(d, 8, 45), td::jst_at(d, 15, 45),
                     dec::from_int64(price), dec::from_int64(price + 35)});
      if (d < last) {
        out.push_back({"NK225M", "night", td::jst_at(d, 17, 0),
                       td::jst_at(ct::add_days(d, 1), 6, 0), dec::from_int64(price + 10),
                       dec::from_int64(price - 20)});
      }
      price += 5;
    }
    return out;
  }();
  return rows;
}

// The bytes both digests run over, already joined.
std::string session_stream() {
  return sync::session_stream(sessions());
}

void BM_Sha256OfSessionLines_Reference(benchmark::State& state) {
  const std::string stream = session_stream();
  for (auto _ : state) benchmark::DoNotOptimize(kovalin::platform::sha256::hex_digest(stream));
  state.counters["sessions"] = static_cast<double>(sessions().size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_Sha256OfSessionLines_Reference)->Unit(benchmark::kMicrosecond);

void BM_DayFeaturesEnsureHit(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  const dfc::Cell cell = dfc::new_cell();
  const std::vector<td::OhlcBar> no_bars;
  // The table itself plays no part in a hit; an empty one fills the cell.
  dfc::ensure(cell, 1, "gen-1", no_bars, sessions(),
              [](auto, auto, const auto&) { return std::vector<dfc::DayFeatures>{}; });
  for (auto _ : state) {
    auto [features, built] = dfc::ensure(cell, 1, "gen-1", no_bars, sessions());
    if (built) state.SkipWithError("a hit was expected");
    benchmark::DoNotOptimize(features.get());
  }
  state.counters["sessions"] = static_cast<double>(sessions().size());
}
BENCHMARK(BM_DayFeaturesEnsureHit)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(4);

void BM_SyncTradingDaysSkip(benchmark::State& state) {
  spdlog::set_level(spdlog::level::warn);
  std::string folder = (std::filesystem::temp_directory_path() / "kovalin-bench-XXXXXX").string();
  if (mkdtemp(folder.data()) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  {
    auto conn = kovalin::local_db::init_db(std::filesystem::path(folder) / "local.db");
    if (!conn || !sync::sync_trading_days(*conn, sessions())) {
      state.SkipWithError("no database");
    } else {
      for (auto _ : state) {
        if (!sync::sync_trading_days(*conn, sessions())) state.SkipWithError("sync failed");
      }
      auto rows = kovalin::local_db::trading_days_state(*conn);
      state.counters["rows"] = rows ? static_cast<double>(rows->row_count) : 0.0;
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}
BENCHMARK(BM_SyncTradingDaysSkip)->Unit(benchmark::kMicrosecond);

}  // namespace
