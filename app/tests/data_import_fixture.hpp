#pragma once
// An instrument folder as the imports find it: generated 1-minute bars in
// de225d_1m.bin, their session file, data_meta.json, the eleven timeframe
// caches, a fresh local.db and the shared state loaded over all of it, in a
// temporary folder removed afterwards. The generator's bars after the held
// ones are kept aside as `next`, the bars a CSV file would bring.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "data_loader.hpp"
#include "data_loader/temp_dir.hpp"
#include "local_db/bar_sources.hpp"
#include "local_db/fixture.hpp"
#include "local_db/store.hpp"
#include "local_state.hpp"
#include "local_state/db.hpp"
#include "local_state_fixture.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/testing/synthetic_bars.hpp"

namespace kovalin::data_import::testing {

using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;

/// The timeframe caches start-up looks for.
inline constexpr std::array<uint32_t, 11> kTfMinutes = {2, 3, 5, 7, 10, 15, 30, 60, 120, 240, 1440};

inline int64_t ts_of(const OhlcBar& bar) {
  return zu225_vavivavu::platform::civil_time::to_unix_seconds(bar.datetime);
}

inline std::vector<int64_t> times_of(std::span<const OhlcBar> bars) {
  std::vector<int64_t> out;
  out.reserve(bars.size());
  for (const OhlcBar& b : bars) out.push_back(ts_of(b));
  return out;
}

struct FixtureOptions {
  /// Bars held in the state and the files; the generator's later bars go to
  /// `next`.
  size_t held = 1'000;
  zu225_vavivavu::testing::synthetic_bars::Options bars;
  /// When set, the generator's bars before this UTC second are kept aside as
  /// `before` instead of being held.
  std::optional<int64_t> split_at;
};

class InstrumentFixture {
 public:
  explicit InstrumentFixture(const FixtureOptions& options = {})
      : state(local_state::testing::make_state(dir_.path())) {
    std::vector<OhlcBar> all = zu225_vavivavu::testing::synthetic_bars::minute_bars(options.bars);
    if (options.split_at) {
      const int64_t at = *options.split_at;
      const auto split = std::partition_point(all.begin(), all.end(),
                                              [at](const OhlcBar& b) { return ts_of(b) < at; });
      before.assign(all.begin(), split);
      all.erase(all.begin(), split);
    }
    EXPECT_GT(all.size(), options.held) << "the generator gave too few bars";
    const size_t held_n = std::min(options.held, all.size());
    held.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(held_n));
    next.assign(all.begin() + static_cast<std::ptrdiff_t>(held_n), all.end());

    std::filesystem::create_directories(state.instrument_dir);
    std::filesystem::create_directories(state.app_state_dir);
    expect_ok(data_loader::save_bars_binary(bin_path(), held));
    local_state::TfMap tf;
    for (const uint32_t m : kTfMinutes) {
      auto series = zu225_vavivavu::engine::aggregator::aggregate_bars(held, m);
      expect_ok(data_loader::save_bars_binary(tf_path(m), series));
      tf.emplace(m, std::move(series));
    }
    auto sessions = data_loader::compute_session_boundaries(held);
    expect_ok(data_loader::save_sessions(sessions_path(), sessions));
    data_loader::DataMeta meta;
    meta.tf_rule_version = data_loader::kTfRuleVersion;
    expect_ok(data_loader::save_meta(state.instrument_dir, meta));

    state.bars_1m->value = std::make_shared<Bars1mCache>(Bars1mCache::from_bars(held));
    state.sessions->value = std::make_shared<const local_state::SessionList>(std::move(sessions));
    state.tf_cache->value = std::make_shared<local_state::TfMap>(std::move(tf));
    state.meta->value = meta;
  }

  std::filesystem::path bin_path() const { return state.instrument_dir / "de225d_1m.bin"; }
  std::filesystem::path tf_path(uint32_t minutes) const {
    return state.instrument_dir / fmt::format("de225d_{}m.bin", minutes);
  }
  std::filesystem::path sessions_path() const {
    return state.instrument_dir / "session_boundaries.json";
  }
  std::filesystem::path meta_path() const {
    return state.instrument_dir / data_loader::kDataMetaFileName;
  }

  /// Gives `bars` rows of `source` in a batch `batch_id` (created unless it
  /// exists).
  void mark_sources(std::span<const OhlcBar> bars, const std::string& source,
                    const std::string& batch_id) {
    local_state::DbLock db(*state.db);
    if (auto got = local_db::get_batch(db.conn(), batch_id); got && !*got) {
      local_db::DataBatch batch;
      batch.id = batch_id;
      batch.source = source;
      batch.label = batch_id;
      batch.start_datetime = local_db::format_timestamp_jst_pub(ts_of(bars.front()));
      batch.end_datetime = local_db::format_timestamp_jst_pub(ts_of(bars.back()));
      batch.bar_count = static_cast<int64_t>(bars.size());
      batch.imported_at = "2024-01-01 00:00:00";
      expect_ok(local_db::insert_batch(db.conn(), batch));
    }
    std::vector<local_db::BarSourceRow> rows;
    for (const OhlcBar& b : bars) rows.push_back({ts_of(b), source, batch_id});
    expect_ok(local_db::upsert_bar_sources(db.conn(), rows));
  }

  /// Every row of local.db; equal dumps mean nothing changed.
  std::vector<std::string> db_rows() {
    local_state::DbLock db(*state.db);
    return local_db::testing::dump_rows(db.conn());
  }

  /// Name and bytes of every file of the instrument folder.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(state.instrument_dir)) {
      if (!entry.is_regular_file()) continue;
      out.emplace(entry.path().filename().string(), data_loader::testing::read_file(entry.path()));
    }
    return out;
  }

  std::shared_ptr<const Bars1mCache> loaded_bars() const {
    std::shared_lock lock(state.bars_1m->lock);
    return state.bars_1m->value;
  }
  std::shared_ptr<const local_state::TfMap> loaded_tf() const {
    std::shared_lock lock(state.tf_cache->lock);
    return state.tf_cache->value;
  }
  std::shared_ptr<const local_state::SessionList> loaded_sessions() const {
    std::shared_lock lock(state.sessions->lock);
    return state.sessions->value;
  }

 private:
  template <class R>
  static void expect_ok(const R& r) {
    EXPECT_TRUE(r.has_value()) << r.error();
  }

  data_loader::testing::TempDir dir_;

 public:
  local_state::LocalAppState state;
  /// The generator's bars before `split_at`, not held.
  std::vector<OhlcBar> before;
  std::vector<OhlcBar> held;
  std::vector<OhlcBar> next;
};

}  // namespace kovalin::data_import::testing
