// How much history a strategy needs before its first judged bar.
//
// Periods and band lengths come from the user without an upper bound, so every
// product and sum saturates at the ends of int64 rather than wrapping.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/condition_words.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"

namespace zu225_vavivavu::models::trading_rules {

using condition_words::IndicatorKind;
using condition_words::is_indicator;

using backtest::EntryKind;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? kMin : kMax;
  return r;
}

int64_t sat_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b < 0 ? kMin : kMax;
  return r;
}

int64_t sat_from_unsigned(uint64_t v) {
  return v > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(v);
}

// A period counts only as a JSON integer; 14.0, "14" and null count as 0, as
// does a whole number beyond int64.
int64_t read_period(const json::Value& params, std::string_view key) {
  const json::Value* v = params.find(key);
  if (v == nullptr) return 0;
  if (const uint64_t* u = v->as_u64()) {
    return *u > static_cast<uint64_t>(kMax) ? 0 : static_cast<int64_t>(*u);
  }
  if (const int64_t* n = v->as_negative_i64()) return *n;
  return 0;
}

bool is_pb_trend(const IndicatorCondition& c) {
  return is_indicator(c.indicator, IndicatorKind::PbTrend);
}

// Trading minutes of one day over the bar length; never 0.
int64_t bars_per_day(uint32_t timeframe_minutes) {
  const uint32_t t = timeframe_minutes == 0 ? 1 : timeframe_minutes;
  return std::max<int64_t>(1200 / t, 1);
}

}  // namespace

int64_t pb_trend_lookback_bars(int64_t pb_length) {
  return std::max<int64_t>(sat_mul(60, std::max<int64_t>(pb_length, 1)), kMinPbTrendLookbackBars);
}

int64_t condition_lookback_bars(const IndicatorCondition& condition) {
  const int64_t period1 = read_period(condition.params, "period1");
  const int64_t longest = std::max(
      {period1, read_period(condition.params, "period2"), read_period(condition.params, "period")});
  if (is_pb_trend(condition)) return std::max(longest, pb_trend_lookback_bars(period1));
  return sat_mul(3, longest);
}

int64_t entry_lookback_bars(EntryKind entry_signal, uint64_t hl_band_length,
                            std::optional<uint64_t> pb_length,
                            std::span<const IndicatorCondition> conditions) {
  int64_t base = 0;
  switch (entry_signal) {
    case EntryKind::IrBreakout:
      base = 50;
      break;
    case EntryKind::HlbandCloseBreak:
      base = pb_length ? std::max<int64_t>(sat_mul(4, sat_from_unsigned(*pb_length)), 50) : 50;
      break;
    case EntryKind::CandleBreak:
      base = 10;
      break;
    case EntryKind::PbTrendTurn:
      base = pb_trend_lookback_bars(pb_length ? sat_from_unsigned(*pb_length) : 1);
      break;
    default:
      base = std::max<int64_t>(sat_mul(3, sat_from_unsigned(hl_band_length)), 100);
      break;
  }

  int64_t needed = base;
  for (const IndicatorCondition& c : conditions) {
    needed = std::max(needed, condition_lookback_bars(c));
  }

  // A PB trend needs its whole history; everything else is bounded so that
  // one careless period does not load years of bars.
  const bool uncapped =
      entry_signal == EntryKind::PbTrendTurn || std::ranges::any_of(conditions, is_pb_trend);
  return uncapped ? needed : std::min<int64_t>(needed, kMaxEntryLookbackBars);
}

int64_t entry_lookback_days(uint32_t timeframe_minutes, EntryKind entry_signal,
                            uint64_t hl_band_length, std::optional<uint64_t> pb_length,
                            std::span<const IndicatorCondition> conditions) {
  const int64_t bars = entry_lookback_bars(entry_signal, hl_band_length, pb_length, conditions);
  int64_t days = sat_add(bars / bars_per_day(timeframe_minutes), 7);

  // A condition on a longer timeframe counts its bars in its own timeframe.
  for (const IndicatorCondition& c : conditions) {
    if (!c.timeframe || *c.timeframe <= timeframe_minutes) continue;
    days = std::max(days, sat_add(condition_lookback_bars(c) / bars_per_day(*c.timeframe), 7));
  }
  return std::min(days, kMaxLookbackDays);
}

int64_t chart_indicator_lookback_bars(std::span<const IndicatorCondition> conditions) {
  int64_t needed = kMinChartLookbackBars;
  for (const IndicatorCondition& c : conditions) {
    needed = std::max(needed, condition_lookback_bars(c));
  }
  return needed;
}

}  // namespace zu225_vavivavu::models::trading_rules
