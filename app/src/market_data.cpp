/*
 * Replaces the in-memory market data, whole or from a bar index on, and hands readers a matching
 * set of its parts. Writers serialise on one mutex and make a sequence counter odd before they
 * exchange bars, sessions and timeframe series, and even again afterwards. Readers copy the shared
 * handles between two equal even readings, or take the mutex when that keeps failing. After a swap
 * the trading-day table is synced and the visible start recomputed under the database lock. A
 * separate write flag, held through a guard, admits one writing operation at a time and is refused
 * while a restart is required.
 */
#include "market_data.hpp"

#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "app_logging.hpp"
#include "auto_import/shared.hpp"
#include "data_loader/meta.hpp"
#include "local_db/bar_sources.hpp"
#include "local_state/db.hpp"
#include "store/warmup_file.hpp"
#include "trading_days_sync.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/siphash.hpp"

namespace kovalin::market_data {

namespace json = zu225_vavivavu::platform::json;
namespace civil_time = zu225_vavivavu::platform::civil_time;
using local_state::DbLock;

namespace {

constexpr std::string_view kLogTarget = "kovalin::server";

std::atomic<uint64_t> g_snapshot_fallbacks{0};

// SipHash-1-3 with a zero key over the bytes gathered by `write_*`.
class GenerationHasher {
 public:
  void write_u8(uint8_t v) { bytes_.push_back(static_cast<char>(v)); }
  void write_u32(uint32_t v) { write_le(v, 4); }
  void write_i32(int32_t v) { write_le(static_cast<uint32_t>(v), 4); }
  void write_u64(uint64_t v) { write_le(v, 8); }
  void write_i64(int64_t v) { write_le(static_cast<uint64_t>(v), 8); }
  // The 0xFF terminator keeps neighbouring strings apart: "ab" then "c" and "a" then "bc" give
  // different bytes. UTF-8 text never contains that byte.
  void write_str(std::string_view s) {
    bytes_.append(s);
    write_u8(0xFF);
  }

  uint64_t finish() const {
    return zu225_vavivavu::platform::siphash::siphash13_zero_keys(bytes_);
  }

 private:
  // Low byte first, so the gathered bytes do not depend on the machine's byte order: 0x0102 with
  // width 4 becomes 02 01 00 00.
  void write_le(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) write_u8(static_cast<uint8_t>(v >> (8 * i)));
  }

  std::string bytes_;
};

// Each part under its own lock, held only for its copy.
DataSnapshot read_parts(const LocalAppState& state) {
  DataSnapshot snap;
  {
    std::shared_lock lock(state.bars_1m->lock);
    snap.bars_1m = state.bars_1m->value;
  }
  {
    std::shared_lock lock(state.visible_start->lock);
    snap.visible_start = state.visible_start->value;
  }
  {
    std::lock_guard lock(state.meta->lock);
    snap.meta = state.meta->value;
  }
  {
    std::shared_lock lock(state.sessions->lock);
    snap.sessions = state.sessions->value;
  }
  {
    std::shared_lock lock(state.tf_cache->lock);
    snap.tf_cache = state.tf_cache->value;
  }
  return snap;
}

// The span does not own the bars: the caller's handle must outlive its use. A null cache reads as
// no bars.
std::span<const OhlcBar> bars_of(const std::shared_ptr<const Bars1mCache>& cache) {
  if (!cache) return {};
  return cache->bars;
}

int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

}  // namespace

// The exchange succeeds only from false to true, so of several callers at once exactly one gets a
// guard and the others get nothing without waiting.
std::optional<MarketDataWriteGuard> take_write_flag(const LocalAppState& state) {
  bool expected = false;
  if (!state.market_data_writing->compare_exchange_strong(expected, true)) return std::nullopt;
  return MarketDataWriteGuard(state.market_data_writing);
}

// Read only after the write flag was taken: the refusal is set while the flag
// is held, so a writer that gets the flag afterwards always sees it.
bool writes_refused(const LocalAppState& state) {
  return state.restart_required->load();
}

std::shared_ptr<const Bars1mCache> current_bars(const LocalAppState& state) {
  std::shared_lock lock(state.bars_1m->lock);
  return state.bars_1m->value;
}

