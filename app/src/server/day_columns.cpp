#include "server/day_columns.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "day_features_cache.hpp"
#include "zu225_vavivavu/models/day_common.hpp"
#include "zu225_vavivavu/models/day_query.hpp"
#include "zu225_vavivavu/models/day_series.hpp"
#include "zu225_vavivavu/platform/json/codecs.hpp"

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

std::vector<DayColumnUnit> units(size_t count) {
  std::vector<DayColumnUnit> out;
  for (size_t i = 0; i < count; ++i) {
    out.push_back({std::string(kUnitLabels[i]), std::string(kUnitWords[i])});
  }
  return out;
}

std::vector<DayColumnParamRule> param_rules(const std::optional<Indicator>& indicator) {
  if (indicator == Indicator::Macd) {
    return {{false, "slow", "fast", "短期は長期より小さくしてください"}};
  }
  if (indicator == Indicator::Ir) {
    return {{true, "end", "start", "開始は終了より後にしないでください"}};
  }
  return {};
}

std::vector<DayColumnParam> params(const std::optional<Indicator>& indicator) {
  std::vector<DayColumnParam> out;
  if (!indicator) return out;
  for (const auto& p : day_series::param_specs(*indicator)) {
    out.push_back({p.default_value, p.time_of_day ? "minutes" : "count", std::string(p.label),
                   p.max, p.min, std::string(p.name)});
  }
  return out;
}

}  // namespace

DayColumnAnswer day_column_answer(const day_columns::DayColumn& c) {
  DayColumnAnswer out;
  const bool has_timeframes = c.indicator && day_series::needs_timeframe(*c.indicator);
  if (has_timeframes) {
    out.default_timeframe = day_query::kDefaultTimeframe;
    out.timeframes.assign(day_query::kTimeframes.begin(), day_query::kTimeframes.end());
  }
  const size_t unit_count = c.dimension == Dimension::PriceLevel  ? 1
                            : c.dimension == Dimension::PriceDiff ? 3
                                                                  : 0;
  const size_t diff_count =
      c.dimension == Dimension::PriceLevel || c.dimension == Dimension::PriceDiff ? 3 : 0;
  out.description = day_columns::description(c.key);
  out.diff_units = units(diff_count);
  out.dimension = c.dimension;
  for (const auto flag : c.dirty_when) {
    out.dirty_when.push_back({flag, std::string(day_columns::flag_text(flag))});
  }
  out.group = day_columns::group_text(c.group);
  out.kind = c.kind;
  out.label = c.label;
  out.name = c.key;
  for (const auto note : c.notes) {
    out.notes.push_back({std::string(day_columns::note_text(note)), note});
  }
  out.param_rules = param_rules(c.indicator);
  out.params = params(c.indicator);
  out.pick = day_columns::pick_line(c.key);
  out.source = c.indicator ? "computed" : "stored";
  for (const std::string_view t : day_columns::pick_tags(c.key)) out.tags.emplace_back(t);
  out.units = units(unit_count);
  out.usable = c.usable;
  for (const std::string_view v : c.values) {
    out.values.push_back({std::string(day_columns::enum_value_label(c.key, v)), std::string(v)});
  }
  return out;
}

DayColumnsAnswer day_columns_answer() {
  DayColumnsAnswer out;
  for (const auto& c : day_columns::columns()) out.columns.push_back(day_column_answer(c));
  for (const auto& cc : day_common::commons()) {
    DayCommonAnswer common;
    common.bundle = kBundles[static_cast<size_t>(cc.bundle)].key;
    for (const auto& condition : cc.conditions)
      common.conditions.push_back(day_common::wire(condition));
    common.name = cc.name;
    common.note = cc.note;
    out.common.push_back(std::move(common));
  }
  for (const auto& b : kBundles)
    out.common_bundles.push_back({std::string(b.key), std::string(b.label)});
  out.condition_version = day_query::kQueryVersion;
  out.feature_version = day_features_cache::kFeatureLayoutVersion;
  for (uint8_t g = 0; g < static_cast<uint8_t>(day_columns::ColumnGroup::Heading); ++g) {
    out.headings.emplace_back(day_columns::group_text(static_cast<day_columns::ColumnGroup>(g)));
  }
  for (const auto& item : kItems) {
    DayItemAnswer answer{std::string(item.label), {}};
    answer.subjects.push_back({std::string(item.day), "日中", "day"});
    answer.subjects.push_back({std::string(item.night), "ナイト", "night"});
    if (!item.all.empty()) answer.subjects.push_back({std::string(item.all), "取引日", "all"});
    out.items.push_back(std::move(answer));
  }
  return out;
}

Response day_columns_handler() {
  return json_response(200, json::to_text(day_columns_answer()));
}

}  // namespace kovalin::server

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

template struct Compiled<kovalin::server::DayColumnAnswer>;
template struct Compiled<kovalin::server::DayColumnsAnswer>;

}  // namespace zu225_vavivavu::platform::json
