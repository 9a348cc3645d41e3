// The tail append import: 5 new 1-minute bars onto 1.5 million held bars
// with the eleven timeframe caches, one import per iteration, each
// continuing the last. The counters are the per-step timers of the import's
// own info line (averaged), the bytes the import rewrote in the 1-minute
// file and per timeframe file, and whether the tail was swapped in place.
// Beside it, the yardstick of the flushes: 5 records written at the end of
// a file of the same size and flushed to the disk, nothing else.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "auto_import.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"
#include "data_import.hpp"
#include "data_loader.hpp"
#include "local_db.hpp"
#include "local_state.hpp"
#include "auto_import/shared.hpp"
#include "data_loader/availability.hpp"
#include "data_loader/meta.hpp"
#include "data_update.hpp"
#include "day_features_cache.hpp"
#include "local_state/db.hpp"
#include "updater.hpp"
#include "zu225_vavivavu/models/visible_range.hpp"
#include "zu225_vavivavu/r2/replay_session.hpp"
#include "step_times.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/ri1v.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace {

namespace ls = kovalin::local_state;
namespace di = kovalin::data_import;
namespace dl = kovalin::data_loader;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
namespace ct = zu225_vavivavu::platform::civil_time;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;

constexpr size_t kHeld = 1'500'000;
constexpr size_t kPerImport = 5;
constexpr std::array<uint32_t, 11> kTfMinutes = {2, 3, 5, 7, 10, 15, 30, 60, 120, 240, 1440};

int64_t ts_of(const OhlcBar& b) {
  return ct::to_unix_seconds(b.datetime);
}

using TempDir = zu225_vavivavu::testing::TempDir;

// Keeps the last "import tail: total=" line; everything else is dropped so
// that the console does not weigh on the figures.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::string last_line() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 protected:
  // Called by the base sink with mutex_ held, so it must not lock it. last_line takes the same
  // mutex from outside, which keeps it from copying a line that is half assigned.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    if (text.starts_with("import tail: total=")) last_ = std::string(text);
  }
  void flush_() override {}

 private:
  std::string last_;
};

// Builds the state by hand: each shared cell gets its own object, while the pointers inside
// bars_1m, sessions and tf_cache stay null until the Store fills them. The database is opened at
// once under root; the market and state folders are only named here and created by the Store.
ls::LocalAppState make_state(const std::filesystem::path& root) {
  ls::LocalAppState s;
  s.bars_1m = std::make_shared<ls::RwLocked<std::shared_ptr<Bars1mCache>>>();
  s.sessions = std::make_shared<ls::RwLocked<std::shared_ptr<const ls::SessionList>>>();
  auto conn = kovalin::local_db::init_db(root / "local.db");
  if (!conn) std::abort();
  s.db = std::make_shared<ls::SharedDb>(std::move(*conn));
  s.tf_cache = std::make_shared<ls::RwLocked<std::shared_ptr<ls::TfMap>>>();
  s.optimize_progress = std::make_shared<ls::OptimizeProgress>();
  s.data_update_in_progress = std::make_shared<std::atomic<bool>>(false);
  s.meta = std::make_shared<ls::MutexLocked<dl::DataMeta>>();
  s.market_root_dir = root / "market";
  s.instrument_dir = s.market_root_dir / "zi225";
  s.instrument_id = "zi225";
  s.app_state_dir = root / "state";
  s.update_status = std::make_shared<const kovalin::updater::UpdateStatus>();
  s.availability = std::make_shared<ls::RwLocked<std::shared_ptr<const dl::DataAvailability>>>();
  s.last_apply_result =
      std::make_shared<ls::MutexLocked<std::optional<kovalin::data_update::LastApplyResult>>>();
  s.replay_sessions =
      std::make_shared<ls::MutexLocked<zu225_vavivavu::r2::replay_session::ReplaySessionManager>>();
  s.integrity_warning = std::make_shared<ls::MutexLocked<std::optional<std::string>>>();
  s.data_seq = std::make_shared<std::atomic<uint64_t>>(0);
  s.day_features = kovalin::day_features_cache::new_cell();
  s.visible_start = std::make_shared<ls::RwLocked<std::optional<ls::VisibleStart>>>();
  s.market_data_writing = std::make_shared<std::atomic<bool>>(false);
  s.restart_required = std::make_shared<std::atomic<bool>>(false);
  s.market_data_moved_to =
      std::make_shared<kovalin::local_state::MutexLocked<std::optional<std::filesystem::path>>>();
  s.auto_import = std::make_shared<kovalin::auto_import::AutoImportShared>();
  return s;
}

