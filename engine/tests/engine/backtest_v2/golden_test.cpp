// Whole runs over a year of synthetic bars, each result's JSON text kept as
// a golden result: entry kinds, timeframes, intrabar data of minutes and of
// seconds, split positions (over seconds too), session exits of every
// timing, condition and execution, every kind of entry filter and the
// price-line conditions, one side of the trades, date windows, chart series
// and diagnostics, in the call forms the endpoint and the optimiser use.

#include "golden.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/engine/signal/hlband_detector/gate.hpp"

namespace bt = zu225_vavivavu::engine::backtest_v2;
namespace golden = zu225_vavivavu::engine::backtest_v2::golden;
namespace json = zu225_vavivavu::platform::json;
using bt::BacktestRequest;
using bt::OhlcBar;

namespace {

// The path is relative, so it resolves only when the working directory is engine/. From elsewhere
// read_gz gives an empty text and check stops at its assertion about the golden file before
// comparing a single case. This file holds the results of cases(); the other case lists have files
// of their own, so one can be rewritten without touching the rest.
constexpr const char* kFile = "tests/engine/backtest_v2/golden/runs.txt.gz";

// How a case hands its bars to the run.
enum class Feed {
  // 1-minute bars aggregated by the run, without 1-minute bars beside them.
  Plain,
  // 1-minute bars with the 1-minute bars beside them (intrabar data unless
  // the request turns it off), the session rows and the daily bars.
  Minutes,
  // Minutes, and the 1-second source.
  Seconds,
  // The endpoint's 1-minute run: the cache's columns, precomputed.
  Columns,
  // The endpoint's run on a cached timeframe: bars at the timeframe.
  Cached,
  // Columns with the cache's packed minutes in place of the label texts.
  MinuteColumns,
};

// The 1-minute bars of a case: the year, or the year with holes or with
// minutes given twice (Minutes then hands them without sessions or daily
// bars, as their derived data would not match).
enum class Market { Year, Gapped, Doubled };

// One golden run: the request it makes, the bars it is given and the options of the call. The
// lists below fill it by position, so field order is part of their meaning: in {name, 1440, extra,
// Feed::Minutes, false, false, 5} the last three are diagnostics, journal and band. A field added
// in the middle could shift such values without an error, so new ones belong at the end with a
// default.
struct Case {
  // Keys the result in the golden file and names the case in failures. The number after k is the
  // entry_signal of the request, which the k1 cases leave unset, and tf gives the timeframe. In
  // the minute-stage list a name containing "debug" also obliges the result to hold a debug
  // record.
  std::string name;
  // Written into the request as timeframe_minutes. With Feed::Cached it is also the key looked up
  // in year_timeframes, so such a case can use only 5, 15, 60 or 1440.
  uint32_t timeframe;
  // JSON members to add to the request, without the outer braces and without a comma at either
  // end, because run supplies both. An empty string is allowed and adds nothing. The members run
  // writes itself, such as target_profit and stop_loss, should appear here only inside nested
  // objects like unit_rules, or the key would stand twice in one object.
  std::string extra;
  // Minutes is the default, so a case that names no feed still gets the 1-minute bars, the session
  // rows, the daily bars and the timeframe cache.
  Feed feed = Feed::Minutes;
  // Passed as the second argument of the run and not written into the request, so two cases can
  // share one request text and differ only here.
  bool diagnostics = false;
  // Asks run to attach the entries of journal(). The projection test reads the same flag to hand
  // over crowded_journal() instead, so what it attaches depends on the caller.
  bool journal = false;
  // Becomes hl_band_length. The 1440-minute cases lower it to 5, since a year holds only a few
  // hundred daily bars and a band of 20 would use up far more of them before the first full
  // window.
  uint64_t band = 20;
  // Replaces only the minute bars. The columns, the cached timeframes and the 1-second source are
  // built from the full year whatever stands here, so Gapped and Doubled go with Feed::Minutes,
  // where run withholds the derived data.
  Market market = Market::Year;
};

// A single condition object with no comma after it, so it can stand alone in filters() or be
// followed by text that starts with a comma. It is a std::string and not a bare literal, which
// lets the cases join it to raw literals with +.
const std::string kSmaAbove =
    R"({"indicator":"sma","params":{"period1":50},"condition":"price_above"})";

// Builds one request member, with no comma around it, from condition objects the caller has
// already joined by commas. Nothing is escaped, so a malformed piece shows up only when run fails
// to parse the whole request. The filter_groups of the cases refer to these conditions by position
// counted from 0, so inserting or reordering conditions means adjusting those indices too.
std::string filters(const std::string& conditions, const std::string& logic = "and") {
  return R"("indicator_filters":{"conditions":[)" + conditions + R"(],"logic":")" + logic + R"("})";
}

// The session-exit keys of a request (or of a unit rule).
std::string session_exit(bool day, bool night, const std::string& timing, const std::string& kind,
                         int value1, int value2, const std::string& execution) {
  // The text has no outer braces and no comma at its ends, which lets it serve both at the top of
  // a request and inside a unit rule. It always sets session_exit_conditional to true, so
  // unconditional exits are spelled out by the cases themselves. The second value is always
  // written; the "above" and "below" cases pass 0 for it and only "range" gives two bounds, such
  // as -50 and 200. The parentheses round each ?: are needed because + binds tighter.
  return std::string(R"("session_exit_day":)") + (day ? "true" : "false") +
         R"(,"session_exit_night":)" + (night ? "true" : "false") +
         R"(,"session_exit_conditional":true,"session_exit_judge_timing":")" + timing +
         R"(","session_exit_condition_type":")" + kind + R"(","session_exit_condition_value1":)" +
         std::to_string(value1) + R"(,"session_exit_condition_value2":)" + std::to_string(value2) +
         R"(,"session_exit_execution":")" + execution + R"(")";
}

// Journal candidates at the open of every 2,000th minute, sides alternating.
std::shared_ptr<const bt::JournalEntries> journal() {
  // A function-local static, so the list is built on the first call and every journal case shares
  // it. The pointer is to const, which keeps one run from altering the entries the next one sees.
  static const std::shared_ptr<const bt::JournalEntries> entries = [] {
    // Prices and times come from the full year's cache, whatever market or feed the case has.
    const auto& c = golden::year_cache();
    auto out = std::make_shared<bt::JournalEntries>();
    // Two counters run together: i picks the minute and n numbers the entries. The first entry is
    // at index 500 with n = 0, the second at 2500 with n = 1, and the loop ends when i passes the
    // last cached minute.
    for (size_t i = 500, n = 0; i < c.size(); i += 2000, ++n) {
      // Ids start at 1 and even n is long, so index 500 gives id 1 long and index 2500 gives id 2
      // short. The cached time is a packed year-month-day-hour-minute number; multiplying by 100
      // appends two zero digits for the seconds, so 202303060900 becomes 20230306090000. The cast
      // turns the unsigned counter into a signed id, a conversion that braces would refuse to make
      // silently.
      out->push_back({static_cast<int64_t>(n + 1), c.open[i], c.datetime_i12[i] * 100, n % 2 == 0,
                      false});
    }
    // Filled through a mutable pointer and converted here to the pointer-to-const that the static
    // holds, so nothing can write to the list afterwards.
    return out;
  }();
  return entries;
}

// Journal candidates that leave the single-position projection work to do:
// every 1,500th minute a pair on the same minute and side, the later-listed
// one under the lower id, so the list is out of the projection's order and
// one of each pair is a second entry on its bar; every third pair followed
// by an entry to the second on the next minute on the other side, and
// every fifth by one at the same second on the pair's side.
std::shared_ptr<const bt::JournalEntries> crowded_journal() {
  // Built once and shared like journal(), so the five or so runs that use it meet exactly the same
  // order of entries, which is the very thing they are meant to exercise.
  static const std::shared_ptr<const bt::JournalEntries> entries = [] {
    const auto& c = golden::year_cache();
    auto out = std::make_shared<bt::JournalEntries>();
    // The bound is on i + 1 because the body may read the following minute as well; a group that
    // would start on the last cached minute is left out whole.
    for (size_t i = 400, n = 0; i + 1 < c.size(); i += 1500, ++n) {
      // Fixed once for the group, so the pair shares a side and the extra entries can be defined
      // as the opposite or the same side.
      const bool is_long = n % 2 == 0;
      // Groups are ten ids apart while the offsets used are 1 to 4, so ids stay unique across
      // groups: n = 1 gives 12 and 11, and n = 3 gives 32, 31 and 33.
      const auto id = static_cast<int64_t>(10 * n);
      // The packed minute with 00 appended as its seconds, so both entries of the pair carry one
      // identical time and only their ids can order them.
      const int64_t second = c.datetime_i12[i] * 100;
      // The higher id is pushed first on purpose. For n = 1 the list reads 12 then 11 at the same
      // time, price and side, so code that kept the list order would treat a different entry as
      // the first of the pair. Swapping these two pushes would take that difficulty out of the
      // list.
      out->push_back({id + 2, c.open[i], second, is_long, false});
      out->push_back({id + 1, c.open[i], second, is_long, false});
      // Taken for n = 0, 3, 6 and so on. The entry uses the next cached row for both price and
      // time, and adding 30 to the packed time puts it half a minute in, as in 20230306090130. The
      // last member is true for these entries and false for those on the whole minute.
      if (n % 3 == 0) {
        out->push_back({id + 3, c.open[i + 1], c.datetime_i12[i + 1] * 100 + 30, !is_long, true});
      }
      // Independent of the test above, so when n is a multiple of 15 both apply and the group has
      // two opposite entries at the same second. For n = 15 the ids are 152, 151, 153 and 154,
      // with 153 short's counterpart to 154: n is odd, so the pair and 154 are short while 153 is
      // long.
      if (n % 5 == 0) {
        out->push_back({id + 4, c.open[i + 1], c.datetime_i12[i + 1] * 100 + 30, is_long, true});
      }
    }
    // As in journal(), the mutable list becomes read-only once it is stored in the static.
    return out;
  }();
  return entries;
}

