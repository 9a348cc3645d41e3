/*
 * Builds a LocalAppState by hand, so a test gets a complete state without running the start-up.
 * Most members are shared pointers to a cell holding a value with its lock, or to an atomic, and a
 * copy of the state works on the same cells. The instrument id and the folder paths are plain
 * values that each copy owns.
 */
#pragma once
// A shared application state over a fresh local.db in a temporary folder,
// with empty market data and the counter at a given start value.

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "auto_import.hpp"
#include "auto_import/shared.hpp"
#include "data_loader/availability.hpp"
#include "data_loader/meta.hpp"
#include "data_update.hpp"
#include "day_features_cache.hpp"
#include "local_db/fixture.hpp"
#include "local_state.hpp"
#include "local_state/db.hpp"
#include "updater.hpp"
#include "zu225_vavivavu/models/visible_range.hpp"
#include "zu225_vavivavu/r2/replay_session.hpp"

namespace kovalin::local_state::testing {

inline LocalAppState make_state(const std::filesystem::path& root, uint64_t seq_start = 0) {
  LocalAppState s;
  // Two pointers are nested here: the outer one is the cell that state copies share, the inner one
  // the current cache, which a writer replaces under the lock. The inner one must be filled as
  // well, because a default shared_ptr is null and readers go straight through value, as in
  // value->size().
  s.bars_1m = std::make_shared<RwLocked<std::shared_ptr<Bars1mCache>>>();
  s.bars_1m->value = std::make_shared<Bars1mCache>();
  s.sessions = std::make_shared<RwLocked<std::shared_ptr<const SessionList>>>();
  s.sessions->value = std::make_shared<const SessionList>();
  s.db = std::make_shared<SharedDb>(local_db::testing::init_or_die(root / "local.db"));
  s.tf_cache = std::make_shared<RwLocked<std::shared_ptr<TfMap>>>();
  s.tf_cache->value = std::make_shared<TfMap>();
  s.optimize_progress = std::make_shared<OptimizeProgress>();
  s.data_update_in_progress = std::make_shared<std::atomic<bool>>(false);
  s.meta = std::make_shared<MutexLocked<data_loader::DataMeta>>();
  s.market_root_dir = root / "market";
  s.instrument_dir = s.market_root_dir / "zi225";
  s.instrument_id = "zi225";
  s.app_state_dir = root / "state";
  s.update_status = std::make_shared<const updater::UpdateStatus>();
  s.availability =
      std::make_shared<RwLocked<std::shared_ptr<const data_loader::DataAvailability>>>();
  // Names both files as missing, which fits the empty bars and session list above.
  s.availability->value =
      std::make_shared<const data_loader::DataAvailability>(data_loader::DataAvailability::missing(
          "zi225", s.instrument_dir, {"de225d_1m.bin", "session_boundaries.json"}));
  s.last_apply_result =
      std::make_shared<MutexLocked<std::optional<data_update::LastApplyResult>>>();
  s.replay_sessions =
      std::make_shared<MutexLocked<zu225_vavivavu::r2::replay_session::ReplaySessionManager>>();
  s.integrity_warning = std::make_shared<MutexLocked<std::optional<std::string>>>();
  // With seq_start 0, a test that adds 2 reads back exactly 2.
  s.data_seq = std::make_shared<std::atomic<uint64_t>>(seq_start);
  s.day_features = kovalin::day_features_cache::new_cell();
  s.visible_start = std::make_shared<RwLocked<std::optional<VisibleStart>>>();
  s.market_data_writing = std::make_shared<std::atomic<bool>>(false);
  s.restart_required = std::make_shared<std::atomic<bool>>(false);
  s.market_data_moved_to =
      std::make_shared<kovalin::local_state::MutexLocked<std::optional<std::filesystem::path>>>();
  s.auto_import = std::make_shared<auto_import::AutoImportShared>();
  return s;
}

}  // namespace kovalin::local_state::testing