void check(bool ok, const std::string& what) {
  if (!ok) {
    fmt::print(stderr, "setup failed: {}\n", what);
    std::abort();
  }
}

// 1.5 million held bars with their files and state, and the generator's
// bars after them to import.
struct Store {
  // Declared first because make_state needs its path; members are destroyed in reverse order, so
  // the folder outlasts the state with the open database in it.
  TempDir dir;
  ls::LocalAppState state = make_state(dir.path());
  std::vector<OhlcBar> next;
  size_t used = 0;
  std::shared_ptr<LineSink> sink = std::make_shared<LineSink>();

  // The moves fix the order: each series is saved before it goes into the map, and the 1-minute
  // bars are given up only after the files, aggregates and sessions were made from them.
  Store() {
    auto logger = std::make_shared<spdlog::logger>("bench", sink);
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);

    synthetic::Options o;
    o.first = {2019, 1, 7};
    o.last = {2024, 6, 28};
    std::vector<OhlcBar> all = synthetic::minute_bars(o);
    // The benchmark takes 30 times 5 bars, 150 in all, so the 1,000 spare ones leave room for more
    // iterations.
    check(all.size() > kHeld + 1'000, "too few bars");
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
      tf.emplace(m, std::move(series));
    }
    auto sessions = dl::compute_session_boundaries(all);
    check(dl::save_sessions(state.instrument_dir / "session_boundaries.json", sessions).has_value(),
          "sessions");
    dl::DataMeta meta;
    // The caches above were aggregated by this very program, so the metadata names its rule
    // version, in the file and in memory alike.
    meta.tf_rule_version = dl::kTfRuleVersion;
    check(dl::save_meta(state.instrument_dir, meta).has_value(), "meta");
    state.meta->value = meta;
    state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(std::move(all)));
    state.sessions->value = std::make_shared<const ls::SessionList>(std::move(sessions));
    state.tf_cache->value = std::make_shared<ls::TfMap>(std::move(tf));
  }
};

// One store for both benchmarks, built on the first call, before either loop. A yardstick that
// runs after the appends therefore copies the 1-minute file as they left it.
Store& store() {
  static Store s;
  return s;
}

// Looks for the name after a space first, so that tf does not match the end of a longer name, and
// only then anywhere in the line. With " db=3ms" in the line, db gives 3; a name found in neither
// way gives -1. The name goes into the pattern as it is, so it must hold no regex signs.
double field_ms(const std::string& line, const char* name) {
  const std::regex re(std::string(" ") + name + "=(\\d+)ms");
  std::smatch m;
  if (std::regex_search(line, m, re)) return std::stod(m[1]);
  const std::regex first(std::string(name) + "=(\\d+)ms");
  return std::regex_search(line, m, first) ? std::stod(m[1]) : -1;
}

