// The data-management endpoints over 1.5 million stored 1-minute bars with
// the eleven timeframe caches:
// - the import preview of a 300,000-row CSV (the rows after the stored
//   ones), read from a path;
// - the import of one day (about 1,200 rows) by the tail path, one per
//   iteration, each continuing the last; the counters split the handler's
//   time into the tail append's own (its "import tail: total=" line) and
//   the handler's work around it;
// - the rebuild after a removal (1,200 times at the tail), and beside it the
//   yardstick of its whole-file writes alone;
// - the steps of both, one by one, as counters.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "bench_state.hpp"
#include "csv_import.hpp"
#include "data_import.hpp"
#include "data_loader.hpp"
#include "data_update.hpp"
#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "server/data_delete_api.hpp"
#include "server/data_write_texts.hpp"
#include "server/http.hpp"
#include "server/import_api.hpp"
#include "server/data_guards.hpp"
#include "step_times.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace ls = kovalin::local_state;
namespace dl = kovalin::data_loader;
namespace server = kovalin::server;
namespace json = zu225_vavivavu::platform::json;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;

// The store keeps the first 1,500,000 synthetic bars. What follows them is the supply of new rows,
// from which the preview takes 300,000 at once and the import 1,200 at a time.
constexpr size_t kHeld = 1'500'000;
constexpr size_t kPreviewRows = 300'000;
// The import benchmark looks for the literal text "bars_imported":1200 in the answer, so this
// number and that text must change together.
constexpr size_t kDayRows = 1'200;
constexpr std::array<uint32_t, 11> kTfMinutes = {2, 3, 5, 7, 10, 15, 30, 60, 120, 240, 1440};

int64_t ts_of(const OhlcBar& b) {
  return ct::to_unix_seconds(b.datetime);
}

// Keeps the last "import tail: total=" line; everything else is dropped so
// that the console does not weigh on the figures.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Takes the mutex that base_sink holds while it calls sink_it_, and returns a copy, so the
  // caller's text stays valid when a later line replaces last_.
  std::string last_line() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 protected:
  // Runs with base_sink's mutex already held; locking it again here would deadlock. The test reads
  // the raw payload, without the pattern's time stamp and level, so the prefix stands at the very
  // start. The text is copied because the payload need not outlive the call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.starts_with("import tail: total=")) last_ = std::string(text);
  }
  void flush_() override {}

 private:
  std::string last_;
};

// Unlike assert, this also stops builds with NDEBUG, so no figure is taken over a store whose
// setup failed.
void check(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "setup failed: {}\n", what);
    std::abort();
  }
}

// Writes the half-open range [first, last) without a heading row: minute, open, high, low, close,
// volume. An empty range gives an empty string. Prices use the decimal's own text and do not pass
// through a double.
std::string csv_of(const OhlcBar* first, const OhlcBar* last) {
  std::string out;
  for (const OhlcBar* b = first; b != last; ++b) {
    out += ct::format_date_time_minute(ct::jst_from_unix_seconds(ts_of(*b)));
    for (const dec::Decimal* p : {&b->open, &b->high, &b->low, &b->close}) {
      out += ',';
      out += dec::to_string(*p);
    }
    out += ',' + std::to_string(b->volume) + '\n';
  }
  return out;
}

// The handlers are called directly with this request, so the figures hold no socket or routing
// work.
server::Request post(std::string body) {
  server::Request req;
  req.method = server::Method::Post;
  req.headers.push_back({"content-type", "application/json"});
  req.body = std::move(body);
  return req;
}

// The order of members matters: state is built from dir.path(), so dir must come first. Being
// first, it is also destroyed last, after the state that was built on its path.
struct Store {
  zu225_vavivavu::testing::TempDir dir;
  ls::LocalAppState state = kovalin::bench::make_state(dir.path());
  std::vector<OhlcBar> next;
  // Index in next of the first bar not yet handed to an import. It moves 0, 1200, 2400 and so on,
  // and is shared by whatever runs on this store.
  size_t used = 0;
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();

  // Builds the files and the in-memory state from the same bars, so that a handler finds the same
  // history whichever of the two it reads.
  Store() {
    auto logger = std::make_shared<spdlog::logger>("bench", sink);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);

