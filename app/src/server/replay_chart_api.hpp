#pragma once
// The replay chart's two reads: a window of stored 1-second bars with the
// strategy's chart lines as a live chart showed them second by second, and
// where the parent bars of a timeframe begin and end within a window. Also
// the bad-request and not-found answers every replay route shares.
//
// Only reads: the shared 1-second source, one snapshot of the market data
// (the feed) or the handles of the bars (the boundaries). Runs on the worker
// thread that serves the request.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "local_state.hpp"
#include "server/data_guards.hpp"
#include "server/http.hpp"
#include "server/router.hpp"
#include "zu225_vavivavu/engine/indicators/live_series.hpp"
#include "zu225_vavivavu/models/trading_rules.hpp"
#include "zu225_vavivavu/platform/json/record.hpp"

namespace kovalin::server {

using zu225_vavivavu::engine::bars_1s::Bars1sSource;
using zu225_vavivavu::engine::indicators::live_series::LiveClassKind;
using zu225_vavivavu::engine::indicators::live_series::ValueState;
using zu225_vavivavu::models::market_data::OhlcBar;
using zu225_vavivavu::platform::civil_time::DateTime;

/// The most seconds and bars one feed answer holds.
inline constexpr int64_t kFeed1sMaxSeconds = 3'600;
inline constexpr uint64_t kFeed1sMaxBars = 5'000;

/// POST /api/r2/replay/feed1s. Times are Japan time YYYYMMDDhhmmss; the
/// window is [from_i14, to_i14).
struct R2Feed1sRequest {
  int64_t from_i14 = 0;
  int64_t to_i14 = 0;
  /// Live values only when present and not 0 (and with run_start_i14).
  std::optional<uint32_t> timeframe_minutes{};
  std::optional<zu225_vavivavu::models::trading_rules::IndicatorFilterDef> indicator_filters{};
  std::optional<uint64_t> hl_band_length{};
  std::optional<uint8_t> entry_signal{};
  std::optional<std::string> ir_start{};
  std::optional<std::string> ir_end{};
  std::optional<int64_t> run_start_i14{};
  std::optional<bool> verify{};
};

struct R2Feed1sBar {
  int64_t datetime_i14 = 0;
  /// "2024-01-05 09:00:00".
  std::string datetime_jst;
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  /// 0 from a file without volumes.
  double volume = 0.0;
};

struct R2LiveClassJson {
  std::string id;
  std::string name;
  LiveClassKind kind = LiveClassKind::Live;
};

struct R2LiveValueJson {
  std::optional<double> v{};
  ValueState state = ValueState::Ok;
};

struct R2LiveLineJson {
  std::string id;
  std::string name;
  /// One per returned bar, in the bars' order.
  std::vector<R2LiveValueJson> values;
};

struct R2LiveFormingJson {
  double open = 0.0;
  double high = 0.0;
  double low = 0.0;
  double close = 0.0;
  double volume = 0.0;
  std::string datetime_jst;
};

struct R2LiveVerifyJson {
  std::vector<std::optional<R2LiveFormingJson>> forming;
  std::vector<std::optional<int64_t>> bucket_start_i14;
  std::optional<int64_t> origin_i14{};
  uint64_t parent_count = 0;
};

struct R2IndicatorLiveJson {
  std::vector<R2LiveClassJson> classes;
  /// Empty when `error` is set.
  std::vector<R2LiveLineJson> lines;
  std::optional<std::string> error{};
  std::optional<R2LiveVerifyJson> verify{};
};

struct R2Feed1sResponse {
  std::vector<R2Feed1sBar> bars;
  uint64_t returned = 0;
  /// Always false: a window over the limits is refused, never cut.
  bool truncated = false;
  std::optional<R2IndicatorLiveJson> indicator_live{};
  std::string data_generation;
};

/// POST /api/r2/replay/parent-boundaries.
struct R2ParentBoundariesRequest {
  int64_t from_i14 = 0;
  int64_t to_i14 = 0;
  uint32_t timeframe_minutes = 0;
};

struct R2ParentBoundary {
  int64_t start_i14 = 0;
  /// The next parent's start; for the series' last one its own end.
  int64_t end_i14 = 0;
  /// Position in the timeframe's whole series.
  uint64_t index = 0;
};

struct R2ParentBoundariesResponse {
  uint32_t timeframe_minutes = 0;
  std::vector<R2ParentBoundary> boundaries;
};

/// 400 with {"error": message}.
Response r2_bad_request(std::string_view message);
/// 404 with {"error":"not_found","message":"Not Found"}.
Response r2_replay_not_found_response();

/// "YYYY-MM-DD hh:mm:ss" of the digits of `datetime_i14`, unchecked.
std::string r2_feed1s_i14_to_jst_str(int64_t datetime_i14);

/// The live block of a feed answer over `bars` (the answer's bars), or none
/// when the request asks for none (no timeframe, timeframe 0, no run start).
/// A builder error or a series that does not line up with `bars` comes back
/// in `error`, logged as a warning.
std::optional<R2IndicatorLiveJson> build_feed1s_indicator_live(
    std::span<const OhlcBar> bars_1m, const TfMap& tf_cache, const Bars1sSource& bars_1s,
    const R2Feed1sRequest& request, std::span<const R2Feed1sBar> bars);

/// The feed endpoint over `state`.
Response r2_replay_feed1s_handler_local(const LocalAppState& state, const Request& request);

/// Every parent of `parents` (ascending, UTC starts) overlapping the UTC
/// window [from, to), the one running at `from` first.
std::vector<R2ParentBoundary> extract_parent_boundaries(std::span<const OhlcBar> parents,
                                                        const DateTime& from, const DateTime& to,
                                                        uint32_t timeframe_minutes);
/// The Japan time of a UTC instant as YYYYMMDDhhmmss; 0 when it does not
/// read back as a number.
int64_t r2_parent_boundary_dt_to_i14_jst(const DateTime& utc);

/// The boundaries endpoint over `state`.
Response r2_replay_parent_boundaries_handler_local(const LocalAppState& state,
                                                   const Request& request);

/// Both routes, in group B (they count as user activity).
void add_replay_chart_routes(Router& router, const LocalAppState& state);

}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

