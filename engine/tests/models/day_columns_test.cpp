/*
 * Checks the catalogue of day columns and the functions that use it to read, judge and describe a
 * DayFeatureRow. Columns with an indicator are not stored in the row, so the row readers find
 * nothing for them; the others must match the row's JSON fields key for key. Many tests loop over
 * columns() and then compare a count, which catches both a column that was forgotten and one that
 * answers when it should not. The last part pins the Japanese help texts down to their bytes.
 */
#include "zu225_vavivavu/models/day_columns.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "zu225_vavivavu/platform/json.hpp"

namespace {

namespace json = zu225_vavivavu::platform::json;
using namespace zu225_vavivavu::models::day_columns;

// Takes the names from the row's JSON record description by expanding its tuple of fields, so the
// list follows the row definition without being kept by hand.
std::vector<std::string> row_keys() {
  std::vector<std::string> keys;
  std::apply([&](const auto&... f) { (keys.emplace_back(f.name), ...); },
             json::Record<DayFeatureRow>::fields);
  return keys;
}

// Minutes are numbers too: they are read through the same number functions and differ only in
// kind.
bool is_numeric(ColumnKind k) {
  return k == ColumnKind::Number || k == ColumnKind::Minutes;
}

// A row read from JSON in which every key the callback gives a value has it
// and every other key keeps the value of a default row.
template <class F>
DayFeatureRow row_with(F value_of) {
  // Going through JSON lets fields be set by key. Starting from a written-out default row means
  // that each field is present, and reading back fails visibly if a given value does not fit its
  // field.
  json::Value v = json::to_value(DayFeatureRow{});
  json::Object& members = *v.as_object();
  for (const std::string& key : row_keys()) {
    if (std::optional<json::Value> given = value_of(key)) members[key] = *given;
  }
  auto row = json::from_value<DayFeatureRow>(v);
  EXPECT_TRUE(row.has_value());
  // The fallback lets the caller go on after the failed expectation without reading an empty
  // result.
  return row ? *row : DayFeatureRow{};
}

// The kinds add up to the whole: 72 + 11 + 13 + 11 + 5 = 112. Adding a column means changing the
// total, its kind and whichever of the flag counts it touches.
TEST(DayColumns, CountsOfTheCatalogue) {
  const auto all = columns();
  ASSERT_EQ(all.size(), 112u);
  // Indexed by the numeric value of ColumnKind, so it has room for exactly the five kinds counted
  // below.
  size_t by_kind[5] = {};
  size_t not_usable = 0, dirty_when = 0, with_indicator = 0;
  std::set<std::string_view> keys;
  for (const DayColumn& c : all) {
    ++by_kind[static_cast<size_t>(c.kind)];
    not_usable += c.usable ? 0 : 1;
    dirty_when += c.dirty_when.empty() ? 0 : 1;
    with_indicator += c.indicator ? 1 : 0;
    keys.insert(c.key);
    // A dimension goes with numbers only: enum, bool and text columns must have none, and number
    // and minutes columns must have one.
    if (c.kind == ColumnKind::Enum || c.kind == ColumnKind::Bool || c.kind == ColumnKind::Text) {
      EXPECT_EQ(c.dimension, Dimension::None) << c.key;
    } else {
      EXPECT_NE(c.dimension, Dimension::None) << c.key;
    }
    // The line picks one output of an indicator, so it has no meaning for a stored column and must
    // stay 0.
    if (!c.indicator) {
      EXPECT_EQ(c.line, 0) << c.key;
    }
    EXPECT_FALSE(c.label.empty()) << c.key;
  }
  EXPECT_EQ(by_kind[static_cast<size_t>(ColumnKind::Number)], 72u);
  EXPECT_EQ(by_kind[static_cast<size_t>(ColumnKind::Minutes)], 11u);
  EXPECT_EQ(by_kind[static_cast<size_t>(ColumnKind::Enum)], 13u);
  EXPECT_EQ(by_kind[static_cast<size_t>(ColumnKind::Bool)], 11u);
  EXPECT_EQ(by_kind[static_cast<size_t>(ColumnKind::Text)], 5u);
  EXPECT_EQ(not_usable, 12u);
  EXPECT_EQ(dirty_when, 44u);
  EXPECT_EQ(with_indicator, 23u);
  EXPECT_EQ(keys.size(), 112u) << "keys are unique";

  // The count alone would not notice one column being swapped for another, so the keys themselves
  // are compared too.
  std::set<std::string_view> unusable;
  for (const DayColumn& c : all) {
    if (!c.usable) unusable.insert(c.key);
  }
  const std::set<std::string_view> expected = {
      "date",           "day_start_hm",     "day_end_hm",
      "night_start_hm", "night_end_hm",     "status",
      "session_open",   "prev_day_close",   "avg_day_range20",
      "day_finished",   "day_open_delayed", "night_open_delayed"};
  EXPECT_EQ(unusable, expected);
}

// Samples positions across the table, including the first (0) and the last (111), so a column
// inserted or moved between two samples shows up.
TEST(DayColumns, TableOrder) {
  const struct {
    size_t index;
    std::string_view key;
  } cases[] = {{0, "date"},           {5, "status"},           {15, "night_open"},
               {30, "sma"},           {40, "pb_trend"},        {46, "ir_high"},
               {48, "ir_close"},      {49, "ir_range"},        {50, "day_range"},
               {69, "avg_day_range"}, {72, "sma25_slope5"},    {88, "vol_day"},
               {94, "t_day_high"},    {103, "is_month_start"}, {111, "night_link_uncertain"}};
  const auto all = columns();
  for (const auto& c : cases) EXPECT_EQ(all[c.index].key, c.key) << c.index;
}

TEST(DayColumns, StoredKeysAreTheRowKeys) {
  std::set<std::string> stored;
  std::set<std::string> numeric;
  for (const DayColumn& c : columns()) {
    // Leaving out the 23 indicator columns takes the 112 down to the 89 that the row must have.
    if (c.indicator) continue;
    stored.emplace(c.key);
    if (is_numeric(c.kind)) numeric.emplace(c.key);
  }
  const std::vector<std::string> keys = row_keys();
  EXPECT_EQ(keys.size(), 89u);
  // Comparing sets finds a column without a field as well as a field without a column. The size
  // check above covers what a set would hide, a key listed twice.
  EXPECT_EQ(stored, std::set<std::string>(keys.begin(), keys.end()));
  // The catalogue has 72 + 11 = 83 numeric columns; 62 of them are stored, so the other 21 come
  // from indicators.
  EXPECT_EQ(numeric.size(), 62u);
}

TEST(DayColumns, IndicatorColumnsAndTheirLines) {
  const struct {
    std::string_view key;
    Indicator indicator;
    uint8_t line;
  } cases[] = {
      {"sma", Indicator::Sma, 0},
      {"ema", Indicator::Ema, 0},
      {"rsi", Indicator::Rsi, 0},
      {"rci", Indicator::Rci, 0},
      {"macd", Indicator::Macd, 0},
      {"macd_signal", Indicator::Macd, 1},
      {"macd_hist", Indicator::Macd, 2},
      {"stc_k", Indicator::Stc, 0},
      {"stc_d", Indicator::Stc, 1},
      {"stc_slow_d", Indicator::Stc, 2},
      {"pb_trend", Indicator::PbTrend, 0},
      {"pb_last_peak", Indicator::PbTrend, 1},
      {"pb_last_bottom", Indicator::PbTrend, 2},
      {"pb_wave", Indicator::PbTrend, 3},
      {"hl_upper", Indicator::HlBand, 0},
      {"hl_lower", Indicator::HlBand, 1},
      {"ir_high", Indicator::Ir, 0},
      {"ir_low", Indicator::Ir, 1},
      {"ir_range", Indicator::Ir, 2},
      {"ir_close", Indicator::Ir, 3},
      {"avg_day_range", Indicator::AvgDayRange, 0},
      {"avg_night_range", Indicator::AvgDayRange, 1},
      {"avg_all_range", Indicator::AvgDayRange, 2},
  };
  for (const auto& c : cases) {
    const DayColumn* col = column(c.key);
    ASSERT_NE(col, nullptr) << c.key;
    EXPECT_EQ(col->indicator, c.indicator) << c.key;
    EXPECT_EQ(col->line, c.line) << c.key;
  }
  EXPECT_EQ(indicator_name(Indicator::HlBand), "hl_band");
  EXPECT_EQ(indicator_name(Indicator::AvgDayRange), "avg_day_range");
}

TEST(DayColumns, LookupIsExact) {
  const DayColumn* c = column("day_range");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, ColumnKind::Number);
  EXPECT_EQ(c->dimension, Dimension::PriceDiff);
  EXPECT_EQ(c->label, "日中の値幅");
  EXPECT_EQ(group_text(c->group), "値幅");
  EXPECT_EQ(column("Day_Range"), nullptr);
  EXPECT_EQ(column("day_rang"), nullptr);
  EXPECT_EQ(column(""), nullptr);
  // Every key finds its own entry.
  for (const DayColumn& e : columns()) EXPECT_EQ(column(e.key), &e);
}

