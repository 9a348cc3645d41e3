// Automatic-import passes over a watched folder of 1,000 CSV files of about
// 10 KB each, none of which brings a new bar: half are settled by the ledger
// (recorded as imported under the same name, size and time), half by the bar
// times in their first and last 4 KiB. One manual pass per iteration; the
// counter us_per_file is the pass's time divided by the files. Beside it,
// the yardstick of the same work done bare: the metadata of every file and
// its two 4 KiB ends read, nothing parsed and no database asked.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "auto_import.hpp"
#include "data_loader.hpp"
#include "local_db.hpp"
#include "local_db/imported_files.hpp"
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
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace ls = kovalin::local_state;
namespace ai = kovalin::auto_import;
namespace dl = kovalin::data_loader;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace dec = zu225_vavivavu::platform::decimal;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;

// Also the divisor of both us_per_file counters, and the number of files a measured pass must
// account for, so the folder has to hold exactly this many.
constexpr size_t kFiles = 1'000;
constexpr size_t kLinesPerFile = 250;

int64_t ts_of(const OhlcBar& b) {
  return ct::to_unix_seconds(b.datetime);
}

// Everything on disk goes below `root`. The bars_1m and sessions holders are made here with null
// contents; Folder's constructor fills them once it has the bars.
ls::LocalAppState make_state(const std::filesystem::path& root) {
  ls::LocalAppState s;
  s.bars_1m = std::make_shared<ls::RwLocked<std::shared_ptr<Bars1mCache>>>();
  s.sessions = std::make_shared<ls::RwLocked<std::shared_ptr<const ls::SessionList>>>();
  auto conn = kovalin::local_db::init_db(root / "local.db");
  if (!conn) std::abort();
  s.db = std::make_shared<ls::SharedDb>(std::move(*conn));
  s.tf_cache = std::make_shared<ls::RwLocked<std::shared_ptr<ls::TfMap>>>();
  // Making the holder leaves its inner pointer null, so the empty map needs this step of its own.
  s.tf_cache->value = std::make_shared<ls::TfMap>();
  s.optimize_progress = std::make_shared<ls::OptimizeProgress>();
  s.data_update_in_progress = std::make_shared<std::atomic<bool>>(false);
  s.meta = std::make_shared<ls::MutexLocked<dl::DataMeta>>();
  s.market_root_dir = root / "market";
  s.instrument_dir = s.market_root_dir / "zi225";
  s.instrument_id = "zi225";
  s.app_state_dir = root;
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
  s.auto_import = std::make_shared<ai::AutoImportShared>();
  return s;
}

// Rows cover the half-open range [from, to) and no header line is written. The caller must keep
// `to` within bars.size().
std::string csv_of(const std::vector<OhlcBar>& bars, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    const OhlcBar& b = bars[i];
    // The bar's time goes through UTC seconds to Japan time, so the text in the file is Japan's
    // clock to the minute.
    out += ct::format_date_time_minute(ct::jst_from_unix_seconds(ts_of(b)));
    // The order of these pointers is the column order of the file. Prices are written from their
    // decimals, with no detour through double.
    for (const dec::Decimal* p : {&b.open, &b.high, &b.low, &b.close}) {
      out += ',';
      out += dec::to_string(*p);
    }
    out += ',' + std::to_string(b.volume) + '\n';
  }
  return out;
}

struct Folder {
  // Declared first because `state` and `watch` are initialised from its path, and members are
  // initialised in the order of declaration.
  zu225_vavivavu::testing::TempDir root;
  ls::LocalAppState state = make_state(root.path());
  std::filesystem::path watch = root.path() / "watch";

  Folder() {
    // The span must yield at least 17,233 bars: the last file ends 999 * 17 = 16,983 bars before
    // the end and starts 250 earlier. With fewer, the unsigned subtractions below would wrap
    // round.
    auto bars = synthetic::minute_bars({.first = {2024, 10, 1}, .last = {2024, 11, 8}});
    std::filesystem::create_directories(watch);
    // Each file ends somewhere in the held bars, at the latest at the last.
    const int64_t mtime = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count() -
                          3'600;
    for (size_t i = 0; i < kFiles; ++i) {
      // File 0 ends at the last bar, file 1 ends 17 bars earlier, file 2 ends 34 earlier.
      // Neighbouring files therefore share 233 of their 250 rows, yet no two have the same first
      // and last bar.
      const size_t end = bars.size() - i * 17;
      const std::string name = fmt::format("zi225_{:04}.csv", i);
      const auto path = watch / name;
      // The stream is a temporary, so it is flushed and closed at the end of this statement. The
      // time set below would be overwritten if the file were still being written then.
      std::ofstream(path, std::ios::binary) << csv_of(bars, end - kLinesPerFile, end);
      using namespace std::chrono;
      std::filesystem::last_write_time(path, file_clock::from_sys(sys_seconds(seconds(mtime))));
    }
    // Must come before the next line, which moves `bars` away.
    auto sessions = dl::compute_session_boundaries(bars);
    state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(std::move(bars)));
    state.sessions->value = std::make_shared<const ls::SessionList>(std::move(sessions));

