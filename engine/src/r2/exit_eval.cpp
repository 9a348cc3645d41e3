/*
 * Runs the engine's exit checker on a single minute bar for one unit and translates its answer
 * into an R2 exit event. The checker is rebuilt from a snapshot, run, and captured again, so no
 * checker object lives between bars. The caller carries the state forward by passing the returned
 * snapshot with the next bar.
 */
#include "zu225_vavivavu/r2/exit_eval.hpp"

#include "zu225_vavivavu/engine/exit_checker.hpp"
#include "zu225_vavivavu/platform/packed_time.hpp"
#include "zu225_vavivavu/r2/checks/exit_derive.hpp"

namespace zu225_vavivavu::r2::exit_eval {

namespace ct = platform::civil_time;
namespace ec = engine::exit_checker;

V2Bar1m ohlc_bar_to_v2_bar1m(const OhlcBar& bar) {
  // The label, the packed minute and the minute of day are all derived from this one Japan-time
  // value, so they agree with each other.
  const ct::DateTime jst = ct::jst_from_unix_seconds(ct::to_unix_seconds(bar.datetime));
  V2Bar1m out;
  out.datetime = ct::format_minute_label(jst);
  // A price that cannot be converted becomes 0 here instead of stopping the check.
  out.open = platform::decimal::to_f64_or_zero(bar.open);
  out.high = platform::decimal::to_f64_or_zero(bar.high);
  out.low = platform::decimal::to_f64_or_zero(bar.low);
  out.close = platform::decimal::to_f64_or_zero(bar.close);
  out.datetime_i = platform::packed_time::i12_of_jst(jst);
  // 09:01 gives 9 * 60 + 1 = 541; the largest value, 1439, fits in 16 bits.
  out.minute_of_day = static_cast<uint16_t>(jst.hour * 60 + jst.minute);
  return out;
}

platform::result::Result<Bars1sSource> build_bars_1s_source(std::vector<Bar1s> bars) {
  return Bars1sSource::from_bars(std::move(bars));
}

std::expected<BarExitCheck, errors::R2RuntimeError> run_exit_checker_for_bar(
    const ExitCheckerSnapshot& checker, const TradeExitParamsSnapshot& params, const OhlcBar& bar,
    const ExitCheckInputs& in) {
  const ec::TradeExitParams exit_params = params.to_trade_exit_params();
  const V2Bar1m minute = ohlc_bar_to_v2_bar1m(bar);
  // Holds a view of the label inside minute, so minute must outlive the check.
  const ec::ExitCheckBar check_bar{minute.datetime.view(), minute.open,      minute.high,
                                   minute.low,             minute.close,     minute.datetime_i,
                                   minute.minute_of_day};
  // The minute's seconds are read where they lie, picked as a source built
  // of them would pick them.
  const engine::bars_1s::MinuteSecondsView minute_seconds =
      engine::bars_1s::decoded_minute_seconds(in.seconds, minute.datetime_i);
  auto restored = ec::ExitChecker::restore_from_snapshot(checker, exit_params);
  // A snapshot that cannot be restored is reported as a broken invariant, not as a bar without an
  // exit.
  if (!restored) {
    return std::unexpected(errors::invariant_violated(
        "ExitChecker::restore_from_snapshot (= ExitCheckerSnapshot は in-process 生成で常に "
        "valid)"));
  }
  ec::ExitChecker& c = *restored;
  const std::optional<ec::ExitResult> result = c.check_1m_with_kind(
      check_bar,
      {in.is_long, in.entry_price, in.bar_index, in.exit_band, in.reverse_level,
       in.is_entry_minute ? ec::ExitCheckKind::EntryMinute : ec::ExitCheckKind::Regular,
       in.entry_second_index, false},
      exit_params, minute_seconds);
  // Captured after the check, so it includes what this bar changed, and it is returned whether or
  // not the unit exits.
  BarExitCheck out{std::nullopt, c.capture_snapshot()};
  if (result) {
    R2ExitEvent e;
    e.exit_reason = result->reason;
    e.unit_index = in.unit_index;
    e.intent_exit_price = result->price;
    // A result from the 1-second bars already has a full time; a minute result holds only the
    // packed minute and must be widened before it is stored as i14.
    e.intent_exit_datetime_i14 = result->from_1s
                                     ? result->datetime_i
                                     : platform::packed_time::i14_of_minute(result->datetime_i);
    e.exit_on_open =
        checks::exit_derive::derive_exit_on_open(result->reason, result->price, minute.open);
    e.from_1s = result->from_1s;
    e.target_reached = result->target_reached;
    out.exit = std::move(e);
  }
  return out;
}

}  // namespace zu225_vavivavu::r2::exit_eval