// Notes and flags have two written forms: a snake_case word in JSON and a Japanese sentence for
// display. The order of a column's notes is checked as well.
TEST(DayColumns, NotesAndFlags) {
  const DayColumn* all_t_high = column("all_t_high");
  ASSERT_NE(all_t_high, nullptr);
  ASSERT_EQ(all_t_high->notes.size(), 2u);
  EXPECT_EQ(all_t_high->notes[0], Note::NightOpenMoved);
  EXPECT_EQ(all_t_high->notes[1], Note::MinutesCrossBreak);
  ASSERT_EQ(all_t_high->dirty_when.size(), 1u);
  EXPECT_EQ(all_t_high->dirty_when[0], QualityFlag::NightLinkUncertain);
  EXPECT_EQ(json::to_text(Note::WindowEndInclusive), "\"window_end_inclusive\"");
  EXPECT_EQ(column("ir_close")->notes[0], Note::WindowEndInclusive);
  EXPECT_EQ(column("t_day_low")->notes[0], Note::DayCloseMoved);
  EXPECT_EQ(note_text(Note::NightOpenMoved),
            "2024-11-04 以前は、ナイトの寄り付きが 16:30 です（以降は 17:00）");
  EXPECT_EQ(flag_text(QualityFlag::NightLinkUncertain), "ナイトの結び付きが不確か");
  EXPECT_EQ(json::to_text(ColumnKind::Minutes), "\"minutes\"");
  EXPECT_EQ(json::to_text(Dimension::PriceLevel), "\"price_level\"");
  // "price" is only the beginning of a real word, "price_level", and must not be accepted for it.
  EXPECT_FALSE(json::from_text<Dimension>("\"price\"").has_value());
}

