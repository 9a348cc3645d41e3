#pragma once
// What every day-analysis handler starts from: one consistent snapshot of
// the loaded market data with its per-trading-day feature table, checked to
// be usable; the reading of an optional "YYYY-MM-DD" date range; and the bar
// series a day query reads, gathered from the snapshot's caches and
// aggregated only where no cache holds the timeframe.
//
// Only reads shared data; no database, no file. Runs on the worker thread of
// the calling handler.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "day_features_cache.hpp"
#include "local_state.hpp"
#include "server/data_guards.hpp"
#include "server/error_response.hpp"
#include "zu225_vavivavu/models/day_features.hpp"
#include "zu225_vavivavu/models/day_series.hpp"

namespace kovalin::server {

namespace json = zu225_vavivavu::platform::json;
using zu225_vavivavu::models::day_features::DayFeatureRow;
using zu225_vavivavu::models::day_series::SeriesKey;
using zu225_vavivavu::models::day_series::SeriesTable;
using zu225_vavivavu::platform::civil_time::DateTime;

/// The prepared day-feature table with the snapshot it was built from. The
/// shared parts are read-only and stay valid after later swaps.
struct DayFeaturesReady {
  /// The snapshot's data generation, answered as "data_generation".
  std::string generation;
  std::optional<VisibleStart> visible_start;
  /// One record per day of the trading-day calendar, in date order.
  day_features_cache::FeatureList features;
  std::shared_ptr<const Bars1mCache> bars;
  std::shared_ptr<const TfMap> tf_caches;
  /// The market-data sequence value of the snapshot.
  uint64_t seq = 0;
  /// True when this call derived the table.
  bool rebuilt = false;

  /// The visible start's date when its cut is in force; days before it are
  /// hidden from the user (compare "YYYY-MM-DD" texts).
  std::optional<std::string> floor() const;
};

/// The ready table, or the 503 to answer unchanged: the data guard's
/// refusal, "sessions_unavailable" (no usable day session), "bars_unavailable"
/// (no 1-minute bar) or "bars_sessions_mismatch" (trading days, none with a
/// day-session bar), checked in that order.
std::expected<DayFeaturesReady, ErrorResponse> prepare_day_features(const LocalAppState& state);

/// A session row of type "day" whose start is not after its end.
bool is_usable_day_session(const SessionBoundaryRow& row);

/// "%Y-%m-%d" with one- or two-digit month and day, written back
/// zero-padded; nothing when the text does not read or names no date.
std::optional<std::string> normalize_ymd(std::string_view text);

/// Inclusive bounds, each a normalised date text or absent.
struct DayRange {
  std::optional<std::string> from;
  std::optional<std::string> to;
};

/// Absent bounds stay absent; a given one must be a date (an empty text is
/// refused), and `from` may not be after `to`. The error is the Japanese
/// message to answer as {"error": message}.
std::expected<DayRange, std::string> parse_day_range(const std::optional<std::string>& from,
                                                     const std::optional<std::string>& to);

/// Bars aggregated during one request, by timeframe; the caller keeps it
/// alive as long as a series table built from it.
using AggregatedSeries = std::vector<std::pair<uint32_t, std::vector<OhlcBar>>>;

/// The bars of every needed timeframe: 1 is `bars_1m` itself, a cached
/// timeframe its cache's series (no copy), any other one taken from
/// `aggregated` or, when not there yet, aggregated from the 1-minute bars and
/// appended to it (so one list may serve several calls).
std::map<uint32_t, std::span<const OhlcBar>> series_sources(std::span<const OhlcBar> bars_1m,
                                                            const TfMap& tf_caches,
                                                            const std::set<uint32_t>& needed,
                                                            AggregatedSeries& aggregated);

/// What a series table is built from: the snapshot's 1-minute bars and
/// caches, the trading-day rows (table order) with their anchors, the
/// timeframes to gather and the series wanted. Views only: every part must
/// outlive the call.
struct DaySeriesRequest {
  std::span<const OhlcBar> bars_1m;
  const TfMap& tf_caches;
  std::span<const DayFeatureRow> rows;
  std::span<const std::optional<DateTime>> anchors;
  const std::set<uint32_t>& needed;
  const std::set<SeriesKey>& keys;
};

/// Fills `table` with the request's keys over its rows; the preparation's
/// refusal as a 400 {"error": message}. Bars aggregated on the way are kept
/// in `aggregated`.
std::optional<ErrorResponse> build_series(const DaySeriesRequest& request,
                                          AggregatedSeries& aggregated, SeriesTable& table);

/// {"error": message} with the status of `kind`.
ErrorResponse error_of(ErrorKind kind, std::string_view message);

}  // namespace kovalin::server
