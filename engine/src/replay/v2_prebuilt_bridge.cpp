/*
 * Converts a backtest request and its one-minute bars into the data bundle that a replay reads.
 * from_backtest_request checks the input, lets the backtest engine's prepare_shared_data do the
 * computing, and then moves or copies the results into V2PrebuiltData, deriving the reverse
 * schedule, compiled conditions and lookup helpers on the way. Failures come back as a
 * BridgeError, for which there is a display text and a debug text.
 */
#include "zu225_vavivavu/replay/v2_prebuilt_bridge.hpp"

#include <utility>

#include "zu225_vavivavu/engine/backtest_v2.hpp"
#include "zu225_vavivavu/engine/backtest_v2/shared_data.hpp"
#include "zu225_vavivavu/platform/text.hpp"

namespace zu225_vavivavu::replay::v2_prebuilt_bridge {

namespace mtf = engine::indicators::mtf_filter;
using platform::text::debug_quoted;

std::string display_text(const BridgeError& error) {
  if (const auto* e = std::get_if<MarketDataMissing>(&error)) {
    return "MarketDataMissing: " + e->reason;
  }
  // std::get throws if the variant holds something else, so a further error kind needs its own
  // branch here and in debug_text.
  const auto& e = std::get<InvalidConfig>(error);
  return "InvalidConfig(" + e.field + "): " + e.reason;
}

std::string debug_text(const BridgeError& error) {
  if (const auto* e = std::get_if<MarketDataMissing>(&error)) {
    return "MarketDataMissing { reason: " + debug_quoted(e->reason) + " }";
  }
  const auto& e = std::get<InvalidConfig>(error);
  return "InvalidConfig { field: " + debug_quoted(e.field) + ", reason: " + debug_quoted(e.reason) +
         " }";
}

std::expected<V2PrebuiltData, BridgeError> from_backtest_request(
    const BacktestRequest& request, std::span<const OhlcBar> bars_1m,
    std::optional<std::span<const SessionBoundaryRow>> session_rows) {
  // Both checks come before the preparation, so empty bars or a zero band length never reach it.
  if (bars_1m.empty()) return std::unexpected(MarketDataMissing{"bars_1m is empty"});
  if (request.hl_band_length == 0) {
    return std::unexpected(InvalidConfig{"hl_band_length", "hl_band_length must be > 0"});
  }
  // The same span serves as bars and as bars_1m, so both views in the context describe one-minute
  // data.
  engine::backtest_v2::BacktestRunContext context{.bars = bars_1m, .request = request};
  context.bars_1m = bars_1m;
  context.session_rows = session_rows;
  engine::backtest_v2::SharedBacktestData shared = engine::backtest_v2::prepare_shared_data(context);

  V2PrebuiltData out;
  // Must run before mtf_ctx is moved into the result below. Without a context both maps stay
  // empty.
  if (shared.mtf_ctx) {
    for (const mtf::MtfTimeframeData& tf : shared.mtf_ctx->timeframes) {
      for (const mtf::MtfValueProvider& provider : tf.providers) {
        if (const auto* events = std::get_if<mtf::MtfValueProvider::Events>(&provider.data)) {
          // Providers that share a timeframe are joined into one list in provider order; the list
          // is not sorted again here.
          std::vector<mtf::PbTrendEvent>& into = out.pb_trend_events_by_tf[tf.timeframe];
          into.insert(into.end(), events->events.begin(), events->events.end());
        } else {
          const auto& series = std::get<mtf::MtfValueProvider::Series>(provider.data);
          // The replay's data keeps the record; the run's context holds columns.
          out.indicator_computed_by_tf[tf.timeframe].push_back(
              series.columns ? engine::indicators::filter::computed_of(*series.columns)
                             : series.computed);
        }
      }
    }
  }
  out.mtf_filter_ctx = std::move(shared.mtf_ctx);
  out.signals = std::move(shared.signals);
  // Reads the signals from out, since they were moved out of shared just above. Each schedule
  // entry lines up with the signal at the same position.
  out.reverse_schedule = reverse_schedule::build_reverse_schedule(
      out.signals, shared.use_reverse_signal, shared.entry_execution);
  if (session_rows) out.session_boundaries.assign(session_rows->begin(), session_rows->end());
  out.parent_datetimes_i = std::move(shared.bar_minutes);
  out.parent_closes.assign(shared.closes.begin(), shared.closes.end());
  // Missing rows and an empty row list end up the same: no boundaries are stored and the helper is
  // not built.
  if (!out.session_boundaries.empty()) {
    out.session_boundaries_helper =
        engine::intrabar::SessionBoundaries::from_db(out.session_boundaries);
  }
  out.parent_conditions = std::move(shared.base_conditions);
  // Compiled from the moved list in out, so the compiled conditions match parent_conditions.
  out.parent_compiled = models::indicator_condition::compile_all(
      out.parent_conditions, models::indicator_condition::Defaults::Backtest);
  out.filter_logic = std::move(shared.filter_logic);
  out.filter_computed = std::move(shared.computed_indicators);
  out.filter_datetime_to_idx = engine::indicators::filter::bar_index_by_datetime_of(shared.bar_times);
  out.filter_pb_events = std::move(shared.pb_events_by_condition);
  out.filter_has_pb_trend = shared.has_pb_trend_condition;
  out.parent_highs.assign(shared.highs.begin(), shared.highs.end());
  out.parent_lows.assign(shared.lows.begin(), shared.lows.end());
  out.parent_datetimes.assign(shared.bar_times.begin(), shared.bar_times.end());
  return out;
}

}  // namespace zu225_vavivavu::replay::v2_prebuilt_bridge
