/*
 * Builds the JSON catalogue of day columns from constant tables here and from the model's column,
 * series and condition tables. One function turns a single column into an object, and the answer
 * function gathers those objects with the common conditions, bundles, headings and per-session
 * items. Small helpers build the nested objects and arrays. No request or application state is
 * read, so no lock or call order is involved.
 */
#include "server/day_columns.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "day_features_cache.hpp"
#include "zu225_vavivavu/models/day_common.hpp"
#include "zu225_vavivavu/models/day_query.hpp"
#include "zu225_vavivavu/models/day_series.hpp"

namespace kovalin::server {

namespace day_columns = zu225_vavivavu::models::day_columns;
namespace day_common = zu225_vavivavu::models::day_common;
namespace day_query = zu225_vavivavu::models::day_query;
namespace day_series = zu225_vavivavu::models::day_series;
using day_columns::Dimension;
using day_columns::Indicator;

namespace {

// One quantity with the catalogue key of its column in each session. The day and night keys are
// filled in for every entry; only the whole-day key may be empty.
struct Item {
  std::string_view label;
  std::string_view day;
  std::string_view night;
  std::string_view all;  // empty: the session has no column
};

// The answer lists the items in this order. The size is explicit: a removed row without a lowered
// count would leave an item with empty texts at the end, and an extra row would not compile.
constexpr std::array<Item, 21> kItems = {{
    {"寄り", "day_open", "night_open", ""},
    {"高値", "day_high", "night_high", "all_high"},
    {"安値", "day_low", "night_low", "all_low"},
    {"引け", "day_close", "night_close", ""},
    {"値幅", "day_range", "night_range", "all_range"},
    {"実体", "body", "night_body", "all_body"},
    {"ローソク足", "day_candle", "night_candle", "all_candle"},
    {"高安の順", "hl_order", "night_hl_order", "all_hl_order"},
    {"寄りから高値", "open_to_high", "night_open_to_high", "all_open_to_high"},
    {"寄りから安値", "open_to_low", "night_open_to_low", "all_open_to_low"},
    {"寄りの位置", "open_pos", "night_open_pos", "all_open_pos"},
    {"引けの位置", "close_pos", "night_close_pos", "all_close_pos"},
    {"実体と値幅の割合", "efficiency", "night_efficiency", "all_efficiency"},
    {"高値までの分", "t_day_high", "t_night_high", "all_t_high"},
    {"安値までの分", "t_day_low", "t_night_low", "all_t_low"},
    {"高安の間の分", "hl_minutes", "night_hl_minutes", "all_hl_minutes"},
    {"寄りギャップ", "gap_day", "gap_night", ""},
    {"前のセッションの終値まで戻った", "day_back_to_night_close", "night_back_to_day_close", ""},
    {"前のセッションの終値まで戻るまでの分", "day_back_to_night_close_min",
     "night_back_to_day_close_min", ""},
    {"出来高", "vol_day", "vol_night", "vol_all"},
    {"出来高の 20 日平均比", "vol_rel_20", "night_vol_rel_20", "all_vol_rel_20"},
}};

// A heading for common conditions. The table below has to follow the order of the CommonBundle
// enum, because day_columns_answer uses the enum value as the index; a row moved on its own would
// attach conditions to the wrong key.
struct Bundle {
  std::string_view key;
  std::string_view label;
};

// Indexed by day_common::CommonBundle.
constexpr std::array<Bundle, 10> kBundles = {{
    {"gap", "ギャップ"},
    {"day_shape", "日中の形"},
    {"range", "値幅"},
    {"night_and_day", "ナイトと日中"},
    {"prev_day", "前の取引日"},
    {"trend", "トレンド"},
    {"oscillator", "オシレーター"},
    {"position", "位置"},
    {"volume", "出来高"},
    {"after_open", "寄り後"},
}};

// Parallel to kUnitLabels and read as a prefix by units(), so the order matters: yen has to stay
// first for columns that offer one unit only.
constexpr std::array<std::string_view, 3> kUnitWords = {"yen", "pct", "avg_range"};
constexpr std::array<std::string_view, 3> kUnitLabels = {"円", "%", "20 日平均値幅倍"};

// Elements of an initializer list are const, so each value is copied into the object even when the
// caller moved it into the list. Keys are copied too, so the views need to live only for the call.
json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object o;
  for (const auto& [k, v] : members) o.emplace(std::string(k), v);
  return json::Value(std::move(o));
}

// The first `count` units as label and word pairs: 0 gives an empty array, 1 gives yen alone, 3
// gives all. The count is not checked and must not exceed the size of the two tables.
json::Value units(size_t count) {
  json::Array out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back(object_of({{"label", json::Value(kUnitLabels[i])},
                             {"unit", json::Value(kUnitWords[i])}}));
  }
  return json::Value(std::move(out));
}

