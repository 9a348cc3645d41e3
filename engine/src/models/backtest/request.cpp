/*
 * Reads and writes the backtest request as JSON from a single declaration of its fields. The
 * declaration ties each key to a member and says whether the key may be missing. Reading looks at
 * the next value first: an object is matched by key, an array by position, and other kinds are
 * refused. Writing goes through the same declaration, so a key is spelled in one place for both
 * directions. The order of the fields is part of the format, because the array form has nothing
 * else to tell members apart.
 */
#include "zu225_vavivavu/models/backtest/request.hpp"

#include "zu225_vavivavu/platform/json.hpp"

namespace bt = zu225_vavivavu::models::backtest;

// The declaration of the request's keys. Positions 0 to 7 must be present in
// the array form (start_date and end_date as values or null); stop_loss and
// entry_method before them have defaults, so a short array names the first
// missing position without one. Every later member may be left off the end
// of an array, hence `defaulted` over std::optional members: absent and null
// both read as unset.
template <>
struct zu225_vavivavu::platform::json::Record<bt::BacktestRequest> {
  using T = bt::BacktestRequest;
  // Handed to both the object and the array reader below. The type error at the end of read()
  // spells the same name out by itself, so a change here has to be made there too.
  static constexpr std::string_view name = "BacktestRequest";
  static constexpr bool length_names_position = true;
  // One key a line: the list is the record's JSON layout.
  // clang-format off
  static constexpr auto fields = json::fields(
      required("hl_band_length", &T::hl_band_length),
      required("target_profit", &T::target_profit),
      defaulted("stop_loss", &T::stop_loss),
      defaulted("entry_method", &T::entry_method),
      required("mintick", &T::mintick),
      optional("start_date", &T::start_date),
      optional("end_date", &T::end_date),
      required("timeframe_minutes", &T::timeframe_minutes),
      defaulted("signal_groups", &T::signal_groups),
      defaulted("entry_config", &T::entry_config),
      defaulted("exit_config", &T::exit_config),
      defaulted("profit_take_config", &T::profit_take_config),
      defaulted("stop_loss_config", &T::stop_loss_config),
      defaulted("unit", &T::unit),
      defaulted("time_expire_bars", &T::time_expire_bars),
      defaulted("time_of_day_exit", &T::time_of_day_exit),
      defaulted("trailing_start", &T::trailing_start),
      defaulted("trailing_offset", &T::trailing_offset),
      defaulted("signal_bar_stop_offset", &T::signal_bar_stop_offset),
      defaulted("entry_time_filter_mode", &T::entry_time_filter_mode),
      defaulted("entry_time_filters", &T::entry_time_filters),
      defaulted("holiday_filter_mode", &T::holiday_filter_mode),
      defaulted("us_holiday_filter", &T::us_holiday_filter).omit_if_none(),
      defaulted("entry_weekday_filter", &T::entry_weekday_filter),
      defaulted("session_exit_day", &T::session_exit_day),
      defaulted("session_exit_night", &T::session_exit_night),
      defaulted("session_exit_conditional", &T::session_exit_conditional),
      defaulted("session_exit_judge_timing", &T::session_exit_judge_timing),
      defaulted("session_exit_condition_type", &T::session_exit_condition_type),
      defaulted("session_exit_condition_value1", &T::session_exit_condition_value1),
      defaulted("session_exit_condition_value2", &T::session_exit_condition_value2),
      defaulted("session_exit_execution", &T::session_exit_execution),
      defaulted("entry_signal", &T::entry_signal),
      defaulted("entry_execution", &T::entry_execution),
      defaulted("entry_expiry", &T::entry_expiry),
      defaulted("ir_start", &T::ir_start),
      defaulted("ir_end", &T::ir_end),
      defaulted("candle_break_mode", &T::candle_break_mode),
      defaulted("candle_break_include_doji", &T::candle_break_include_doji),
      defaulted("candle_break_reverse", &T::candle_break_reverse),
      defaulted("candle_break_valid_bars", &T::candle_break_valid_bars),
      defaulted("candle_break_anchor_update", &T::candle_break_anchor_update),
      defaulted("timed_entry_time", &T::timed_entry_time),
      defaulted("timed_entry_direction", &T::timed_entry_direction),
      defaulted("indicator_filters", &T::indicator_filters),
      defaulted("candle_filters", &T::candle_filters),
      defaulted("candle_filter_logic", &T::candle_filter_logic),
      defaulted("candle_filter", &T::candle_filter),
      defaulted("filter_groups", &T::filter_groups).omit_if_none(),
      defaulted("trade_direction", &T::trade_direction),
      defaulted("debug", &T::debug),
      defaulted("debug_trade_index", &T::debug_trade_index),
      defaulted("pb_enabled", &T::pb_enabled),
      defaulted("pb_length", &T::pb_length),
      defaulted("pb_trend_turn_target", &T::pb_trend_turn_target),
      defaulted("pb_trend_turn_from_effective", &T::pb_trend_turn_from_effective),
      defaulted("pb_trend_turn_from_trendless", &T::pb_trend_turn_from_trendless),
      defaulted("pb_trend_turn_reverse", &T::pb_trend_turn_reverse),
      defaulted("include_chart", &T::include_chart),
      defaulted("include_trades", &T::include_trades),
      defaulted("intrabar_precision", &T::intrabar_precision),
      defaulted("pullback_confirm_bars", &T::pullback_confirm_bars),
      defaulted("pullback_offset", &T::pullback_offset),
      defaulted("exit_hl_band_length", &T::exit_hl_band_length),
      defaulted("exit_on_entry_bar", &T::exit_on_entry_bar),
      defaulted("use_reverse_signal", &T::use_reverse_signal),
      defaulted("reverse_signal_mode", &T::reverse_signal_mode),
      defaulted("engine_mode", &T::engine_mode),
      defaulted("rt_all_entries_mode", &T::rt_all_entries_mode),
      defaulted("use_1s_bar", &T::use_1s_bar),
      defaulted("multi_unit", &T::multi_unit).omit_if_none(),
      defaulted("multi_unit_unset_is_off", &T::multi_unit_unset_is_off).omit_if_false(),
      defaulted("journal_id", &T::journal_id).omit_if_none());
  // clang-format on
};

