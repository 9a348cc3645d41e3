// The two ways new official bars reach the market data, on about five years
// of synthetic 1-minute bars:
// - "apply_data_pack": a whole data pack of 1,500,000 official bars (a ZIP
//   of the instrument folder, deflated) applied over a folder whose old
//   1-minute file holds 1,500,000 official bars of an earlier version and
//   100,000 user bars after them, with the provenance of all 1,600,000 in
//   local.db; the user bars are carried over. Every iteration starts from
//   copies of the same folder and database (not timed). Counters: the
//   archive's size, the resident memory before the apply and its peak
//   during it. Goal: under 10 s besides disk writes.
// - "apply_package": a local-feed package of 100,000 bars onto a 1-minute
//   file of 1,500,000 (the package's times are the file's last 100,000,
//   so every iteration replaces as many). Goal: under 1 s besides the
//   flushes.
// The folders lie in the temporary folder (TMPDIR); on a memory file system
// (TMPDIR=/dev/shm) the flushes cost nothing, which is the figure the goals
// speak of.

#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

#include <spdlog/spdlog.h>

#include "data_loader/bar_files.hpp"
#include "data_loader/sessions.hpp"
#include "data_update.hpp"
#include "data_update/pending_apply.hpp"
#include "local_db.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/sql.hpp"
#include "platform/memory.hpp"
#include "platform/sha256.hpp"
#include "step_times.hpp"
#include "updater.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"
#include "zu225_vavivavu/testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace data_loader = kovalin::data_loader;
namespace data_update = kovalin::data_update;
namespace local_db = kovalin::local_db;
namespace synthetic = zu225_vavivavu::testing::synthetic_bars;
using zu225_vavivavu::models::market_data::OhlcBar;

constexpr size_t kOfficial = 1'500'000;
constexpr size_t kUser = 100'000;
constexpr size_t kPackage = 100'000;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void check(bool ok) {
  if (!ok) std::abort();
}

/// Bars of the six years 2021 to 2026: enough for 1,600,000 minutes.
std::vector<OhlcBar> history(uint64_t seed) {
  synthetic::Options o;
  o.first = {2021, 1, 4};
  o.last = {2026, 12, 30};
  o.seed = seed;
  std::vector<OhlcBar> bars = synthetic::minute_bars(o);
  check(bars.size() >= kOfficial + kUser);
  return bars;
}

int64_t key(const OhlcBar& b) { return ct::to_unix_seconds(b.datetime); }

std::string bar_file_bytes(const fs::path& scratch, const std::vector<OhlcBar>& bars) {
  const fs::path p = scratch / "bars.bin";
  check(data_loader::save_bars_binary(p, bars).has_value());
  std::string out = read(p);
  fs::remove(p);
  return out;
}

/// A deflated ZIP of the members, made in memory.
std::string zip(const std::vector<std::pair<std::string, std::string>>& members) {
  size_t total = 4096;
  for (const auto& [name, content] : members) total += name.size() * 2 + content.size() + 512;
  std::string out(total, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  check(archive_write_set_format_zip(a) == ARCHIVE_OK);
  check(archive_write_zip_set_compression_deflate(a) == ARCHIVE_OK);
  check(archive_write_open_memory(a, out.data(), out.size(), &used) == ARCHIVE_OK);
  for (const auto& [name, content] : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    check(archive_write_header(a, e) == ARCHIVE_OK);
    check(archive_write_data(a, content.data(), content.size()) ==
          static_cast<la_ssize_t>(content.size()));
    archive_entry_free(e);
  }
  check(archive_write_close(a) == ARCHIVE_OK);
  archive_write_free(a);
  out.resize(used);
  return out;
}

/// VmRSS or VmHWM of this process, in megabytes.
double status_mb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field)) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;
  }
  return -1;
}

