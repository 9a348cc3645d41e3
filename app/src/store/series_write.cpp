/*
 * Carries a new 1-minute series from the caller's bars to the staged files, then the database,
 * then the timeframe files, and last the data in memory. The Write's commit() is the dividing
 * line: a failure up to and including it returns early with the bars, sessions and metadata in
 * memory untouched, while a timeframe or stamp file that fails after it is logged and the
 * replacement still succeeds. The bars are only read until the commit and are then moved into the
 * column cache, from which the timeframes are aggregated. The database lock is dropped before that
 * aggregation starts.
 */
#include "store/series_write.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "data_loader.hpp"
#include "data_loader/text_files.hpp"
#include "data_loader/tf_stamps.hpp"
#include "local_state/db.hpp"
#include "market_data.hpp"
#include "zu225_vavivavu/engine/aggregator.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace kovalin::store::series_write {

namespace fs = std::filesystem;
namespace json = zu225_vavivavu::platform::json;
namespace tf_stamps = data_loader::tf_stamps;
using zu225_vavivavu::engine::aggregator::aggregate_cache;
using zu225_vavivavu::models::market_data::Bars1mCache;

namespace {

constexpr std::string_view kLogTarget = "kovalin::series_write";

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so a change of the system time cannot make a duration negative. The cast
// truncates: 1.9 ms is reported as 1.
int64_t ms_since(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// The test is needed because calling an empty std::function throws, and replace_series() defaults
// its hook to an empty one.
void step(const store::market_write::StepHook& hook, std::string_view name) {
  if (hook) hook(name);
}

std::unexpected<Error> failed(Step at, std::string message) {
  return std::unexpected(Error{at, std::move(message)});
}

// Stops at the first file that fails and cleans up nothing itself: what was staged so far belongs
// to the Write, whose destruction undoes it while uncommitted.
std::expected<void, Error> stage_files(const fs::path& dir, store::market_write::Write& write,
                                       const Replacement& r,
                                       const local_state::SessionList& sessions,
                                       const store::market_write::StepHook& hook, Replaced& times) {
  // When the caller staged both files, their timings stay 0 and their two steps are not announced.
  // The metadata below is staged in either case.
  if (!r.files_staged) {
    auto started = Clock::now();
    if (auto saved = data_loader::save_bars_binary(write.stage(dir / "de225d_1m.bin"), r.bars);
        !saved) {
      return failed(Step::Bars, saved.error());
    }
    times.bars_ms = ms_since(started);
    step(hook, "staged 1m");
    started = Clock::now();
    if (auto saved =
            data_loader::save_sessions(write.stage(dir / "session_boundaries.json"), sessions);
        !saved) {
      return failed(Step::Sessions, saved.error());
    }
    times.sessions_ms = ms_since(started);
    step(hook, "staged sessions");
  }
  // The bytes save_meta() writes, to the staged name.
  if (auto saved = data_loader::text_files::replace_beside(
          write.stage(dir / data_loader::kDataMetaFileName), json::to_pretty_text(r.meta));
      !saved) {
    return failed(Step::Meta, saved.error());
  }
  step(hook, "staged meta");
  return {};
}

/// Every timeframe the state holds, built from `cache` and written; the
/// stamps then name the new series for the files written and none for a
/// file that failed. Whether every file was written.
bool write_timeframes(const local_state::LocalAppState& state, const Bars1mCache& cache,
                      std::string_view log_target, local_state::TfMap& out,
                      std::vector<std::string>& detail) {
  const auto log = app_logging::logger(log_target);
  std::vector<uint32_t> minutes;
  {
    // The lock is held only to copy the timeframe keys, so readers are not blocked while files are
    // written. With no value in the cache the list stays empty, no file or stamp is written and
    // the result is true.
    std::shared_lock lock(state.tf_cache->lock);
    if (state.tf_cache->value) {
      for (const auto& [m, unused] : *state.tf_cache->value) minutes.push_back(m);
    }
  }
  // Starts from the stored stamps, so the entry of a timeframe not in memory now is kept as it
  // was.
  tf_stamps::Stamps stamps = tf_stamps::load(state.instrument_dir);
  const tf_stamps::Stamp stamp{cache.bars.size(), tf_stamps::series_digest(cache.bars)};
  bool all_saved = true;
  for (const uint32_t m : minutes) {
    const auto started = Clock::now();
    std::vector<OhlcBar> series = aggregate_cache(cache, m);
    const fs::path file = state.instrument_dir / fmt::format("de225d_{}m.bin", m);
    if (auto saved = data_loader::save_bars_binary(file, series); !saved) {
      log->warn("TF {}m bin save failed: {}", m, saved.error());
      // The stamp goes because it no longer vouches for the file. The series still enters `out`
      // below, so memory gets this timeframe even though its file failed.
      stamps.erase(m);
      all_saved = false;
    } else {
      stamps[m] = stamp;
    }
    out.emplace(m, std::move(series));
    detail.push_back(fmt::format("{}m:{}ms", m, ms_since(started)));
  }
  // Text order, not numeric order: "15m:3ms" comes before "5m:1ms".
  std::sort(detail.begin(), detail.end());
  if (!minutes.empty()) {
    if (auto saved = tf_stamps::save(state.instrument_dir, stamps); !saved) {
      // Harmless: a file without its stamp is rebuilt at the next start.
      app_logging::logger(kLogTarget)->warn("TF stamps save failed: {}", saved.error());
    }
  }
  return all_saved;
}

}  // namespace

std::expected<Replaced, Error> replace_series(const local_state::LocalAppState& state,
                                              store::market_write::Write& write,
                                              Replacement replacement,
                                              const store::market_write::StepHook& own_step) {
  Replaced out;
  // Computed even when the caller staged the session file, because the same list goes into memory
  // at the end.
  local_state::SessionList sessions = data_loader::compute_session_boundaries(replacement.bars);
  if (auto staged = stage_files(state.instrument_dir, write, replacement, sessions, own_step, out);
      !staged) {
    return std::unexpected(std::move(staged.error()));
  }
  auto started = Clock::now();
  {
    // The write's record goes there; a first start may not have made it.
    std::error_code ec;
    fs::create_directories(state.app_state_dir, ec);
    local_state::DbLock db(*state.db);
    // Nothing is committed at this point, so the staged files are still undone with the Write.
    if (db.failed()) return failed(Step::Database, std::string(local_state::kDbLockPoisoned));
    auto committed = write.commit(db.conn(), replacement.change);
    if (!committed) {
      if (committed.error().committed) {
        // The database holds the new series and the files may not: nothing
        // may be written over them until the next start puts them in place.
        state.restart_required->store(true);
        return failed(Step::Place, std::move(committed.error().message));
      }
      return failed(Step::Database, std::move(committed.error().message));
    }
  }
  // Includes the wait for the database lock, since the clock was started before it was taken.
  out.commit_ms = ms_since(started);

  // Has to be read before the bars are moved into the cache on the way down.
  out.bars = replacement.bars.size();
  // The cache is built first: its columns give the timeframes without
  // reading the bars again, bar for bar what aggregating the bars gives.
  started = Clock::now();
  Bars1mCache cache = Bars1mCache::from_bars(std::move(replacement.bars));
  out.cache_ms = ms_since(started);
  started = Clock::now();
  local_state::TfMap tf;
  out.all_timeframes_saved =
      write_timeframes(state, cache, replacement.log_target, tf, out.tf_detail);
  out.tf_ms = ms_since(started);
  step(own_step, "timeframes");

  started = Clock::now();
  {
    // Held just for the assignment and released before the swap, so the two do not nest.
    std::lock_guard lock(state.meta->lock);
    state.meta->value = replacement.meta;
  }
  market_data::swap_market_data(state, std::move(cache), std::move(sessions), std::move(tf));
  out.swap_ms = ms_since(started);
  step(own_step, "swapped");
  return out;
}

}  // namespace kovalin::store::series_write
