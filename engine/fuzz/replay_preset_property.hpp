#pragma once
// What the readers of a saved replay preset must do with any JSON text, held
// by the fuzz target and by the seed-corpus test. A preset's parameters come
// as a complete backtest request or as the front end's flat camelCase
// settings (an object or the array of its values): whatever reads as either
// writes a request, and then a strategy document, that read back as the
// same; whatever reads as neither is refused with a message.

#include <string>
#include <string_view>

#include "zu225_vavivavu/models/backtest/request.hpp"
#include "zu225_vavivavu/models/strategy_json.hpp"
#include "zu225_vavivavu/platform/json/codecs.hpp"
#include "zu225_vavivavu/r2/replay_run.hpp"

namespace replay_preset_property {

namespace json = zu225_vavivavu::platform::json;
namespace rr = zu225_vavivavu::r2::replay_run;
using zu225_vavivavu::models::backtest::BacktestRequest;
using zu225_vavivavu::models::strategy_json::StrategySpec;

struct Outcome {
  bool read = false;  // the text gave a strategy document
  std::string fault;  // empty when every promise held
};

template <class T>
std::string round_trip(const T& value, std::string_view what) {
  const std::string written = json::to_text(value);
  auto back = json::from_text<T>(written);
  if (!back) return std::string(what) + " does not read back: " + back.error().text() + "\n" + written;
  if (!(*back == value)) return std::string(what) + " reads back as another:\n" + written;
  if (json::to_text(*back) != written) return std::string(what) + " is written twice differently";
  return "";
}

inline Outcome check(std::string_view text) {
  Outcome out;
  auto value = json::parse(text);
  if (!value) return out;

  auto state = rr::read_preset_state(*value);
  auto converted = rr::preset_state_to_backtest_request(*value);
  if (!state) {
    if (state.error().message.empty()) return {false, "a settings refusal without a message"};
    if (converted) return {false, "settings that do not read were converted"};
    if (converted.error() != "PresetState(camelCase) deserialize 失敗: " + state.error()) {
      return {false, "the conversion's refusal differs from the reader's: " + converted.error()};
    }
  } else if (auto again = rr::read_preset_state(*value); !again || !(*again == *state)) {
    return {false, "the settings read twice differ"};
  }
  if (converted) {
    if (std::string f = round_trip(*converted, "the converted request"); !f.empty()) return {false, f};
  }
  auto request = json::from_value<BacktestRequest>(*value);
  if (request) {
    if (std::string f = round_trip(*request, "the request"); !f.empty()) return {false, f};
  }

  auto spec = rr::inline_preset_params_to_spec(*value);
  if (!spec) {
    if (spec.error().message.empty()) return {false, "a document refusal without a message"};
    return out;
  }
  if (!request && !converted) return {false, "a document from parameters that read as neither form"};
  out.read = true;
  if (std::string f = round_trip(*spec, "the document"); !f.empty()) return {true, f};
  return out;
}

}  // namespace replay_preset_property
