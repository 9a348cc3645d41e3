/*
 * Checks a backtest request before it runs and answers with the first problem found, as a Japanese
 * message that names the offending setting. The main check walks the request in a fixed order and
 * hands groups of related settings to small helpers, each giving an empty result on success and a
 * failure that is passed on unchanged. The opening-range window check serves both the entry signal
 * and the indicator filter, told apart by a label in the message. Holiday coverage is a separate
 * step, because it also needs the first and last bar of the data. Nothing here changes the
 * request.
 */
#include "zu225_vavivavu/models/backtest/validation.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/backtest/filter_groups.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/market_calendar.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace zu225_vavivavu::models::backtest {

using condition_words::IndicatorKind;
using condition_words::is_indicator;

namespace ct = platform::civil_time;
namespace json = platform::json;
namespace tr = trading_rules;
using platform::result::fail;
using platform::result::Result;

namespace {

// The one candle_break_mode that cannot be combined with candle_break_reverse.
constexpr uint8_t kSimpleCandleBreak = 2;

// Minutes in a full day; a request on this timeframe skips the US holiday coverage check.
constexpr uint32_t kDailyTimeframe = 1440;
// The opening range is cut from intraday bars; from two-hour bars on there is
// no range left to break.
constexpr uint32_t kFirstTooLongIrTimeframe = 120;
// Counts the first unit too, so a request carries at most three unit rules.
constexpr uint64_t kMaxUnits = 4;

// Trading hours in minutes of the Japan day: the day session 08:45 to 15:45,
// the night session from 17:00 to 06:00. A window counts as reaching into the
// night when it ends at 16:30 or later.
constexpr uint32_t kNightEnd = 6 * 60;
// Both ends of the day session count as inside it: a window that only touches 08:45 (minute 525)
// or 15:45 (minute 945) still overlaps.
constexpr uint32_t kDayOpen = 8 * 60 + 45;
constexpr uint32_t kDayClose = 15 * 60 + 45;
constexpr uint32_t kNightReach = 16 * 60 + 30;

// The same two constants fill in a missing ir_start and ir_end when an indicator condition is
// compiled, so the window checked here matches the one the condition gets. Changing the defaults
// in one place only would break that.
constexpr std::string_view kDefaultIrStart = condition_words::kOpeningRangeStart;
constexpr std::string_view kDefaultIrEnd = condition_words::kOpeningRangeEnd;

// An unset entry signal stays an empty optional through transform and equals no kind, so this is
// false for every kind. That differs from effective_use_reverse_signal, which reads an unset
// signal as the HL-band breakout.
bool is_entry(const BacktestRequest& request, EntryKind kind) {
  return request.entry_signal.transform(entry_kind_of) == kind;
}

bool is_rt(const BacktestRequest& request) {
  return request.engine_mode == "rt";
}

std::string at_least_one(std::string_view what) {
  return std::string(what) + " は 1 以上にしてください。";
}

// The opening-range conditions of the indicator filter, in list order.
std::vector<const tr::IndicatorCondition*> ir_conditions(const BacktestRequest& request) {
  // The pointers refer to elements inside the request's own list, so they hold only while the
  // request is alive and that list is not changed.
  std::vector<const tr::IndicatorCondition*> out;
  if (!request.indicator_filters) return out;
  for (const tr::IndicatorCondition& condition : request.indicator_filters->conditions) {
    if (is_indicator(condition.indicator, IndicatorKind::Ir)) out.push_back(&condition);
  }
  return out;
}

// A member of the condition's params that is a JSON string; anything else,
// and params that are no object, count as unset.
std::optional<std::string_view> string_param(const tr::IndicatorCondition& condition,
                                             std::string_view key) {
  const json::Value* member = condition.params.find(key);
  if (member == nullptr) return std::nullopt;
  const std::string* text = member->as_string();
  if (text == nullptr) return std::nullopt;
  // The view points into the string held by the condition's params and must not outlive them.
  return std::string_view(*text);
}

// Stricter than string_param: a missing key passes, but a present one must be exactly "high" or
// "low", so a number or "close" fails. Compiling a condition replaces an unknown source by the
// side's default (highs for a buy, lows for a sell), so without this check a misspelt value would
// quietly compare other prices.
Result<void> check_ir_price_sources(const tr::IndicatorCondition& condition) {
  for (std::string_view key :
       {std::string_view("price_source"), std::string_view("sell_price_source")}) {
    const json::Value* member = condition.params.find(key);
    if (member == nullptr) continue;
    const std::string* text = member->as_string();
    if (text != nullptr && (*text == "high" || *text == "low")) continue;
    return fail("IR フィルターの価格の指定が不正です（" + std::string(key) + ": " +
                json::to_text(*member) + "）。");
  }
  return {};
}

// Refuses options that conflict with entries taken from a journal. An execution, stop offset or
// reverse setting that is unset passes.
Result<void> check_journal_verification(const BacktestRequest& request) {
  if (request.entry_execution && entry_fill_of(*request.entry_execution) != EntryFill::Intrabar) {
    return fail("売買記録で検証する場合、約定方式は即仕掛けのみです。");
  }
  if (request.intrabar_precision == false || request.use_1s_bar == false) {
    return fail("売買記録では1分足・1秒足の精度をオフにできません。");
  }
  if (request.signal_bar_stop_offset) {
    return fail("売買記録ではシグナル足基準の損切りは使えません。");
  }
  if (request.multi_unit) return fail("売買記録では分割売買は使えません。");
  // Only an explicit true conflicts: left unset, effective_use_reverse_signal already gives false
  // for journal entries.
  if (request.use_reverse_signal == true) return fail("売買記録では反転返済は使えません。");
  return {};
}

Result<void> check_multi_unit(const MultiUnitConfig& multi_unit) {
  const uint64_t units = multi_unit.num_units;
  // Must come before the subtraction below: the count is unsigned, so 0 - 1 would wrap to a huge
  // number of needed rules. With 3 units, exactly 2 rules are needed.
  if (units < 1 || units > kMaxUnits) {
    return fail("分割売買のユニット数は 1〜4 で指定してください: " + std::to_string(units));
  }
  // The first unit follows the request's own exits; each further unit has a rule.
  const uint64_t needed = units - 1;
  if (multi_unit.unit_rules.size() != needed) {
    return fail("分割売買のユニット別決済ルール数が不正です。ユニット数 " + std::to_string(units) +
                " に対して " + std::to_string(needed) + " 件必要ですが " +
                std::to_string(multi_unit.unit_rules.size()) + " 件です。");
  }
  return {};
}

// Requires request.filter_groups to be set, since it is dereferenced without a test; the caller
// checks that first.
Result<void> check_filter_cards(const BacktestRequest& request) {
  if (is_rt(request)) return fail("フィルターのグループは engine_mode=rt では使えません。");
  if (request.candle_filter) {
    return fail(
        "フィルターのグループは candle_filters で指定してください（candle_filter は使えません）。");
  }
  // An absent list counts as zero cards, so the group check gets a size for both lists in either
  // case.
  const size_t indicators =
      request.indicator_filters ? request.indicator_filters->conditions.size() : 0;
  const size_t candles = request.candle_filters ? request.candle_filters->size() : 0;
  return check_filter_groups(*request.filter_groups, indicators, candles,
                             is_entry(request, EntryKind::IndicatorSignal));
}

// The run compares bar times with these texts as text: a date written
// another way ("2025-10-1", "20251001") would silently select the wrong days
// or none. A time may follow the date; a blank text means no bound.
Result<void> check_period_date(const std::optional<std::string>& date, std::string_view field) {
  if (!date || platform::text::trim_white_space(*date).empty()) return {};
  const std::string_view text(*date);
  // The size tests guard the reads: text[10] is looked at only when there are more than 10
  // characters. "2025-10-01" and "2025-10-01 09:00" pass, while "2025-10-01T09:00" fails for lack
  // of the space.
  if (text.size() >= 10 && (text.size() == 10 || text[10] == ' ') &&
      ct::parse_date(text.substr(0, 10))) {
    return {};
  }
  std::string message(field);
  message += " の日付が読み取れません（YYYY-MM-DD の形で指定してください）: ";
  json::append_quoted(message, *date);
  return fail(std::move(message));
}

// The run divides prices by the tick and rounds them to it, so a tick that is
// not a positive, finite number would turn every price infinite or NaN.
Result<void> check_mintick(double mintick) {
  if (std::isfinite(mintick) && mintick > 0) return {};
  return fail("呼値の単位（mintick）は 0 より大きい数にしてください。");
}

}  // namespace

