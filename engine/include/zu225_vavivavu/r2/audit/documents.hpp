#pragma once
// The six built-in strategy documents the parity audit starts from, and the
// edits that derive its presets from them. Both the matrix's generators and
// the audit runner's fixed suites build their documents from these, so they
// stand apart from either.
//
// The edits work on the generic JSON value and never validate: the audit
// hands the text to the strategy document reader later.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/platform/json/value.hpp"

namespace zu225_vavivavu::r2::audit::documents {

using platform::json::Value;

/// One base document with the timeframes its "family_tf" presets run.
struct AuditFamily {
  std::string_view name;
  std::string_view short_name;
  models::backtest::EntryKind entry_signal = models::backtest::EntryKind::HlbandBreakout;
  std::span<const uint32_t> timeframes;
  std::string_view base_document;
};

/// The six families in generation order.
std::span<const AuditFamily> audit_families();

// ---------------------------------------------------------------------------
// Document edits. Writing a path adds missing keys and replaces a null met on
// the way by an empty object; any other non-object on the way ends the
// process. Integers are written unsigned, floats as floats.

/// The default params of an indicator kind, matched by exact text;
/// {"period1":14} for a kind it does not know.
Value params_for(std::string_view kind);
/// An indicator filter condition with its eleven members, the ones not given
/// here null.
Value cond(std::string_view kind, Value params, std::string_view condition,
           std::optional<double> threshold, bool direction_aware,
           std::optional<uint32_t> timeframe);
/// `filters.indicator_filters` = {"logic":"and","conditions":conditions}.
void set_indicator_filters(Value& doc, std::vector<Value> conditions);

struct TimeWindow {
  std::string_view from;
  std::string_view to;
};
/// `filters.entry_time` = {"mode":mode,"ranges":[{"from","to"}...]}; other
/// filter members stay.
void set_entry_time(Value& doc, std::string_view mode, std::span<const TimeWindow> windows);
/// The document's `filters` object; a `filters` that is not an object first
/// becomes {"candle_filters":null,"entry_time":null,"holiday":null,
/// "indicator_filters":null}. `doc` must be an object (or null).
platform::json::Object& ensure_filters_object(Value& doc);
/// Writes `value` at the member path `path` of `doc`.
void set_path(Value& doc, std::initializer_list<std::string_view> path, Value value);

/// Switches every exit off (values 0.0, session exit back to its defaults,
/// bar and clock exits null); `exit.exit_hl_band_length` is left alone.
void clear_all_exits(Value& doc);
void set_target(Value& doc, bool enabled, double value);
void set_stop(Value& doc, bool enabled, double value);
void set_signal_bar_stop(Value& doc, bool enabled, double offset);
void set_trailing(Value& doc, bool enabled, double start, double offset);
/// The eight session-exit members of a document, as the edits write them.
struct SessionExitEdit {
  bool day = false;
  bool night = false;
  bool conditional = false;
  std::string_view judge_timing = "session_end";
  std::string_view condition_type = "above";
  double value1 = 0.0;
  double value2 = 0.0;
  std::string_view execution = "session_end";
};
/// Writes the eight session-exit members; others under `exit.session_exit`
/// stay.
void set_session_exit(Value& doc, const SessionExitEdit& edit);

/// Compact JSON: members in ascending key order, floats in the shortest
/// round-trip form with a fraction (300.0), integers without one, non-finite
/// floats as null.
std::string to_json(const Value& value);

}  // namespace zu225_vavivavu::r2::audit::documents
