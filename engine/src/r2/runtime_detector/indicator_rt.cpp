#include "zu225_vavivavu/r2/runtime_detector/indicator_rt.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <type_traits>
#include <utility>

#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/indicator_params.hpp"
#include "zu225_vavivavu/models/session.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json.hpp"

namespace zu225_vavivavu::r2::runtime_detector::indicator_rt {

namespace {

namespace json = platform::json;
namespace cw = models::condition_words;
namespace ct = platform::civil_time;
namespace ind = engine::indicators;
namespace session = models::session;

live_value::EmaLine ema_line(uint64_t period) {
  live_value::EmaLine line;
  line.period = period;
  line.weight = period == 0 ? 0.0 : ind::ema_weight(period);
  return line;
}

template <class T>
live_value::RecentRing<T> ring_of(uint64_t capacity) {
  return live_value::RecentRing<T>{capacity, {}, 0};
}

// The session phase of a bar by its Japan date and minute, as the batch VWAP
// reads it from the bar's label.
std::optional<ind::SessionPhase> phase_of(int64_t bar_time_utc) {
  const ct::DateTime jst = ct::jst_from_unix_seconds(bar_time_utc);
  const std::optional<session::SessionKind> kind =
      session::classify_session(jst.date, session::TimeOfDay{jst.hour, jst.minute, 0});
  if (!kind) return ind::SessionPhase::Closed;
  return *kind == session::SessionKind::Day ? ind::SessionPhase::Day : ind::SessionPhase::Night;
}

using models::indicator_params::count_param;

constexpr std::array<std::string_view, 10> kConditionNames = {
    "above",
    "below",
    "above_value",
    "below_value",
    "cross_up_value",
    "cross_down_value",
    "line2_above_value",
    "line2_below_value",
    "line3_above_value",
    "line3_below_value",
};

bool is_cross(FilterCondition c) {
  return c == FilterCondition::CrossUpValue || c == FilterCondition::CrossDownValue;
}

bool is_stc_line(FilterCondition c) {
  return c >= FilterCondition::Line2AboveValue;
}

std::string format_reason(std::string_view indicator, std::string_view condition,
                          std::optional<double> value, double threshold) {
  char v[64];
  if (value) {
    std::snprintf(v, sizeof v, "%.6f", *value);
  } else {
    std::snprintf(v, sizeof v, "None");
  }
  char t[64];
  std::snprintf(t, sizeof t, "%.6f", threshold);
  std::string out = "filter:";
  out.append(indicator).append(":").append(condition).append(":value=").append(v);
  out.append(":threshold=").append(t);
  return out;
}

}  // namespace

RsiRtState::RsiRtState(uint64_t period) {
  line.period = period;
}
bool RsiRtState::on_close(double close) {
  if (const std::optional<double> v = live_value::push(line, close)) value = v;
  return value.has_value();
}

SmaRtState::SmaRtState(uint64_t period) : line{period, ring_of<double>(period), 0.0} {}
bool SmaRtState::on_close(double close) {
  if (const std::optional<double> v = live_value::push(line, close)) value = v;
  return value.has_value();
}

EmaRtState::EmaRtState(uint64_t period) : line(ema_line(period)) {}
bool EmaRtState::on_close(double close) {
  return line.push(close).has_value();
}

RciRtState::RciRtState(uint64_t period) : line{period, ring_of<double>(period), {}, {}} {}
bool RciRtState::on_close(double close) {
  if (const std::optional<double> v = live_value::push(line, close)) value = v;
  return value.has_value();
}

MacdRtState::MacdRtState(uint64_t fast_period, uint64_t slow_period)
    : fast(ema_line(fast_period)), slow(ema_line(slow_period)) {}
bool MacdRtState::on_close(double close) {
  const std::optional<double> f = fast.push(close);
  const std::optional<double> s = slow.push(close);
  if (f && s) macd = *f - *s;
  return macd.has_value();
}

StcRtState::StcRtState(uint64_t k_period, uint64_t smoothing, uint64_t slowing)
    : stc{k_period,
          smoothing,
          slowing,
          ring_of<std::array<double, 2>>(k_period),
          ring_of<double>(smoothing),
          ring_of<double>(slowing)} {}
bool StcRtState::on_bar(double high, double low, double close) {
  const live_value::LiveValues v = live_value::push(stc, high, low, close);
  if (v.line1) raw_k = v.line1;
  if (v.line2) line2 = v.line2;
  if (v.line3) line3 = v.line3;
  return raw_k.has_value();
}

VwapRtState::VwapRtState(std::string_view reset_mode) {
  vwap.reset_text = std::string(reset_mode);
  vwap.reset = ind::vwap_reset_of(reset_mode);
}
bool VwapRtState::on_bar(double high, double low, double close, double volume,
                         int64_t bar_time_utc) {
  live_value::push(vwap, phase_of(bar_time_utc), high, low, close, volume);
  return vwap.last.has_value();
}

bool IndicatorRtState::on_close(double close) {
  return std::visit(
      [&](auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, StcRtState> || std::is_same_v<S, VwapRtState>) {
          return false;
        } else {
          return s.on_close(close);
        }
      },
      form);
}

