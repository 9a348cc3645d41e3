#include "zu225_vavivavu/r2/audit/documents.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

namespace zu225_vavivavu::r2::audit::documents {

namespace json = platform::json;

namespace {

// The built-in data cannot be wrong at run time without a programming error,
// so a broken invariant ends the process rather than becoming an input error.
[[noreturn]] void broken_invariant(const std::string& message) {
  std::fprintf(stderr, "audit matrix: %s\n", message.c_str());
  std::abort();
}

// ---------------------------------------------------------------------------
// Base documents. Ids, texts and strategy hashes of the presets depend on every
// value here.

constexpr std::string_view kHlbandBreakout = R"({
  "schema_version": "1.0.0",
  "strategy_id": "01J8N2K8R7TDH8KWMVDFE3T0CD",
  "revision": 1,
  "name": "preset-tp-sl",
  "description": null,
  "created_at": "2026-05-16T10:00:00+09:00",
  "created_by": "phase4-p4-1-parity-fixture",
  "engine_version": "v2-2026.05",
  "instrument": {"symbol": "DE225D_MINI", "tick_size": 5.0, "lot_size": 1},
  "timeframe_minutes": 5,
  "intrabar_precision": true,
  "entry": {
    "signal": "hlband_breakout",
    "params": {"hl_band_length": 7},
    "execution": "intrabar",
    "expiry_bars": 5,
    "trade_direction": "both",
    "use_reverse_signal": true,
    "exit_on_entry_bar": true,
    "pullback": null,
    "ir": null,
    "candle_break": null
  },
  "exit": {
    "target_profit": {"enabled": true, "value": 300.0},
    "stop_loss": {"enabled": true, "value": 200.0},
    "signal_bar_stop": {"enabled": false, "offset": 0.0},
    "trailing": {"enabled": false, "start": 0.0, "offset": 0.0},
    "time_expire_bars": null,
    "time_of_day_exit": null,
    "session_exit": {"day": false, "night": false, "conditional": false,
                     "judge_timing": "session_end", "condition_type": "above",
                     "condition_value1": 0.0, "condition_value2": 0.0,
                     "execution": "session_end"},
    "exit_hl_band_length": null
  },
  "filters": null,
  "split": null,
  "session": {"timezone": "Asia/Tokyo", "calendar": "tv_rules_de225d",
              "session_boundaries_source": "embedded"},
  "runtime_hints": null
})";

constexpr std::string_view kHlbandCloseBreak = R"({
  "schema_version": "1.0.0",
  "strategy_id": "01J8N2K8R7TDH8KWMVDFE3T0PB",
  "revision": 1,
  "name": "preset-pb",
  "description": null,
  "created_at": "2026-05-22T11:00:00+09:00",
  "created_by": "peakbottom-entry-pb1-parity-fixture",
  "engine_version": "v2-2026.05",
  "instrument": {"symbol": "DE225D_MINI", "tick_size": 5.0, "lot_size": 1},
  "timeframe_minutes": 5,
  "intrabar_precision": false,
  "entry": {
    "signal": "hlband_close_break",
    "params": {"hl_band_length": 7},
    "execution": "intrabar",
    "expiry_bars": 5,
    "trade_direction": "both",
    "use_reverse_signal": true,
    "exit_on_entry_bar": true,
    "pullback": null,
    "ir": null,
    "candle_break": null
  },
  "exit": {
    "target_profit": {"enabled": true, "value": 300.0},
    "stop_loss": {"enabled": false, "value": 0.0},
    "signal_bar_stop": {"enabled": false, "offset": 0.0},
    "trailing": {"enabled": false, "start": 0.0, "offset": 0.0},
    "time_expire_bars": null,
    "time_of_day_exit": null,
    "session_exit": {"day": false, "night": false, "conditional": false,
                     "judge_timing": "session_end", "condition_type": "above",
                     "condition_value1": 0.0, "condition_value2": 0.0,
                     "execution": "session_end"},
    "exit_hl_band_length": null
  },
  "filters": null,
  "split": null,
  "session": {"timezone": "Asia/Tokyo", "calendar": "tv_rules_de225d",
              "session_boundaries_source": "embedded"},
  "runtime_hints": null
})";