    // Held until the constructor returns, covering both the settings and the ledger rows.
    ls::DbLock db(*state.db);
    ai::AutoImportSettings settings;
    settings.dir = watch.string();
    if (!ai::save_settings(db.conn(), settings)) std::abort();
    // Every other file is in the ledger as imported.
    const auto list = ai::scan_dir(watch, "", mtime + 3'600);
    // Name, size and time are taken from the scan's own entries, so the ledger rows carry the
    // values that scan reported, down to the nanosecond field. With all 1,000 files listed, this
    // records 500.
    for (size_t i = 0; i < list.size(); i += 2) {
      kovalin::local_db::ImportOutcome o;
      o.file_name = list[i].name;
      o.file_size = static_cast<int64_t>(list[i].size);
      o.file_mtime_ns = list[i].mtime_ns;
      o.result = "imported";
      o.trigger_kind = "manual";
      if (!kovalin::local_db::record_import_result(db.conn(), o)) std::abort();
    }
  }
};

// For example, 2 seconds over 4 passes is 500,000 us a pass, or 500 us a file. No iterations gives
// 0 rather than a division by zero.
double per_file_us(double seconds, benchmark::IterationCount iterations) {
  return iterations == 0 ? 0 : seconds * 1e6 / static_cast<double>(iterations) / kFiles;
}

// Built on the first call and shared by both benchmarks, so what one pass writes to the database
// is there for the next. The log level is lowered before the folder is built.
Folder& folder() {
  static Folder* f = [] {
    spdlog::set_level(spdlog::level::warn);
    return new Folder();
  }();
  return *f;
}

void BM_PassOverSettledFiles(benchmark::State& st) {
  Folder& f = folder();
  // The first pass records the verdicts of the files the ledger did not
  // know; the passes measured find them all recorded.
  ai::run_once_with(f.state, "manual", std::nullopt);
  size_t by_ledger = 0;
  size_t by_ends = 0;
  double seconds = 0;
  for (auto _ : st) {
    const auto started = std::chrono::steady_clock::now();
    const ai::RunSummary s = ai::run_once_with(f.state, "manual", std::nullopt);
    // Only the pass itself is added up. The tally below stays out of us_per_file, though it counts
    // in the time the benchmark library reports.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Reset for each pass, so the counters describe the last one and not a sum over iterations.
    by_ledger = 0;
    by_ends = 0;
    for (const ai::FileOutcome& o : s.files) {
      // The tally depends on the exact message texts. If either is reworded in the importer, its
      // files go uncounted and the check after the loop reports an error.
      if (o.message == "前に見たファイル")
        ++by_ledger;
      else if (o.message == "新しい足はありません")
        ++by_ends;
    }
    benchmark::DoNotOptimize(s);
  }
  // Only the sum is checked, so any split between the two ways passes; the counters show which it
  // was.
  if (by_ledger + by_ends != kFiles) {
    st.SkipWithError(
        fmt::format("files settled otherwise: ledger={} ends={}", by_ledger, by_ends).c_str());
    return;
  }
  st.counters["us_per_file"] = per_file_us(seconds, st.iterations());
  st.counters["by_ledger"] = static_cast<double>(by_ledger);
  st.counters["by_ends"] = static_cast<double>(by_ends);
}
BENCHMARK(BM_PassOverSettledFiles)->Unit(benchmark::kMillisecond);

// The yardstick: the folder listed, each file's metadata and its two ends
// read, nothing else.
void BM_BareEndsReads(benchmark::State& st) {
  Folder& f = folder();
  // One buffer serves both reads of every file; the contents are never looked at, only the byte
  // counts.
  std::vector<char> buf(ai::kEndBytes);
  double seconds = 0;
  for (auto _ : st) {
    const auto started = std::chrono::steady_clock::now();
    uint64_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(f.watch)) {
      struct stat sb {};
      if (::stat(entry.path().c_str(), &sb) != 0) continue;
      const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const off_t size = sb.st_size;
      bytes += static_cast<uint64_t>(::pread(fd, buf.data(), buf.size(), 0));
      // A file that fits the buffer was read whole above. A 10,000-byte file with a 4,096-byte
      // buffer is read at 0 and again at 5,904; below twice the buffer's size the two reads
      // overlap.
      if (size > static_cast<off_t>(buf.size())) {
        bytes += static_cast<uint64_t>(
            ::pread(fd, buf.data(), buf.size(), size - static_cast<off_t>(buf.size())));
      }
      ::close(fd);
    }
    benchmark::DoNotOptimize(bytes);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  }
  st.counters["us_per_file"] = per_file_us(seconds, st.iterations());
}
BENCHMARK(BM_BareEndsReads)->Unit(benchmark::kMillisecond);

}  // namespace