// The broad list behind EveryResultStaysByteIdentical. Only the JSON of each result is kept for
// these, even where the request turns debug on. Each case varies a few settings from the base
// request in run, so a difference under one name points at the stage that case exercises.
std::vector<Case> cases() {
  // The same two dates as kSecondsFirstDay and kSecondsLastDay, so a run inside this window has
  // 1-second bars under all of its minutes. If those constants move, this text has to move with
  // them. The case with "uncovered" in its name leaves the window out and so walks through minutes
  // both with and without seconds.
  const std::string window = R"("start_date":"2023-03-06","end_date":"2023-03-17")";
  // Adding, renaming or removing a row changes the set of results handed to check, so the stored
  // file then has to be written again. Values inside unit_rules stand beside the 300 profit target
  // and 100 stop that run puts at the top of each request, which is why a rule often names just
  // one of the two.
  return {
      {"k1_tf1_columns_no_intrabar", 1, R"("intrabar_precision":false)", Feed::Columns},
      {"k1_tf1_intrabar_diagnostics", 1, R"("start_date":"2023-09-01")", Feed::Minutes, true},
      {"k1_tf5_plain", 5, R"("use_reverse_signal":false)", Feed::Plain},
      {"k1_tf5_intrabar", 5, "", Feed::Minutes},
      {"k1_tf5_no_intrabar_chart", 5,
       R"("intrabar_precision":false,"include_chart":true,"start_date":"2023-10-01")",
       Feed::Minutes},
      {"k1_tf5_seconds_window_chart", 5, window + R"(,"include_chart":true)", Feed::Seconds, true},
      {"k1_tf60_multi_unit", 60,
       R"("multi_unit":{"num_units":2,"unit_rules":[{"target_profit":600},)"
       R"({"stop_loss":150,"session_exit_night":true}]})",
       Feed::Minutes},
      {"k1_tf60_multi_unit_no_intrabar", 60,
       R"("intrabar_precision":false,"multi_unit":{"num_units":3,"unit_rules":[)"
       R"({"target_profit":500},{"target_profit":900}]})",
       Feed::Minutes},
      {"k1_tf5_session_exits", 5, R"("session_exit_day":true,"session_exit_night":true)",
       Feed::Minutes, true},
      {"k1_tf15_session_conditional", 15,
       R"("session_exit_day":true,"session_exit_night":false,"session_exit_conditional":true,)"
       R"("session_exit_judge_timing":"1bar_before","session_exit_condition_type":"range",)"
       R"("session_exit_condition_value1":-100,"session_exit_condition_value2":100,)"
       R"("session_exit_execution":"next_session_open")",
       Feed::Minutes},
      {"k1_tf5_sma_filter", 5, filters(kSmaAbove), Feed::Minutes, true},
      {"k1_tf1_sma_filter_columns", 1,
       R"("intrabar_precision":false,"start_date":"2023-07-01",)" + filters(kSmaAbove),
       Feed::Columns},
      {"k1_tf5_mtf_filters_chart", 5,
       R"("include_chart":true,"start_date":"2023-11-15",)" +
           filters(
               R"({"indicator":"ema","params":{"period1":20},"condition":"price_above","timeframe":60},)"
               R"({"indicator":"sma","params":{"period1":5},"condition":"price_above","timeframe":1440})"),
       Feed::Minutes},
      {"k1_tf5_mtf_pb_seconds_debug", 5,
       window + R"(,"debug":true,"include_chart":true,)" +
           filters(R"({"indicator":"rsi","params":{"period1":14},"condition":"above_value",)"
                   R"("threshold":45,"threshold2":55,"timeframe":15},)"
                   R"({"indicator":"pb_trend","params":{"period1":2},"condition":"uptrend",)"
                   R"("sell_condition":"downtrend","timeframe":60},)"
                   R"({"indicator":"macd","params":{},"condition":"line1_above_line2",)"
                   R"("direction_aware":true,"cross_within":40,"timeframe":60})"),
       Feed::Seconds, true},
      {"k1_tf5_mtf_or_pb_minutes", 5,
       R"("start_date":"2023-06-01","end_date":"2023-08-31",)" +
           filters(
               R"({"indicator":"pb_trend","params":{"period1":3},"condition":"line4_cross_up_value",)"
               R"("threshold":0,"direction_aware":true,"timeframe":60},)"
               R"({"indicator":"rsi","params":{"period1":14},"condition":"above_value",)"
               R"("threshold":40,"threshold2":60,"timeframe":60},)"
               R"({"indicator":"rci","params":{"period1":9,"period2":26},"condition":"cross_up",)"
               R"("cross_lookback":4,"direction_aware":true,"timeframe":60},)"
               R"({"indicator":"stc","params":{},"condition":"line1_above_line2","cross_from":1,)"
               R"("cross_within":60,"direction_aware":true,"timeframe":240},)"
               R"({"indicator":"sma","params":{"period1":5},"condition":"price_below",)"
               R"("direction_aware":true,"timeframe":1440})",
               "or"),
       Feed::Minutes},
      {"k1_tf5_mtf_groups", 5,
       R"("start_date":"2023-04-01","end_date":"2023-06-30","candle_filters":[{"bars_ago":1,"bearish":true}],)"
       R"("filter_groups":[{"logic":"or","indicators":[0,1],"candles":[0]},{"logic":"and","indicators":[2]}],)" +
           filters(
               kSmaAbove +
               R"(,{"indicator":"rsi","params":{"period1":14},"condition":"above_value",)"
               R"("threshold":50,"timeframe":60},)"
               R"({"indicator":"ema","params":{"period1":20},"condition":"price_above","timeframe":240})"),
       Feed::Minutes, true},
      {"k1_tf15_pb_trend_filter", 15,
       window + "," +
           filters(R"({"indicator":"pb_trend","params":{},"condition":"uptrend",)"
                   R"("sell_condition":"downtrend"})"),
       Feed::Seconds},
      {"k1_tf5_candle_groups", 5,
       R"("candle_filters":[{"bars_ago":1,"bearish":true},{"bars_ago":2,"doji":true}],)"
       R"("candle_filter_logic":"or","filter_groups":[{"logic":"or","indicators":[0],"candles":[0]}],)" +
           filters(kSmaAbove),
       Feed::Minutes, true},
      {"k1_tf5_day_filters", 5,
       R"("holiday_filter_mode":"exclude","us_holiday_filter":{"mode":"exclude","parts":["night"]},)"
       R"("entry_weekday_filter":[0,2,4])",
       Feed::Minutes, true},
      {"k1_tf5_time_filter_long", 5,
       R"("entry_time_filter_mode":"only","entry_time_filters":[{"from":"09:00","to":"10:30"},)"
       R"({"from":"21:00","to":"23:00"}],"trade_direction":"long")",
       Feed::Minutes},
      {"k1_tf5_exit_band_time_exits", 5,
       R"("exit_hl_band_length":10,"time_expire_bars":12,"time_of_day_exit":"14:55",)"
       R"("trailing_start":100,"trailing_offset":50)",
       Feed::Minutes},
      {"k1_tf60_cached_technical_filtered", 60,
       R"("reverse_signal_mode":"technical_filtered",)" + filters(kSmaAbove), Feed::Cached},
      {"k1_tf5_debug", 5, R"("debug":true,"end_date":"2023-02-28",)" + filters(kSmaAbove),
       Feed::Minutes},
      {"k1_tf1440_intrabar", 1440, R"("exit_on_entry_bar":false)", Feed::Minutes, false, false, 5},
      {"k1_tf1440_chart", 1440, R"("intrabar_precision":false,"include_chart":true)", Feed::Minutes,
       false, false, 5},
      {"k3_tf5_ir_chart", 5,
       R"("entry_signal":3,"ir_end":"10:00","include_chart":true,"start_date":"2023-12-01")",
       Feed::Minutes, true},
      {"k3_tf1_ir_no_intrabar", 1, R"("entry_signal":3,"intrabar_precision":false)", Feed::Minutes},
      {"k4_tf5_indicator_signal", 5,
       R"("entry_signal":4,"start_date":"2023-02-01","end_date":"2023-05-31",)" +
           filters(R"({"indicator":"rsi","params":{"period1":14},"condition":"cross_up_value",)"
                   R"("threshold":50,"direction_aware":true},)"
                   R"({"indicator":"sma","params":{"period1":5,"period2":20},"condition":"above",)"
                   R"("direction_aware":true})"),
       Feed::Minutes, true},
      {"k4_tf5_indicator_signal_mtf_debug", 5,
       window + R"(,"entry_signal":4,"debug":true,"include_chart":true,)" +
           filters(R"({"indicator":"ema","params":{"period1":9},"condition":"price_cross_up",)"
                   R"("direction_aware":true},)"
                   R"({"indicator":"rsi","params":{"period1":14},"condition":"above_value",)"
                   R"("threshold":50,"threshold2":50,"timeframe":60},)"
                   R"({"indicator":"pb_trend","params":{"period1":2},"condition":"uptrend",)"
                   R"("sell_condition":"downtrend","timeframe":60})"),
       Feed::Seconds, true},
      {"k4_tf15_indicator_signal_groups", 15,
       R"("entry_signal":4,"start_date":"2023-03-01","end_date":"2023-09-30",)"
       R"("candle_filters":[{"bars_ago":1,"doji":true}],)"
       R"("filter_groups":[{"logic":"or","indicators":[0,1],"candles":[0]},{"logic":"and","indicators":[2]}],)" +
           filters(
               R"({"indicator":"macd","params":{},"condition":"cross_up","direction_aware":true},)"
               R"({"indicator":"rsi","params":{"period1":7},"condition":"cross_up_value",)"
               R"("threshold":50,"direction_aware":true},)"
               R"({"indicator":"sma","params":{"period1":10},"condition":"price_above",)"
               R"("direction_aware":true,"timeframe":1440})"),
       Feed::Minutes, true},
      {"k6_tf5_candle_break", 5,
       R"("entry_signal":6,"candle_break_mode":2,"candle_break_reverse":true,)"
       R"("start_date":"2023-07-01")",
       Feed::Minutes},
      {"k6_tf60_no_intrabar", 60,
       R"("entry_signal":6,"entry_execution":2,"entry_expiry":7,"intrabar_precision":false)",
       Feed::Minutes},
      {"k11_tf5_pullback", 5,
       R"("entry_signal":11,"pullback_confirm_bars":1,"time_expire_bars":12)", Feed::Minutes, true},
      {"k11_tf60_pullback_no_intrabar", 60,
       R"("entry_signal":11,"pullback_confirm_bars":1,"intrabar_precision":false,)"
       R"("pullback_offset":10)",
       Feed::Minutes},
      {"k13_tf5_ir_pullback", 5, R"("entry_signal":13,"pullback_confirm_bars":1,"ir_end":"10:00")",
       Feed::Minutes, true},
      {"k16_tf5_pb_turn_seconds", 5,
       window + R"(,"entry_signal":16,"pb_length":2,"pb_trend_turn_target":"with_effective")",
       Feed::Seconds, true},
      {"k16_tf15_pb_turn_uncovered", 15, R"("entry_signal":16,"pb_length":3)", Feed::Seconds},
      {"k17_tf1_journal", 1, R"("entry_signal":17,"entry_expiry":0)", Feed::Minutes, false, true},
      {"k17_tf5_journal_diagnostics", 5, R"("entry_signal":17)", Feed::Minutes, true, true},
      // Session exits: every judge timing, condition kind and execution, on
      // the intrabar walk, the walk without intrabar data and the split
      // positions (whose rules are those of the second and later units).
      {"k1_tf5_session_end_above_night", 5,
       session_exit(false, true, "session_end", "above", 0, 0, "session_end"), Feed::Minutes, true},
      {"k1_tf5_session_1bar_below_next_open_seconds", 5,
       window + "," + session_exit(true, true, "1bar_before", "below", 50, 0, "next_session_open"),
       Feed::Seconds},
      {"k1_tf1_session_range_next_open_columns", 1,
       R"("start_date":"2023-08-01",)" +
           session_exit(true, true, "session_end", "range", -50, 200, "next_session_open"),
       Feed::Columns, true},
      {"k1_tf15_session_above_next_open_no_intrabar", 15,
       R"("intrabar_precision":false,)" +
           session_exit(true, true, "session_end", "above", 0, 0, "next_session_open"),
       Feed::Minutes},
      {"k1_tf5_session_1bar_range_no_intrabar", 5,
       R"("intrabar_precision":false,)" +
           session_exit(false, true, "1bar_before", "range", -100, 100, "session_end"),
       Feed::Minutes, true},
      {"k1_tf5_session_day_only_no_intrabar", 5,
       R"("intrabar_precision":false,"session_exit_day":true,"session_exit_night":false)",
       Feed::Minutes},
      // The debug texts of exits at session ends, which are no bar's label.
      {"k1_tf5_session_exits_debug_no_intrabar", 5,
       R"("debug":true,"intrabar_precision":false,"session_exit_day":true,)"
       R"("session_exit_night":true,"start_date":"2023-06-01","end_date":"2023-06-30")",
       Feed::Minutes},
      {"k1_tf15_multi_unit_session_conditional", 15,
       R"("multi_unit":{"num_units":3,"unit_rules":[{"target_profit":400,)" +
           session_exit(true, true, "1bar_before", "above", -1000, 0, "session_end") + "},{" +
           session_exit(true, true, "session_end", "below", 1000, 0, "next_session_open") + "}]}",
       Feed::Minutes},
      {"k1_tf15_multi_unit_session_no_intrabar", 15,
       R"("intrabar_precision":false,"multi_unit":{"num_units":2,"unit_rules":[{)" +
           session_exit(true, false, "session_end", "below", 100, 0, "session_end") +
           R"(},{"target_profit":600}]})",
       Feed::Minutes},
      // Split positions over 1-second data, inheriting and not inheriting
      // the request's exits.
      {"k1_tf5_multi_unit_seconds", 5,
       window + R"(,"multi_unit":{"num_units":3,"unit_rules":[{"target_profit":200},)"
                R"({"stop_loss":80,"trailing_start":100,"trailing_offset":40}]})",
       Feed::Seconds},
      {"k1_tf5_multi_unit_seconds_unset_off", 5,
       window +
           R"(,"multi_unit_unset_is_off":true,"session_exit_night":true,)"
           R"("multi_unit":{"num_units":3,"unit_rules":[{"target_profit":200,"stop_loss":100},)"
           R"({"stop_loss":150,"target_profit":400},)"
           R"({"target_profit":500,"stop_loss":100,"session_exit_night":true}]})",
       Feed::Seconds},
      // Price-line conditions: the price against line 1 of its indicator.
      {"k1_tf5_price_line_above_direction_aware", 5,
       filters(
           R"({"indicator":"sma","params":{"period1":50},"condition":"above","direction_aware":true})"),
       Feed::Minutes, true},
      {"k1_tf1_price_line_cross_columns", 1,
       R"("intrabar_precision":false,"start_date":"2023-07-01",)" +
           filters(R"({"indicator":"ema","params":{"period1":20},"condition":"cross_up",)"
                   R"("direction_aware":true,"cross_within":30})"),
       Feed::Columns},
      {"k1_tf5_price_line_mtf_or_no_intrabar", 5,
       R"("intrabar_precision":false,"start_date":"2023-06-01","end_date":"2023-06-30",)" +
           filters(
               R"({"indicator":"sma","params":{"period1":10},"condition":"below","timeframe":60},)"
               R"({"indicator":"vwap","params":{},"condition":"above"},)"
               R"({"indicator":"ema","params":{"period1":5},"condition":"cross_down",)"
               R"("direction_aware":true,"timeframe":1440})",
               "or"),
       Feed::Minutes},
      {"k4_tf5_price_line_cross_signal", 5,
       R"("entry_signal":4,"start_date":"2023-05-01","end_date":"2023-08-31",)" +
           filters(R"({"indicator":"ema","params":{"period1":9},"condition":"cross_up",)"
                   R"("direction_aware":true},)"
                   R"({"indicator":"sma","params":{"period1":50},"condition":"above",)"
                   R"("direction_aware":true})"),
       Feed::Minutes, true},
      // Time-of-day exits and the bar-count expiry on the walk without
      // intrabar data, and in the rules of split positions on every path.
      {"k1_tf5_exit_band_time_exits_no_intrabar", 5,
       R"("intrabar_precision":false,"exit_hl_band_length":10,"time_expire_bars":12,)"
       R"("time_of_day_exit":"14:55","trailing_start":100,"trailing_offset":50)",
       Feed::Minutes},
      {"k1_tf15_multi_unit_time_of_day", 15,
       R"("time_of_day_exit":"02:00","multi_unit":{"num_units":3,"unit_rules":[)"
       R"({"time_of_day_exit":"14:55","target_profit":800},{"time_expire_bars":6}]})",
       Feed::Minutes},
      {"k1_tf15_multi_unit_time_of_day_no_intrabar", 15,
       R"("intrabar_precision":false,"time_of_day_exit":"02:00","multi_unit":{"num_units":3,)"
       R"("unit_rules":[{"time_of_day_exit":"14:55","target_profit":800},{"time_expire_bars":6}]})",
       Feed::Minutes},
      {"k1_tf5_multi_unit_seconds_time_of_day_short", 5,
       window + R"(,"trade_direction":"short","multi_unit":{"num_units":2,"unit_rules":[)"
                R"({"time_of_day_exit":"10:30","trailing_start":80,"trailing_offset":30}]})",
       Feed::Seconds},
      // One side of the trades only.
      {"k1_tf1_short_columns", 1, R"("trade_direction":"short","start_date":"2023-10-01")",
       Feed::Columns, true},
      {"k1_tf5_short_no_intrabar", 5, R"("trade_direction":"short","intrabar_precision":false)",
       Feed::Minutes, true},
      {"k1_tf60_multi_unit_long", 60,
       R"("trade_direction":"long","multi_unit":{"num_units":2,"unit_rules":[{"target_profit":600},)"
       R"({"stop_loss":150}]})",
       Feed::Minutes},
      // The endpoint's 1-minute run on the cache's packed minutes alone,
      // through every stage that names a bar's time.
      {"k1_tf1_minutes_no_intrabar", 1, R"("intrabar_precision":false)", Feed::MinuteColumns},
      {"k1_tf1_minutes_intrabar_diagnostics_chart", 1,
       R"("include_chart":true,"start_date":"2023-09-01","end_date":"2023-09-30")",
       Feed::MinuteColumns, true},
      {"k1_tf1_minutes_short_filters", 1,
       R"("trade_direction":"short","start_date":"2023-10-01","holiday_filter_mode":"exclude",)"
       R"("entry_weekday_filter":[0,2,4],"entry_time_filter_mode":"only",)"
       R"("entry_time_filters":[{"from":"09:00","to":"14:30"}])",
       Feed::MinuteColumns, true},
      {"k1_tf1_minutes_holiday_only", 1,
       R"("intrabar_precision":false,"holiday_filter_mode":"only",)"
       R"("entry_time_filter_mode":"exclude","entry_time_filters":[{"from":"22:00","to":"02:00"}])",
       Feed::MinuteColumns, true},
      {"k1_tf5_chart_pb_window", 5,
       window + R"(,"intrabar_precision":false,"include_chart":true,)" +
           filters(R"({"indicator":"pb_trend","params":{"period1":2},"condition":"uptrend",)"
                   R"("sell_condition":"downtrend"},)" +
                   kSmaAbove),
       Feed::Minutes},
      {"k1_tf1_minutes_sma_filter_chart", 1,
       R"("intrabar_precision":false,"include_chart":true,"start_date":"2023-07-01",)"
       R"("end_date":"2023-07-31",)" + filters(kSmaAbove),
       Feed::MinuteColumns},
      {"k1_tf1_minutes_mtf_groups_debug", 1,
       R"("debug":true,"start_date":"2023-04-01","end_date":"2023-04-30",)"
       R"("candle_filters":[{"bars_ago":1,"bearish":true}],)"
       R"("filter_groups":[{"logic":"or","indicators":[0,1],"candles":[0]}],)" +
           filters(kSmaAbove +
                   R"(,{"indicator":"rsi","params":{"period1":14},"condition":"above_value",)"
                   R"("threshold":50,"timeframe":60})"),
       Feed::MinuteColumns, true},
      {"k1_tf1_minutes_multi_unit", 1,
       R"("start_date":"2023-05-01","end_date":"2023-06-30",)"
       R"("multi_unit":{"num_units":2,"unit_rules":[{"target_profit":600},)"
       R"({"stop_loss":150,"session_exit_night":true}]})",
       Feed::MinuteColumns, true},
      {"k1_tf1_minutes_multi_unit_no_intrabar", 1,
       R"("intrabar_precision":false,"multi_unit":{"num_units":3,"unit_rules":[)"
       R"({"target_profit":500},{"target_profit":900}]})",
       Feed::MinuteColumns},
      {"k1_tf1_minutes_session_exits_time_exits", 1,
       R"("start_date":"2023-08-01","exit_hl_band_length":10,"time_expire_bars":30,)"
       R"("time_of_day_exit":"14:55",)" +
           session_exit(true, true, "session_end", "range", -50, 200, "next_session_open"),
       Feed::MinuteColumns, true},
      {"k3_tf1_minutes_ir_chart", 1,
       R"("entry_signal":3,"ir_end":"10:00","include_chart":true,"start_date":"2023-12-01")",
       Feed::MinuteColumns, true},
      {"k4_tf1_minutes_indicator_signal", 1,
       R"("entry_signal":4,"start_date":"2023-02-01","end_date":"2023-03-31",)" +
           filters(R"({"indicator":"rsi","params":{"period1":14},"condition":"cross_up_value",)"
                   R"("threshold":50,"direction_aware":true})"),
       Feed::MinuteColumns, true},
      {"k5_tf1_minutes_pb_break_chart", 1,
       R"("entry_signal":5,"include_chart":true,"start_date":"2023-11-01","end_date":"2023-11-15")",
       Feed::MinuteColumns},
      {"k11_tf1_minutes_pullback", 1,
       R"("entry_signal":11,"pullback_confirm_bars":1,"start_date":"2023-06-01")",
       Feed::MinuteColumns},
      {"k15_tf1_minutes_signal_bar_pullback", 1,
       R"("entry_signal":15,"pullback_confirm_bars":1,"start_date":"2023-06-01")",
       Feed::MinuteColumns, true},
      {"k17_tf1_minutes_journal", 1, R"("entry_signal":17,"entry_expiry":0)",
       Feed::MinuteColumns, true, true},
  };
}