    synthetic::Options o;
    o.first = {2019, 1, 7};
    o.last = {2025, 12, 26};
    std::vector<OhlcBar> all = synthetic::minute_bars(o);
    check(all.size() > kHeld + kPreviewRows, "too few bars");
    // The new bars must be copied out before the resize below drops them from all.
    next.assign(all.begin() + static_cast<std::ptrdiff_t>(kHeld), all.end());
    all.resize(kHeld);

    std::filesystem::create_directories(state.instrument_dir);
    std::filesystem::create_directories(state.app_state_dir);
    check(dl::save_bars_binary(state.instrument_dir / "de225d_1m.bin", all).has_value(), "1m");
    ls::TfMap tf;
    for (const uint32_t m : kTfMinutes) {
      auto series = zu225_vavivavu::engine::aggregator::aggregate_bars(all, m);
      check(dl::save_bars_binary(state.instrument_dir / fmt::format("de225d_{}m.bin", m), series)
                .has_value(),
            "tf");
      // The series is moved into the map only after it was saved; the other way round an emptied
      // vector would be written.
      tf.emplace(m, std::move(series));
    }
    auto sessions = dl::compute_session_boundaries(all);
    check(dl::save_sessions(state.instrument_dir / "session_boundaries.json", sessions).has_value(),
          "sessions");
    dl::DataMeta meta;
    meta.tf_rule_version = dl::kTfRuleVersion;
    check(dl::save_meta(state.instrument_dir, meta).has_value(), "meta");
    state.meta->value = meta;
    // The bars are given away last: the timeframes and the sessions above are computed from all,
    // which is empty of use after this move.
    state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(std::move(all)));
    state.sessions->value = std::make_shared<const ls::SessionList>(std::move(sessions));
    state.tf_cache->value = std::make_shared<ls::TfMap>(std::move(tf));
  }
};

// Built at the first call, then shared by the benchmarks of this program. What one of them
// changes, the next one meets: bars added by the import are there when the rebuild takes its tail.
Store& store() {
  static Store s;
  return s;
}

// Reads whole milliseconds: "import tail: total=12ms" gives 12. A line without such a figure, such
// as the empty one before any import, gives -1.
double tail_total_ms(const std::string& line) {
  static const std::regex re("total=(\\d+)ms");
  std::smatch m;
  return std::regex_search(line, m, re) ? std::stod(m[1]) : -1;
}

void BM_Preview300kRowsOn1_5M(benchmark::State& bench) {
  Store& s = store();
  const std::filesystem::path csv = s.dir.path() / "preview.csv";
  {
    // The enclosing block closes the stream, and so flushes it, before the handler opens the file
    // by its path.
    std::ofstream out(csv, std::ios::binary | std::ios::trunc);
    // Reads from the start of next without moving used, so the import can still begin with the
    // same rows.
    out << csv_of(s.next.data(), s.next.data() + kPreviewRows);
  }
  json::Object o;
  o.emplace("file_path", json::Value(csv.string()));
  const std::string body = json::to_text(json::Value(std::move(o)));
  for (auto _ : bench) {
    // A fresh request is made per iteration inside the timed part. Its body holds just the path,
    // so the copy is tiny beside the reading of 300,000 rows.
    server::Request req = post(body);
    const server::Response r = server::import_preview_handler(s.state, req);
    if (r.status != 200) {
      bench.SkipWithError(r.body.c_str());
      break;
    }
    benchmark::DoNotOptimize(r.body.data());
  }
}
BENCHMARK(BM_Preview300kRowsOn1_5M)->Iterations(5)->Unit(benchmark::kMillisecond);

/// Adds the chunk from `from` with the hole check waived.
void add_waived(Store& s, size_t from) {
  kovalin::data_import::TailImportRequest skip;
  // Needs from + kDayRows to lie within next; the caller has tested this before it took the chunk.
  // The bars go straight to the tail append, without CSV text or handler.
  skip.bars.assign(s.next.begin() + static_cast<std::ptrdiff_t>(from),
                   s.next.begin() + static_cast<std::ptrdiff_t>(from + kDayRows));
  skip.source = "user";
  skip.trigger = "bench";
  skip.allow_gap = true;
  check(kovalin::data_import::append_tail(s.state, std::move(skip)).has_value(), "waived");
}

