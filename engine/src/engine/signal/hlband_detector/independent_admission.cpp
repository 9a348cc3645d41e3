/*
 * Admits or rejects a placed entry in two stages, with optional diagnostics. The first stage looks
 * at the entry itself: test period, trade side and calendar filters. The second picks the moment
 * at which the technical filters may judge it and hands over to the shared gate. Both write the
 * entry's time into the diagnostics in the same way, and a null diagnostics pointer changes only
 * what is recorded, not the verdict.
 */
#include "independent_admission.hpp"

#include "zu225_vavivavu/engine/signal/hlband_detector/gate.hpp"

namespace zu225_vavivavu::engine::signal::hlband_detector {

namespace independent {

void note_entry(EntryDiagnostics* diag, const StandaloneTime& time,
                const bar_times::BarTimes& times) {
  if (diag == nullptr) return;
  bar_times::LabelBuffer buffer;
  const std::string_view text = text_of_time(time, times, buffer);
  // The text may lie in the local buffer, so it is copied; assigning into an existing string lets
  // its storage be reused from one entry to the next.
  if (diag->entry_datetime) {
    diag->entry_datetime->assign(text);
  } else {
    diag->entry_datetime.emplace(text);
  }
}

namespace {

void raise(uint32_t& counter) {
  if (counter != UINT32_MAX) ++counter;
}

}  // namespace

// The checks run from cheap to costly and the first failure is the one reported. Entries outside
// the period only raise a counter, while later failures are recorded as a rejection with the
// entry's time.
bool entry_kept(const IndependentTradeInputs& in, int64_t minute, const StandaloneTime& time,
                bool is_long, const TestPeriod& period, EntryDiagnostics* diag) {
  const auto reject = [&](RejectStage stage) {
    if (diag != nullptr) {
      note_entry(diag, time, in.times());
      diag->reject_with(stage, {}, std::nullopt, std::nullopt);
    }
    return false;
  };
  if (minute < period.start) {
    if (diag != nullptr) {
      // An entry before the period's start but at or after the requested start fell into the
      // stretch that the period leaves out, so it counts as insufficient data. Anything earlier is
      // simply out of period.
      const bool warming = diag->requested_start_minute && minute >= *diag->requested_start_minute;
      raise(warming ? diag->funnel.excluded_insufficient_data
                    : diag->funnel.excluded_out_of_period);
    }
    return false;
  }
  if (minute > period.end) {
    if (diag != nullptr) raise(diag->funnel.excluded_out_of_period);
    return false;
  }
  if (!models::backtest::takes(in.side, is_long)) return reject(RejectStage::TradeDirection);
  // Without any calendar filter the label text is not needed, so it is not built.
  if (in.time_filter == nullptr && in.holiday_filter == nullptr &&
      in.us_holiday_filter == nullptr && in.weekday_filter == nullptr) {
    return true;
  }
  // The text may view this buffer, so the buffer must live as long as the filters below use the
  // text.
  bar_times::LabelBuffer buffer;
  const std::string_view text = text_of_time(time, in.times(), buffer);
  if (in.time_filter != nullptr && in.time_filter->should_skip(text)) {
    return reject(RejectStage::TimeOfDay);
  }
  if (in.holiday_filter != nullptr && in.holiday_filter->should_skip(text)) {
    return reject(RejectStage::Holiday);
  }
  if (in.us_holiday_filter != nullptr && in.us_holiday_filter->should_skip(text)) {
    return reject(RejectStage::UsHoliday);
  }
  if (in.weekday_filter != nullptr && text.size() >= 10 && in.weekday_filter->should_skip(text)) {
    return reject(RejectStage::Weekday);
  }
  return true;
}

// The technical filters judged at the earlier of the signal bar and the
// entry (the signal bar's close when the entry falls on a later bar).
bool gate_passes(const IndependentTradeInputs& in, uint64_t sb, const PlacedEntry& e,
                 const StandaloneTime& entry_time, int64_t entry_minute, bool is_long,
                 EntryDiagnostics* diag) {
  uint64_t judge_bar = e.entry_bar;
  int64_t judged_minute = entry_minute;
  double judged_price = e.price;
  std::optional<int64_t> now_1s = e.second_i14;
  // An entry on a later bar is judged with what was known at the signal bar's close. Bar, minute
  // and price move together, and the second is dropped because it belongs to the entry, not to
  // that close.
  if (sb < e.entry_bar) {
    judge_bar = sb;
    judged_minute = signal_bar_close_datetime_i(sb, in.times(), in.intrabar);
    judged_price = in.closes[sb];
    now_1s.reset();
  }
  // Recorded ahead of the early return, so the judged bar is known even for a run without filters.
  if (diag != nullptr) {
    diag->judged = models::backtest::JudgedBar{static_cast<uint32_t>(judge_bar), judged_minute};
  }
  const GateContexts& g = in.gate;
  // Without a filter the gate passes every entry and writes nothing.
  if (g.filter_groups == nullptr && g.indicator_filter == nullptr && g.mtf_filter == nullptr &&
      g.candle_filters.empty()) {
    return true;
  }
  // Written before the gate is asked, because the gate's own rejection records the stage but not
  // the entry's time.
  note_entry(diag, entry_time, in.times());
  return technical_filters_pass(g, {in.highs, in.lows, in.opens, in.closes}, in.datetimes,
                                GateMoment{judge_bar, judged_minute, is_long, judged_price, now_1s},
                                std::nullopt, diag);
}

}  // namespace independent

}  // namespace zu225_vavivavu::engine::signal::hlband_detector
