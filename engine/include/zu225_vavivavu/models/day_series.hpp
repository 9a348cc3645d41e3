#pragma once
// Indicator values read once per trading day: the bar-based indicators of a
// chosen timeframe taken at the last bar starting at or before the end of the
// day session, the high, low, range and close of a time window of the day
// session, and the mean session range of the last N trading days; with the
// parameter table of every indicator, its check, and the cost budget that
// refuses requests too heavy to compute.
//
// Bar times are UTC; minutes of the day are Japan time (UTC + 9 h, 9:00 =
// 540). Absent values (no day session, no bar in the window, not enough
// history) are empty optionals, never errors.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zu225_vavivavu/models/day_columns.hpp"
#include "zu225_vavivavu/models/day_features.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/decimal.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"
#include "zu225_vavivavu/platform/result.hpp"

namespace zu225_vavivavu::models::day_series {

using day_columns::DayColumn;
using day_columns::Indicator;
using day_features::DayFeatureRow;
using market_data::OhlcBar;
using platform::civil_time::DateTime;
using platform::decimal::Decimal;
using platform::result::Result;

/// Parameter name to value, ordered by name.
using Params = std::map<std::string, uint32_t>;

/// One row of the parameter table.
struct ParamSpec {
  std::string_view name;
  std::string_view label;  // the Japanese name of range messages
  uint32_t default_value = 0;
  uint32_t min = 0;
  uint32_t max = 0;
  bool time_of_day = false;  // a Japan-time minute of the day
};

/// The indicator's parameters in table order; empty for a code outside the
/// table.
std::span<const ParamSpec> param_specs(Indicator indicator);

/// Whether the indicator is computed over the bars of a timeframe (all but
/// avg_day_range and ir), and so needs one and is read at the day close.
bool needs_timeframe(Indicator indicator);

/// The number of lines the indicator gives.
size_t line_count(Indicator indicator);

/// Nothing when `params` (possibly partial) names only the indicator's own
/// parameters, each within its bounds, and the completed set keeps the
/// indicator's pair rule; else the Japanese message of the first failure.
Result<void> check(Indicator indicator, const Params& params);

/// Every parameter of the indicator, in table order, with its given value or
/// its default; names the indicator does not define are dropped, so an empty
/// map gives all defaults.
Params filled(Indicator indicator, const Params& params);

/// The given value of `name`, else its default (0 for a name the indicator
/// does not define).
uint32_t param(Indicator indicator, const Params& params, std::string_view name);

/// The cost of one row of the indicator's input.
uint64_t weight(Indicator indicator, const Params& params);

/// The read point of a bar-based series.
enum class ReadAt : uint8_t { DayClose };

/// One requested series, ordered by its fields in declaration order.
struct SeriesKey {
  Indicator indicator = Indicator::AvgDayRange;
  Params params;
  std::optional<uint32_t> tf;  // minutes
  std::optional<ReadAt> at;

  friend auto operator<=>(const SeriesKey&, const SeriesKey&) = default;
  friend bool operator==(const SeriesKey&, const SeriesKey&) = default;
};

using Line = std::vector<std::optional<double>>;
/// The lines of one key in the indicator's order, each one entry per day row
/// (or per bar, as compute() gives them).
using Lines = std::vector<Line>;

/// The prepared series of one request. Keys already in it are reused, never
/// computed again; `cost` sums the weights of everything computed into it
/// and saturates.
struct SeriesTable {
  std::map<SeriesKey, Lines> series;
  uint64_t cost = 0;