TEST(DayColumns, NumberOfReadsExactlyTheStoredNumericColumns) {
  // Each numeric field gets a value of its own: a reader tied to the wrong
  // field reads another column's number.
  std::vector<std::string> numeric;
  for (const DayColumn& c : columns()) {
    if (!c.indicator && is_numeric(c.kind)) numeric.emplace_back(c.key);
  }
  const DayFeatureRow row = row_with([&](const std::string& key) -> std::optional<json::Value> {
    for (size_t i = 0; i < numeric.size(); ++i) {
      // Values start at 1 so that none equals a zero that was never set, and they are whole
      // numbers so that they fit integer fields as well as floating-point ones.
      if (numeric[i] == key) return json::Value(static_cast<uint64_t>(i + 1));
    }
    return std::nullopt;
  });
  for (size_t i = 0; i < numeric.size(); ++i) {
    EXPECT_EQ(number_of(row, numeric[i]), static_cast<double>(i + 1)) << numeric[i];
    const NumberReader read = number_reader(numeric[i]);
    // Has to stop the test, since the pointer is called on the next line.
    ASSERT_NE(read, nullptr) << numeric[i];
    EXPECT_EQ(read(row), static_cast<double>(i + 1)) << numeric[i];
  }
  size_t with_reader = 0;
  for (const DayColumn& c : columns()) with_reader += number_reader(c.key) ? 1 : 0;
  // Every stored numeric column has a reader by now, so equal counts mean that no indicator, enum,
  // bool or text column has one.
  EXPECT_EQ(with_reader, numeric.size());
  EXPECT_EQ(number_reader("T_day_high"), nullptr);
  size_t readable = 0;
  for (const DayColumn& c : columns()) readable += number_of(row, c.key) ? 1 : 0;
  // Counted on the filled row, so a column that should not be readable would push this above 62.
  EXPECT_EQ(readable, 62u);
  // A row without values reads absent everywhere.
  for (const std::string& key : numeric) EXPECT_FALSE(number_of(DayFeatureRow{}, key)) << key;
}

