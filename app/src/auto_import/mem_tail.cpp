/*
 * Takes one consistent picture of the loaded bars and sessions and derives from it what new bars
 * are judged by. The bars and sessions are held through shared pointers taken under short locks,
 * and all the computing happens after the locks are released. The newest official bar time, cached
 * in the shared state, bounds both the session breaks and the year of bars from which the normal
 * gaps are learned. The result owns its data and keeps no view into the cache.
 */
#include "auto_import/mem_tail.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <limits>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>

#include "auto_import/shared.hpp"
#include "local_db/bar_sources.hpp"
#include "local_state.hpp"
#include "local_state/db.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"

namespace kovalin::auto_import {

namespace ct = zu225_vavivavu::platform::civil_time;
namespace rules = zu225_vavivavu::models::import_rules;
using zu225_vavivavu::models::market_data::OhlcBar;

namespace {

constexpr int64_t kOffset = ct::kJstOffsetSeconds;
/// The learning window: 365 days up to the newest official bar.
constexpr int64_t kLearningSeconds = 31'536'000;
// handle_file compares at a depth of five as well; a deeper comparison there needs more bars kept
// here.
constexpr size_t kTailBars = 5;
constexpr size_t kStepBars = 100'000;

int64_t bar_time(const OhlcBar& bar) {
  return ct::to_unix_seconds(bar.datetime);
}

// Minute of the day in Japan, 0 to 1439. Time 0 becomes 32,400 s with the offset, so minute 540
// (09:00). Times before 1970 leave a negative remainder, which one day added brings back into
// range.
uint32_t minute_of_day(int64_t t) {
  int64_t r = t;
  if (__builtin_add_overflow(t, kOffset, &r)) r = std::numeric_limits<int64_t>::max();
  r %= ct::kSecondsPerDay;
  if (r < 0) r += ct::kSecondsPerDay;
  return static_cast<uint32_t>(r / 60);
}

/// The newest official bar time, from the cache or, when that is empty,
/// from local.db; nothing when there is none.
std::optional<int64_t> newest_official(const local_state::LocalAppState& state) {
  std::atomic<int64_t>& cached = state.auto_import->official_last_ts;
  const int64_t value = cached.load();
  if (value == -1) return std::nullopt;
  if (value != 0) return value;
  std::optional<int64_t> found;
  {
    local_state::DbLock lock(*state.db);
    // A connection an earlier holder left half-used is not asked.
    if (!lock.failed()) {
      if (auto answer = local_db::last_official_ts(lock.conn()); answer) found = *answer;
    }
  }
  cached.store(found.value_or(-1));
  return found;
}

}  // namespace

MemTail read_mem_tail(const local_state::LocalAppState& state) {
  std::shared_ptr<const local_state::Bars1mCache> cache;
  {
    std::shared_lock lock(state.bars_1m->lock);
    cache = state.bars_1m->value;
  }
  std::span<const OhlcBar> bars;
  // The span views the cache, which `cache` keeps alive to the end of the function even if another
  // one is swapped in meanwhile.
  if (cache) bars = cache->bars;

  std::shared_ptr<const local_state::SessionList> sessions;
  {
    std::shared_lock lock(state.sessions->lock);
    sessions = state.sessions->value;
  }
  std::vector<uint32_t> end_minutes;
  std::vector<int64_t> starts;
  std::vector<int64_t> ends;
  if (sessions) {
    end_minutes.reserve(sessions->size());
    starts.reserve(sessions->size());
    ends.reserve(sessions->size());
    for (const auto& row : *sessions) {
      ends.push_back(ct::to_unix_seconds(row.end_datetime));
      starts.push_back(ct::to_unix_seconds(row.start_datetime));
      end_minutes.push_back(minute_of_day(ends.back()));
    }
  }

  const std::optional<int64_t> official = newest_official(state);

  std::vector<std::pair<int64_t, int64_t>> break_pairs;
  // Each break runs from the end of one session to the start of the next, so three sessions give
  // two breaks. Sessions starting after the newest official bar are left out; without an official
  // bar all count.
  for (size_t i = 1; i < starts.size(); ++i) {
    if (official && starts[i] > *official) continue;
    break_pairs.emplace_back(ends[i - 1], starts[i]);
  }

  std::vector<int64_t> learning;
  if (official) {
    const int64_t o = *official;
    // Keeps the subtraction from overflowing for a time close to the smallest value.
    const int64_t from = o < std::numeric_limits<int64_t>::min() + kLearningSeconds
                             ? std::numeric_limits<int64_t>::min()
                             : o - kLearningSeconds;
    // Both searches need the bars in ascending time order. The window includes its two ends.
    const auto first = std::partition_point(bars.begin(), bars.end(),
                                            [&](const OhlcBar& b) { return bar_time(b) < from; });
    const auto last =
        std::partition_point(first, bars.end(), [&](const OhlcBar& b) { return bar_time(b) <= o; });
    learning.reserve(static_cast<size_t>(last - first));
    for (auto it = first; it != last; ++it) learning.push_back(bar_time(*it));
  }

  MemTail out;
  // The breaks have to be in place first: the shape is moved into learn_gaps, which returns it
  // with the gaps added.
  out.shape.breaks = rules::session_breaks_from_history(break_pairs, kOffset, 2);
  out.shape = rules::NormalShape::learn_gaps(std::move(out.shape), learning, kOffset, 2);
  const size_t keep = std::min(bars.size(), kTailBars);
  out.tail.assign(bars.end() - static_cast<std::ptrdiff_t>(keep), bars.end());
  if (!bars.empty()) out.last_ts = bar_time(bars.back());
  out.close_minutes = rules::close_minutes_from_session_ends(end_minutes, 3);
  // last() must not be asked for more bars than there are, hence the minimum.
  out.step_sen = rules::price_step_sen(bars.last(std::min(bars.size(), kStepBars)));
  return out;
}

}  // namespace kovalin::auto_import