template <>
struct Record<kovalin::server::R2Feed1sRequest> {
  using T = kovalin::server::R2Feed1sRequest;
  static constexpr std::string_view name = "R2Feed1sRequest";
  static constexpr auto fields = json::fields(
      required("from_i14", &T::from_i14), required("to_i14", &T::to_i14),
      defaulted("timeframe_minutes", &T::timeframe_minutes),
      defaulted("indicator_filters", &T::indicator_filters),
      defaulted("hl_band_length", &T::hl_band_length),
      defaulted("entry_signal", &T::entry_signal), defaulted("ir_start", &T::ir_start),
      defaulted("ir_end", &T::ir_end), defaulted("run_start_i14", &T::run_start_i14),
      defaulted("verify", &T::verify));
};

template <>
struct Record<kovalin::server::R2Feed1sBar> {
  using T = kovalin::server::R2Feed1sBar;
  static constexpr std::string_view name = "R2Feed1sBar";
  static constexpr auto fields = json::fields(
      required("datetime_i14", &T::datetime_i14), required("datetime_jst", &T::datetime_jst),
      required("open", &T::open), required("high", &T::high), required("low", &T::low),
      required("close", &T::close), required("volume", &T::volume));
};

template <>
struct Record<kovalin::server::R2LiveClassJson> {
  using T = kovalin::server::R2LiveClassJson;
  static constexpr std::string_view name = "R2LiveClassJson";
  static constexpr auto fields = json::fields(required("id", &T::id), required("name", &T::name),
                                              required("kind", &T::kind));
};

template <>
struct Record<kovalin::server::R2LiveValueJson> {
  using T = kovalin::server::R2LiveValueJson;
  static constexpr std::string_view name = "R2LiveValueJson";
  static constexpr auto fields = json::fields(optional("v", &T::v), required("state", &T::state));
};