// Every condition word of the filters, each on an indicator whose lines it
// reads, with the parameters left to their defaults where an indicator has
// them, mirrored for sells, given its own sell word, or a second level;
// some judged on a higher timeframe; the defaults with their chart lines.
constexpr const char* kConditionWordsFile =
    "tests/engine/backtest_v2/golden/condition_words.txt.gz";

// Turns a table of single conditions into cases on 5-minute bars, then adds two journal runs and
// three runs over seconds. Each table entry is the only filter of its request, so a changed result
// can be traced to one condition word and its sell side.
std::vector<Case> condition_word_cases() {
  // A row of the table, kept shorter than a Case because the dates, feed and timeframe are the
  // same for all rows and are added in the loop below.
  struct Word {
    // Gets the prefix k1_tf5_ to become the case name. Its wording has an effect: "defaults" or
    // "ir_" anywhere in it turns the chart series on. The common ending "mirror" does not match
    // "ir_", since no underscore follows its "ir".
    std::string name;
    std::string condition;  // the condition's members after "indicator"
  };
  // Each condition text begins with the quoted indicator name, because the loop puts the opening
  // brace and the "indicator" key in front and the closing brace behind. A row whose name starts
  // with tf60 or tf15 is still run on 5-minute bars; only its condition carries the higher
  // timeframe.
  const std::vector<Word> words = {
      {"sma_above_line2", R"("sma","params":{"period1":5,"period2":20},"condition":"above_line2")"},
      {"sma_below_line2_mirror",
       R"("sma","params":{"period1":5,"period2":20},"condition":"below_line2","direction_aware":true)"},
      {"sma_cross_up_line2_mirror",
       R"("sma","params":{"period1":5,"period2":20},"condition":"cross_up_line2","direction_aware":true,"cross_lookback":3)"},
      {"ema_below_mirror",
       R"("ema","params":{"period1":20},"condition":"below","direction_aware":true)"},
      {"ema_cross_down_sell_word",
       R"("ema","params":{"period1":20},"condition":"cross_down","sell_condition":"cross_up","cross_lookback":5)"},
      {"rsi_below_value_mirror",
       R"("rsi","params":{"period1":14},"condition":"below_value","threshold":60,"direction_aware":true)"},
      {"rsi_between_value_mirror",
       R"("rsi","params":{"period1":14},"condition":"between_value","threshold":-55,"direction_aware":true)"},
      {"rsi_defaults_between_value",
       R"("rsi","params":{},"condition":"between_value","threshold":60)"},
      {"rsi_above_value_default_threshold2",
       R"("rsi","params":{"period1":9},"condition":"above_value","threshold2":45,"direction_aware":true)"},
      {"rsi_cross_down_value_mirror",
       R"("rsi","params":{"period1":14},"condition":"cross_down_value","threshold":50,"direction_aware":true,"cross_lookback":6)"},
      {"rci_line1_above_line2_mirror",
       R"("rci","params":{"period1":9,"period2":26},"condition":"line1_above_line2","direction_aware":true)"},
      {"stc_defaults_line1_above_line3_mirror",
       R"("stc","params":{},"condition":"line1_above_line3","direction_aware":true)"},
      {"stc_line2_below_line3_mirror",
       R"("stc","params":{"period1":14,"period2":3,"slowing":3},"condition":"line2_below_line3","direction_aware":true)"},
      {"stc_line1_cross_up_line3_mirror",
       R"("stc","params":{},"condition":"line1_cross_up_line3","direction_aware":true,"cross_lookback":4)"},
      {"stc_line2_cross_down_line3_sell_word",
       R"("stc","params":{},"condition":"line2_cross_down_line3","sell_condition":"line1_cross_up_line2","cross_lookback":4)"},
      {"stc_line2_above_value_mirror",
       R"("stc","params":{},"condition":"line2_above_value","threshold":40,"threshold2":60,"direction_aware":true)"},
      {"macd_defaults_line1_below_line2_mirror",
       R"("macd","params":{},"condition":"line1_below_line2","direction_aware":true)"},
      {"macd_line1_cross_down_line2_mirror",
       R"("macd","params":{"period1":8,"signal_period":5},"condition":"line1_cross_down_line2","direction_aware":true,"cross_lookback":5)"},
      {"macd_line2_above_line3_mirror",
       R"("macd","params":{},"condition":"line2_above_line3","direction_aware":true)"},
      {"macd_above_value_cross_gate",
       R"("macd","params":{},"condition":"above_value","threshold":0,"direction_aware":true,"cross_from":2,"cross_within":80)"},
      {"ir_default_window_above_mirror",
       R"("ir","params":{},"condition":"above","direction_aware":true)"},
      {"ir_window_cross_up_line2",
       R"("ir","params":{"ir_start":"09:00","ir_end":"10:00"},"condition":"cross_up_line2","direction_aware":true,"cross_lookback":30)"},
      {"vwap_day_below_mirror",
       R"("vwap","params":{"vwap_reset":"day"},"condition":"below","direction_aware":true)"},
      {"pb_above_value_mirror",
       R"("pb_trend","params":{"period1":2},"condition":"above_value","direction_aware":true)"},
      {"pb_between_value_mirror",
       R"("pb_trend","params":{"period1":2},"condition":"between_value","threshold":-0.6,"direction_aware":true)"},
      {"pb_line2_below_value_mirror",
       R"("pb_trend","params":{"period1":3},"condition":"line2_below_value","direction_aware":true)"},
      {"pb_line3_above_value_sell_word",
       R"("pb_trend","params":{"period1":3},"condition":"line3_above_value","sell_condition":"line3_below_value")"},
      {"pb_line4_below_value_mirror",
       R"("pb_trend","params":{"period1":2},"condition":"line4_below_value","direction_aware":true)"},
      {"pb_line4_cross_down_value_mirror",
       R"("pb_trend","params":{"period1":2},"condition":"line4_cross_down_value","direction_aware":true)"},
      {"pb_uptrend_effective_mirror",
       R"("pb_trend","params":{"period1":2},"condition":"uptrend_effective","direction_aware":true)"},
      {"pb_effective_down_only_mirror",
       R"("pb_trend","params":{"period1":2},"condition":"effective_down_only","direction_aware":true)"},
      {"pb_uptrend_mirror",
       R"("pb_trend","params":{"period1":2},"condition":"uptrend","direction_aware":true)"},
      {"pb_defaults_downtrend_sell_word",
       R"("pb_trend","params":{},"condition":"uptrend_effective","sell_condition":"downtrend")"},
      // On a higher timeframe.
      {"tf60_rsi_below_value_mirror",
       R"("rsi","params":{"period1":14},"condition":"below_value","threshold":55,"direction_aware":true,"timeframe":60)"},
      {"tf60_rsi_cross_down_value_mirror",
       R"("rsi","params":{"period1":14},"condition":"cross_down_value","threshold":50,"direction_aware":true,"cross_lookback":3,"timeframe":60)"},
      {"tf15_stc_defaults_above_value_mirror",
       R"("stc","params":{},"condition":"above_value","threshold":50,"direction_aware":true,"timeframe":15)"},
      {"tf15_macd_defaults_below_value_mirror",
       R"("macd","params":{},"condition":"below_value","threshold":0,"direction_aware":true,"timeframe":15)"},
      {"tf60_pb_between_value_mirror",
       R"("pb_trend","params":{"period1":2},"condition":"between_value","direction_aware":true,"timeframe":60)"},
      {"tf60_pb_line2_above_value_mirror",
       R"("pb_trend","params":{"period1":2},"condition":"line2_above_value","direction_aware":true,"timeframe":60)"},
      {"tf60_pb_line4_above_value_sell_word",
       R"("pb_trend","params":{"period1":2},"condition":"line4_above_value","sell_condition":"line4_below_value","timeframe":60)"},
      {"tf60_pb_effective_up_only_mirror",
       R"("pb_trend","params":{"period1":2},"condition":"effective_up_only","direction_aware":true,"timeframe":60)"},
      {"tf15_pb_downtrend_effective_mirror",
       R"("pb_trend","params":{"period1":3},"condition":"downtrend_effective","direction_aware":true,"timeframe":15)"},
  };
  // Collects the table's cases first and the hand-written ones after them; this is also the order
  // in which the results are gathered.
  std::vector<Case> out;
  // Every row becomes one run over May 2023, long enough for most words to let some trades through
  // while keeping the number of runs affordable.
  for (const Word& w : words) {
    // The chart lines name the parameters' defaults; charts of the rest
    // would only make the file larger.
    const bool chart =
        w.name.find("defaults") != std::string::npos || w.name.find("ir_") != std::string::npos;
    // For the row sma_above_line2 this gives the case k1_tf5_sma_above_line2 and the filter object
    // {"indicator":"sma","params":{"period1":5,"period2":20},"condition":"above_line2"}. The dates
    // and the chart member end in a comma because the filters member always follows. The first
    // literal is wrapped in std::string so that the + has a string on its left.
    out.push_back({"k1_tf5_" + w.name, 5,
                   std::string(R"("start_date":"2023-05-01","end_date":"2023-05-31",)") +
                       (chart ? R"("include_chart":true,)" : "") +
                       filters(R"({"indicator":)" + w.condition + "}"),
                   Feed::Minutes});
  }
  // Journal entries judged by the filters.
  out.push_back(
      {"k17_tf5_journal_words", 5,
       R"("entry_signal":17,)" +
           filters(R"({"indicator":"rsi","params":{"period1":14},"condition":"below_value",)"
                   R"("threshold":55,"direction_aware":true},)"
                   R"({"indicator":"pb_trend","params":{"period1":2},"condition":"above_value",)"
                   R"("sell_condition":"between_value","threshold2":0.6,"timeframe":60})"),
       Feed::Minutes, true, true});
  // The counterpart on 1-minute bars: the filters are joined by "or" in place of "and", the entry
  // expiry is 0, and diagnostics are off. The last true asks run for the plain journal, without
  // which an entry_signal of 17 would have no candidates to judge.
  out.push_back(
      {"k17_tf1_journal_words_or", 1,
       R"("entry_signal":17,"entry_expiry":0,)" +
           filters(
               R"({"indicator":"stc","params":{},"condition":"line1_above_line2",)"
               R"("direction_aware":true},)"
               R"({"indicator":"pb_trend","params":{"period1":2},"condition":"uptrend_effective",)"
               R"("direction_aware":true})",
               "or"),
       Feed::Minutes, false, true});
  // Over seconds, where the PB-trend words are judged at the moment.
  for (const char* word : {"line4_cross_up_value", "between_value", "effective_up_only"}) {
    // The dates match the span of the 1-second source, so these words are met with seconds under
    // every minute. The word is spliced in twice, once into the name and once between the quotes
    // of "condition", so it must be exactly the spelling the request parser knows. Debug is on,
    // but the test calls run directly, so what reaches the golden file is the result's JSON and
    // not the separate debug lines.
    out.push_back({std::string("k1_tf5_seconds_pb_") + word, 5,
                   R"("start_date":"2023-03-06","end_date":"2023-03-17","debug":true,)" +
                       filters(R"({"indicator":"pb_trend","params":{"period1":2},"condition":")" +
                               std::string(word) + R"(","direction_aware":true})"),
                   Feed::Seconds});
  }
  // The test allows a few of these results to be without trades, so a new word that lets nothing
  // through uses up part of that small allowance.
  return out;
}

