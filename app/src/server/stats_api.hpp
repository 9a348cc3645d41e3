#pragma once
// The statistics page's runs over a period of the loaded market data: the
// waves an HL band finds in the bars of one timeframe, with calendar flags,
// or the bars themselves as parallel columns with calendar and session
// flags. The work runs on the blocking pool over one snapshot, and only
// reads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local_state.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "zu225_vavivavu/models/market_data.hpp"
#include "zu225_vavivavu/models/wave_stats.hpp"

namespace kovalin::server::stats_api {

using local_state::LocalAppState;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::models::wave_stats::TooManyRows;
using zu225_vavivavu::models::wave_stats::WaveRow;

/// The most rows one answer carries; a period with more is refused, so that
/// the page never aggregates a silently cut list.
inline constexpr size_t kWaveRowLimit = 100'000;
inline constexpr size_t kCandleBarLimit = 1'500'000;

/// The timeframes the page offers.
inline constexpr std::array<uint32_t, 12> kTimeframes = {1,  2,  3,  5,   7,   10,
                                                         15, 30, 60, 120, 240, 1440};

struct StatsRunRequest {
  /// "pb_wave" or "candle".
  std::string kind;
  uint32_t timeframe_minutes = 0;
  std::optional<uint64_t> hl_length;
  std::optional<double> mintick;
  /// First and last day, "%Y-%m-%d" in Japan time; empty counts as absent.
  std::optional<std::string> from;
  std::optional<std::string> to;
};

/// Bar starts in UTC seconds, both bounds included; an absent bound does not
/// test.
struct Period {
  std::optional<int64_t> start;
  std::optional<int64_t> end;
};

/// First and last bar start of the whole timeframe series (the first one no
/// earlier than the visible cut); none for an empty series.
struct DataBounds {
  std::optional<int64_t> first;
  std::optional<int64_t> last;
};

/// The bars of a candle answer, one element per bar, oldest first.
struct CandleColumns {
  std::vector<int64_t> t;
  /// NaN where a price has no double; written as null.
  std::vector<double> o;
  std::vector<double> h;
  std::vector<double> l;
  std::vector<double> c;
  std::vector<int32_t> v;
  std::vector<uint8_t> tags;
  std::vector<uint8_t> sess;
};

/// More bars in the period than the limit.
struct TooManyBars {
  size_t count = 0;
};

DataBounds data_bounds(std::span<const OhlcBar> bars, std::optional<int64_t> cut);

/// The wave rows of the period over the bars' opens, highs and lows (NaN
/// where a price has no double); `hl_length` and `mintick` count as 0 when
/// absent.
std::expected<std::vector<WaveRow>, TooManyRows> rows_for(std::span<const OhlcBar> bars,
                                                          const StatsRunRequest& request,
                                                          const Period& period,
                                                          size_t limit = kWaveRowLimit);

/// The columns of the bars whose start lies in the period, or their count
/// when there are more than `limit`.
std::expected<CandleColumns, TooManyBars> candles_for(std::span<const OhlcBar> bars,
                                                      uint32_t timeframe_minutes,
                                                      const Period& period, size_t limit);

/// The years the calendar flags cover.
struct CalendarYears {
  int64_t first = 0;
  int64_t last = 0;
};

/// The calendar's years, written {"first": …, "last": …}.
CalendarYears calendar_years();

/// 400 {"code": "too_many_rows", "data_first", "data_last", "error"}.
Response too_many(std::string_view noun, size_t limit, const DataBounds& bounds);

/// Appends the candle answer in its fixed member order (kind, t, o, h, l, c,
/// v, tags, sess, data_first, data_last, data_generation, calendar_years),
/// column by column, without building a tree.
void write_candles(std::string& out, const CandleColumns& columns, const DataBounds& bounds,
                   std::string_view data_generation);

/// POST /api/stats/run; the answer comes from the blocking pool.
Reply stats_run_handler(const LocalAppState& state, const Request& request);

/// The route above, in group B; its path is not one of the user-activity
/// paths, so a run does not hold the automatic import back.
void add_stats_routes(Router& router, const LocalAppState& state);

}  // namespace kovalin::server::stats_api

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::stats_api::StatsRunRequest> {
  using T = kovalin::server::stats_api::StatsRunRequest;
  static constexpr std::string_view name = "StatsRunRequest";
  static constexpr auto fields = json::fields(
      json::required("kind", &T::kind), json::required("timeframe_minutes", &T::timeframe_minutes),
      json::optional("hl_length", &T::hl_length), json::optional("mintick", &T::mintick),
      json::optional("from", &T::from), json::optional("to", &T::to));
};

template <>
struct Record<kovalin::server::stats_api::CalendarYears> {
  using T = kovalin::server::stats_api::CalendarYears;
  static constexpr std::string_view name = "CalendarYears";
  static constexpr auto fields =
      json::fields(json::required("first", &T::first), json::required("last", &T::last));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::server::stats_api::StatsRunRequest>;
extern template struct Compiled<kovalin::server::stats_api::CalendarYears>;

}  // namespace zu225_vavivavu::platform::json
