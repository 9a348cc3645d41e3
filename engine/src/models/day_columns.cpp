/*
 * Describes the columns of a table of trading days and reads their values out of a DayFeatureRow
 * by text key. One constexpr table holds the facts about a column, such as its kind, dimension,
 * permitted words, quality flags and notes; further tables map a key to a row member or a stored
 * word to its Japanese label. column() gives the description that the word, unit and quality
 * checks take, while the readers go straight from key to row. The key strings tie these tables
 * together, so a new column usually touches several of them. The data is constant, and an unknown
 * key gives an empty result or a null pointer, not an exception.
 */
#include "zu225_vavivavu/models/day_columns.hpp"

#include <cmath>

#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::day_columns {

namespace json = platform::json;

namespace {

using K = ColumnKind;
using D = Dimension;
using G = ColumnGroup;
using I = Indicator;

// The word lists down to kWaveWords are what enum_value_allowed accepts for a column. They do not
// filter what a row may hold: enum_of returns the row's word without looking here.
constexpr std::string_view kStatusWords[] = {"trading", "holiday", "data_gap", "unknown"};
// Trading days fall on these five words; a condition that names Sat or Sun is refused by
// enum_value_allowed, and enum_value_label has no text for either.
constexpr std::string_view kWeekdayWords[] = {"Mon", "Tue", "Wed", "Thu", "Fri"};
constexpr std::string_view kSqWords[] = {"none", "minor", "major"};
// Shared by the day, night and whole-day order columns, so a word added here becomes valid in
// conditions on all three.
constexpr std::string_view kOrderWords[] = {"high_first", "low_first"};
constexpr std::string_view kRangeRelWords[] = {"inside", "outside", "break_up", "break_down"};
constexpr std::string_view kNightVsDayWords[] = {"continue", "reverse", "flat"};
constexpr std::string_view kCandleWords[] = {"bullish", "bearish", "doji"};
// Words for pb_trend, which is an indicator column: enum_of has no branch for it or for pb_wave,
// so a DayFeatureRow cannot supply their values through this code.
constexpr std::string_view kTrendWords[] = {"up", "up_effective", "none", "down_effective", "down"};
constexpr std::string_view kWaveWords[] = {"wave_up", "wave_down"};
// The two back-to-close columns are bool columns; the words are what the
// screens offer for them, not enum words a condition may name.
constexpr std::string_view kBackWords[] = {"true", "false"};

// Marks a column whose value depends on the night session being tied to the right trading day.
// dirty() looks at whether a column has this list, so leaving it off a new night column would let
// doubtful values pass as good ones.
constexpr QualityFlag kNight[] = {QualityFlag::NightLinkUncertain};

// For minutes counted from the night open. With the open at 16:30 a count of 60 means 17:30, with
// the open at 17:00 it means 18:00, so equal counts are different clock times on either side of
// the change.
constexpr Note kNightOpenMoved[] = {Note::NightOpenMoved};
// For minutes counted from the day open. From 08:45 to a 15:15 close is 390 minutes, to a 15:45
// close 420, so a condition above 390 can match under the later close but not under the earlier
// one.
constexpr Note kDayCloseMoved[] = {Note::DayCloseMoved};
// Whole-day minutes carry two notes, since they depend on the night open and may also span the gap
// between the night and day sessions.
constexpr Note kNightOpenCross[] = {Note::NightOpenMoved, Note::MinutesCrossBreak};
// Used by the four ir_ columns, whose window includes the bar of its end minute.
constexpr Note kWindowEnd[] = {Note::WindowEndInclusive};

// One row per column: key, label, kind, dimension, enum words, group,
// indicator and line, usable, dirty_when, notes.
// clang-format off
constexpr std::array<DayColumn, kColumnCount> kColumns = {{
    {"date", "取引日", K::Text, D::None, {}, G::Heading, std::nullopt, 0, false, {}, {}},  // 0
    {"day_start_hm", "日中の開始", K::Text, D::None, {}, G::Heading, std::nullopt, 0, false, {}, {}},  // 1
    {"day_end_hm", "日中の終了", K::Text, D::None, {}, G::Heading, std::nullopt, 0, false, {}, {}},  // 2
    {"night_start_hm", "ナイトの開始", K::Text, D::None, {}, G::Heading, std::nullopt, 0, false, {}, {}},  // 3
    {"night_end_hm", "ナイトの終了", K::Text, D::None, {}, G::Heading, std::nullopt, 0, false, {}, {}},  // 4
    {"status", "区分", K::Enum, D::None, kStatusWords, G::DataQuality, std::nullopt, 0, false, {}, {}},  // 5
    {"weekday", "曜日", K::Enum, D::None, kWeekdayWords, G::Calendar, std::nullopt, 0, true, {}, {}},  // 6
    {"sq_kind", "SQ", K::Enum, D::None, kSqWords, G::Calendar, std::nullopt, 0, true, {}, {}},  // 7
    {"hl_order", "日中の高安の順", K::Enum, D::None, kOrderWords, G::HighLow, std::nullopt, 0, true, {}, {}},  // 8
    {"night_hl_order", "ナイトの高安の順", K::Enum, D::None, kOrderWords, G::HighLow, std::nullopt, 0, true, kNight, {}},  // 9
    {"prev_range_rel", "前の取引日との重なり", K::Enum, D::None, kRangeRelWords, G::VsPrevious, std::nullopt, 0, true, {}, {}},  // 10
    {"night_vs_day", "ナイトと日中の向き", K::Enum, D::None, kNightVsDayWords, G::NightAndDay, std::nullopt, 0, true, kNight, {}},  // 11
    {"day_candle", "日中のローソク足", K::Enum, D::None, kCandleWords, G::Price, std::nullopt, 0, true, {}, {}},  // 12
    {"night_candle", "ナイトのローソク足", K::Enum, D::None, kCandleWords, G::Price, std::nullopt, 0, true, kNight, {}},  // 13
    {"all_candle", "取引日のローソク足", K::Enum, D::None, kCandleWords, G::Price, std::nullopt, 0, true, kNight, {}},  // 14
    {"night_open", "ナイトの寄り", K::Number, D::PriceLevel, {}, G::Price, std::nullopt, 0, true, kNight, {}},  // 15
    {"night_high", "ナイトの高値", K::Number, D::PriceLevel, {}, G::Price, std::nullopt, 0, true, kNight, {}},  // 16
    {"night_low", "ナイトの安値", K::Number, D::PriceLevel, {}, G::Price, std::nullopt, 0, true, kNight, {}},  // 17
    {"night_close", "ナイトの引け", K::Number, D::PriceLevel, {}, G::Price, std::nullopt, 0, true, kNight, {}},  // 18
    {"day_open", "日中の寄り", K::Number, D::PriceLevel, {}, G::Price, std::nullopt, 0, true, {}, {}},  // 19
    {"day_high", "日中の高値", K::Number, D::PriceLevel, {}, G::Price, std::nullopt, 0, true, {}, {}},  // 20
    {"day_low", "日中の安値", K::Number, D::PriceLevel, {}, G::Price, std::nullopt, 0, true, {}, {}},  // 21
    {"day_close", "日中の引け", K::Number, D::PriceLevel, {}, G::Price, std::nullopt, 0, true, {}, {}},  // 22
    {"all_high", "取引日の高値", K::Number, D::PriceLevel, {}, G::Price, std::nullopt, 0, true, kNight, {}},  // 23
    {"all_low", "取引日の安値", K::Number, D::PriceLevel, {}, G::Price, std::nullopt, 0, true, kNight, {}},  // 24
    {"all_hl_order", "取引日の高安の順", K::Enum, D::None, kOrderWords, G::HighLow, std::nullopt, 0, true, kNight, {}},  // 25
    {"all_body", "取引日の実体", K::Number, D::PriceDiff, {}, G::Range, std::nullopt, 0, true, kNight, {}},  // 26
    {"session_open", "取引日の最初の値段", K::Number, D::PriceLevel, {}, G::Price, std::nullopt, 0, false, kNight, {}},  // 27
    {"vwap_day", "日中の VWAP", K::Number, D::PriceLevel, {}, G::Level, std::nullopt, 0, true, {}, {}},  // 28
    {"prev_day_close", "前取引日の日中終値", K::Number, D::PriceLevel, {}, G::Price, std::nullopt, 0, false, {}, {}},  // 29
    {"sma", "終値の移動平均", K::Number, D::PriceLevel, {}, G::Trend, I::Sma, 0, true, {}, {}},  // 30
    {"ema", "終値の指数移動平均", K::Number, D::PriceLevel, {}, G::Trend, I::Ema, 0, true, {}, {}},  // 31
    {"rsi", "RSI", K::Number, D::Ratio, {}, G::Oscillator, I::Rsi, 0, true, {}, {}},  // 32
    {"rci", "RCI", K::Number, D::Ratio, {}, G::Oscillator, I::Rci, 0, true, {}, {}},  // 33
    {"macd", "MACD", K::Number, D::PriceDiff, {}, G::Trend, I::Macd, 0, true, {}, {}},  // 34
    {"macd_signal", "MACD のシグナル", K::Number, D::PriceDiff, {}, G::Trend, I::Macd, 1, true, {}, {}},  // 35
    {"macd_hist", "MACD のヒストグラム", K::Number, D::PriceDiff, {}, G::Trend, I::Macd, 2, true, {}, {}},  // 36
    {"stc_k", "ストキャスティクス %K", K::Number, D::Ratio, {}, G::Oscillator, I::Stc, 0, true, {}, {}},  // 37
    {"stc_d", "ストキャスティクス %D", K::Number, D::Ratio, {}, G::Oscillator, I::Stc, 1, true, {}, {}},  // 38
    {"stc_slow_d", "ストキャスティクス Slow%D", K::Number, D::Ratio, {}, G::Oscillator, I::Stc, 2, true, {}, {}},  // 39
    {"pb_trend", "PB トレンド", K::Enum, D::None, kTrendWords, G::Trend, I::PbTrend, 0, true, {}, {}},  // 40
    {"pb_last_peak", "PB の最後のピーク", K::Number, D::PriceLevel, {}, G::Level, I::PbTrend, 1, true, {}, {}},  // 41
    {"pb_last_bottom", "PB の最後のボトム", K::Number, D::PriceLevel, {}, G::Level, I::PbTrend, 2, true, {}, {}},  // 42
    {"pb_wave", "PB の波の向き", K::Enum, D::None, kWaveWords, G::Trend, I::PbTrend, 3, true, {}, {}},  // 43
    {"hl_upper", "HL バンドの上限（前の足まで）", K::Number, D::PriceLevel, {}, G::Level, I::HlBand, 0, true, {}, {}},  // 44
    {"hl_lower", "HL バンドの下限（前の足まで）", K::Number, D::PriceLevel, {}, G::Level, I::HlBand, 1, true, {}, {}},  // 45
    {"ir_high", "時間帯の高値", K::Number, D::PriceLevel, {}, G::Level, I::Ir, 0, true, {}, kWindowEnd},  // 46
    {"ir_low", "時間帯の安値", K::Number, D::PriceLevel, {}, G::Level, I::Ir, 1, true, {}, kWindowEnd},  // 47
    {"ir_close", "時間帯の終値", K::Number, D::PriceLevel, {}, G::Level, I::Ir, 3, true, {}, kWindowEnd},  // 48
    {"ir_range", "時間帯の値幅", K::Number, D::PriceDiff, {}, G::Level, I::Ir, 2, true, {}, kWindowEnd},  // 49
    {"day_range", "日中の値幅", K::Number, D::PriceDiff, {}, G::Range, std::nullopt, 0, true, {}, {}},  // 50
    {"night_range", "ナイトの値幅", K::Number, D::PriceDiff, {}, G::Range, std::nullopt, 0, true, kNight, {}},  // 51
    {"all_range", "取引日の値幅", K::Number, D::PriceDiff, {}, G::Range, std::nullopt, 0, true, kNight, {}},  // 52
    {"night_body", "ナイトの実体", K::Number, D::PriceDiff, {}, G::Range, std::nullopt, 0, true, kNight, {}},  // 53
    {"body", "日中の実体", K::Number, D::PriceDiff, {}, G::Range, std::nullopt, 0, true, {}, {}},  // 54
    {"gap_day", "日中寄りギャップ", K::Number, D::PriceDiff, {}, G::Gap, std::nullopt, 0, true, kNight, {}},  // 55
    {"gap_night", "ナイト寄りギャップ", K::Number, D::PriceDiff, {}, G::Gap, std::nullopt, 0, true, kNight, {}},  // 56
    {"prev_change", "前取引日比", K::Number, D::PriceDiff, {}, G::VsPrevious, std::nullopt, 0, true, {}, {}},  // 57
    {"day_back_to_night_close_min", "日中寄りからナイト終値までの分", K::Minutes, D::Count, {}, G::Gap, std::nullopt, 0, true, kNight, {}},  // 58
    {"night_back_to_day_close_min", "ナイト寄りから日中終値までの分", K::Minutes, D::Count, {}, G::Gap, std::nullopt, 0, true, kNight, kNightOpenMoved},  // 59
    {"day_back_to_night_close", "日中でナイト終値まで戻った", K::Bool, D::None, kBackWords, G::Gap, std::nullopt, 0, true, kNight, {}},  // 60
    {"night_back_to_day_close", "ナイトで日中終値まで戻った", K::Bool, D::None, kBackWords, G::Gap, std::nullopt, 0, true, kNight, {}},  // 61
    {"open_to_high", "日中の寄りから高値", K::Number, D::PriceDiff, {}, G::Range, std::nullopt, 0, true, {}, {}},  // 62
    {"night_open_to_high", "ナイトの寄りから高値", K::Number, D::PriceDiff, {}, G::Range, std::nullopt, 0, true, kNight, {}},  // 63
    {"all_open_to_high", "取引日の寄りから高値", K::Number, D::PriceDiff, {}, G::Range, std::nullopt, 0, true, kNight, {}},  // 64
    {"open_to_low", "日中の寄りから安値", K::Number, D::PriceDiff, {}, G::Range, std::nullopt, 0, true, {}, {}},  // 65
    {"night_open_to_low", "ナイトの寄りから安値", K::Number, D::PriceDiff, {}, G::Range, std::nullopt, 0, true, kNight, {}},  // 66
    {"all_open_to_low", "取引日の寄りから安値", K::Number, D::PriceDiff, {}, G::Range, std::nullopt, 0, true, kNight, {}},  // 67
    {"avg_day_range20", "日中値幅の 20 日平均", K::Number, D::PriceDiff, {}, G::Range, std::nullopt, 0, false, {}, {}},  // 68
    {"avg_day_range", "日中値幅の N 日平均", K::Number, D::PriceDiff, {}, G::Range, I::AvgDayRange, 0, true, {}, {}},  // 69
    {"avg_night_range", "ナイト値幅の N 日平均", K::Number, D::PriceDiff, {}, G::Range, I::AvgDayRange, 1, true, {}, {}},  // 70
    {"avg_all_range", "取引日値幅の N 日平均", K::Number, D::PriceDiff, {}, G::Range, I::AvgDayRange, 2, true, {}, {}},  // 71
    {"sma25_slope5", "25 日平均の傾き（5 取引日）", K::Number, D::PriceDiff, {}, G::Trend, std::nullopt, 0, true, {}, {}},  // 72
    {"open_pos", "寄りの位置（日中レンジ内）", K::Number, D::Ratio, {}, G::Position, std::nullopt, 0, true, {}, {}},  // 73
    {"night_open_pos", "寄りの位置（ナイトレンジ内）", K::Number, D::Ratio, {}, G::Position, std::nullopt, 0, true, kNight, {}},  // 74
    {"all_open_pos", "寄りの位置（取引日レンジ内）", K::Number, D::Ratio, {}, G::Position, std::nullopt, 0, true, kNight, {}},  // 75
    {"close_pos", "引けの位置（日中レンジ内）", K::Number, D::Ratio, {}, G::Position, std::nullopt, 0, true, {}, {}},  // 76
    {"night_close_pos", "引けの位置（ナイトレンジ内）", K::Number, D::Ratio, {}, G::Position, std::nullopt, 0, true, kNight, {}},  // 77
    {"all_close_pos", "引けの位置（取引日レンジ内）", K::Number, D::Ratio, {}, G::Position, std::nullopt, 0, true, kNight, {}},  // 78
    {"efficiency", "日中の実体と値幅の割合", K::Number, D::Ratio, {}, G::Range, std::nullopt, 0, true, {}, {}},  // 79
    {"night_efficiency", "ナイトの実体と値幅の割合", K::Number, D::Ratio, {}, G::Range, std::nullopt, 0, true, kNight, {}},  // 80
    {"all_efficiency", "取引日の実体と値幅の割合", K::Number, D::Ratio, {}, G::Range, std::nullopt, 0, true, kNight, {}},  // 81
    {"range_ratio", "値幅の比（ナイト ÷ 日中）", K::Number, D::Ratio, {}, G::NightAndDay, std::nullopt, 0, true, kNight, {}},  // 82
    {"vol_open_share", "出来高の割合（寄り 30 分 ÷ 日中）", K::Number, D::Ratio, {}, G::Volume, std::nullopt, 0, true, {}, {}},  // 83
    {"vol_rel_20", "日中の出来高の 20 日平均比", K::Number, D::Ratio, {}, G::Volume, std::nullopt, 0, true, {}, {}},  // 84
    {"night_vol_rel_20", "ナイトの出来高の 20 日平均比", K::Number, D::Ratio, {}, G::Volume, std::nullopt, 0, true, kNight, {}},  // 85
    {"all_vol_rel_20", "取引日の出来高の 20 日平均比", K::Number, D::Ratio, {}, G::Volume, std::nullopt, 0, true, kNight, {}},  // 86
    {"pos_in_20d", "引けの位置（20 日レンジ内）", K::Number, D::Ratio, {}, G::Position, std::nullopt, 0, true, {}, {}},  // 87
    {"vol_day", "日中の出来高", K::Number, D::Count, {}, G::Volume, std::nullopt, 0, true, {}, {}},  // 88
    {"vol_all", "取引日の出来高", K::Number, D::Count, {}, G::Volume, std::nullopt, 0, true, kNight, {}},  // 89
    {"vol_night", "ナイトの出来高", K::Number, D::Count, {}, G::Volume, std::nullopt, 0, true, kNight, {}},  // 90
    {"day_bars", "日中の 1 分足の本数", K::Number, D::Count, {}, G::DataQuality, std::nullopt, 0, true, {}, {}},  // 91
    {"up_streak", "連続上昇", K::Number, D::Count, {}, G::VsPrevious, std::nullopt, 0, true, {}, {}},  // 92
    {"down_streak", "連続下落", K::Number, D::Count, {}, G::VsPrevious, std::nullopt, 0, true, {}, {}},  // 93
    {"t_day_high", "日中高値までの分", K::Minutes, D::Count, {}, G::HighLow, std::nullopt, 0, true, {}, kDayCloseMoved},  // 94
    {"t_day_low", "日中安値までの分", K::Minutes, D::Count, {}, G::HighLow, std::nullopt, 0, true, {}, kDayCloseMoved},  // 95
    {"t_night_high", "ナイト高値までの分", K::Minutes, D::Count, {}, G::HighLow, std::nullopt, 0, true, kNight, kNightOpenMoved},  // 96
    {"t_night_low", "ナイト安値までの分", K::Minutes, D::Count, {}, G::HighLow, std::nullopt, 0, true, kNight, kNightOpenMoved},  // 97
    {"hl_minutes", "高値と安値の間の分", K::Minutes, D::Count, {}, G::HighLow, std::nullopt, 0, true, {}, {}},  // 98
    {"night_hl_minutes", "ナイトの高値と安値の間の分", K::Minutes, D::Count, {}, G::HighLow, std::nullopt, 0, true, kNight, {}},  // 99
    {"all_hl_minutes", "取引日の高値と安値の間の分", K::Minutes, D::Count, {}, G::HighLow, std::nullopt, 0, true, kNight, kNightOpenCross},  // 100
    {"all_t_high", "取引日高値までの分", K::Minutes, D::Count, {}, G::HighLow, std::nullopt, 0, true, kNight, kNightOpenCross},  // 101
    {"all_t_low", "取引日安値までの分", K::Minutes, D::Count, {}, G::HighLow, std::nullopt, 0, true, kNight, kNightOpenCross},  // 102
    {"is_month_start", "月初", K::Bool, D::None, {}, G::Calendar, std::nullopt, 0, true, {}, {}},  // 103
    {"is_month_end", "月末", K::Bool, D::None, {}, G::Calendar, std::nullopt, 0, true, {}, {}},  // 104
    {"is_holiday_trading", "祝日取引", K::Bool, D::None, {}, G::Calendar, std::nullopt, 0, true, {}, {}},  // 105
    {"is_us_holiday", "米国休場日", K::Bool, D::None, {}, G::Calendar, std::nullopt, 0, true, {}, {}},  // 106
    {"is_us_holiday_after", "米国休場明け", K::Bool, D::None, {}, G::Calendar, std::nullopt, 0, true, kNight, {}},  // 107
    {"day_finished", "日中が終わっている", K::Bool, D::None, {}, G::DataQuality, std::nullopt, 0, false, {}, {}},  // 108
    {"day_open_delayed", "日中の寄り付きが 08:45 でない", K::Bool, D::None, {}, G::DataQuality, std::nullopt, 0, false, {}, {}},  // 109
    {"night_open_delayed", "ナイトの寄り付きが予定どおりでない", K::Bool, D::None, {}, G::DataQuality, std::nullopt, 0, false, {}, {}},  // 110
    {"night_link_uncertain", "ナイトの結び付きが不確か", K::Bool, D::None, {}, G::DataQuality, std::nullopt, 0, true, {}, {}},  // 111
}};
// clang-format on

struct WordLabel {
  // The stored form of a value, as it appears in a row or a condition; enum_value_label compares
  // it exactly, including case.
  std::string_view word;
  // The Japanese text shown in place of the word.
  std::string_view label;
};

// Labels are found by word, not by position, so the order within these tables is free. A word
// missing from its table is not an error; it gets an empty label.
constexpr WordLabel kStatusLabels[] = {
    {"trading", "取引日"}, {"holiday", "休場"}, {"data_gap", "欠損"}, {"unknown", "不明"}};
constexpr WordLabel kWeekdayLabels[] = {
    {"Mon", "月"}, {"Tue", "火"}, {"Wed", "水"}, {"Thu", "木"}, {"Fri", "金"}};
constexpr WordLabel kSqLabels[] = {
    {"none", "SQ でない"}, {"minor", "マイナー SQ"}, {"major", "メジャー SQ"}};
// A day row can hold same_bar, so it has a label although no condition may
// name it.
constexpr WordLabel kOrderLabels[] = {
    {"high_first", "高値が先"}, {"low_first", "安値が先"}, {"same_bar", "同じ足"}};
constexpr WordLabel kRangeRelLabels[] = {
    {"inside", "はらみ"}, {"outside", "包み"}, {"break_up", "上抜け"}, {"break_down", "下抜け"}};
constexpr WordLabel kNightVsDayLabels[] = {
    {"continue", "継続"}, {"reverse", "反転"}, {"flat", "横ばい"}};
constexpr WordLabel kCandleLabels[] = {
    {"bullish", "陽線"}, {"bearish", "陰線"}, {"doji", "十字線"}};
constexpr WordLabel kTrendLabels[] = {{"up", "上昇トレンド"},
                                      {"up_effective", "実質上昇"},
                                      {"none", "トレンドレス"},
                                      {"down_effective", "実質下降"},
                                      {"down", "下降トレンド"}};
constexpr WordLabel kWaveLabels[] = {{"wave_up", "上昇波動"}, {"wave_down", "下落波動"}};
// Keyed by the words true and false, because enum_value_label takes text: a caller holding the
// bool from bool_of has to turn it into one of these words first.
constexpr WordLabel kBackLabels[] = {{"true", "戻った"}, {"false", "戻らなかった"}};

// Ties a column key to its labels. The span refers to a table with static storage, so several keys
// can share one table without copying it.
struct KeyLabels {
  std::string_view key;
  std::span<const WordLabel> labels;
};

// The keys repeat those in kColumns by hand and nothing checks them at compile time; a misspelt
// key would just yield empty labels. A key may appear once, as enum_value_label stops at the first
// match. Other bool columns, such as is_month_start, have no entry and so no label.
constexpr KeyLabels kLabels[] = {
    {"status", kStatusLabels},
    {"weekday", kWeekdayLabels},
    {"sq_kind", kSqLabels},
    {"hl_order", kOrderLabels},
    {"night_hl_order", kOrderLabels},
    {"all_hl_order", kOrderLabels},
    {"prev_range_rel", kRangeRelLabels},
    {"night_vs_day", kNightVsDayLabels},
    {"day_candle", kCandleLabels},
    {"night_candle", kCandleLabels},
    {"all_candle", kCandleLabels},
    {"pb_trend", kTrendLabels},
    {"pb_wave", kWaveLabels},
    {"day_back_to_night_close", kBackLabels},
    {"night_back_to_day_close", kBackLabels},
};

// Indexed by the numeric value of Indicator, so the order must follow the enumerators. The fixed
// size rejects an extra name at compile time, but a missing one would leave an empty view at the
// end. A name covers a whole indicator, not a column: macd stands for the three columns macd,
// macd_signal and macd_hist.
constexpr std::string_view kIndicatorNames[kIndicatorCount] = {
    "avg_day_range", "sma", "ema", "rsi", "rci", "macd", "stc", "ir", "hl_band", "pb_trend"};

// Indexed by the numeric value of ColumnGroup, so a new group needs its text at the same position.
// Inserting one in the middle shifts the text of the groups after it; one without a text comes out
// of group_text as an empty view.
constexpr std::string_view kGroupTexts[] = {
    "価格",       "値幅",     "位置",         "高値安値",
    "ギャップ",   "出来高",   "ナイトと日中", "前の取引日との比較",
    "暦",         "トレンド", "オシレーター", "水準",
    "データの質", "見出し"};

// Indexed by the numeric value of Note. Adjacent literals without a comma join into one string, as
// the second text does on purpose; a comma lost elsewhere would merge two notes and shift the
// later ones. In the third text the clock runs through the break from 06:00 to 08:45, which adds
// 165 minutes: counted from 17:00, the night ends at 780 and the day opens at 945. In the last, a
// window meant to stop at 09:00 sharp ends at 08:59.
constexpr std::string_view kNoteTexts[] = {
    "2024-11-04 以前は、ナイトの寄り付きが 16:30 です（以降は 17:00）",
    "2024-11-04 以前は、日中の引けが 15:15 です（以降は 15:45）。390 分より大きい条件は、"
    "変更前の日には当てはまりません",
    "取引日の寄り（17:00）から時計どおりに数えます。06:00〜08:45 は取引がありませんが、"
    "その分も含みます",
    "終了の分の足も入ります（9 時ちょうどまでなら 終了を 08:59 に）",
};

// Keys are compared by length first: most differ there, and the check is
// one comparison.
bool same_key(std::string_view a, std::string_view b) {
  return a.size() == b.size() && a == b;
}

// Brings the row's numeric types to one double. T is deduced from std::optional, so a member that
// is a plain number does not compile here; number columns must be optional in the row. Integers
// beyond 2^53 in size could lose their last digits in the cast.
template <class T>
std::optional<double> as_number(const std::optional<T>& v) {
  if (!v) return std::nullopt;
  const double d = static_cast<double>(*v);
  // NaN and infinity count as no value, so callers have one kind of missing to handle and no
  // comparison runs against a NaN.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// The member pointer is a template argument, so each member gets its own plain function that takes
// just the row. That is what lets a table hold the readers as function pointers and number_reader
// hand one out.
template <auto M>
std::optional<double> read_number(const DayFeatureRow& row) {
  return as_number(row.*M);
}

// Works for a bool member as well as an optional one, since both convert to the return type; an
// empty optional stays empty and does not become false.
template <auto M>
std::optional<bool> read_bool(const DayFeatureRow& row) {
  return row.*M;
}

// Pairs a key with the function that reads its member. V is the type delivered, double or bool,
// not the type stored in the row.
template <class V>
struct RowField {
  std::string_view key;
  std::optional<V> (*read)(const DayFeatureRow&);
};

// The key is the member's own name, so a reader and its row field cannot
// drift apart.
#define KOVALIN_ROW_FIELD(reader, member) \
  { #member, &reader < &DayFeatureRow::member> }

// Holds the Number and Minutes columns that are row members. Columns tied to an indicator, such as
// sma, rsi or avg_day_range, are absent, so a lookup of those finds nothing; avg_day_range20 and
// sma25_slope5 are ordinary members and are present. The macro spells the key from the member
// name, so renaming a member in the row also changes the key and must be matched in kColumns.
constexpr RowField<double> kNumberFields[] = {
    KOVALIN_ROW_FIELD(read_number, night_open),
    KOVALIN_ROW_FIELD(read_number, night_high),
    KOVALIN_ROW_FIELD(read_number, night_low),
    KOVALIN_ROW_FIELD(read_number, night_close),
    KOVALIN_ROW_FIELD(read_number, day_open),
    KOVALIN_ROW_FIELD(read_number, day_high),
    KOVALIN_ROW_FIELD(read_number, day_low),
    KOVALIN_ROW_FIELD(read_number, day_close),
    KOVALIN_ROW_FIELD(read_number, all_high),
    KOVALIN_ROW_FIELD(read_number, all_low),
    KOVALIN_ROW_FIELD(read_number, all_body),
    KOVALIN_ROW_FIELD(read_number, session_open),
    KOVALIN_ROW_FIELD(read_number, vwap_day),
    KOVALIN_ROW_FIELD(read_number, prev_day_close),
    KOVALIN_ROW_FIELD(read_number, day_range),
    KOVALIN_ROW_FIELD(read_number, night_range),
    KOVALIN_ROW_FIELD(read_number, all_range),
    KOVALIN_ROW_FIELD(read_number, night_body),
    KOVALIN_ROW_FIELD(read_number, body),
    KOVALIN_ROW_FIELD(read_number, gap_day),
    KOVALIN_ROW_FIELD(read_number, gap_night),
    KOVALIN_ROW_FIELD(read_number, prev_change),
    KOVALIN_ROW_FIELD(read_number, day_back_to_night_close_min),
    KOVALIN_ROW_FIELD(read_number, night_back_to_day_close_min),
    KOVALIN_ROW_FIELD(read_number, open_to_high),
    KOVALIN_ROW_FIELD(read_number, night_open_to_high),
    KOVALIN_ROW_FIELD(read_number, all_open_to_high),
    KOVALIN_ROW_FIELD(read_number, open_to_low),
    KOVALIN_ROW_FIELD(read_number, night_open_to_low),
    KOVALIN_ROW_FIELD(read_number, all_open_to_low),
    KOVALIN_ROW_FIELD(read_number, avg_day_range20),
    KOVALIN_ROW_FIELD(read_number, sma25_slope5),
    KOVALIN_ROW_FIELD(read_number, open_pos),
    KOVALIN_ROW_FIELD(read_number, night_open_pos),
    KOVALIN_ROW_FIELD(read_number, all_open_pos),
    KOVALIN_ROW_FIELD(read_number, close_pos),
    KOVALIN_ROW_FIELD(read_number, night_close_pos),
    KOVALIN_ROW_FIELD(read_number, all_close_pos),
    KOVALIN_ROW_FIELD(read_number, efficiency),
    KOVALIN_ROW_FIELD(read_number, night_efficiency),
    KOVALIN_ROW_FIELD(read_number, all_efficiency),
    KOVALIN_ROW_FIELD(read_number, range_ratio),
    KOVALIN_ROW_FIELD(read_number, vol_open_share),
    KOVALIN_ROW_FIELD(read_number, vol_rel_20),
    KOVALIN_ROW_FIELD(read_number, night_vol_rel_20),
    KOVALIN_ROW_FIELD(read_number, all_vol_rel_20),
    KOVALIN_ROW_FIELD(read_number, pos_in_20d),
    KOVALIN_ROW_FIELD(read_number, vol_day),
    KOVALIN_ROW_FIELD(read_number, vol_all),
    KOVALIN_ROW_FIELD(read_number, vol_night),
    KOVALIN_ROW_FIELD(read_number, day_bars),
    KOVALIN_ROW_FIELD(read_number, up_streak),
    KOVALIN_ROW_FIELD(read_number, down_streak),
    KOVALIN_ROW_FIELD(read_number, t_day_high),
    KOVALIN_ROW_FIELD(read_number, t_day_low),
    KOVALIN_ROW_FIELD(read_number, t_night_high),
    KOVALIN_ROW_FIELD(read_number, t_night_low),
    KOVALIN_ROW_FIELD(read_number, hl_minutes),
    KOVALIN_ROW_FIELD(read_number, night_hl_minutes),
    KOVALIN_ROW_FIELD(read_number, all_hl_minutes),
    KOVALIN_ROW_FIELD(read_number, all_t_high),
    KOVALIN_ROW_FIELD(read_number, all_t_low),
};

// Covers the columns of kind Bool, including the two back-to-close columns that also have words
// and labels.
constexpr RowField<bool> kBoolFields[] = {
    KOVALIN_ROW_FIELD(read_bool, is_month_start),
    KOVALIN_ROW_FIELD(read_bool, is_month_end),
    KOVALIN_ROW_FIELD(read_bool, is_holiday_trading),
    KOVALIN_ROW_FIELD(read_bool, is_us_holiday),
    KOVALIN_ROW_FIELD(read_bool, is_us_holiday_after),
    KOVALIN_ROW_FIELD(read_bool, day_finished),
    KOVALIN_ROW_FIELD(read_bool, day_open_delayed),
    KOVALIN_ROW_FIELD(read_bool, night_open_delayed),
    KOVALIN_ROW_FIELD(read_bool, night_link_uncertain),
    KOVALIN_ROW_FIELD(read_bool, day_back_to_night_close),
    KOVALIN_ROW_FIELD(read_bool, night_back_to_day_close),
};

#undef KOVALIN_ROW_FIELD

// Scans the table and applies the reader of the first matching key. The array is taken by
// reference so that its length N is deduced and the loop needs no separate count.
template <class V, size_t N>
std::optional<V> read_field(const RowField<V> (&fields)[N], const DayFeatureRow& row,
                            std::string_view key) {
  for (const RowField<V>& f : fields) {
    if (same_key(f.key, key)) return f.read(row);
  }
  // An unknown key gives the same empty result as a known key whose value is missing in this row.
  // For numbers, number_reader tells the two apart.
  return std::nullopt;
}

// Turns an enum value into the word that the JSON layer uses for it, so the words compared in
// conditions and those written out come from one place.
template <class E>
std::optional<std::string> snake_of(E value) {
  const std::string_view text = json::enum_text(value);
  // An enum value without a word becomes no value, so callers do not receive an empty string as if
  // it were a word.
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Overload for optional members. It is the more specialised template, so an optional argument
// picks it, and the inner call with the bare enum goes to the one above.
template <class E>
std::optional<std::string> snake_of(const std::optional<E>& value) {
  if (!value) return std::nullopt;
  return snake_of(*value);
}

}  // namespace

std::span<const DayColumn> columns() {
  return kColumns;
}

// The pointer refers to the static table, so it stays valid for the whole run and must not be
// freed. It is null for an unknown key, which callers have to test before passing the column by
// reference to the checks below.
const DayColumn* column(std::string_view key) {
  for (const DayColumn& c : kColumns) {
    if (same_key(c.key, key)) return &c;
  }
  return nullptr;
}

// Decides whether a condition may compare this column with the given word. For example hl_order
// accepts high_first but refuses same_bar, although a row can hold that.
bool enum_value_allowed(const DayColumn& column, std::string_view value) {
  // Testing the kind first matters for the back-to-close columns: they list true and false as
  // words, yet they are Bool and must be refused here.
  if (column.kind != ColumnKind::Enum) return false;
  for (const std::string_view w : column.values) {
    if (w == value) return true;
  }
  return false;
}

// Decides whether a threshold on this column may be given in the named unit. A price difference
// can be scaled, a price level cannot: gap_day takes yen, pct or avg_range, while day_high takes
// yen alone.
bool unit_allowed(const DayColumn& column, std::optional<std::string_view> unit) {
  // Leaving the unit out is accepted whatever the dimension, including None.
  if (!unit) return true;
  switch (column.dimension) {
    case Dimension::PriceLevel:
      return *unit == "yen";
    case Dimension::PriceDiff:
      return *unit == "yen" || *unit == "pct" || *unit == "avg_range";
    // These dimensions take no unit word, not even yen: vol_day with yen is refused, vol_day
    // without a unit passes. They are listed without a default label so that a compiler that warns
    // on unhandled enumerators can point out a new dimension.
    case Dimension::Ratio:
    case Dimension::Count:
    case Dimension::None:
      break;
  }
  return false;
}

// True when this row's value in this column is in doubt. An uncertain night link thus spoils
// night_high but not day_high in the same row.
bool dirty(const DayFeatureRow& row, const DayColumn& column) {
  // The flags in the list are not compared, just their presence. That holds while
  // NightLinkUncertain is the one flag used in kColumns; a second flag would need its own test
  // here. The night_link_uncertain column has an empty list, so it can still be read on the rows
  // it marks.
  return !column.dirty_when.empty() && row.night_link_uncertain;
}

// Empty for an unknown key, a missing value and a value that is not finite. The key is searched
// anew on each call, so a loop over many rows does better with number_reader.
std::optional<double> number_of(const DayFeatureRow& row, std::string_view key) {
  return read_field(kNumberFields, row, key);
}

// Resolves the key once and returns the function that reads it, so the scan is not repeated per
// row. The reader keeps no state and gives the same result as number_of for that key.
NumberReader number_reader(std::string_view key) {
  for (const RowField<double>& f : kNumberFields) {
    if (same_key(f.key, key)) return f.read;
  }
  // Null means that no row member has this key, as for sma; calling it without a test would be
  // undefined behaviour.
  return nullptr;
}

// Three outcomes matter to the caller: true, false and empty. Testing the optional itself asks
// whether there is a value, not whether that value is true.
std::optional<bool> bool_of(const DayFeatureRow& row, std::string_view key) {
  return read_field(kBoolFields, row, key);
}

// Gives the word of an enum column. The branches are written out because the members have
// different enum types, which one table of readers like those above would not take directly. A new
// enum column that lives in the row needs a branch here as well as its words and labels.
std::optional<std::string> enum_of(const DayFeatureRow& row, std::string_view key) {
  // The first three are passed on as the row holds them; the members after them are enums and go
  // through snake_of, which can turn a value without a word into an empty result.
  if (key == "status") return row.status;
  if (key == "weekday") return row.weekday;
  if (key == "sq_kind") return row.sq_kind;
  if (key == "hl_order") return snake_of(row.hl_order);
  if (key == "night_hl_order") return snake_of(row.night_hl_order);
  if (key == "all_hl_order") return snake_of(row.all_hl_order);
  if (key == "day_candle") return snake_of(row.day_candle);
  if (key == "night_candle") return snake_of(row.night_candle);
  if (key == "all_candle") return snake_of(row.all_candle);
  if (key == "night_vs_day") return snake_of(row.night_vs_day);
  if (key == "prev_range_rel") return snake_of(row.prev_range_rel);
  return std::nullopt;
}

// These overloads make the private snake_of template available for four enum types, so code that
// holds a bare value gets the same word that enum_of would give for it.
std::optional<std::string> as_snake(NightVsDay value) {
  return snake_of(value);
}
std::optional<std::string> as_snake(Candle value) {
  return snake_of(value);
}
std::optional<std::string> as_snake(PrevRangeRel value) {
  return snake_of(value);
}
std::optional<std::string> as_snake(HighLowOrder value) {
  return snake_of(value);
}

// Finds the label in two steps, key first and then word, because the same word can belong to
// different columns: none reads トレンドレス under pb_trend and SQ でない under sq_kind.
std::string_view enum_value_label(std::string_view key, std::string_view value) {
  for (const KeyLabels& k : kLabels) {
    if (!same_key(k.key, key)) continue;
    for (const WordLabel& w : k.labels) {
      if (w.word == value) return w.label;
    }
    // The key has been found and occurs once, so the remaining entries cannot help; an unlisted
    // word ends in the empty label below.
    break;
  }
  return {};
}

std::string_view indicator_name(Indicator indicator) {
  // The cast to an unsigned type lets one comparison cover both ends: a negative value would
  // become a very large index and fail the bound check too. group_text and note_text rely on the
  // same step.
  const auto i = static_cast<size_t>(indicator);
  return i < kIndicatorCount ? kIndicatorNames[i] : std::string_view{};
}

std::string_view group_text(ColumnGroup group) {
  const auto i = static_cast<size_t>(group);
  // The bound is the number of texts present, so a group added without its text gives an empty
  // view and not a read past the array.
  return i < std::size(kGroupTexts) ? kGroupTexts[i] : std::string_view{};
}

std::string_view note_text(Note note) {
  const auto i = static_cast<size_t>(note);
  return i < std::size(kNoteTexts) ? kNoteTexts[i] : std::string_view{};
}

std::string_view flag_text(QualityFlag flag) {
  // No default label, so a compiler that warns on unhandled enumerators can report a new flag; a
  // value outside the enumerators falls through to the empty view.
  switch (flag) {
    case QualityFlag::NightLinkUncertain:
      return "ナイトの結び付きが不確か";
  }
  return {};
}

}  // namespace zu225_vavivavu::models::day_columns
