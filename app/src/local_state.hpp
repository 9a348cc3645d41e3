#pragma once
// The one record through which every part of the running program reaches the
// loaded market data, the database, the folders in use and the run-time
// status records. Copies are cheap and share everything that can change:
// every member but the four folder and instrument texts is a shared handle.
//
// A member that is a lock around a shared handle guards only which object is
// current: take your own handle under the read lock, then work on the object
// without the lock; a writer stores a new handle under the write lock. An
// object reached that way is never changed while a handle to it exists
// outside the member.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "zu225_vavivavu/models/market_data.hpp"

// The services the state hands out are held by shared handle only, so that
// including the state does not pull in every service's header: a file that
// works on a member includes that member's header itself.
namespace zu225_vavivavu::engine::bars_1s {
struct Bars1sSource;  // zu225_vavivavu/engine/bars_1s.hpp
}
namespace zu225_vavivavu::models::visible_range {
struct VisibleStart;  // zu225_vavivavu/models/visible_range.hpp
}
namespace zu225_vavivavu::r2::replay_session {
struct ReplaySessionManager;  // zu225_vavivavu/r2/replay_session.hpp
}
namespace kovalin::auto_import {
struct AutoImportShared;  // auto_import/shared.hpp
}
namespace kovalin::data_loader {
struct DataAvailability;  // data_loader/availability.hpp
struct DataMeta;          // data_loader/meta.hpp
}  // namespace kovalin::data_loader
namespace kovalin::data_update {
struct LastApplyResult;  // data_update.hpp
}
namespace kovalin::day_features_cache {
struct CacheCell;  // day_features_cache.hpp
}
namespace kovalin::updater {
struct UpdateStatus;  // updater.hpp
}

namespace kovalin::local_state {

using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;
using zu225_vavivavu::models::visible_range::VisibleStart;

/// A value behind a read-write lock.
template <class T>
struct RwLocked {
  mutable std::shared_mutex lock;
  T value;
};

/// A value behind a mutex.
template <class T>
struct MutexLocked {
  mutable std::mutex lock;
  T value;
};

/// Pre-aggregated bars by timeframe minutes, ascending.
using TfMap = std::map<uint32_t, std::vector<OhlcBar>>;
using SessionList = std::vector<SessionBoundaryRow>;

/// The single connection to local.db with its mutex (local_state/db.hpp).
struct SharedDb;

/// Progress of an optimisation or walk-forward run. Every field is its own
/// atomic: a reader may see `completed` of one moment and `status` of a
/// slightly later one. Only try_start() checks the current status.
struct OptimizeProgress {
  static constexpr uint64_t kIdle = 0;
  static constexpr uint64_t kRunning = 1;
  static constexpr uint64_t kFinished = 2;
  static constexpr uint64_t kCancelled = 3;

  std::atomic<uint64_t> completed{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> status{kIdle};
  std::atomic<bool> cancel_requested{false};

  /// Writes the status last, so a reader that sees running sees the total.
  void start(uint64_t evaluations);
  /// Takes the record for one run: status to running from any other value,
  /// then the counters and the cancel request cleared. False, and nothing
  /// changed, while another run holds it, so that two runs never share the
  /// counters or one cancel request.
  bool try_start();
  void finish();
  void finish_cancelled();
  void request_cancel();
  bool is_cancel_requested() const;
  /// Writes the status first.
  void reset();
};

struct LocalAppState {
  std::shared_ptr<RwLocked<std::shared_ptr<Bars1mCache>>> bars_1m;
  std::shared_ptr<RwLocked<std::shared_ptr<const SessionList>>> sessions;
  std::shared_ptr<SharedDb> db;
  std::shared_ptr<RwLocked<std::shared_ptr<TfMap>>> tf_cache;
  /// Null when no 1-second file was found at start-up; never added later.
  std::shared_ptr<const zu225_vavivavu::engine::bars_1s::Bars1sSource> bars_1s;
  std::shared_ptr<OptimizeProgress> optimize_progress;
  std::shared_ptr<std::atomic<bool>> data_update_in_progress;
  std::shared_ptr<MutexLocked<data_loader::DataMeta>> meta;
  std::filesystem::path market_root_dir;
  /// The market-data root joined with `instrument_id`.
  std::filesystem::path instrument_dir;
  std::string instrument_id;
  std::filesystem::path app_state_dir;
  std::shared_ptr<const updater::UpdateStatus> update_status;
  std::shared_ptr<RwLocked<std::shared_ptr<const data_loader::DataAvailability>>> availability;
  std::shared_ptr<MutexLocked<std::optional<data_update::LastApplyResult>>> last_apply_result;
  std::shared_ptr<MutexLocked<zu225_vavivavu::r2::replay_session::ReplaySessionManager>>
      replay_sessions;
  std::shared_ptr<MutexLocked<std::optional<std::string>>> integrity_warning;
  /// The market-data sequence counter: odd exactly while a swap changes
  /// `bars_1m`, `sessions`, `tf_cache` and `visible_start`.
  std::shared_ptr<std::atomic<uint64_t>> data_seq;
  /// The per-day feature table of one data generation; filled on first need.
  std::shared_ptr<day_features_cache::CacheCell> day_features;
  std::shared_ptr<RwLocked<std::optional<VisibleStart>>> visible_start;
  /// Set while one operation replaces market data.
  std::shared_ptr<std::atomic<bool>> market_data_writing;
  /// Set while the market data lie outside the folder in use, after a move:
  /// every write would land where the next start no longer looks.
  std::shared_ptr<std::atomic<bool>> restart_required;
  /// Where the market data went when they left the folder in use, so that
  /// going back to the folder in use can bring them along again.
  std::shared_ptr<MutexLocked<std::optional<std::filesystem::path>>> market_data_moved_to;
  std::shared_ptr<auto_import::AutoImportShared> auto_import;
};

}  // namespace kovalin::local_state
