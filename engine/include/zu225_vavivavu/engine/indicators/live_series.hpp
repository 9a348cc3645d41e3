#pragma once
// What each indicator line of the chart read at every second of a chunk of
// the 1-second feed, as a trader watching live saw it: at a second inside a
// parent bar, the value from the closed parent bars before it plus that bar
// as formed so far, never from the finished bar.
//
// Time encodings: datetime_i14 is the i64 YYYYMMDDhhmmss in Japan time
// (UTC + 9 hours); OhlcBar times are UTC.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "zu225_vavivavu/engine/bars_1s.hpp"
#include "zu225_vavivavu/engine/indicators/live_value.hpp"
#include "zu225_vavivavu/models/backtest/entry_codes.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/civil_time.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace zu225_vavivavu::engine::indicators::live_series {

using bars_1s::Bars1sSource;
using live_value::LiveBar;
using live_value::SubBar;
using models::market_data::OhlcBar;
using models::trading_rules::IndicatorCondition;
using platform::civil_time::DateTime;

/// The state of one value of a line.
enum class ValueState : uint8_t {
  /// A value is present.
  Ok,
  /// No value yet: too few bars, or no opening range known.
  Warmup,
  /// A VWAP line over a 1-second file without volumes.
  NoVolume,
  /// The second lies before the run start, or the whole series failed.
  BeforeStart,
};

/// How the chart can follow a class of lines.
enum class LiveClassKind : uint8_t {
  /// Indicator and opening-range lines, with live values here.
  Live,
  /// HL band lines, without values here.
  Static,
  /// Not produced by build_live_series().
  Sec,
  /// The PB-trend background, without values here.
  Unsupported,
};

/// One drawable group announced to the chart.
struct LiveClass {
  std::string id;
  std::string name;
  LiveClassKind kind = LiveClassKind::Live;
  friend bool operator==(const LiveClass&, const LiveClass&) = default;
};

/// One drawable line: one value per chunk bar.
struct LiveLine {
  std::string id;
  std::string name;
  std::vector<std::pair<std::optional<double>, ValueState>> values;
  friend bool operator==(const LiveLine&, const LiveLine&) = default;
};

/// The live series of one chunk; every per-bar vector has one entry per
/// 1-second bar of the chunk.
struct LiveSeriesOut {
  /// Start of the first parent bar of the warm-up window; only on a full
  /// outcome.
  std::optional<int64_t> origin_i14;
  std::vector<LiveClass> classes;
  std::vector<LiveLine> lines;
  /// datetime_i of every 1-second bar of the chunk.
  std::vector<int64_t> bar_i14;
  /// The forming parent bar after each second.
  std::vector<std::optional<LiveBar>> forming;
  /// Start of the parent bar each second falls in.
  std::vector<std::optional<int64_t>> bucket_start_i14;
  /// Why the values could not be given (a Japanese text).
  std::optional<std::string> error;
  /// Parent bars of the warm-up window; 0 but on a full outcome.
  uint64_t parent_count = 0;
};

/// The feed options, named after the feed request's keys.
struct LiveSeriesOptions {
  std::optional<uint64_t> hl_band_length;
  std::optional<std::vector<IndicatorCondition>> indicator_filter;
  std::optional<std::string> ir_start;
  std::optional<std::string> ir_end;
  int64_t run_start_i14 = 0;
  /// The chunk [from_i14, to_i14).
  int64_t from_i14 = 0;
  int64_t to_i14 = 0;
  uint32_t timeframe_minutes = 0;
  std::optional<models::backtest::EntryKind> entry_signal;
};

/// The live series of the chunk: `parents` (the chart timeframe's bars) and
/// `bars_1m` ascending. Never fails as a call: a problem comes back in
/// `error`, with the default lines (every value absent, BeforeStart) and no
/// per-second bars, origin or parent count. Pure; reads `source` only for the
/// chunk, the first parent bar's seconds and the partial minute before the
/// run start.
LiveSeriesOut build_live_series(std::span<const OhlcBar> parents, std::span<const OhlcBar> bars_1m,
                                const Bars1sSource& source, const LiveSeriesOptions& options);

/// The UTC time of datetime_i14 `v`; none unless v > 0 names a real Japan
/// date and time (hour <= 23, minute and second <= 59).
std::optional<DateTime> i14_to_utc(int64_t v);
/// The datetime_i14 of a UTC time.
int64_t utc_to_i14(const DateTime& utc);
/// A UTC time's Japan-time label "%Y-%m-%d %H:%M".
std::string fmt_parent_dt(const DateTime& utc);

/// The part of the parent bar [from, to) (UTC) before the run start: whole
/// minutes from `bars_1m`, the last partial minute from the 1-second bars up
/// to `run_start_i14`. Empty when from >= to.
std::vector<SubBar> build_prefix(std::span<const OhlcBar> bars_1m, const Bars1sSource& source,
                                 const DateTime& from, const DateTime& to, int64_t run_start_i14);

}  // namespace zu225_vavivavu::engine::indicators::live_series

namespace zu225_vavivavu::platform::json {

template <>
struct Enum<engine::indicators::live_series::ValueState> {
  using E = engine::indicators::live_series::ValueState;
  static constexpr std::string_view name = "ValueState";
  static constexpr std::array values = {
      json::variant(E::Ok, "ok"),
      json::variant(E::Warmup, "warmup"),
      json::variant(E::NoVolume, "no_volume"),
      json::variant(E::BeforeStart, "before_start"),
  };
};

template <>
struct Enum<engine::indicators::live_series::LiveClassKind> {
  using E = engine::indicators::live_series::LiveClassKind;
  static constexpr std::string_view name = "LiveClassKind";
  static constexpr std::array values = {
      json::variant(E::Live, "live"),
      json::variant(E::Static, "static"),
      json::variant(E::Sec, "sec"),
      json::variant(E::Unsupported, "unsupported"),
  };
};

}  // namespace zu225_vavivavu::platform::json