bool IndicatorRtState::on_bar(double high, double low, double close) {
  if (auto* s = std::get_if<StcRtState>(&form)) return s->on_bar(high, low, close);
  return on_close(close);
}

bool IndicatorRtState::on_bar_full(double high, double low, double close, double volume,
                                   int64_t bar_time_utc) {
  if (auto* s = std::get_if<VwapRtState>(&form)) {
    return s->on_bar(high, low, close, volume, bar_time_utc);
  }
  return on_bar(high, low, close);
}

std::optional<double> IndicatorRtState::primary() const {
  return std::visit(
      [](const auto& s) -> std::optional<double> {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, EmaRtState>) {
          return s.line.value;
        } else if constexpr (std::is_same_v<S, MacdRtState>) {
          return s.macd;
        } else if constexpr (std::is_same_v<S, StcRtState>) {
          return s.raw_k;
        } else if constexpr (std::is_same_v<S, VwapRtState>) {
          return s.value();
        } else {
          return s.value;
        }
      },
      form);
}

std::optional<double> IndicatorRtState::line2() const {
  if (const auto* s = std::get_if<StcRtState>(&form)) return s->line2;
  return std::nullopt;
}

std::optional<double> IndicatorRtState::line3() const {
  if (const auto* s = std::get_if<StcRtState>(&form)) return s->line3;
  return std::nullopt;
}

std::string_view IndicatorRtState::name() const {
  static constexpr std::array<std::string_view, 7> kNames = {"rsi",  "sma", "ema", "rci",
                                                             "macd", "stc", "vwap"};
  return kNames[form.index()];
}

std::optional<FilterCondition> filter_condition_of(std::string_view name) {
  for (size_t i = 0; i < kConditionNames.size(); ++i) {
    if (kConditionNames[i] == name) return static_cast<FilterCondition>(i);
  }
  return std::nullopt;
}

std::string_view filter_condition_name(FilterCondition c) {
  return kConditionNames[static_cast<size_t>(c)];
}

FilterCondition sell_mirror(FilterCondition c) {
  // The names come in pairs, each the other's mirror.
  const auto i = static_cast<uint8_t>(c);
  return static_cast<FilterCondition>(i % 2 == 0 ? i + 1 : i - 1);
}

std::optional<RuntimeFilterState> RuntimeFilterState::try_from_single(const IndicatorCondition& c) {
  if (c.timeframe || c.cross_from || c.cross_within) return std::nullopt;
  const std::optional<FilterCondition> condition = filter_condition_of(c.condition);
  if (!condition) return std::nullopt;
  const std::string& kind = c.indicator;
  if (is_stc_line(*condition) && kind != "stc") return std::nullopt;

  const json::Value& params = c.params;
  const uint64_t period1 = count_param(params, "period1").value_or(cw::kReplayPeriod1);
  const std::optional<uint64_t> period2 = [&]() -> std::optional<uint64_t> {
    const std::optional<uint64_t> p = count_param(params, "period2");
    return p && *p != 0 ? p : std::nullopt;
  }();
  const uint64_t slowing = count_param(params, "slowing").value_or(cw::kStochasticSlowing);
  std::string_view vwap_reset = "session";
  if (const json::Value* v = params.find("vwap_reset")) {
    if (const std::string* text = v->as_string()) {
      if (*text != "session" && *text != "day_start" && *text != "night_start") {
        return std::nullopt;
      }
      vwap_reset = *text;
    }
  }

  std::optional<IndicatorRtState> indicator;
  if (kind == "rsi") {
    indicator = IndicatorRtState{RsiRtState(period1)};
  } else if (kind == "sma") {
    indicator = IndicatorRtState{SmaRtState(period1)};
  } else if (kind == "ema") {
    indicator = IndicatorRtState{EmaRtState(period1)};
  } else if (kind == "rci") {
    indicator = IndicatorRtState{RciRtState(period1)};
  } else if (kind == "stc") {
    indicator =
        IndicatorRtState{StcRtState(period1, period2.value_or(cw::kStochasticDPeriod), slowing)};
  } else if (kind == "macd") {
    indicator = IndicatorRtState{MacdRtState(period1, period2.value_or(cw::kMacdSlowPeriod))};
  } else if (kind == "vwap") {
    indicator = IndicatorRtState{VwapRtState(vwap_reset)};
  } else {
    return std::nullopt;
  }

  double threshold = 0.0;
  if (c.threshold) {
    threshold = *c.threshold;
  } else {
    switch (*condition) {
      case FilterCondition::Line2AboveValue:
      case FilterCondition::Line2BelowValue:
        threshold = 50.0;
        break;
      case FilterCondition::Line3AboveValue:
        threshold = 0.5;
        break;
      case FilterCondition::Line3BelowValue:
        threshold = -0.5;
        break;
      default:
        threshold = kind == "rsi" || kind == "stc" ? 50.0 : 0.0;
        break;
    }
  }

  std::optional<FilterCondition> sell;
  if (c.sell_condition) {
    sell = filter_condition_of(*c.sell_condition);
    if (!sell) return std::nullopt;
  } else if (c.direction_aware) {
    sell = sell_mirror(*condition);
  }

  RuntimeFilterState state{threshold,  c.threshold2, c.cross_lookback, std::nullopt, *indicator,
                           *condition, sell,         std::nullopt};
  if (is_cross(*condition) || (sell && is_cross(*sell))) {
    // A look-back near the top of the range must not wrap to a history too
    // short for any cross; the ring only grows as parents come.
    const uint64_t lookback = c.cross_lookback.value_or(0);
    const uint64_t capacity = lookback > UINT64_MAX - 2 ? UINT64_MAX : lookback + 2;
    state.history = ring_of<std::optional<double>>(capacity);
    state.history->slots.reserve(static_cast<size_t>(std::min<uint64_t>(capacity, 4096)));
  }
  return state;
}

