// The trade-journal routes and their database operations over five years of
// synthetic 1-minute bars (2022 to 2026) with 1-second bars for every entry
// and exit minute, five journals of 5,000 closed rows each (entered at a
// minute's close, closed 30 bars later), all in local.db:
// - list_trade_journals (goal under 5 ms: the index serves the counts);
// - list_trade_journal_rows with journal_fingerprint of one journal (goal
//   under 10 ms);
// - GET /api/trade-journals (goal under 30 ms), GET /rows and GET /result
//   of one journal (goal for /result under 150 ms);
// - POST /import/preview and POST /import (replace) of a 5,000-record CSV
//   text (goal for the import under 200 ms, one transaction);
// - attach_journal_entries of a 5,000-row journal to a code-17 run (goal
//   under 100 ms).
// The database lies in the temporary folder (TMPDIR), so the import's
// commit includes that file system's flush.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_state.hpp"
#include "local_db.hpp"
#include "local_db/trade_journals.hpp"
#include "server/api.hpp"
#include "server/router.hpp"
#include "trade_journal_api.hpp"
#include "zu225_vavivavu/journal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace api = kovalin::trade_journal_api;
namespace journal = zu225_vavivavu::journal;
namespace json = zu225_vavivavu::platform::json;
namespace local_db = kovalin::local_db;
namespace server = kovalin::server;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::engine::bars_1s::Bar1s;
using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::models::market_data::Bars1mCache;

constexpr size_t kRows = 5'000;
constexpr size_t kHeld = 30;
constexpr int64_t kJournals = 5;

std::string minute_text(int64_t i12) {
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", i12 / 100'000'000, i12 / 1'000'000 % 100,
                     i12 / 10'000 % 100, i12 / 100 % 100, i12 % 100);
}

struct Loaded {
  zu225_vavivavu::testing::TempDir dir;
  kovalin::local_state::LocalAppState state = kovalin::bench::make_state(dir.path());
  server::Router router;
  /// The rows' CSV text, as a journal export would hold them.
  std::string csv;

  Loaded() {
    synthetic::Options o;
    o.first = {2022, 1, 4};
    o.last = {2026, 12, 30};
    auto cache = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(synthetic::minute_bars(o)));
    const size_t step = (cache->size() - kHeld - 1) / kRows;
    std::vector<Bar1s> secs;
    std::vector<journal::JournalRow> rows;
    csv = "売買,エントリー日時,エントリー価格,決済日時,決済価格,損益\n";
    for (size_t k = 0; k < kRows; ++k) {
      const size_t entry = k * step;
      const size_t exit = entry + kHeld;
      for (const size_t i : {entry, exit}) {
        synthetic::append_minute_seconds(secs, cache->datetime_i12[i], cache->open[i],
                                         cache->high[i], cache->low[i], cache->close[i]);
      }
      const bool is_long = k % 2 == 0;
      const double in = cache->close[entry];
      const double out = cache->close[exit];
      const std::string entry_text = minute_text(cache->datetime_i12[entry]);
      const std::string exit_text = minute_text(cache->datetime_i12[exit]);
      auto row = journal::validate_row(
          {is_long ? "買い" : "売り", entry_text, in, exit_text, out, std::nullopt});
      if (!row) std::abort();
      rows.push_back(std::move(*row));
      csv += fmt::format("{},{},{},{},{},{}\n", is_long ? "買い" : "売り", entry_text, in,
                         exit_text, out, is_long ? out - in : in - out);
    }
    std::sort(secs.begin(), secs.end(),
              [](const Bar1s& a, const Bar1s& b) { return a.datetime_i < b.datetime_i; });
    secs.erase(std::unique(secs.begin(), secs.end(),
                           [](const Bar1s& a, const Bar1s& b) { return a.datetime_i == b.datetime_i; }),
               secs.end());
    auto source = Bars1sSource::from_bars(std::move(secs));
    if (!source) std::abort();
    state.bars_1s = std::make_shared<const Bars1sSource>(std::move(*source));
    state.bars_1m->value = std::move(cache);
    for (int64_t id = 1; id <= kJournals; ++id) {
      if (!local_db::import_trade_journal_rows(conn(), id, rows, false)) std::abort();
    }
    // The routes keep a copy of the state: made once the bars are in.
    api::add_trade_journal_routes(router, state);
  }

  local_db::Connection& conn() { return state.db->conn; }

  server::Response call(server::Method method, std::string path, std::string body = "") {
    server::Request req;
    req.method = method;
    req.target = req.path = std::move(path);
    req.headers.push_back({"content-type", "application/json"});
    req.body = std::move(body);
    server::Reply reply = router.dispatch(req);
    if (!reply.now) std::abort();
    return std::move(*reply.now);
  }
};