// The benchmark's clock runs around the handler call alone; building the CSV and judging the
// answer are paused. A refused call still counts in the benchmark's own time, but not in
// handler_ms, which sums successful calls.
void BM_ImportOneDayByTheTail(benchmark::State& bench) {
  Store& s = store();
  double tail_sum = 0;
  double handler_sum = 0;
  double refused = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    // A chunk across a long market holiday is refused as holding a hole; it
    // is added with the check waived, outside the figures, and the next
    // chunk is tried.
    for (;;) {
      if (s.used + kDayRows > s.next.size()) {
        bench.SkipWithError("out of new bars");
        break;
      }
      json::Object o;
      o.emplace("file_content",
                json::Value(csv_of(s.next.data() + s.used, s.next.data() + s.used + kDayRows)));
      const size_t from = s.used;
      // The cursor moves before the outcome is known, since a refused chunk is added as well. With
      // used at 2400, from keeps 2400 and used becomes 3600; after a refusal, bars 2400 to 3599
      // are added waived and the next try starts at 3600.
      s.used += kDayRows;
      server::Request req = post(json::to_text(json::Value(std::move(o))));
      bench.ResumeTiming();

      const auto started = std::chrono::steady_clock::now();
      const server::Response r = kovalin::bench::await(server::import_data_handler(s.state, req));
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();

      bench.PauseTiming();
      // Both the status and the field are needed: a 409 for another reason falls through to the
      // test below and ends the benchmark with its body as the message.
      if (r.status == 409 && r.body.find("hole_from") != std::string::npos) {
        ++refused;
        add_waived(s, from);
        continue;
      }
      if (r.status != 200 || r.body.find("\"bars_imported\":1200") == std::string::npos) {
        bench.SkipWithError(r.body.c_str());
        break;
      }
      handler_sum += ms;
      // Read straight after the success, while the sink's last line is this import's; a waived add
      // before it may have logged one too.
      tail_sum += tail_total_ms(s.sink->last_line());
      break;
    }
    bench.ResumeTiming();
  }
  const double n = static_cast<double>(bench.iterations());
  bench.counters["handler_ms"] = handler_sum / n;
  bench.counters["append_tail_ms"] = tail_sum / n;
  // With 30 ms in the handler and 22 ms in the append, 8 ms remain. The append's figure comes in
  // whole milliseconds, so small differences mean little.
  bench.counters["around_tail_ms"] = (handler_sum - tail_sum) / n;
  bench.counters["holiday_chunks"] = refused;
}
// Twenty days take 24,000 bars, plus 1,200 for each refused chunk. The store guarantees over
// 300,000 new bars, enough for 250 chunks.
BENCHMARK(BM_ImportOneDayByTheTail)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_RebuildAfterRemoval1_5M(benchmark::State& bench) {
  Store& s = store();
  for (auto _ : bench) {
    bench.PauseTiming();
    std::unordered_set<int64_t> removed;
    {
      // Covers the reference to the bars and the loop over them, and is released at the end of the
      // block, before the rebuild works on the same state.
      std::shared_lock lock(s.state.bars_1m->lock);
      const auto& bars = s.state.bars_1m->value->bars;
      // Keeps the unsigned subtraction below from wrapping: with 1,000 bars held, n is 1,000 and
      // the loop starts at 0.
      const size_t n = std::min(bars.size(), kDayRows);
      for (size_t i = bars.size() - n; i < bars.size(); ++i) removed.insert(ts_of(bars[i]));
    }
    bench.ResumeTiming();

    auto kept = server::rebuild_after_removal(
        s.state, removed,
        [](kovalin::local_db::Connection&) -> zu225_vavivavu::platform::result::Result<void> {
          // The step that is handed the database does nothing and reports success, so the figure
          // holds no deletion of its own here.
          return {};
        },
        server::kBarSourcesDeleteError, "user_delete");

    if (!kept) {
      bench.SkipWithError(kept.error().body.c_str());
      break;
    }
  }
}
BENCHMARK(BM_RebuildAfterRemoval1_5M)->Iterations(5)->Unit(benchmark::kMillisecond);

