/*
 * Turns a removal request into a set of UTC seconds and rewrites the store without the bars at
 * those seconds. Both handlers take the write guard first, read the recorded timestamps under a
 * short database lock, and hand the set with a provenance step to rebuild_after_removal, which
 * filters the bar file and passes the result to replace_series. The database lock has to be free
 * again before that call, because the provenance step runs under it. Failures of the lock and of
 * the rebuild come back as finished Response values, which the handlers pass on unchanged.
 */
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
#include "server/data_guards.hpp"
#include "server/data_write_texts.hpp"
#include "server/db_lock.hpp"
#include "store/series_write.hpp"
#include "warmup_join.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::server {

namespace fs = std::filesystem;
namespace ct = zu225_vavivavu::platform::civil_time;

namespace {

constexpr std::string_view kNoUserData = "削除対象のuserデータがありません";
constexpr std::string_view kOfficialBatch = "officialバッチは取消できません";
constexpr std::string_view kBatchInMiddle =
    "このバッチはデータの中間にあるため取消できません。先に末尾のバッチを取り消してください。";

// The answers, members in ascending key order: the order the page has
// always read them in.

/// The batch's id only when one batch was taken back.
struct RemovalAnswer {
  // Stays empty when all user bars are removed and when the batch had no bars recorded;
  // omit_if_none in the Record then leaves the member out.
  std::optional<std::string> batch_id;
  uint64_t deleted_bars = 0;
  uint64_t remaining_bars = 0;
  std::string status = "success";
};

struct NothingToRemoveAnswer {
  uint64_t deleted_bars = 0;
  std::string message = std::string(kNoUserData);
  std::string status = "no_change";
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

// The specialisation has to sit in the json namespace, so the server namespace is closed before it
// and opened again after it. The type can still be named through kovalin::server here, although it
// lives in an unnamed namespace.
template <>
struct Record<kovalin::server::RemovalAnswer> {
  using T = kovalin::server::RemovalAnswer;
  static constexpr std::string_view name = "RemovalAnswer";
  static constexpr auto fields = json::fields(
      optional("batch_id", &T::batch_id).omit_if_none(), required("deleted_bars", &T::deleted_bars),
      required("remaining_bars", &T::remaining_bars), required("status", &T::status));
};

template <>
struct Record<kovalin::server::NothingToRemoveAnswer> {
  using T = kovalin::server::NothingToRemoveAnswer;
  static constexpr std::string_view name = "NothingToRemoveAnswer";
  static constexpr auto fields =
      json::fields(required("deleted_bars", &T::deleted_bars), required("message", &T::message),
                   required("status", &T::status));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {
namespace {

// The key that joins bars to the database: the recorded timestamps are compared with this value,
// both in the filter and in the check for the ends of the series.
int64_t ts_of(const OhlcBar& bar) {
  return ct::to_unix_seconds(bar.datetime);
}

Response removal_done(std::optional<std::string_view> batch_id, uint64_t deleted,
                      uint64_t remaining) {
  RemovalAnswer answer;
  if (batch_id) answer.batch_id = std::string(*batch_id);
  answer.deleted_bars = deleted;
  answer.remaining_bars = remaining;
  return json_response(200, json::to_text(answer));
}

}  // namespace

// Loads and filters first, collects one Replacement next, and opens the write last. A bar file
// that cannot be read therefore returns its 500 before any write has begun.
std::expected<uint64_t, Response> rebuild_after_removal(const LocalAppState& state,
                                                        const std::unordered_set<int64_t>& removed,
                                                        const ProvenanceStep& provenance,
                                                        std::string_view provenance_error_prefix,
                                                        std::string_view label,
                                                        const store::market_write::StepHook& hook) {
  const fs::path bin_path = state.instrument_dir / data_dir_config::kMinuteBarFile;
  auto loaded = data_loader::load_bars_tf(bin_path);
  if (!loaded) return std::unexpected(step_failed(kDataLoadError, loaded.error()));

  // Filtered where the bars lie: no second series in fresh memory.
  std::vector<OhlcBar> kept = std::move(*loaded);
  // Keeps the order of the remaining bars, which the series depends on. With bars at 60, 120 and
  // 180 and removed seconds 120 and 240, the bars at 60 and 180 stay; 240 matches no bar and has
  // no effect.
  std::erase_if(kept, [&removed](const OhlcBar& bar) { return removed.contains(ts_of(bar)); });
  // Counted here because kept is emptied or moved from below, and because the warm-up bars added
  // later do not belong in the number returned.
  const uint64_t kept_count = kept.size();

  store::series_write::Replacement replacement;
  {
    // The metadata is copied under its lock and changed only in the copy, so the state keeps its
    // old values while the write is prepared.
    std::lock_guard lock(state.meta->lock);
    replacement.meta = state.meta->value;
  }
  replacement.meta.last_update_source = std::string(label);
  replacement.log_target = "kovalin::server";

  // Asked only after the filter, since the answer depends on where the kept series now begins. An
  // empty optional means that nothing is put in front.
  std::optional<std::vector<OhlcBar>> warmup =
      warmup_join::prepare(warmup_join::warmup_path_for(state), kept);
  if (warmup) {
    // Until every timeframe file is written again, the caches count as stale.
    replacement.meta.tf_rule_version.reset();
    // Warm-up bars go first so that the series stays in time order. With 100 warm-up bars and 900
    // kept ones, 1000 bars are written while the function still returns 900.
    replacement.bars.reserve(warmup->size() + kept.size());
    replacement.bars.insert(replacement.bars.end(), warmup->begin(), warmup->end());
    replacement.bars.insert(replacement.bars.end(), kept.begin(), kept.end());
    // clear alone would keep the capacity; shrink_to_fit asks for the memory back, so that two
    // full copies of the series need not stay around during the write.
    kept.clear();
    kept.shrink_to_fit();
  } else {
    replacement.bars = std::move(kept);
  }
  // Captures provenance and warmup by reference, which holds because both outlive the
  // replace_series call below. For the same reason warmup is copied into the bars above and not
  // moved.
  replacement.change = [&](local_db::Connection& conn) -> std::expected<void, std::string> {
    // A failed provenance step is returned as an error and stops the change, while a failed
    // registration of the warm-up sources is only logged and the removal goes on.
    if (auto done = provenance(conn); !done) return std::unexpected(std::move(done.error()));
    if (warmup) {
      if (auto registered = warmup_join::register_sources(conn, *warmup); !registered) {
        log_warmup_register_failed(registered.error());
      }
    }
    return {};
  };

  store::market_write::Write write(state.app_state_dir, std::string(label), hook);
  auto replaced = store::series_write::replace_series(state, write, std::move(replacement), hook);
  if (!replaced) {
    const store::series_write::Error& e = replaced.error();
    // Every case returns, so the code after the switch runs only with a value in replaced. A new
    // Step needs its own case here, with the text that tells the user which step failed.
    switch (e.step) {
      case store::series_write::Step::Bars:
        return std::unexpected(step_failed(kBinarySaveError, e.message));
      case store::series_write::Step::Place:
        return std::unexpected(step_failed(store::series_write::kPlaceError, e.message));
      case store::series_write::Step::Sessions:
        return std::unexpected(step_failed(kSessionSaveError, e.message));
      case store::series_write::Step::Meta:
        return std::unexpected(step_failed(kMetaSaveError, e.message));
      case store::series_write::Step::Database:
        return std::unexpected(step_failed(provenance_error_prefix, e.message));
    }
  }
  // Closes what the reset of tf_rule_version opened: the join is told whether all timeframe files
  // were saved. Without warm-up bars the version was not reset, and there is nothing to finish.
  if (warmup) warmup_join::finish_tf_rebuild(state, replaced->all_timeframes_saved);
  return kept_count;
}

// The guard is taken before the timestamps are read and held until the answer is built, so no
// other holder of the guard can change the bars between the reading and the rebuild.
Response delete_user_data_handler(const LocalAppState& state,
                                  const store::market_write::StepHook& hook) {
  auto acquired = acquire_market_data_write(state);
  if (const auto* refused = std::get_if<ErrorResponse>(&acquired)) return json_response(*refused);
  // Released when the handler returns, whichever way.
  const MarketDataWriteGuard guard = std::move(std::get<MarketDataWriteGuard>(acquired));

  std::unordered_set<int64_t> removed;
  {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    auto times = local_db::get_user_bar_timestamps((*db)->conn());
    if (!times)
      return error_answer(ErrorKind::Internal, "user timestamps取得エラー: " + times.error());
    // The set drops duplicates, so the deleted count in the answer is the number of distinct
    // recorded seconds.
    removed.insert(times->begin(), times->end());
  }
  // Nothing recorded is a 200 with "no_change", and the bar file is neither read nor written.
  if (removed.empty()) {
    return json_response(200, json::to_text(NothingToRemoveAnswer{}));
  }

  auto kept = rebuild_after_removal(
      state, removed,
      [](local_db::Connection& conn) { return local_db::delete_user_bar_sources(conn); },
      kBarSourcesDeleteError, "user_delete", hook);
  if (!kept) return std::move(kept.error());
  log_user_data_deleted(removed.size(), *kept);
  return removal_done(std::nullopt, removed.size(), *kept);
}

// Checks run from cheap to costly: the batch exists, it is the user's, it has bars, it touches an
// end of the series. Only then is the store rebuilt.
Response delete_batch_handler(const LocalAppState& state, std::string_view batch_id,
                              const store::market_write::StepHook& hook) {
  auto acquired = acquire_market_data_write(state);
  if (const auto* refused = std::get_if<ErrorResponse>(&acquired)) return json_response(*refused);
  // Released when the handler returns, whichever way.
  const MarketDataWriteGuard guard = std::move(std::get<MarketDataWriteGuard>(acquired));

  {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    auto batch = local_db::get_batch((*db)->conn(), batch_id);
    if (!batch) return error_answer(ErrorKind::Internal, "バッチ取得エラー: " + batch.error());
    if (!*batch)
      return error_answer(ErrorKind::NotFound, "バッチが見つかりません: " + std::string(batch_id));
    // Tested against the user source and not against the official one, so a batch of any other
    // source is refused too.
    if ((*batch)->source != local_db::kSourceUser)
      return error_answer(ErrorKind::InvalidInput, kOfficialBatch);
  }

  std::unordered_set<int64_t> removed;
  int64_t smallest = 0;
  int64_t largest = 0;
  {
    auto db = lock_db(*state.db);
    if (!db) return std::move(db.error());
    auto times = local_db::get_batch_bar_timestamps((*db)->conn(), batch_id);
    if (!times)
      return error_answer(ErrorKind::Internal, "バッチtimestamp取得エラー: " + times.error());
    removed.insert(times->begin(), times->end());
    // minmax_element returns end iterators for an empty list, which must not be dereferenced. The
    // list is searched as a whole, so the order of its rows does not matter.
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
    return removal_done(std::nullopt, 0, 0);
  }

  // Only the two end times are taken out of the cache, so the shared lock is released before the
  // rebuild, whose caller may hold no lock of the state.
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
  // Touching one end is enough. In a series from 1000 to 5000, a batch from 1000 to 2000 or from
  // 4000 to 5000 passes, one from 2000 to 3000 is refused, and one covering everything passes as
  // well.
  if (smallest != first && largest != last)
    return error_answer(ErrorKind::InvalidInput, kBatchInMiddle);

  const std::string id(batch_id);
  auto kept = rebuild_after_removal(
      state, removed,
      [&id](local_db::Connection& conn) { return local_db::delete_batch(conn, id); },
      kBatchDeleteError, "batch_undo", hook);
  if (!kept) return std::move(kept.error());
  log_batch_undone(batch_id, removed.size(), *kept);
  return removal_done(batch_id, removed.size(), *kept);
}

// Each route holds its own copy of the state, so it does not depend on the reference passed in;
// the locks and values are reached through pointers and stay shared between the copies.
void add_data_delete_routes(Router& router, const LocalAppState& state) {
  router.add(Method::Delete, "/api/data/user", Group::B,
             [state](Request&) -> Reply { return delete_user_data_handler(state); });
  router.add(Method::Delete, "/api/data/batch/:batch_id", Group::B, [state](Request& req) -> Reply {
    // A path parameter that cannot be read is answered with the error of path_text, before the
    // handler takes the write guard.
    auto id = path_text(req, "batch_id");
    if (!id) return std::move(id.error());
    return delete_batch_handler(state, *id);
  });
}

}  // namespace kovalin::server