// One mutex for the whole process, not recursive. The tail swap takes the database lock while
// holding it, so code that holds the database lock must not wait for this mutex, or the two could
// block each other for good.
std::mutex& market_data_swap_lock() {
  static std::mutex mutex;
  return mutex;
}

// Must not be called while holding the swap lock, because the fallback takes it. The same goes for
// the database lock, which a tail swap may be waiting for with the swap lock in its hands.
DataSnapshot read_data_snapshot(const LocalAppState& state) {
  for (int attempt = 0; attempt < kSnapshotTries; ++attempt) {
    const uint64_t before = state.data_seq->load();
    // An odd counter means a swap is under way, so copying now would be wasted work; the attempt
    // still counts towards the limit.
    if (before % 2 != 0) {
      std::this_thread::yield();
      continue;
    }
    DataSnapshot snap = read_parts(state);
    // An unchanged even counter proves that no swap began during the copies. If it was 4 before
    // and a swap ran meanwhile, it now reads 5 or 6 and the copies are dropped.
    if (state.data_seq->load() == before) {
      snap.seq = before;
      return snap;
    }
  }
  g_snapshot_fallbacks.fetch_add(1, std::memory_order_relaxed);
  // With the writers' mutex held no swap can be half done, so one pass is enough and the counter
  // read below belongs to the copied parts.
  std::lock_guard writer(market_data_swap_lock());
  DataSnapshot snap = read_parts(state);
  snap.seq = state.data_seq->load();
  return snap;
}

uint64_t snapshot_fallback_count() {
  return g_snapshot_fallbacks.load(std::memory_order_relaxed);
}

// Only the ends of the bar series and the lengths of the timeframe series are hashed, which keeps
// the cost independent of the number of bars. A change in the middle still gives new input,
// because each swap moves the hashed sequence number on by two.
std::string compute_data_generation(const DataSnapshot& snapshot, const Bars1sSource* bars_1s) {
  GenerationHasher h;
  h.write_u64(snapshot.seq);
  const std::span<const OhlcBar> bars = bars_of(snapshot.bars_1m);
  h.write_u64(bars.size());
  if (!bars.empty()) {
    h.write_i64(civil_time::to_unix_seconds(bars.front().datetime));
    h.write_i64(civil_time::to_unix_seconds(bars.back().datetime));
    h.write_str(zu225_vavivavu::platform::decimal::to_string(bars.back().close));
    h.write_i32(bars.back().volume);
  }
  // A missing map and an empty one hash alike, as zero pairs.
  const size_t pairs = snapshot.tf_cache ? snapshot.tf_cache->size() : 0;
  h.write_u64(pairs);
  if (snapshot.tf_cache) {
    // The map is ordered by minutes, the order the pairs are hashed in.
    for (const auto& [minutes, series] : *snapshot.tf_cache) {
      h.write_u32(minutes);
      h.write_u64(series.size());
    }
  }
  if (bars_1s != nullptr) {
    h.write_u64(bars_1s->count);
    h.write_u8(bars_1s->version > 1 ? 1 : 0);
  }
  h.write_str(snapshot.meta.data_version);
  h.write_str(snapshot.meta.last_update_source);
  // Padded with zeros to at least 16 hex digits, so the text has the same length for every hash.
  return fmt::format("{:016x}", h.finish());
}

std::filesystem::path warmup_file_path(const LocalAppState& state) {
  return store::warmup_file::warmup_path_for(state);
}

