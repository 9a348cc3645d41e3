#pragma once
// The warm-up history: a second 1-minute bar file, de225d_warmup_1m.bin,
// whose bars all lie before the first official bar (the warm-up boundary).
// Start-up joins those bars in front of the official series so that
// indicators and parent bars have history before the first testable day,
// and keeps their provenance rows in bar_sources.
//
// While the program runs, a missing warm-up file is downloaded in the
// background, checked and joined into the loaded market data (or, when the
// series already holds its bars, only the visible start is recomputed); a
// CSV merge may strip the joined part first so that the user's bars replace
// it.
//
// The start-up functions take no lock: start-up calls them before any
// request is served; later callers hold the database mutex and the
// market-data write flag. The functions taking the shared state take the
// locks they need themselves, one at a time.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "blocking_pool.hpp"
#include "local_db.hpp"
#include "local_state.hpp"
#include "store/market_write.hpp"
#include "store/warmup_file.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace kovalin::warmup_join {

using local_state::LocalAppState;
using zu225_vavivavu::models::market_data::Bars1mCache;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::result::Result;

using store::warmup_file::count_before_boundary;
using store::warmup_file::kBoundary;
using store::warmup_file::kWarmupFileName;
using store::warmup_file::matches_file;
using store::warmup_file::Signature;
using store::warmup_file::signature;
using store::warmup_file::warmup_dir;
using store::warmup_file::warmup_path_for;

/// The result of the join: the series to go on with and whether warm-up bars
/// were put in front of it.
struct JoinOutcome {
  Bars1mCache bars;
  bool joined = false;
};

/// The bars of a valid warm-up file: it has a signature, reads, holds bars in
/// strictly increasing time order, and its last bar lies before the boundary.
/// Errors are Japanese texts, or the reader's own.
Result<std::vector<OhlcBar>> load_warmup(const std::filesystem::path& path);

/// The warm-up bars to put in front of `current`, or nothing: only a series
/// that begins exactly at the boundary is joined, and only from a file that
/// exists. A file that fails the check is logged and renamed to
/// "<name>.broken" (replacing an older one), so it is never tried again.
std::optional<std::vector<OhlcBar>> prepare(const std::filesystem::path& warmup_path,
                                            std::span<const OhlcBar> current);

/// Joins the warm-up bars in front of `cache` when no user bars lie before
/// the boundary and prepare() gives bars: the timeframe caches are marked
/// stale in `instrument_dir`'s data_meta.json, the joined series is saved as
/// its de225d_1m.bin and the warm-up bars get provenance rows. Never fails:
/// on any problem the cache comes back as it was, with `joined` false.
JoinOutcome join_at_startup(local_db::Connection& conn, const std::filesystem::path& warmup_path,
                            const std::filesystem::path& instrument_dir, Bars1mCache cache);

/// Records the warm-up bars as official bars of the batch of the earliest
/// official row. Returns the number of rows written: 0, and nothing written,
/// when the table holds no official row to take the batch from.
Result<uint64_t> register_sources(local_db::Connection& conn, std::span<const OhlcBar> warmup);

/// Deletes the official rows before the boundary; user rows stay. Returns
/// the number deleted.
Result<int64_t> unregister(local_db::Connection& conn);

/// Adds the provenance rows of a joined warm-up part that the table lacks,
/// when the bars before the boundary are exactly the warm-up file's bars and
/// no user bars lie there. True when rows were written. Never fails.
bool repair_sources(local_db::Connection& conn, const std::filesystem::path& warmup_path,
                    std::span<const OhlcBar> current);

/// Starts the download of the warm-up file when an address and a digest are
/// given (not empty), the file is missing and no download runs; returns at
/// once. The task is handed to `post` and blocks its thread (the download may
/// take up to ten minutes, then it waits for rejoin_live() on the blocking
/// pool), so `post` must run it on a thread that may block. It reports
/// through the log only; a failed attempt leaves no warm-up file, so a later
/// call tries again.
void spawn_fetch_if_needed(const LocalAppState& state, std::optional<std::string> url,
                           std::optional<std::string> sha256,
                           const blocking_pool::Post& post = blocking_pool::post_blocking);

/// Downloads `url`, checks it against `sha256`, writes it to `target` with
/// ".part" appended, checks that with load_warmup() and renames it to
/// `target`. A download error is the data-pack error's debug form; a body
/// that is no warm-up file is deleted again. Blocking.
Result<void> fetch_to(std::string_view url, std::string_view sha256,
                      const std::filesystem::path& target);

/// Joins a warm-up file into the running data: when the loaded series begins
/// at the boundary, the joined series with its sessions, the metadata
/// marking the timeframe caches stale and the provenance of the warm-up bars
/// is one market-data write (store::series_write::replace_series), all or nothing
/// through a crash; then every timeframe cache of the state is saved and
/// stamped, and the data swapped in. When the series already holds the
/// file's bars but shows them, the data is swapped in unchanged so that the
/// visible start hides them. False when nothing was changed: a data update
/// runs, another writer holds the market-data write flag, user bars lie
/// before the boundary, or neither case applies. `hook` is called at the
/// steps of replace_series() and of the write. Blocking; the caller holds no
/// lock of the state.
Result<bool> rejoin_live(const LocalAppState& state,
                         const store::market_write::StepHook& hook = {});

/// Removes the bars before the boundary from `existing` when `importing`
/// has bars there and that part of `existing` is, field for field, the
/// warm-up file's bars hidden by the visible start; true when it removed
/// them. Never fails: anything else keeps `existing` (with a warning when
/// the part differs from the file). The caller holds the database mutex.
bool strip_for_import(local_db::Connection& conn, const std::filesystem::path& warmup_path,
                      std::vector<OhlcBar>& existing, std::span<const OhlcBar> importing);

/// Ends a rebuild of the timeframe caches: when `all_saved`, data_meta.json
/// gets `tf_rule_version` 3 again (a failed write is logged); the state's
/// metadata gets 3 when `all_saved`, else none. Never fails.
void finish_tf_rebuild(const LocalAppState& state, bool all_saved);

}  // namespace kovalin::warmup_join