// Gives an enum the same word its JSON codec uses, so the catalogue and the records agree on
// spelling. The enum needs a codec mapping.
template <class E>
std::string_view word_of(E value) {
  return json::enum_text(value);
}

// Rules that tie two parameters together, which the min and max of a single one cannot express.
// For Macd a fast of 12 with a slow of 12 breaks the rule, as equality is not allowed; for Ir an
// equal start and end pass. An absent indicator compares unequal to both, so stored columns get an
// empty array.
json::Value param_rules(const std::optional<Indicator>& indicator) {
  json::Array out;
  if (indicator == Indicator::Macd) {
    out.push_back(object_of({{"allow_equal", json::Value(false)},
                             {"greater", json::Value("slow")},
                             {"less", json::Value("fast")},
                             {"message", json::Value("短期は長期より小さくしてください")}}));
  } else if (indicator == Indicator::Ir) {
    out.push_back(object_of({{"allow_equal", json::Value(true)},
                             {"greater", json::Value("end")},
                             {"less", json::Value("start")},
                             {"message", json::Value("開始は終了より後にしないでください")}}));
  }
  return json::Value(std::move(out));
}

// The adjustable parameters of an indicator, in the order of its specs; a column without an
// indicator gets an empty array, not null. A time of day is marked as minutes so that it can be
// told from a plain count. The names are those the rules above refer to.
json::Value params(const std::optional<Indicator>& indicator) {
  json::Array out;
  if (!indicator) return json::Value(std::move(out));
  for (const auto& p : day_series::param_specs(*indicator)) {
    out.push_back(object_of({{"default", json::Value(uint64_t{p.default_value})},
                             {"kind", json::Value(p.time_of_day ? "minutes" : "count")},
                             {"label", json::Value(p.label)},
                             {"max", json::Value(uint64_t{p.max})},
                             {"min", json::Value(uint64_t{p.min})},
                             {"name", json::Value(p.name)}}));
  }
  return json::Value(std::move(out));
}

// One session's entry of an item: the session word, its display label and the key of the column to
// use.
json::Value subject(std::string_view subject, std::string_view label, std::string_view column) {
  return object_of({{"column", json::Value(column)},
                    {"label", json::Value(label)},
                    {"subject", json::Value(subject)}});
}

}  // namespace