constexpr std::string_view kIrBreakout = R"({
  "schema_version": "1.0.0",
  "strategy_id": "01JR8N2K8R7TDH8KWMVDFIR5M0",
  "revision": 1,
  "name": "preset-ir-5m",
  "description": null,
  "created_at": "2026-06-02T14:00:00+09:00",
  "created_by": "r4-phase2e-ir-5m-fixture",
  "engine_version": "v2-2026.05",
  "instrument": {"symbol": "DE225D_MINI", "tick_size": 5.0, "lot_size": 1},
  "timeframe_minutes": 5,
  "intrabar_precision": true,
  "entry": {
    "signal": "ir_breakout",
    "params": {"hl_band_length": 7},
    "execution": "intrabar",
    "expiry_bars": 5,
    "trade_direction": "both",
    "use_reverse_signal": true,
    "exit_on_entry_bar": true,
    "pullback": null,
    "ir": {"start": "09:00", "end": "09:30"},
    "candle_break": null
  },
  "exit": {
    "target_profit": {"enabled": true, "value": 300.0},
    "stop_loss": {"enabled": true, "value": 200.0},
    "signal_bar_stop": {"enabled": false, "offset": 0.0},
    "trailing": {"enabled": false, "start": 0.0, "offset": 0.0},
    "time_expire_bars": null,
    "time_of_day_exit": null,
    "session_exit": {"day": false, "night": false, "conditional": false,
                     "judge_timing": "session_end", "condition_type": "above",
                     "condition_value1": 0.0, "condition_value2": 0.0,
                     "execution": "session_end"},
    "exit_hl_band_length": null
  },
  "filters": null,
  "split": null,
  "session": {"timezone": "Asia/Tokyo", "calendar": "tv_rules_de225d",
              "session_boundaries_source": "embedded"},
  "runtime_hints": null
})";

constexpr std::string_view kCandleBreak = R"({
  "schema_version": "1.0.0",
  "strategy_id": "01JR8N2K8R7TDH8KWMVDFCB5M0",
  "revision": 1,
  "name": "preset-candle-break-5m",
  "description": null,
  "created_at": "2026-06-02T15:00:00+09:00",
  "created_by": "r4-phase2f-cb-5m-fixture",
  "engine_version": "v2-2026.05",
  "instrument": {"symbol": "DE225D_MINI", "tick_size": 5.0, "lot_size": 1},
  "timeframe_minutes": 5,
  "intrabar_precision": true,
  "entry": {
    "signal": "candle_break",
    "params": {"hl_band_length": 7},
    "execution": "intrabar",
    "expiry_bars": 5,
    "trade_direction": "both",
    "use_reverse_signal": false,
    "exit_on_entry_bar": true,
    "pullback": null,
    "ir": null,
    "candle_break": {"mode": 1, "include_doji": false, "reverse": false}
  },
  "exit": {
    "target_profit": {"enabled": true, "value": 100.0},
    "stop_loss": {"enabled": true, "value": 100.0},
    "signal_bar_stop": {"enabled": false, "offset": 0.0},
    "trailing": {"enabled": false, "start": 0.0, "offset": 0.0},
    "time_expire_bars": null,
    "time_of_day_exit": null,
    "session_exit": {"day": false, "night": false, "conditional": false,
                     "judge_timing": "session_end", "condition_type": "above",
                     "condition_value1": 0.0, "condition_value2": 0.0,
                     "execution": "session_end"},
    "exit_hl_band_length": null
  },
  "filters": null,
  "split": null,
  "session": {"timezone": "Asia/Tokyo", "calendar": "tv_rules_de225d",
              "session_boundaries_source": "embedded"},
  "runtime_hints": null
})";

constexpr std::string_view kSignalBarPullback = R"({
  "schema_version": "1.0.0",
  "strategy_id": "01J8N2K8R7TDH8KWMVDFE3T0PP",
  "revision": 1,
  "name": "preset-pullback-pb",
  "description": null,
  "created_at": "2026-05-24T11:00:00+09:00",
  "created_by": "r3-5-3-pb-pullback-parity-fixture",
  "engine_version": "v2-2026.05",
  "instrument": {"symbol": "DE225D_MINI", "tick_size": 5.0, "lot_size": 1},
  "timeframe_minutes": 5,
  "intrabar_precision": true,
  "entry": {
    "signal": "signal_bar_pullback",
    "params": {"hl_band_length": 7},
    "execution": "intrabar",
    "expiry_bars": 5,
    "trade_direction": "both",
    "use_reverse_signal": false,
    "exit_on_entry_bar": true,
    "pullback": {"confirm_bars": 3, "offset": 0.0},
    "ir": null,
    "candle_break": null
  },
  "exit": {
    "target_profit": {"enabled": true, "value": 300.0},
    "stop_loss": {"enabled": false, "value": 0.0},
    "signal_bar_stop": {"enabled": false, "offset": 0.0},
    "trailing": {"enabled": false, "start": 0.0, "offset": 0.0},
    "time_expire_bars": null,
    "time_of_day_exit": null,
    "session_exit": {"day": false, "night": false, "conditional": false,
                     "judge_timing": "session_end", "condition_type": "above",
                     "condition_value1": 0.0, "condition_value2": 0.0,
                     "execution": "session_end"},
    "exit_hl_band_length": null
  },
  "filters": null,
  "split": null,
  "session": {"timezone": "Asia/Tokyo", "calendar": "tv_rules_de225d",
              "session_boundaries_source": "embedded"},
  "runtime_hints": null
})";