// The rebuild's writes alone: the 1-minute file, the sessions and the
// eleven timeframe files of the series held now, each replaced whole and
// flushed.
void BM_RebuildWritesYardstick(benchmark::State& bench) {
  Store& s = store();
  // The shared pointers keep the series alive once the locks are released, so the writes run with
  // none of these locks held, and the three locks are taken one after another, not together.
  std::shared_ptr<const Bars1mCache> bars;
  std::shared_ptr<const ls::TfMap> tf;
  std::shared_ptr<const ls::SessionList> sessions;
  {
    std::shared_lock a(s.state.bars_1m->lock);
    bars = s.state.bars_1m->value;
  }
  {
    std::shared_lock b(s.state.tf_cache->lock);
    tf = s.state.tf_cache->value;
  }
  {
    std::shared_lock c(s.state.sessions->lock);
    sessions = s.state.sessions->value;
  }
  // A folder of its own, so that the store's instrument files stay as they are.
  const std::filesystem::path dir = s.dir.path() / "yardstick";
  std::filesystem::create_directories(dir);
  for (auto _ : bench) {
    check(dl::save_bars_binary(dir / "de225d_1m.bin", bars->bars).has_value(), "1m");
    check(dl::save_sessions(dir / "session_boundaries.json", *sessions).has_value(), "sessions");
    for (const auto& [m, series] : *tf) {
      check(dl::save_bars_binary(dir / fmt::format("de225d_{}m.bin", m), series).has_value(), "tf");
    }
  }
}
BENCHMARK(BM_RebuildWritesYardstick)->Iterations(5)->Unit(benchmark::kMillisecond);

// Where the preview's and the rebuild's time goes: their steps one by one
// over the same data, each step's milliseconds as a counter.
void BM_StepsOfPreviewAndRebuild(benchmark::State& bench) {
  Store& s = store();
  const std::filesystem::path csv = s.dir.path() / "steps.csv";
  {
    std::ofstream out(csv, std::ios::binary | std::ios::trunc);
    // Takes the last 300,000 new bars, whatever used says; the import consumes next from its
    // front.
    out << csv_of(s.next.data() + s.next.size() - kPreviewRows, s.next.data() + s.next.size());
  }
  kovalin::bench::StepTimes steps;
  const auto timed = [&steps](const char* name, auto&& step) { steps.time(name, step); };
  for (auto _ : bench) {
    std::vector<OhlcBar> file;
    timed("csv_read", [&] { file = kovalin::csv_import::import_csv(csv, std::nullopt)->bars; });
    std::vector<OhlcBar> stored;
    // Read from the file, not from the state in memory. The later steps work on this vector.
    timed("load_1m", [&] { stored = *dl::load_bars_tf(s.state.instrument_dir / "de225d_1m.bin"); });
    std::vector<int64_t> times;
    for (const OhlcBar& b : file) times.push_back(ts_of(b));
    timed("provenance", [&] {
      // Waiting for the database lock counts as part of this step.
      kovalin::local_state::DbLock db(*s.state.db);
      benchmark::DoNotOptimize(kovalin::local_db::get_bar_sources_bulk(db.conn(), times));
    });
    // The merged result is dropped: sessions, timeframes and cache below are computed from the
    // stored bars alone, without the file's 300,000.
    timed("merge", [&] {
      benchmark::DoNotOptimize(
          kovalin::data_update::merge_bars_with_source(stored, {}, file, "user"));
    });
    timed("sessions", [&] { benchmark::DoNotOptimize(dl::compute_session_boundaries(stored)); });
    timed("aggregate_11", [&] {
      for (const uint32_t m : kTfMinutes) {
        benchmark::DoNotOptimize(zu225_vavivavu::engine::aggregator::aggregate_bars(stored, m));
      }
    });
    // Declared outside the step because the swap below moves it away; each iteration needs a new
    // one.
    Bars1mCache cache;
    timed("cache", [&] { cache = Bars1mCache::from_bars(stored); });
    std::shared_ptr<const ls::TfMap> tf;
    std::shared_ptr<const ls::SessionList> sessions;
    {
      std::shared_lock a(s.state.tf_cache->lock);
      tf = s.state.tf_cache->value;
    }
    {
      std::shared_lock b(s.state.sessions->lock);
      sessions = s.state.sessions->value;
    }
    // Puts back the sessions and timeframes held already, beside a cache newly made from the file,
    // so the step times the exchange and not their computation.
    timed("swap", [&] { server::swap_market_data(s.state, std::move(cache), *sessions, *tf); });
  }
  steps.report(bench);
}
BENCHMARK(BM_StepsOfPreviewAndRebuild)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
