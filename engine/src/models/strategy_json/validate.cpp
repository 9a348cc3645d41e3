// Value checks of a strategy document that reads: every rule runs and every
// failure is kept, so that one answer tells the user all that is wrong.

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "convert_detail.hpp"
#include "zu225_vavivavu/models/backtest/filter_groups.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::strategy_json {

using condition_words::IndicatorKind;
using condition_words::is_indicator;

namespace json = platform::json;
using convert_detail::indexed_path;
using convert_detail::json_type_name;

namespace {

// The parent-bar and higher-timeframe lengths the engine can build, in minutes.
constexpr std::array<uint32_t, 18> kAllowedTimeframes = {1,  2,  3,  4,  5,  6,  7,  8,   9,
                                                         10, 15, 20, 30, 45, 60, 90, 120, 240};

// Exact membership, not a range: 20 and 30 pass, while 25 is refused although it lies between
// them.
bool is_allowed_timeframe(uint32_t minutes) {
  for (uint32_t allowed : kAllowedTimeframes) {
    if (allowed == minutes) return true;
  }
  return false;
}

// Built from the same table that the check searches, so the list shown to the user cannot drift
// from what is accepted.
std::string allowed_timeframes_text() {
  std::string out = "[";
  for (size_t i = 0; i < kAllowedTimeframes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(kAllowedTimeframes[i]);
  }
  out += ']';
  return out;
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// True for an empty text as well, so callers that need at least one digit test for emptiness or a
// fixed length first.
bool all_digits(std::string_view text) {
  for (char c : text) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// The parts of `text` between the dots, empty parts included.
std::vector<std::string_view> split_at_dots(std::string_view text) {
  // The parts are views into the caller's text and must not outlive it. "1..0" gives "1", "" and
  // "0", and an empty text gives one empty part, so the result is never empty.
  std::vector<std::string_view> parts;
  while (true) {
    const size_t dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    // Has to come before the prefix is removed: npos + 1 wraps to 0, so nothing would be cut off
    // and the loop would never end.
    if (dot == std::string_view::npos) return parts;
    text.remove_prefix(dot + 1);
  }
}

// A user's text in double quotes, with what could break the message's line or
// hide characters escaped: the quote, the backslash and every control
// character (C0, DEL and C1).
std::string quoted(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size(); ++i) {
    // May move `i` onto the second byte of a C1 character, so that the loop's own increment steps
    // past the whole character and the second byte is not written out as text.
    const auto code = convert_detail::control_character_at(text, i);
    if (!code) {
      // Bytes of multi-byte characters pass through here one at a time and unchanged, which keeps
      // Japanese text intact.
      if (text[i] == '"' || text[i] == '\\') out += '\\';
      out += text[i];
      continue;
    }
    switch (*code) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[*code >> 4], kHex[*code & 15]};
        out.append(escape, sizeof escape);
      }
    }
  }
  out += '"';
  return out;
}

// The shortest text that reads back to `value`, in plain digits: whole values
// have no fraction part and no value is written with an exponent.
std::string float_text(double value) {
  // NaN and the infinities are handled first, which fixes their spelling and leaves only finite
  // values for the conversion below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The longest plain form of a double (the smallest subnormal) is under 350.
  std::array<char, 400> buffer{};
  // Without a precision argument to_chars picks the shortest digits that read back exactly, so 0.5
  // gives "0.5" and 5.0 gives "5".
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed);
  if (written.ec != std::errc()) return "NaN";  // not reached for a finite double
  return std::string(buffer.data(), written.ptr);
}

// Accepts exactly five characters from 00:00 to 23:59. "9:00" fails on its length and "24:00" on
// the hour. The length test comes first because the lines after it index fixed positions.
bool is_time_of_day(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return false;
  if (!is_digit(text[0]) || !is_digit(text[1]) || !is_digit(text[3]) || !is_digit(text[4])) {
    return false;
  }
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  return hours < 24 && minutes < 60;
}

// Exactly three runs of digits, so "1.0" and "1.0.0-rc1" are both refused: the first has two
// parts, the second a part that is not all digits.
bool is_semver(std::string_view text) {
  const auto parts = split_at_dots(text);
  if (parts.size() != 3) return false;
  for (std::string_view part : parts) {
    if (part.empty() || !all_digits(part)) return false;
  }
  return true;
}

// Crockford Base32 upper case, and a first character that keeps the 128-bit
// value in range.
bool is_ulid(std::string_view text) {
  // 26 characters of 5 bits would make 130 bits. A first character of at most 7 uses only 3 of its
  // bits, and 3 + 25 * 5 is 128.
  if (text.size() != 26 || text[0] < '0' || text[0] > '7') return false;
  for (char c : text.substr(1)) {
    const bool upper = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
    if (!is_digit(c) && !upper) return false;
  }
  return true;
}

