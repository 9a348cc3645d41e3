/*
 * Serves the two chart reads of a replay as JSON over HTTP. Both handlers parse the body first and
 * pass the window through check_window before any bar is read, so later steps can convert the same
 * times again without testing the result. The feed then copies the 1-second bars out, takes one
 * snapshot of the market data and lines the live indicator values up against the copied bars. The
 * boundaries read copies the shared handles under short locks and finds the parents by binary
 * search over the whole series. Failures come back as answers, not exceptions.
 */
#include "server/replay_chart_api.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "app_logging.hpp"
#include "market_data.hpp"
#include "server/chart_series.hpp"
#include "zu225_vavivavu/chart_daily.hpp"
#include "zu225_vavivavu/engine/bars_1s/window.hpp"
#include "zu225_vavivavu/platform/json.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"

namespace kovalin::server {

namespace json = zu225_vavivavu::platform::json;
namespace ct = zu225_vavivavu::platform::civil_time;
namespace b1s = zu225_vavivavu::engine::bars_1s;
namespace live_series = zu225_vavivavu::engine::indicators::live_series;

namespace {

// The whole body of the 404 answer: the defaults are the texts sent, so changing one changes the
// wire format.
struct ReplayNotFound {
  std::string error = "not_found";
  std::string message = "Not Found";
};

}  // namespace
}  // namespace kovalin::server

namespace zu225_vavivavu::platform::json {

// Must stand before the first json::to_value of a ReplayNotFound below, because a template may not
// be specialised after it has been instantiated. That is why the namespace is closed and opened
// again here.
template <>
struct Record<kovalin::server::ReplayNotFound> {
  using T = kovalin::server::ReplayNotFound;
  static constexpr std::string_view name = "ReplayNotFound";
  static constexpr auto fields =
      json::fields(required("error", &T::error), required("message", &T::message));
};

}  // namespace zu225_vavivavu::platform::json

