#pragma once
// The per-trading-day feature table of the whole 1-minute history, derived
// once per change of its inputs and shared by every day-analysis request.
// The one cached table is keyed by a SHA-256 digest of everything it depends
// on and stamped with the market-data generation it was built from, so that
// a slow build over older data never replaces the table of newer data.
//
// Log target: "kovalin::day_features_cache".

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zu225_vavivavu/models/day_features.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/trading_days.hpp"

namespace kovalin::day_features_cache {

using zu225_vavivavu::models::day_features::DayFeatures;
using zu225_vavivavu::models::market_calendar::UsHolidays;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::market_data::SessionBoundaryRow;
using zu225_vavivavu::models::trading_days::TradingDay;
using zu225_vavivavu::models::trading_days::TradingDayCalendar;
using zu225_vavivavu::platform::civil_time::Date;

/// Raised whenever the features change meaning, so that no table of an
/// older program is taken for current.
inline constexpr int kFeatureLayoutVersion = 13;

/// Shared by reference count and never changed: a caller keeps its table
/// after the cell has moved on to a newer one.
using FeatureList = std::shared_ptr<const std::vector<DayFeatures>>;

struct DayFeaturesSnapshot {
  /// 64 lower-case hexadecimal characters.
  std::string key;
  FeatureList features;
  uint64_t generation = 0;
};

/// The one cached table of the process. Touch only through ensure().
struct CacheCell {
  std::shared_mutex mutex;
  /// Guarded by `mutex`.
  std::optional<DayFeaturesSnapshot> snapshot;
  /// Guarded by `mutex`. Set when a build left by an exception: from then on
  /// nothing is served from or stored in the cell.
  bool broken = false;
};

using Cell = std::shared_ptr<CacheCell>;

/// Derives the features of `rows` from `bars` with the exchange's
/// holiday-trading dates. ensure() calls it only while it holds the cell's
/// write lock.
using FeatureBuilder = std::function<std::vector<DayFeatures>(
    std::span<const OhlcBar> bars, std::span<const TradingDay> rows,
    const std::set<Date>& holiday_trading)>;

/// An empty cell.
Cell new_cell();

/// SHA-256 (lower-case hex) of the layout version, `data_generation`, both
/// calendars' digests and the sorted session lines.
std::string digest_key(std::string_view data_generation, const TradingDayCalendar& calendar,
                       const UsHolidays& us_holidays, std::span<const SessionBoundaryRow> sessions);

/// The feature table of `bars` and `sessions`, with true when this call
/// built it and false when it came from the cell. A table built for a
/// generation older than the stored one is returned but not stored.
/// `bars` in time order; `cell` must not be null. Many threads may call it
/// at once: hits run in parallel, builds one at a time. Reports no error; an
/// exception thrown by a build (only an allocation failure, short of an
/// injected builder) leaves the cell broken and goes on to the caller.
std::pair<FeatureList, bool> ensure(const Cell& cell, uint64_t generation,
                                    std::string_view data_generation, std::span<const OhlcBar> bars,
                                    std::span<const SessionBoundaryRow> sessions);
/// The same with the features derived by `builder`.
std::pair<FeatureList, bool> ensure(const Cell& cell, uint64_t generation,
                                    std::string_view data_generation, std::span<const OhlcBar> bars,
                                    std::span<const SessionBoundaryRow> sessions,
                                    const FeatureBuilder& builder);

}  // namespace kovalin::day_features_cache
