#pragma once
// A small valid strategy document and helpers to bend one member of it, shared
// by the strategy document tests.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace strategy_json_test {

namespace json = zu225_vavivavu::platform::json;
namespace sj = zu225_vavivavu::models::strategy_json;

inline constexpr std::string_view kDocument = R"({
  "schema_version": "1.0.0",
  "strategy_id": "01HZX3K9Q4W8V2M6N7P5R1T0YB",
  "revision": 1,
  "name": "IR ブレイク",
  "created_at": "2026-05-16T10:00:00+09:00",
  "engine_version": "v2-2026.05",
  "instrument": {"symbol": "DE225D_MINI", "tick_size": 5.0, "lot_size": 1},
  "timeframe_minutes": 5,
  "intrabar_precision": false,
  "entry": {
    "signal": "ir_breakout", "params": {}, "execution": "intrabar", "expiry_bars": 3,
    "trade_direction": "both", "use_reverse_signal": false, "exit_on_entry_bar": true,
    "ir": {"start": "09:00", "end": "09:30"}
  },
  "exit": {
    "target_profit": {"enabled": true, "value": 300.0},
    "stop_loss": {"enabled": true, "value": 150.0},
    "signal_bar_stop": {"enabled": false, "offset": 0.0},
    "trailing": {"enabled": false, "start": 0.0, "offset": 0.0},
    "time_expire_bars": null,
    "time_of_day_exit": "15:10",
    "session_exit": {
      "day": true, "night": false, "conditional": false, "judge_timing": "session_end",
      "condition_type": "above", "condition_value1": 0.0, "condition_value2": 0.0,
      "execution": "session_end"
    }
  },
  "session": {"timezone": "Asia/Tokyo", "calendar": "tv_rules_de225d",
              "session_boundaries_source": "embedded"}
})";

inline json::Value document_value() {
  return json::parse(kDocument).value();
}

/// The member at a dotted path of `doc`; absent members on the way are
/// created as objects.
inline json::Value& member(json::Value& doc, std::string_view path) {
  json::Value* at = &doc;
  while (true) {
    size_t dot = path.find('.');
    std::string key(path.substr(0, dot));
    if (!at->is_object()) {
      EXPECT_TRUE(at->is_null()) << "not an object before " << key;
      *at = json::Value(json::Object{});
    }
    at = &(*at->as_object())[key];
    if (dot == std::string_view::npos) return *at;
    path.remove_prefix(dot + 1);
  }
}

/// The document with the member at `path` set to `value`.
inline json::Value edited(std::string_view path, json::Value value,
                          json::Value doc = document_value()) {
  member(doc, path) = std::move(value);
  return doc;
}

/// The document without the member at `path`.
inline json::Value without(std::string_view path, json::Value doc = document_value()) {
  size_t dot = path.rfind('.');
  json::Value& parent = dot == std::string_view::npos ? doc : member(doc, path.substr(0, dot));
  parent.as_object()->erase(
      std::string(dot == std::string_view::npos ? path : path.substr(dot + 1)));
  return doc;
}

inline json::Value parsed(std::string_view text) {
  return json::parse(text).value();
}

inline json::Expected<sj::StrategySpec> read(const json::Value& doc) {
  return sj::read_strategy_spec(json::to_text(doc));
}

/// A request body of the test's own that carries an optional document, as the
/// replay run body does.
struct Body {
  std::optional<std::string> run_id;
  std::optional<sj::StrategySpec> strategy;
};

}  // namespace strategy_json_test

template <>
struct zu225_vavivavu::platform::json::Record<strategy_json_test::Body> {
  using T = strategy_json_test::Body;
  static constexpr std::string_view name = "Body";
  static constexpr auto fields =
      json::fields(optional("run_id", &T::run_id), optional("strategy", &T::strategy));
};

namespace strategy_json_test {

/// Reads `{"run_id": "r1", "strategy": doc}` from text, as a body is read.
inline json::Expected<Body> read_body(const json::Value& doc) {
  json::Object body{{"run_id", "r1"}, {"strategy", doc}};
  return json::from_text<Body>(json::to_text(json::Value(std::move(body))));
}

}  // namespace strategy_json_test