/// Starts a new peak of resident memory (VmHWM) from the current size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Pack {
  zu225_vavivavu::testing::TempDir dir;
  fs::path tmpl = dir.path() / "template";
  fs::path w = dir.path() / "w";
  fs::path state = w / "state";
  fs::path root = w / "market";
  fs::path inst = root / "zi225";
  std::string archive;
  std::string digest;

  Pack() {
    // KOVALIN_BENCH_LOG keeps the info lines of the bar-file reads and
    // writes, whose time stamps show where the time goes.
    spdlog::default_logger()->set_level(std::getenv("KOVALIN_BENCH_LOG") != nullptr
                                            ? spdlog::level::info
                                            : spdlog::level::warn);
    const std::vector<OhlcBar> fresh = history(1);
    const std::vector<OhlcBar> earlier = history(2);
    std::vector<OhlcBar> official(fresh.begin(), fresh.begin() + kOfficial);
    std::vector<OhlcBar> user(fresh.begin() + kOfficial, fresh.begin() + kOfficial + kUser);
    std::vector<OhlcBar> old(earlier.begin(), earlier.begin() + kOfficial);
    old.insert(old.end(), user.begin(), user.end());

    // The folder and database every iteration starts from.
    fs::create_directories(tmpl / "market" / "zi225");
    check(data_loader::save_bars_binary(tmpl / "market" / "zi225" / "de225d_1m.bin", old).has_value());
    check(data_loader::save_sessions(tmpl / "market" / "zi225" / "session_boundaries.json",
                                     data_loader::compute_session_boundaries(old))
              .has_value());
    write(tmpl / "market" / "zi225" / "data_meta.json",
          R"({"data_version":"2025-08","data_format_version":1})");
    {
      auto conn = local_db::init_db(tmpl / "local.db");
      check(conn.has_value());
      check(local_db::insert_batch(*conn, {"provider_update_2025-08", "official", "o", "", "",
                                           static_cast<int64_t>(kOfficial), "", ""})
                .has_value());
      check(local_db::insert_batch(*conn, {"u1", "user", "mine", "", "",
                                           static_cast<int64_t>(kUser), "", ""})
                .has_value());
      std::vector<local_db::BarSourceRow> rows;
      rows.reserve(old.size());
      for (size_t i = 0; i < old.size(); ++i) {
        rows.push_back(i < kOfficial ? local_db::BarSourceRow{key(old[i]), "official",
                                                              "provider_update_2025-08"}
                                     : local_db::BarSourceRow{key(old[i]), "user", "u1"});
      }
      check(local_db::upsert_bar_sources(*conn, rows).has_value());
    }

    const fs::path scratch = dir.path() / "scratch";
    fs::create_directories(scratch);
    check(data_loader::save_sessions(scratch / "s.json",
                                     data_loader::compute_session_boundaries(official))
              .has_value());
    archive = zip({
        {"data/manifest.json", R"({"manifest_version":1,"instrument_id":"zi225"})"},
        {"data/zi225/de225d_1m.bin", bar_file_bytes(scratch, official)},
        {"data/zi225/data_meta.json",
         R"({"data_version":"2025-09","data_format_version":1,"tf_rule_version":3})"},
        {"data/zi225/session_boundaries.json", read(scratch / "s.json")},
    });
    digest = kovalin::platform::sha256::hex_digest(archive);
  }

  /// Puts the working folder back as the template holds it.
  void reset() {
    fs::remove_all(w);
    fs::create_directories(state);
    fs::copy(tmpl / "market", root, fs::copy_options::recursive);
    fs::copy_file(tmpl / "local.db", state / "local.db");
  }
};

/// One for both benchmarks; destroyed at exit, so that the folders (about
/// 700 MB) do not outlive the run.
Pack& pack() {
  static Pack p;
  return p;
}