// The year without 7 minutes of every 500th block and without a whole
// morning each month, or with every 700th minute followed by a second bar
// of the same minute at the next minute's prices.
const std::vector<OhlcBar>& gapped_minutes() {
  // Built on first use and kept for the life of the program. That lifetime matters, because
  // minutes_of hands out a span over this vector that owns nothing.
  static const std::vector<OhlcBar> bars = [] {
    const std::vector<OhlcBar>& year = golden::year_of_minutes();
    std::vector<OhlcBar> out;
    // The full year's size is an upper bound, since rows are only left out, so the vector does not
    // grow while it is filled.
    out.reserve(year.size());
    for (size_t i = 0; i < year.size(); ++i) {
      // Counts rows of the full year, not of the output: rows 0 to 6, 500 to 506, 1000 to 1006 and
      // so on are dropped. The holes therefore do not depend on what the next test removes.
      if (i % 500 < 7) continue;
      const auto& t = year[i].datetime;
      // On the 15th of each month the bars stamped 00:00 to 02:59 go, a longer hole than the seven
      // rows above and one that takes out whole 60-minute parents.
      if (t.date.day == 15 && t.hour < 3) continue;
      // Kept bars are copied unchanged, so prices and times still agree with the full year and
      // only the neighbours differ.
      out.push_back(year[i]);
    }
    return out;
  }();
  return bars;
}