Loaded& loaded() {
  static Loaded* l = new Loaded();
  return *l;
}

void BM_ListTradeJournals(benchmark::State& state) {
  Loaded& l = loaded();
  int64_t rows = 0;
  for (auto _ : state) {
    auto list = local_db::list_trade_journals(l.conn());
    if (!list) {
      state.SkipWithError(list.error().message.c_str());
      return;
    }
    rows = 0;
    for (const auto& j : *list) rows += j.row_count;
    benchmark::DoNotOptimize(list->data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ListTradeJournals)->Unit(benchmark::kMillisecond);

void BM_RowsAndFingerprint(benchmark::State& state) {
  Loaded& l = loaded();
  size_t rows = 0;
  for (auto _ : state) {
    auto list = local_db::list_trade_journal_rows(l.conn(), 1);
    if (!list) {
      state.SkipWithError(list.error().message.c_str());
      return;
    }
    std::string fingerprint = api::journal_fingerprint("minute", *list);
    rows = list->size();
    benchmark::DoNotOptimize(fingerprint.data());
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_RowsAndFingerprint)->Unit(benchmark::kMillisecond);

void run_get(benchmark::State& state, const std::string& path) {
  Loaded& l = loaded();
  size_t bytes = 0;
  for (auto _ : state) {
    const server::Response r = l.call(server::Method::Get, path);
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      return;
    }
    bytes = r.body.size();
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_GetJournals(benchmark::State& state) { run_get(state, "/api/trade-journals"); }
BENCHMARK(BM_GetJournals)->Unit(benchmark::kMillisecond);

void BM_GetRows(benchmark::State& state) { run_get(state, "/api/trade-journals/1/rows"); }
BENCHMARK(BM_GetRows)->Unit(benchmark::kMillisecond);

void BM_GetResult(benchmark::State& state) { run_get(state, "/api/trade-journals/1/result"); }
BENCHMARK(BM_GetResult)->Unit(benchmark::kMillisecond);

std::string import_body(const std::string& csv) {
  json::Object o;
  o.emplace("content", json::Value(csv));
  o.emplace("mode", json::Value(std::string("replace")));
  return json::to_text(json::Value(std::move(o)));
}

void BM_ImportPreview(benchmark::State& state) {
  Loaded& l = loaded();
  const std::string body = import_body(l.csv);
  for (auto _ : state) {
    const server::Response r =
        l.call(server::Method::Post, "/api/trade-journals/5/import/preview", body);
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      return;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["records"] = static_cast<double>(kRows);
}
BENCHMARK(BM_ImportPreview)->Unit(benchmark::kMillisecond);

// Replaces journal 5's rows by the same records each time, so that the
// journal keeps its size from one iteration to the next.
void BM_Import(benchmark::State& state) {
  Loaded& l = loaded();
  const std::string body = import_body(l.csv);
  for (auto _ : state) {
    const server::Response r = l.call(server::Method::Post, "/api/trade-journals/5/import", body);
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      return;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
  state.counters["records"] = static_cast<double>(kRows);
}
BENCHMARK(BM_Import)->Unit(benchmark::kMillisecond);

void BM_AttachJournalEntries(benchmark::State& state) {
  Loaded& l = loaded();
  uint64_t candidates = 0;
  for (auto _ : state) {
    api::BacktestRequest request;
    request.entry_signal = 17;
    request.journal_id = 1;
    request.start_date = "2022-01-04";
    request.end_date = "2026-12-30";
    auto attached = api::attach_journal_entries(l.state, request);
    if (!attached) {
      state.SkipWithError("attach failed");
      return;
    }
    candidates = attached->outcome.candidates.size();
    benchmark::DoNotOptimize(request.journal_candidates.get());
  }
  state.counters["candidates"] = static_cast<double>(candidates);
}
BENCHMARK(BM_AttachJournalEntries)->Unit(benchmark::kMillisecond);

}  // namespace