// Each iteration cuts five bars, notes the held sizes, runs the append, then works out from the
// sizes before and after how much was rewritten. Only append_tail runs with the timer on.
void BM_AppendTail5Onto1_5M(benchmark::State& bench) {
  Store& s = store();
  kovalin::bench::StepTimes steps;
  double bytes_1m = 0;
  double bytes_tf_max = 0;
  double bytes_tf_sum = 0;
  double in_place = 0;
  std::string error;
  for (auto _ : bench) {
    bench.PauseTiming();
    if (s.used + kPerImport > s.next.size()) {
      bench.SkipWithError("out of new bars");
      break;
    }
    di::TailImportRequest req;
    req.bars.assign(s.next.begin() + static_cast<std::ptrdiff_t>(s.used),
                    s.next.begin() + static_cast<std::ptrdiff_t>(s.used + kPerImport));
    req.source = "user";
    req.trigger = "bench";
    s.used += kPerImport;
    // Read before the request is moved away; the front is the earliest of the five, as next is in
    // time order.
    const int64_t first = ts_of(req.bars.front());
    // Where each timeframe's rewrite begins: its last bar starting at or
    // before the first new bar.
    std::map<uint32_t, size_t> tf_from;
    size_t held_before = 0;
    {
      // Both shared locks end with this scope, before append_tail is called and may need the same
      // cells for writing.
      std::shared_lock lock(s.state.tf_cache->lock);
      for (const auto& [m, series] : *s.state.tf_cache->value) {
        // Finds the first bar later than the new one, then steps back by one unless that is the
        // very beginning. With 5-minute bars at 09:00, 09:05 and 09:10 and a new bar at 09:12, the
        // search ends at index 3 and tf_from is 2, as the 09:10 bar takes in the new minute. The
        // search needs the series in ascending time.
        auto it = std::partition_point(series.begin(), series.end(),
                                       [first](const OhlcBar& b) { return ts_of(b) <= first; });
        tf_from[m] = static_cast<size_t>(it - series.begin()) - (it == series.begin() ? 0 : 1);
      }
      std::shared_lock bars_lock(s.state.bars_1m->lock);
      held_before = s.state.bars_1m->value->size();
    }
    bench.ResumeTiming();

    auto r = di::append_tail(s.state, std::move(req));

    bench.PauseTiming();
    // An import that changed nothing also ends the run, since it would pull the averages down
    // without having written.
    if (!r || !r->changed) {
      error = r ? "nothing changed" : di::message_of(r.error());
      bench.SkipWithError(error.c_str());
      break;
    }
    const std::string line = s.sink->last_line();
    for (const char* name : {"total", "bin", "tf", "sessions", "swap", "db"}) {
      steps.add(name, field_ms(line, name));
    }
    // Counts 1 for an in-place swap, so the mean at the end is the share of such imports, 1 when
    // all were.
    in_place += line.find("in_place=true") != std::string::npos ? 1 : 0;
    // Records added plus records overwritten, times the record size: going from 1,500,000 to
    // 1,500,005 bars with none updated makes 5 records.
    bytes_1m += static_cast<double>((r->total_bars_after_merge - held_before + r->updated) *
                                    zu225_vavivavu::ri1v::kRecordSizeV2);
    {
      std::shared_lock lock(s.state.tf_cache->lock);
      for (const auto& [m, series] : *s.state.tf_cache->value) {
        // Measured on the series after the import: with tf_from at 2 and 4 bars now, bars 2 and 3
        // were rewritten, so 2 records.
        const double bytes =
            static_cast<double>((series.size() - tf_from[m]) * zu225_vavivavu::ri1v::kRecordSizeV2);
        bytes_tf_sum += bytes;
        bytes_tf_max = std::max(bytes_tf_max, bytes);
      }
    }
    bench.ResumeTiming();
  }
  steps.report(bench);
  const double n = static_cast<double>(bench.iterations());
  bench.counters["bytes_1m"] = bytes_1m / n;
  bench.counters["bytes_tf_avg"] = bytes_tf_sum / n / static_cast<double>(kTfMinutes.size());
  // A maximum over all iterations and timeframes, so it is not divided by n.
  bench.counters["bytes_tf_max"] = bytes_tf_max;
  bench.counters["in_place"] = in_place / n;
}
BENCHMARK(BM_AppendTail5Onto1_5M)->Iterations(30)->Unit(benchmark::kMillisecond);

// The flushes' yardstick: 5 records and the count written into a file of
// the 1-minute file's size, then flushed.
void BM_FlushedTailWriteYardstick(benchmark::State& bench) {
  Store& s = store();
  const std::filesystem::path copy = s.dir.path() / "yardstick.bin";
  // Works on a copy, so that the filler records below never reach the store's own file.
  std::filesystem::copy_file(s.state.instrument_dir / "de225d_1m.bin", copy,
                             std::filesystem::copy_options::overwrite_existing);
  // Taken once: each iteration writes at this same offset, so the file grows by five records in
  // the first and keeps its length afterwards.
  const uint64_t size = std::filesystem::file_size(copy);
  std::vector<char> records(kPerImport * zu225_vavivavu::ri1v::kRecordSizeV2, 'x');
  for (auto _ : bench) {
    const int fd = ::open(copy.c_str(), O_RDWR);
    if (fd < 0) std::abort();
    if (::pwrite(fd, records.data(), records.size(), static_cast<off_t>(size)) < 0) std::abort();
    // The records are flushed before the count is written, so the count cannot reach the disk
    // ahead of them; this makes two flushes per iteration.
    if (::fdatasync(fd) != 0) std::abort();
    // The value does not matter, as the copy is never read back; what counts is a write of 8 bytes
    // at the count's place.
    const uint64_t count = 0;
    if (::pwrite(fd, &count, sizeof count, zu225_vavivavu::ri1v::kCountOffset) < 0) std::abort();
    if (::fdatasync(fd) != 0) std::abort();
    ::close(fd);
  }
}
BENCHMARK(BM_FlushedTailWriteYardstick)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