// Holds the year's bars with some minutes appearing twice in a row. Times never go backwards, but
// they are no longer strictly increasing, which is what the cases on this market put to the walk.
const std::vector<OhlcBar>& doubled_minutes() {
  static const std::vector<OhlcBar> bars = [] {
    const std::vector<OhlcBar>& year = golden::year_of_minutes();
    std::vector<OhlcBar> out;
    // One extra bar for each full 700 rows, plus one for a last partial block that may still reach
    // its offset of 350.
    out.reserve(year.size() + year.size() / 700 + 1);
    for (size_t i = 0; i < year.size(); ++i) {
      // The genuine bar goes in ahead of its twin, so of two bars with one time the first carries
      // the prices that belong to that minute.
      out.push_back(year[i]);
      // True at rows 350, 1050, 1750 and so on. The second half guards the read of the next row,
      // so a match on the very last bar adds nothing.
      if (i % 700 == 350 && i + 1 < year.size()) {
        // Takes the following bar's prices, which makes the twin differ from the bar it doubles;
        // with equal prices, dropping or merging one of them might not show in any result.
        OhlcBar twin = year[i + 1];
        // Moves the copy back to this minute. After row 350 the output holds minute 350, minute
        // 350 again with the prices of 351, and then minute 351 itself.
        twin.datetime = year[i].datetime;
        out.push_back(twin);
      }
    }
    return out;
  }();
  return bars;
}

// Gives a view and not a copy. All three vectors are function-local statics, so the span stays
// valid after the return, and only the market actually asked for is built.
std::span<const OhlcBar> minutes_of(Market m) {
  switch (m) {
    case Market::Gapped:
      return gapped_minutes();
    case Market::Doubled:
      return doubled_minutes();
    case Market::Year:
      break;
  }
  // Reached by Year through its break. An enumerator added without its own branch would also end
  // here and quietly run on the full year.
  return golden::year_of_minutes();
}

// `entries` in place of the case's own journal when given.
std::string run(const Case& c, std::shared_ptr<const bt::JournalEntries> entries = nullptr) {
  // The base request is shared by every case, and the case's own members follow it. With band 20,
  // timeframe 5 and an empty extra it reads
  // {"hl_band_length":20,"target_profit":300,"stop_loss":100,"mintick":5,"timeframe_minutes":5}.
  // The comma before extra is added only when there is something to follow it, since JSON allows
  // none before the closing brace. Changing a number here changes the input of every golden run at
  // once.
  const std::string text = R"({"hl_band_length":)" + std::to_string(c.band) +
                           R"(,"target_profit":300,"stop_loss":100,"mintick":5,"timeframe_minutes":)" +
                           std::to_string(c.timeframe) + (c.extra.empty() ? "" : "," + c.extra) +
                           "}";
  // Going through the JSON text, and not filling the request's fields directly, puts the parser
  // and its defaults for absent members under the golden comparison as well.
  auto read = json::from_text<BacktestRequest>(text);
  // An EXPECT and not an ASSERT, because the fatal form can only be used in functions returning
  // void. The failure has to be recorded here: the empty text returned next contains no empty
  // trades list, so the later test for trades would not object to it.
  EXPECT_TRUE(read.has_value()) << c.name << ": " << text;
  if (!read) return {};
  // A copy of its own, because the journal is attached after parsing.
  BacktestRequest request = *read;
  // Entries passed by the caller win over the case's flag. A caller passing null, as the default
  // argument does, leaves the decision to the flag.
  if (entries) {
    // The parameter is already this function's own pointer, so it is moved on; the list behind it
    // stays shared with the static that built it.
    request.journal_candidates = std::move(entries);
  } else if (c.journal) {
    request.journal_candidates = journal();
  }

  // Chosen before the feed is looked at, because most of the inputs below are either these minutes
  // or absent.
  const std::span<const OhlcBar> minutes = minutes_of(c.market);
  // Starts as the 1-minute bars, which the run itself brings to the request's timeframe. Only the
  // cached feed replaces them, and it has to raise at_timeframe together with them.
  std::span<const OhlcBar> bars = minutes;
  bool at_timeframe = false;
  // These four stay empty unless the feed supplies them. An empty optional means that nothing was
  // handed over, which is different from a span with no elements. The three pointers below say the
  // same with null.
  std::optional<std::span<const OhlcBar>> bars_1m;
  std::optional<std::span<const bt::SessionBoundaryRow>> sessions;
  std::optional<std::span<const OhlcBar>> daily;
  std::optional<std::span<const OhlcBar>> all_1m;
  const bt::PrecomputedColumns* columns = nullptr;
  const bt::TimeframeBarCache* cache = nullptr;
  const bt::Bars1sSource* seconds = nullptr;
  // Every feed but Plain gets the minutes beside its bars. Whether they serve as intrabar data is
  // then up to the request's intrabar_precision.
  if (c.feed != Feed::Plain) bars_1m = minutes;
  // Sessions, daily bars and cached timeframes were derived from the full year. Beside gapped or
  // doubled minutes they would describe bars the run does not have, so for those markets all of
  // them stay absent.
  if (c.feed != Feed::Plain && c.market == Market::Year) {
    sessions = golden::year_sessions();
    daily = golden::year_daily();
    // The same span as bars_1m: the request's date window is only in the text, so the run receives
    // the entire year and narrows it itself.
    all_1m = minutes;
    // Holds the 5, 15, 60 and 1440-minute bars. A condition on 240 minutes, which some cases have,
    // finds no entry for its timeframe here.
    cache = &golden::year_timeframes();
  }
  // The source covers only the dates in golden.hpp, so a longer run on this feed meets minutes
  // that have no seconds below them.
  if (c.feed == Feed::Seconds) seconds = &golden::window_seconds();
  // The two column feeds differ only in how a bar's time is given: label texts here, packed
  // minutes with the label list emptied in the next one. Cases on both therefore cover the two
  // forms the columns can take.
  if (c.feed == Feed::Columns) columns = &golden::year_columns();
  if (c.feed == Feed::MinuteColumns) columns = &golden::year_minute_columns();
  // Bars and flag change together. Bars already at the timeframe without the flag would be
  // described to the run as minutes, and the flag without such bars would pass minutes off as
  // finished bars.
  if (c.feed == Feed::Cached) {
    // The view is into a static cache, so it outlives the run. Note that bars_1m still holds the
    // 1-minute bars, so a cached run can have intrabar data too.
    bars = golden::year_timeframes().at(c.timeframe);
    at_timeframe = true;
  }
  ::testing::internal::CaptureStderr();
  // Runs between the start and the end of a stderr capture whose text is thrown away, so whatever
  // the run prints there neither floods the test log nor enters the golden text. The two capture
  // calls have to stay paired, as the framework permits one stderr capture at a time. All inputs
  // are views over static data apart from the request, which lives until this function returns.
  const bt::BacktestResult result =
      bt::run_backtest_v2_inner({.bars = bars,
                                 .request = request,
                                 .bars_1m = bars_1m,
                                 .session_rows = sessions,
                                 .precomputed = columns ? std::optional{*columns} : std::nullopt,
                                 .daily_bars = daily,
                                 .all_bars_1m = all_1m,
                                 .timeframe_cache = cache,
                                 .source_1s = seconds,
                                 .bars_at_timeframe = at_timeframe},
                                c.diagnostics);
  ::testing::internal::GetCapturedStderr();
  // The whole result is turned into text, so a change in any serialized field, or in how a number
  // is formatted, shows up as a difference.
  return json::to_text(result);
}