// A number is given only when it is stored and finite. The cases tell a true zero apart from an
// absent value, and a non-numeric column apart from a misspelt key.
TEST(DayColumns, NumberOfEdgeCases) {
  DayFeatureRow row;
  row.t_day_high = 95;
  row.day_range = std::numeric_limits<double>::quiet_NaN();
  row.day_high = std::numeric_limits<double>::infinity();
  row.weekday = "Mon";
  row.is_month_end = true;
  row.day_bars = 330;
  row.down_streak = 0;
  EXPECT_EQ(number_of(row, "t_day_high"), 95.0);
  EXPECT_EQ(number_of(row, "day_bars"), 330.0);
  // A streak of zero is a value and must not be mistaken for a missing one.
  EXPECT_EQ(number_of(row, "down_streak"), 0.0);
  EXPECT_FALSE(number_of(row, "day_range")) << "a stored NaN reads as absent";
  EXPECT_FALSE(number_of(row, "day_high")) << "infinite";
  // An indicator column: it is in the catalogue but not in the row.
  EXPECT_FALSE(number_of(row, "sma"));
  EXPECT_FALSE(number_of(row, "weekday"));
  EXPECT_FALSE(number_of(row, "is_month_end"));
  EXPECT_FALSE(number_of(row, "T_day_high"));
}

TEST(DayColumns, BoolOfReadsTheElevenBoolColumns) {
  std::vector<std::string> bools;
  for (const DayColumn& c : columns()) {
    if (c.kind == ColumnKind::Bool) bools.emplace_back(c.key);
  }
  ASSERT_EQ(bools.size(), 11u);
  // Alternate true and false so that a reader of the wrong field shows.
  const DayFeatureRow row = row_with([&](const std::string& key) -> std::optional<json::Value> {
    for (size_t i = 0; i < bools.size(); ++i) {
      // Columns at even positions get true and the rest false, so mixing up two neighbours changes
      // the result.
      if (bools[i] == key) return json::Value(i % 2 == 0);
    }
    return std::nullopt;
  });
  for (size_t i = 0; i < bools.size(); ++i) {
    EXPECT_EQ(bool_of(row, bools[i]), i % 2 == 0) << bools[i];
  }
  size_t readable = 0;
  for (const DayColumn& c : columns()) readable += bool_of(row, c.key) ? 1 : 0;
  EXPECT_EQ(readable, 11u);
  // The optional ones are absent on a row without them; the plain ones false.
  const DayFeatureRow empty;
  EXPECT_FALSE(bool_of(empty, "is_us_holiday"));
  EXPECT_FALSE(bool_of(empty, "day_back_to_night_close"));
  // Comparing with false checks that a value is there. The optional columns above return nothing
  // at all, which is different from false.
  EXPECT_EQ(bool_of(empty, "day_finished"), false);
  EXPECT_FALSE(bool_of(empty, "day_range"));
}