// "v<major>-<YYYY>.<MM>" with a month from 01 to 12.
bool is_engine_version(std::string_view text) {
  // For "v2-2026.05" the major part is "2" and the rest splits into "2026" and "05". "v2-2026.5"
  // fails on the month's length and "v2-2026.13" on its range.
  if (text.empty() || text[0] != 'v') return false;
  text.remove_prefix(1);
  const size_t dash = text.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view major = text.substr(0, dash);
  if (major.empty() || !all_digits(major)) return false;
  const auto parts = split_at_dots(text.substr(dash + 1));
  if (parts.size() != 2) return false;
  if (parts[0].size() != 4 || !all_digits(parts[0])) return false;
  if (parts[1].size() != 2 || !all_digits(parts[1])) return false;
  // Indexing both characters relies on the length and digit checks just above.
  const int month = (parts[1][0] - '0') * 10 + (parts[1][1] - '0');
  return month >= 1 && month <= 12;
}

// The date-time reader's own reason without the value it repeats, since the
// message shows the value quoted after it.
std::string rfc3339_reason(const std::string& reader_message, std::string_view value) {
  // For the value "abc" a reader message "bad date: abc" becomes "bad date". A message that does
  // not end that way, or that consists of nothing else, is returned whole.
  std::string tail = ": ";
  tail += value;
  if (reader_message.size() > tail.size() && reader_message.ends_with(tail)) {
    return reader_message.substr(0, reader_message.size() - tail.size());
  }
  return reader_message;
}

// Gathers failures in the order in which the checks run and never stops a check. Every rule below
// writes through it, so the user sees the errors in that order.
class Collector {
 public:
  void add(std::string path, std::string message) {
    errors_.push_back(ValidationError{std::move(path), std::move(message)});
  }

  // `value` must not be a view into `path`, as the path is moved away on a failure before the
  // message is stored.
  void check_time(std::string path, std::string_view value) {
    if (!is_time_of_day(value)) {
      add(std::move(path), "HH:MM 形式である必要があります: " + quoted(value));
    }
  }

  // Tests only that the value is an object. Its members are left to the code that reads them, such
  // as to_backtest_request for the entry params.
  void check_params_object(std::string path, const json::Value& params) {
    if (!params.is_object()) {
      add(std::move(path), "params は JSON object である必要があります (型: " +
                               std::string(json_type_name(params)) + ")");
    }
  }

  // Moves the list out, so it is meant as the last call on a collector.
  std::vector<ValidationError> take() { return std::move(errors_); }

 private:
  std::vector<ValidationError> errors_;
};

// The checks are independent of each other, so a document with a bad id and a bad tick size gets
// both messages.
void check_header(const StrategySpec& spec, Collector& out) {
  if (!is_semver(spec.schema_version)) {
    out.add("schema_version",
            "SemVer 形式 (例: \"1.0.0\") である必要があります: " + quoted(spec.schema_version));
  }
  if (!is_ulid(spec.strategy_id)) {
    out.add("strategy_id",
            "ULID (26 文字, Crockford Base32) である必要があります: " + quoted(spec.strategy_id));
  }
  // On failure the reader's error text is shown as the reason, with the repeated value cut off so
  // that it appears only once, quoted.
  if (auto created = platform::civil_time::parse_rfc3339(spec.created_at); !created) {
    out.add("created_at", "RFC3339 形式で解釈できません (" +
                              rfc3339_reason(created.error(), spec.created_at) +
                              "): " + quoted(spec.created_at));
  }
  if (!is_engine_version(spec.engine_version)) {
    out.add("engine_version",
            "engine_version は \"v{major}-{YYYY}.{MM}\" 形式である必要があります (例: "
            "\"v2-2026.05\"): " +
                quoted(spec.engine_version));
  }
  if (!is_allowed_timeframe(spec.timeframe_minutes)) {
    out.add("timeframe_minutes",
            "親足は §5-10 の許容値 " + allowed_timeframes_text() +
                " のいずれかである必要があります: " + std::to_string(spec.timeframe_minutes));
  }
  // An infinite tick size is refused as well: prices are rounded to it.
  if (!(spec.instrument.tick_size > 0.0) || !std::isfinite(spec.instrument.tick_size)) {
    // The comparison is written as "not greater than 0" so that NaN is caught too: every
    // comparison with NaN is false, and a plain "<= 0" would let it pass.
    out.add("instrument.tick_size",
            "tick_size は 0 より大きい必要があります: " + float_text(spec.instrument.tick_size));
  }
  if (spec.instrument.lot_size < 1) {
    out.add("instrument.lot_size",
            "lot_size は 1 以上である必要があります: " + std::to_string(spec.instrument.lot_size));
  }
}