// The visible start is worked out before the swap lock is taken, because it needs the database and
// the warm-up file. This keeps the odd phase down to handle exchanges, and the database lock is
// released before the swap lock is requested.
void swap_market_data(const LocalAppState& state, Bars1mCache bars, SessionList sessions,
                      TfMap tf_cache) {
  std::optional<VisibleStart> visible;
  {
    // A lock marked failed is used all the same: only reads follow.
    DbLock db(*state.db);
    visible = compute_visible_start(db.conn(), bars.bars, warmup_file_path(state));
  }
  std::shared_ptr<Bars1mCache> new_bars = std::make_shared<Bars1mCache>(std::move(bars));
  std::shared_ptr<const SessionList> new_sessions =
      std::make_shared<const SessionList>(std::move(sessions));
  std::shared_ptr<TfMap> new_tf = std::make_shared<TfMap>(std::move(tf_cache));
  {
    std::lock_guard writer(market_data_swap_lock());
    // From here to the second increment the counter is odd, and readers that see it retry. Each
    // part exchanged in between must stay inside this pair, or a snapshot could accept a mix of
    // old and new.
    state.data_seq->fetch_add(1);
    {
      std::unique_lock lock(state.visible_start->lock);
      state.visible_start->value = std::move(visible);
    }
    {
      std::unique_lock lock(state.bars_1m->lock);
      std::swap(state.bars_1m->value, new_bars);
    }
    {
      std::unique_lock lock(state.sessions->lock);
      std::swap(state.sessions->value, new_sessions);
    }
    {
      std::unique_lock lock(state.tf_cache->lock);
      std::swap(state.tf_cache->value, new_tf);
    }
    state.data_seq->fetch_add(1);
  }
  // The replaced parts, now in the new_* locals, may be the last handles:
  // they are dropped only after the follow-up, outside every lock.
  after_market_data_swap(state, false, 0);
}

// Replaces the bars from from_index on, changing the cache in place when no reader holds it and
// otherwise working on a copy. The result tells which way the bars went; the timeframe map decides
// for itself and is not reported. Unlike the full swap, this one keeps the swap lock through the
// follow-up.
bool swap_market_data_tail(const LocalAppState& state, size_t from_index, std::vector<OhlcBar> tail,
                           SessionList sessions, std::map<uint32_t, TfUpdate> tf_updates) {
  auto new_sessions = std::make_shared<const SessionList>(std::move(sessions));
  // Declared before the lock guard on purpose: locals are destroyed in reverse order, so the
  // replaced parts are freed only after the swap lock is released.
  std::shared_ptr<Bars1mCache> old_bars;
  std::shared_ptr<const SessionList> old_sessions;
  std::shared_ptr<TfMap> old_tf;
  bool in_place = false;
  std::lock_guard writer(market_data_swap_lock());
  state.data_seq->fetch_add(1);
  {
    std::unique_lock lock(state.bars_1m->lock);
    std::shared_ptr<Bars1mCache>& current = state.bars_1m->value;
    // Handles are copied only under the read lock, so a count of one under
    // the write lock means nobody else can reach the cache.
    if (current && current.use_count() == 1) {
      current->replace_tail(from_index, std::move(tail));
      in_place = true;
    } else {
      // Somebody still reads the current cache, so it must not change under them. The copy takes
      // the new tail and becomes current, while the old object lives on until its last handle
      // goes.
      auto copy =
          current ? std::make_shared<Bars1mCache>(*current) : std::make_shared<Bars1mCache>();
      copy->replace_tail(from_index, std::move(tail));
      old_bars = std::exchange(current, std::move(copy));
    }
  }
  {
    std::unique_lock lock(state.sessions->lock);
    old_sessions = std::exchange(state.sessions->value, std::move(new_sessions));
  }
  {
    std::unique_lock lock(state.tf_cache->lock);
    std::shared_ptr<TfMap>& current = state.tf_cache->value;
    // The same rule as for the bars: a count of one under the write lock allows a change in place.
    if (current && current.use_count() == 1) {
      apply_tf_updates(*current, std::move(tf_updates));
    } else {
      auto copy = current ? std::make_shared<TfMap>(*current) : std::make_shared<TfMap>();
      apply_tf_updates(*copy, std::move(tf_updates));
      old_tf = std::exchange(current, std::move(copy));
    }
  }
  state.data_seq->fetch_add(1);
  // The scan starts a fixed number of bars before the change. The comparison comes first because
  // size_t is unsigned: with a from_index smaller than that number the subtraction would wrap to a
  // huge index instead of stopping at 0.
  const size_t scan_start =
      from_index < kDivergenceRescanBars ? 0 : from_index - kDivergenceRescanBars;
  after_market_data_swap(state, true, scan_start);
  return in_place;
}