std::optional<RuntimeFilterState> RuntimeFilterState::try_from_conditions(
    std::span<const IndicatorCondition> conditions) {
  if (conditions.size() != 1) return std::nullopt;
  return try_from_single(conditions.front());
}

std::vector<RuntimeFilterState> RuntimeFilterState::build_each_from_conditions(
    std::span<const IndicatorCondition> conditions) {
  std::vector<RuntimeFilterState> out;
  for (const IndicatorCondition& c : conditions) {
    if (std::optional<RuntimeFilterState> s = try_from_single(c)) out.push_back(std::move(*s));
  }
  return out;
}

void RuntimeFilterState::remember(double close) {
  if (history) history->push(indicator.primary());
  last_close = close;
}

void RuntimeFilterState::on_parent_close(double close) {
  indicator.on_close(close);
  remember(close);
}

void RuntimeFilterState::on_parent_close_with_hl(double high, double low, double close) {
  indicator.on_bar(high, low, close);
  remember(close);
}

void RuntimeFilterState::on_parent_close_full(double high, double low, double close, double volume,
                                              int64_t bar_time_utc) {
  indicator.on_bar_full(high, low, close, volume, bar_time_utc);
  remember(close);
}

RuntimeFilterEvaluation RuntimeFilterState::evaluate_for(bool buy) const {
  const FilterCondition applied = buy || !sell_condition ? condition : *sell_condition;
  const double t = buy || !threshold2 ? threshold : *threshold2;
  std::optional<double> value;
  switch (applied) {
    case FilterCondition::Line2AboveValue:
    case FilterCondition::Line2BelowValue:
      value = indicator.line2();
      break;
    case FilterCondition::Line3AboveValue:
    case FilterCondition::Line3BelowValue:
      value = indicator.line3();
      break;
    default:
      value = indicator.primary();
      break;
  }

  bool passed = true;
  if (is_cross(applied)) {
    passed = false;
    const size_t n = history ? history->slots.size() : 0;
    if (n >= 2) {
      // Oldest first: entry k sits `k` slots after the oldest.
      const size_t oldest = history->full() ? history->next : 0;
      const auto at = [&](size_t k) -> const std::optional<double>& {
        return history->slots[(oldest + k) % n];
      };
      // The latest L + 1 steps with a look-back L, else the latest one.
      size_t first = n - 1;
      if (cross_lookback) first = n - 1 > *cross_lookback ? n - 1 - *cross_lookback : 1;
      for (size_t k = first; k < n && !passed; ++k) {
        const std::optional<double>& prev = at(k - 1);
        const std::optional<double>& cur = at(k);
        if (!prev || !cur) continue;
        passed = applied == FilterCondition::CrossUpValue ? (*prev <= t && t < *cur)
                                                          : (*prev >= t && t > *cur);
      }
    }
  } else if (value && applied != FilterCondition::Above && applied != FilterCondition::Below) {
    const double v = *value;
    switch (applied) {
      case FilterCondition::AboveValue:
      case FilterCondition::Line2AboveValue:
      case FilterCondition::Line3AboveValue:
        passed = v > t;
        break;
      default:
        passed = v < t;
        break;
    }
  } else if (value && last_close) {
    passed = applied == FilterCondition::Above ? *last_close > *value : *last_close < *value;
  }

  RuntimeFilterEvaluation out{value, filter_condition_name(applied), std::nullopt, t, passed};
  if (!passed) out.reason = format_reason(indicator.name(), out.condition, value, t);
  return out;
}

}  // namespace zu225_vavivavu::r2::runtime_detector::indicator_rt