// Some of these fields hold plain strings and others C++ enums; both come out as the snake_case or
// stored word. pb_trend and pb_wave are indicator columns, so nothing is found for them in the
// row.
TEST(DayColumns, EnumOfReadsStoredEnums) {
  DayFeatureRow row;
  row.status = "trading";
  row.weekday = "Sat";
  row.sq_kind = "major";
  row.hl_order = HighLowOrder::SameBar;
  row.night_hl_order = HighLowOrder::LowFirst;
  row.all_hl_order = HighLowOrder::HighFirst;
  row.day_candle = Candle::Doji;
  row.night_candle = Candle::Bullish;
  row.all_candle = Candle::Bearish;
  row.night_vs_day = NightVsDay::Reverse;
  row.prev_range_rel = PrevRangeRel::BreakDown;
  const struct {
    std::string_view key;
    std::optional<std::string> word;
  } cases[] = {
      {"status", "trading"},
      {"weekday", "Sat"},
      {"sq_kind", "major"},
      {"hl_order", "same_bar"},
      {"night_hl_order", "low_first"},
      {"all_hl_order", "high_first"},
      {"day_candle", "doji"},
      {"night_candle", "bullish"},
      {"all_candle", "bearish"},
      {"night_vs_day", "reverse"},
      {"prev_range_rel", "break_down"},
      {"pb_trend", std::nullopt},
      {"pb_wave", std::nullopt},
      {"day_range", std::nullopt},
      {"Weekday", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(enum_of(row, c.key), c.word) << c.key;
  EXPECT_FALSE(enum_of(DayFeatureRow{}, "night_candle"));
  // The row above holds "Sat" and enum_of returns it, yet it is not allowed as a value to compare
  // with. Reading is wider than what a condition may name.
  EXPECT_FALSE(enum_value_allowed(*column("weekday"), "Sat"));
  EXPECT_TRUE(enum_value_allowed(*column("weekday"), "Fri"));
  EXPECT_EQ(as_snake(PrevRangeRel::BreakUp), "break_up");
  EXPECT_EQ(as_snake(HighLowOrder::SameBar), "same_bar");
}

// What a condition may name: "same_bar" can be stored in hl_order and has a label, but is refused
// here. Case must match.
TEST(DayColumns, EnumValueAllowed) {
  const struct {
    std::string_view key;
    std::string_view value;
    bool allowed;
  } cases[] = {
      {"sq_kind", "minor", true},
      {"pb_trend", "down_effective", true},
      {"pb_wave", "wave_down", true},
      {"hl_order", "same_bar", false},
      {"hl_order", "High_first", false},
      {"day_back_to_night_close", "true", false},
      {"night_back_to_day_close", "false", false},
      {"day_range", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enum_value_allowed(*column(c.key), c.value), c.allowed) << c.key << " " << c.value;
  }
  // The back-to-close columns list two words so that they can be labelled, but "true" and "false"
  // are still refused as enum values above. is_month_end lists none.
  EXPECT_EQ(column("day_back_to_night_close")->values.size(), 2u);
  EXPECT_TRUE(column("is_month_end")->values.empty());
}

// Leaving the unit out passes even for a plain enum column such as weekday. Of the units tried, a
// price difference like day_range takes all three, while a price such as day_close takes yen but
// neither a percentage nor a multiple of the average range. Unit names are case-sensitive.
TEST(DayColumns, UnitAllowed) {
  const struct {
    std::string_view key;
    std::optional<std::string_view> unit;
    bool allowed;
  } cases[] = {
      {"rsi", std::nullopt, true},       {"rsi", "yen", false},
      {"day_close", "yen", true},        {"day_close", "pct", false},
      {"day_close", "avg_range", false}, {"day_range", "avg_range", true},
      {"day_range", "pct", true},        {"day_range", "yen", true},
      {"day_range", "Yen", false},       {"vol_day", "yen", false},
      {"weekday", "yen", false},         {"weekday", std::nullopt, true},
  };
  for (const auto& c : cases) {
    // The value_or only keeps the failure message printable when no unit was given.
    EXPECT_EQ(unit_allowed(*column(c.key), c.unit), c.allowed)
        << c.key << " " << c.unit.value_or("(none)");
  }
}

// A flag raised on the row makes suspect just the columns that list it in dirty_when. Here
// night_high and gap_day are affected, day_high is not, and neither is the column that shows the
// flag itself.
TEST(DayColumns, Dirty) {
  DayFeatureRow uncertain;
  uncertain.night_link_uncertain = true;
  EXPECT_TRUE(dirty(uncertain, *column("night_high")));
  EXPECT_TRUE(dirty(uncertain, *column("gap_day")));
  EXPECT_FALSE(dirty(uncertain, *column("day_high")));
  EXPECT_FALSE(dirty(uncertain, *column("night_link_uncertain")));
  const DayFeatureRow certain;
  // With no flag raised nothing may be dirty, whatever a column lists.
  for (const DayColumn& c : columns()) EXPECT_FALSE(dirty(certain, c)) << c.key;
}

// Labels are looked up by column and word together: "Mon" is unknown under status, and "same_bar"
// has a label although conditions may not name it. An unknown pair gives an empty text.
TEST(DayColumns, EnumValueLabel) {
  const struct {
    std::string_view key;
    std::string_view value;
    std::string_view label;
  } cases[] = {
      {"hl_order", "same_bar", "同じ足"},
      {"all_hl_order", "same_bar", "同じ足"},
      {"weekday", "Sat", ""},
      {"status", "Mon", ""},
      {"status", "data_gap", "欠損"},
      {"pb_trend", "up_effective", "実質上昇"},
      {"pb_wave", "wave_down", "下落波動"},
      {"day_back_to_night_close", "false", "戻らなかった"},
      {"prev_range_rel", "outside", "包み"},
      {"sq_kind", "none", "SQ でない"},
      {"day_range", "up", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(enum_value_label(c.key, c.value), c.label) << c.key << " " << c.value;
  }
  // Every allowed word of every enum column has a label.
  for (const DayColumn& c : columns()) {
    // Goes over the listed words, so the two words of the back-to-close bool columns are covered
    // along with the enums.
    for (const std::string_view w : c.values) {
      EXPECT_FALSE(enum_value_label(c.key, w).empty()) << c.key << " " << w;
    }
  }
}

// ---------------------------------------------------------------------------
// Help texts

bool same_text(std::string_view a, std::string_view b) {
  return a.data() == b.data() && a.size() == b.size();
}

bool same_tags(std::span<const std::string_view> a, std::span<const std::string_view> b) {
  return a.data() == b.data() && a.size() == b.size();
}

TEST(DayColumnTexts, WhichColumnsHaveTexts) {
  // These are the same twelve columns that are marked as not usable, which leaves 112 - 12 = 100
  // with a description.
  const std::set<std::string_view> without_description = {
      "date",           "day_start_hm",     "day_end_hm",
      "night_start_hm", "night_end_hm",     "status",
      "session_open",   "prev_day_close",   "avg_day_range20",
      "day_finished",   "day_open_delayed", "night_open_delayed"};
  // clang-format off
  const std::set<std::string_view> without_pick = {
      "date", "day_start_hm", "day_end_hm", "night_start_hm", "night_end_hm",
      "status", "session_open", "vwap_day", "prev_day_close",
      "sma", "ema", "rsi", "rci", "macd", "macd_signal", "macd_hist",
      "stc_k", "stc_d", "stc_slow_d", "pb_trend", "pb_last_peak", "pb_last_bottom", "pb_wave",
      "hl_upper", "hl_lower", "ir_high", "ir_low", "ir_close", "ir_range",
      "avg_day_range20", "sma25_slope5", "vol_open_share", "day_bars",
      "day_finished", "day_open_delayed", "night_open_delayed", "night_link_uncertain"};
  // clang-format on
  ASSERT_EQ(without_pick.size(), 37u);
  // 37 of the 112 columns have no picker text, leaving 75. A line and its tags come together: a
  // column has both or neither.
  size_t described = 0, with_line = 0, with_tags = 0;
  for (const DayColumn& c : columns()) {
    const bool has_description = !description(c.key).empty();
    const bool has_line = !pick_line(c.key).empty();
    const auto tags = pick_tags(c.key);
    // Compared in both directions, so a text that appears where none is expected fails just like a
    // missing one.
    EXPECT_EQ(has_description, !without_description.contains(c.key)) << c.key;
    EXPECT_EQ(has_line, !without_pick.contains(c.key)) << c.key;
    EXPECT_EQ(!tags.empty(), has_line) << c.key;
    EXPECT_LE(tags.size(), 3u) << c.key;
    for (const std::string_view t : tags) EXPECT_FALSE(t.empty()) << c.key;
    described += has_description ? 1 : 0;
    with_line += has_line ? 1 : 0;
    with_tags += tags.empty() ? 0 : 1;
  }
  EXPECT_EQ(described, 100u);
  EXPECT_EQ(with_line, 75u);
  EXPECT_EQ(with_tags, 75u);
}

// Sharing one constant means that a correction to the wording reaches the related columns
// together; a copy would pass a comparison by content and could drift apart later.
TEST(DayColumnTexts, SessionsShareOneConstant) {
  // Same measure in other sessions: the very same text, not an equal copy.
  EXPECT_TRUE(same_text(description("day_back_to_night_close_min"),
                        description("night_back_to_day_close_min")));
  EXPECT_TRUE(same_text(pick_line("day_back_to_night_close_min"),
                        pick_line("night_back_to_day_close_min")));
  EXPECT_TRUE(same_tags(pick_tags("day_back_to_night_close_min"),
                        pick_tags("night_back_to_day_close_min")));
  EXPECT_TRUE(
      same_text(description("day_back_to_night_close"), description("night_back_to_day_close")));
  EXPECT_TRUE(
      same_text(pick_line("day_back_to_night_close"), pick_line("night_back_to_day_close")));
  EXPECT_TRUE(
      same_tags(pick_tags("day_back_to_night_close"), pick_tags("night_back_to_day_close")));
  EXPECT_TRUE(same_text(description("night_high"), description("all_high")));
  EXPECT_TRUE(same_tags(pick_tags("vol_rel_20"), pick_tags("vol_night")));

  // The two gaps share the picker's texts, but each description says which
  // close leads to which open.
  EXPECT_TRUE(same_text(pick_line("gap_day"), pick_line("gap_night")));
  EXPECT_TRUE(same_tags(pick_tags("gap_day"), pick_tags("gap_night")));
  // Different content is wanted here, not only different storage, and the two searches below check
  // that the directions have not been swapped.
  EXPECT_NE(description("gap_day"), description("gap_night"));
  EXPECT_NE(description("gap_day").find("ナイトの終値 → 日中の寄り付き"), std::string_view::npos);
  EXPECT_NE(description("gap_night").find("日中の終値 → ナイトの寄り付き"), std::string_view::npos);
  // The back-to-close columns share the gap tags, not the elapsed-time tag.
  EXPECT_TRUE(same_tags(pick_tags("gap_day"), pick_tags("day_back_to_night_close")));
  EXPECT_FALSE(same_tags(pick_tags("gap_day"), pick_tags("day_back_to_night_close_min")));
}

// A description does not imply a place in the picker, so these columns have the first and neither
// a line nor tags.
TEST(DayColumnTexts, DescribedButNotInThePicker) {
  for (const std::string_view key : {"night_link_uncertain", "vwap_day", "sma", "ir_range"}) {
    EXPECT_FALSE(description(key).empty()) << key;
    EXPECT_TRUE(pick_line(key).empty()) << key;
    EXPECT_TRUE(pick_tags(key).empty()) << key;
  }
  EXPECT_EQ(description("night_link_uncertain"),
            "ナイトと日中の 結び付きが はっきりしない日です（祝日の前後など）。はい の日は "
            "ナイト基準の数字を 割り引いて見てください。");
}

TEST(DayColumnTexts, KeysMatchExactly) {
  ASSERT_FALSE(description("day_range").empty());
  // The last key gives its length explicitly so that the NUL counts as a tenth character. Built
  // from the literal alone, the view would stop at the NUL and be the valid key "day_range".
  const std::string_view keys[] = {
      "Day_Range", "DAY_RANGE", "day_range ",     " day_range",
      "day_rang",  "",          "unknown_column", std::string_view("day_range\0", 10)};
  for (const std::string_view key : keys) {
    EXPECT_TRUE(description(key).empty()) << key;
    EXPECT_TRUE(pick_line(key).empty()) << key;
    EXPECT_TRUE(pick_tags(key).empty()) << key;
  }
}

TEST(DayColumnTexts, TextsAsWritten) {
  // Half-width spaces between phrases, full-width brackets, the ideographic
  // space of the picker's two-part lines, and the true minus sign.
  EXPECT_EQ(pick_line("sq_kind"), "SQかどうか　メジャー（3・6・9・12 月）／マイナー（それ以外）");
  EXPECT_EQ(pick_line("body"), "実体（終値-寄り）※向きは問わない");
  EXPECT_EQ(description("range_ratio"),
            "ナイトの値幅が 日中の値幅の 何倍かです（1 で同じ・2 なら ナイトが 2 倍動いた）。");
  EXPECT_NE(description("rci").find("−100〜100 の範囲"), std::string_view::npos);
  // Copied into vectors because a span has no comparison of its own. The order of the tags
  // matters, as it is the order in which they are given.
  const auto tags = pick_tags("t_day_low");
  EXPECT_EQ(std::vector<std::string_view>(tags.begin(), tags.end()),
            (std::vector<std::string_view>{"寄り", "安値", "経過時間"}));
  const auto streak = pick_tags("down_streak");
  EXPECT_EQ(std::vector<std::string_view>(streak.begin(), streak.end()),
            (std::vector<std::string_view>{"連続上昇下落"}));
}

// FNV-1a over every column's key and texts in catalogue order. The value was
// taken from the texts as the screens must show them; any changed byte of
// any text, a text moved to another column or a tag reordered changes it.
TEST(DayColumnTexts, EveryTextByteForByte) {
  std::string all;
  for (const DayColumn& c : columns()) {
    all += c.key;
    // The separators keep boundaries visible: without them "ab" followed by "c" would give the
    // same bytes as "a" followed by "bc", and text moved between description and line would go
    // unnoticed. Tags get their own separator for the same reason.
    all += '\0';
    all += description(c.key);
    all += '\0';
    all += pick_line(c.key);
    all += '\0';
    const auto tags = pick_tags(c.key);
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) all += '\1';
      all += tags[i];
    }
    all += '\n';
  }
  // The 64-bit FNV-1a start value; the multiplier below is its prime. Unsigned arithmetic wraps
  // around, as the hash requires.
  uint64_t h = 0xcbf29ce484222325u;
  for (const char ch : all) {
    // The cast matters for the Japanese texts: where char is signed, a UTF-8 byte of 0x80 or more
    // would be sign-extended and flip the upper bits of the hash too.
    h ^= static_cast<unsigned char>(ch);
    h *= 0x100000001b3u;
  }
  // Counts bytes, not characters. When this one fails as well as the hash, the text has changed in
  // length; when only the hash fails, bytes were replaced or reordered.
  EXPECT_EQ(all.size(), 22730u);
  EXPECT_EQ(h, 0x9f684d8f20fd721bu);
}

}  // namespace
