#pragma once
// The loaded market data of the shared state, read as consistent snapshots
// while writers replace it whole or at its tail. The server, the loader and
// the imports all go through here; the server's refusals over it are in
// server/data_guards.hpp.
//
// Writers hold the process-wide market-data writer mutex and keep the state's
// sequence counter odd while they change the 1-minute cache, the sessions,
// the timeframe caches and the visible start; readers retry when the counter
// moves under them and fall back to the writer mutex after eight tries. Lock
// order: the writer mutex before the database mutex, never after it, so no
// caller may hold the database lock when it calls a swap.
//
// Log target: "kovalin::server".

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "data_loader/meta.hpp"
#include "local_db.hpp"
#include "local_state.hpp"
#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/visible_range.hpp"

namespace kovalin::market_data {

using local_state::LocalAppState;
using local_state::SessionList;
using local_state::TfMap;
using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;
using zu225_vavivavu::models::visible_range::VisibleStart;

/// Tries of a snapshot reader before it waits for the writer mutex.
inline constexpr int kSnapshotTries = 8;
/// Bars before a replaced tail that the divergence scan covers again.
inline constexpr size_t kDivergenceRescanBars = 2'000;
/// Up to this UTC second the loaded series may begin with the warm-up block.
inline constexpr int64_t kVisibleWarmupBoundary = 1'703'834'999;

/// The process-wide market-data writer mutex, created on first use. Holding
/// it is the right to change the sequence counter and the members the swaps
/// replace. A caller that must act on a snapshot only if no swap came since
/// locks it, compares the counter with the snapshot's `seq` and does its
/// write before unlocking.
std::mutex& market_data_swap_lock();

/// A consistent set of the loaded market data. Holds the parts alive after a
/// swap replaced them and never sees a later change.
struct DataSnapshot {
  data_loader::DataMeta meta;
  std::optional<VisibleStart> visible_start;
  std::shared_ptr<const Bars1mCache> bars_1m;
  std::shared_ptr<const SessionList> sessions;
  std::shared_ptr<const TfMap> tf_cache;
  /// The counter value the parts were read at; always even.
  uint64_t seq = 0;
};

/// The series of one timeframe becomes `bars`.
struct TfReplace {
  std::vector<OhlcBar> bars;
};
/// The stored series keeps its first `keep` bars (all when shorter) and
/// `bars` are appended; a timeframe not stored gets `bars`.
struct TfSplice {
  size_t keep = 0;
  std::vector<OhlcBar> bars;
};
using TfUpdate = std::variant<TfReplace, TfSplice>;

/// The right to replace market data, from a successful acquisition to its
/// destruction, which clears the write flag.
class MarketDataWriteGuard {
 public:
  explicit MarketDataWriteGuard(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  ~MarketDataWriteGuard() {
    if (flag_) flag_->store(false);
  }
  MarketDataWriteGuard(MarketDataWriteGuard&& other) noexcept = default;
  MarketDataWriteGuard& operator=(MarketDataWriteGuard&&) = delete;
  MarketDataWriteGuard(const MarketDataWriteGuard&) = delete;
  MarketDataWriteGuard& operator=(const MarketDataWriteGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

/// Never blocks a writer; waits for one only after eight disturbed tries,
/// on the writer mutex, so the caller must not hold the database lock.
DataSnapshot read_data_snapshot(const LocalAppState& state);
/// How many snapshots of this process had to wait for the writer mutex; for
/// measurements.
uint64_t snapshot_fallback_count();

/// 16 lower-case hexadecimal digits that change with every swap (the
/// counter comes first) and differ between runs; compared only within one
/// run.
std::string compute_data_generation(const DataSnapshot& snapshot, const Bars1sSource* bars_1s);

/// Replaces the 1-minute cache, the sessions, the timeframe caches and the
/// visible start, then runs after_market_data_swap(). The metadata is not
/// touched. The caller holds the write flag and not the database lock.
void swap_market_data(const LocalAppState& state, Bars1mCache bars, SessionList sessions,
                      TfMap tf_cache);

/// Keeps the first `from_index` bars, appends `tail`, replaces the sessions
/// and applies `tf_updates`; the cache and the timeframe map are changed in
/// place when nobody else holds them, else a changed copy is installed.
/// True when the 1-minute cache was changed in place. The caller holds the
/// write flag and not the database lock.
bool swap_market_data_tail(const LocalAppState& state, size_t from_index, std::vector<OhlcBar> tail,
                           SessionList sessions, std::map<uint32_t, TfUpdate> tf_updates);

/// Brings the derived state in line with the data now loaded: unsets the
/// automatic import's cached last official time, syncs the trading-day
/// table, recomputes the visible start and scans the sessions for
/// divergence (from `scan_start` on for a tail swap). Logs and goes on.
void after_market_data_swap(const LocalAppState& state, bool tail, size_t scan_start);

void apply_tf_updates(TfMap& tf_cache, std::map<uint32_t, TfUpdate> updates);

/// Where tests and charts may start. The warm-up block is hidden only when
/// the data begin at or before the boundary, the provenance holds no user
/// bar up to it (a failed count counts as one) and the warm-up file at
/// `warmup_file` matches the loaded bars.
std::optional<VisibleStart> compute_visible_start(local_db::Connection& conn,
                                                  std::span<const OhlcBar> bars,
                                                  const std::filesystem::path& warmup_file);

/// The warm-up file the visible start is checked against.
std::filesystem::path warmup_file_path(const LocalAppState& state);

std::optional<VisibleStart> visible_start_of(const LocalAppState& state);

struct VisiblePeriodStart {
  std::optional<std::string> start;
  /// First and last trade date of the hidden warm-up block.
  std::optional<std::pair<std::string, std::string>> warmup_range;
};

/// The visible date when the warm-up block is hidden (and its trade-date
/// range when `first_bar_ts` is given); otherwise `fallback` unchanged.
VisiblePeriodStart visible_period_start(const LocalAppState& state,
                                        std::optional<int64_t> first_bar_ts,
                                        std::optional<std::string> fallback);

/// Both from one snapshot.
std::pair<std::shared_ptr<const Bars1mCache>, std::optional<VisibleStart>>
bars_1m_with_visible_start(const LocalAppState& state);

/// False when nothing is saved; otherwise whether the saved folder and the
/// one in use differ, compared component by component (a trailing separator
/// does not matter, letter case does).
bool saved_dir_differs(std::optional<std::string_view> saved, const std::filesystem::path& current);

/// The 1-minute cache as it stands, read under its own lock only.
std::shared_ptr<const Bars1mCache> current_bars(const LocalAppState& state);

/// The write flag alone, or nothing while another writer holds it; the
/// refusal until restart is not looked at.
std::optional<MarketDataWriteGuard> take_write_flag(const LocalAppState& state);
/// Whether market-data writes are refused until restart.
bool writes_refused(const LocalAppState& state);

/// The write guard, or nothing while another writer holds it or once writes
/// are refused until restart.
std::optional<MarketDataWriteGuard> try_lock_market_data_write(const LocalAppState& state);

/// Refuses every later market-data write of this process, until the data
/// come back (allow_market_data_writes_again) or the process restarts, and
/// remembers `moved_to`, where they went. Requires `held` to be the caller's
/// own guard, so no writer is running meanwhile.
void refuse_market_data_writes_until_restart(const LocalAppState& state,
                                             const MarketDataWriteGuard& held,
                                             const std::filesystem::path& moved_to);

/// Where the market data went, while writes are refused because of it.
std::optional<std::filesystem::path> market_data_moved_to(const LocalAppState& state,
                                                          const MarketDataWriteGuard& held);
/// Ends the refusal once the data lie in the folder in use again.
void allow_market_data_writes_again(const LocalAppState& state, const MarketDataWriteGuard& held);

}  // namespace kovalin::market_data
