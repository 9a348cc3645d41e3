/*
 * Supplies fixed input for backtest tests: one complete request as JSON text, and generated lists
 * of journal candidates. The request is a single literal that the compiler joins from adjacent raw
 * strings, so the line breaks in the source add no characters to it and every comma has to stand
 * inside a piece. Its values include nulls, negative numbers, non-ASCII text and
 * 18446744073709551615, the largest 64-bit unsigned integer, which a reader going through double
 * could not keep exactly. The candidates are computed from their index alone, so equal counts give
 * equal lists.
 */
#include "zu225_vavivavu/testing/backtest_request.hpp"

#include <cstdint>
#include <vector>

namespace zu225_vavivavu::testing::backtest_request {

namespace {

// Each line is one key, in declaration order.
constexpr const char* kFullRequest =
    R"({"hl_band_length":20,)"
    R"("target_profit":300.0,)"
    R"("stop_loss":150.25,)"
    R"("entry_method":3,)"
    R"("mintick":5.0,)"
    R"("start_date":"2024-01-04",)"
    R"("end_date":"2026-09-30",)"
    R"("timeframe_minutes":15,)"
    R"("signal_groups":{)"
    R"("A":{"name":"買いシグナル","conditions":[{"indicator":"rsi","params":{"period1":14},"condition":"cross_up","threshold":30.0},)"
    R"({"indicator":"sma","params":{"period1":25,"source":"close"},"condition":"above","threshold":null}],"logic":"AND"},)"
    R"("B":{"name":null,"conditions":[],"logic":"AND"}},)"
    R"("entry_config":{"signal_group":"A","method":2,"time_filter":{"ranges":[{"start":"09:00","end":"11:30"},{"start":"21:00","end":"02:00"}]}},)"
    R"("exit_config":{"time_expire":{"bars":10,"fill_method":"close"},"time_of_day":{"time":"14:55"},)"
    R"("reverse_signal":{"signal_groups":["B"]},"doten":{"signal_groups":["A","B"]}},)"
    R"("profit_take_config":{"timing":"close","fill_method":"next_bar_open","conditions":[)"
    R"({"type":"fixed","value":300.0},{"type":"after_bars","bars":8,"value":50.0},)"
    R"({"type":"trailing_reversal","threshold":200.0,"reversal":60.0},{"type":"trailing_ratio","threshold":100.0,"ratio":0.5}]},)"
    R"("stop_loss_config":{"timing":"intrabar","fill_method":"bar_close","conditions":[)"
    R"({"type":"fixed","value":150.0},{"type":"after_bars","bars":5,"value":-50.5},{"type":"signal_bar","mintick_multiplier":2.0}]},)"
    R"("unit":"yen",)"
    R"("time_expire_bars":12,)"
    R"("time_of_day_exit":"15:10",)"
    R"("trailing_start":120.0,)"
    R"("trailing_offset":0.1,)"
    R"("signal_bar_stop_offset":10.0,)"
    R"("entry_time_filter_mode":"exclude",)"
    R"("entry_time_filters":[{"from":"08:45","to":"09:15"},{"from":"23:00","to":"01:30"}],)"
    R"("holiday_filter_mode":"only",)"
    R"("us_holiday_filter":{"mode":"exclude","parts":["day_before","night","day_after"]},)"
    R"("entry_weekday_filter":[0,1,2,3,4],)"
    R"("session_exit_day":true,)"
    R"("session_exit_night":false,)"
    R"("session_exit_conditional":true,)"
    R"("session_exit_judge_timing":"1bar_before",)"
    R"("session_exit_condition_type":"range",)"
    R"("session_exit_condition_value1":-25.5,)"
    R"("session_exit_condition_value2":1e-7,)"
    R"("session_exit_execution":"next_session_open",)"
    R"("entry_signal":17,)"
    R"("entry_execution":5,)"
    R"("entry_expiry":7,)"
    R"("ir_start":"09:00",)"
    R"("ir_end":"09:30",)"
    R"("candle_break_mode":2,)"
    R"("candle_break_include_doji":true,)"
    R"("candle_break_reverse":false,)"
    R"("candle_break_valid_bars":3,)"
    R"("candle_break_anchor_update":"preserve_structure",)"
    R"("timed_entry_time":"10:00",)"
    R"("timed_entry_direction":"short",)"
    R"("indicator_filters":{"conditions":[)"
    R"({"indicator":"ir","params":{"ir_end":"09:30","ir_start":"09:00","price_source":"high","sell_price_source":"low"},)"
    R"("condition":"above","threshold":null,"threshold2":null,"sell_condition":"below","direction_aware":true,)"
    R"("cross_lookback":3,"timeframe":60,"cross_from":1,"cross_within":5},)"
    R"({"indicator":"macd","params":{"period1":12,"period2":26,"signal_period":9},"condition":"line1_cross_up_line3",)"
    R"("threshold":0.0,"threshold2":-0.5,"sell_condition":null,"direction_aware":false,)"
    R"("cross_lookback":null,"timeframe":null,"cross_from":null,"cross_within":null}],"logic":"or"},)"
    R"("candle_filters":[)"
    R"({"bars_ago":1,"higher_high":true,"lower_high":false,"higher_low":true,"lower_low":false,)"
    R"("bullish":true,"bearish":false,"doji":false,"direction_aware":true,"reverse":false},)"
    R"({"bars_ago":2,"higher_high":false,"lower_high":false,"higher_low":false,"lower_low":false,)"
    R"("bullish":false,"bearish":false,"doji":true,"direction_aware":false,"reverse":true}],)"
    R"("candle_filter_logic":"or",)"
    R"("candle_filter":{"bars_ago":0,"higher_high":false,"lower_high":true,"higher_low":false,"lower_low":true,)"
    R"("bullish":false,"bearish":true,"doji":false,"direction_aware":false,"reverse":false},)"
    R"("filter_groups":[{"logic":"or","indicators":[0,1],"candles":[1]},{"logic":"and","indicators":[],"candles":[0]}],)"
    R"("trade_direction":"both",)"
    R"("debug":true,)"
    R"("debug_trade_index":18446744073709551615,)"
    R"("pb_enabled":true,)"
    R"("pb_length":7,)"
    R"("pb_trend_turn_target":"with_effective",)"
    R"("pb_trend_turn_from_effective":true,)"
    R"("pb_trend_turn_from_trendless":false,)"
    R"("pb_trend_turn_reverse":true,)"
    R"("include_chart":true,)"
    R"("include_trades":false,)"
    R"("intrabar_precision":true,)"
    R"("pullback_confirm_bars":255,)"
    R"("pullback_offset":-12.5,)"
    R"("exit_hl_band_length":9,)"
    R"("exit_on_entry_bar":false,)"
    R"("use_reverse_signal":true,)"
    R"("reverse_signal_mode":"technical_filtered",)"
    R"("engine_mode":"rt",)"
    R"("rt_all_entries_mode":true,)"
    R"("use_1s_bar":false,)"
    R"("multi_unit":{"num_units":3,"unit_rules":[)"
    R"({"target_profit":200.0,"stop_loss":null,"signal_bar_stop_offset":null,"trailing_start":null,)"
    R"("trailing_offset":null,"time_expire_bars":6,"time_of_day_exit":null,"session_exit_day":null,)"
    R"("session_exit_night":null,"session_exit_conditional":null,"session_exit_judge_timing":null,)"
    R"("session_exit_condition_type":null,"session_exit_condition_value1":null,)"
    R"("session_exit_condition_value2":null,"session_exit_execution":null,"exit_hl_band_length":null,)"
    R"("use_reverse_signal":false},)"
    R"({"target_profit":400.0,"stop_loss":80.0,"signal_bar_stop_offset":5.0,"trailing_start":250.0,)"
    R"("trailing_offset":40.0,"time_expire_bars":null,"time_of_day_exit":"14:30","session_exit_day":true,)"
    R"("session_exit_night":true,"session_exit_conditional":false,"session_exit_judge_timing":"session_end",)"
    R"("session_exit_condition_type":"above","session_exit_condition_value1":10.0,)"
    R"("session_exit_condition_value2":20.0,"session_exit_execution":"session_end","exit_hl_band_length":4,)"
    R"("use_reverse_signal":null}],"shared_stop_loss":120.0},)"
    R"("multi_unit_unset_is_off":true,)"
    R"("journal_id":-3})";

}  // namespace

const std::string& full_request_json() {
  // Built on the first call and kept for later ones, so callers share one string and the reference
  // stays valid after the return. The language makes this first initialisation safe when several
  // threads call at once.
  static const std::string text = kFullRequest;
  return text;
}

// Derives each field from the index i. For i = 425 the row is 426, the price 38000 + 5 * 25 =
// 38125, the day 1 + 1 = 2, the hour 9 + 65 / 60 = 10 and the minute 5, which gives
// 20260902100500; the entry is short and not marked exact. A count of 0 gives an empty list, not a
// null pointer.
std::shared_ptr<const models::backtest::JournalEntries> journal_candidates(size_t count) {
  auto entries = std::make_shared<models::backtest::JournalEntries>();
  // The length is known up front, so the list is allocated once and does not move its entries
  // while it grows.
  entries->reserve(count);
  for (size_t i = 0; i < count; ++i) {
    models::backtest::JournalCandidate c;
    // Row ids start at 1 and rise by one, so they stay unique even where prices and entry times
    // repeat.
    c.row_id = static_cast<int64_t>(i) + 1;
    // Prices climb in steps of 5 from 38000 to 38995 and start over every 200 entries; these whole
    // numbers are exact in a double.
    c.entry_price = 38'000.0 + 5.0 * static_cast<double>(i % 200);
    // Six hours of minutes a day, over the 28 days from 2026-09-01.
    const int64_t minute = static_cast<int64_t>(i);
    // Index 359 is the last minute of day 1 and index 360 the first of day 2. After 28 * 360 =
    // 10080 entries the day returns to 1, so a longer list repeats its times and is no longer in
    // time order.
    const int64_t day = 1 + (minute / 360) % 28;
    // The remainder runs from 0 to 359, which keeps the hour between 9 and 14.
    const int64_t hour = 9 + (minute % 360) / 60;
    // Packs the time as decimal digits, year to second. The base has day 00, so adding day *
    // 1'000'000 with a day from 1 to 28 lands on a real September date without a carry into the
    // month; the seconds stay 00.
    c.entry_datetime_i14 =
        2026'09'00'000000 + day * 1'000'000 + hour * 10'000 + (minute % 60) * 100;
    c.is_long = i % 2 == 0;
    // True for every third entry while the side alternates every second one, so the first four
    // entries already cover all four pairings of side and exactness.
    c.exact_second = i % 3 == 0;
    entries->push_back(c);
  }
  // The pointer converts to one to const, so callers can share the list but not change it through
  // this pointer.
  return entries;
}

}  // namespace zu225_vavivavu::testing::backtest_request