// Runs on the cache's packed minutes alone through the stages that name a
// bar's time by its text: indicator filters of either logic, filter groups,
// the higher-timeframe context, the opening range, the indicator signal and
// the debug lines, which are kept beside each result.
constexpr const char* kMinuteStagesFile = "tests/engine/backtest_v2/golden/minute_stages.txt.gz";

// The list behind MinuteStagesStayByteIdentical. All but the last two cases use MinuteColumns,
// where the label list is empty and a stage that needs a time as text has to get it from the
// packed number. The last two run the same kinds of filter on cached 15 and 5-minute bars.
std::vector<Case> minute_stage_cases() {
  // Joined by "or" so that one condition can decide while another has no value yet. An average
  // over 200 bars has no full window for the first 199 bars of the year, and the two cases using
  // this text start on 2023-01-01, so they pass through that stretch. Moving their start date
  // later would lose it.
  const std::string lacking_or = filters(
      R"({"indicator":"sma","params":{"period1":200},"condition":"price_above",)"
      R"("direction_aware":true},)"
      R"({"indicator":"rsi","params":{"period1":14},"condition":"cross_up_value",)"
      R"("threshold":55,"direction_aware":true},)"
      R"({"indicator":"ema","params":{"period1":20},"condition":"price_above","timeframe":60})",
      "or");
  // Conditions on the run's own timeframe, on 60 minutes twice, on 240 and on 1440, all of which
  // must hold. A condition that names no timeframe follows the run, so the same text judges the
  // first one on 1-minute bars in one case and on 15-minute bars in the other.
  const std::string higher = filters(
      R"({"indicator":"vwap","params":{},"condition":"price_above","direction_aware":true},)"
      R"({"indicator":"pb_trend","params":{"period1":2},"condition":"uptrend",)"
      R"("sell_condition":"downtrend","timeframe":60},)"
      R"({"indicator":"vwap","params":{},"condition":"price_above","timeframe":60},)"
      R"({"indicator":"macd","params":{},"condition":"line1_above_line2",)"
      R"("direction_aware":true,"timeframe":240},)"
      R"({"indicator":"sma","params":{"period1":5},"condition":"price_below",)"
      R"("direction_aware":true,"timeframe":1440})");
  // Ends in a comma, so a filters member must come straight after it, and that member needs at
  // least three conditions because the groups use indices 0, 1 and 2. The first group wants
  // condition 0 together with candle 1, the doji two bars ago; the second is met by condition 1,
  // condition 2 or candle 0.
  const std::string groups =
      R"("candle_filters":[{"bars_ago":1,"bearish":true},{"bars_ago":2,"doji":true}],)"
      R"("filter_groups":[{"logic":"and","indicators":[0],"candles":[1]},)"
      R"({"logic":"or","indicators":[1,2],"candles":[0]}],)";
  // Groups whose conditions read no dates, run with and without diagnostics.
  const std::string dateless_groups =
      R"("start_date":"2023-07-01","end_date":"2023-08-31",)" + groups +
      filters(kSmaAbove +
              R"(,{"indicator":"rsi","params":{"period1":14},"condition":"above_value",)"
              R"("threshold":50,"timeframe":60},)"
              R"({"indicator":"rsi","params":{"period1":7},"condition":"below_value",)"
              R"("threshold":60,"direction_aware":true})");
  // The two dateless_groups rows have the same request and differ only in diagnostics, so they pin
  // the result on both ways through the run. A row whose name contains "debug" must also set
  // "debug":true, because the test looks for the debug record by that name.
  return {
      {"k1_tf1_minutes_or_lacking_diagnostics", 1,
       R"("start_date":"2023-01-01","end_date":"2023-02-28",)" + lacking_or,
       Feed::MinuteColumns, true},
      {"k1_tf1_minutes_or_lacking_debug", 1,
       R"("debug":true,"intrabar_precision":false,"start_date":"2023-01-01",)"
       R"("end_date":"2023-01-20",)" + lacking_or,
       Feed::MinuteColumns},
      {"k1_tf1_minutes_higher_timeframes_debug", 1,
       R"("debug":true,"start_date":"2023-05-01","end_date":"2023-05-31",)" + higher,
       Feed::MinuteColumns, true},
      {"k1_tf1_minutes_groups_and_or_diagnostics", 1,
       R"("start_date":"2023-09-01","end_date":"2023-10-31",)" + groups +
           filters(kSmaAbove +
                   R"(,{"indicator":"rsi","params":{"period1":14},"condition":"above_value",)"
                   R"("threshold":50,"timeframe":60},)"
                   R"({"indicator":"vwap","params":{},"condition":"price_above"})"),
       Feed::MinuteColumns, true},
      // Own-timeframe filters and groups whose conditions read no dates.
      {"k1_tf1_minutes_sma_filter", 1,
       R"("start_date":"2023-02-01","end_date":"2023-03-31",)" + filters(kSmaAbove),
       Feed::MinuteColumns},
      {"k1_tf1_minutes_dateless_groups", 1,
       dateless_groups,
       Feed::MinuteColumns},
      {"k1_tf1_minutes_dateless_groups_diagnostics", 1,
       dateless_groups,
       Feed::MinuteColumns, true},
      {"k3_tf1_minutes_ir_debug", 1,
       R"("entry_signal":3,"debug":true,"intrabar_precision":false,"start_date":"2023-11-01",)"
       R"("end_date":"2023-11-30",)" +
           filters(kSmaAbove),
       Feed::MinuteColumns, true},
      {"k13_tf1_minutes_ir_pullback", 1,
       R"("entry_signal":13,"pullback_confirm_bars":1,"ir_end":"10:00","include_chart":true,)"
       R"("start_date":"2023-10-01","end_date":"2023-11-30")",
       Feed::MinuteColumns, true},
      {"k13_tf1_minutes_ir_pullback_diagnostics", 1,
       R"("entry_signal":13,"pullback_confirm_bars":1,"start_date":"2023-04-01",)"
       R"("end_date":"2023-06-30")",
       Feed::MinuteColumns, true},
      {"k13_tf1_minutes_ir_pullback_no_intrabar", 1,
       R"("entry_signal":13,"pullback_confirm_bars":2,"intrabar_precision":false)",
       Feed::MinuteColumns},
      {"k4_tf1_minutes_indicator_signal_groups_debug", 1,
       R"("entry_signal":4,"debug":true,"include_chart":true,"start_date":"2023-03-01",)"
       R"("end_date":"2023-04-30","candle_filters":[{"bars_ago":1,"doji":true}],)"
       R"("filter_groups":[{"logic":"or","indicators":[0,1],"candles":[0]},)"
       R"({"logic":"and","indicators":[2]}],)" +
           filters(
               R"({"indicator":"macd","params":{},"condition":"cross_up","direction_aware":true},)"
               R"({"indicator":"rsi","params":{"period1":7},"condition":"cross_up_value",)"
               R"("threshold":50,"direction_aware":true},)"
               R"({"indicator":"pb_trend","params":{"period1":2},"condition":"uptrend",)"
               R"("sell_condition":"downtrend","timeframe":60})"),
       Feed::MinuteColumns, true},
      {"k4_tf1_minutes_indicator_signal_or", 1,
       R"("entry_signal":4,"trade_direction":"long","start_date":"2023-06-01","end_date":"2023-07-31",)" +
           filters(R"({"indicator":"ema","params":{"period1":9},"condition":"price_cross_up",)"
                   R"("direction_aware":true},)"
                   R"({"indicator":"rsi","params":{"period1":14},"condition":"cross_up_value",)"
                   R"("threshold":50,"direction_aware":true})",
                   "or"),
       Feed::MinuteColumns, true},
      // The higher-timeframe context under runs on cached bars of a
      // timeframe above one minute.
      {"k1_tf15_cached_higher_timeframes", 15,
       R"("start_date":"2023-02-01","end_date":"2023-07-31",)" + higher, Feed::Cached, true},
      {"k4_tf5_cached_indicator_signal_groups", 5,
       R"("entry_signal":4,"start_date":"2023-08-01","end_date":"2023-10-31",)" + groups +
           filters(R"({"indicator":"rsi","params":{"period1":14},"condition":"cross_up_value",)"
                   R"("threshold":50,"direction_aware":true},)"
                   R"({"indicator":"ema","params":{"period1":20},"condition":"price_above",)"
                   R"("timeframe":60},)"
                   R"({"indicator":"vwap","params":{},"condition":"price_above","timeframe":15})"),
       Feed::Cached, true},
  };
}