namespace zu225_vavivavu::platform::json {

namespace {
using Declaration = Record<bt::BacktestRequest>;
}  // namespace

// Stops the build when a field is added or removed without changing kBacktestRequestKeyCount. It
// compares the number only: two fields that swap places, or a key bound to the wrong member, still
// compile.
static_assert(detail::field_count<Declaration>() == bt::kBacktestRequestKeyCount);

// Returns false when reading fails. Once the first value has been recognised, out no longer holds
// its former contents, so after a failure a caller must not go on using it as the earlier request.
bool Codec<bt::BacktestRequest>::read(Reader& r, bt::BacktestRequest& out) {
  auto k = r.peek();
  // Returns before the reset below, so an error at this first look leaves out as it was.
  if (k == Reader::Next::Error) return false;
  // A request read into an existing one must not keep its former members,
  // least of all an attached journal list.
  out = bt::BacktestRequest{};
  if (k == Reader::Next::Object) {
    // Members are found by key here, so this form does not depend on where a field stands in the
    // declaration.
    return detail::read_record_object<bt::BacktestRequest, Declaration>(r, out, Declaration::name,
                                                                        {});
  }
  // Elements are assigned in declaration order: element 0 is hl_band_length, element 7
  // timeframe_minutes and element 8 signal_groups. Inserting or moving a field shifts the meaning
  // of every element after it, so arrays already in use would be read into the wrong members; a
  // new field belongs at the end.
  if (k == Reader::Next::Array) {
    return detail::read_record_array<bt::BacktestRequest, Declaration>(r, out, Declaration::name);
  }
  // Reached by values that are neither an object nor an array, such as a number or a string. By
  // now out has been reset and holds a default request.
  return r.invalid_type("struct BacktestRequest");
}

// Uses the declaration that read() uses, so a field added there is read and written without any
// change here. The fields marked omit_if_none or omit_if_false carry their own rule for being
// written, which is also set in the declaration.
void Codec<bt::BacktestRequest>::write(Writer& w, const bt::BacktestRequest& v) {
  detail::write_record<bt::BacktestRequest, Declaration>(w, v);
}

}  // namespace zu225_vavivavu::platform::json