// Timeframes without an entry in the updates keep their series. The bars are moved out of the
// updates, which are used up afterwards.
void apply_tf_updates(TfMap& tf_cache, std::map<uint32_t, TfUpdate> updates) {
  for (auto& [minutes, update] : updates) {
    if (auto* replace = std::get_if<TfReplace>(&update)) {
      tf_cache[minutes] = std::move(replace->bars);
      continue;
    }
    auto& splice = std::get<TfSplice>(update);
    auto it = tf_cache.find(minutes);
    // With no series to splice onto, the new bars become the whole series and the keep count is
    // ignored.
    if (it == tf_cache.end()) {
      tf_cache.emplace(minutes, std::move(splice.bars));
      continue;
    }
    std::vector<OhlcBar>& series = it->second;
    // Cuts the series to its first keep bars and then appends: 5 bars with keep 3 and 4 new ones
    // end up as 7. A keep beyond the length removes nothing, and the new bars follow the existing
    // ones.
    if (splice.keep < series.size()) series.resize(splice.keep);
    series.insert(series.end(), std::make_move_iterator(splice.bars.begin()),
                  std::make_move_iterator(splice.bars.end()));
  }
}

// Runs after the new data are current, and a failure in here does not undo the swap. It takes the
// database lock itself, so the caller must not hold that lock already.
void after_market_data_swap(const LocalAppState& state, bool tail, size_t scan_start) {
  const auto log = app_logging::logger(kLogTarget);
  state.auto_import->official_last_ts.store(0);
  const auto started = std::chrono::steady_clock::now();
  int64_t trading_days_ms = 0;
  int64_t divergence_ms = 0;
  {
    DbLock db(*state.db);
    // A failed database skips the sync, the visible start and the divergence log together; the
    // timing line then shows 0 ms for both steps.
    if (db.failed()) {
      log->warn("trading_days sync skipped (db lock poisoned): {}", local_state::kDbLockPoisoned);
    } else {
      const auto sync_started = std::chrono::steady_clock::now();
      std::shared_ptr<const SessionList> sessions;
      {
        std::shared_lock lock(state.sessions->lock);
        sessions = state.sessions->value;
      }
      const std::span<const SessionBoundaryRow> rows =
          sessions ? std::span<const SessionBoundaryRow>(*sessions)
                   : std::span<const SessionBoundaryRow>();
      if (auto synced = trading_days_sync::sync_trading_days(db.conn(), rows); !synced) {
        log->warn(
            "trading_days sync failed after data swap（古い表が残る。API は synced=false を返す）: "
            "{}",
            synced.error());
      }
      trading_days_ms = elapsed_ms(sync_started);

      // The temporary handle from current_bars lives until the end of this full expression, which
      // keeps the span valid during the call. The result is stored under a write lock taken only
      // afterwards, so readers are not held up by the query.
      std::optional<VisibleStart> visible =
          compute_visible_start(db.conn(), bars_of(current_bars(state)), warmup_file_path(state));
      {
        std::unique_lock lock(state.visible_start->lock);
        state.visible_start->value = std::move(visible);
      }

      const auto divergence_started = std::chrono::steady_clock::now();
      // The handle needs a name here because the span is used in later statements and does not
      // keep the cache alive.
      const std::shared_ptr<const Bars1mCache> cache = current_bars(state);
      const std::span<const OhlcBar> bars = bars_of(cache);
      trading_days_sync::log_session_divergence(bars, tail ? scan_start : 0);
      divergence_ms = elapsed_ms(divergence_started);
    }
  }
  log->info("swap timing: after_swap={}ms (trading_days={}ms divergence={}ms)", elapsed_ms(started),
            trading_days_ms, divergence_ms);
}