// An unset end takes its default before anything is checked, so giving only a start can still fail
// against the default end. The label only names the source of the window in the messages.
Result<void> validate_ir_window(std::optional<std::string_view> start,
                                std::optional<std::string_view> end, std::string_view label) {
  const std::string_view start_text = start.value_or(kDefaultIrStart);
  const std::string_view end_text = end.value_or(kDefaultIrEnd);
  const std::string window = std::string(label) + "の時間帯（" + std::string(start_text) + "〜" +
                             std::string(end_text) + "）";
  const auto from = ct::parse_hhmm(start_text);
  const auto to = ct::parse_hhmm(end_text);
  if (!from || !to) {
    return fail(std::string(label) + "の時刻（" + std::string(start_text) + "〜" +
                std::string(end_text) + "）は 09:00 のように 2 桁:2 桁で入力してください。");
  }
  // Times are compared within one day, so a window across midnight is refused: 23:00 to 01:00
  // gives 1380 > 60.
  if (*from > *to) return fail(window + "は、終わりを始まりより後にしてください。");
  // One touch of a session is enough. 08:00 to 09:00 passes as 480 <= 945 and 540 >= 525. 06:30 to
  // 08:00 fails all three tests: 390 is past 360, and 480 is below both 990 and 525.
  const bool touches_night_end = *from <= kNightEnd;
  const bool touches_night = *to >= kNightReach;
  const bool overlaps_day = *from <= kDayClose && *to >= kDayOpen;
  if (touches_night_end || touches_night || overlaps_day) return {};
  return fail(window +
              "に取引時間が含まれていません。日中 8:45〜15:45・ナイト 17:00〜翌 6:00 "
              "の中で指定してください。");
}