template <>
struct Record<kovalin::server::R2LiveLineJson> {
  using T = kovalin::server::R2LiveLineJson;
  static constexpr std::string_view name = "R2LiveLineJson";
  static constexpr auto fields = json::fields(required("id", &T::id), required("name", &T::name),
                                              required("values", &T::values));
};

template <>
struct Record<kovalin::server::R2LiveFormingJson> {
  using T = kovalin::server::R2LiveFormingJson;
  static constexpr std::string_view name = "R2LiveFormingJson";
  static constexpr auto fields = json::fields(
      required("open", &T::open), required("high", &T::high), required("low", &T::low),
      required("close", &T::close), required("volume", &T::volume),
      required("datetime_jst", &T::datetime_jst));
};

template <>
struct Record<kovalin::server::R2LiveVerifyJson> {
  using T = kovalin::server::R2LiveVerifyJson;
  static constexpr std::string_view name = "R2LiveVerifyJson";
  static constexpr auto fields = json::fields(
      required("forming", &T::forming), required("bucket_start_i14", &T::bucket_start_i14),
      optional("origin_i14", &T::origin_i14), required("parent_count", &T::parent_count));
};

template <>
struct Record<kovalin::server::R2IndicatorLiveJson> {
  using T = kovalin::server::R2IndicatorLiveJson;
  static constexpr std::string_view name = "R2IndicatorLiveJson";
  static constexpr auto fields = json::fields(
      required("classes", &T::classes), required("lines", &T::lines),
      optional("error", &T::error).omit_if_none(), optional("verify", &T::verify).omit_if_none());
};

template <>
struct Record<kovalin::server::R2Feed1sResponse> {
  using T = kovalin::server::R2Feed1sResponse;
  static constexpr std::string_view name = "R2Feed1sResponse";
  static constexpr auto fields = json::fields(
      required("bars", &T::bars), required("returned", &T::returned),
      required("truncated", &T::truncated),
      optional("indicator_live", &T::indicator_live).omit_if_none(),
      required("data_generation", &T::data_generation));
};

template <>
struct Record<kovalin::server::R2ParentBoundariesRequest> {
  using T = kovalin::server::R2ParentBoundariesRequest;
  static constexpr std::string_view name = "R2ParentBoundariesRequest";
  static constexpr auto fields = json::fields(required("from_i14", &T::from_i14),
                                              required("to_i14", &T::to_i14),
                                              required("timeframe_minutes", &T::timeframe_minutes));
};

template <>
struct Record<kovalin::server::R2ParentBoundary> {
  using T = kovalin::server::R2ParentBoundary;
  static constexpr std::string_view name = "R2ParentBoundary";
  static constexpr auto fields = json::fields(required("start_i14", &T::start_i14),
                                              required("end_i14", &T::end_i14),
                                              required("index", &T::index));
};

template <>
struct Record<kovalin::server::R2ParentBoundariesResponse> {
  using T = kovalin::server::R2ParentBoundariesResponse;
  static constexpr std::string_view name = "R2ParentBoundariesResponse";
  static constexpr auto fields = json::fields(required("timeframe_minutes", &T::timeframe_minutes),
                                              required("boundaries", &T::boundaries));
};

// Compiled once, in the library that owns the records (json::Compiled).
extern template struct Compiled<kovalin::server::R2Feed1sRequest>;
extern template struct Compiled<kovalin::server::R2Feed1sBar>;
extern template struct Compiled<kovalin::server::R2LiveClassJson>;
extern template struct Compiled<kovalin::server::R2LiveValueJson>;
extern template struct Compiled<kovalin::server::R2LiveLineJson>;
extern template struct Compiled<kovalin::server::R2LiveFormingJson>;
extern template struct Compiled<kovalin::server::R2LiveVerifyJson>;
extern template struct Compiled<kovalin::server::R2IndicatorLiveJson>;
extern template struct Compiled<kovalin::server::R2Feed1sResponse>;
extern template struct Compiled<kovalin::server::R2ParentBoundariesRequest>;
extern template struct Compiled<kovalin::server::R2ParentBoundary>;
extern template struct Compiled<kovalin::server::R2ParentBoundariesResponse>;

}  // namespace zu225_vavivavu::platform::json
