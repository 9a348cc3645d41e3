#pragma once
// The constant catalogue of the day columns: every value the day analysis can
// show, search or tag by, with its kind, what it measures, whether a day
// condition may use it, its enum words, its dependence on the night session
// tied to the day, the day series that computes it when the day row does not
// store it, its Japanese label and help texts; and the readers of a stored
// column's value out of a day row.
//
// The stored columns carry the keys of DayFeatureRow; the others are served
// by the day series. Nothing here allocates except enum_of() and as_snake(),
// which build their result text; every function is pure and the table never
// changes, so any thread may call them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zu225_vavivavu/models/day_features.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace zu225_vavivavu::models::day_columns {

using day_features::Candle;
using day_features::DayFeatureRow;
using day_features::HighLowOrder;
using day_features::NightVsDay;
using day_features::PrevRangeRel;

/// Number and minutes are the numeric kinds; minutes are whole minutes.
enum class ColumnKind : uint8_t { Number, Minutes, Enum, Bool, Text };

/// What a numeric value measures; None for enum, bool and text columns.
enum class Dimension : uint8_t { PriceLevel, PriceDiff, Ratio, Count, None };

/// Why a column can be unreliable on a day.
enum class QualityFlag : uint8_t { NightLinkUncertain };

/// A standing remark shown with a column.
enum class Note : uint8_t { NightOpenMoved, DayCloseMoved, MinutesCrossBreak, WindowEndInclusive };

/// The heading a column is listed under.
enum class ColumnGroup : uint8_t {
  Price,
  Range,
  Position,
  HighLow,
  Gap,
  Volume,
  NightAndDay,
  VsPrevious,
  Calendar,
  Trend,
  Oscillator,
  Level,
  DataQuality,
  Heading,
};

/// The day series that computes a column; the code is also the first
/// comparison field of a series key, so the order is fixed.
enum class Indicator : uint8_t {
  AvgDayRange,
  Sma,
  Ema,
  Rsi,
  Rci,
  Macd,
  Stc,
  Ir,
  HlBand,
  PbTrend,
};
inline constexpr size_t kIndicatorCount = 10;

/// One catalogue entry; every text and list is a constant of the program.
struct DayColumn {
  std::string_view key;  // a stored column's DayFeatureRow key
  std::string_view label;
  ColumnKind kind = ColumnKind::Number;
  Dimension dimension = Dimension::None;
  /// The allowed words of an enum column, in display order ("true", "false"
  /// for the two back-to-close bool columns); empty otherwise.
  std::span<const std::string_view> values;
  ColumnGroup group = ColumnGroup::Heading;
  /// Absent for a stored column.
  std::optional<Indicator> indicator;
  /// The line of the indicator's output the column reads; 0 when stored.
  uint8_t line = 0;
  bool usable = false;
  std::span<const QualityFlag> dirty_when;
  std::span<const Note> notes;
};

inline constexpr size_t kColumnCount = 112;

/// All columns in table order, the order in which they are listed.
std::span<const DayColumn> columns();

/// The column whose key equals `key` byte for byte, or null.
const DayColumn* column(std::string_view key);

/// True only for an enum column that lists `value` among its words.
bool enum_value_allowed(const DayColumn& column, std::string_view value);

/// True without a unit; else whether the column's dimension accepts it:
/// "yen" for a price level; "yen", "pct" and "avg_range" for a price
/// difference; nothing for the others.
bool unit_allowed(const DayColumn& column, std::optional<std::string_view> unit);

/// The column depends on the night session and the row's night link is
/// uncertain.
bool dirty(const DayFeatureRow& row, const DayColumn& column);

/// A stored number or minutes column's value on the row; absent for any
/// other key, when the row holds none and when it is not finite.
std::optional<double> number_of(const DayFeatureRow& row, std::string_view key);

/// The reader of a stored number or minutes column, found once for reading
/// many rows: number_reader(key)(row) equals number_of(row, key). Null for
/// any other key.
using NumberReader = std::optional<double> (*)(const DayFeatureRow&);
NumberReader number_reader(std::string_view key);

/// One of the eleven bool columns on the row; absent for any other key or
/// when the row holds none.
std::optional<bool> bool_of(const DayFeatureRow& row, std::string_view key);

/// The word of a stored enum column on the row; absent for any other key
/// (the indicator enums pb_trend and pb_wave included) or when the row
/// holds none. The row's status, weekday and sq_kind texts come unchanged.
std::optional<std::string> enum_of(const DayFeatureRow& row, std::string_view key);

/// The value's JSON word.
std::optional<std::string> as_snake(NightVsDay value);
std::optional<std::string> as_snake(Candle value);
std::optional<std::string> as_snake(PrevRangeRel value);
std::optional<std::string> as_snake(HighLowOrder value);

/// The Japanese label of a column's enum word; empty for a pair without one.
std::string_view enum_value_label(std::string_view key, std::string_view value);

/// The name of an indicator as messages show it ("sma", "pb_trend").
std::string_view indicator_name(Indicator indicator);

/// The Japanese heading of a group.
std::string_view group_text(ColumnGroup group);

/// The Japanese text shown with a note.
std::string_view note_text(Note note);

/// The Japanese text shown for a quality flag.
std::string_view flag_text(QualityFlag flag);

/// The long help text of the column with exactly this key (bytes, case
/// matters); empty for a key without one, keys outside the catalogue
/// included.
std::string_view description(std::string_view key);

/// The one-line explanation of the simple column picker, or empty.
std::string_view pick_line(std::string_view key);

/// The picker's tags of the column, in display order; empty for a key
/// without any.
std::span<const std::string_view> pick_tags(std::string_view key);

}  // namespace zu225_vavivavu::models::day_columns

namespace zu225_vavivavu::platform::json {

template <>
struct Enum<models::day_columns::ColumnKind> {
  using E = models::day_columns::ColumnKind;
  static constexpr std::string_view name = "ColumnKind";
  static constexpr std::array values = {
      variant(E::Number, "number"), variant(E::Minutes, "minutes"), variant(E::Enum, "enum"),
      variant(E::Bool, "bool"),     variant(E::Text, "text"),
  };
};

template <>
struct Enum<models::day_columns::Dimension> {
  using E = models::day_columns::Dimension;
  static constexpr std::string_view name = "Dimension";
  static constexpr std::array values = {
      variant(E::PriceLevel, "price_level"),
      variant(E::PriceDiff, "price_diff"),
      variant(E::Ratio, "ratio"),
      variant(E::Count, "count"),
      variant(E::None, "none"),
  };
};

template <>
struct Enum<models::day_columns::QualityFlag> {
  using E = models::day_columns::QualityFlag;
  static constexpr std::string_view name = "QualityFlag";
  static constexpr std::array values = {
      variant(E::NightLinkUncertain, "night_link_uncertain"),
  };
};

template <>
struct Enum<models::day_columns::Note> {
  using E = models::day_columns::Note;
  static constexpr std::string_view name = "Note";
  static constexpr std::array values = {
      variant(E::NightOpenMoved, "night_open_moved"),
      variant(E::DayCloseMoved, "day_close_moved"),
      variant(E::MinutesCrossBreak, "minutes_cross_break"),
      variant(E::WindowEndInclusive, "window_end_inclusive"),
  };
};

}  // namespace zu225_vavivavu::platform::json