// A bars_ago of 0 means the signal bar itself, which only the indicator signal entry may use. Both
// the list and the single candle_filter are searched, as either can hold such a filter.
Result<void> validate_candle_bars_ago(const BacktestRequest& request) {
  auto is_signal_bar = [](const CandleFilterDef& filter) { return filter.bars_ago == 0; };
  bool uses_signal_bar = false;
  if (request.candle_filters) {
    for (const CandleFilterDef& filter : *request.candle_filters) {
      uses_signal_bar = uses_signal_bar || is_signal_bar(filter);
    }
  }
  if (request.candle_filter && is_signal_bar(*request.candle_filter)) uses_signal_bar = true;
  if (uses_signal_bar && !is_entry(request, EntryKind::IndicatorSignal)) {
    return fail(
        "ローソク足の 0本前（シグナル足）は、インジケーターカスタム条件のときだけ使えます。");
  }
  return {};
}

// Stops at the first failure, so the order of the checks decides which message a request with
// several problems gets.
Result<void> validate_backtest_params(const BacktestRequest& request) {
  if (request.us_holiday_filter) {
    // The filter is built only to learn whether its mode and parts are acceptable; the result is
    // dropped.
    auto filter = market_calendar::UsHolidayEntryFilter::create(request.us_holiday_filter->mode,
                                                                request.us_holiday_filter->parts);
    if (!filter) return fail(std::move(filter.error()));
  }
  if (request.holiday_filter_mode && *request.holiday_filter_mode != "only" &&
      *request.holiday_filter_mode != "exclude") {
    return fail("祝日取引フィルターの値が読み取れません: " + *request.holiday_filter_mode);
  }
  if (request.hl_band_length == 0) return fail(at_least_one("HL バンドの本数"));
  if (request.pb_length == 0u) return fail(at_least_one("PB の長さ"));
  if (request.exit_hl_band_length == 0u) return fail(at_least_one("決済の HL バンドの本数"));
  if (is_entry(request, EntryKind::CandleBreak) &&
      request.candle_break_mode == kSimpleCandleBreak && request.candle_break_reverse == true) {
    return fail("単純ブレイクでは反転は選択できません。");
  }
  if (request.reverse_signal_mode && *request.reverse_signal_mode != "signal_only" &&
      *request.reverse_signal_mode != "technical_filtered") {
    // Quoted and escaped: the text may hold spaces or line breaks that would
    // otherwise be invisible in the message.
    std::string message = "反転返済の判定モードが不正です: ";
    json::append_quoted(message, *request.reverse_signal_mode);
    message += "（signal_only / technical_filtered）";
    return fail(std::move(message));
  }
  if (is_entry(request, EntryKind::IrBreakout) || is_entry(request, EntryKind::IrPullback)) {
    if (request.timeframe_minutes >= kFirstTooLongIrTimeframe) {
      return fail("IRブレイクは60分足以下でご利用いただけます: " +
                  std::to_string(request.timeframe_minutes) + "分足");
    }
    if (auto window = validate_ir_window(request.ir_start, request.ir_end, "IR"); !window) {
      return window;
    }
  }
  // Runs whatever the entry signal is, since an opening-range filter can accompany any of them. A
  // start or end that is not a JSON string is checked as the default.
  for (const tr::IndicatorCondition* condition : ir_conditions(request)) {
    if (auto window = validate_ir_window(string_param(*condition, "ir_start"),
                                         string_param(*condition, "ir_end"), "IR フィルター");
        !window) {
      return window;
    }
  }
  // The journal check refuses split units outright, so their count and rules matter only for the
  // other entries.
  if (is_entry(request, EntryKind::JournalEntries)) {
    if (auto journal = check_journal_verification(request); !journal) return journal;
  } else if (request.multi_unit) {
    if (auto units = check_multi_unit(*request.multi_unit); !units) return units;
  }
  if (request.filter_groups) {
    if (auto cards = check_filter_cards(request); !cards) return cards;
  }
  if (auto candles = validate_candle_bars_ago(request); !candles) return candles;
  if (is_entry(request, EntryKind::IndicatorSignal) && request.indicator_filters) {
    const auto& conditions = request.indicator_filters->conditions;
    if (conditions.empty()) {
      return fail("インジケーターカスタム条件には、指標の条件が 1 つ以上要ります。");
    }
    if (is_rt(request)) {
      for (const tr::IndicatorCondition& condition : conditions) {
        // A card that names the run's own timeframe is accepted: on a 5-minute run, 5 passes and
        // 15 fails.
        if (condition.timeframe && *condition.timeframe != request.timeframe_minutes) {
          return fail(
              "インジケーターカスタム条件の上位足のカードは engine_mode=rt では使えません。");
        }
      }
    }
  }
  for (const tr::IndicatorCondition* condition : ir_conditions(request)) {
    if (auto sources = check_ir_price_sources(*condition); !sources) return sources;
  }
  if (auto mintick = check_mintick(request.mintick); !mintick) return mintick;
  if (auto start = check_period_date(request.start_date, "start_date"); !start) return start;
  return check_period_date(request.end_date, "end_date");
}