void BM_ApplyDataPack(benchmark::State& state) {
  Pack& p = pack();
  double before = 0;
  double peak = 0;
  data_update::ApplyDataPackResult last;
  for (auto _ : state) {
    state.PauseTiming();
    p.reset();
    std::optional<local_db::Connection> conn;
    {
      auto c = local_db::init_db(p.state / "local.db");
      check(c.has_value());
      conn.emplace(std::move(*c));
    }
    before = status_mb("VmRSS:");
    reset_peak();
    state.ResumeTiming();
    auto r = data_update::apply_data_pack(*conn, {p.root, p.inst, p.state},
                                          {p.archive, p.digest, "2025-09", false});
    state.PauseTiming();
    peak = std::max(peak, status_mb("VmHWM:"));
    if (!r) {
      state.SkipWithError(kovalin::updater::message_of(r.error()).c_str());
      return;
    }
    last = *r;
    conn.reset();
    state.ResumeTiming();
  }
  state.counters["archive_mb"] = static_cast<double>(p.archive.size()) / (1024.0 * 1024.0);
  state.counters["rss_before_mb"] = before;
  state.counters["peak_rss_mb"] = peak;
  state.counters["carried"] = static_cast<double>(last.carried);
  state.counters["total"] = static_cast<double>(last.total);
}
BENCHMARK(BM_ApplyDataPack)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Where the whole apply's time goes: its steps one by one over the same
// folder and database, each step's milliseconds as a counter.
void BM_StepsOfApplyDataPack(benchmark::State& state) {
  Pack& p = pack();
  kovalin::bench::StepTimes steps;
  const auto timed = [&steps](const char* name, auto&& step) { steps.time(name, step); };
  for (auto _ : state) {
    p.reset();
    auto c = local_db::init_db(p.state / "local.db");
    check(c.has_value());
    local_db::Connection& conn = *c;
    timed("a_digest", [&] { check(kovalin::updater::verify_sha256(p.archive, p.digest).has_value()); });
    std::vector<OhlcBar> snapshot;
    timed("b_snapshot", [&] {
      auto keys = local_db::get_user_bar_timestamps(conn);
      check(keys.has_value());
      const std::unordered_set<int64_t> set(keys->begin(), keys->end());
      auto old = data_loader::BarReader::open_file(p.inst / "de225d_1m.bin");
      check(old.has_value());
      for (size_t i = old->size(); i > 0; --i) {
        const OhlcBar b = old->next();
        if (set.contains(key(b))) snapshot.push_back(b);
      }
    });
    timed("c_db_backup", [&] { check(local_db::vacuum_into(conn, p.state / "b.db").has_value()); });
    timed("d_extract", [&] {
      fs::rename(p.root, p.w / "market.bak");
      check(kovalin::updater::extract_data_zip_to(p.archive, p.root).has_value());
    });
    std::vector<OhlcBar> official;
    timed("e_load_new", [&] { official = *data_loader::load_bars_tf(p.inst / "de225d_1m.bin"); });
    timed("f_db_delete", [&] {
      check(local_db::sql::execute(conn, "DELETE FROM bar_sources").has_value());
      check(local_db::delete_user_bar_sources(conn).has_value());
      check(local_db::delete_batch(conn, "provider_update_2025-08").has_value());
    });
    timed("g_db_official", [&] {
      check(local_db::insert_batch(conn, {"provider_update_2025-09", "official", "o", "", "",
                                          static_cast<int64_t>(official.size()), "", ""})
                .has_value());
      std::vector<int64_t> keys;
      keys.reserve(official.size());
      for (const OhlcBar& b : official) keys.push_back(key(b));
      check(local_db::upsert_bar_sources(conn, keys, "official", "provider_update_2025-09").has_value());
    });
    std::vector<OhlcBar> all;
    timed("h_merge", [&] {
      auto outside = data_update::filter_bars_outside_range(official, snapshot);
      all.reserve(official.size() + outside.bars.size());
      std::merge(official.begin(), official.end(), outside.bars.begin(), outside.bars.end(),
                 std::back_inserter(all), [](const OhlcBar& a, const OhlcBar& b) { return key(a) < key(b); });
    });
    timed("i_save_1m", [&] { check(data_loader::save_bars_binary(p.inst / "de225d_1m.bin", all).has_value()); });
    timed("j_sessions", [&] {
      check(data_loader::save_sessions(p.inst / "session_boundaries.json",
                                       data_loader::compute_session_boundaries(all))
                .has_value());
    });
    timed("k_caches_11", [&] {
      for (const uint32_t m : {2u, 3u, 5u, 7u, 10u, 15u, 30u, 60u, 120u, 240u, 1440u}) {
        const auto tf = zu225_vavivavu::engine::aggregator::aggregate_bars(all, m);
        check(data_loader::save_bars_binary(p.inst / ("de225d_" + std::to_string(m) + "m.bin"), tf)
                  .has_value());
      }
    });
    timed("l_db_carried", [&] {
      check(local_db::insert_batch(conn, {"carried_user_after_official_2025-09", "user", "c", "", "",
                                          static_cast<int64_t>(snapshot.size()), "", ""})
                .has_value());
      std::vector<int64_t> keys;
      for (const OhlcBar& b : snapshot) keys.push_back(key(b));
      check(local_db::upsert_bar_sources(conn, keys, "user", "carried_user_after_official_2025-09")
                .has_value());
    });
  }
  steps.report(state);
}
BENCHMARK(BM_StepsOfApplyDataPack)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Feed {
  zu225_vavivavu::testing::TempDir dir;
  fs::path feed = dir.path() / "feed";
  fs::path data = dir.path() / "zi225";
  data_update::PackageInfo package;

  Feed() {
    spdlog::default_logger()->set_level(std::getenv("KOVALIN_BENCH_LOG") != nullptr
                                            ? spdlog::level::info
                                            : spdlog::level::warn);
    std::vector<OhlcBar> file = history(1);
    file.resize(kOfficial);
    const std::vector<OhlcBar> fresh = history(2);
    const std::vector<OhlcBar> bars(fresh.begin() + (kOfficial - kPackage),
                                    fresh.begin() + kOfficial);
    fs::create_directories(feed);
    fs::create_directories(data);
    check(data_loader::save_bars_binary(data / "de225d_1m.bin", file).has_value());
    check(data_loader::save_bars_binary(feed / "p.bin", bars).has_value());
    package = {"2025-09", "f", "t", {}};
    package.files.push_back({"p.bin", kovalin::platform::sha256::hex_digest(read(feed / "p.bin")),
                             fs::file_size(feed / "p.bin")});
  }
};