constexpr std::string_view kIrPullback = R"({
  "schema_version": "1.0.0",
  "strategy_id": "01J8N2K8R7TDH8KWMVDFE3T0PI",
  "revision": 1,
  "name": "preset-pullback-ir",
  "description": null,
  "created_at": "2026-05-24T11:00:00+09:00",
  "created_by": "r3-5-2-ir-pullback-parity-fixture",
  "engine_version": "v2-2026.05",
  "instrument": {"symbol": "DE225D_MINI", "tick_size": 5.0, "lot_size": 1},
  "timeframe_minutes": 5,
  "intrabar_precision": true,
  "entry": {
    "signal": "ir_pullback",
    "params": {"hl_band_length": 7, "ir_start": "09:00", "ir_end": "09:30"},
    "execution": "intrabar",
    "expiry_bars": 5,
    "trade_direction": "both",
    "use_reverse_signal": false,
    "exit_on_entry_bar": true,
    "pullback": {"confirm_bars": 3, "offset": 0.0},
    "ir": {"start": "09:00", "end": "09:30", "intrabar": false},
    "candle_break": null
  },
  "exit": {
    "target_profit": {"enabled": true, "value": 300.0},
    "stop_loss": {"enabled": false, "value": 0.0},
    "signal_bar_stop": {"enabled": false, "offset": 0.0},
    "trailing": {"enabled": false, "start": 0.0, "offset": 0.0},
    "time_expire_bars": null,
    "time_of_day_exit": null,
    "session_exit": {"day": false, "night": false, "conditional": false,
                     "judge_timing": "session_end", "condition_type": "above",
                     "condition_value1": 0.0, "condition_value2": 0.0,
                     "execution": "session_end"},
    "exit_hl_band_length": null
  },
  "filters": null,
  "split": null,
  "session": {"timezone": "Asia/Tokyo", "calendar": "tv_rules_de225d",
              "session_boundaries_source": "embedded"},
  "runtime_hints": null
})";

constexpr std::array<uint32_t, 6> kAllTimeframes = {1, 5, 7, 60, 120, 240};
// The opening-range window lies inside a 120 or 240-minute parent bar, so the
// opening-range families stop at 60 minutes.
constexpr std::array<uint32_t, 4> kIrTimeframes = {1, 5, 7, 60};

const std::array<AuditFamily, 6> kFamilies = {{
    {"hlband_breakout", "hlband", 1, kAllTimeframes, kHlbandBreakout},
    {"hlband_close_break", "pbbreak", 5, kAllTimeframes, kHlbandCloseBreak},
    {"ir_breakout", "irbreak", 3, kIrTimeframes, kIrBreakout},
    {"candle_break", "candle", 6, kAllTimeframes, kCandleBreak},
    {"signal_bar_pullback", "pbreturn", 15, kAllTimeframes, kSignalBarPullback},
    {"ir_pullback", "irreturn", 13, kIrTimeframes, kIrPullback},
}};

// The member `key` of the object `v`, which a null first becomes.
Value& member(Value& v, std::string_view key) {
  if (v.is_null()) v = json::Object{};
  json::Object* o = v.as_object();
  if (o == nullptr) broken_invariant("document path runs into a non-object at " + std::string(key));
  auto it = o->find(key);
  if (it == o->end()) it = o->emplace(std::string(key), Value()).first;
  return it->second;
}


Value& filters_value(Value& doc) {
  ensure_filters_object(doc);
  return member(doc, "filters");
}

}  // namespace

void set_path(Value& doc, std::initializer_list<std::string_view> path, Value value) {
  Value* at = &doc;
  for (std::string_view key : path) at = &member(*at, key);
  *at = std::move(value);
}

std::span<const AuditFamily> audit_families() {
  return kFamilies;
}

// ---------------------------------------------------------------------------
// Document edits

Value params_for(std::string_view kind) {
  json::Object p;
  auto put = [&p](std::string_view key, uint64_t v) { p.emplace(std::string(key), Value(v)); };
  if (kind == "rsi") {
    put("period1", 14);
  } else if (kind == "sma" || kind == "ema") {
    put("period1", 20);
  } else if (kind == "rci") {
    put("period1", 9);
  } else if (kind == "macd") {
    put("period1", 12);
    put("period2", 26);
    put("signal_period", 9);
  } else if (kind == "stc") {
    put("period1", 14);
    put("period2", 3);
    put("slowing", 3);
  } else if (kind == "vwap") {
    p.emplace("vwap_reset", Value("session"));
  } else if (kind == "pb_trend") {
    put("period1", 7);
  } else {
    put("period1", 14);
  }
  return Value(std::move(p));
}

