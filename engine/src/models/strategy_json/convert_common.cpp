// The refusal record of the document/request conversions, its display, the
// lookups from the request's codes and texts back to the document's kinds, and
// the small helpers the value checks share with the conversions.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "convert_detail.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/models/strategy_json/convert.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::models::strategy_json {

namespace json = platform::json;

namespace convert_detail {

// Returns the code point if a control character starts at i. For a two-byte character it also
// moves i to the second byte, so that the ++i of the caller's loop steps past the whole character.
// The caller must pass an i inside the text.
std::optional<unsigned> control_character_at(std::string_view text, size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  if (byte < 0x20 || byte == 0x7f) return byte;
  // After the lead byte C2 the second byte equals the code point: C2 85 is U+0085. A C2 that ends
  // the text is treated as an ordinary byte.
  if (byte == 0xc2 && i + 1 < text.size()) {
    // U+0080 to U+009F, the second block of control characters.
    const auto next = static_cast<unsigned char>(text[i + 1]);
    if (next >= 0x80 && next <= 0x9f) {
      ++i;
      return next;
    }
  }
  return std::nullopt;
}

// Puts a text in quotes for an error message, with control characters, quotes and backslashes
// escaped. Other bytes are copied one by one, which leaves the remaining multi-byte characters
// intact.
std::string quoted_literal(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size(); ++i) {
    if (const auto code = control_character_at(text, i)) {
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
        case 0:
          out += "\\0";
          break;
        default: {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", *code);
          out += buf;
        }
      }
      // The escape stands for the whole character, so its raw byte must not be copied as well.
      continue;
    }
    if (text[i] == '"' || text[i] == '\\') out.push_back('\\');
    out.push_back(text[i]);
  }
  out.push_back('"');
  return out;
}

// The suffix brings its own dot: "split.unit_rules", 1 and ".time_expire_bars" give
// split.unit_rules[1].time_expire_bars.
std::string indexed_path(std::string_view prefix, size_t index, std::string_view suffix) {
  std::string out(prefix);
  out += '[';
  out += std::to_string(index);
  out += ']';
  out += suffix;
  return out;
}

std::string_view json_type_name(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::Null:
      return "null";
    case json::Value::Kind::Bool:
      return "bool";
    // The three number kinds share one name, so a message does not tell integers from fractions.
    case json::Value::Kind::PosInt:
    case json::Value::Kind::NegInt:
    case json::Value::Kind::Float:
      return "number";
    case json::Value::Kind::String:
      return "string";
    case json::Value::Kind::Array:
      return "array";
    case json::Value::Kind::Object:
      return "object";
  }
  return "null";
}

// build_indicator_condition uses this to limit these four conditions to the Stc indicator.
bool is_line2_line3_value_condition(IndicatorConditionKind kind) {
  return kind == IndicatorConditionKind::Line2AboveValue ||
         kind == IndicatorConditionKind::Line2BelowValue ||
         kind == IndicatorConditionKind::Line3AboveValue ||
         kind == IndicatorConditionKind::Line3BelowValue;
}

}  // namespace convert_detail

ConversionError ConversionError::unsupported_new_format(std::string field) {
  return {UnsupportedNewFormat{std::move(field)}};
}

ConversionError ConversionError::unsupported_value(std::string field, std::string value) {
  return {UnsupportedValue{std::move(field), std::move(value)}};
}

ConversionError ConversionError::missing_value(std::string field) {
  return {MissingValue{std::move(field)}};
}

ConversionError ConversionError::structural_mismatch(std::string field, std::string message) {
  return {StructuralMismatch{std::move(field), std::move(message)}};
}

const std::string& ConversionError::field() const {
  // Each alternative of reason needs a string member called field, or this does not compile. The
  // explicit return type keeps the result a reference into the error instead of a copy, so it is
  // valid only while the error lives.
  return std::visit([](const auto& r) -> const std::string& { return r.field; }, reason);
}

std::string display_text(const ConversionError& error) {
  // One overload for each kind of refusal; std::visit does not compile if an alternative has none.
  // Only the unsupported value goes through quoted_literal, as it repeats text from the input.
  struct Display {
    std::string operator()(const ConversionError::UnsupportedNewFormat& r) const {
      return "[" + r.field + "] Phase 1 では未対応の新形式フィールドが指定されました";
    }
    std::string operator()(const ConversionError::UnsupportedValue& r) const {
      return "[" + r.field + "] 値 " + convert_detail::quoted_literal(r.value) +
             " は StrategySpec v1 では未対応です";
    }
    std::string operator()(const ConversionError::MissingValue& r) const {
      return "[" + r.field + "] 必須の値が欠落しています";
    }
    std::string operator()(const ConversionError::StructuralMismatch& r) const {
      return "[" + r.field + "] " + r.message;
    }
  };
  return std::visit(Display{}, error.reason);
}

// Arrays and objects are cut down to a marker, so their size does not matter. Strings get quotes
// but no escapes, unlike in quoted_literal.
std::string short_value_repr(const json::Value& value) {
  switch (value.kind()) {
    case json::Value::Kind::String:
      return "\"" + *value.as_string() + "\"";
    case json::Value::Kind::Array:
      return "<array>";
    case json::Value::Kind::Object:
      return "<object>";
    default:
      return json::to_text(value);  // null, booleans and numbers as written
  }
}

Converted<SignalKind> signal_kind_from_u8(uint8_t code) {
  if (auto kind = signal_kind_from_code(code)) return *kind;
  // to_string widens the byte to an integer, so code 65 is reported as "65" and not as a letter.
  return std::unexpected(ConversionError::unsupported_value("entry_signal", std::to_string(code)));
}

Converted<ExecutionKind> execution_kind_from_u8(uint8_t code) {
  if (auto kind = execution_kind_from_code(code)) return *kind;
  return std::unexpected(
      ConversionError::unsupported_value("entry_execution", std::to_string(code)));
}

namespace {

// The request writes these enumerations as their JSON texts, so the reverse
// lookup is the JSON table itself.
template <class E>
Converted<E> parse_text(std::string_view text, std::string_view path) {
  // The path plays no part in the lookup; it only tells the reader of a refusal where the text
  // stood.
  if (auto value = json::enum_from_text<E>(text)) return *value;
  return std::unexpected(ConversionError::unsupported_value(std::string(path), std::string(text)));
}

}  // namespace

Converted<FilterLogic> parse_filter_logic(std::string_view text, std::string_view path) {
  return parse_text<FilterLogic>(text, path);
}

// A plain function with the enumeration fixed, so that it can be handed to parse_optional as its
// parse argument.
Converted<JudgeTiming> parse_judge_timing(std::string_view text, std::string_view path) {
  return parse_text<JudgeTiming>(text, path);
}

Converted<ConditionType> parse_condition_type(std::string_view text, std::string_view path) {
  return parse_text<ConditionType>(text, path);
}

Converted<SessionExitExecution> parse_session_exit_execution(std::string_view text,
                                                             std::string_view path) {
  return parse_text<SessionExitExecution>(text, path);
}

Converted<IndicatorConditionKind> parse_indicator_condition_kind(std::string_view text,
                                                                 std::string_view path) {
  return parse_text<IndicatorConditionKind>(text, path);
}

}  // namespace zu225_vavivavu::models::strategy_json
