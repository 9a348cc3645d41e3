#pragma once
// Helpers of the document/request conversion tests: requests read from a few
// keys, documents with given entry parameters, and printing of refusals.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "fixture.hpp"
#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/models/strategy_json/convert.hpp"

namespace zu225_vavivavu::models::strategy_json {

// Lets gtest show a refusal by its display text.
inline void PrintTo(const ConversionError& error, std::ostream* os) {
  *os << display_text(error);
}

}  // namespace zu225_vavivavu::models::strategy_json

namespace strategy_json_test {

namespace bt = zu225_vavivavu::models::backtest;

/// A request of the four required keys (HL band 20, profit target 300, tick 5,
/// 5-minute bars) and `extra`, a list of further members ("\"entry_signal\": 3"),
/// which may also replace those four.
inline bt::BacktestRequest request_from(std::string_view extra = {}) {
  json::Object members{
      {"hl_band_length", 20}, {"target_profit", 300.0}, {"mintick", 5.0}, {"timeframe_minutes", 5}};
  auto more = json::parse("{" + std::string(extra) + "}");
  EXPECT_TRUE(more.has_value()) << extra;
  if (more) {
    for (auto& [key, value] : *more->as_object()) members.insert_or_assign(key, value);
  }
  const std::string text = json::to_text(json::Value(std::move(members)));
  auto request = json::from_text<bt::BacktestRequest>(text);
  EXPECT_TRUE(request.has_value()) << text << "\n" << (request ? "" : request.error().text());
  return request.value_or(bt::BacktestRequest{});
}

/// The fixture document with the given entry signal and `entry.params`.
inline json::Value document_with(std::string_view signal, std::string_view params_json,
                                 json::Value doc = document_value()) {
  doc = edited("entry.signal", json::Value(signal), std::move(doc));
  return edited("entry.params", parsed(params_json), std::move(doc));
}

/// Reads `doc` (which must read) and converts it into a request.
inline sj::Converted<bt::BacktestRequest> to_request(const json::Value& doc) {
  auto spec = read(doc);
  EXPECT_TRUE(spec.has_value()) << (spec ? "" : spec.error().text());
  if (!spec) return std::unexpected(sj::ConversionError::missing_value("test: unreadable"));
  return spec->to_backtest_request();
}

/// The display text of a refusal, or "ok".
template <class T>
std::string shown(const sj::Converted<T>& result) {
  return result ? std::string("ok") : sj::display_text(result.error());
}

inline sj::ConversionMeta test_meta() {
  sj::ConversionMeta meta;
  meta.strategy_id = "01J0PRESET0000000000000000";
  meta.name = "保存済みプリセット";
  meta.created_at = "2026-05-16T10:00:00+09:00";
  meta.engine_version = "v2-2026.05";
  meta.description = "説明";
  meta.created_by = std::nullopt;
  meta.revision = 3;
  return meta;
}

inline sj::Converted<sj::StrategySpec> to_document(const bt::BacktestRequest& request) {
  return sj::StrategySpec::from_backtest_request(request, test_meta());
}

}  // namespace strategy_json_test