Feed& feed_folder() {
  static Feed f;
  return f;
}

void BM_ApplyPackage(benchmark::State& state) {
  Feed* feed = &feed_folder();
  data_update::PackageApplyResult last;
  for (auto _ : state) {
    auto r = data_update::apply_package(feed->feed, feed->data, feed->package);
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      return;
    }
    last = *r;
  }
  state.counters["inserted"] = static_cast<double>(last.inserted);
  state.counters["replaced"] = static_cast<double>(last.replaced);
  state.counters["total"] = static_cast<double>(last.total);
}
BENCHMARK(BM_ApplyPackage)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor of the apply: the 1-minute file's bytes read into fresh memory
// and written into fresh memory of the same size once more, as the apply
// reads the history and builds the new file of about the same length.
void BM_ApplyPackageFloor(benchmark::State& state) {
  const fs::path bin = feed_folder().data / "de225d_1m.bin";
  const size_t size = fs::file_size(bin);
  for (auto _ : state) {
    auto in = std::make_unique_for_overwrite<char[]>(size);
    kovalin::platform::memory::advise_huge_pages(in.get(), size);
    {
      std::ifstream file(bin, std::ios::binary);
      file.read(in.get(), static_cast<std::streamsize>(size));
      check(file.gcount() == static_cast<std::streamsize>(size));
    }
    auto out = std::make_unique_for_overwrite<char[]>(size);
    kovalin::platform::memory::advise_huge_pages(out.get(), size);
    std::memcpy(out.get(), in.get(), size);
    benchmark::DoNotOptimize(out.get());
  }
  state.counters["file_mb"] = static_cast<double>(size) / (1024.0 * 1024.0);
}
BENCHMARK(BM_ApplyPackageFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