// The intrabar walk over minutes that are their own parents (timeframe 1)
// and over parents of several minutes: exits of every kind, reverse
// signals, one side, split positions, the entry kinds that read minutes,
// debug lines, diagnostics, and bars with holes or a minute given twice.
constexpr const char* kIntrabarFile = "tests/engine/backtest_v2/golden/intrabar_runs.txt.gz";

// None of these requests turns intrabar_precision off, so all of them have the minutes available
// as intrabar data. The results are stored with the debug lines behind them.
std::vector<Case> intrabar_cases() {
  // The shorter of the two spans, used where one month already gives trades enough.
  const std::string month = R"("start_date":"2023-05-01","end_date":"2023-05-31")";
  // Three months, for the exits and entry kinds that need more bars to come up often.
  const std::string quarter = R"("start_date":"2023-04-01","end_date":"2023-06-30")";
  // Several exits at once, so that they compete on the same bar and their order of precedence
  // becomes part of the result. There is no comma at either end; each case adds its own.
  const std::string exits =
      R"("exit_hl_band_length":10,"time_expire_bars":45,"time_of_day_exit":"14:55",)"
      R"("trailing_start":100,"trailing_offset":50)";
  // Rows that stop after extra run on Feed::Minutes. The gapped and doubled rows spell out 20 for
  // the band although that is its default, since the market comes after it and can only be reached
  // by position. k1_tf1_time_exits and its gapped and doubled relatives share one request text, so
  // they show how the same exits behave when the minutes are changed underneath.
  return {
      {"k1_tf1_trailing", 1, quarter + R"(,"trailing_start":80,"trailing_offset":40)"},
      {"k1_tf1_trailing_columns_diagnostics", 1,
       month + R"(,"trailing_start":120,"trailing_offset":30)", Feed::Columns, true},
      {"k1_tf1_time_exits", 1, quarter + "," + exits},
      {"k1_tf1_time_exits_no_entry_bar", 1,
       month + R"(,"exit_on_entry_bar":false,"time_expire_bars":20)", Feed::MinuteColumns},
      {"k1_tf1_session_end_above", 1,
       quarter + "," + session_exit(true, true, "session_end", "above", 0, 0, "session_end")},
      {"k1_tf1_session_1bar_below_next_open", 1,
       quarter + "," +
           session_exit(true, false, "1bar_before", "below", 50, 0, "next_session_open")},
      {"k1_tf1_session_night_plain", 1,
       month + R"(,"session_exit_day":false,"session_exit_night":true)", Feed::Columns},
      {"k1_tf1_technical_filtered", 1,
       quarter + R"(,"reverse_signal_mode":"technical_filtered",)" + filters(kSmaAbove)},
      {"k1_tf1_no_reverse", 1, month + R"(,"use_reverse_signal":false)", Feed::MinuteColumns},
      {"k1_tf1_short_minutes", 1, quarter + R"(,"trade_direction":"short")"},
      {"k1_tf1_long_trailing_minute_columns", 1,
       quarter + R"(,"trade_direction":"long","trailing_start":60,"trailing_offset":20)",
       Feed::MinuteColumns},
      {"k1_tf1_multi_unit_three", 1,
       quarter + R"(,"multi_unit":{"num_units":3,"unit_rules":[{"target_profit":200},)"
                 R"({"stop_loss":60,"trailing_start":100,"trailing_offset":40}]})"},
      {"k3_tf1_ir_intrabar", 1, quarter + R"(,"entry_signal":3,"ir_end":"10:00")", Feed::Minutes,
       true},
      {"k13_tf1_ir_pullback_intrabar", 1,
       quarter + R"(,"entry_signal":13,"pullback_confirm_bars":1,"ir_end":"10:00")"},
      {"k6_tf1_candle_break_intrabar", 1,
       month + R"(,"entry_signal":6,"candle_break_mode":2,"entry_execution":2,"entry_expiry":5)"},
      {"k1_tf1_debug", 1,
       R"("debug":true,"start_date":"2023-03-06","end_date":"2023-03-10","trailing_start":80,)"
       R"("trailing_offset":40)"},
      {"k1_tf1_debug_columns_diagnostics", 1,
       R"("debug":true,"start_date":"2023-08-07","end_date":"2023-08-11",)" +
           session_exit(true, true, "session_end", "range", -50, 200, "next_session_open"),
       Feed::Columns, true},
      {"k1_tf1_gapped", 1, quarter + "," + exits, Feed::Minutes, true, false, 20, Market::Gapped},
      {"k1_tf1_doubled", 1, quarter + "," + exits, Feed::Minutes, true, false, 20, Market::Doubled},
      {"k1_tf1_doubled_debug", 1,
       R"("debug":true,"start_date":"2023-03-06","end_date":"2023-03-10")", Feed::Minutes, false,
       false, 20, Market::Doubled},
      {"k1_tf5_trailing_short", 5, quarter + R"(,"trade_direction":"short",)" + exits},
      {"k1_tf5_gapped", 5, quarter + "," + exits, Feed::Minutes, true, false, 20, Market::Gapped},
      {"k1_tf15_doubled_multi_unit", 15,
       quarter + R"(,"multi_unit":{"num_units":2,"unit_rules":[{"target_profit":500}]})",
       Feed::Minutes, false, false, 20, Market::Doubled},
      {"k1_tf60_gapped_debug", 60, R"("debug":true,"start_date":"2023-03-01","end_date":"2023-03-31")",
       Feed::Minutes, false, false, 20, Market::Gapped},
  };
}

// The entry kinds' own settings at values other than their defaults: the
// timed entry, the opening range's window, peaks and bottoms beside any
// kind, the PB trend turn's switches and the candle break's, each on the
// detector that reads it.
constexpr const char* kSignalSettingsFile =
    "tests/engine/backtest_v2/golden/signal_settings.txt.gz";

// Each row moves one group of settings away from its default, so a setting that stops reaching its
// detector changes that row's text. These too are stored with their debug lines.
std::vector<Case> signal_setting_cases() {
  // Used only by the k16 rows, which run on seconds and so have to stay on the dates the 1-second
  // source covers.
  const std::string window = R"("start_date":"2023-03-06","end_date":"2023-03-17")";
  // Used by every row that does not need seconds.
  const std::string quarter = R"("start_date":"2023-04-01","end_date":"2023-06-30")";
  // The timed entries differ in how the time meets the bars: 10:15 falls on a 5-minute boundary,
  // 13:05 lies inside a quarter of an hour while the run is on 15 minutes, and 09:01 is tried on
  // single minutes. The last row passes diagnostics and journal as false only to reach the band of
  // 8.
  return {
      {"k7_tf5_timed_long", 5, quarter + R"(,"entry_signal":7,"timed_entry_time":"10:15")",
       Feed::Minutes, true},
      {"k7_tf15_timed_short_debug", 15,
       quarter + R"(,"entry_signal":7,"timed_entry_time":"13:05","timed_entry_direction":"short",)"
                 R"("debug":true)"},
      {"k7_tf1_timed_columns", 1, quarter + R"(,"entry_signal":7,"timed_entry_time":"09:01")",
       Feed::Columns},
      {"k3_tf5_ir_window_chart", 5,
       quarter + R"(,"entry_signal":3,"ir_start":"08:45","ir_end":"09:15","include_chart":true)"},
      {"k3_tf1_ir_window_diagnostics", 1,
       quarter + R"(,"entry_signal":3,"ir_start":"09:00","ir_end":"09:45")", Feed::Minutes, true},
      {"k13_tf5_ir_pullback_window", 5,
       quarter + R"(,"entry_signal":13,"pullback_confirm_bars":2,"ir_start":"08:50",)"
                 R"("ir_end":"10:30","pullback_offset":5)"},
      {"k1_tf5_pb_enabled", 5,
       quarter + R"(,"pb_enabled":true,"pb_length":4)"},
      {"k5_tf15_pb_length", 15, quarter + R"(,"entry_signal":5,"pb_length":3)"},
      {"k15_tf5_pb_length_offset", 5,
       quarter + R"(,"entry_signal":15,"pb_length":5,"pullback_confirm_bars":2,)"
                 R"("pullback_offset":10)"},
      {"k16_tf5_pb_turn_effective_only", 5,
       window + R"(,"entry_signal":16,"pb_length":2,"pb_trend_turn_target":"effective_only",)"
                R"("pb_trend_turn_from_effective":true)",
       Feed::Seconds, true},
      {"k16_tf5_pb_turn_trendless_reverse", 5,
       window + R"(,"entry_signal":16,"pb_length":3,"pb_trend_turn_from_trendless":true,)"
                R"("pb_trend_turn_reverse":true)",
       Feed::Seconds},
      {"k6_tf5_candle_break_doji_valid_bars", 5,
       quarter + R"(,"entry_signal":6,"candle_break_include_doji":true,)"
                 R"("candle_break_valid_bars":3)"},
      {"k6_tf5_candle_break_preserve_structure", 5,
       quarter + R"(,"entry_signal":6,"candle_break_mode":2,"candle_break_reverse":true,)"
                 R"("candle_break_anchor_update":"preserve_structure")",
       Feed::Minutes, true},
      {"k1_tf5_band_short", 5, quarter + R"(,"trade_direction":"short")", Feed::Minutes, false,
       false, 8},
  };
}

