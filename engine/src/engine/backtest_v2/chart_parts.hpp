#pragma once
// What the chart-line, higher-timeframe-line and background-band builders
// share: the parameters they name lines by, the background palette and the
// sell side of a PB-trend condition.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/models/indicator_condition.hpp"

namespace zu225_vavivavu::engine::backtest_v2::chart_parts {

using indicators::IndicatorSeries;

inline constexpr std::string_view kPbTrend = "pb_trend";

/// Buy and sell colours of the PB-trend backgrounds, one row per condition
/// in turn.
struct BgColours {
  std::string_view buy;
  std::string_view sell;
};
inline constexpr std::array<BgColours, 4> kBgPalette = {{
    {"rgba(59,130,246,0.10)", "rgba(239,68,68,0.10)"},
    {"rgba(14,165,233,0.10)", "rgba(244,63,94,0.10)"},
    {"rgba(99,102,241,0.10)", "rgba(249,115,22,0.10)"},
    {"rgba(37,99,235,0.08)", "rgba(220,38,38,0.08)"},
}};

/// A `params` member that is a non-negative whole JSON number.
std::optional<uint64_t> whole_param(const IndicatorCondition& condition, std::string_view key);

/// A `params` member that is a JSON text, else `fallback`.
std::string text_param(const IndicatorCondition& condition, std::string_view key,
                       std::string_view fallback);

/// `period1`, else 25: the number the line names show.
uint64_t shown_period1(const IndicatorCondition& condition);

/// `period2` when it is given and not 0.
std::optional<uint64_t> period2_in_force(const IndicatorCondition& condition);

/// "price" for the kinds drawn over the candles, "oscillator" for the rest.
std::string pane_of(std::string_view kind);

/// ASCII upper case.
std::string upper(std::string_view text);

/// "{date} 99:99", after every label of that date and before the next.
std::optional<std::string> end_bound_of(std::optional<std::string_view> end_date);

/// The minute numbers of `labels`, parsed once for every line of a call.
std::vector<int64_t> minutes_of(std::span<const std::string> labels);

/// An empty point list with room for `capacity` points. A list of a long
/// chart is a fresh block written once front to back, so it is backed by
/// huge pages where the kernel has them.
std::vector<IndicatorPoint> point_list(size_t capacity);

/// Whether a line's element holds a value, and the value: an element of the
/// record is an optional, one of the columns a number that is absent only as
/// kAbsent.
inline bool present(const std::optional<double>& e) { return e.has_value(); }
inline bool present(double e) { return !models::indicators::is_absent(e); }
inline double value_of(const std::optional<double>& e) { return *e; }
inline double value_of(double e) { return e; }

/// The line type of a condition's lines: IndicatorSeries of the record,
/// IndicatorColumn of the columns.
template <class Lines>
using LineOf = std::remove_cvref_t<decltype(std::declval<const Lines&>().values)>;

/// One line of a condition before its points are made.
template <class Line>
struct LineSpec {
  /// The part of the id after "|".
  std::string_view line;
  std::string name;
  std::string_view colour;
  std::string_view line_type;
  /// Never null; points into the condition's lines.
  const Line* series = nullptr;
};

/// The lines of a condition drawn from its series, in drawing order. Names
/// begin with `prefix`. With `odd`, moving averages take their second pair
/// of colours; with `any_kind`, a kind without lines of its own (PB trend
/// included) gets a "line1" of its first series, else none. Empty for
/// "pb_trend" without `any_kind`. Made for ComputedIndicator and
/// IndicatorColumns.
template <class Lines>
std::vector<LineSpec<LineOf<Lines>>> series_lines(const IndicatorCondition& condition,
                                                  const Lines& computed, std::string_view prefix,
                                                  bool odd, bool any_kind);

/// lower_bound() over ascending times, started from where the previous
/// query ended: queries in ascending order cost O(1) amortised, any other
/// query falls back to a binary search.
class TimeCursor {
 public:
  explicit TimeCursor(std::span<const int64_t> times) : times_(times) {}
  /// The number of times below `at`.
  size_t count_before(int64_t at) {
    if (pos_ > 0 && times_[pos_ - 1] >= at) {
      pos_ = static_cast<size_t>(
          std::lower_bound(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(pos_), at) -
          times_.begin());
      return pos_;
    }
    // Short steps first; a long gap is crossed by a binary search.
    for (int step = 0; step < 8; ++step) {
      if (pos_ == times_.size() || times_[pos_] >= at) return pos_;
      ++pos_;
    }
    pos_ = static_cast<size_t>(
        std::lower_bound(times_.begin() + static_cast<std::ptrdiff_t>(pos_), times_.end(), at) -
        times_.begin());
    return pos_;
  }

 private:
  std::span<const int64_t> times_;
  size_t pos_ = 0;
};

/// The word and threshold one side of a PB-trend condition is judged with,
/// and the side compiled with that threshold.
struct PbSide {
  std::string_view word;
  std::optional<double> threshold;
  models::indicator_condition::ConditionSide side;
};

/// `condition` with `threshold`; views the condition.
PbSide buy_side(const IndicatorCondition& condition);

/// `sell_condition` with `threshold2`, else `threshold`; else, when direction
/// aware, the mirrored word with `threshold2`, else `threshold` negated;
/// else none. Views the condition or static text.
std::optional<PbSide> sell_side(const IndicatorCondition& condition);

}  // namespace zu225_vavivavu::engine::backtest_v2::chart_parts
