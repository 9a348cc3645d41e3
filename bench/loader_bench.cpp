// The loading half of start-up over five years of 1-minute bars with their
// sessions, provenance and eleven timeframe files: once with every file kept
// (the usual start) and once with every file rebuilt (after a rule change).
// "all_data_ms" is what the start-up's "All data loaded in" counts: from the
// clock taken before the manifest up to the end of loading.
// Beside them, ReadBarFilesReference: the same 1-minute file and eleven
// timeframe files read and decoded by the loader's own readers, one after the
// other, and nothing else: the floor of what a start-up that reads its bars
// costs.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "data_loader.hpp"
#include "loader.hpp"
#include "local_db.hpp"
#include "local_db/store.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace dl = kovalin::data_loader;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;

void check(bool ok, const char* what) {
  if (!ok) {
    fmt::print(stderr, "setup failed: {}\n", what);
    std::abort();
  }
}

// Answers the loader's few questions of the desktop.
class BenchShell final : public kovalin::platform::shell::Shell {
 public:
  explicit BenchShell(fs::path exe) : exe_(std::move(exe)) {}
  std::optional<fs::path> documents_dir() const override { return std::nullopt; }
  std::optional<fs::path> local_data_dir() const override { return std::nullopt; }
  std::optional<fs::path> app_local_data_dir() const override { return std::nullopt; }
  std::optional<fs::path> app_data_dir() const override { return std::nullopt; }
  std::optional<fs::path> executable_path() const override { return exe_; }
  kovalin::platform::shell::Result<std::optional<std::string>> save_file_dialog(
      const kovalin::platform::shell::SaveDialogRequest&) override {
    return std::optional<std::string>();
  }
  kovalin::platform::shell::Result<std::optional<std::string>> pick_folder_dialog(
      const kovalin::platform::shell::FolderDialogRequest&) override {
    return std::optional<std::string>();
  }
  kovalin::platform::shell::Result<void> open(std::string_view) override { return {}; }
  void message_box(std::string_view, std::string_view) override {}
  void exit(int) override { std::abort(); }
  void restart() override {}

 private:
  fs::path exe_;
};

struct Store {
  zu225_vavivavu::testing::TempDir dir;
  fs::path state = dir.path() / "appdata" / "Kovalin";
  fs::path root = dir.path() / "market";
  fs::path inst = root / "zi225";
  BenchShell shell{dir.path() / "bin" / "kovalin"};
  kovalin::loader::Services services;
  size_t bars = 0;

  Store() {
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>()));
    ::setenv("APPDATA", (dir.path() / "appdata").c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    fs::create_directories(inst);
    fs::create_directories(state);
    {
      auto conn = kovalin::local_db::init_db(state / "local.db");
      check(conn.has_value(), "db");
      check(kovalin::local_db::set_setting(*conn, "market_data_dir", root.string()).has_value(),
            "setting");
    }
    synthetic::Options o;
    o.first = {2019, 1, 7};
    o.last = {2023, 12, 28};
    auto all = synthetic::minute_bars(o);
    bars = all.size();
    check(dl::save_bars_binary(inst / "de225d_1m.bin", all).has_value(), "1m");
    check(dl::save_sessions(inst / "session_boundaries.json", dl::compute_session_boundaries(all))
              .has_value(),
          "sessions");
    check(dl::save_meta(inst, dl::DataMeta{}).has_value(), "meta");
    services.dev_frontend_dir = dir.path();  // no update check
    // The first start fills the provenance and writes every file.
    check(kovalin::loader::load_data(shell, services).has_value(), "first load");
  }
};

Store& store() {
  static Store s;
  return s;
}

void run(benchmark::State& bench, bool rebuild) {
  Store& s = store();
  double all_data_ms = 0;
  for (auto _ : bench) {
    if (rebuild) {
      bench.PauseTiming();
      auto meta = dl::load_or_create_meta(s.inst);
      check(meta.has_value(), "meta");
      meta->tf_rule_version.reset();
      check(dl::save_meta(s.inst, *meta).has_value(), "meta");
      bench.ResumeTiming();
    }
    auto loaded = kovalin::loader::load_data(s.shell, s.services);
    const auto done = std::chrono::steady_clock::now();
    check(loaded.has_value(), "load");
    check(loaded->tf_cache.size() == 11, "tf");
    all_data_ms +=
        std::chrono::duration<double, std::milli>(done - loaded->started).count();
    bench.PauseTiming();
    { auto drop = std::move(*loaded); }
    bench.ResumeTiming();
  }
  bench.counters["bars"] = static_cast<double>(s.bars);
  bench.counters["all_data_ms"] = all_data_ms / static_cast<double>(bench.iterations());
}

void BM_LoadFiveYearsKept(benchmark::State& bench) { run(bench, false); }
BENCHMARK(BM_LoadFiveYearsKept)->Unit(benchmark::kMillisecond);

void BM_LoadFiveYearsRebuilt(benchmark::State& bench) { run(bench, true); }
BENCHMARK(BM_LoadFiveYearsRebuilt)->Unit(benchmark::kMillisecond);

void BM_ReadBarFilesReference(benchmark::State& bench) {
  Store& s = store();
  size_t read = 0;
  for (auto _ : bench) {
    auto minutes = dl::load_bars_1m(s.inst / "de225d_1m.bin");
    check(minutes.has_value(), "1m read");
    read = minutes->size();
    for (const uint32_t tf : kovalin::loader::kTfTimeframes) {
      auto series = dl::load_bars_tf(kovalin::loader::tf_file(s.inst, tf));
      check(series.has_value() && !series->empty(), "tf read");
      read += series->size();
      benchmark::DoNotOptimize(series->data());
    }
    benchmark::DoNotOptimize(minutes->bars.data());
  }
  bench.counters["bars_read"] = static_cast<double>(read);
}
BENCHMARK(BM_ReadBarFilesReference)->Unit(benchmark::kMillisecond);

}  // namespace
