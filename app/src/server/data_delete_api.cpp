#include "server/data_delete_api.hpp"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "data_dir_config.hpp"
#include "data_loader.hpp"
#include "server/db_lock.hpp"
#include "server/data_write_texts.hpp"
#include "server/data_guards.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::server {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;
using zu225_vavivavu::engine::aggregator::aggregate_cache;

namespace {

constexpr std::string_view kSessionsFile = "session_boundaries.json";
constexpr std::string_view kNoUserData = "削除対象のuserデータがありません";
constexpr std::string_view kOfficialBatch = "officialバッチは取消できません";
constexpr std::string_view kBatchInMiddle =
    "このバッチはデータの中間にあるため取消できません。先に末尾のバッチを取り消してください。";

int64_t ts_of(const OhlcBar& bar) {
  return ct::to_unix_seconds(bar.datetime);
}

fs::path tf_file(const fs::path& dir, uint32_t minutes) {
  return dir / fmt::format("de225d_{}m.bin", minutes);
}

Response removal_done(std::optional<std::string_view> batch_id, uint64_t deleted,
                      uint64_t remaining) {
  json::Object o;
  if (batch_id) o.emplace("batch_id", json::Value(*batch_id));
  o.emplace("deleted_bars", json::Value(deleted));
  o.emplace("remaining_bars", json::Value(remaining));
  o.emplace("status", json::Value("success"));
  return json_response(200, json::Value(std::move(o)));
}

}  // namespace

std::expected<uint64_t, Response> rebuild_after_removal(const LocalAppState& state,
                                                        const std::unordered_set<int64_t>& removed,
                                                        const ProvenanceStep& provenance,
                                                        std::string_view provenance_error_prefix,
                                                        std::string_view label) {
  const fs::path bin_path = state.instrument_dir / data_dir_config::kMinuteBarFile;
  auto loaded = data_loader::load_bars_tf(bin_path);
  if (!loaded) return std::unexpected(step_failed(kDataLoadError, loaded.error()));

  // Filtered where the bars lie: no second series in fresh memory.
  std::vector<OhlcBar> kept = std::move(*loaded);
  std::erase_if(kept, [&removed](const OhlcBar& bar) { return removed.contains(ts_of(bar)); });
  const uint64_t kept_count = kept.size();

  std::optional<std::vector<OhlcBar>> warmup =
      warmup_join::prepare(warmup_join::warmup_path_for(state), kept);
  std::vector<OhlcBar> series;
  if (warmup) {
    // Until every timeframe file is written again, the caches count as stale.
    if (auto marked = warmup_join::mark_tf_stale_live(state); !marked) {
      return std::unexpected(step_failed(kMetaSaveError, marked.error()));
    }
    series.reserve(warmup->size() + kept.size());
    series.insert(series.end(), warmup->begin(), warmup->end());
    series.insert(series.end(), kept.begin(), kept.end());
    kept.clear();
    kept.shrink_to_fit();
  } else {
    series = std::move(kept);
  }

  if (auto saved = data_loader::save_bars_binary(bin_path, series); !saved) {
    return std::unexpected(step_failed(kBinarySaveError, saved.error()));
  }
  SessionList sessions = data_loader::compute_session_boundaries(series);
  if (auto saved = data_loader::save_sessions(state.instrument_dir / kSessionsFile, sessions);
      !saved) {
    return std::unexpected(step_failed(kSessionSaveError, saved.error()));
  }

  {
    auto db = lock_db(*state.db);
    if (!db) return std::unexpected(std::move(db.error()));
    if (auto done = provenance((*db)->conn()); !done) {
      return std::unexpected(step_failed(provenance_error_prefix, done.error()));
    }
    if (warmup) {
      if (auto registered = warmup_join::register_sources((*db)->conn(), *warmup); !registered) {
        log_warmup_register_failed(registered.error());
      }
    }
  }

  // The cache is built first: its columns give most timeframes without
  // reading the bars again, bar for bar what aggregating the bars gives.
  Bars1mCache cache = Bars1mCache::from_bars(std::move(series));
  TfMap tf_cache;
  bool all_saved = true;
  {
    std::shared_lock lock(state.tf_cache->lock);
    if (state.tf_cache->value) {
      for (const auto& [minutes, old_series] : *state.tf_cache->value) {
        std::vector<OhlcBar> aggregated = aggregate_cache(cache, minutes);
        if (auto saved =
                data_loader::save_bars_binary(tf_file(state.instrument_dir, minutes), aggregated);
            !saved) {
          log_tf_save_failed(minutes, saved.error());
          all_saved = false;
        }
        tf_cache.emplace(minutes, std::move(aggregated));
      }
    }
  }
  if (warmup) warmup_join::finish_tf_rebuild(state, all_saved);

  swap_market_data(state, std::move(cache), std::move(sessions), std::move(tf_cache));

  {
    std::lock_guard lock(state.meta->lock);
    state.meta->value.last_update_source = std::string(label);
    if (auto saved = data_loader::save_meta(state.instrument_dir, state.meta->value); !saved) {
      return std::unexpected(step_failed(kMetaSaveError, saved.error()));
    }
  }
  return kept_count;
}