namespace kovalin::server {

namespace {

constexpr std::string_view kLogTarget = "kovalin::server";
// One text for both limits, so the client cannot tell from it whether the seconds or the bars were
// too many.
constexpr std::string_view kRangeTooLarge = "1s feed range too large (max 60min / 5000 bars)";

/// The UTC second of a replay chart time: above 0, a real date, hour <= 23,
/// minute and second <= 59.
std::optional<int64_t> chart_time_utc(int64_t i14) {
  if (i14 <= 0) return std::nullopt;
  // For example 20240105090000, nine in the morning in Japan, becomes 1704412800, which is
  // 2024-01-05 00:00:00 UTC.
  return b1s::datetime_i14_to_utc_ts(i14);
}

/// The checks both replay chart reads make of their window, in order.
std::optional<Response> check_window(int64_t from_i14, int64_t to_i14) {
  const auto from = chart_time_utc(from_i14);
  if (!from) return r2_bad_request("from_i14 が不正です: " + std::to_string(from_i14));
  const auto to = chart_time_utc(to_i14);
  if (!to) return r2_bad_request("to_i14 が不正です: " + std::to_string(to_i14));
  // Equal times are refused as well, since [t, t) holds nothing. The packed numbers and the
  // instants must both ascend.
  if (from_i14 >= to_i14 || *from >= *to) {
    return r2_bad_request("from_i14 (" + std::to_string(from_i14) + ") は to_i14 (" +
                          std::to_string(to_i14) + ") より前である必要があります (半開 [from, to))");
  }
  // No value means the window passed. The handlers rely on this when they dereference
  // chart_time_utc of the same two numbers.
  return std::nullopt;
}

}  // namespace

Response r2_bad_request(std::string_view message) {
  return error_answer(ErrorKind::InvalidInput, message);
}

Response r2_replay_not_found_response() {
  return error_answer(Error(ErrorKind::NotFound, "not_found"), json::to_value(ReplayNotFound{}));
}

std::string r2_feed1s_i14_to_jst_str(int64_t v) {
  return zu225_vavivavu::platform::packed_time::second_text_i14(v);
}

std::optional<R2IndicatorLiveJson> build_feed1s_indicator_live(
    std::span<const OhlcBar> bars_1m, const TfMap& tf_cache, const Bars1sSource& bars_1s,
    const R2Feed1sRequest& request, std::span<const R2Feed1sBar> bars) {
  // A timeframe of 0 only switches the live block off here, while the boundaries endpoint refuses
  // it.
  if (!request.timeframe_minutes || *request.timeframe_minutes == 0 || !request.run_start_i14) {
    return std::nullopt;
  }
  const uint32_t tf = *request.timeframe_minutes;
  const TfSeries parents = select_tf_source(bars_1m, tf_cache, tf);
  live_series::LiveSeriesOptions options;
  options.hl_band_length = request.hl_band_length;
  // Of the filter definition only the conditions are handed on; without one the option keeps its
  // default.
  if (request.indicator_filters) options.indicator_filter = request.indicator_filters->conditions;
  options.ir_start = request.ir_start;
  options.ir_end = request.ir_end;
  options.run_start_i14 = *request.run_start_i14;
  options.from_i14 = request.from_i14;
  options.to_i14 = request.to_i14;
  options.timeframe_minutes = tf;
  // transform leaves an absent signal absent and maps a present number to its entry kind.
  options.entry_signal =
      request.entry_signal.transform(zu225_vavivavu::models::backtest::entry_kind_of);
  live_series::LiveSeriesOut out =
      live_series::build_live_series(parents.bars(), bars_1m, bars_1s, options);

  R2IndicatorLiveJson block;
  // Filled before the error checks, so a block that carries an error still names its classes.
  for (live_series::LiveClass& c : out.classes) {
    block.classes.push_back({std::move(c.id), std::move(c.name), c.kind});
  }
  if (out.error) {
    // The text is logged before the next line moves it away.
    app_logging::logger(kLogTarget)->warn("feed1s 指標ライブ値の計算に失敗: {}", *out.error);
    block.error = std::move(out.error);
    return block;
  }
  // Values carry no time of their own, and a client can match them to bars only by position, so
  // every timestamp has to agree. The sizes are compared first because std::equal with three
  // iterators would read past the end of bars if the live series were longer: 3 live times against
  // 2 bars must stop at the size test.
  const bool aligned =
      out.bar_i14.size() == bars.size() &&
      std::equal(out.bar_i14.begin(), out.bar_i14.end(), bars.begin(),
                 [](int64_t t, const R2Feed1sBar& b) { return t == b.datetime_i14; });
  if (!aligned) {
    app_logging::logger(kLogTarget)
        ->warn("feed1s 指標ライブ値の並びが bars と一致しません (live={} bars={})",
               out.bar_i14.size(), bars.size());
    block.error = "ライブ値の並びが 1秒足と一致しません";
    return block;
  }
  for (live_series::LiveLine& line : out.lines) {
    R2LiveLineJson l{std::move(line.id), std::move(line.name), {}};
    l.values.reserve(line.values.size());
    for (const auto& [v, state] : line.values) l.values.push_back({v, state});
    block.lines.push_back(std::move(l));
  }
  if (request.verify.value_or(false)) {
    R2LiveVerifyJson verify;
    verify.forming.reserve(out.forming.size());
    for (std::optional<live_series::LiveBar>& f : out.forming) {
      if (!f) {
        // A missing forming bar keeps its slot as an empty optional; dropping it would shift all
        // the later entries by one.
        verify.forming.emplace_back();
        continue;
      }
      verify.forming.push_back(
          R2LiveFormingJson{f->open, f->high, f->low, f->close, f->volume, std::move(f->datetime)});
    }
    verify.bucket_start_i14 = std::move(out.bucket_start_i14);
    verify.origin_i14 = out.origin_i14;
    verify.parent_count = out.parent_count;
    block.verify = std::move(verify);
  }
  return block;
}

Response r2_replay_feed1s_handler_local(const LocalAppState& state, const Request& request) {
  auto body = read_json<R2Feed1sRequest>(request);
  if (!body) return std::move(body.error());
  const R2Feed1sRequest& req = *body;
  // A handle of its own, so the source outlives the request whatever swaps.
  const std::shared_ptr<const Bars1sSource> bars_1s = state.bars_1s;
  if (!bars_1s) {
    return error_answer(ErrorKind::Unavailable,
                        "saved 1s source が未設定です (= server 起動時 bars_1s_path 未指定)");
  }
  if (auto refused = check_window(req.from_i14, req.to_i14)) return std::move(*refused);
  // Measured in real seconds, not packed digits: 09:00:00 to 10:00:00 is 3,600 and passes although
  // the packed numbers differ by 10,000, and 10:00:01 is refused. The dereferences depend on
  // check_window having passed both times.
  if (*chart_time_utc(req.to_i14) - *chart_time_utc(req.from_i14) > kFeed1sMaxSeconds) {
    return error_answer(ErrorKind::TooLarge, kRangeTooLarge);
  }
  // Counted before any bar is read.
  const auto [first, end] = b1s::window::index_range(*bars_1s, req.from_i14, req.to_i14);
  // Exactly 5,000 bars pass. With one bar a second the longest window would hold 3,600, so this
  // limit matters only where a second holds several bars.
  if (end - first > kFeed1sMaxBars) return error_answer(ErrorKind::TooLarge, kRangeTooLarge);

  R2Feed1sResponse answer;
  answer.bars.reserve(static_cast<size_t>(end - first));
  for (const auto& [bar, volume] : bars_1s->bars_with_volume(req.from_i14, req.to_i14)) {
    R2Feed1sBar b;
    // The stored text wins when the bar has one; otherwise the text is rebuilt from the packed
    // digits.
    b.datetime_i14 = bar.datetime_i;
    b.datetime_jst = bar.datetime.size > 0 ? std::string(bar.datetime.view())
                                           : r2_feed1s_i14_to_jst_str(bar.datetime_i);
    b.open = bar.open;
    b.high = bar.high;
    b.low = bar.low;
    b.close = bar.close;
    // A bar without a volume is sent as 0, so the client cannot tell it from a real zero.
    b.volume = volume ? static_cast<double>(*volume) : 0.0;
    answer.bars.push_back(std::move(b));
  }
  // The live block and data_generation both use this one snapshot, so the generation describes the
  // data the values came from even if the shared caches are swapped meanwhile.
  const DataSnapshot snapshot = read_data_snapshot(state);
  // Empty substitutes for data that is not loaded. They are static because the references below
  // need an object that outlives the expression.
  static const Bars1mCache kNoBars;
  static const TfMap kNoTimeframes;
  const Bars1mCache& cache = snapshot.bars_1m ? *snapshot.bars_1m : kNoBars;
  const TfMap& tf_cache = snapshot.tf_cache ? *snapshot.tf_cache : kNoTimeframes;
  // answer.bars has to be complete by now, as the live series is checked against it.
  answer.indicator_live =
      build_feed1s_indicator_live(cache.bars, tf_cache, *bars_1s, req, answer.bars);
  answer.data_generation = compute_data_generation(snapshot, bars_1s.get());
  answer.returned = answer.bars.size();
  answer.truncated = false;
  return json_response(200, json::to_text(answer));
}

int64_t r2_parent_boundary_dt_to_i14_jst(const DateTime& utc) {
  return zu225_vavivavu::platform::packed_time::utc_to_jst_datetime_i14(utc);
}

// The binary searches need ascending parents. With 5-minute parents at 09:00, 09:05 and 09:10 and
// the window [09:07, 09:10), a is 2 and b is 2, so the loop starts at 1 and returns only 09:05 to
// 09:10 with index 1.
std::vector<R2ParentBoundary> extract_parent_boundaries(std::span<const OhlcBar> parents,
                                                        const DateTime& from, const DateTime& to,
                                                        uint32_t timeframe_minutes) {
  std::vector<R2ParentBoundary> out;
  if (parents.empty()) return out;
  const auto starts_after = [](const DateTime& t, const OhlcBar& p) { return t < p.datetime; };
  const auto starts_before = [](const OhlcBar& p, const DateTime& t) { return p.datetime < t; };
  // upper_bound passes over a parent that starts exactly at from, so the step back below lands on
  // that parent and not on the one before it.
  const auto a = static_cast<size_t>(
      std::upper_bound(parents.begin(), parents.end(), from, starts_after) - parents.begin());
  // lower_bound leaves out a parent that starts exactly at to, which keeps the window half-open.
  const auto b = static_cast<size_t>(
      std::lower_bound(parents.begin(), parents.end(), to, starts_before) - parents.begin());
  // When a is 0 no parent starts at or before from, and there is nothing to step back to.
  const size_t first = a == 0 ? 0 : a - 1;
  for (size_t i = first; i < b; ++i) {
    const DateTime& start = parents[i].datetime;
    DateTime end;
    // Looks into the whole series, beyond b if need be. A parent before a trading break therefore
    // reaches to the first start after the break.
    if (i + 1 < parents.size()) {
      end = parents[i + 1].datetime;
    } else if (timeframe_minutes == 1440) {
      // The end of a last daily bar comes from the daily chart's own rule, not from adding 24
      // hours.
      end = zu225_vavivavu::chart_daily::daily_bar_end(start);
    } else {
      // Widened to 64 bits before the multiplication, which could wrap in 32 bits. A last 5-minute
      // parent ends 300 seconds after its start.
      end = ct::from_unix_seconds(ct::to_unix_seconds(start) + int64_t{timeframe_minutes} * 60);
    }
    out.push_back({r2_parent_boundary_dt_to_i14_jst(start), r2_parent_boundary_dt_to_i14_jst(end),
                   static_cast<uint64_t>(i)});
  }
  return out;
}

Response r2_replay_parent_boundaries_handler_local(const LocalAppState& state,
                                                   const Request& request) {
  auto body = read_json<R2ParentBoundariesRequest>(request);
  if (!body) return std::move(body.error());
  const R2ParentBoundariesRequest& req = *body;
  if (auto refused = require_data_ready(state)) return json_response(*refused);
  // Refused before the window is checked, so a body wrong in both ways reports the timeframe.
  if (req.timeframe_minutes == 0) {
    return r2_bad_request("timeframe_minutes は 1 以上である必要があります");
  }
  if (auto refused = check_window(req.from_i14, req.to_i14)) return std::move(*refused);

  // Only the handle is copied under the lock. It keeps the bars alive through the search even if
  // the shared value is replaced, and writers are not held up by the search.
  std::shared_ptr<Bars1mCache> bars_1m;
  {
    std::shared_lock lock(state.bars_1m->lock);
    bars_1m = state.bars_1m->value;
  }
  std::shared_ptr<TfMap> tf_cache;
  {
    std::shared_lock lock(state.tf_cache->lock);
    tf_cache = state.tf_cache->value;
  }
  static const TfMap kNoTimeframes;
  const std::span<const OhlcBar> minutes =
      bars_1m ? std::span<const OhlcBar>(bars_1m->bars) : std::span<const OhlcBar>();
  // Both handles stay in scope until the answer is written, because the chosen series may refer to
  // their data.
  const TfSeries parents =
      select_tf_source(minutes, tf_cache ? *tf_cache : kNoTimeframes, req.timeframe_minutes);
  R2ParentBoundariesResponse answer;
  answer.timeframe_minutes = req.timeframe_minutes;
  answer.boundaries = extract_parent_boundaries(
      parents.bars(), ct::from_unix_seconds(*chart_time_utc(req.from_i14)),
      ct::from_unix_seconds(*chart_time_utc(req.to_i14)), req.timeframe_minutes);
  return json_response(200, json::to_text(answer));
}

// Each route captures its own copy of state, so the handlers do not depend on the caller's
// reference staying valid.
void add_replay_chart_routes(Router& router, const LocalAppState& state) {
  router.add(Method::Post, "/api/r2/replay/feed1s", Group::B,
             [state](Request& req) -> Reply { return r2_replay_feed1s_handler_local(state, req); });
  router.add(Method::Post, "/api/r2/replay/parent-boundaries", Group::B, [state](Request& req) -> Reply {
    return r2_replay_parent_boundaries_handler_local(state, req);
  });
}

}  // namespace kovalin::server

// The codecs of the records the header declares (json::Compiled).
namespace zu225_vavivavu::platform::json {

// These definitions match the extern template declarations in the header. A record added there
// needs its line here too, or its uses fail to link.
template struct Compiled<kovalin::server::R2Feed1sRequest>;
template struct Compiled<kovalin::server::R2Feed1sBar>;
template struct Compiled<kovalin::server::R2LiveClassJson>;
template struct Compiled<kovalin::server::R2LiveValueJson>;
template struct Compiled<kovalin::server::R2LiveLineJson>;
template struct Compiled<kovalin::server::R2LiveFormingJson>;
template struct Compiled<kovalin::server::R2LiveVerifyJson>;
template struct Compiled<kovalin::server::R2IndicatorLiveJson>;
template struct Compiled<kovalin::server::R2Feed1sResponse>;
template struct Compiled<kovalin::server::R2ParentBoundariesRequest>;
template struct Compiled<kovalin::server::R2ParentBoundary>;
template struct Compiled<kovalin::server::R2ParentBoundariesResponse>;

}  // namespace zu225_vavivavu::platform::json
