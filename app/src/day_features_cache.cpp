/*
 * Serves the feature table from the shared cell while the digest of its inputs still matches, and
 * otherwise derives a new one. ensure() hashes the inputs before taking a lock, looks under the
 * shared lock and, on a miss, looks again under the exclusive lock, which it holds through the
 * whole build. The build turns the session rows into trading days first and hands these, with the
 * bars, to the builder.
 */
#include "day_features_cache.hpp"

#include <chrono>
#include <mutex>

#include "app_logging.hpp"
#include "platform/sha256.hpp"
#include "trading_days_sync.hpp"

namespace kovalin::day_features_cache {

namespace {

namespace td = zu225_vavivavu::models::trading_days;
namespace df = zu225_vavivavu::models::day_features;

std::shared_ptr<spdlog::logger> logger() {
  return app_logging::logger("kovalin::day_features_cache");
}

std::vector<DayFeatures> derive(std::span<const OhlcBar> bars, std::span<const TradingDay> rows,
                                const std::set<Date>& holiday_trading) {
  return df::derive_day_features(bars, rows, holiday_trading);
}

// `days` owns the rows that the builder receives as a span, so a builder must not keep that span
// past its call.
FeatureList build(const FeatureBuilder& builder, std::span<const OhlcBar> bars,
                  std::span<const SessionBoundaryRow> sessions,
                  const TradingDayCalendar& calendar) {
  const td::TradingDaysOutcome days = td::derive_trading_days(sessions, calendar);
  return std::make_shared<const std::vector<DayFeatures>>(
      builder(bars, days.rows, calendar.holiday_on));
}

}  // namespace

Cell new_cell() {
  return std::make_shared<CacheCell>();
}

// The bars themselves are not hashed: `data_generation` alone stands for them and must change
// whenever they do, or an old table would match.
std::string digest_key(std::string_view data_generation, const TradingDayCalendar& calendar,
                       const UsHolidays& us_holidays,
                       std::span<const SessionBoundaryRow> sessions) {
  platform::sha256::Hasher hasher;
  // The line breaks keep neighbouring parts apart: without them layout 1 with generation "3x" and
  // layout 13 with "x" would both begin "f13x".
  hasher.update("f" + std::to_string(kFeatureLayoutVersion) + "\n");
  hasher.update(data_generation);
  hasher.update("\n");
  hasher.update(calendar.digest());
  hasher.update("\n");
  hasher.update(us_holidays.digest());
  hasher.update("\n");
  hasher.update(trading_days_sync::session_stream(sessions));
  return hasher.hex_digest();
}

std::pair<FeatureList, bool> ensure(const Cell& cell, uint64_t generation,
                                    std::string_view data_generation, std::span<const OhlcBar> bars,
                                    std::span<const SessionBoundaryRow> sessions) {
  return ensure(cell, generation, data_generation, bars, sessions, derive);
}

std::pair<FeatureList, bool> ensure(const Cell& cell, uint64_t generation,
                                    std::string_view data_generation, std::span<const OhlcBar> bars,
                                    std::span<const SessionBoundaryRow> sessions,
                                    const FeatureBuilder& builder) {
  const TradingDayCalendar calendar = trading_days_sync::calendar();
  const std::string key = digest_key(data_generation, calendar, UsHolidays{}, sessions);

  {
    std::shared_lock read(cell->mutex);
    if (!cell->broken && cell->snapshot && cell->snapshot->key == key) {
      return {cell->snapshot->features, false};
    }
  }

  // The shared lock has to be gone by here: std::shared_mutex cannot be upgraded, and a thread
  // asking for the exclusive lock while holding the shared one would deadlock.
  std::unique_lock write(cell->mutex);
  if (cell->broken) return {build(builder, bars, sessions, calendar), true};
  // Another caller may have built this very table while we waited.
  if (cell->snapshot && cell->snapshot->key == key) return {cell->snapshot->features, false};

  try {
    const auto started = std::chrono::steady_clock::now();
    FeatureList features = build(builder, bars, sessions, calendar);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    const auto log = logger();
    log->info("day_features: {} 行を作成 ({} ms, sessions={}, gen={})", features->size(),
              elapsed.count(), sessions.size(), generation);
    // An equal generation replaces the stored table too, since the calendar or the sessions may
    // have changed the key. With 7 stored, a build for 7 or 8 is kept and one for 6 only returned.
    if (!cell->snapshot || generation >= cell->snapshot->generation) {
      cell->snapshot = DayFeaturesSnapshot{key, features, generation};
    } else {
      log->debug("day_features: もっと新しい表が入っているので書かない (mine={}, stored={})",
                 generation, cell->snapshot->generation);
    }
    return {std::move(features), true};
  } catch (...) {
    // The stored snapshot is untouched, but a cell whose build failed is not
    // trusted again: every later call derives its own table.
    cell->broken = true;
    throw;
  }
}

}  // namespace kovalin::day_features_cache