Response delete_user_data_handler(const LocalAppState& state) {
  auto acquired = acquire_market_data_write(state);
  if (const auto* refused = std::get_if<ErrorResponse>(&acquired)) return json_response(*refused);
  // Released when the handler returns, whichever way.
  const MarketDataWriteGuard guard = std::move(std::get<MarketDataWriteGuard>(acquired));

  std::unordered_set<int64_t> removed;
  {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    auto times = local_db::get_user_bar_timestamps((*db)->conn());
    if (!times) return tag_err(500, "user timestamps取得エラー: " + times.error());
    removed.insert(times->begin(), times->end());
  }
  if (removed.empty()) {
    json::Object o;
    o.emplace("deleted_bars", json::Value(uint64_t{0}));
    o.emplace("message", json::Value(kNoUserData));
    o.emplace("status", json::Value("no_change"));
    return json_response(200, json::Value(std::move(o)));
  }

  auto kept = rebuild_after_removal(
      state, removed,
      [](local_db::Connection& conn) { return local_db::delete_user_bar_sources(conn); },
      kBarSourcesDeleteError, "user_delete");
  if (!kept) return std::move(kept.error());
  log_user_data_deleted(removed.size(), *kept);
  return removal_done(std::nullopt, removed.size(), *kept);
}

Response delete_batch_handler(const LocalAppState& state, std::string_view batch_id) {
  auto acquired = acquire_market_data_write(state);
  if (const auto* refused = std::get_if<ErrorResponse>(&acquired)) return json_response(*refused);
  // Released when the handler returns, whichever way.
  const MarketDataWriteGuard guard = std::move(std::get<MarketDataWriteGuard>(acquired));

  {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    auto batch = local_db::get_batch((*db)->conn(), batch_id);
    if (!batch) return tag_err(500, "バッチ取得エラー: " + batch.error());
    if (!*batch) return tag_err(404, "バッチが見つかりません: " + std::string(batch_id));
    if ((*batch)->source != local_db::kSourceUser) return tag_err(400, kOfficialBatch);
  }

  std::unordered_set<int64_t> removed;
  int64_t smallest = 0;
  int64_t largest = 0;
  {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    auto times = local_db::get_batch_bar_timestamps((*db)->conn(), batch_id);
    if (!times) return tag_err(500, "バッチtimestamp取得エラー: " + times.error());
    removed.insert(times->begin(), times->end());
    if (!times->empty()) {
      const auto [lo, hi] = std::minmax_element(times->begin(), times->end());
      smallest = *lo;
      largest = *hi;
    }
  }

  if (removed.empty()) {
    // Only the records go; a failure to delete them is not success.
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    if (auto done = local_db::delete_batch((*db)->conn(), batch_id); !done) {
      return step_failed(kBatchDeleteError, done.error());
    }
    json::Object o;
    o.emplace("deleted_bars", json::Value(uint64_t{0}));
    o.emplace("remaining_bars", json::Value(uint64_t{0}));
    o.emplace("status", json::Value("success"));
    return json_response(200, json::Value(std::move(o)));
  }

  int64_t first = 0;
  int64_t last = 0;
  {
    std::shared_lock lock(state.bars_1m->lock);
    const std::shared_ptr<Bars1mCache>& cache = state.bars_1m->value;
    if (cache && !cache->empty()) {
      first = ts_of(cache->bars.front());
      last = ts_of(cache->bars.back());
    }
  }
  if (smallest != first && largest != last) return tag_err(400, kBatchInMiddle);

  const std::string id(batch_id);
  auto kept = rebuild_after_removal(
      state, removed,
      [&id](local_db::Connection& conn) { return local_db::delete_batch(conn, id); },
      kBatchDeleteError, "batch_undo");
  if (!kept) return std::move(kept.error());
  log_batch_undone(batch_id, removed.size(), *kept);
  return removal_done(batch_id, removed.size(), *kept);
}

void add_data_delete_routes(Router& router, const LocalAppState& state) {
  router.add(Method::Delete, "/api/data/user", Group::B,
             [state](Request&) -> Reply { return delete_user_data_handler(state); });
  router.add(Method::Delete, "/api/data/batch/:batch_id", Group::B, [state](Request& req) -> Reply {
    auto id = path_text(req, "batch_id");
    if (!id) return std::move(id.error());
    return delete_batch_handler(state, *id);
  });
}

}  // namespace kovalin::server