Value cond(std::string_view kind, Value params, std::string_view condition,
           std::optional<double> threshold, bool direction_aware,
           std::optional<uint32_t> timeframe) {
  json::Object c;
  c.emplace("indicator", Value(kind));
  c.emplace("params", std::move(params));
  c.emplace("condition", Value(condition));
  c.emplace("threshold", threshold ? Value(*threshold) : Value());
  c.emplace("threshold2", Value());
  c.emplace("sell_condition", Value());
  c.emplace("direction_aware", Value(direction_aware));
  c.emplace("cross_lookback", Value());
  c.emplace("timeframe", timeframe ? Value(uint64_t{*timeframe}) : Value());
  c.emplace("cross_from", Value());
  c.emplace("cross_within", Value());
  return Value(std::move(c));
}

json::Object& ensure_filters_object(Value& doc) {
  Value& filters = member(doc, "filters");
  if (!filters.is_object()) {
    json::Object fresh;
    for (std::string_view key : {"entry_time", "holiday", "indicator_filters", "candle_filters"}) {
      fresh.emplace(std::string(key), Value());
    }
    filters = Value(std::move(fresh));
  }
  return *filters.as_object();
}

void set_indicator_filters(Value& doc, std::vector<Value> conditions) {
  json::Object f;
  f.emplace("logic", Value("and"));
  f.emplace("conditions", Value(json::Array(std::make_move_iterator(conditions.begin()),
                                            std::make_move_iterator(conditions.end()))));
  set_path(filters_value(doc), {"indicator_filters"}, Value(std::move(f)));
}

void set_entry_time(Value& doc, std::string_view mode, std::span<const TimeWindow> windows) {
  json::Array ranges;
  for (const TimeWindow& w : windows) {
    json::Object r;
    r.emplace("from", Value(w.from));
    r.emplace("to", Value(w.to));
    ranges.emplace_back(std::move(r));
  }
  json::Object et;
  et.emplace("mode", Value(mode));
  et.emplace("ranges", Value(std::move(ranges)));
  set_path(filters_value(doc), {"entry_time"}, Value(std::move(et)));
}

void set_target(Value& doc, bool enabled, double value) {
  set_path(doc, {"exit", "target_profit", "enabled"}, Value(enabled));
  set_path(doc, {"exit", "target_profit", "value"}, Value(value));
}

void set_stop(Value& doc, bool enabled, double value) {
  set_path(doc, {"exit", "stop_loss", "enabled"}, Value(enabled));
  set_path(doc, {"exit", "stop_loss", "value"}, Value(value));
}

void set_signal_bar_stop(Value& doc, bool enabled, double offset) {
  set_path(doc, {"exit", "signal_bar_stop", "enabled"}, Value(enabled));
  set_path(doc, {"exit", "signal_bar_stop", "offset"}, Value(offset));
}

void set_trailing(Value& doc, bool enabled, double start, double offset) {
  set_path(doc, {"exit", "trailing", "enabled"}, Value(enabled));
  set_path(doc, {"exit", "trailing", "start"}, Value(start));
  set_path(doc, {"exit", "trailing", "offset"}, Value(offset));
}

void set_session_exit(Value& doc, bool day, bool night, bool conditional,
                      std::string_view judge_timing, std::string_view condition_type, double value1,
                      double value2, std::string_view execution) {
  Value& se = member(member(doc, "exit"), "session_exit");
  set_path(se, {"day"}, Value(day));
  set_path(se, {"night"}, Value(night));
  set_path(se, {"conditional"}, Value(conditional));
  set_path(se, {"judge_timing"}, Value(judge_timing));
  set_path(se, {"condition_type"}, Value(condition_type));
  set_path(se, {"condition_value1"}, Value(value1));
  set_path(se, {"condition_value2"}, Value(value2));
  set_path(se, {"execution"}, Value(execution));
}

void clear_all_exits(Value& doc) {
  set_target(doc, false, 0.0);
  set_stop(doc, false, 0.0);
  set_signal_bar_stop(doc, false, 0.0);
  set_trailing(doc, false, 0.0, 0.0);
  set_path(doc, {"exit", "time_expire_bars"}, Value());
  set_path(doc, {"exit", "time_of_day_exit"}, Value());
  set_session_exit(doc, false, false, false, "session_end", "above", 0.0, 0.0, "session_end");
}

std::string to_json(const Value& value) {
  // The writer prints every value a tree can hold; nothing here can fail.
  return json::to_text(value);
}

}  // namespace zu225_vavivavu::r2::audit::documents