// Without bars there is no visible start. Data that begin after the warm-up boundary leave
// show_all false. Data that reach back to it set show_all unless there are no user bars up to the
// boundary and the warm-up file matches the bars.
std::optional<VisibleStart> compute_visible_start(local_db::Connection& conn,
                                                  std::span<const OhlcBar> bars,
                                                  const std::filesystem::path& warmup_file) {
  if (bars.empty()) return std::nullopt;
  const int64_t first = civil_time::to_unix_seconds(bars.front().datetime);
  bool show_all = false;
  if (first <= kVisibleWarmupBoundary) {
    const auto user_bars = local_db::count_user_bars_in_range(
        conn, std::numeric_limits<int64_t>::min(), kVisibleWarmupBoundary);
    // A failed count is treated like existing user bars: everything is shown rather than hiding
    // bars that may be the user's own.
    if (!user_bars || *user_bars > 0) {
      show_all = true;
    } else {
      show_all = !store::warmup_file::matches_file(warmup_file, bars);
    }
  }
  return VisibleStart::compute(true, first, show_all);
}

std::optional<VisibleStart> visible_start_of(const LocalAppState& state) {
  std::shared_lock lock(state.visible_start->lock);
  return state.visible_start->value;
}

// The fallback is used both when no visible start is known and when the known one is not marked as
// warmup; the range then stays empty.
VisiblePeriodStart visible_period_start(const LocalAppState& state,
                                        std::optional<int64_t> first_bar_ts,
                                        std::optional<std::string> fallback) {
  std::optional<VisibleStart> visible = visible_start_of(state);
  if (visible && visible->warmup) {
    VisiblePeriodStart out;
    out.start = visible->date;
    out.warmup_range =
        zu225_vavivavu::models::visible_range::warmup_trade_range(visible, first_bar_ts);
    return out;
  }
  return VisiblePeriodStart{std::move(fallback), std::nullopt};
}

std::pair<std::shared_ptr<const Bars1mCache>, std::optional<VisibleStart>>
bars_1m_with_visible_start(const LocalAppState& state) {
  // One snapshot instead of two separate reads, so that a full swap in between cannot pair old
  // bars with a new start.
  DataSnapshot snap = read_data_snapshot(state);
  return {std::move(snap.bars_1m), std::move(snap.visible_start)};
}

// Compares path elements as text, without asking the file system: "/data/x/" and "/data/x" count
// as the same folder, while a relative and an absolute spelling of one folder differ. With nothing
// saved there is no difference.
bool saved_dir_differs(std::optional<std::string_view> saved,
                       const std::filesystem::path& current) {
  if (!saved) return false;
  auto components = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p) {
      // A trailing separator shows up as one empty last element.
      if (!part.empty()) out.push_back(part);
    }
    return out;
  };
  return components(std::filesystem::path(*saved)) != components(current);
}

// An empty result covers both a flag already taken and a refusal until restart; the caller cannot
// tell them apart.
std::optional<MarketDataWriteGuard> try_lock_market_data_write(const LocalAppState& state) {
  auto guard = take_write_flag(state);
  if (guard && writes_refused(state)) return std::nullopt;
  return guard;
}

// The unnamed guard parameter makes the caller show that it holds the write flag. The path is
// stored before the refusal is set, so whoever sees the refusal also finds the path.
void refuse_market_data_writes_until_restart(const LocalAppState& state,
                                             const MarketDataWriteGuard& /*held*/,
                                             const std::filesystem::path& moved_to) {
  {
    std::lock_guard lock(state.market_data_moved_to->lock);
    state.market_data_moved_to->value = moved_to;
  }
  state.restart_required->store(true);
}

// The stored path counts only while the refusal stands; otherwise the answer is empty without
// looking at it.
std::optional<std::filesystem::path> market_data_moved_to(const LocalAppState& state,
                                                          const MarketDataWriteGuard& /*held*/) {
  if (!writes_refused(state)) return std::nullopt;
  std::lock_guard lock(state.market_data_moved_to->lock);
  return state.market_data_moved_to->value;
}

// Clears the path first and lifts the refusal last, so no path from the earlier move is left once
// writes are possible again.
void allow_market_data_writes_again(const LocalAppState& state,
                                    const MarketDataWriteGuard& /*held*/) {
  {
    std::lock_guard lock(state.market_data_moved_to->lock);
    state.market_data_moved_to->value = std::nullopt;
  }
  state.restart_required->store(false);
}

}  // namespace kovalin::market_data