// The single-position projection's harder inputs: journal entries out of
// its order, two on one bar and side, entries to the second; split
// positions; entry kinds whose signals crowd one another out, thousands of
// rows over many days; each with the projection's rows in the rejection
// ledger but one.
constexpr const char* kProjectionFile = "tests/engine/backtest_v2/golden/projection_runs.txt.gz";

// In this list the journal flag stands for crowded_journal(), because the test passes that list to
// run itself. Most rows switch diagnostics on; the one named no_diagnostics repeats the request of
// k17_tf5_crowded_journal without them, so the trades are pinned with and without that record.
std::vector<Case> projection_cases() {
  // Limits the rows on seconds and those with many signals to three months; the other journal rows
  // go through the whole year and so meet every group of the crowded list.
  const std::string quarter = R"("start_date":"2023-04-01","end_date":"2023-06-30")";
  // A request member without a comma at its end, placed last by the row that uses it, to send the
  // crowded entries through split positions as well.
  const std::string units =
      R"("multi_unit":{"num_units":2,"unit_rules":[{"target_profit":500}]})";
  // The same entries are met on 1, 5 and 15-minute bars. The pairs share a bar on all of them, but
  // the extra entries half a minute into the next minute fall on a bar of their own at timeframe 1
  // and often on the pair's bar at 5 and 15, so the number of rivals for one bar grows with the
  // timeframe.
  return {
      {"k17_tf1_crowded_journal", 1, R"("entry_signal":17,"entry_expiry":0)", Feed::Minutes, true,
       true},
      {"k17_tf1_crowded_journal_minute_columns", 1, R"("entry_signal":17,"entry_expiry":0)",
       Feed::MinuteColumns, true, true},
      {"k17_tf5_crowded_journal", 5, R"("entry_signal":17)", Feed::Minutes, true, true},
      {"k17_tf5_crowded_journal_seconds", 5, quarter + R"(,"entry_signal":17)", Feed::Seconds,
       true, true},
      {"k17_tf5_crowded_journal_no_diagnostics", 5, R"("entry_signal":17)", Feed::Minutes, false,
       true},
      {"k17_tf15_crowded_journal_multi_unit", 15, R"("entry_signal":17,)" + units, Feed::Minutes,
       true, true},
      {"k6_tf15_candle_break_valid_bars", 15,
       quarter + R"(,"entry_signal":6,"candle_break_mode":2,"candle_break_valid_bars":3,)"
                 R"("entry_expiry":12)",
       Feed::Minutes, true},
      {"k5_tf15_close_break_expiry", 15, quarter + R"(,"entry_signal":5,"entry_expiry":12)",
       Feed::Minutes, true},
  };
}

// Kept at namespace scope because the sink is a free function that is given the line and nothing
// else, so it has no other way to know where to put it. The lines stay in the order they arrive,
// and that order is part of the golden text.
std::string g_debug_lines;

// Copies the characters at once, as the view need not outlive the call. Nothing is locked here, so
// lines are expected to come from one thread at a time.
void collect_debug_line(std::string_view line) {
  // append returns the string itself, which lets the newline be added in the same statement; each
  // line ends with one, the last included.
  g_debug_lines.append(line).push_back('\n');
}

// The result's text followed by the debug lines the run wrote.
std::string run_with_debug_lines(const Case& c) {
  // The buffer is shared by all cases, so without this the lines of the previous case would be
  // stored again under the next one and results would depend on the order of the list.
  g_debug_lines.clear();
  // Setting the sink gives back the one that was in place, kept here so it can be restored.
  const auto before = zu225_vavivavu::engine::signal::hlband_detector::set_debug_line_sink(
      &collect_debug_line);
  std::string text = run(c);
  // Restored before returning, so that a later call of run alone, as other tests make, does not go
  // on filling the buffer.
  zu225_vavivavu::engine::signal::hlband_detector::set_debug_line_sink(before);
  // The separator is written even when there were no lines, so the layout is the same for every
  // case. The JSON comes first and is unchanged, which keeps the searches for "trades" and "debug"
  // working on the combined text.
  return text + "\n--- debug lines\n" + g_debug_lines;
}

}  // namespace

// Runs all cases before comparing any, so that in writing mode the file gets the complete set and
// in comparing mode check sees every result at once.
TEST(GoldenRuns, MinuteStagesStayByteIdentical) {
  golden::Results results;
  // The stored value is the JSON plus the debug lines, so a change that leaves the trades alone
  // but alters a logged time still fails here.
  for (const Case& c : minute_stage_cases()) results.emplace_back(c.name, run_with_debug_lines(c));
  for (const auto& [name, text] : results) {
    // Searches for the empty list exactly as the JSON writer prints it, with no spaces. Not
    // finding it means there is at least one trade. If the writer's spacing changed, this test
    // would stop noticing empty results.
    EXPECT_EQ(text.find(R"("trades":[])"), std::string::npos) << name << " has no trades";
    // Ties the case name to its content: if debug were dropped from the request, or no longer
    // reached the result, the stored text could be rewritten without anyone noticing that the
    // record was gone.
    if (name.find("debug") != std::string::npos) {
      EXPECT_NE(text.find(R"("debug":{)"), std::string::npos) << name << " has no debug record";
    }
  }
  // Comes last because in writing mode it stores the file and then fails. The expectations above
  // do not stop the test, so a rewrite still reports cases without trades next to the notice that
  // the file was written.
  golden::check(kMinuteStagesFile, results);
}

// Covers the broad list. It uses run and not the variant with debug lines, so the golden text of
// each case is just its JSON result.
TEST(GoldenRuns, EveryResultStaysByteIdentical) {
  golden::Results results;
  // Cases share the static market data, which is built by the first one that needs it; each still
  // gets a request of its own, so nothing set for one carries over to the next.
  for (const Case& c : cases()) results.emplace_back(c.name, run(c));
  // A case that trades nothing proves little.
  for (const auto& [name, text] : results) {
    // Not fatal, so every case without trades is reported in a single run and not just the first.
    EXPECT_EQ(text.find(R"("trades":[])"), std::string::npos) << name << " has no trades";
  }
  golden::check(kFile, results);
}

// The same steps for the intrabar list, with the debug lines stored too, since they show the walk
// inside a bar that the finished trades only summarise.
TEST(GoldenRuns, IntrabarRunsStayByteIdentical) {
  golden::Results results;
  // For cases with debug off the part after the separator records that no lines were written, so
  // lines that suddenly appear are caught as well.
  for (const Case& c : intrabar_cases()) results.emplace_back(c.name, run_with_debug_lines(c));
  for (const auto& [name, text] : results) {
    EXPECT_EQ(text.find(R"("trades":[])"), std::string::npos) << name << " has no trades";
  }
  golden::check(kIntrabarFile, results);
}

// For these settings the demand for trades matters most: a setting that silenced its detector
// would otherwise be stored as a perfectly stable empty result.
TEST(GoldenRuns, SignalSettingsStayByteIdentical) {
  golden::Results results;
  for (const Case& c : signal_setting_cases()) {
    // Collected in list order under the case's name, the pair that the stored texts are later
    // matched with.
    results.emplace_back(c.name, run_with_debug_lines(c));
  }
  for (const auto& [name, text] : results) {
    EXPECT_EQ(text.find(R"("trades":[])"), std::string::npos) << name << " has no trades";
  }
  golden::check(kSignalSettingsFile, results);
}

// Besides the comparison this test proves that the inputs are still hard enough, by looking for
// the rejection that the crowded pairs are there to provoke.
TEST(GoldenRuns, ProjectionRunsStayByteIdentical) {
  golden::Results results;
  // Gathered over all cases, because not each of them can show the rejection: one has diagnostics
  // off and others have no journal.
  bool duplicate_side = false;
  for (const Case& c : projection_cases()) {
    // The journal cases get the crowded list, which takes precedence over the plain one run would
    // attach. The others pass null and, having the flag off, run without any journal.
    results.emplace_back(c.name, run(c, c.journal ? crowded_journal() : nullptr));
    // back() is the result added just before, so the search has to follow the emplace. With |= a
    // single hit in any case is enough, and later cases cannot clear it.
    duplicate_side |= results.back().second.find("duplicate_parent_side") != std::string::npos;
  }
  for (const auto& [name, text] : results) {
    EXPECT_EQ(text.find(R"("trades":[])"), std::string::npos) << name << " has no trades";
  }
  // If the pairs no longer met on one bar, the golden texts could still match after a rewrite
  // while testing far less; this keeps such a rewrite from going unnoticed.
  EXPECT_TRUE(duplicate_side) << "no case drops a second entry on its bar";
  golden::check(kProjectionFile, results);
}

// Differs from the other tests in accepting a few results without trades, as some words are strict
// enough to refuse every entry in the month they are run on.
TEST(GoldenRuns, ConditionWordsStayByteIdentical) {
  golden::Results results;
  for (const Case& c : condition_word_cases()) results.emplace_back(c.name, run(c));
  // Counts the results that have trades. The limit below adds 3 to this count and does not
  // subtract 3 from the size, which would wrap round for an unsigned size under 3. With the 47
  // cases of the list, at least 44 have to trade.
  size_t trading = 0;
  for (const auto& [name, text] : results) {
    // Adds 1 when the empty list is not found. The individual names are not reported, so when the
    // limit fails the results have to be looked through to find the silent words.
    trading += text.find(R"("trades":[])") == std::string::npos ? 1 : 0;
  }
  // A word that lets nothing through proves little; the few that do keep
  // the refusal itself under test.
  EXPECT_GE(trading + 3, results.size());
  // The words without trades are compared here like the rest, so one that starts to let entries
  // through is noticed too.
  golden::check(kConditionWordsFile, results);
}