// Collects the lists first and then moves them into the object, so none may be used after its
// emplace. Columns with an indicator differ from stored ones in source, params, timeframes and
// sometimes param_rules.
json::Value day_column_object(const day_columns::DayColumn& c) {
  json::Array values;
  for (const std::string_view v : c.values) {
    values.push_back(object_of({{"label", json::Value(day_columns::enum_value_label(c.key, v))},
                                {"value", json::Value(v)}}));
  }
  json::Array tags;
  for (const std::string_view t : day_columns::pick_tags(c.key)) tags.emplace_back(t);
  json::Array dirty;
  // Caveats and notes carry both a word and a text: the word is the codec's stable spelling, the
  // label is what can be displayed.
  for (const auto flag : c.dirty_when) {
    dirty.push_back(object_of({{"flag", json::Value(word_of(flag))},
                               {"label", json::Value(day_columns::flag_text(flag))}}));
  }
  json::Array notes;
  for (const auto note : c.notes) {
    notes.push_back(object_of({{"label", json::Value(day_columns::note_text(note))},
                               {"note", json::Value(word_of(note))}}));
  }
  // The test for an indicator comes first because stored columns have none to dereference.
  const bool has_timeframes = c.indicator && day_series::needs_timeframe(*c.indicator);
  json::Array timeframes;
  if (has_timeframes) {
    for (const uint32_t tf : day_query::kTimeframes) timeframes.emplace_back(uint64_t{tf});
  }
  // The units of the column's own value and those of a difference are separate. A PriceLevel
  // column gets 1 and 3, so yen alone for the level but all three for a difference; a PriceDiff
  // column gets 3 and 3; any other dimension gets two empty arrays.
  const size_t unit_count = c.dimension == Dimension::PriceLevel  ? 1
                            : c.dimension == Dimension::PriceDiff ? 3
                                                                  : 0;
  const size_t diff_count =
      c.dimension == Dimension::PriceLevel || c.dimension == Dimension::PriceDiff ? 3 : 0;

  json::Object o;
  // Null exactly when the timeframes array was left unfilled above, so the two members agree on
  // whether a timeframe applies.
  o.emplace("default_timeframe", has_timeframes
                                     ? json::Value(uint64_t{day_query::kDefaultTimeframe})
                                     : json::Value());
  o.emplace("description", json::Value(day_columns::description(c.key)));
  o.emplace("diff_units", units(diff_count));
  o.emplace("dimension", json::Value(word_of(c.dimension)));
  o.emplace("dirty_when", json::Value(std::move(dirty)));
  o.emplace("group", json::Value(day_columns::group_text(c.group)));
  o.emplace("kind", json::Value(word_of(c.kind)));
  o.emplace("label", json::Value(c.label));
  o.emplace("name", json::Value(c.key));
  o.emplace("notes", json::Value(std::move(notes)));
  o.emplace("param_rules", param_rules(c.indicator));
  o.emplace("params", params(c.indicator));
  o.emplace("pick", json::Value(day_columns::pick_line(c.key)));
  // Having an indicator is what makes a column computed; there is no separate flag.
  o.emplace("source", json::Value(c.indicator ? "computed" : "stored"));
  o.emplace("tags", json::Value(std::move(tags)));
  o.emplace("timeframes", json::Value(std::move(timeframes)));
  o.emplace("units", units(unit_count));
  o.emplace("usable", json::Value(c.usable));
  o.emplace("values", json::Value(std::move(values)));
  return json::Value(std::move(o));
}

json::Value day_columns_answer() {
  json::Array columns;
  for (const auto& c : day_columns::columns()) columns.push_back(day_column_object(c));

  json::Array common;
  for (const auto& cc : day_common::commons()) {
    json::Array conditions;
    for (const auto& condition : cc.conditions) conditions.push_back(day_common::wire(condition));
    // The enum value is used as an unchecked index, so a new bundle needs its row in kBundles
    // before a condition can use it.
    common.push_back(object_of({{"bundle", json::Value(kBundles[static_cast<size_t>(cc.bundle)].key)},
                                {"conditions", json::Value(std::move(conditions))},
                                {"name", json::Value(cc.name)},
                                {"note", json::Value(cc.note)}}));
  }
  json::Array bundles;
  for (const auto& b : kBundles) {
    bundles.push_back(object_of({{"key", json::Value(b.key)}, {"label", json::Value(b.label)}}));
  }
  json::Array headings;
  // Heading serves as the upper bound and is not listed itself. Groups declared before it appear
  // without a change here, provided their values run on from zero without gaps; a group declared
  // after it gets no heading.
  for (uint8_t g = 0; g < static_cast<uint8_t>(day_columns::ColumnGroup::Heading); ++g) {
    headings.emplace_back(day_columns::group_text(static_cast<day_columns::ColumnGroup>(g)));
  }
  json::Array items;
  for (const auto& item : kItems) {
    json::Array subjects;
    subjects.push_back(subject("day", "日中", item.day));
    subjects.push_back(subject("night", "ナイト", item.night));
    // Leaves out the whole-day entry when there is no column for it: 寄り gets two subjects, 高値
    // three.
    if (!item.all.empty()) subjects.push_back(subject("all", "取引日", item.all));
    items.push_back(object_of(
        {{"label", json::Value(item.label)}, {"subjects", json::Value(std::move(subjects))}}));
  }

  json::Object o;
  o.emplace("columns", json::Value(std::move(columns)));
  o.emplace("common", json::Value(std::move(common)));
  o.emplace("common_bundles", json::Value(std::move(bundles)));
  o.emplace("condition_version", json::Value(uint64_t{day_query::kQueryVersion}));
  // The same constant the day-features listing sends, so the two answers can be matched by layout.
  o.emplace("feature_version", json::Value(day_features_cache::kFeatureLayoutVersion));
  o.emplace("headings", json::Value(std::move(headings)));
  o.emplace("items", json::Value(std::move(items)));
  return json::Value(std::move(o));
}

// Builds the answer anew on each request; nothing is cached here.
Response day_columns_handler() { return json_response(200, day_columns_answer()); }

}  // namespace kovalin::server