// Checks that the holiday calendar covers the days the run will use: the bars' range, narrowed by
// the request's dates. Succeeds at once without a US holiday filter, on daily bars or when there
// are no bars.
Result<void> check_us_holiday_coverage(const BacktestRequest& request,
                                       const std::optional<ct::DateTime>& first_bar,
                                       const std::optional<ct::DateTime>& last_bar) {
  if (!request.us_holiday_filter || request.timeframe_minutes == kDailyTimeframe || !first_bar ||
      !last_bar) {
    return {};
  }
  // Bar times are UTC while the period is in Japan dates, nine hours ahead: a bar at 15:00 UTC
  // already belongs to the next Japan day.
  auto jst_date = [](const ct::DateTime& utc) {
    return ct::jst_from_unix_seconds(ct::to_unix_seconds(utc)).date;
  };
  // Only the leading "YYYY-MM-DD" counts; a date that does not read leaves
  // the period as the bars give it.
  auto leading_date = [](const std::optional<std::string>& text) -> std::optional<ct::Date> {
    if (!text || text->size() < 10) return std::nullopt;
    auto date = ct::parse_date(std::string_view(*text).substr(0, 10));
    if (!date) return std::nullopt;
    return *date;
  };
  ct::Date first = jst_date(*first_bar);
  ct::Date last = jst_date(*last_bar);
  // The request's dates can only shrink the range. With bars from 5 January to 29 March, a start
  // of 1 December changes nothing, while an end of 10 February moves the last day back to it.
  if (auto start = leading_date(request.start_date); start && *start > first) first = *start;
  if (auto end = leading_date(request.end_date); end && *end < last) last = *end;
  // A requested period wholly outside the bars, or one that starts after its end, leaves no day to
  // cover.
  if (first > last) return {};
  if (auto error = market_calendar::us_holiday_coverage_error(first, last)) {
    return fail(std::move(*error));
  }
  return {};
}

}  // namespace zu225_vavivavu::models::backtest