void check_entry(const Entry& entry, Collector& out) {
  out.check_params_object("entry.params", entry.params);
  // The document is refused here instead of being corrected. entry_codes, in contrast, changes an
  // intrabar fill to Close for this signal when it builds a document from a request.
  if (entry.signal == SignalKind::IndicatorSignal && entry.execution == ExecutionKind::Intrabar) {
    out.add("entry.execution",
            "indicator_signal シグナルは intrabar 約定不可です (effective_entry_params で close "
            "に強制されます)");
  }
  // An unset expiry is valid; only an explicit 0 is reported.
  if (entry.expiry_bars && *entry.expiry_bars < 1) {
    out.add("entry.expiry_bars",
            "expiry_bars は 1 以上である必要があります: " + std::to_string(*entry.expiry_bars));
  }
  // Both ends are checked for their form alone, and no order between start and end is required.
  if (entry.ir) {
    out.check_time("entry.ir.start", entry.ir->start);
    out.check_time("entry.ir.end", entry.ir->end);
  }
  if (entry.candle_break && entry.candle_break->mode != 1 && entry.candle_break->mode != 2) {
    out.add("entry.candle_break.mode",
            "mode は 1 または 2 である必要があります: " + std::to_string(entry.candle_break->mode));
  }
}

// `position` is the condition's place in the list and serves only to build paths, such as
// "filters.indicator_filters.conditions[2].timeframe" for the third condition.
void check_indicator_condition(const IndicatorCondition& condition, size_t position,
                               uint32_t timeframe_minutes, Collector& out) {
  constexpr std::string_view kList = "filters.indicator_filters.conditions";
  out.check_params_object(indexed_path(kList, position, ".params"), condition.params);
  if (condition.timeframe) {
    const uint32_t timeframe = *condition.timeframe;
    // A length outside the table gets this message only; the comparison with the parent bar is
    // made just for lengths the engine can build.
    if (!is_allowed_timeframe(timeframe)) {
      out.add(indexed_path(kList, position, ".timeframe"),
              "MTF 時間軸は §5-10 の許容値 " + allowed_timeframes_text() +
                  " のいずれかである必要があります: " + std::to_string(timeframe));
    } else if (timeframe < timeframe_minutes) {
      // With a parent bar of 5 minutes, 3 is refused, while 5 itself is accepted because the equal
      // length is allowed.
      out.add(indexed_path(kList, position, ".timeframe"),
              "MTF 時間軸は親足 (" + std::to_string(timeframe_minutes) +
                  " 分) 以上である必要があります: " + std::to_string(timeframe));
    }
  }
  if (convert_detail::is_line2_line3_value_condition(condition.condition) &&
      !is_indicator(condition.indicator, IndicatorKind::Stc)) {
    out.add(indexed_path(kList, position, ".condition"),
            "line2/line3 値条件は現状 STC のみ対応です (indicator: " + quoted(condition.indicator) +
                ")");
  }
}