  /// Absent when the key, the line or the day is not in the table.
  std::optional<double> value(const SeriesKey& key, size_t line, size_t day) const;
};

/// What one preparation reads. The views must outlive the preparation.
struct SeriesInputs {
  /// In time order.
  std::span<const OhlcBar> bars_1m;
  /// "YYYY-MM-DD" of each day row.
  std::span<const std::string> dates;
  /// The UTC end of each day row's day session; absent without one.
  std::span<const std::optional<DateTime>> anchors;
  /// The bars of every timeframe the request needs, in time order; 1 is the
  /// 1-minute bars themselves.
  std::map<uint32_t, std::span<const OhlcBar>> by_timeframe;
};

/// What compute() runs over: the day rows (avg_day_range), the bars of one
/// timeframe with their closes as doubles (the bar-based indicators), or the
/// 1-minute bars with the dates of the day rows (ir).
struct DayRowsSource {
  std::span<const DayFeatureRow> rows;
};
struct BarsSource {
  std::span<const OhlcBar> bars;
  std::span<const double> closes;  // one per bar
};
struct MinuteBarsSource {
  std::span<const OhlcBar> bars_1m;
  std::span<const std::string> dates;
};
using Source = std::variant<DayRowsSource, BarsSource, MinuteBarsSource>;

/// The indicator's lines over the source: per bar for the bar-based
/// indicators, per day row for avg_day_range and ir. A source of another kind
/// than the indicator reads gives lines without entries.
Lines compute(Indicator indicator, const Source& source, const Params& params);

/// The key that serves an indicator column, or nothing for a stored column:
/// the column's indicator, its filled parameters, `tf` and the day-close read
/// point for the bar-based indicators only.
std::optional<SeriesKey> key_for(const DayColumn& column, const Params& params,
                                 std::optional<uint32_t> tf);

/// Computes every key not yet in `table` and adds it, after refusing more
/// than 20 keys (those already in the table count too) and a total cost above
/// 50,000,000, both of which leave the table untouched. `rows`, `dates` and
/// `anchors` are parallel. On a later error the table keeps the keys computed
/// before it and the raised cost; callers discard it.
Result<void> prepare_series_into(const std::set<SeriesKey>& keys,
                                 std::span<const DayFeatureRow> rows, const SeriesInputs& inputs,
                                 SeriesTable& table);

/// prepare_series_into() on an empty table.
Result<SeriesTable> prepare_series(const std::set<SeriesKey>& keys,
                                   std::span<const DayFeatureRow> rows, const SeriesInputs& inputs);

/// Per anchor, the index of the last bar starting at or before it; absent
/// for an absent anchor or when no bar starts that early. `bars` in time
/// order.
std::vector<std::optional<size_t>> anchor_index(std::span<const OhlcBar> bars,
                                                std::span<const std::optional<DateTime>> anchors);

/// Which session's range avg_range() averages.
enum class RangeSession : uint8_t { Day, Night, All };

/// Per row, the mean range of the `period` earlier qualifying rows (a value
/// present; for the night and the whole day also a certain night link);
/// absent for row 0, for a row without its own value, with fewer rows than
/// `period` and unless the mean is above zero.
Line avg_range(std::span<const DayFeatureRow> rows, uint32_t period, RangeSession session);

/// The pb_trend class of a trend score: 0 (>= 0.75), 1 (>= 0.25), 2 (above
/// -0.25), 3 (above -0.75), else 4, a score that is not a number included;
/// absent without a score.
std::optional<double> trend_class(std::optional<double> score);

/// The pb_trend wave line: 0 while the wave score is above zero, 1 below;
/// absent for a zero or absent score and when the bar has neither a last
/// peak nor a last bottom.
std::optional<double> wave_class(std::optional<double> wave, bool has_peak_or_bottom);

/// The decimal as a double, NaN when it has none.
double to_f64(const Decimal& d);

}  // namespace zu225_vavivavu::models::day_series

namespace zu225_vavivavu::platform::json {

template <>
struct Enum<models::day_series::ReadAt> {
  using E = models::day_series::ReadAt;
  static constexpr std::string_view name = "ReadAt";
  static constexpr std::array values = {
      variant(E::DayClose, "day_close"),
  };
};

}  // namespace zu225_vavivavu::platform::json
