/*
 * Builds an application state with no market data loaded, and turns a handler's reply into a plain
 * response. make_state opens the database under the caller's root, sets up the shared cells and
 * derives the data paths from that root; await takes a reply and blocks the calling thread until
 * its response exists. The locks, flags and counters sit behind shared pointers, so copies of a
 * state work on the same ones.
 */
#pragma once
// The program's shared state over a fresh local.db, for benchmarks of the
// server and data modules (the tests' fixture reports through GoogleTest).

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/spdlog.h>

#include "auto_import.hpp"
#include "auto_import/shared.hpp"
#include "data_loader/availability.hpp"
#include "data_loader/meta.hpp"
#include "data_update.hpp"
#include "day_features_cache.hpp"
#include "local_db.hpp"
#include "local_state.hpp"
#include "local_state/db.hpp"
#include "server/http.hpp"
#include "updater.hpp"
#include "zu225_vavivavu/models/visible_range.hpp"
#include "zu225_vavivavu/r2/replay_session.hpp"

namespace kovalin::bench {

namespace ls = kovalin::local_state;
using zu225_vavivavu::models::market_data::Bars1mCache;

/// A handler's answer, now or once it comes from the pool.
inline kovalin::server::Response await(kovalin::server::Reply reply) {
  if (reply.now) return std::move(*reply.now);
  std::promise<kovalin::server::Response> done;
  auto answer = done.get_future();
  // The lambda may refer to the local promise because get below blocks until it is set. The
  // callback must run exactly once: a second set_value would throw, and without a first the wait
  // never ends.
  reply.later->on_ready([&done](kovalin::server::Response r) { done.set_value(std::move(r)); });
  return answer.get();
}

inline ls::LocalAppState make_state(const std::filesystem::path& root) {
  // Every swap logs its timing line; the console would dominate the figures.
  spdlog::default_logger()->set_level(spdlog::level::warn);
  ls::LocalAppState s;
  s.bars_1m = std::make_shared<ls::RwLocked<std::shared_ptr<Bars1mCache>>>();
  // The cell holds an empty cache rather than a null pointer, so a reader can dereference it
  // before any data is loaded.
  s.bars_1m->value = std::make_shared<Bars1mCache>();
  s.sessions = std::make_shared<ls::RwLocked<std::shared_ptr<const ls::SessionList>>>();
  s.sessions->value = std::make_shared<const ls::SessionList>();
  auto conn = kovalin::local_db::init_db(root / "local.db");
  if (!conn) std::abort();
  s.db = std::make_shared<ls::SharedDb>(std::move(*conn));
  s.tf_cache = std::make_shared<ls::RwLocked<std::shared_ptr<ls::TfMap>>>();
  s.tf_cache->value = std::make_shared<ls::TfMap>();
  s.optimize_progress = std::make_shared<ls::OptimizeProgress>();
  s.data_update_in_progress = std::make_shared<std::atomic<bool>>(false);
  s.meta = std::make_shared<ls::MutexLocked<kovalin::data_loader::DataMeta>>();
  s.market_root_dir = root / "market";
  // Built from the path just set, so the order matters: root /tmp/b gives /tmp/b/market/zi225.
  s.instrument_dir = s.market_root_dir / "zi225";
  s.instrument_id = "zi225";
  s.app_state_dir = root / "state";
  s.update_status = std::make_shared<const kovalin::updater::UpdateStatus>();
  // Unlike bars_1m, only the locked cell is made here; the pointer inside it stays null.
  s.availability = std::make_shared<
      ls::RwLocked<std::shared_ptr<const kovalin::data_loader::DataAvailability>>>();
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

}  // namespace kovalin::bench