// Needs the whole spec besides the filters, because some rules depend on the entry signal and on
// the parent bar length.
void check_filters(const Filters& filters, const StrategySpec& spec, Collector& out) {
  const bool indicator_signal = spec.entry.signal == SignalKind::IndicatorSignal;
  // Groups are checked against the sizes of the two filter lists, and a missing list counts as 0
  // entries. Only one message is reported for all groups, since the checker returns a single
  // error.
  if (filters.groups) {
    const size_t indicator_count =
        filters.indicator_filters ? filters.indicator_filters->conditions.size() : 0;
    const size_t candle_count = filters.candle_filters ? filters.candle_filters->items.size() : 0;
    if (auto checked = backtest::check_filter_groups(*filters.groups, indicator_count, candle_count,
                                                     indicator_signal);
        !checked) {
      out.add("filters.groups", checked.error());
    }
  }
  if (filters.entry_time) {
    const auto& ranges = filters.entry_time->ranges;
    // Each end of a range is checked separately, so one range can add two errors. A range whose
    // end lies before its start is not reported.
    for (size_t i = 0; i < ranges.size(); ++i) {
      out.check_time(indexed_path("filters.entry_time.ranges", i, ".from"), ranges[i].from);
      out.check_time(indexed_path("filters.entry_time.ranges", i, ".to"), ranges[i].to);
    }
  }
  if (filters.indicator_filters) {
    const auto& conditions = filters.indicator_filters->conditions;
    for (size_t i = 0; i < conditions.size(); ++i) {
      check_indicator_condition(conditions[i], i, spec.timeframe_minutes, out);
    }
  }
  if (filters.candle_filters) {
    const auto& items = filters.candle_filters->items;
    for (size_t i = 0; i < items.size(); ++i) {
      if (!items[i].is_object()) {
        out.add(indexed_path("filters.candle_filters.items", i),
                "items[" + std::to_string(i) + "] は JSON object である必要があります (型: " +
                    std::string(json_type_name(items[i])) + ")");
      }
    }
  }
  // Applies to the indicator signal only; with any other signal an empty condition list passes.
  if (indicator_signal && filters.indicator_filters &&
      filters.indicator_filters->conditions.empty()) {
    out.add("filters.indicator_filters.conditions",
            "インジケーターカスタム条件には、指標の条件が 1 つ以上要ります。");
  }
  // A second pass over the same items, so all messages about an item's type come before those
  // about bars_ago.
  if (filters.candle_filters) {
    const auto& items = filters.candle_filters->items;
    for (size_t i = 0; i < items.size(); ++i) {
      const json::Value* bars_ago = items[i].find("bars_ago");
      // The member is optional, and an item without it passes under every signal.
      if (bars_ago == nullptr) continue;
      const uint64_t* count = bars_ago->as_u64();
      if (count == nullptr) {
        out.add(indexed_path("filters.candle_filters.items", i, ".bars_ago"),
                "bars_ago は 0 以上の整数である必要があります: " + json::to_text(*bars_ago));
      } else if (*count == 0 && !indicator_signal) {
        // 0 points at the signal bar itself, which only the indicator signal permits; counts of 1
        // and more pass with any signal.
        out.add(
            indexed_path("filters.candle_filters.items", i, ".bars_ago"),
            "ローソク足の 0本前（シグナル足）は、インジケーターカスタム条件のときだけ使えます。");
      }
    }
  }
}

// Applies the same limits as build_multi_unit_from_split but records each failure and goes on, so
// a wrong count does not hide a bad time in one of the rules.
void check_split(const Split& split, Collector& out) {
  if (split.num_units < 1 || split.num_units > 4) {
    out.add("split.num_units",
            "num_units は 1〜4 である必要があります: " + std::to_string(split.num_units));
  }
  // Guards against the wrap of 0 - 1. With 0 units and no rules only the count is reported, and
  // with 5 units and 4 rules it is again the count alone, as the lengths agree.
  const size_t expected = split.num_units == 0 ? 0 : split.num_units - 1u;
  if (split.unit_rules.size() != expected) {
    out.add("split.unit_rules",
            "unit_rules の長さは num_units - 1 = " + std::to_string(expected) +
                " である必要があります: " + std::to_string(split.unit_rules.size()));
  }
  for (size_t i = 0; i < split.unit_rules.size(); ++i) {
    // The only member of a unit rule that is checked here; an unset time is skipped.
    if (const auto& exit_time = split.unit_rules[i].time_of_day_exit) {
      out.check_time(indexed_path("split.unit_rules", i, ".time_of_day_exit"), *exit_time);
    }
  }
}

}  // namespace

// For example "[entry.ir.start] " followed by the message, so that the path stays visible when
// errors are shown as plain lines.
std::string display_text(const ValidationError& error) {
  return "[" + error.path + "] " + error.message;
}

// Runs the groups of checks in a fixed order, which is also the order of the errors. An empty list
// means that no rule failed. Absent optional blocks are skipped and are not errors.
std::vector<ValidationError> StrategySpec::validate() const {
  Collector out;
  check_header(*this, out);
  check_entry(entry, out);
  if (exit.time_of_day_exit) out.check_time("exit.time_of_day_exit", *exit.time_of_day_exit);
  if (filters) check_filters(*filters, *this, out);
  if (split) check_split(*split, out);
  return out.take();
}

// Kept apart from validate() because the filter is valid in a document and is refused only by
// callers that cannot apply it. `context` is put into the message to name the place where it
// cannot be used.
platform::result::Result<void> reject_us_holiday_unsupported(const StrategySpec& spec,
                                                             std::string_view context) {
  if (spec.filters && spec.filters->us_holiday) {
    return platform::result::fail("米国休場フィルターは" + std::string(context) +
                                  "では使えません。米国休場を外してから実行してください。");
  }
  return {};
}

}  // namespace zu225_vavivavu::models::strategy_json
